#include "gui/UpdateWindow.h"

#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/resource.h"
#include "gui/BackupPanel.h"
#include "gui/GuiTexts.h"

namespace gui {
namespace {

// The Windows dialog is 235 dialog units wide, about 350 pixels at 100 %; the layout is in
// device-independent pixels, so Qt scales it with the screen.
constexpr int kWindowWidth = 380;
constexpr int kMargin = 12;
constexpr int kSpacing = 10;
constexpr int kButtonHeight = 34;

}  // namespace

UpdateWindow::UpdateWindow(Actions actions)
    : m_actions(std::move(actions)),
      m_controller(new QLabel(this)),
      m_progress(new QProgressBar(this)),
      m_hint(new QLabel(this)),
      m_done(new QLabel(this)),
      m_backup(new BackupPanel(this)),
      m_button(new QPushButton(this)) {
    setObjectName(QStringLiteral("updateWindow"));
    // A dialog of its own, as the Windows program's: a title bar with a close box, no help
    // button, and the size its contents take.
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint);
    setSizeGripEnabled(false);

    m_controller->setObjectName(QStringLiteral("controllerLine"));
    m_controller->setTextFormat(Qt::PlainText);
    m_controller->setWordWrap(true);
    m_controller->setAccessibleName(Q(Gt::kAccController));

    m_progress->setObjectName(QStringLiteral("progress"));
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    m_progress->setTextVisible(false);
    m_progress->setAccessibleName(Q(Gt::kAccProgress));

    m_hint->setObjectName(QStringLiteral("instructions"));
    m_hint->setWordWrap(true);
    m_hint->setTextFormat(Qt::PlainText);
    m_hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_hint->setAccessibleName(Q(Gt::kAccInstructions));

    m_done->setObjectName(QStringLiteral("doneLabel"));
    m_done->setTextFormat(Qt::PlainText);
    m_done->setAlignment(Qt::AlignCenter);
    m_done->setWordWrap(true);
    m_done->setAccessibleName(Q(Gt::kAccResult));
    // Its place is kept while it is hidden, as on the Windows dialog: the window does not jump
    // when the update's result shows.
    QSizePolicy keep = m_done->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_done->setSizePolicy(keep);
    m_done->setMinimumHeight(2 * m_done->fontMetrics().lineSpacing());

    m_button->setObjectName(QStringLiteral("usbUpdate"));
    m_button->setAutoDefault(true);
    m_button->setDefault(true);
    m_button->setMinimumHeight(kButtonHeight);
    m_button->setAccessibleDescription(Q(Gt::kAccButtonHelp));
    connect(m_button, &QPushButton::clicked, this, [this] {
        if (m_actions.pressed) m_actions.pressed(IDC_BTN_USB_UPDATE);
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    layout->setSpacing(kSpacing);
    layout->addWidget(m_controller);
    layout->addWidget(m_progress);
    layout->addWidget(m_hint);
    layout->addWidget(m_done);
    layout->addWidget(m_backup);
    layout->addWidget(m_button);
    Fit();
}

void UpdateWindow::Fit() {
    // A dialog of fixed size, as the Windows one, whose height is what its texts take at its
    // width in the user's language and font.
    QLayout* box = layout();
    box->activate();
    const int height = box->hasHeightForWidth() ? box->totalHeightForWidth(kWindowWidth)
                                                : box->totalSizeHint().height();
    setFixedSize(kWindowWidth, height);
}

QWidget* UpdateWindow::Control(int id) const {
    switch (id) {
        case IDC_PROGRESS:
            return m_progress;
        case IDC_HINT_TEXT:
            return m_hint;
        case IDC_DONE_LABEL:
            return m_done;
        case IDC_BTN_USB_UPDATE:
            return m_button;
        default:
            return nullptr;
    }
}

void UpdateWindow::SetControllerLine(const QString& text) {
    if (m_controller->text() == text) return;
    m_controller->setText(text);
    m_controller->setAccessibleDescription(text);
    Fit();
}

void UpdateWindow::TextChanged(int id) {
    if (auto* label = qobject_cast<QLabel*>(Control(id))) {
        label->setAccessibleDescription(label->text());
    }
    Fit();
}

void UpdateWindow::ButtonEnabled() {
    QWidget* focus = focusWidget();
    if (!focus || focus == this || !focus->isEnabled() || !focus->isVisible()) {
        m_button->setFocus(Qt::OtherFocusReason);
    }
}

void UpdateWindow::reject() {
    // Escape and the close box: the dialog decides (QDialog's close event comes here too, and
    // the window stays open unless the host has hidden it meanwhile).
    if (m_actions.closeAsked) m_actions.closeAsked();
}

void UpdateWindow::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Enter:
        case Qt::Key_Return:
            // The focused button takes Enter itself before it comes here. Anywhere else it is
            // the Windows dialog's IDOK, which has no button: it never ends the window.
            event->accept();
            return;
        case Qt::Key_Escape:
            event->accept();
            reject();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

}  // namespace gui
