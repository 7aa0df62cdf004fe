#pragma once

#include <QFile>
#include <QString>

#include <linux/fs.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace tavro::testing {

// Makes a file that even root can neither remove, rename over nor write until
// destroyed: the one way, as root, to have a folder keep a file it was asked
// to let go. Not every file system takes the flag, nor every user may set it:
// `held()` says whether it was set.
class ScopedImmutableFile {
public:
    explicit ScopedImmutableFile(const QString& path) : path_(QFile::encodeName(path)) { held_ = set(true); }
    ~ScopedImmutableFile() {
        if (held_)
            set(false);
    }
    ScopedImmutableFile(const ScopedImmutableFile&) = delete;
    ScopedImmutableFile& operator=(const ScopedImmutableFile&) = delete;

    bool held() const { return held_; }

private:
    bool set(bool on) const {
        const int fd = ::open(path_.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    QByteArray path_;
    bool held_ = false;
};

}  // namespace tavro::testing
