// The host's boxes and its file dialog: modal over the window, on the user-interface thread,
// with the captions, texts and buttons the dialog asks for. The buttons speak the window's
// language, whatever translations Qt has; a question's buttons say what they do, chosen by the
// box's kind (its text changes with the language).
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <cstdio>

#include "gui/GuiTexts.h"
#include "gui/QtDialogHost.h"
#include "gui/UpdateWindow.h"
#include "platform/Trace.h"

namespace gui {
namespace {

constexpr unsigned kIconMask = 0xF0;
constexpr unsigned kIconQuestion = 0x20;

QMessageBox::Icon IconOf(unsigned type) {
    switch (type & kIconMask) {
        case plat::kMbIconError:
            return QMessageBox::Critical;
        case kIconQuestion:
            return QMessageBox::Question;
        case plat::kMbIconWarning:
            return QMessageBox::Warning;
        case plat::kMbIconInformation:
            return QMessageBox::Information;
        default:
            return QMessageBox::NoIcon;
    }
}

// OK and Cancel where they say enough; a question whose OK starts or stops something names it.
struct ButtonLabels {
    Gt ok;
    Gt cancel;
};
ButtonLabels LabelsOf(plat::BoxKind kind) {
    switch (kind) {
        case plat::BoxKind::kStopQuestion:
            return {Gt::kStopTheUpdate, Gt::kKeepUpdating};
        case plat::BoxKind::kVersionQuestion:
            return {Gt::kUpdate, Gt::kCancel};
        default:
            return {Gt::kOk, Gt::kCancel};
    }
}

}  // namespace

QStringList QtNameFilters(const std::wstring& barSeparated) {
    // Pairs of "description|patterns" (patterns separated by ';'), the list ended by "||".
    const QStringList fields = QString::fromStdWString(barSeparated).split(QLatin1Char('|'));
    QStringList filters;
    for (qsizetype i = 0; i + 1 < fields.size(); i += 2) {
        const QString& description = fields[i];
        const QString patterns =
            fields[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts).join(' ');
        if (description.isEmpty() && patterns.isEmpty()) break;
        // Qt takes the patterns from the parentheses that end the description: the Windows
        // form "File type(*.dat)" is shown as it is, since it names its patterns already.
        if (description.endsWith(QLatin1Char(')')) &&
            description.contains(QLatin1Char('(') + patterns + QLatin1Char(')'))) {
            filters << description;
        } else {
            filters << description + QStringLiteral(" (") + patterns + QLatin1Char(')');
        }
    }
    return filters;
}

int QtDialogHost::MessageBox(const std::wstring& text, const std::wstring* caption, unsigned type,
                             plat::BoxKind kind) {
    // A box without a caption of its own shows the program's name, as on Windows.
    const QString title = caption ? FromWide(*caption)
                                  : QFileInfo(QCoreApplication::applicationFilePath()).baseName();
    const QString body = FromWide(text).trimmed();
    const bool question = (type & plat::kMbButtonsMask) == plat::kMbOkCancel;
    return AskOnUi([this, body, title, type, kind] { return ShowBox(body, title, type, kind); },
                   question ? plat::kIdCancel : plat::kIdOk);
}

int QtDialogHost::ConfirmNotNewer(plat::NotNewer kind, const std::wstring& text,
                                  const std::wstring& caption) {
    const QString title = FromWide(caption);
    const QString body = FromWide(text).trimmed();
    const QString confirm =
        Q(kind == plat::NotNewer::kOlder ? Gt::kInstallOlder : Gt::kReinstallSame);
    constexpr unsigned kType = plat::kMbOkCancel | plat::kMbDefButton2 | plat::kMbIconWarning;
    return AskOnUi(
        [this, body, title, confirm] {
            return ShowBox(body, title, kType, plat::BoxKind::kNotNewer, confirm);
        },
        plat::kIdCancel);
}

int QtDialogHost::ShowBox(const QString& text, const QString& caption, unsigned type,
                          plat::BoxKind kind, const QString& okLabel) {
    // The window shows what was set before the box: the box is the answer to it.
    SyncWidgets();
    QMessageBox box(m_window.data());
    box.setObjectName(QString::fromLatin1(plat::BoxKindName(kind)));
    box.setWindowTitle(caption);
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setIcon(IconOf(type));
    const bool question = (type & plat::kMbButtonsMask) == plat::kMbOkCancel;
    const ButtonLabels labels = LabelsOf(kind);
    QPushButton* ok =
        box.addButton(okLabel.isEmpty() ? Q(labels.ok) : okLabel, QMessageBox::AcceptRole);
    QPushButton* cancel =
        question ? box.addButton(Q(labels.cancel), QMessageBox::RejectRole) : nullptr;
    // Enter presses the default button: Cancel for a question whose OK cannot be undone.
    box.setDefaultButton(cancel && (type & plat::kMbDefButton2) ? cancel : ok);
    box.setEscapeButton(cancel ? cancel : ok);
    m_openBoxes.push_back({&box, question});
    // With --trace, what the user is asked or told, on one line: what a script driving the
    // window (the end-to-end tests) waits for before it answers.
    ORV_TRACE("gui", "box %s [%s]: %s\n", plat::BoxKindName(kind), caption.toUtf8().constData(),
              QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')).toUtf8().constData());
    box.exec();
    std::erase_if(m_openBoxes, [&](const OpenBox& open) { return open.box == &box; });
    QAbstractButton* clicked = box.clickedButton();
    if (clicked == ok) return plat::kIdOk;
    if (clicked && clicked == cancel) return plat::kIdCancel;
    // Closed without a button (withdrawn): as its Escape answers.
    return question ? plat::kIdCancel : plat::kIdOk;
}

void QtDialogHost::ShowClosingNote(const std::wstring& text, const std::wstring& caption) {
    if (Asking()) {
        IDialogHost::ShowClosingNote(text, caption);
        return;
    }
    // Nobody reads a box now; whoever started the program may read its standard error.
    std::fprintf(stderr, "%s\n", FromWide(text).trimmed().toLocal8Bit().constData());
}

void QtDialogHost::WithdrawQuestion() {
    // Posted, so that it runs in the loop of the box it is about (or after that box has gone,
    // when there is nothing to close).
    PostToUiThread([this] { CloseQuestion(); });
}

void QtDialogHost::CloseQuestion() {
    for (auto it = m_openBoxes.rbegin(); it != m_openBoxes.rend(); ++it) {
        if (!it->question || !it->box) continue;
        ORV_TRACE("gui", "question closed: its answer no longer matters\n");
        it->box->done(QDialog::Rejected);
        return;
    }
}

void QtDialogHost::SuggestFile(const std::wstring& path) { m_suggestedFile = path; }

bool QtDialogHost::GetOpenFileName(const plat::FileDialogRequest& request, std::wstring& path) {
    // Shared with the posted dialog: a caller that the window's end answers first does not
    // wait for it.
    auto chosen = std::make_shared<std::wstring>();
    const int answer = AskOnUi(
        [this, request, chosen] {
            return ShowFileDialog(request, *chosen) ? plat::kIdOk : plat::kIdCancel;
        },
        plat::kIdCancel);
    if (answer != plat::kIdOk) return false;
    path = *chosen;
    return true;
}

bool QtDialogHost::ShowFileDialog(const plat::FileDialogRequest& request, std::wstring& path) {
    SyncWidgets();
    QFileDialog dialog(m_window.data());
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(QtNameFilters(request.filter));
    if (!request.initialDir.empty()) dialog.setDirectory(FromWide(request.initialDir));
    if (!m_suggestedFile.empty()) dialog.selectFile(FromWide(m_suggestedFile));
    ORV_TRACE("gui", "file dialog [%s] in %s\n", dialog.windowTitle().toUtf8().constData(),
              dialog.directory().absolutePath().toUtf8().constData());
    if (dialog.exec() != QDialog::Accepted) return false;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return false;
    path = files.first().toStdWString();
    return true;
}

}  // namespace gui
