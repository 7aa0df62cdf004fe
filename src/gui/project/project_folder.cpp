#include "gui/project/project_folder.h"

#include "gui/project/project_parameters.h"
#include "gui/project/result_files.h"
#include "platform/held_folder.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QSet>

#include <cerrno>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::gui {

namespace {

std::string encoded(const QString& text) { return QFile::encodeName(text).toStdString(); }
QString decoded(const std::string& text) { return QFile::decodeName(QByteArray::fromStdString(text)); }

QString folderPart(const QString& relative) {
    const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : relative.left(slash);
}

// Takes only a file this program wrote; `refusal` says why another stays.
platform::FileJudge onlyOurs(const QString& refusal) {
    return [refused = encoded(refusal)](platform::FileDescriptor fd, std::string& error) {
        if (writtenByThisProgram(std::move(fd)))
            return true;
        error = refused;
        return false;
    };
}

}  // namespace

bool stampedName(const QString& relative) {
    // Everything this program writes in a result folder is a TIFF of its own.
    const QString folder = relative.section(QLatin1Char('/'), 0, 0, QString::SectionSkipEmpty);
    return (relative.contains(QLatin1Char('/')) && resultFolderNames().contains(folder)) ||
           relative.endsWith(QStringLiteral(".tif"), Qt::CaseInsensitive) ||
           relative.endsWith(QStringLiteral(".tiff"), Qt::CaseInsensitive);
}

ProjectFolder ProjectFolder::hold(const QString& path, QString& error) {
    ProjectFolder door;
    std::string reason;
    door.held_ = platform::HeldFolder::open(encoded(path), reason);
    if (!door.held_)
        error = decoded(reason);
    return door;
}

QString ProjectFolder::path() const { return held_ ? decoded(held_->path()) : QString(); }

QString ProjectFolder::filePath(const QString& relative) const { return path() + QLatin1Char('/') + relative; }

QString ProjectFolder::failureOf(const QString& relative, const QString& error) const {
    const QString file = filePath(relative);
    return error.startsWith(file) ? error : QStringLiteral("%1: %2").arg(file, error);
}

QString ProjectFolder::relativeOf(const QString& absolute) const {
    const QString prefix = path() + QLatin1Char('/');
    if (!held_ || !absolute.startsWith(prefix))
        return {};
    const QString relative = absolute.mid(prefix.size());
    return relative.split(QLatin1Char('/')).contains(QStringLiteral("..")) ? QString() : relative;
}

bool ProjectFolder::intact(QString& error) const {
    if (!held_) {
        error = QStringLiteral("No project folder is chosen; nothing was written.");
        return false;
    }
    std::string reason;
    if (held_->intact(reason))
        return true;
    error = decoded(reason);
    return false;
}

platform::FileDescriptor ProjectFolder::descriptor(QString& error) const {
    if (!held_) {
        error = QStringLiteral("No project folder is chosen.");
        return {};
    }
    std::string reason;
    platform::FileDescriptor fd = held_->descriptor(reason);
    if (!fd)
        error = decoded(reason);
    return fd;
}

bool ProjectFolder::mayTake(const QString& relative, QString& error) const {
    if (relative.isEmpty()) {
        error = QStringLiteral("not a file of the project folder %1; nothing was written").arg(path());
        return false;
    }
    std::string reason;
    platform::FileDescriptor fd;
    const bool stamped = stampedName(relative);
    switch (held_->find(encoded(relative), reason, stamped ? &fd : nullptr)) {
    case platform::HeldFolder::Found::Missing:
        return true;
    case platform::HeldFolder::Found::Other:
        error = decoded(reason);
        return false;
    case platform::HeldFolder::Found::File:
        break;
    }
    if (!stamped || writtenByThisProgram(std::move(fd)))
        return true;
    error = notOurs(relative);
    return false;
}

QString ProjectFolder::notOurs(const QString& relative) const {
    return filePath(relative) + QStringLiteral(": not a file this program wrote (an input or a file of yours?); "
                                               "it was left as it was");
}

bool ProjectFolder::probeWritable(const QStringList& folders, QString& error) const {
    if (!intact(error))
        return false;
    std::string reason;
    if (!held_->probeWritable({}, reason)) {
        error = decoded(reason);
        return false;
    }
    for (const QString& folder : folders) {
        if (held_->findFolder(encoded(folder)) == platform::HeldFolder::Found::Missing)
            continue;
        if (!held_->probeWritable(encoded(folder), reason)) {
            error = decoded(reason);
            return false;
        }
    }
    return true;
}

bool ProjectFolder::makeFolder(const QString& relative, QString& error) const {
    if (!intact(error))
        return false;
    std::string reason;
    if (held_->makeFolder(encoded(relative), reason))
        return true;
    error = decoded(reason);
    return false;
}

namespace {

// Whether the file a write resolved to may be replaced: none yet, or one this
// program wrote where its name asks for the stamp. A link inside the folder
// was followed to it; what it names is judged, not the link.
bool targetTakesWrite(const platform::WriteTarget& target, bool stamped) {
    if (!stamped)
        return true;
    platform::FileDescriptor fd(::openat(target.folder.get(), target.name.c_str(),
                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT;
    struct stat info {};
    return ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && writtenByThisProgram(std::move(fd));
}

}  // namespace

bool ProjectFolder::resolveWrite(const QString& relative, platform::WriteTarget& target, QString& error) const {
    if (!intact(error) || !makeFolder(folderPart(relative), error))
        return false;
    std::string reason;
    // A link at a result's name is the user's, and followed it would have this
    // result replace whatever it names: another state's result among them.
    if (stampedName(relative) && held_->find(encoded(relative), reason) == platform::HeldFolder::Found::Other) {
        error = decoded(reason);
        return false;
    }
    if (relative.isEmpty() || !held_->resolve(encoded(relative), target, reason)) {
        error = relative.isEmpty() ? QStringLiteral("not a file of the project folder %1; nothing was written").arg(path())
                                   : decoded(reason);
        return false;
    }
    // Our files are known by their names: at the end of a link of another
    // name stands whatever the link names (a camera image, a result), and a
    // file of ours written there would take its place.
    const QString reached = decoded(target.path);
    if (target.name != encoded(relative.section(QLatin1Char('/'), -1))) {
        error = QStringLiteral("%1: a link to %2, a file of another name; both were left as they were")
                    .arg(filePath(relative), reached);
        return false;
    }
    const bool stamped = stampedName(relative) || stampedName(relativeOf(reached));
    if (!targetTakesWrite(target, stamped)) {
        error = notOurs(relative);
        return false;
    }
    // A user's file copied under the name while the write runs is judged at its end too.
    if (stamped)
        target.mayReplace = onlyOurs(notOurs(relative));
    return true;
}

namespace {

// A write that runs out of memory fails like any other, so that the former
// file of its name is still dealt with.
template <typename Write>
bool writeCaught(QString& error, Write&& write) {
    try {
        return write();
    } catch (const std::exception& failure) {
        error = QStringLiteral("the write failed (%1)").arg(QString::fromLocal8Bit(failure.what()));
        return false;
    }
}

}  // namespace

void ProjectFolder::dropFormer(const QString& relative, QString& error) const {
    QString ignored;
    std::string reason;
    // A folder moved or replaced since takes nothing, and a file that is not
    // ours (the write's error names it) stays.
    if (!held_ || relative.isEmpty() || !intact(ignored) ||
        held_->find(encoded(relative), reason) != platform::HeldFolder::Found::File || !mayTake(relative, ignored))
        return;
    QString why;
    if (!removeFile(relative, why))
        error += QStringLiteral("; the former file of this name is still there (%1)").arg(why);
}

bool ProjectFolder::writeFloatTiff(const QString& relative, int width, int height, const std::vector<float>& values,
                                   QString& error, WriteProgress progress, const QByteArray& description,
                                   FailedWrite failed) const {
    if (writeCaught(error, [&] {
            platform::WriteTarget target;
            return resolveWrite(relative, target, error) &&
                   gui::writeFloatTiff(std::move(target), width, height, values, error, std::move(progress),
                                       description);
        }))
        return true;
    if (failed == FailedWrite::TakesFormer)
        dropFormer(relative, error);
    return false;
}

bool ProjectFolder::writeGrayTiff(const QString& relative, const QImage& image, QString& error,
                                  WriteProgress progress) const {
    if (writeCaught(error, [&] {
            platform::WriteTarget target;
            return resolveWrite(relative, target, error) &&
                   gui::writeGrayTiff(std::move(target), image, error, std::move(progress));
        }))
        return true;
    dropFormer(relative, error);
    return false;
}

bool ProjectFolder::replaceContents(const QString& relative, const QByteArray& bytes, QString& error) const {
    platform::WriteTarget target;
    if (!resolveWrite(relative, target, error))
        return false;
    platform::ignoreFileSizeSignal();
    platform::ReplacementFile temporary(std::move(target));
    std::string reason;
    if (platform::fillReplacement(temporary, std::string_view(bytes.constData(), std::size_t(bytes.size())), reason) &&
        temporary.commit(reason))
        return true;
    error = decoded(reason);
    return false;
}

QStringList ProjectFolder::existingOwnFiles(const QStringList& files) const {
    QStringList found;
    if (!held_)
        return found;
    for (const QString& file : files) {
        std::string reason;
        if (held_->find(encoded(file), reason) != platform::HeldFolder::Found::File)
            continue;
        QString ignored;
        if (mayTake(file, ignored))
            found << file;
    }
    return found;
}

platform::FileDescriptor ProjectFolder::openOwnFile(const QString& relative) const {
    std::string reason;
    platform::FileDescriptor fd;
    if (!held_ || relative.isEmpty() ||
        held_->find(encoded(relative), reason, &fd) != platform::HeldFolder::Found::File)
        return {};
    // The stamp is read through a second descriptor of the same open file, which the judge closes.
    if (stampedName(relative) &&
        !writtenByThisProgram(platform::FileDescriptor(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0))))
        return {};
    return fd;
}

bool ProjectFolder::removeFile(const QString& relative, QString& error) const {
    // Without a project there are no results to remove.
    if (!held_)
        return true;
    if (!intact(error) || !mayTake(relative, error))
        return false;
    std::string reason;
    // Judged again as it goes: the file checked above may since have been swapped for another.
    if (held_->remove(encoded(relative), reason,
                      stampedName(relative) ? onlyOurs(notOurs(relative)) : platform::FileJudge()))
        return true;
    error = decoded(reason);
    return false;
}

bool ProjectFolder::removeFiles(const QStringList& files, const QStringList& kept, QStringList& left) const {
    if (files.isEmpty() || !held_)
        return true;
    QString error;
    if (!intact(error)) {
        left << error;
        return false;
    }
    const QSet<QString> keptSet(kept.begin(), kept.end());
    bool ok = true;
    for (const QString& file : files) {
        if (keptSet.contains(file))
            continue;
        if (!removeFile(file, error)) {
            // A linked folder refuses each of its names alike: said once.
            if (!left.contains(error)) {
                qWarning().noquote() << "[Project]" << error;
                left << error;
            }
            ok = false;
        }
    }
    return ok;
}

QStringList ProjectFolder::filesIn(const QString& folder, QStringList& left) const {
    QStringList files;
    if (!held_)
        return files;
    std::vector<std::string> names;
    std::string reason;
    if (!held_->listFiles(encoded(folder), names, reason)) {
        left << decoded(reason);
        return files;
    }
    for (const std::string& name : names)
        files << (folder.isEmpty() ? decoded(name) : folder + QLatin1Char('/') + decoded(name));
    return files;
}

void ProjectFolder::removeEmptyFolder(const QString& folder) const {
    if (held_)
        held_->removeEmptyFolder(encoded(folder));
}

bool ProjectFolder::renameFile(const QString& from, const QString& to, QString& error) const {
    if (!intact(error) || !mayTake(from, error) || !mayTake(to, error))
        return false;
    std::string reason;
    if (held_->rename(encoded(from), encoded(to), reason,
                      stampedName(to) ? onlyOurs(notOurs(to)) : platform::FileJudge()))
        return true;
    error = decoded(reason);
    return false;
}

int ProjectFolder::removeLeftoverTemporaryFiles() const {
    if (!held_)
        return 0;
    std::vector<std::string> folders{std::string()};
    for (const QString& name : resultFolderNames())
        folders.push_back(encoded(name));
    // Removals judge only the names that ask for the stamp: a file aside
    // under another name was never taken there by one of ours.
    const int removed = held_->removeLeftoverTemporaries(
        folders, [](platform::FileDescriptor fd, std::string&) { return writtenByThisProgram(std::move(fd)); },
        [](const std::string& relative) { return stampedName(decoded(relative)); });
    if (removed > 0)
        qDebug().noquote() << "[Project]" << removed << "temporary file(s) of interrupted writes removed";
    return removed;
}

bool writeProjectParameters(const ProjectFolder& folder, const ProjectParameters& parameters, QString& error) {
    if (!folder.isHeld()) {
        error = QStringLiteral("No project folder is chosen; nothing was written.");
        return false;
    }
    const QByteArray text = formatProjectParameters(parameters, QDir(folder.path()));
    // A file the reader refuses would be a project saved for good that can
    // never be opened again; the last one that can stays.
    if (static_cast<std::size_t>(text.size()) > kMaxParametersFileBytes) {
        error = QStringLiteral("%1 would be larger than %2 bytes, too large to be opened again")
                    .arg(QStringLiteral("parameters.json"))
                    .arg(kMaxParametersFileBytes);
        return false;
    }
    return folder.replaceContents(QStringLiteral("parameters.json"), text, error);
}

}  // namespace tavro::gui
