/*
 * Shows a check box, a reason and a folder link, and keeps the user's wish apart from what the box
 * displays. Allow applies the attached controller's state to the widgets, and Wanted combines that
 * state with the wish. SetFolder stores the path that a click on the link later opens.
 */
#include "gui/BackupPanel.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>
#include <filesystem>

#include "gui/GuiTexts.h"
#include "platform/Trace.h"

namespace gui {

BackupPanel::BackupPanel(QWidget* parent)
    : QWidget(parent),
      m_box(new QCheckBox(this)),
      m_why(new QLabel(this)),
      m_folderLine(new QLabel(this)) {
    setObjectName(QStringLiteral("backupPanel"));
    m_box->setObjectName(QStringLiteral("keepBackup"));
    m_box->setText(Q(Gt::kKeepBackup));
    m_box->setChecked(m_wanted);
    // Only the user's own click changes the choice: the state the mode forces on the box does
    // not.
    connect(m_box, &QCheckBox::clicked, this, [this](bool checked) { m_wanted = checked; });

    m_why->setObjectName(QStringLiteral("backupWhyNot"));
    m_why->setTextFormat(Qt::PlainText);
    m_why->setWordWrap(true);
    m_why->setText(Q(Gt::kBackupNeedsBootLoader));
    m_why->setVisible(false);

    m_folderLine->setObjectName(QStringLiteral("backupFolder"));
    m_folderLine->setTextFormat(Qt::RichText);
    m_folderLine->setWordWrap(true);
    m_folderLine->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                          Qt::LinksAccessibleByKeyboard);
    connect(m_folderLine, &QLabel::linkActivated, this, [this] { OpenFolder(); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_box);
    layout->addWidget(m_why);
    layout->addWidget(m_folderLine);
}

// With (false, true) the box is cleared and disabled and the reason shown; with (true, false) the
// tick stays as wished but cannot be changed.
bool BackupPanel::Allow(bool bootLoader, bool changeable) {
    m_bootLoader = bootLoader;
    m_box->setChecked(bootLoader && m_wanted);
    m_box->setEnabled(bootLoader && changeable);
    const bool why = !bootLoader && changeable;
    // isVisibleTo ignores whether the window itself is shown yet; isVisible would be false until
    // then and miss a needed hide.
    if (m_why->isVisibleTo(this) == why) return false;
    m_why->setVisible(why);
    return true;
}

bool BackupPanel::Wanted() const { return m_bootLoader && m_wanted; }

void BackupPanel::SetFolder(const std::string& folder) {
    m_folder = folder;
    // The label reads rich text, so '&' or '<' in the path must be escaped.
    const QString path = Q(folder).toHtmlEscaped();
    // The href is a mere marker: the linkActivated handler ignores it and opens m_folder.
    m_folderLine->setText(Q(Gt::kBackupFolderLine) + QStringLiteral(" <a href=\"folder\">") + path +
                          QStringLiteral("</a>"));
    m_folderLine->setAccessibleDescription(Q(Gt::kBackupFolderLine) + QLatin1Char(' ') + Q(folder));
}

void BackupPanel::OpenFolder() const {
    // The folder may not be there before the first copy: the file manager is shown it empty
    // rather than an error.
    std::error_code error;
    // This overload reports failure through error instead of throwing; the open is tried either
    // way.
    std::filesystem::create_directories(m_folder, error);
    if (error)
        ORV_TRACE("gui", "backup folder %s: %s\n", m_folder.c_str(), error.message().c_str());
    QDesktopServices::openUrl(QUrl::fromLocalFile(Q(m_folder)));
}

}  // namespace gui
