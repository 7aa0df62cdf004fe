/*
 * Holds a project folder open by descriptor and runs its file operations relative to that
 * descriptor, not to the folder's path. intact() compares what now stands at the path with the
 * held folder, so a folder deleted, moved or replaced by another folder or a link stops the
 * operation. folderOf walks a relative path one component at a time with O_NOFOLLOW and refuses
 * "..", and most operations build on it. remove and rename first move a file that a FileJudge must
 * accept to another name, where no one can swap it, and judge it there. Removal of empty folders,
 * detection of files locked by a writer, and clean-up of temporaries and files left aside by an
 * interrupted removal are also handled here.
 */
#include "platform/held_folder.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::platform {

namespace {

// The system's text for an errno value, used in every message of this file.
std::string systemError(int code) { return std::strerror(code); }

// A new close-on-exec descriptor of the same folder. Walks and listings consume this copy, so
// root_ stays open. An fcntl failure gives an invalid descriptor.
FileDescriptor duplicate(const FileDescriptor& fd) {
    return FileDescriptor(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
}

}  // namespace

// An empty path or one with an embedded NUL is refused, because c_str() would cut it short. O_PATH
// opens the folder without needing read permission. Without followLink, a link at `path` itself
// fails to open. Device and inode are kept for intact().
std::shared_ptr<const HeldFolder> HeldFolder::open(const std::string& path, std::string& error, bool followLink) {
    if (path.empty() || path.find('\0') != std::string::npos) {
        error = "no folder named";
        return nullptr;
    }
    std::shared_ptr<HeldFolder> held(new HeldFolder);
    held->root_ = FileDescriptor(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
    if (!held->root_) {
        error = path + ": " + systemError(errno);
        return nullptr;
    }
    struct stat info {};
    if (::fstat(held->root_.get(), &info) != 0) {
        error = path + ": " + systemError(errno);
        return nullptr;
    }
    held->path_ = path;
    held->device_ = info.st_dev;
    held->inode_ = info.st_ino;
    return held;
}

// Three checks in order. The held folder must still have links (st_nlink 0 means deleted), its
// path must still resolve, and the path must lead to the same device and inode. Each failure gets
// its own message.
bool HeldFolder::intact(std::string& error) const {
    struct stat held {};
    if (!root_ || ::fstat(root_.get(), &held) != 0 || held.st_nlink == 0) {
        error = "The folder " + path_ + " was deleted; nothing was written.";
        return false;
    }
    struct stat now {};
    // stat follows links, so a link to the held folder itself passes, while a link to any other
    // folder fails the inode test below.
    if (::stat(path_.c_str(), &now) != 0) {
        error = errno == ENOENT ? "The folder " + path_ + " was moved or deleted; nothing was written."
                                : path_ + ": " + systemError(errno) + "; nothing was written.";
        return false;
    }
    if (now.st_dev != device_ || now.st_ino != inode_) {
        error = "Another folder, or a link to one, now stands at " + path_ +
                " in place of the project folder; nothing was written.";
        return false;
    }
    return true;
}

FileDescriptor HeldFolder::descriptor(std::string& error) const {
    if (!intact(error))
        return {};
    FileDescriptor fd = duplicate(root_);
    if (!fd)
        error = path_ + ": " + systemError(errno);
    return fd;
}

// A copy of the root goes to resolveWriteTargetBeneath, which owns it. root_ itself is never
// handed out.
bool HeldFolder::resolve(const std::string& relative, WriteTarget& target, std::string& error) const {
    if (!intact(error))
        return false;
    FileDescriptor root = duplicate(root_);
    if (!root) {
        error = systemError(errno);
        return false;
    }
    return resolveWriteTargetBeneath(std::move(root), path_, relative, target, error);
}

// Creates each component beneath the root and tolerates one that already exists. "a//b/./c"
// creates a, b and c, while "a/../b" is refused at "..". An empty `relative` creates nothing and
// succeeds.
bool HeldFolder::makeFolder(const std::string& relative, std::string& error) const {
    if (!intact(error))
        return false;
    FileDescriptor here = duplicate(root_);
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t slash = relative.find('/', start);
        if (slash == std::string::npos)
            slash = relative.size();
        const std::string part = relative.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            error = relative + ": leads out of " + path_;
            return false;
        }
        if (::mkdirat(here.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
            error = path_ + '/' + relative + ": " + systemError(errno);
            return false;
        }
        // O_NOFOLLOW keeps an existing link from being entered. A plain file at that name also
        // ends up in the ENOTDIR case below.
        FileDescriptor next(::openat(here.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // A link stands there: whether a write may go through it is the
        // write's own resolution to judge, which follows it only inside.
        if (!next && (errno == ELOOP || errno == ENOTDIR))
            return true;
        if (!next) {
            error = path_ + '/' + relative + ": " + systemError(errno);
            return false;
        }
        here = std::move(next);
    }
    return true;
}

// Creates a scratch file inside the folder through the same resolution that writes use, and never
// commits it. A short write is reported as ENOSPC, since it sets no errno.
bool HeldFolder::probeWritable(const std::string& relative, std::string& error) const {
    WriteTarget target;
    const std::string name = relative.empty() ? ".tavro_write_test" : relative + "/.tavro_write_test";
    if (!resolve(name, target, error)) {
        error = path_ + (relative.empty() ? "" : "/" + relative) + ": " + error;
        return false;
    }
    ReplacementFile probe(std::move(target));
    const FileDescriptor fd = probe.create(error);
    if (!fd) {
        error = path_ + (relative.empty() ? "" : "/" + relative) + ": " + error;
        return false;
    }
    // Enough bytes to reach the disk through the buffers of a flush.
    const char zeros[64] = {};
    // The fsync makes a full or failing device fail here rather than at a later write.
    const ssize_t written = ::write(fd.get(), zeros, sizeof zeros);
    if (written != static_cast<ssize_t>(sizeof zeros) || ::fsync(fd.get()) != 0) {
        error = path_ + (relative.empty() ? "" : "/" + relative) + ": " + systemError(written < 0 ? errno : ENOSPC);
        return false;
    }
    return true;
}

// The temporary is committed only when filling it succeeded, because && stops at the first
// failure.
bool HeldFolder::replace(const std::string& relative, std::string_view bytes, std::string& error) const {
    WriteTarget target;
    if (!resolve(relative, target, error))
        return false;
    ignoreFileSizeSignal();
    ReplacementFile temporary(std::move(target));
    return fillReplacement(temporary, bytes, error) && temporary.commit(error);
}

// Returns the folder that holds the last component and sets `name` to that component.
// "results/a/x.tif" gives the descriptor of results/a and "x.tif". A trailing slash leaves `name`
// empty and is refused. `missing` is set only when a component is absent.
FileDescriptor HeldFolder::folderOf(const std::string& relative, std::string& name, std::string& error,
                                    bool* missing) const {
    if (!intact(error))
        return {};
    FileDescriptor here = duplicate(root_);
    std::size_t start = 0;
    for (std::size_t slash; (slash = relative.find('/', start)) != std::string::npos; start = slash + 1) {
        const std::string part = relative.substr(start, slash - start);
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            error = relative + ": leads out of " + path_;
            return {};
        }
        // A link or a file standing in place of a folder fails here with ELOOP or ENOTDIR and is
        // reported as not a folder of the project.
        FileDescriptor next(::openat(here.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            if (missing)
                *missing = errno == ENOENT;
            error = path_ + '/' + relative.substr(0, slash) + ": " +
                    (errno == ELOOP || errno == ENOTDIR ? std::string("a link or a file, not a folder of the project; "
                                                                      "nothing in it was touched")
                                                        : systemError(errno));
            return {};
        }
        here = std::move(next);
    }
    name = relative.substr(start);
    if (name.empty() || name == "." || name == "..") {
        error = relative + ": not a file name";
        return {};
    }
    return here;
}

// Missing covers both an absent file and an absent folder on the way. Links and other non-regular
// entries give Other. The optional descriptor is opened only after the entry was seen to be a
// regular file.
HeldFolder::Found HeldFolder::find(const std::string& relative, std::string& error, FileDescriptor* fd) const {
    std::string name;
    bool missing = false;
    const FileDescriptor folder = folderOf(relative, name, error, &missing);
    if (!folder)
        return missing ? Found::Missing : Found::Other;
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return Found::Missing;
        error = path_ + '/' + relative + ": " + systemError(errno);
        return Found::Other;
    }
    if (!S_ISREG(info.st_mode)) {
        error = path_ + '/' + relative + (S_ISLNK(info.st_mode) ? ": a link" : ": not a regular file") +
                "; it was left as it was";
        return Found::Other;
    }
    if (fd) {
        *fd = FileDescriptor(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        // What was opened must be what was looked at: a file swapped in meanwhile is someone else's.
        if (!*fd || ::fstat(fd->get(), &opened) != 0 || opened.st_ino != info.st_ino || opened.st_dev != info.st_dev) {
            error = path_ + '/' + relative + ": changed while it was read; it was left as it was";
            *fd = FileDescriptor();
            return Found::Other;
        }
    }
    return Found::File;
}

// Found::File here means a real folder, not a link, stands under that name.
HeldFolder::Found HeldFolder::findFolder(const std::string& relative) const {
    std::string name, error;
    bool missing = false;
    const FileDescriptor folder = folderOf(relative, name, error, &missing);
    if (!folder)
        return missing ? Found::Missing : Found::Other;
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Found::Missing : Found::Other;
    return S_ISDIR(info.st_mode) ? Found::File : Found::Other;
}

namespace {

enum class Aside { Taken, Missing, Refused };

// Takes the file `name` of `folder` aside under a name of its own and judges
// it there, where no one else can put another: judged by its name, a file
// could be swapped for another before the unlink or rename that follows.
// What the judge refuses goes back under its name. `lock` holds the file
// while it is aside, so that another window's clean-up leaves it alone.
Aside takeAside(int folder, const std::string& name, const std::string& path, const FileJudge& judge,
                std::string& aside, FileDescriptor& lock, std::string& error) {
    // RENAME_NOREPLACE keeps the aside name from overwriting a file that already holds it. An
    // empty aside name takes the same path as a rename that failed.
    aside = asideNameOf(name);
    if (aside.empty() || ::renameat2(folder, name.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) != 0) {
        // ENOENT: nothing stood under `name`, so nothing needs judging.
        if (!aside.empty() && errno == ENOENT)
            return Aside::Missing;
        // EINVAL or ENOSYS means the file system or kernel lacks RENAME_NOREPLACE. Any other error
        // refuses the change.
        if (!aside.empty() && errno != EINVAL && errno != ENOSYS) {
            error = path + ": " + systemError(errno);
            return Aside::Refused;
        }
        // A file system that cannot refuse to replace: judged where it stands.
        bool missing = false;
        aside = name;
        if (!judgeStanding(folder, name, path, judge, missing, error))
            return Aside::Refused;
        return missing ? Aside::Missing : Aside::Taken;
    }
    // The lock is best effort: a failed open or flock still lets the file be judged.
    lock = FileDescriptor(::openat(folder, aside.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (lock)
        ::flock(lock.get(), LOCK_EX | LOCK_NB);
    bool missing = false;
    if (judgeStanding(folder, aside, path, judge, missing, error))
        return missing ? Aside::Missing : Aside::Taken;
    // The refused file goes back under its name only if that name is still free. Otherwise it
    // keeps the aside name and the error says where it is.
    if (::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0)
        error += "; another file took its name meanwhile, and it is kept as " +
                 path.substr(0, path.size() - name.size()) + aside;
    return Aside::Refused;
}

// The file a change is about to take, taken aside first when a `judge` must
// accept it. False when it was refused; `taken` is then what the change
// takes (empty when nothing stood under the name).
bool takeAsideIfJudged(int folder, const std::string& name, const std::string& path, const FileJudge& judge,
                       std::string& taken, FileDescriptor& lock, std::string& error) {
    // Without a judge the change takes the file under its own name, as it stands.
    taken = name;
    if (!judge)
        return true;
    switch (takeAside(folder, name, path, judge, taken, lock, error)) {
    case Aside::Refused:
        return false;
    case Aside::Missing:
        taken.clear();
        return true;
    case Aside::Taken:
        return true;
    }
    // Reached only by a value outside the enum.
    return false;
}

}  // namespace

// A file or folder on the way that is already absent counts as removed. Links and other
// non-regular entries are refused. A file taken aside is restored under its name if the unlink
// fails.
bool HeldFolder::remove(const std::string& relative, std::string& error, const FileJudge& judge) const {
    std::string name;
    bool missing = false;
    const FileDescriptor folder = folderOf(relative, name, error, &missing);
    // True only when folderOf failed because a component does not exist.
    if (!folder)
        return missing;
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        error = path_ + '/' + relative + ": " + systemError(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = path_ + '/' + relative + (S_ISLNK(info.st_mode) ? ": a link" : ": not a regular file") +
                "; it was left as it was";
        return false;
    }
    std::string taken;
    FileDescriptor lock;
    if (!takeAsideIfJudged(folder.get(), name, path_ + '/' + relative, judge, taken, lock, error))
        return false;
    if (taken.empty())
        return true;
    if (::unlinkat(folder.get(), taken.c_str(), 0) != 0 && errno != ENOENT) {
        error = path_ + '/' + relative + ": " + systemError(errno);
        if (taken != name &&
            ::renameat2(folder.get(), taken.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE) != 0)
            error += "; it is kept as " + path_ + '/' + relative.substr(0, relative.size() - name.size()) + taken;
        return false;
    }
    return true;
}

// Both names must resolve inside the folder. The source must be a regular file, and an existing
// target must be one too.
bool HeldFolder::rename(const std::string& from, const std::string& to, std::string& error,
                        const FileJudge& judge) const {
    std::string fromName, toName;
    const FileDescriptor fromFolder = folderOf(from, fromName, error);
    if (!fromFolder)
        return false;
    const FileDescriptor toFolder = folderOf(to, toName, error);
    if (!toFolder)
        return false;
    struct stat info {};
    if (::fstatat(fromFolder.get(), fromName.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
        error = path_ + '/' + from + ": " + (errno == ENOENT ? systemError(ENOENT) : std::string("not a regular file"));
        return false;
    }
    if (::fstatat(toFolder.get(), toName.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)) {
        error = path_ + '/' + to + ": not a regular file; it was left as it was";
        return false;
    }
    // The file replaced is taken aside and judged first; it goes once the
    // renamed one stands in its place, and comes back if that fails.
    std::string taken;
    FileDescriptor lock;
    if (!takeAsideIfJudged(toFolder.get(), toName, path_ + '/' + to, judge, taken, lock, error))
        return false;
    // True only when the target was moved under another name. In the fallback where a judge looked
    // at the file in place, `taken` equals `toName` and there is nothing to restore or delete.
    const bool aside = !taken.empty() && taken != toName;
    // The name now free is not taken from a file that comes to it meanwhile.
    int renamed = judge ? ::renameat2(fromFolder.get(), fromName.c_str(), toFolder.get(), toName.c_str(),
                                      RENAME_NOREPLACE)
                        : -1;
    if (!judge || (renamed != 0 && (errno == EINVAL || errno == ENOSYS)))
        renamed = ::renameat(fromFolder.get(), fromName.c_str(), toFolder.get(), toName.c_str());
    if (renamed != 0) {
        error = path_ + '/' + from + ": " + systemError(errno);
        if (aside)
            ::renameat2(toFolder.get(), taken.c_str(), toFolder.get(), toName.c_str(), RENAME_NOREPLACE);
        return false;
    }
    // The replaced file is deleted only once the renamed one stands under its name. The lock
    // closes when `lock` leaves scope.
    if (aside)
        ::unlinkat(toFolder.get(), taken.c_str(), 0);
    return true;
}

// An empty `relative` opens the root itself, after intact(). The root is opened O_RDONLY because
// an O_PATH descriptor cannot be listed. `missing` is true only for ENOENT.
FileDescriptor HeldFolder::openFolder(const std::string& relative, std::string& error, bool& missing) const {
    missing = false;
    if (relative.empty())
        return intact(error) ? FileDescriptor(::openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
                             : FileDescriptor();
    std::string name;
    const FileDescriptor parent = folderOf(relative, name, error, &missing);
    if (!parent)
        return {};
    FileDescriptor folder(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        missing = errno == ENOENT;
        error = path_ + '/' + relative + ": " +
                (errno == ELOOP || errno == ENOTDIR ? std::string("a link or a file, not a folder of the project; "
                                                                  "nothing in it was touched")
                                                    : systemError(errno));
    }
    return folder;
}

namespace {

// The regular files of an open folder, by name; takes the descriptor.
std::vector<std::string> regularFilesOf(FileDescriptor folder) {
    std::vector<std::string> names;
    // On success fdopendir owns the descriptor, hence the release and the closedir below. On
    // failure `folder` still owns it and closes it itself.
    DIR* listing = ::fdopendir(folder.get());
    if (listing == nullptr)
        return names;
    const int fd = folder.release();
    while (const dirent* entry = ::readdir(listing)) {
        struct stat info {};
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    return names;
}

}  // namespace

// An absent folder succeeds with `names` left as it was. Any other failure returns false with
// `error` set.
bool HeldFolder::listFiles(const std::string& relative, std::vector<std::string>& names, std::string& error) const {
    bool missing = false;
    FileDescriptor folder = openFolder(relative, error, missing);
    if (!folder)
        return missing;
    names = regularFilesOf(std::move(folder));
    return true;
}

namespace {

// Removes the empty folders below the open folder `folder`, deepest first;
// links are never entered.
void removeEmptyFoldersIn(int folder, int depth) {
    // Opening "." turns a possibly O_PATH descriptor into one that can be listed. Beyond depth 16
    // nothing more is removed.
    FileDescriptor listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listed || depth > 16)
        return;
    DIR* listing = ::fdopendir(listed.get());
    if (listing == nullptr)
        return;
    listed.release();
    // Names are collected first, so recursion and removals happen only after the listing is
    // closed.
    std::vector<std::string> folders;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        struct stat info {};
        if (name != "." && name != ".." && ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode))
            folders.push_back(name);
    }
    ::closedir(listing);
    for (const std::string& name : folders) {
        FileDescriptor inner(::openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner)
            removeEmptyFoldersIn(inner.get(), depth + 1);
        // AT_REMOVEDIR takes neither a link nor a folder that holds anything.
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace

// True only when the named folder itself was removed, which needs it to be empty once its empty
// subfolders are gone.
bool HeldFolder::removeEmptyFolder(const std::string& relative) const {
    std::string name, error;
    const FileDescriptor parent = folderOf(relative, name, error);
    if (!parent)
        return false;
    FileDescriptor folder(::openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder)
        removeEmptyFoldersIn(folder.get(), 0);
    return ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

// True only when another holder's exclusive lock blocks a shared one. An absent file or a failed
// open gives false.
bool HeldFolder::beingWritten(const std::string& relative) const {
    std::string name, error;
    const FileDescriptor folder = folderOf(relative, name, error);
    if (!folder)
        return false;
    const FileDescriptor fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

namespace {

// A file a removal held aside when it was killed: it was going, when ours;
// else it is put back under its name, if that is still free.
bool settleLeftAside(int folder, const std::string& aside, const std::string& name, const FileJudge& ours) {
    // Locked by another, it is still being judged by the removal that took it aside.
    const FileDescriptor fd = lockNamedFile(folder, aside, false);
    if (!fd)
        return false;
    // The judge takes a descriptor by value, so it gets a duplicate and `fd` keeps holding the
    // lock. The file is deleted only when `ours` accepts it. Otherwise it goes back under its name
    // if that name is free, and is left aside if not.
    std::string ignored;
    FileDescriptor judged(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (judged && ours && ours(std::move(judged), ignored))
        return ::unlinkat(folder, aside.c_str(), 0) == 0;
    ::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE);
    return false;
}

}  // namespace

// Returns how many files were removed across `folders`. Folders that cannot be opened are skipped.
// Leftover temporaries go to takeLeftoverTemporary. Files left aside are settled only when
// `judged` is empty or accepts the original name.
int HeldFolder::removeLeftoverTemporaries(const std::vector<std::string>& folders, const FileJudge& ours,
                                          const std::function<bool(const std::string&)>& judged) const {
    std::string error;
    int removed = 0;
    for (const std::string& relative : folders) {
        bool missing = false;
        FileDescriptor folder = openFolder(relative, error, missing);
        if (!folder)
            continue;
        // A second descriptor for the removals: the listing owns the first.
        FileDescriptor same(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
        if (!same)
            continue;
        for (const std::string& name : regularFilesOf(std::move(folder))) {
            if (isLeftoverTemporaryName(name) && takeLeftoverTemporary(same.get(), name))
                ++removed;
            else if (const std::string before = nameBeforeAside(name);
                     !before.empty() && (!judged || judged(relative.empty() ? before : relative + '/' + before)) &&
                     settleLeftAside(same.get(), name, before, ours))
                ++removed;
        }
    }
    return removed;
}

}  // namespace tavro::platform
