// The window program minus the program: the Qt window host with the run (gui::WindowRun) on the
// offscreen platform, the dialog on the simulated bus in virtual time, and a user who answers
// the window's modal dialogs (boxes, the file dialog, the choice of a controller) as they come,
// with the mouse and the keyboard, in the order a test expects them.
//
// Every wait is bounded and waits for something the test can observe; the user-interface thread
// keeps delivering its events meanwhile (the worker's boxes come through it).
#pragma once

#include <QCheckBox>
#include <QDialog>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/updateDlg.h"
#include "device/ControllerPort.h"
#include "gui/WindowRun.h"
#include "platform/Clock.h"
#include "sim/SimController.h"

namespace guitest {

// Generous: a bound for events on this machine's loaded CPUs, never a timing under test.
constexpr int kWaitMs = 20000;

// What a modal dialog showed the user.
struct Seen {
    QString kind;  // "box", "file", "choice"
    QString caption;
    QString text;
    QStringList buttons;
    QString defaultButton;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QStringList filters;  // the file dialog's name filters
    QString directory;    // where the file dialog started
    QStringList items;    // the choice's list
};

// Plays the user at the modal dialogs: each one shown is recorded and given to the next answer
// in line. A dialog with no answer left is recorded as unexpected and closed, so that a test
// fails instead of waiting on it.
class User : public QObject {
  public:
    using Answer = std::function<void(QDialog*)>;
    User();
    ~User() override;

    void Then(Answer answer) { m_answers.push_back(std::move(answer)); }
    bool AllAnswered() const { return m_answers.empty(); }
    const std::vector<Seen>& SeenDialogs() const { return m_seen; }
    std::vector<Seen> Boxes() const;
    int Unexpected() const { return m_unexpected; }

    // Answers: click a box's button by its text; Enter or Escape on a box; the file dialog
    // takes `path` (or is cancelled); the choice takes the item at `index`.
    static Answer Click(const QString& button);
    static Answer Key(int key);
    static Answer ChooseFile(const std::string& path);
    static Answer CancelFile();
    static Answer ChooseItem(int index);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void Handle(QDialog* dialog);

    std::deque<Answer> m_answers;
    std::vector<Seen> m_seen;
    int m_unexpected = 0;
};

// Stops the worker at an exact point of the traffic: at the `at`-th output report the
// controller takes after Arm, until Release (or a bound of its own, so that a failed test
// never leaves the worker waiting).
class Hold {
  public:
    void Arm(sim::Controller& controller, int at);
    bool Held() const;
    void Release();

  private:
    mutable std::mutex m_lock;
    std::condition_variable m_released;
    int m_count = 0;
    int m_at = 0;
    bool m_held = false;
    bool m_open = false;
};

// One window program: a test makes one for each case of its table.
class Harness {
  public:
    Harness();
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    sim::Controller& Plug(const sim::ControllerConfig& config) { return bus.Plug(config); }
    // The window on the dialog, as the program opens it. `following`: the channel follows a
    // place, as the program on the system's devices does (several controllers are asked for).
    // Unless `keepBackup` is set first, the user clears the backup's check box: the cases about
    // the update itself count its reports without the backup's reads.
    void Start(bool following = false);
    // Where the window keeps its backups (under the test's folder, $XDG_DATA_HOME for it).
    std::string BackupFolder() const;
    // A package file in the test's folder.
    std::string WritePackage(const std::vector<uint8_t>& bytes, const std::string& name = "fw.dat");
    // A package with the image for the simulated controller in either mode.
    std::string WriteGoodPackage(uint32_t version, const std::string& name = "fw.dat");
    // The user clicks "USB Update".
    void Press();
    // The user clicks a check box of the window.
    static void Click(QCheckBox* box);
    // Waits (bounded) while the window delivers its events.
    bool WaitFor(const std::function<bool()>& condition, int ms = kWaitMs);
    // The update has ended and its result is known (the controller's return included).
    bool WaitForResult();

    gui::UpdateWindow* Window() const;
    QString Title() const;
    QString DoneText() const;
    bool DoneShown() const;
    int Progress() const;
    bool ButtonEnabled() const;

    std::vector<uint8_t> image;  // the image WriteGoodPackage puts in
    plat::VirtualClock clock;
    sim::Bus bus;
    User user;
    std::shared_ptr<dev::FollowedPlace> followed;
    std::unique_ptr<gui::WindowRun> host;
    std::unique_ptr<CUpdateDlg> dlg;
    std::string tempDir;
    bool keepBackup = false;

  private:
    std::optional<std::string> m_savedDataHome;
};

// LC_ALL for the life of the object: the language the window speaks.
class ScopedLanguage {
  public:
    explicit ScopedLanguage(const char* locale);
    ~ScopedLanguage();
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

  private:
    std::optional<std::string> m_saved;
};

// The dialog's text `index` as a widget shows it.
QString Text(int index);
// A box's text as the window shows it (line breaks kept, outer blanks gone).
QString Shown(const std::wstring& text);

}  // namespace guitest
