/*
 * Tests the crash reporter by running the probe program once per crash scenario and checking what
 * it leaves behind. runProbe gives each run a fresh data folder and a controlled environment, then
 * collects into a ProbeRun the exit signal, standard error, the default log, any dump file and the
 * text the probe wrote when started as the box program. Each test asserts on the sections, counts
 * and order of the crash report in those outputs. An optional callback inspects the data folder
 * before the temporary folder is removed.
 */
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <vector>

namespace {

struct ProbeRun {
    bool crashed = false;
    // Zero unless the probe crashed.
    int signal = 0;
    QString log;
    QString standardError;
    QString dialog;  // empty when no box was shown
    // Empty when no dump was found.
    QString dumpPath;
    QString dump;
};

QString readAll(const QString& path) {
    if (path.isEmpty())
        return {};
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Runs the probe with its log in a fresh folder, without a display unless asked;
// `inspect` sees that folder before it goes.
ProbeRun runProbe(const char* scenario, bool withDisplay = false, bool crashTest = false,
                  const std::function<void(const QString& home)>& inspect = {}) {
    // Removed when runProbe returns, which is why inspection has to happen inside it.
    tavro::testing::TempDir home("tavro_crash");
    const QString homePath = QString::fromStdString(home.path().string());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), homePath);
    // Without a display variable, no box is expected.
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.remove(QStringLiteral("TAVRO_CRASH_TEST"));
    if (withDisplay)
        environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":tavro-test"));
    else
        environment.remove(QStringLiteral("DISPLAY"));
    if (crashTest)
        environment.insert(QStringLiteral("TAVRO_CRASH_TEST"), QStringLiteral("1"));
    const QString dialogOut = homePath + QStringLiteral("/dialog.txt");
    environment.insert(QStringLiteral("TAVRO_PROBE_DIALOG_OUT"), dialogOut);

    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.start(QStringLiteral(TAVRO_CRASH_PROBE), {QString::fromLatin1(scenario)});
    // A probe that hangs fails the run after 20 seconds instead of stalling the suite.
    EXPECT_TRUE(probe.waitForFinished(20000)) << scenario;

    ProbeRun run;
    run.crashed = probe.exitStatus() == QProcess::CrashExit;
    // On a crash the test takes the exit code as the signal number.
    run.signal = run.crashed ? probe.exitCode() : 0;
    run.standardError = QString::fromUtf8(probe.readAllStandardError());
    const QString logs = homePath + QStringLiteral("/Quillmar/Tavro2D/logs/");
    run.log = readAll(logs + QStringLiteral("Tavro2D.log"));
    run.dialog = readAll(dialogOut);
    // The first matching dump by name is the one checked.
    const QStringList dumps = QDir(logs).entryList({QStringLiteral("Tavro2D_*.dmp")}, QDir::Files);
    if (!dumps.isEmpty())
        run.dumpPath = logs + dumps.front();
    run.dump = readAll(run.dumpPath);
    // Runs while the temporary folder still exists.
    if (inspect)
        inspect(homePath);
    return run;
}

int occurrences(const QString& text, const QString& part) { return static_cast<int>(text.count(part)); }

TEST(CrashReporter, NullWriteOfTheCrashTestIsReportedWithSymbolsDumpAndNoBoxWithoutDisplay) {
    // Sets TAVRO_CRASH_TEST so crashIfRequested faults, with no display.
    const ProbeRun run = runProbe("crash-test", false, true);
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(run.signal, SIGSEGV);
    // The crash-test marker line must come before the crash block, and there must be exactly one
    // block.
    const qsizetype testLine = run.log.indexOf(
        QStringLiteral("[DEBUG] TAVRO_CRASH_TEST=1 : plantage volontaire pour eprouver le rapport"));
    const qsizetype block = run.log.indexOf(QStringLiteral("APPLICATION CRASH DETECTED"));
    ASSERT_GE(testLine, 0) << run.log.toStdString();
    EXPECT_GT(block, testLine);
    EXPECT_EQ(occurrences(run.log, QStringLiteral("APPLICATION CRASH DETECTED")), 1);
    EXPECT_TRUE(run.log.contains(QStringLiteral("] Exception: SIGSEGV (Segmentation fault)\n")));
    EXPECT_TRUE(run.log.contains(QStringLiteral("Signal code: SEGV_MAPERR (address not mapped to object)\n")));
    EXPECT_TRUE(run.log.contains(QStringLiteral("Fault address: 0x0\n")));
    EXPECT_TRUE(run.log.contains(QStringLiteral("Faulting module: tavro_crash_probe  (+0x")));
    // Frame 0 is the faulting function, named, with its module. Source lines
    // need debugging information, which the release build does not carry.
    EXPECT_TRUE(run.log.contains(QRegularExpression(QStringLiteral(
        "\n# 0  tavro::app::crashIfRequested\\(\\)( at | \\+ 0x)[^\n]*  \\[tavro_crash_probe\\+0x[0-9a-f]+\\]\n"))))
        << run.log.toStdString();
    // Frame 1 is the caller of the faulting function.
    EXPECT_TRUE(run.log.contains(QRegularExpression(QStringLiteral("\n# 1  main( at | \\+ 0x)"))));
    ASSERT_FALSE(run.dumpPath.isEmpty());
    EXPECT_TRUE(run.log.contains(QStringLiteral("Minidump: ") + run.dumpPath + QStringLiteral("\nLog file: ")));
    EXPECT_TRUE(run.log.trimmed().endsWith(QString(80, QLatin1Char('='))));
    const QString& dump = run.dump;
    for (const char* section : {"Signal: 11 SIGSEGV", "Registers:\n", "rip 0x", "Memory map:\n", "Stack from 0x"})
        EXPECT_TRUE(dump.contains(QLatin1String(section))) << section;
    EXPECT_TRUE(run.standardError.contains(
        QStringLiteral("*** APPLICATION CRASHED ***\nException: SIGSEGV (Segmentation fault)\nLog file: ")));
    // No display was set, so no box was shown.
    EXPECT_TRUE(run.dialog.isEmpty());
}

TEST(CrashReporter, CrashBoxIsShownByAChildWhenADisplayIsSet) {
    // Same crash with a display set, so the box program is started and its caption and message
    // land in dialog.
    const ProbeRun run = runProbe("crash-test", true, true);
    EXPECT_EQ(run.signal, SIGSEGV);
    EXPECT_TRUE(run.dialog.startsWith(QStringLiteral(
        "Tavro2D Crash\n--\nApplication crashed!\n\nException: SIGSEGV (Segmentation fault)\n\nLog file:\n")))
        << run.dialog.toStdString();
    EXPECT_TRUE(run.dialog.contains(QStringLiteral("\n\nCrash dump:\n") + run.dumpPath));
    EXPECT_TRUE(run.dialog.contains(QStringLiteral("\n\nPlease send both files to ")));
}

TEST(CrashReporter, AbortAndTerminateEachWriteOneBlockOfTheirOwn) {
    struct Row {
        const char* scenario;
        std::vector<const char*> present, absent;
        const char* standardError = "";
    };
    // Each row lists texts that must appear and texts that must not. An uncaught exception and a
    // pure virtual call each write their own block in place of the generic crash block.
    const Row rows[] = {
        {"abort", {"] Exception: SIGABRT (Aborted)\n"}, {}},
        {"terminate-exception",
         {"                         std::terminate() CALLED\n",
          "] Uncaught C++ exception or explicit std::terminate()\nException: probe failure\nLog file: "},
         {"APPLICATION CRASH DETECTED"},
         "\n*** std::terminate() called ***\nLog file: "},
        {"terminate", {"explicit std::terminate()\nLog file: "}, {"Exception: "}},
        {"pure-virtual",
         {"                      PURE VIRTUAL FUNCTION CALL\n", "] Pure virtual function called\nLog file: "},
         {"APPLICATION CRASH DETECTED", "std::terminate() CALLED"}},
    };
    for (const Row& row : rows) {
        const ProbeRun run = runProbe(row.scenario);
        EXPECT_EQ(run.signal, SIGABRT) << row.scenario;
        EXPECT_LE(occurrences(run.log, QStringLiteral("APPLICATION CRASH DETECTED")), 1) << row.scenario;
        for (const char* text : row.present)
            EXPECT_TRUE(run.log.contains(QString::fromUtf8(text))) << row.scenario << ": " << text;
        for (const char* text : row.absent)
            EXPECT_FALSE(run.log.contains(QString::fromUtf8(text))) << row.scenario << ": " << text;
        // An empty expectation always matches, so only rows that give standard error text check
        // it.
        EXPECT_TRUE(run.standardError.contains(QString::fromUtf8(row.standardError))) << row.scenario;
    }
}

TEST(CrashReporter, StackOverflowIsReportedOnTheMainAndOnAnotherThreadWithTheTraceCutAtFrame100) {
    for (const char* scenario : {"overflow-main", "overflow-thread"}) {
        const ProbeRun run = runProbe(scenario);
        EXPECT_EQ(run.signal, SIGSEGV) << scenario;
        EXPECT_TRUE(run.log.contains(QStringLiteral("] Exception: SIGSEGV (Stack overflow)\n"))) << scenario;
        // Frame 100 still shows the recursion and frame 101 is absent, so the trace is cut after
        // 101 frames.
        EXPECT_TRUE(run.log.contains(QRegularExpression(QStringLiteral("\n#100  [^\n]*crashProbeRecurse"))))
            << scenario;
        EXPECT_FALSE(run.log.contains(QStringLiteral("\n#101 "))) << scenario;
    }
}

// The project folder was moved and another made at its path after the log went
// into it: the dump goes beside the log, never into the folder now at the path.
TEST(CrashReporter, TheDumpFollowsTheProjectLogIntoItsFolderWhereverThatWasMoved) {
    QStringList swappedIn, moved;
    QString movedLog, movedFolder;
    // Captured before the temporary folder is removed.
    const ProbeRun run = runProbe("project-swapped", false, false, [&](const QString& home) {
        movedFolder = QDir(home + QStringLiteral("/moved")).canonicalPath();
        swappedIn = QDir(home + QStringLiteral("/project")).entryList(QDir::Files | QDir::Hidden);
        moved = QDir(home + QStringLiteral("/moved")).entryList({QStringLiteral("Tavro2D_*.dmp")}, QDir::Files);
        movedLog = readAll(home + QStringLiteral("/moved/Tavro2D.log"));
    });
    EXPECT_EQ(run.signal, SIGSEGV);
    // The folder now at the old path must get neither the dump nor the log.
    EXPECT_TRUE(swappedIn.isEmpty()) << swappedIn.join(QLatin1Char(' ')).toStdString();
    ASSERT_EQ(moved.size(), 1);
    EXPECT_TRUE(movedLog.contains(QStringLiteral("APPLICATION CRASH DETECTED")));
    EXPECT_TRUE(movedLog.contains(QStringLiteral("Minidump: ")));
    // Named where they are now: the path the folder had would lead the user to the one swapped in.
    EXPECT_TRUE(movedLog.contains(QStringLiteral("Minidump: ") + movedFolder + QLatin1Char('/') + moved.front()))
        << movedLog.toStdString();
    EXPECT_TRUE(run.standardError.contains(QStringLiteral("Log file: ") + movedFolder + QStringLiteral("/Tavro2D.log")))
        << run.standardError.toStdString();
}

TEST(CrashReporter, TwoThreadsCrashingTogetherGiveOneReport) {
    const ProbeRun run = runProbe("two-threads");
    EXPECT_EQ(run.signal, SIGSEGV);
    // Both faults together must give exactly one crash block, one trace and one standard error
    // banner.
    EXPECT_EQ(occurrences(run.log, QStringLiteral("APPLICATION CRASH DETECTED")), 1);
    EXPECT_EQ(occurrences(run.log, QStringLiteral("Stack trace:")), 1);
    EXPECT_EQ(occurrences(run.standardError, QStringLiteral("*** APPLICATION CRASHED ***")), 1);
}

}  // namespace
