/*
 * Tests the application log through its public calls: the header, levelled lines and footer,
 * moving the session's lines into a project folder, refusing links, FIFOs and unusable folders,
 * pruning old logs, and whole lines under concurrent writes. Each test points XDG_DATA_HOME at its
 * own temporary folder, so the default log lands in a logs folder under the test's organization
 * and application names. A capturing handler is installed before initLogging, and the tests expect
 * the log's handler to pass messages on to it. TearDown ends the session and restores Qt's default
 * handler, so no log stays open into the next test.
 */
#include "app/application_log.h"

#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using tavro::app::currentLogFilePath;
using tavro::app::initLogging;
using tavro::app::logApplicationExit;
using tavro::app::setProjectLogFile;

// Returns an empty string when the file is missing or cannot be opened, so a check on a file that
// was never written fails on its content.
QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QStringList forwarded;
// Collects every message that reaches the handler installed before initLogging, letting the tests
// see what the log passed on.
void capturePrevious(QtMsgType, const QMessageLogContext&, const QString& message) { forwarded << message; }

// Each test logs into a data folder of its own, under application names that
// are not the program's.
class ApplicationLog : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before initLogging runs, so the default log is placed under this test's temporary
        // folder.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(home_.path().string()));
        QCoreApplication::setOrganizationName(QStringLiteral("QuillmarTest"));
        QCoreApplication::setApplicationName(QStringLiteral("TavroTest"));
        forwarded.clear();
        qInstallMessageHandler(capturePrevious);
    }
    void TearDown() override {
        // Ends any session a test left open. Without this, the next test's initLogging would start
        // while the previous file is still held.
        logApplicationExit();
        qInstallMessageHandler(nullptr);
    }
    // Creates the folder, so a test can hand it to setProjectLogFile as an existing directory.
    QString folder(const char* name) const {
        const QString path = QString::fromStdString((home_.path() / name).string());
        QDir().mkpath(path);
        return path;
    }
    QString logFolder() const {
        return QString::fromStdString(home_.path().string()) + QStringLiteral("/QuillmarTest/TavroTest/logs");
    }

    tavro::testing::TempDir home_{"tavro_log"};
};

TEST_F(ApplicationLog, WritesHeaderLevelledLinesAndFooterAndForwardsEverything) {
    const QString path = initLogging(QStringLiteral("TavroTest"));
    EXPECT_EQ(path, logFolder() + QStringLiteral("/TavroTest.log"));
    qDebug("debug %d", 1);
    qInfo("info");
    qWarning("warning");
    qCritical("critical");
    // Messages with this marker are expected to stay out of the file while still being forwarded.
    qDebug("noise [BFS Refine] iteration");
    // 42 matches no QtMsgType level, so the line is expected under the UNKNOWN tag.
    tavro::app::logMessageHandler(static_cast<QtMsgType>(42), QMessageLogContext(), QStringLiteral("odd"));
    logApplicationExit();
    // A second session on the same file, used to show that a restart appends rather than
    // truncates.
    initLogging(QStringLiteral("TavroTest"));
    logApplicationExit();

    const QString log = readAll(path);
    const QString rule = QString(80, QLatin1Char('='));
    EXPECT_TRUE(log.startsWith(rule + QStringLiteral("\n                              TavroTest Log\n") + rule +
                               QStringLiteral("\nStarted: ")));
    EXPECT_TRUE(log.contains(QStringLiteral("\nLog file: ") + path + QStringLiteral("\nPlatform: Linux\n") + rule +
                             QStringLiteral("\n\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("] [DEBUG] Log file: \"") + path + QStringLiteral("\"\n")));
    // Matches the bracketed date and time with three digits of milliseconds, then one space.
    const QString stamp = QStringLiteral(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
    for (const char* line : {"[DEBUG] Crash handler initialized", "[DEBUG] debug 1", "[INFO] info",
                             "[WARNING] warning", "[CRITICAL] critical", "[UNKNOWN] odd"})
        EXPECT_TRUE(log.contains(QRegularExpression(QStringLiteral("\n") + stamp +
                                                    QRegularExpression::escape(QLatin1String(line)) +
                                                    QStringLiteral("\n"))))
            << line;
    EXPECT_FALSE(log.contains(QStringLiteral("BFS Refine")));
    EXPECT_TRUE(forwarded.contains(QStringLiteral("noise [BFS Refine] iteration")));
    EXPECT_TRUE(forwarded.contains(QStringLiteral("odd")));
    // The second run appends after the first run's footer.
    const qsizetype footer = log.indexOf(QStringLiteral("\n\n") + rule + QStringLiteral("\nApplication terminated normally at "));
    ASSERT_GT(footer, 0);
    EXPECT_GT(log.indexOf(QStringLiteral("TavroTest Log"), footer), footer);
    EXPECT_TRUE(log.endsWith(rule + QStringLiteral("\n")));
    // One footer per session, so two here.
    EXPECT_EQ(log.count(QStringLiteral("Application terminated normally at ")), 2);
}

TEST_F(ApplicationLog, MovingIntoAProjectCopiesOnlyThisSessionAndLeavesOtherLogsWhole) {
    QDir().mkpath(logFolder());
    // Content from an earlier session, which must still be the whole default log after this
    // session moves away.
    writeFile(logFolder() + QStringLiteral("/TavroTest.log"), "earlier session\n");
    const QString projectA = folder("projectA");
    const QString projectB = folder("projectB");
    writeFile(projectA + QStringLiteral("/TavroTest.log"), "A history\n");

    const QString defaultLog = initLogging(QStringLiteral("TavroTest"));
    qDebug("before any project");
    setProjectLogFile(projectA);
    qDebug("in A");
    // The same folder written another way. It must count as the folder already in use, so only one
    // move notice appears in A.
    setProjectLogFile(projectA + QStringLiteral("/./"));
    setProjectLogFile(projectB);
    qDebug("in B");

    // The session's lines are taken back out of the default log, leaving exactly what was there
    // before.
    EXPECT_EQ(readAll(defaultLog), QStringLiteral("earlier session\n"));
    const QString a = readAll(projectA + QStringLiteral("/TavroTest.log"));
    EXPECT_TRUE(a.startsWith(QStringLiteral("A history\n")));
    // Lines from before the first move are copied into A ahead of the move notice.
    EXPECT_LT(a.indexOf(QStringLiteral("before any project")), a.indexOf(QStringLiteral("moved to project")));
    EXPECT_TRUE(a.contains(QStringLiteral("] [INFO] Log file moved to project directory: ") + projectA + QStringLiteral("\n")));
    EXPECT_EQ(a.count(QStringLiteral("moved to project directory")), 1);
    EXPECT_TRUE(a.contains(QStringLiteral("in A")));
    EXPECT_FALSE(a.contains(QStringLiteral("in B")));

    const QString b = readAll(projectB + QStringLiteral("/TavroTest.log"));
    // B gets the whole session so far (the lines from before any project and from A) but neither
    // A's history nor the earlier session.
    EXPECT_FALSE(b.contains(QStringLiteral("A history")));
    EXPECT_FALSE(b.contains(QStringLiteral("earlier session")));
    EXPECT_TRUE(b.contains(QStringLiteral("before any project")));
    EXPECT_LT(b.indexOf(QStringLiteral("in A")), b.indexOf(QStringLiteral("directory: ") + projectB));
    EXPECT_TRUE(b.contains(QStringLiteral("in B")));
    EXPECT_EQ(currentLogFilePath(), projectB + QStringLiteral("/TavroTest.log"));
}

TEST_F(ApplicationLog, AFreshDefaultLogGoesWhollyIntoTheFirstProject) {
    const QString defaultLog = initLogging(QStringLiteral("TavroTest"));
    const QString project = folder("fresh");
    setProjectLogFile(project);
    // A default log created by this session holds nothing else, so after the move it is removed
    // rather than cut back.
    EXPECT_FALSE(QFile::exists(defaultLog));
    EXPECT_TRUE(readAll(project + QStringLiteral("/TavroTest.log")).contains(QStringLiteral("TavroTest Log")));
}

// A second window of the program logs into the same default file: its lines
// are no part of this session, and leave neither with a cut nor a removal.
// Nor does a file that took the log's name since.
TEST_F(ApplicationLog, MovingIntoAProjectLeavesWhatAnotherSessionWroteInTheDefaultLog) {
    // Appends through a separate handle, the way a second window of the program would.
    const auto appendAsAnotherSession = [](const QString& path, const QByteArray& line) {
        QFile other(path);
        ASSERT_TRUE(other.open(QIODevice::Append));
        ASSERT_EQ(other.write(line), line.size());
    };
    const QString defaultLog = initLogging(QStringLiteral("TavroTest"));
    appendAsAnotherSession(defaultLog, "second window, while this one had made the file\n");
    qDebug("this session, after it");
    setProjectLogFile(folder("first"));
    EXPECT_TRUE(readAll(defaultLog).contains(QStringLiteral("second window, while this one had made the file")));
    logApplicationExit();

    // The default log now starts with content from before this session, then this session's
    // header, then another window's line.
    appendAsAnotherSession(defaultLog, "an earlier session\n");
    initLogging(QStringLiteral("TavroTest"));
    appendAsAnotherSession(defaultLog, "second window, after earlier sessions\n");
    setProjectLogFile(folder("second"));
    EXPECT_TRUE(readAll(defaultLog).contains(QStringLiteral("second window, after earlier sessions")));
    logApplicationExit();

    QFile::remove(defaultLog);
    initLogging(QStringLiteral("TavroTest"));
    // The session's file is moved aside and an unrelated file takes its name, which the move into
    // "third" must leave untouched.
    ASSERT_TRUE(QFile::rename(defaultLog, defaultLog + QStringLiteral(".moved")));
    writeFile(defaultLog, "a file of the user's under the log's name");
    setProjectLogFile(folder("third"));
    EXPECT_EQ(readAll(defaultLog), QStringLiteral("a file of the user's under the log's name"));
}

// A link planted under the log's name must not carry the log into its target,
// and a FIFO must not block the program.
TEST_F(ApplicationLog, AFolderThatCannotHoldTheLogLeavesLoggingWhereItWas) {
    const QString defaultLog = initLogging(QStringLiteral("TavroTest"));
    // A plain file stands where a folder is needed, so a path under it cannot be created.
    const QString blocker = folder("blocked") + QStringLiteral("/plain_file");
    writeFile(blocker, "not a folder");
    const QString victim = folder("planted") + QStringLiteral("/victim.txt");
    writeFile(victim, "keep me");
    // A symbolic link under the log's name pointing at a file outside the project.
    ASSERT_TRUE(QFile::link(victim, folder("planted") + QStringLiteral("/TavroTest.log")));
    ASSERT_EQ(mkfifo(QFile::encodeName(folder("fifo") + QStringLiteral("/TavroTest.log")).constData(), 0600), 0);
    // One unusable target of each kind: under a plain file, a missing nested folder, a planted
    // link and a FIFO.
    for (const QString& dir : {blocker + QStringLiteral("/sub"), folder("missing") + QStringLiteral("/x/y"),
                               folder("planted"), folder("fifo")})
        setProjectLogFile(dir);
    qDebug("still logging");
    // Every refused move leaves the session on the default log, and it keeps writing there.
    EXPECT_EQ(currentLogFilePath(), defaultLog);
    EXPECT_TRUE(readAll(defaultLog).contains(QStringLiteral("still logging")));
    EXPECT_EQ(readAll(victim), QStringLiteral("keep me"));
}

// A project copied with hard links (cp -al) shares its log's file with the
// copy: the lines of this session go into the project's log alone, after its
// history, and the copy's log stays as it was.
TEST_F(ApplicationLog, ALogFileSharedWithAnotherNameIsNeverWrittenThroughIt) {
    const QString copy = folder("copy") + QStringLiteral("/TavroTest.log");
    writeFile(copy, "history of the copied project\n");
    const QString project = folder("project");
    ASSERT_EQ(::link(QFile::encodeName(copy).constData(),
                     QFile::encodeName(project + QStringLiteral("/TavroTest.log")).constData()),
              0);
    // Permissions of 0640 are set through the shared inode, so the check below shows the project's
    // log kept them once it is no longer shared.
    ASSERT_EQ(::chmod(QFile::encodeName(copy).constData(), 0640), 0);
    initLogging(QStringLiteral("TavroTest"));
    setProjectLogFile(project);
    qDebug("only in the project");
    logApplicationExit();

    EXPECT_EQ(readAll(copy), QStringLiteral("history of the copied project\n"));
    const QString log = readAll(project + QStringLiteral("/TavroTest.log"));
    EXPECT_TRUE(log.startsWith(QStringLiteral("history of the copied project\n")));
    EXPECT_TRUE(log.contains(QStringLiteral("only in the project")));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(project + QStringLiteral("/TavroTest.log")).constData(), &info), 0);
    // One link left means the project's log is now a file of its own, apart from the copy.
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    // No temporary or leftover file stays in the project folder.
    EXPECT_TRUE(QDir(project).entryList(QDir::Hidden | QDir::Files) == QStringList{QStringLiteral("TavroTest.log")});

    // The default log alike: the next session's lines stay out of the other name.
    QDir().mkpath(logFolder());
    const QString kept = folder("kept") + QStringLiteral("/old.log");
    writeFile(kept, "kept aside\n");
    // The default log's name is a second link to a file outside the logs folder.
    ASSERT_EQ(::link(QFile::encodeName(kept).constData(),
                     QFile::encodeName(logFolder() + QStringLiteral("/Other.log")).constData()),
              0);
    initLogging(QStringLiteral("Other"));
    qDebug("default log of Other");
    logApplicationExit();
    EXPECT_EQ(readAll(kept), QStringLiteral("kept aside\n"));
    EXPECT_TRUE(readAll(logFolder() + QStringLiteral("/Other.log")).contains(QStringLiteral("default log of Other")));
}

// The project folder is held from the moment it was chosen: moved away, and
// another folder (or a link to one) put at its path before the log is opened,
// it still gets the log, and the folder at the path gets nothing.
TEST_F(ApplicationLog, TheLogGoesIntoTheHeldProjectFolderNotIntoWhatNowStandsAtItsPath) {
    const QString project = folder("project");
    const QString elsewhere = folder("elsewhere");
    const QString moved = QString::fromStdString((home_.path() / "moved").string());
    initLogging(QStringLiteral("TavroTest"));
    for (const bool link : {false, true}) {
        // O_PATH holds the folder itself, not its path, and it keeps holding it after the rename.
        const int held = ::open(QFile::encodeName(project).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_TRUE(QDir().rename(project, moved));
        ASSERT_TRUE(link ? QFile::link(elsewhere, project) : QDir().mkdir(project));
        setProjectLogFile(project, held);
        ::close(held);
        qDebug(link ? "held, a link at its path" : "held, a folder at its path");
        EXPECT_TRUE(QDir(project).isEmpty());
        EXPECT_TRUE(QDir(elsewhere).isEmpty());
        EXPECT_TRUE(readAll(moved + QStringLiteral("/TavroTest.log"))
                        .contains(QLatin1String(link ? "held, a link at its path" : "held, a folder at its path")));
        // Removes the link or empty folder now at the path and puts the real folder back with its
        // log removed, so the next iteration starts from the same state.
        ASSERT_TRUE(QFile::remove(project) || QDir().rmdir(project));
        ASSERT_TRUE(QDir().rename(moved, project));
        QFile::remove(project + QStringLiteral("/TavroTest.log"));
    }
}

TEST_F(ApplicationLog, AFifoOrLinkAsTheDefaultLogIsNotOpened) {
    QDir().mkpath(logFolder());
    const QString victim = folder("elsewhere") + QStringLiteral("/victim.txt");
    writeFile(victim, "keep me");
    ASSERT_TRUE(QFile::link(victim, logFolder() + QStringLiteral("/TavroTest.log")));
    // Opening a FIFO for writing would block until a reader appears, so the second initLogging
    // below must return without opening it.
    ASSERT_EQ(mkfifo(QFile::encodeName(logFolder() + QStringLiteral("/Other.log")).constData(), 0600), 0);
    initLogging(QStringLiteral("TavroTest"));
    qDebug("not into the link");
    initLogging(QStringLiteral("Other"));
    EXPECT_EQ(readAll(victim), QStringLiteral("keep me"));
    // Even with no file to write, messages still go on to the previous handler.
    EXPECT_TRUE(forwarded.contains(QStringLiteral("not into the link")));
}

TEST_F(ApplicationLog, PruningKeepsTheNewestOfOurOwnLogsAndNeverTheOpenOne) {
    QDir().mkpath(logFolder());
    const auto now = std::filesystem::file_time_type::clock::now();
    // Twelve logs of this program, where i = 0 is the oldest at 100 hours and i = 11 the newest at
    // 89 hours.
    for (int i = 0; i < 12; ++i) {
        const QString path = logFolder() + QStringLiteral("/TavroTest_%1.log").arg(i);
        writeFile(path, "old");
        std::filesystem::last_write_time(path.toStdString(), now - std::chrono::hours(100 - i));
    }
    // A file whose name does not match this program's logs, made the oldest so that any age-only
    // pruning would take it first.
    writeFile(logFolder() + QStringLiteral("/OtherProgram.log"), "foreign");
    std::filesystem::last_write_time((logFolder() + QStringLiteral("/OtherProgram.log")).toStdString(),
                                     now - std::chrono::hours(1000));
    const QString current = initLogging(QStringLiteral("TavroTest"));
    // The open log is made the oldest of all: it must survive anyway.
    std::filesystem::last_write_time(current.toStdString(), now - std::chrono::hours(2000));

    // Thirteen logs match, but the open one is left out of the count. Keeping 10 of the other 12
    // removes i = 0 and i = 1, and each removal is logged.
    tavro::app::cleanupOldLogs(10);
    EXPECT_TRUE(QFile::exists(current));
    EXPECT_TRUE(QFile::exists(logFolder() + QStringLiteral("/OtherProgram.log")));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(QFile::exists(logFolder() + QStringLiteral("/TavroTest_%1.log").arg(i)), i >= 2) << i;
    const QString log = readAll(current);
    EXPECT_EQ(log.count(QStringLiteral("[DEBUG] Removed old log file: \"")), 2);
}

TEST_F(ApplicationLog, EightThreadsLoggingAtOnceLeaveEveryLineWhole) {
    const QString path = initLogging(QStringLiteral("TavroTest"));
    constexpr int kThreads = 8;
    constexpr int kLines = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                qDebug("thread %d line %d %s", t, i, "payload-payload-payload-payload");
        });
    for (std::thread& thread : threads)
        thread.join();
    // A line broken or mixed by another thread's write would fail this full-line match, so all
    // 2000 lines must match.
    const QRegularExpression line(QStringLiteral(
        R"(^\[[-\d :.]{23}\] \[DEBUG\] thread (\d) line (\d+) payload-payload-payload-payload$)"));
    int whole = 0;
    for (const QString& text : readAll(path).split(QLatin1Char('\n')))
        whole += line.match(text).hasMatch() ? 1 : 0;
    EXPECT_EQ(whole, kThreads * kLines);
}

}  // namespace
