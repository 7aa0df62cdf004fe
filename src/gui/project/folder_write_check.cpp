#include "gui/project/folder_write_check.h"

#include "gui/project/project_folder.h"

namespace tavro::gui {

// Through the door, as every write in a project folder: a result folder that
// is a link is tested, not written through.
bool probeFolderWritable(const QString& folder, QString& error) {
    return probeProjectWritable(folder, {}, error);
}

bool probeProjectWritable(const QString& projectFolder, const QStringList& resultFolders, QString& error) {
    const ProjectFolder door = ProjectFolder::hold(projectFolder, error);
    return door.isHeld() && door.probeWritable(resultFolders, error);
}

}  // namespace tavro::gui
