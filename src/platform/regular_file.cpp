/*
 * Opens regular files for reading or appending so that a FIFO, device, socket, folder or a link
 * planted under the name is refused rather than opened, blocked on or written through. Each open
 * first checks the name with stat, lstat or fstatat, then opens with O_NONBLOCK, and
 * checkedRegular repeats the type check on the descriptor itself before clearing that flag. A file
 * opened for appending that has more than one link is handed to appendableCopy, which copies it
 * through a ReplacementFile, commits the copy under the same name and returns its descriptor in
 * append mode. readAtMost bounds what is read from any descriptor.
 */
#include "platform/regular_file.h"

#include "platform/replaced_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::platform {

namespace {

// Shared wording for an existing entry that is not a regular file, in every function below.
constexpr const char* kNotRegular = "not a regular file";

std::string systemError(int code) { return std::strerror(code); }

// The system reads a name up to its first NUL: "a.tif\0x" would open a.tif.
bool embeddedNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// A regular file is no problem, a directory is Folder, and every other type (FIFO, device, socket)
// is Special.
FileProblem typeProblem(mode_t mode) {
    if (S_ISREG(mode))
        return FileProblem::None;
    return S_ISDIR(mode) ? FileProblem::Folder : FileProblem::Special;
}

// The descriptor was opened non-blocking so that a FIFO swapped in after the
// stat could not hold the open; the check is repeated on what was opened.
FileDescriptor checkedRegular(FileDescriptor fd, std::string& error, FileProblem* problem = nullptr) {
    FileProblem ignored;
    FileProblem& why = problem ? *problem : ignored;
    // System is the default, so any early return that does not name another problem reports a
    // system failure.
    why = FileProblem::System;
    if (!fd) {
        // errno still holds the result of the open that produced the empty descriptor; nothing has
        // run since to change it.
        if (errno == ENOENT)
            why = FileProblem::Missing;
        error = systemError(errno);
        return {};
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) {
        error = systemError(errno);
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        why = typeProblem(info.st_mode);
        error = kNotRegular;
        return {};
    }
    why = FileProblem::None;
    const int flags = fcntl(fd.get(), F_GETFL);
    // Only O_NONBLOCK is cleared, so later reads and writes on the descriptor behave as ordinary
    // blocking ones.
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = systemError(errno);
        return {};
    }
    return fd;
}

// A file that other names share (a folder copied with hard links, cp -al) is
// copied into a file of its own that replaces it under `path`: appended in
// place, every line would also land in the file of each other name.
FileDescriptor appendableCopy(ReplacementFile& copy, int shared, std::string& error) {
    FileDescriptor fd = copy.create(error);
    if (!fd)
        return {};
    char buffer[65536];
    for (off_t offset = 0;;) {
        // pread with an explicit offset reads the shared file from its start without moving that
        // descriptor's own offset.
        const ssize_t got = ::pread(shared, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = systemError(errno);
            return {};
        }
        if (got == 0)
            break;
        // A short write is resumed from where it stopped; a write of zero bytes counts as EIO so
        // the loop cannot spin.
        for (ssize_t done = 0; done < got;) {
            const ssize_t written = ::write(fd.get(), buffer + done, static_cast<std::size_t>(got - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                error = systemError(written < 0 ? errno : EIO);
                return {};
            }
            done += written;
        }
        offset += got;
    }
    // The copy reaches the disk before commit puts it under the name, so a crash cannot leave a
    // partial copy there.
    if (::fsync(fd.get()) != 0) {
        error = systemError(errno);
        return {};
    }
    if (!copy.commit(error))
        return {};
    // The writer's lock goes with the temporary name; the file is a log now.
    ::flock(fd.get(), LOCK_UN);
    const int flags = fcntl(fd.get(), F_GETFL);
    // O_APPEND is added only now, after the copy is written, so every later write lands at the end
    // of the file.
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_APPEND) != 0) {
        error = systemError(errno);
        return {};
    }
    return fd;
}

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0)
        ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // The self-move guard keeps a descriptor from being closed and then handed back to itself.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

// The object is left holding -1, so its destructor closes nothing.
int FileDescriptor::release() { return std::exchange(fd_, -1); }

std::string nonRegularReason(const std::string& path, bool* exists) {
    if (embeddedNul(path)) {
        if (exists)
            *exists = false;
        return systemError(EINVAL);
    }
    struct stat info {};
    const bool found = ::stat(path.c_str(), &info) == 0;
    // errno is saved right after stat, before anything else can overwrite it.
    const int code = errno;
    if (exists)
        *exists = found;
    if (!found)
        return code == ENOENT ? std::string() : systemError(code);
    return S_ISREG(info.st_mode) ? std::string() : std::string(kNotRegular);
}

FileDescriptor openRegularFileForReading(const std::string& path, std::string& error, FileProblem* problem) {
    FileProblem ignored;
    FileProblem& why = problem ? *problem : ignored;
    if (embeddedNul(path)) {
        why = FileProblem::System;
        error = systemError(EINVAL);
        return {};
    }
    struct stat info {};
    // stat follows links, so a link that names a regular file is accepted here.
    if (::stat(path.c_str(), &info) != 0) {
        why = errno == ENOENT ? FileProblem::Missing : FileProblem::System;
        error = systemError(errno);
        return {};
    }
    why = typeProblem(info.st_mode);
    if (why != FileProblem::None) {
        error = kNotRegular;
        return {};
    }
    return checkedRegular(FileDescriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)), error, &why);
}

FileDescriptor openRegularFileForAppending(const std::string& path, unsigned mode, std::string& error) {
    if (embeddedNul(path)) {
        error = systemError(EINVAL);
        return {};
    }
    struct stat info {};
    // Only an existing non-regular entry is refused here; when lstat fails, for example on a
    // missing name, the open below decides.
    if (::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        error = S_ISLNK(info.st_mode) ? "a symbolic link" : kNotRegular;
        return {};
    }
    // O_NOFOLLOW makes the open fail on a link put under the name after the lstat; O_CREAT makes a
    // missing file with `mode`.
    FileDescriptor fd = checkedRegular(
        FileDescriptor(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                              static_cast<mode_t>(mode))),
        error);
    // More than one link means another name shares the file, for example 2 after cp -al.
    if (fd && ::fstat(fd.get(), &info) == 0 && info.st_nlink > 1) {
        ReplacementFile copy(path);
        return appendableCopy(copy, fd.get(), error);
    }
    return fd;
}

FileDescriptor openRegularFileForAppendingAt(int folder, const std::string& name, const std::string& path,
                                             unsigned mode, std::string& error) {
    // The name must be exactly one component: an empty name, or one holding '/', would reach
    // beyond `folder`.
    if (embeddedNul(name) || name.empty() || name.find('/') != std::string::npos) {
        error = systemError(EINVAL);
        return {};
    }
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)) {
        error = S_ISLNK(info.st_mode) ? "a symbolic link" : kNotRegular;
        return {};
    }
    const int flags = O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    FileDescriptor fd =
        checkedRegular(FileDescriptor(::openat(folder, name.c_str(), flags, static_cast<mode_t>(mode))), error);
    if (fd && ::fstat(fd.get(), &info) == 0 && info.st_nlink > 1) {
        // The ReplacementFile is given its own duplicate of the folder descriptor, so the caller's
        // `folder` is left open.
        FileDescriptor copyFolder(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
        if (!copyFolder) {
            error = systemError(errno);
            return {};
        }
        ReplacementFile copy(WriteTarget{std::move(copyFolder), name, path, {}});
        return appendableCopy(copy, fd.get(), error);
    }
    return fd;
}

bool readAtMost(int fd, std::size_t maxBytes, std::string& out, std::string& error) {
    out.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = systemError(errno);
            return false;
        }
        if (got == 0)
            return true;
        // The limit is checked before appending: with maxBytes 100, 90 bytes read and 20 more
        // arriving, the call fails and `out` is emptied.
        if (out.size() + static_cast<std::size_t>(got) > maxBytes) {
            error = "larger than " + std::to_string(maxBytes) + " bytes";
            out.clear();
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace tavro::platform
