#pragma once
// A folder held open by its descriptor from the moment the user chose it, so
// that every file made, replaced, removed or renamed below it lands in that
// folder and no other: not in the target of a link swapped in for it or for
// one of its sub-folders, not in a folder that now stands at its path.

#include "platform/regular_file.h"
#include "platform/replaced_file.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tavro::platform {

class HeldFolder {
public:
    // The folder at `path`, reached through links if the path has any (that
    // is where the user chose it), then held. Null, with the reason, when it
    // is not a folder. Without `followLink`, a link at the path's last
    // component is refused: a folder taken again once swapped away must be
    // the folder itself, never what a link put in its place names.
    static std::shared_ptr<const HeldFolder> open(const std::string& path, std::string& error,
                                                  bool followLink = true);

    const std::string& path() const { return path_; }

    // False, with a sentence for the user, when the folder was deleted or
    // something else now stands at its path: a write would then land in a
    // place the user does not see, or in someone else's.
    bool intact(std::string& error) const;
    // The folder's own descriptor, for a writer that goes on writing in it
    // long after (the log, and the crash dump beside it): refused, like a
    // change, when the folder is not intact.
    FileDescriptor descriptor(std::string& error) const;

    // The file `relative` (folders below this one separated by '/') is to be
    // written to: every folder opened from the one before it without
    // following a link, a link at the name followed only while it stays
    // inside. Refused, like every change here, when the folder is not intact.
    bool resolve(const std::string& relative, WriteTarget& target, std::string& error) const;
    // Creates the folder `relative` one level at a time; an existing folder is
    // fine, a link or a file under its name is refused.
    bool makeFolder(const std::string& relative, std::string& error) const;
    // `bytes` as the whole new content of `relative`, on disk before it
    // replaces the old file.
    bool replace(const std::string& relative, std::string_view bytes, std::string& error) const;

    enum class Found { Missing, File, Other };
    // What stands at `relative` without following a link at its name or on
    // its way; a regular file is opened read-only into `fd` when asked.
    Found find(const std::string& relative, std::string& error, FileDescriptor* fd = nullptr) const;
    // Whether `relative` is a folder of this one (File), missing, or
    // anything else, a link included (Other).
    Found findFolder(const std::string& relative) const;
    // Removes the regular file `relative`; a missing one is no error, a link
    // (never its target) or anything else is refused and left as it is. With
    // a `judge`, the very file removed is the one it accepted, whatever was
    // put under the name since it was last looked at.
    bool remove(const std::string& relative, std::string& error, const FileJudge& judge = {}) const;
    // Renames one regular file over another name (a regular file or none);
    // with a `judge`, a file replaced at `to` is one it accepted.
    bool rename(const std::string& from, const std::string& to, std::string& error,
                const FileJudge& judge = {}) const;
    // The names of the regular files directly in the folder `relative`
    // ("" for this one), reached without following a link; links and other
    // entries are not named. False, with the reason, when it is no folder
    // of this one (a missing one lists nothing and is no error).
    bool listFiles(const std::string& relative, std::vector<std::string>& names, std::string& error) const;
    // Removes the folder `relative` when nothing but empty folders is left
    // in it; a link, and a folder holding any file, is left as it is.
    bool removeEmptyFolder(const std::string& relative) const;
    // Writes, flushes and removes a small file in the folder `relative`:
    // permissions, read-only mounts, quotas and size limits all show in a
    // real write. A folder that leads outside is refused like any write.
    bool probeWritable(const std::string& relative, std::string& error) const;
    // Whether the file `relative` is the temporary file of a write still
    // going on, in this process or another (see ReplacementFile).
    bool beingWritten(const std::string& relative) const;
    // Removes the temporary files that our writers left in each of `folders`
    // (relative, "" for the folder itself) when they were killed; the folders
    // are listed through their descriptors, so a linked one is not entered.
    // A file a removal was holding aside when it was killed goes when `ours`
    // accepts it, and is put back under its name otherwise. Only a removal
    // with a judge takes a file aside: with `judged`, a file aside under a
    // name (relative) it refuses is no removal's, and is left as it is.
    int removeLeftoverTemporaries(const std::vector<std::string>& folders, const FileJudge& ours = {},
                                  const std::function<bool(const std::string&)>& judged = {}) const;

private:
    HeldFolder() = default;
    // The folder `relative` itself, open for listing; empty when missing.
    FileDescriptor openFolder(const std::string& relative, std::string& error, bool& missing) const;
    // The folder that holds `relative`'s last name, and that name.
    FileDescriptor folderOf(const std::string& relative, std::string& name, std::string& error,
                            bool* missing = nullptr) const;

    FileDescriptor root_;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

}  // namespace tavro::platform
