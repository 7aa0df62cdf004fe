#pragma once
// The one door through which the program changes a project folder. It holds
// the folder from the moment the user chose or opened it, and every file it
// makes, replaces, removes or renames lies below that folder, reached without
// following a link. Removals and replacements in the result folders take
// only the files this program wrote: a name comes from the exact record of
// what results are written under (resultFilesOf and the like), and the file
// standing there must carry this program's stamp, so that a user's own file
// or an input kept under a result's name is left as it is and named.
//
// Copies share the held folder: a result writer on another thread keeps it
// for as long as it writes.

#include "images/image_write.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace tavro::platform {
class HeldFolder;
}

namespace tavro::gui {

class ProjectFolder {
public:
    ProjectFolder() = default;
    // The folder at `path`, held from now on; an empty door with the reason
    // in `error` when it is no folder.
    static ProjectFolder hold(const QString& path, QString& error);
    static ProjectFolder hold(const QString& path) {
        QString ignored;
        return hold(path, ignored);
    }

    bool isHeld() const { return static_cast<bool>(held_); }
    QString path() const;
    // Whether `other` holds the very same folder.
    bool holdsSameFolder(const ProjectFolder& other) const { return held_ == other.held_; }

    // False, with a sentence for the user, when the folder was deleted or
    // another (or a link) stands at its path: nothing is then written.
    bool intact(QString& error) const;
    // The folder's own descriptor, for the log that follows the project
    // into it; invalid, with the reason, when the folder is not intact.
    platform::FileDescriptor descriptor(QString& error) const;

    // Whether the folder and each of `folders` in it that exists take a
    // write (a missing one is made by the write inside the folder tested).
    bool probeWritable(const QStringList& folders, QString& error) const;

    // What a failed image write leaves under its name. A result is recorded
    // as the content of its name as soon as it is computed, so the former
    // file there (of other inputs or settings) would pass for it: it goes,
    // when it is ours, and the error says if it could not. An export the user
    // chose the name of keeps the file it was to replace, as any save does.
    enum class FailedWrite { TakesFormer, KeepsFormer };

    // Writes, each replacing the file whole once it is on disk. `relative`
    // names a file below the folder ("Strains/load_exx.tif"); its folders are
    // made as needed. An existing file in a result folder is replaced only
    // when this program wrote it.
    bool writeFloatTiff(const QString& relative, int width, int height, const std::vector<float>& values,
                        QString& error, WriteProgress progress = {}, const QByteArray& description = {},
                        FailedWrite failed = FailedWrite::TakesFormer) const;
    bool writeGrayTiff(const QString& relative, const QImage& image, QString& error,
                       WriteProgress progress = {}) const;
    bool replaceContents(const QString& relative, const QByteArray& bytes, QString& error) const;
    bool makeFolder(const QString& relative, QString& error) const;

    // Which of `files` stand in the folder as files this program may remove
    // (a regular file reached without a link, stamped as ours where a stamp
    // is asked of it).
    QStringList existingOwnFiles(const QStringList& files) const;
    // Whether `relative` is such a file: what the window reads back as a
    // result, so that a link or a user's file at its name is never read.
    bool holdsOwnFile(const QString& relative) const {
        return !relative.isEmpty() && !existingOwnFiles({relative}).isEmpty();
    }
    // Such a file opened for reading, invalid when there is none: read from
    // the descriptor, the file read is the one judged, whatever has been put
    // under its name since.
    platform::FileDescriptor openOwnFile(const QString& relative) const;
    // Removes each of `files` not in `kept`. What could not be, or was not
    // ours to remove, is appended to `left` as "name: reason"; false then.
    // Without a folder held there is nothing to remove.
    bool removeFiles(const QStringList& files, const QStringList& kept, QStringList& left) const;
    bool removeFile(const QString& relative, QString& error) const;
    // The regular files directly in `folder` ("" for the project folder
    // itself), relative to the project folder; a folder that is a link is
    // not entered and is named in `left`.
    QStringList filesIn(const QString& folder, QStringList& left) const;
    // Removes `folder` when nothing is left in it.
    void removeEmptyFolder(const QString& folder) const;
    // Renames a file of ours over `to` (a file of ours, or none).
    bool renameFile(const QString& from, const QString& to, QString& error) const;
    // The temporary files that our writers left when they were killed, in
    // the folder and its result folders; returns how many went.
    int removeLeftoverTemporaryFiles() const;

    // The absolute path of `relative`, for messages and readers.
    QString filePath(const QString& relative) const;
    // "path: error" for a list of failures, the path said once where the
    // error already begins with it.
    QString failureOf(const QString& relative, const QString& error) const;
    // `absolute` relative to the folder, as filePath gave it; empty for a
    // path that does not lie below it.
    QString relativeOf(const QString& absolute) const;

private:
    // Whether a removal or replacement may take the file at `relative`:
    // missing, or ours. `error` says why not.
    bool mayTake(const QString& relative, QString& error) const;
    // The file a write to `relative` replaces, its folders made, refused
    // when it is not this program's to replace.
    bool resolveWrite(const QString& relative, platform::WriteTarget& target, QString& error) const;
    QString notOurs(const QString& relative) const;
    // Takes the former file of a write that failed, as FailedWrite says.
    void dropFormer(const QString& relative, QString& error) const;

    std::shared_ptr<const platform::HeldFolder> held_;
};

struct ProjectParameters;
// parameters.json of the folder, written through the door.
bool writeProjectParameters(const ProjectFolder& folder, const ProjectParameters& parameters, QString& error);

// Whether a file in this folder must carry this program's stamp before it is
// replaced or removed: the TIFFs of the result folders and the mosaics, where
// a user may keep an image of the same name.
bool stampedName(const QString& relative);

}  // namespace tavro::gui
