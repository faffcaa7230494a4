/*
 * Carries the test doubles that drive a real window against a simulated controller bus.
 * Harness::Start builds the host and the dialog over that bus and one shared clock, and a test
 * queues its answers with User::Then before the click that needs them. An application-wide event
 * filter notices modal dialogs, records each and hands it to the answer at the front of the queue.
 * Hold blocks the thread that delivers a report to the controller, so its flags are guarded by a
 * mutex. Teardown must end the worker before the dialog, the host and the folder go.
 */
#include "tests/gui/Harness.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <filesystem>

#include "app/globals.h"
#include "app/resource.h"
#include "gui/BackupPanel.h"
#include "gui/GuiTexts.h"
#include "gui/UpdateWindow.h"
#include "package/PackageWriter.h"
#include "tests/support/PackageBuilder.h"

namespace guitest {
namespace {

// How long a held worker waits for its release at most.
constexpr auto kHoldLimit = std::chrono::seconds(60);

// The text must match exactly, and a hidden button does not count. Null means no match, which
// Click turns into a test failure.
QPushButton* ButtonWithText(QDialog* dialog, const QString& text) {
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        if (button->text() == text && button->isVisible()) return button;
    }
    return nullptr;
}

}  // namespace

QString Text(int index) { return gui::FromWide(CUpdateDlg::LoadText(index)); }

QString Shown(const std::wstring& text) { return gui::FromWide(text).trimmed(); }

ScopedLanguage::ScopedLanguage(const char* locale) {
    // Copied into a string, because the setenv below may invalidate the pointer getenv returned. A
    // variable that was not set leaves m_saved empty, so the destructor can tell it from one set
    // to an empty string.
    if (const char* saved = std::getenv("LC_ALL")) m_saved = saved;
    setenv("LC_ALL", locale, 1);
}

ScopedLanguage::~ScopedLanguage() {
    if (m_saved) {
        setenv("LC_ALL", m_saved->c_str(), 1);
    } else {
        unsetenv("LC_ALL");
    }
}

// ---------------------------------------------------------------- User

User::User() { qApp->installEventFilter(this); }

User::~User() { qApp->removeEventFilter(this); }

// Returns copies in the order shown, so the result stays as it is when later dialogs are recorded.
std::vector<Seen> User::Boxes() const {
    std::vector<Seen> boxes;
    for (const Seen& seen : m_seen) {
        if (seen.kind == QLatin1String("box")) boxes.push_back(seen);
    }
    return boxes;
}

// Installed on the application, this sees the events of every object in it, so the tests below
// narrow them to modal dialogs that are windows of their own.
bool User::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show) {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog && dialog->isWindow() && dialog->windowModality() != Qt::NonModal) {
            // Answered from the dialog's own loop, once it has started.
            QPointer<QDialog> shown(dialog);
            // Closing a dialog inside its show event could come before exec() has a loop to leave.
            // The timer is dropped if this User goes first, and the QPointer turns null if the
            // dialog does.
            QTimer::singleShot(0, this, [this, shown] {
                if (shown && shown->isVisible()) Handle(shown);
            });
        }
    }
    // The event is only observed: returning true would keep the dialog from receiving its own show
    // event.
    return false;
}

void User::Handle(QDialog* dialog) {
    // Once per dialog, however often it is shown (a dialog made later may have the address of
    // one gone).
    if (dialog->property("orvAnswered").toBool()) return;
    dialog->setProperty("orvAnswered", true);
    Seen seen;
    seen.caption = dialog->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
        seen.kind = QStringLiteral("box");
        seen.text = box->text();
        seen.icon = box->icon();
        for (QAbstractButton* button : box->buttons()) seen.buttons << button->text();
        if (box->defaultButton()) seen.defaultButton = box->defaultButton()->text();
    } else if (auto* files = qobject_cast<QFileDialog*>(dialog)) {
        seen.kind = QStringLiteral("file");
        seen.filters = files->nameFilters();
        seen.directory = files->directory().absolutePath();
    } else if (auto* choice = qobject_cast<QInputDialog*>(dialog)) {
        seen.kind = QStringLiteral("choice");
        seen.text = choice->labelText();
        seen.items = choice->comboBoxItems();
    } else {
        seen.kind = QString::fromLatin1(dialog->metaObject()->className());
    }
    // Recorded before the answer runs, so a dialog that the answer brings up is listed after this
    // one.
    m_seen.push_back(seen);
    if (m_answers.empty()) {
        ++m_unexpected;
        ADD_FAILURE() << "unexpected " << seen.kind.toStdString() << ": "
                      << seen.text.toStdString();
        dialog->reject();
        return;
    }
    // Taken off the queue before it is called, so a dialog shown while this answer is still
    // running gets the next one.
    Answer answer = std::move(m_answers.front());
    m_answers.pop_front();
    answer(dialog);
}

User::Answer User::Click(const QString& text) {
    return [text](QDialog* dialog) {
        QPushButton* button = ButtonWithText(dialog, text);
        if (!button) {
            ADD_FAILURE() << "no button " << text.toStdString();
            dialog->reject();
            return;
        }
        QTest::mouseClick(button, Qt::LeftButton);
    };
}

User::Answer User::Key(int key) {
    return [key](QDialog* dialog) {
        // To the widget with the focus in the box, as a key typed there goes.
        QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
        QTest::keyClick(target, static_cast<Qt::Key>(key));
    };
}

User::Answer User::ChooseFile(const std::string& path) {
    return [path](QDialog* dialog) {
        auto* files = qobject_cast<QFileDialog*>(dialog);
        if (!files) {
            ADD_FAILURE() << "not the file dialog";
            dialog->reject();
            return;
        }
        files->selectFile(QString::fromStdString(path));
        // As the Open button does (QDialog's accept is the file dialog's).
        static_cast<QDialog*>(files)->accept();
    };
}

User::Answer User::CancelFile() {
    return [](QDialog* dialog) { dialog->reject(); };
}

User::Answer User::ChooseItem(int index) {
    return [index](QDialog* dialog) {
        auto* choice = qobject_cast<QInputDialog*>(dialog);
        // Items count from zero: with two in the list, index 1 is the last and index 2 fails the
        // test.
        if (!choice || index >= choice->comboBoxItems().size()) {
            ADD_FAILURE() << "not the choice, or no item " << index;
            dialog->reject();
            return;
        }
        choice->setTextValue(choice->comboBoxItems().at(index));
        choice->accept();
    };
}

// ---------------------------------------------------------------- Hold

void Hold::Arm(sim::Controller& controller, int at) {
    {
        // The counters are reset before the hook is installed, so counting starts at the first
        // report after this call.
        std::lock_guard<std::mutex> hold(m_lock);
        m_count = 0;
        m_at = at;
        m_held = m_open = false;
    }
    controller.SetReceiveHook([this](const std::vector<uint8_t>&) {
        std::unique_lock<std::mutex> hold(m_lock);
        // Counts from one: with `at` 3, reports 1 and 2 pass, the third blocks, and the fourth
        // passes again.
        if (++m_count != m_at) return;
        m_held = true;
        // Waiting gives up the mutex, so Held and Release can take it meanwhile. The predicate
        // ignores stray wake-ups and returns at once if Release came first; when the limit runs
        // out the report simply goes on.
        m_released.wait_for(hold, kHoldLimit, [this] { return m_open; });
    });
}

bool Hold::Held() const {
    std::lock_guard<std::mutex> hold(m_lock);
    // Stays true after Release, until the next Arm.
    return m_held;
}

void Hold::Release() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_open = true;
    }
    m_released.notify_all();
}

// ---------------------------------------------------------------- Harness

Harness::Harness() {
    ResetProcessGlobals();
    // mkdtemp fills in the X's in place, hence a writable string. If it fails, tempDir stays empty
    // and the destructor removes nothing.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvgui-XXXXXX").string();
    if (mkdtemp(pattern.data())) tempDir = pattern;
    image = pkg::PatternImage(0x3000, 0x3C);
    // The window's backups go to the test's folder, never to the user's own.
    if (const char* saved = std::getenv("XDG_DATA_HOME")) m_savedDataHome = saved;
    setenv("XDG_DATA_HOME", (std::filesystem::path(tempDir) / "data").c_str(), 1);
}

Harness::~Harness() {
    // A hook set by Hold::Arm points to its Hold, which may already be gone, so hooks are cleared
    // before the worker is left to finish.
    for (sim::Controller* controller : bus.Present()) controller->SetReceiveHook(nullptr);
    if (dlg) {
        // Nobody is left to answer: the window's end answers what a worker still asks.
        if (host && !host->Ended()) host->EndDialog(plat::kIdCancel);
        dlg->RequestEnd();
        dlg->WaitForWorker();
        // Run after the worker has finished and while the dialog still exists, so posted work does
        // not meet a destroyed dialog.
        if (host) host->RunPosted();
        dlg.reset();
    }
    // The host was started with a reference to the dialog, so it goes second.
    host.reset();
    if (!tempDir.empty()) {
        std::error_code ignored;
        // The error_code overload reports failure without throwing, so a folder that cannot be
        // removed does not disturb the teardown.
        std::filesystem::remove_all(tempDir, ignored);
    }
    if (m_savedDataHome) {
        setenv("XDG_DATA_HOME", m_savedDataHome->c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
    ResetProcessGlobals();
}

// A failed ASSERT here returns from Start only; the calling test is marked failed but carries on.
void Harness::Start(bool following) {
    gui::WindowRun::Config config;
    config.clock = &clock;
    DialogServices services;
    services.clock = &clock;
    if (following) {
        followed = std::make_shared<dev::FollowedPlace>();
        // The window's run and the backend share this one object, and the test can reach it
        // through `followed`.
        config.followed = followed;
        services.backend = dev::MakeFollowingBackend(sim::MakeSimBackend(bus, clock), followed,
                                                     sim::MakeSimBackend(bus, clock));
    } else {
        services.backend = sim::MakeSimBackend(bus, clock);
    }
    host = std::make_unique<gui::WindowRun>(config);
    dlg = std::make_unique<CUpdateDlg>(std::move(services));
    host->Start(*dlg);
    // Offscreen, the window is active once it has been shown and its events delivered.
    ASSERT_TRUE(WaitFor([this] { return Window() && Window()->isVisible(); }));
    QCheckBox* backup = Window()->Backup()->Box();
    // A click toggles, so a box already clear must be left alone, and a disabled one would ignore
    // the click and fail the assertion.
    if (!keepBackup && backup->isChecked() && backup->isEnabled()) {
        Click(backup);
        ASSERT_FALSE(backup->isChecked());
    }
}

void Harness::Click(QCheckBox* box) {
    // On its square: the box takes clicks on itself and its words only, not on the rest of
    // its line.
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect square = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    QTest::mouseClick(box, Qt::LeftButton, {}, square.center());
}

std::string Harness::BackupFolder() const {
    // Must keep matching the XDG_DATA_HOME set in the constructor, whose value is the `data`
    // folder under tempDir.
    return (std::filesystem::path(tempDir) / "data" / "orvane-update" / "backups").string();
}

// The path is returned even if writing failed, with the failure recorded. Two packages under the
// default name share one path.
std::string Harness::WritePackage(const std::vector<uint8_t>& bytes, const std::string& name) {
    const std::string path = (std::filesystem::path(tempDir) / name).string();
    EXPECT_TRUE(pkg::WritePackageFile(path, bytes));
    return path;
}

std::string Harness::WriteGoodPackage(uint32_t version, const std::string& name) {
    // The boot loader's identity, and product 0 type 0 for an application-mode update.
    pkg::ImageRecord boot;
    // The version is in hundredths: 100 reads as 1.00 and 0x66, which is 102, as 1.02. Both
    // records carry the same version and image; only the product and type differ.
    boot.version = version;
    boot.address = orvtest::kMainFlashAddress;
    boot.productId = orvtest::kSimProductId;
    boot.deviceType = orvtest::kSimDeviceType;
    boot.body = image;
    pkg::ImageRecord app = boot;
    app.productId = 0;
    app.deviceType = 0;
    return WritePackage(pkg::BuildPackage({boot, app}), name);
}

void Harness::Press() {
    // A click on a disabled button would do nothing, and the test would only notice at a later
    // wait.
    ASSERT_TRUE(ButtonEnabled());
    QTest::mouseClick(Window()->Button(), Qt::LeftButton);
}

bool Harness::WaitFor(const std::function<bool()>& condition, int ms) {
    // The limit runs in real time, not on the virtual clock. The condition is checked first, so
    // one that already holds returns at once.
    return QTest::qWaitFor(condition, ms);
}

bool Harness::WaitForResult() {
    // Reads both dlg and host, so Start must have run.
    return WaitFor([this] { return !dlg->IsUpdateRunning() && host->ResultKnown(); });
}

// Null until Start has made the host; the accessors below do not check for that.
gui::UpdateWindow* Harness::Window() const { return host ? host->Window() : nullptr; }

QString Harness::Title() const { return Window()->windowTitle(); }

QString Harness::DoneText() const { return Window()->DoneLabel()->text(); }

// isVisible also depends on the parents, so this is false while the window itself is hidden.
bool Harness::DoneShown() const { return Window()->DoneLabel()->isVisible(); }

int Harness::Progress() const { return Window()->Progress()->value(); }

bool Harness::ButtonEnabled() const { return Window()->Button()->isEnabled(); }

}  // namespace guitest
