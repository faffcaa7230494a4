// The window itself: the Windows dialog's controls in the same order (the progress bar, the
// instructions, the success label, the one button "USB Update"), reached by the dialog's
// control ids. It only shows: what the user does goes to the host, which hands it to the dialog.
//
// Keys as on the Windows dialog: Enter presses the focused button and never closes the window
// (the window has no OK button, and a controller may be waiting for its update); Escape and the
// close box ask the dialog, which asks the user during an update.
#pragma once

#include <QDialog>
#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace gui {

class BackupPanel;

class UpdateWindow final : public QDialog {
  public:
    struct Actions {
        std::function<void(int id)> pressed;  // a button was clicked
        std::function<void()> closeAsked;     // Escape, the close box
    };
    explicit UpdateWindow(Actions actions);

    // The control with the dialog's id (app/resource.h), or null.
    QWidget* Control(int id) const;
    QProgressBar* Progress() const { return m_progress; }
    // The window's own line on the controller attached (none on the Windows dialog).
    QLabel* ControllerLine() const { return m_controller; }
    void SetControllerLine(const QString& text);
    QLabel* Instructions() const { return m_hint; }
    QLabel* DoneLabel() const { return m_done; }
    QPushButton* Button() const { return m_button; }
    BackupPanel* Backup() const { return m_backup; }

    // The window's size for its texts now.
    void Fit();
    // A control's text changed: the accessible words that go with it (the labels'
    // descriptions), and the window's size.
    void TextChanged(int id);
    // The button is back: it takes the focus again when nothing else in the window has it, so
    // that Enter presses it.
    void ButtonEnabled();

  protected:
    void reject() override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    Actions m_actions;
    QLabel* m_controller;
    QProgressBar* m_progress;
    QLabel* m_hint;
    QLabel* m_done;
    BackupPanel* m_backup;
    QPushButton* m_button;
};

}  // namespace gui
