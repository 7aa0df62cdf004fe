// The parameters.json and user_defaults.json writers in folders that may come
// from anywhere. These tests run as root: every special file they point a
// writer at is one they made in their own temporary folder.
#include "gui/project/project_parameters.h"
#include "gui/project/user_defaults.h"
#include "platform/replaced_file.h"

#include "support/file_size_limit.h"
#include "support/folder_swapper.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavro::gui {

namespace {

// Tests build paths with std::filesystem and check them with Qt, and this converts between the two
// through the path's native string.
QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// POSIX calls such as mkfifo, mknod, lstat, chown and chmod take bytes, so names go through the
// same local encoding that QFile uses when it opens them.
QByteArray encoded(const QString& path) { return QFile::encodeName(path); }

// Opens with truncation. A gtest ASSERT inside a void helper returns only from the helper, so the
// calling test goes on after a failed open, and its later checks on the content are what fail.
void put(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A file that cannot be opened reads as an empty array, so a missing file and an empty one compare
// alike. Each expected content here is non-empty, so a missing file still fails the checks.
QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// `content` at `target` and a link at `link` whose text is `text`, both
// under `root`, their folders made first.
void linkedFile(const QDir& root, const QString& target, const QString& link, const QString& text,
                const QByteArray& content) {
    // The link's text is read relative to the link's own folder, not to `root`. For example,
    // "../system/passwd" at "project/parameters.json" leads to root/system/passwd.
    ASSERT_TRUE(root.mkpath(QFileInfo(root.filePath(target)).path()));
    ASSERT_TRUE(root.mkpath(QFileInfo(root.filePath(link)).path()));
    put(root.filePath(target), content);
    ASSERT_TRUE(QFile::link(text, root.filePath(link)));
}

// lstat does not follow a link, so S_ISLNK on its result shows that the link itself is still
// there. If the call fails, `info` stays zeroed and every mode check on it fails.
struct stat lstatOf(const QString& path) {
    struct stat info {};
    ::lstat(encoded(path).constData(), &info);
    return info;
}

}  // namespace

TEST(ProjectFileWriters, NonRegularTargetsAreRefusedAndLeftAsTheyWere) {
    const testing::TempDir dir("tavro_writers");
    const QDir folder(qpath(dir.path()));
    const QString fifo = folder.filePath(QStringLiteral("fifo"));
    // With no reader, opening a FIFO for writing blocks, so a writer that opened this one would
    // hang the test rather than fail it.
    ASSERT_EQ(::mkfifo(encoded(fifo).constData(), 0600), 0);
    // The null device's numbers, on a node of our own: a faulty writer can
    // only ever replace this node, never the system's.
    const QString device = folder.filePath(QStringLiteral("null"));
    // Making a device node needs privilege. Without it, every device case is skipped and the
    // expected entry count drops by two.
    const bool haveDevice = ::mknod(encoded(device).constData(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    ASSERT_TRUE(QFile::link(QStringLiteral("fifo"), folder.filePath(QStringLiteral("to_fifo.json"))));
    if (haveDevice) {
        ASSERT_TRUE(QFile::link(QStringLiteral("null"), folder.filePath(QStringLiteral("to_device.json"))));
    }
    // These two links point at each other, so resolving either one ends in ELOOP. That gives a
    // target that is neither a file nor missing.
    ASSERT_TRUE(QFile::link(QStringLiteral("loop_b.json"), folder.filePath(QStringLiteral("loop_a.json"))));
    ASSERT_TRUE(QFile::link(QStringLiteral("loop_a.json"), folder.filePath(QStringLiteral("loop_b.json"))));

    // The FIFO is absolute and the rest are relative. QDir::filePath returns an absolute name
    // unchanged, so the loop can join every entry to the folder alike.
    QStringList targets{fifo, QStringLiteral("to_fifo.json"), QStringLiteral("loop_a.json")};
    if (haveDevice)
        targets << QStringLiteral("to_device.json");
    for (QString path : targets) {
        path = folder.filePath(path);
        SCOPED_TRACE(path.toStdString());
        QString error;
        // Both writers meet each target, and the error is cleared between them, so the second
        // check cannot pass on the first writer's message.
        EXPECT_FALSE(writeProjectParametersFile(path, ProjectParameters(), error));
        EXPECT_FALSE(error.isEmpty());
        error.clear();
        EXPECT_FALSE(writeUserDefaults(path, builtinDerivativeKernels(), {}, {}, error));
        EXPECT_FALSE(error.isEmpty());
    }
    QString error;
    // Only the direct FIFO has its exact message pinned, and the kind of each refused node is then
    // checked with lstat.
    writeProjectParametersFile(fifo, ProjectParameters(), error);
    EXPECT_EQ(error, QStringLiteral("not a regular file"));
    EXPECT_TRUE(S_ISFIFO(lstatOf(fifo).st_mode));
    for (const char* link : {"to_fifo.json", "loop_a.json", "loop_b.json"})
        EXPECT_TRUE(S_ISLNK(lstatOf(folder.filePath(QLatin1String(link))).st_mode)) << link;
    if (haveDevice) {
        const struct stat node = lstatOf(device);
        EXPECT_TRUE(S_ISCHR(node.st_mode));
        EXPECT_EQ(node.st_rdev, makedev(1, 3));
        EXPECT_TRUE(S_ISLNK(lstatOf(folder.filePath(QStringLiteral("to_device.json"))).st_mode));
    }
    // The count is fifo, to_fifo.json, loop_a.json and loop_b.json, which is 4, plus null and
    // to_device.json when the node could be made, which is 6. System lists the FIFO and the
    // device, and Hidden would show any dot-named temporary left behind.
    EXPECT_EQ(folder.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot).size(),
              haveDevice ? 6 : 4);
}

// A link whose end stays in the folder is followed rather than replaced. The link survives, and
// the file it names receives the new content.
TEST(ProjectFileWriters, ALinkKeepsPointingAtTheFileItsTargetBecomes) {
    const testing::TempDir dir("tavro_writers");
    const QDir folder(qpath(dir.path()));
    ASSERT_TRUE(folder.mkdir(QStringLiteral("shared")));
    const QString stored = folder.filePath(QStringLiteral("shared/parameters.json"));
    put(stored, "{}");
    const QString link = folder.filePath(QStringLiteral("parameters.json"));
    ASSERT_TRUE(QFile::link(QStringLiteral("shared/parameters.json"), link));
    ProjectParameters p;
    p.windowSizeX = 33;
    QString error;
    ASSERT_TRUE(writeProjectParametersFile(link, p, error)) << error.toStdString();
    EXPECT_TRUE(S_ISLNK(lstatOf(link).st_mode));
    // The match includes the space after the colon, so it depends on how the writer formats its
    // JSON.
    EXPECT_TRUE(contentOf(stored).contains("\"windowSizeX\": 33"));
}

TEST(ProjectFileWriters, AReplacedFileKeepsItsModeAndOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving a file to another user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const testing::TempDir dir("tavro_writers");
    const QDir folder(qpath(dir.path()));
    const QString parameters = folder.filePath(QStringLiteral("parameters.json"));
    const QString defaults = folder.filePath(QStringLiteral("user_defaults.json"));
    for (const QString& path : {parameters, defaults}) {
        put(path, "{}");
        // Both files belong to nobody with mode 0640, neither of which the writing root process
        // would give a file it creates itself, so matching them afterwards shows they were carried
        // over.
        ASSERT_EQ(::chown(encoded(path).constData(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_EQ(::chmod(encoded(path).constData(), 0640), 0);
    }
    QString error;
    ASSERT_TRUE(writeProjectParametersFile(parameters, ProjectParameters(), error)) << error.toStdString();
    ASSERT_TRUE(writeUserDefaults(defaults, builtinDerivativeKernels(), {}, {}, error)) << error.toStdString();
    for (const QString& path : {parameters, defaults}) {
        const struct stat after = lstatOf(path);
        // Masking with 07777 keeps the permission, setid and sticky bits and drops the file-type
        // bits.
        EXPECT_EQ(after.st_mode & 07777, 0640u) << path.toStdString();
        EXPECT_EQ(after.st_uid, nobody->pw_uid) << path.toStdString();
        EXPECT_EQ(after.st_gid, nobody->pw_gid) << path.toStdString();
        // More than two bytes shows the content was replaced and not just the "{}" put there.
        EXPECT_GT(contentOf(path).size(), 2);
    }
}

// Root may write any file; one its owner made read-only is still not
// replaced, and the save says so.
TEST(ProjectFileWriters, AReadOnlyFileIsNotReplacedWhoeverWrites) {
    const testing::TempDir dir("tavro_writers");
    const QDir folder(qpath(dir.path()));
    const QString parameters = folder.filePath(QStringLiteral("parameters.json"));
    const QString defaults = folder.filePath(QStringLiteral("user_defaults.json"));
    for (const QString& path : {parameters, defaults}) {
        put(path, "{\"kept\": 1}");
        ASSERT_EQ(::chmod(encoded(path).constData(), 0444), 0);
    }
    QString error;
    EXPECT_FALSE(writeProjectParametersFile(parameters, ProjectParameters(), error));
    EXPECT_EQ(error, QStringLiteral("the file is read-only"));
    EXPECT_FALSE(writeUserDefaults(defaults, builtinDerivativeKernels(), {}, {}, error));
    // The user-defaults writer puts "cannot write <path>: " before the reason, while the
    // parameters writer returns the bare reason.
    EXPECT_EQ(error, QStringLiteral("cannot write %1: the file is read-only").arg(defaults));
    for (const QString& path : {parameters, defaults}) {
        EXPECT_EQ(contentOf(path), QByteArray("{\"kept\": 1}")) << path.toStdString();
        EXPECT_EQ(lstatOf(path).st_mode & 07777, 0444u) << path.toStdString();
    }
    // Exactly the two files remain, so neither refusal left a temporary beside them.
    EXPECT_EQ(folder.entryList(QDir::Files | QDir::Hidden).size(), 2);
}

// Replacing a file gives it to the writer: anyone but root needs to be able
// to write the file itself, whatever the folder allows. Root keeps the rule
// of the owner's write bit.
TEST(ReplaceableFile, OnlyAWriterWhoMayWriteTheFileItselfReplacesIt) {
    constexpr uid_t root = 0, user = 1000, other = 2000;
    // Across these cases, the owner's write bit 0200 is needed every time. 0444 and 0466 fail
    // whoever writes, even where the group or others may write. 0604 passes for root.
    EXPECT_TRUE(platform::mayReplaceFile(root, other, 0644, true));
    EXPECT_TRUE(platform::mayReplaceFile(root, other, 0604, true));
    EXPECT_FALSE(platform::mayReplaceFile(root, other, 0444, true));
    EXPECT_FALSE(platform::mayReplaceFile(root, root, 0466, true));
    EXPECT_TRUE(platform::mayReplaceFile(user, user, 0644, true));
    EXPECT_FALSE(platform::mayReplaceFile(user, user, 0444, false));
    // The owner's write bit alone is not enough here: mode 0644 owned by `other` is refused to
    // `user`.
    EXPECT_FALSE(platform::mayReplaceFile(user, other, 0644, false));
    EXPECT_TRUE(platform::mayReplaceFile(user, other, 0666, true));
    EXPECT_FALSE(platform::mayReplaceFile(user, other, 0466, true));
}

TEST(ProjectFileWriters, AnotherUsersFileInAWritableFolderIsNotReplaced) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as two other users needs root";
    // Neither uid needs an account: as root, setresuid and setresgid accept any number.
    constexpr uid_t owner = 23456, writer = 12345;
    const testing::TempDir dir("tavro_writers");
    // The folder is open to everyone, so the writer could create and rename in it. A refusal can
    // then only come from who owns the file.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const QString parameters = qpath(dir.file("parameters.json"));
    put(parameters, "{\"kept\": 1}");
    ASSERT_EQ(::chown(encoded(parameters).constData(), owner, owner), 0);
    ASSERT_EQ(::chmod(encoded(parameters).constData(), 0644), 0);
    // The user change happens in a forked child so that the test process keeps root. The exit
    // codes are decoded in the message of the status check.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is set first, because once the uid is dropped the process may no longer change
        // its gid. _exit skips gtest's and Qt's exit handlers in the child.
        if (::setresgid(writer, writer, writer) != 0 || ::setresuid(writer, writer, writer) != 0)
            ::_exit(3);
        QString error;
        if (writeProjectParametersFile(parameters, ProjectParameters(), error))
            ::_exit(1);
        // Writable to its owner: the remedy lies with that user, not in a permission to change.
        ::_exit(error == QStringLiteral("the file belongs to another user") ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: replaced, 2: refused for another reason, 3: could not change user";
    EXPECT_EQ(contentOf(parameters), QByteArray("{\"kept\": 1}"));
    EXPECT_EQ(lstatOf(parameters).st_uid, owner);
    // A single file in the folder means the refused save left no temporary there.
    EXPECT_EQ(QDir(qpath(dir.path())).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// A project folder received from elsewhere may hold links: a save follows
// one only while its end stays inside the project folder, and otherwise
// leaves the link and the file it leads to as they were.
TEST(ProjectFileWriters, ALinkLeadingOutOfTheProjectFolderIsRefusedAndBothAreKept) {
    const testing::TempDir dir("tavro_writers");
    const QDir root(qpath(dir.path()));
    linkedFile(root, QStringLiteral("system/passwd"), QStringLiteral("project/parameters.json"),
               QStringLiteral("../system/passwd"), "root:x:0:0");
    const QString victim = root.filePath(QStringLiteral("system/passwd"));
    const QString link = root.filePath(QStringLiteral("project/parameters.json"));
    QString error;
    EXPECT_FALSE(writeProjectParametersFile(link, ProjectParameters(), error));
    // Both paths are canonical, with every link resolved, and the expected text is built the same
    // way. It still matches when the temporary folder itself lies behind a link.
    EXPECT_EQ(error, QStringLiteral("it leads to %1, outside the folder %2; it was left as it was")
                         .arg(QFileInfo(victim).canonicalFilePath(),
                              QFileInfo(root.filePath(QStringLiteral("project"))).canonicalFilePath()));
    EXPECT_EQ(contentOf(victim), QByteArray("root:x:0:0"));
    EXPECT_TRUE(S_ISLNK(lstatOf(link).st_mode));

    // A dangling link out of the folder creates nothing there either.
    ASSERT_TRUE(QFile::remove(link));
    // The link now leads to a name that does not exist yet, so a writer that followed it would
    // create that file outside.
    ASSERT_TRUE(QFile::link(QStringLiteral("../system/created"), link));
    // `error` still holds the message of the previous refusal and is not checked here; only the
    // absence of the created file counts.
    EXPECT_FALSE(writeProjectParametersFile(link, ProjectParameters(), error));
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("system/created"))));

    // Reached through a link, the project folder is still itself.
    ASSERT_TRUE(QFile::remove(link));
    // The folder is reached through a link named "alias" that points at "project", and the save
    // through it must succeed.
    ASSERT_TRUE(QFile::link(QStringLiteral("project"), root.filePath(QStringLiteral("alias"))));
    EXPECT_TRUE(writeProjectParametersFile(root.filePath(QStringLiteral("alias/parameters.json")), ProjectParameters(),
                                           error))
        << error.toStdString();
    // The link was removed before, so a regular file at its path shows that the save through the
    // alias created parameters.json in the project itself.
    EXPECT_TRUE(QFileInfo(link).isFile());
}

// Deleting and renumbering results reach only the project's own files: a
// result folder that is a link out of the project, or a link under a result's
// name, is left as it is with its target.
TEST(ProjectFileWriters, RemovalsAndRenamesNeverActThroughALink) {
    const testing::TempDir dir("tavro_writers");
    const QDir root(qpath(dir.path()));
    // Displacements is a link to ../outside, and both files named in it below really live outside.
    linkedFile(root, QStringLiteral("outside/mosaic_state_2_ux.tif"), QStringLiteral("project/Displacements"),
               QStringLiteral("../outside"), "theirs");
    put(root.filePath(QStringLiteral("outside/mosaic_state_3_ux.tif")), "theirs too");
    // From project/Strains the text climbs two levels, so the link under a result's name leads to
    // outside/kept.tif.
    linkedFile(root, QStringLiteral("outside/kept.tif"), QStringLiteral("project/Strains/load_exx.tif"),
               QStringLiteral("../../outside/kept.tif"), "kept");
    // The platform calls take bytes, so the project path goes through the same file-name encoding.
    const std::string project = encoded(root.filePath(QStringLiteral("project"))).toStdString();
    std::string error;

    EXPECT_FALSE(platform::removeFileBeneath(project, "Displacements/mosaic_state_2_ux.tif", error));
    EXPECT_FALSE(platform::renameFileBeneath(project, "Displacements/mosaic_state_3_ux.tif",
                                             "Displacements/mosaic_state_2_ux.tif", error));
    EXPECT_FALSE(platform::removeFileBeneath(project, "Strains/load_exx.tif", error));
    // A relative name that climbs out with ".." is refused as well.
    EXPECT_FALSE(platform::removeFileBeneath(project, "../outside/kept.tif", error));
    EXPECT_EQ(contentOf(root.filePath(QStringLiteral("outside/mosaic_state_2_ux.tif"))), QByteArray("theirs"));
    EXPECT_EQ(contentOf(root.filePath(QStringLiteral("outside/mosaic_state_3_ux.tif"))), QByteArray("theirs too"));
    EXPECT_EQ(contentOf(root.filePath(QStringLiteral("outside/kept.tif"))), QByteArray("kept"));
    EXPECT_TRUE(S_ISLNK(lstatOf(root.filePath(QStringLiteral("project/Strains/load_exx.tif"))).st_mode));

    // The project's own files go and move; a missing one is no failure.
    ASSERT_TRUE(root.mkpath(QStringLiteral("project/Height")));
    put(root.filePath(QStringLiteral("project/Height/state_003_uz.tif")), "three");
    EXPECT_TRUE(platform::renameFileBeneath(project, "Height/state_003_uz.tif", "Height/state_002_uz.tif", error))
        << error;
    EXPECT_EQ(contentOf(root.filePath(QStringLiteral("project/Height/state_002_uz.tif"))), QByteArray("three"));
    EXPECT_TRUE(platform::removeFileBeneath(project, "Height/state_002_uz.tif", error)) << error;
    EXPECT_FALSE(QFileInfo::exists(root.filePath(QStringLiteral("project/Height/state_002_uz.tif"))));
    // A name that does not exist counts as removed.
    EXPECT_TRUE(platform::removeFileBeneath(project, "Fracture/none_cox.tif", error)) << error;
}

// The per-user file may be a link inside the configuration folder, never out
// of it; a malformed one is moved aside at the end of the link, which stays.
TEST(UserDefaultsWriter, ALinkInsideTheConfigurationFolderIsKeptAndOneOutOfItRefused) {
    const testing::TempDir dir("tavro_writers");
    const QDir root(qpath(dir.path()));
    ASSERT_TRUE(root.mkpath(QStringLiteral("elsewhere")));
    // The stored content is not valid JSON, so the writer sets it aside.
    linkedFile(root, QStringLiteral("config/kept/defaults.json"), QStringLiteral("config/user_defaults.json"),
               QStringLiteral("kept/defaults.json"), "{ not json");
    const QString stored = root.filePath(QStringLiteral("config/kept/defaults.json"));
    const QString link = root.filePath(QStringLiteral("config/user_defaults.json"));
    QString error;
    ASSERT_TRUE(writeUserDefaults(link, builtinDerivativeKernels(), {}, {}, error)) << error.toStdString();
    EXPECT_TRUE(S_ISLNK(lstatOf(link).st_mode));
    // The backup is made beside the file the link leads to, named by that file, and not beside the
    // link.
    EXPECT_EQ(contentOf(stored + QStringLiteral(".bak")), QByteArray("{ not json"));
    EXPECT_TRUE(contentOf(stored).contains("derivativeKernels"));
    EXPECT_FALSE(QFileInfo::exists(link + QStringLiteral(".bak")));

    const QString outside = root.filePath(QStringLiteral("elsewhere/file"));
    put(outside, "{ not json");
    ASSERT_TRUE(QFile::remove(link));
    // From config, "../elsewhere/file" leaves the configuration folder.
    ASSERT_TRUE(QFile::link(QStringLiteral("../elsewhere/file"), link));
    EXPECT_FALSE(writeUserDefaults(link, builtinDerivativeKernels(), {}, {}, error));
    EXPECT_TRUE(error.contains(QStringLiteral(", outside the folder "))) << error.toStdString();
    EXPECT_EQ(contentOf(outside), QByteArray("{ not json"));
    // The folder holds nothing but the file, so the refused save made no backup or temporary
    // there.
    EXPECT_EQ(QDir(root.filePath(QStringLiteral("elsewhere"))).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("file")});
    EXPECT_TRUE(S_ISLNK(lstatOf(link).st_mode));
}

TEST(ProjectFileWriters, AFileSizeLimitFailsTheWriteInsteadOfEndingTheProcess) {
    const testing::TempDir dir("tavro_writers");
    const QDir folder(qpath(dir.path()));
    const QString path = folder.filePath(QStringLiteral("parameters.json"));
    put(path, "{\"windowSizeX\": 41}");
    ProjectParameters p;
    // One hundred absolute image paths push the JSON well past the 512-byte limit set below.
    for (int i = 0; i < 100; ++i)
        p.deformedImages << folder.filePath(QStringLiteral("images/deformed_%1.tif").arg(i));
    QString error;
    bool written = true;
    {
        // The limit holds only for this scope, so the later checks read and list files without it.
        const testing::ScopedFileSizeLimit limit(512, SIG_DFL);
        written = writeProjectParametersFile(path, p, error);
    }
    EXPECT_FALSE(written);
    // EFBIG is the errno that a write past RLIMIT_FSIZE returns when the process is not ended by
    // SIGXFSZ.
    EXPECT_EQ(error, QString::fromLocal8Bit(std::strerror(EFBIG)));
    EXPECT_EQ(contentOf(path), QByteArray("{\"windowSizeX\": 41}"));
    // Only the original name is listed, so the failed write left no partial temporary.
    EXPECT_EQ(folder.entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("parameters.json")});
}

// The reader refuses a parameters file over its limit: the writer must not
// leave one in place of a project that could still be opened.
TEST(ProjectFileWriters, AProjectTooLargeToReopenIsNotWritten) {
    const testing::TempDir dir("tavro_writers");
    const QDir folder(qpath(dir.path()));
    const QString path = folder.filePath(QStringLiteral("parameters.json"));
    ProjectParameters p;
    p.deformedImages << folder.filePath(QStringLiteral("d.tif"));
    QString error;
    ASSERT_TRUE(writeProjectParametersFile(path, p, error));
    const QByteArray small = contentOf(path);

    // Each entry adds the same number of bytes: the count that just passes
    // the limit follows from two sizes.
    const QString name = folder.filePath(QString(200, QLatin1Char('x')) + QStringLiteral(".tif"));
    const qsizetype base = formatProjectParameters(p, folder).size();
    p.deformedImages << name;
    const qsizetype entry = formatProjectParameters(p, folder).size() - base;
    // The size is base + n·entry with n names added. For example, with base 600, entry 220 and a
    // limit of 10000: 9400/220 = 42, plus 1 gives 43, and 600 + 43·220 = 10060 is over the limit,
    // while 42 names give 9840, which fits.
    const qsizetype count = (static_cast<qsizetype>(kMaxParametersFileBytes) - base) / entry + 1;
    // One name was added before the loop, so count − 1 more brings the total to count.
    for (qsizetype i = 1; i < count; ++i)
        p.deformedImages << name;
    ASSERT_GT(formatProjectParameters(p, folder).size(), static_cast<qsizetype>(kMaxParametersFileBytes));
    EXPECT_FALSE(writeProjectParametersFile(path, p, error));
    EXPECT_TRUE(error.contains(QString::number(kMaxParametersFileBytes))) << error.toStdString();
    // The refused save leaves the earlier small file byte for byte.
    EXPECT_EQ(contentOf(path), small);

    // One entry fewer fits, and reads back.
    p.deformedImages.removeLast();
    ASSERT_TRUE(writeProjectParametersFile(path, p, error)) << error.toStdString();
    ProjectParameters read;
    ProjectReadFailure failure = ProjectReadFailure::None;
    EXPECT_TRUE(readProjectParametersFile(path, ProjectReadDefaults(), read, error, failure)) << error.toStdString();
    EXPECT_EQ(read.deformedImages.size(), p.deformedImages.size());
}

// The JSON writers share the TIFF writers' guard: a folder of the path
// swapped for a link to one outside, back and forth while the same file is
// saved again and again, never lets a save write outside.
TEST(ProjectFileWriters, AFolderSwappedForALinkWhileSavingNeverLeadsASaveOutside) {
    const testing::TempDir dir("tavro_writers");
    const QDir root(qpath(dir.path()));
    ASSERT_TRUE(root.mkpath(QStringLiteral("project/Mosaic")));
    ASSERT_TRUE(root.mkpath(QStringLiteral("outside")));
    const std::string project = encoded(root.filePath(QStringLiteral("project"))).toStdString();
    const std::string folder = project + "/Mosaic";
    const std::string outside = encoded(root.filePath(QStringLiteral("outside"))).toStdString();
    // The swapper keeps exchanging Mosaic with a link to ../outside until it is stopped.
    testing::FolderSwapper swapper(folder, outside, "../outside");
    const QDir outsideFolder(qpath(outside));
    const auto everything = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    int saves = 0;
    // The loop ends early as soon as anything shows up outside, so a full 1500 saves means nothing
    // ever did.
    for (; saves < 1500 && outsideFolder.isEmpty(everything); ++saves) {
        std::string error;
        platform::replaceFileContents(folder + "/parameters.json", "{}", error, project);
    }
    swapper.stop();
    EXPECT_EQ(saves, 1500) << "a save reached the outside folder";
    // At least one swap must have happened, otherwise the race was never run.
    EXPECT_GT(swapper.swaps(), 0);
    EXPECT_EQ(outsideFolder.entryList(everything), QStringList());
    std::string error;
    // With the swapping stopped, a save at the same path must succeed again.
    EXPECT_TRUE(platform::replaceFileContents(folder + "/parameters.json", "{}", error, project)) << error;
}

TEST(LeftoverTemporaryName, MatchesOnlyWhatOurWritersName) {
    const testing::TempDir dir("tavro_writers");
    const std::string target = (dir.path() / "parameters.json").string();
    const platform::ReplacementFile temporary(target);
    // Keeps only the part after the last '/', the name the leftover sweep would see.
    const std::string name = temporary.path().substr(temporary.path().rfind('/') + 1);
    EXPECT_TRUE(platform::isLeftoverTemporaryName(name)) << name;
    EXPECT_TRUE(platform::isLeftoverTemporaryName(".ref_ux.tif.0123456789abcdef.tmp"));
    // Taken together, these cases expect a leading dot, a non-empty name, a dot, exactly 16
    // lowercase hex digits, and ".tmp".
    for (const char* other : {"parameters.json", ".hidden.tmp", ".x.0123456789abcde.tmp", ".x.0123456789ABCDEF.tmp",
                              "x.0123456789abcdef.tmp", "..0123456789abcdef.tmp", ".x.0123456789abcdef.tif"})
        EXPECT_FALSE(platform::isLeftoverTemporaryName(other)) << other;
}

}  // namespace tavro::gui
