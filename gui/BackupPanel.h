// The window's part for the backup an update may take before its erase: the check box, the
// word why it cannot be had (the application firmware has no read command), and the line that
// leads to the folder where the copies are kept. It only shows and remembers the user's
// choice; the run decides what an update does with it.
#pragma once

#include <QWidget>
#include <string>

class QCheckBox;
class QLabel;

namespace gui {

class BackupPanel final : public QWidget {
  public:
    explicit BackupPanel(QWidget* parent);

    // What the controller attached now allows: a copy only in the boot loader (`bootLoader`),
    // and no change of mind while an update runs or no controller is there (`changeable`).
    // Returns whether the panel's height may have changed (the word why shown or hidden).
    bool Allow(bool bootLoader, bool changeable);
    // A copy is to be taken by the update pressed now.
    bool Wanted() const;
    // Where the copies go, for the line that leads there.
    void SetFolder(const std::string& folder);

    QCheckBox* Box() const { return m_box; }
    QLabel* Why() const { return m_why; }
    QLabel* FolderLine() const { return m_folderLine; }

  private:
    void OpenFolder() const;

    QCheckBox* m_box;
    QLabel* m_why;
    QLabel* m_folderLine;
    std::string m_folder;
    // The user's choice, kept while the box shows another state (application mode): on until
    // the user clears it.
    bool m_wanted = true;
    bool m_bootLoader = false;
};

}  // namespace gui
