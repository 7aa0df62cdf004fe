// Crashes in the way its first argument names, with the crash reporter
// installed and the log in $XDG_DATA_HOME; started by crash_reporter_test.
// Started as the crash box program (first argument the caption) it writes its
// arguments to $TAVRO_PROBE_DIALOG_OUT instead.
#include "app/application_log.h"
#include "app/crash_reporter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

namespace {

// Depth counts up from 0 and the stack runs out before it could reach -1. Being volatile, the
// comparison cannot be folded away.
volatile int neverReached = -1;

// Both the pointer and its target are volatile, so the store to address 0 stays in and faults with
// SIGSEGV.
__attribute__((noinline)) void crashProbeWriteNull() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

// Each level keeps a 512-byte frame. Adding frame[0] after the call stops it becoming a tail call,
// so the stack grows until it overflows.
__attribute__((noinline)) int crashProbeRecurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth == neverReached)
        return 0;
    return crashProbeRecurse(depth + 1) + frame[0];
}

struct PureBase;
__attribute__((noinline)) void callRun(PureBase* object);

// The constructor calls run() while the object is still only a PureBase, which reaches the pure
// virtual. noinline on callRun keeps the call virtual.
struct PureBase {
    PureBase() { callRun(this); }
    virtual ~PureBase() = default;
    virtual void run() = 0;
};

void callRun(PureBase* object) { object->run(); }

struct PureDerived : PureBase {
    void run() override {}
};

// Both threads spin until both have started, so their null writes fault at nearly the same time.
void crashTwoThreadsAtOnce() {
    std::atomic<int> ready{0};
    auto crash = [&ready] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        crashProbeWriteNull();
    };
    std::thread first(crash);
    std::thread second(crash);
    first.join();
    second.join();
}

// The log goes into $XDG_DATA_HOME/project, which is then moved to "moved"
// and another folder made in its place before the crash.
void crashAfterTheProjectFolderIsSwapped() {
    QDir home(qEnvironmentVariable("XDG_DATA_HOME"));
    home.mkpath(QStringLiteral("project"));
    tavro::app::setProjectLogFile(home.filePath(QStringLiteral("project")));
    // Exit code 3 marks a swap that could not be made, distinct from a crash.
    if (!home.rename(QStringLiteral("project"), QStringLiteral("moved")) || !home.mkpath(QStringLiteral("project")))
        std::exit(3);
    crashProbeWriteNull();
}

// Writes the caption, a "--" separator line and the message, which the test reads back as the
// shown box.
int writeDialogArguments(char** argv) {
    QFile out(qEnvironmentVariable("TAVRO_PROBE_DIALOG_OUT"));
    if (!out.open(QIODevice::WriteOnly))
        return 1;
    out.write(argv[1]);
    out.write("\n--\n");
    out.write(argv[2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Run again as the box program, with the caption and the message as arguments.
    if (argc >= 3 && std::strcmp(argv[1], "Tavro2D Crash") == 0)
        return writeDialogArguments(argv);
    if (argc < 2)
        return 2;
    // Sets the core limit to 0, so a crash leaves no core file.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    QCoreApplication::setApplicationName(QStringLiteral("Tavro2D"));
    QCoreApplication::setOrganizationName(QStringLiteral("Quillmar"));
    // Makes this same binary the box program, so the box's arguments are written to a file instead
    // of being shown.
    if (!qEnvironmentVariableIsEmpty("TAVRO_PROBE_DIALOG_OUT"))
        tavro::app::setCrashDialogProgram(QString::fromLocal8Bit(argv[0]));
    tavro::app::initLogging(QStringLiteral("Tavro2D"));

    const std::string scenario = argv[1];
    if (scenario == "crash-test")
        tavro::app::crashIfRequested();
    else if (scenario == "abort")
        std::abort();
    else if (scenario == "terminate-exception")
        throw std::runtime_error("probe failure");
    else if (scenario == "terminate")
        std::terminate();
    else if (scenario == "pure-virtual")
        PureDerived derived;
    else if (scenario == "overflow-main")
        return crashProbeRecurse(0);
    else if (scenario == "overflow-thread")
        std::thread([] { crashProbeRecurse(0); }).join();
    else if (scenario == "two-threads")
        crashTwoThreadsAtOnce();
    else if (scenario == "project-swapped")
        crashAfterTheProjectFolderIsSwapped();
    // Reached when no scenario matched or a scenario returned without crashing.
    tavro::app::logApplicationExit();
    return 0;
}
