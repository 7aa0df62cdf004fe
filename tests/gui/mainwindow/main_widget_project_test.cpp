/*
 * Tests MainWidget's project folder, project file, reset, busy state and async task helper by
 * calling the window's handlers directly, then checking the applied folder, the path field, the
 * status text, control values and the bytes on disk. MainWidgetProjectTestAccess is the one place
 * that reaches the window's members and handlers, and two of the test bodies are written as its
 * members so they can set fields directly. An Answers responder answers every dialog for the whole
 * test. It records each message box as "title: text" and each folder a file dialog starts in, so a
 * test can check both what was asked and in what order. readProjectParametersFile and
 * runAsyncWithUI are also called on their own.
 */
#include "gui/mainwindow/main_widget.h"

#include "gui/foundation/elided_label.h"
#include "gui/foundation/message_boxes.h"
#include "gui/foundation/scientific_double_spin_box.h"
#include "gui/mainwindow/run_async.h"
#include "isolated_settings.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "support/test_application.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardPaths>
#include <QSemaphore>
#include <QThread>

#include <QSettings>
#include <QTemporaryDir>
#include <QSignalBlocker>

#include <gtest/gtest.h>

#include <new>

#include <sys/stat.h>

namespace tavro::gui {

namespace {

// Turns a temporary folder's std::filesystem path into the QString the window's API takes;
// QString::fromStdString reads the narrow string as UTF-8.
QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Returns an empty array when the file cannot be opened, so a missing file and an empty one
// compare equal; a test that needs the file to exist checks that first, as with
// ASSERT_FALSE(old.isEmpty()) below.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// ASSERT_TRUE in a void helper returns only from this helper when it fails; the calling test keeps
// running and then fails on the contents it expected.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Answers the folder dialog with `folder`, clicks `button` in the
// existing-project question and records every box.
struct Answers {
    // An empty folder cancels the folder dialog, because the file dialog callback then returns no
    // path at all.
    QString folder;
    // The text of the message box button to click; when no button has this text, the box is
    // rejected, and that is how an empty value behaves.
    QString button;
    // Each message box shown, in the order it appeared, whatever button closed it.
    QStringList boxes;
    // The directory each file dialog was asked to open in, recorded before the dialog is answered.
    QStringList startFolders;

    // Builds the two callbacks a ScopedDialogResponder installs: the first handles modal dialogs
    // and the second handles file dialogs. Both capture this, so the Answers must outlive the
    // responder; each test declares it first, so it is destroyed last.
    DialogResponder responder() {
        return {[this](QDialog& dialog) {
                    auto* box = qobject_cast<QMessageBox*>(&dialog);
                    // A dialog that is not a message box is rejected and not recorded, so boxes
                    // counts message boxes only.
                    if (!box) {
                        dialog.reject();
                        return;
                    }
                    // The box is recorded before any click, so a box that ends cancelled is still
                    // listed.
                    boxes << box->windowTitle() + QStringLiteral(": ") + box->text();
                    // The first button whose text matches is clicked, which closes the box with
                    // that button's role.
                    for (QAbstractButton* each : box->buttons())
                        if (each->text() == button) {
                            each->click();
                            return;
                        }
                    box->reject();
                },
                [this](const FileDialogRequest& request) {
                    startFolders << request.directory;
                    return folder.isEmpty() ? QStringList() : QStringList{folder};
                }};
    }
};

}  // namespace

// The static helpers below wrap the window's handlers and fields so the TEST bodies read as user
// actions; the two declared test bodies are defined further down.
struct MainWidgetProjectTestAccess {
    static void chooseFolder(MainWidget& window) { window.onSelectProjectFolder(); }
    // Imitates typing a path and confirming it: the field's text alone applies nothing (the
    // autosave check below shows this), so the edited flag is raised before applyProjectFolder
    // reads the field.
    static void typeFolder(MainWidget& window, const QString& text) {
        window.projectPathEdit->setText(text);
        window.projectPathEdited = true;
        window.applyProjectFolder();
    }
    static QString applied(const MainWidget& window) { return window.appliedProjectFolder; }
    static QLineEdit* field(const MainWidget& window) { return window.projectPathEdit; }
    static QSpinBox* windowSizeX(const MainWidget& window) { return window.windowSizeXSpin; }
    static QString status(const MainWidget& window) { return window.statusLabel->fullText(); }
    static void save(MainWidget& window) { window.saveParametersToProject(); }
    static void load(MainWidget& window, const QString& path) { window.loadParametersFromFile(path); }

    static void newProjectInheritsNothing();
    static void busyStateNestsAndKeepsStopForARunningComputation();
};

// Takes one folder through every answer to the folder dialog: cancelled, a folder without a
// project, and then an existing project answered with Cancel, Load project and Overwrite in turn.
TEST(ProjectFolder, TheFolderDialogsOutcomes) {
    test::testApplication();
    isolateSettings();
    const testing::TempDir dir("tavro_project");
    const QString folder = qpath(dir.path());
    const QString file = folder + QStringLiteral("/parameters.json");
    Answers answers;
    const ScopedDialogResponder responder(answers.responder());
    QStringList logFolders;
    // Replaces the project log hook so each folder handed to it is recorded; it is cleared again
    // while logFolders, which it captures by reference, still exists.
    setProjectLogMover([&](const QString& moved, int) { logFolders << moved; });
    MainWidget window;
    using Access = MainWidgetProjectTestAccess;

    Access::chooseFolder(window);  // dialog cancelled
    EXPECT_TRUE(Access::applied(window).isEmpty());

    answers.folder = folder;
    Access::chooseFolder(window);  // a folder without a project becomes one
    EXPECT_EQ(Access::applied(window), folder);
    EXPECT_EQ(Access::field(window)->text(), folder);
    // Adopting a folder without parameters.json writes that file at once.
    EXPECT_TRUE(QFileInfo::exists(file));
    EXPECT_EQ(logFolders, QStringList{folder});
    // Without a project, and with any stored folder gone, dialogs start in the documents.
    EXPECT_EQ(answers.startFolders,
              QStringList(2, QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)));

    // The value 33 is saved so that Load project later has a value to restore that differs from
    // both the unsaved 45 and the default 61.
    Access::windowSizeX(window)->setValue(33);
    Access::save(window);
    const QByteArray saved = contents(file);
    {
        // A change the autosave has not written yet.
        const QSignalBlocker quiet(Access::windowSizeX(window));
        Access::windowSizeX(window)->setValue(45);
    }
    // Cancel on the existing project question writes nothing and loads nothing: the file keeps 33
    // and the spin box keeps the unsaved 45.
    answers.button = QStringLiteral("Cancel");
    Access::chooseFolder(window);
    EXPECT_EQ(contents(file), saved);
    EXPECT_EQ(Access::windowSizeX(window)->value(), 45);

    // Load project replaces the control's 45 with the file's 33 and keeps the same applied folder.
    answers.button = QStringLiteral("Load project");
    Access::chooseFolder(window);
    EXPECT_EQ(Access::windowSizeX(window)->value(), 33);
    EXPECT_EQ(Access::applied(window), folder);

    for (const char* sub : {"Displacements", "Strains", "Fracture", "Rupture", "Height"})
        QDir(folder).mkpath(QString::fromLatin1(sub) + QStringLiteral("/inner"));
    // The non-empty result subfolders made above and this mosaic reference file let the Overwrite
    // round show what it removes and what it keeps.
    writeFile(folder + QStringLiteral("/mosaic_reference.tiff"), "keep");
    answers.button = QStringLiteral("Overwrite");
    Access::chooseFolder(window);
    // After Overwrite, only the mosaic reference and a fresh parameters.json remain; the result
    // folders are removed even though they held subfolders.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
              (QStringList{QStringLiteral("mosaic_reference.tiff"), QStringLiteral("parameters.json")}));
    // 61 is the window size a new project starts with (the reset test checks it too), so Overwrite
    // writes defaults and not the 33 that was loaded.
    EXPECT_EQ(Access::windowSizeX(window)->value(), 61);
    EXPECT_EQ(Access::status(window), QStringLiteral("Project overwritten - ready to restart"));
    // Once a project is applied, the folder dialog opens in that project's folder instead of the
    // documents folder.
    EXPECT_EQ(answers.startFolders.last(), folder);
    // The three questions and the summary of the project that was loaded.
    EXPECT_EQ(answers.boxes.size(), 4);
    setProjectLogMover({});
    // Box 0 is the question from the Cancel round, box 1 the question from the Load round, box 2
    // that load's summary and box 3 the question from Overwrite.
    EXPECT_EQ(answers.boxes.value(0),
              QStringLiteral("Existing project detected: The selected folder already contains a project "
                             "(parameters.json)."));
    EXPECT_TRUE(answers.boxes.value(2).startsWith(QStringLiteral("Loading successful: Project loaded successfully!")));
}

// The log is opened after the door's check: the folder held is handed over, so
// that one moved away and another put at its path in between gets nothing.
TEST(ProjectFolder, TheLogIsHandedTheFolderHeldNotWhatStandsAtItsPathByThen) {
    test::testApplication();
    isolateSettings();
    const testing::TempDir dir("tavro_project");
    // A subfolder of the temporary folder, so the hook can rename it away and put a new one at the
    // same path.
    const QString folder = qpath(dir.path()) + QStringLiteral("/project");
    ASSERT_TRUE(QDir().mkpath(folder));
    // The device and inode recorded here identify the chosen directory itself, whatever later
    // stands at its path.
    struct stat chosen {}, handed {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &chosen), 0);
    Answers answers;
    answers.folder = folder;
    const ScopedDialogResponder responder(answers.responder());
    // The hook runs once the folder has been checked: it moves the chosen folder to "moved", makes
    // a new empty folder at the old path, and then records the identity of the descriptor it was
    // given.
    setProjectLogMover([&](const QString&, int held) {
        if (QDir().rename(folder, qpath(dir.path()) + QStringLiteral("/moved")))
            QDir().mkpath(folder);
        ::fstat(held, &handed);
    });
    MainWidget window;
    MainWidgetProjectTestAccess::chooseFolder(window);
    setProjectLogMover({});
    // Matching device and inode show that the descriptor refers to the original directory, now at
    // "moved", and not to the folder recreated at the path.
    EXPECT_EQ(handed.st_dev, chosen.st_dev);
    EXPECT_EQ(handed.st_ino, chosen.st_ino);
}

// Covers a path typed into the field: spaces are trimmed, the folder is created, autosave ignores
// text that was not applied, and Cancel on an existing project puts the field back.
TEST(ProjectFolder, ATypedFolderIsUsedOnlyOnceAppliedAndCancelRestoresTheField) {
    test::testApplication();
    isolateSettings();
    const testing::TempDir dir("tavro_project");
    const QString first = qpath(dir.path()) + QStringLiteral("/first");
    const QString second = qpath(dir.path()) + QStringLiteral("/second/deeper");
    Answers answers;
    const ScopedDialogResponder responder(answers.responder());
    MainWidget window;
    using Access = MainWidgetProjectTestAccess;

    // The spaces around the typed path are trimmed, so the applied folder is exactly `first`; the
    // folder does not exist yet and is created.
    Access::typeFolder(window, QStringLiteral("  ") + first + QStringLiteral(" "));
    EXPECT_EQ(Access::applied(window), first);
    EXPECT_EQ(Access::status(window), QStringLiteral("Project folder created: ") + first);

    // While a path is being typed, autosave keeps writing into the project.
    Access::field(window)->setText(second);
    // Saving while the field shows `second` writes into the applied `first` and creates nothing at
    // the typed path.
    Access::save(window);
    EXPECT_FALSE(QFileInfo::exists(second));
    EXPECT_TRUE(QFileInfo::exists(first + QStringLiteral("/parameters.json")));

    // `second` now holds a project file, so applying it asks the existing project question, which
    // Answers closes with Cancel.
    QDir().mkpath(second);
    writeFile(second + QStringLiteral("/parameters.json"), "{}");
    answers.button = QStringLiteral("Cancel");
    Access::typeFolder(window, second);
    // Cancel keeps the folder applied before, puts its path back in the field and leaves the other
    // project's file untouched.
    EXPECT_EQ(Access::applied(window), first);
    EXPECT_EQ(Access::field(window)->text(), first);
    EXPECT_EQ(contents(second + QStringLiteral("/parameters.json")), QByteArray("{}"));
}

TEST(ProjectFile, AMalformedFileIsRefusedBeforeTheWindowOrTheProjectChanges) {
    test::testApplication();
    isolateSettings();
    const testing::TempDir dir("tavro_project");
    const QString folder = qpath(dir.path());
    Answers answers;
    // The project is a subfolder, so bad.json, written beside it in the temporary folder, lies
    // outside the project.
    answers.folder = folder + QStringLiteral("/project");
    QDir().mkpath(answers.folder);
    const ScopedDialogResponder responder(answers.responder());
    MainWidget window;
    using Access = MainWidgetProjectTestAccess;
    Access::chooseFolder(window);
    Access::windowSizeX(window)->setValue(41);
    Access::save(window);
    const QByteArray saved = contents(answers.folder + QStringLiteral("/parameters.json"));
    // Three inputs that are refused: a top-level array, truncated JSON, and a strain key whose
    // value is a number.
    for (const char* bad : {"[1, 2]", "{\"windowSizeX\": 9,", "{\"strain\": 1}"}) {
        const QString path = folder + QStringLiteral("/bad.json");
        writeFile(path, bad);
        Access::load(window, path);
        // Each refusal leaves the control at 41 and the applied folder unchanged, so nothing was
        // applied before the file was rejected.
        EXPECT_EQ(Access::windowSizeX(window)->value(), 41);
        EXPECT_EQ(Access::applied(window), answers.folder);
    }
    // The project's own file keeps the bytes saved before, so a refused load writes nothing
    // either.
    EXPECT_EQ(contents(answers.folder + QStringLiteral("/parameters.json")), saved);
    // Exactly one error box for each malformed file, all starting with the same prefix.
    ASSERT_EQ(answers.boxes.size(), 3);
    for (const QString& box : answers.boxes)
        EXPECT_TRUE(box.startsWith(QStringLiteral("Loading: Error reading JSON file: "))) << box.toStdString();
    // A file that cannot be opened gets a message of its own, which arrives as the fourth box.
    Access::load(window, folder + QStringLiteral("/missing.json"));
    EXPECT_EQ(answers.boxes.value(3), QStringLiteral("Loading: Unable to open parameter file."));

    // Values beyond the controls are bounded when read.
    const QString odd = folder + QStringLiteral("/odd.json");
    // Three values out of range: mode 99, a window size far above the spin box's maximum, and a
    // height cache entry keyed by a huge state index.
    writeFile(odd, R"({"dofIndex": 99, "windowSizeX": 100000, "heightCache": {"2000000000": {"minUz": 1}}})");
    Access::load(window, odd);
    // The oversized window size is clamped to the control's maximum and not rejected.
    EXPECT_EQ(Access::windowSizeX(window)->value(), Access::windowSizeX(window)->maximum());
    // This successful load writes a parameters.json beside odd.json, and that file is where the
    // bounded values are checked.
    const QString rewritten = QString::fromUtf8(contents(folder + QStringLiteral("/parameters.json")));
    // The unknown mode falls back to 1, the mode of a new project, and the out-of-range cache
    // entry is dropped, leaving heightCache empty.
    EXPECT_TRUE(rewritten.contains(QStringLiteral("\"dofIndex\": 1,"))) << "a new project's mode";
    EXPECT_TRUE(rewritten.contains(QStringLiteral("\"heightCache\": {\n\n    }")));
}

TEST(ProjectFile, AFailedSaveShowsTheSaveBoxAndKeepsTheOldFile) {
    test::testApplication();
    isolateSettings();
    const testing::TempDir dir("tavro_project");
    Answers answers;
    answers.folder = qpath(dir.path());
    const ScopedDialogResponder responder(answers.responder());
    MainWidget window;
    using Access = MainWidgetProjectTestAccess;
    Access::chooseFolder(window);
    const QString file = answers.folder + QStringLiteral("/parameters.json");
    // The file written when the folder was adopted; it must be non-empty, or the unchanged-bytes
    // check below would prove nothing.
    const QByteArray old = contents(file);
    ASSERT_FALSE(old.isEmpty());
    // A file size limit fails the write for root too, who ignores a
    // read-only folder.
    {
        // The limit is in force only inside this block, so only the explicit save below runs under
        // it.
        const testing::ScopedFileSizeLimit limit(128);
        {
            const QSignalBlocker quiet(Access::windowSizeX(window));  // one save, not the autosave too
            Access::windowSizeX(window)->setValue(51);
        }
        Access::save(window);
    }
    // The failed save leaves the previous bytes in place rather than a truncated file.
    EXPECT_EQ(contents(file), old);
    ASSERT_EQ(answers.boxes.size(), 1);
    // The box text is a fixed sentence, then a blank line, then the reason, so the prefix check
    // includes the two newlines.
    EXPECT_TRUE(answers.boxes.front().startsWith(QStringLiteral("Save: Unable to create parameters file.\n\n")))
        << "the fixed text, then the reason";
}

// A file of an older version: a strain block with indices only, no window,
// step or mode. It opens as a new project would, with the built-in kernels
// and default criteria, and is saved so.
TEST(ProjectFile, AnOlderFileOpensWithANewProjectsValuesAndIsSavedSo) {
    test::testApplication();
    isolateSettings();
    const testing::TempDir dir("tavro_project");
    Answers answers;
    const ScopedDialogResponder responder(answers.responder());
    MainWidget window;
    using Access = MainWidgetProjectTestAccess;
    // 21 differs from the default 61, so the load is seen to reset values that the old file does
    // not carry.
    Access::windowSizeX(window)->setValue(21);
    const QString file = qpath(dir.path()) + QStringLiteral("/parameters.json");
    // Only the two kernel indices, in the older strain layout.
    writeFile(file, R"({"strain": {"derivKernelIndex": 1, "smoothKernelIndex": 1}})");
    Access::load(window, file);
    EXPECT_EQ(Access::windowSizeX(window)->value(), 61);
    // The load rewrites the file, and the rewritten file carries defaults for every key the old
    // one lacked.
    const QString saved = QString::fromUtf8(contents(file));
    for (const char* key : {"\"windowSizeX\": 61,", "\"stepY\": 4,", "\"dofIndex\": 1,", "\"gridRows\": 3,"})
        EXPECT_TRUE(saved.contains(QLatin1String(key))) << key;
    // Read without fallbacks: the lists are in the file itself.
    ProjectParameters read;
    QString error;
    ProjectReadFailure failure = ProjectReadFailure::None;
    // Empty defaults mean every kernel list and criterion must come from the file itself, which
    // proves the save wrote them out.
    ASSERT_TRUE(readProjectParametersFile(file, ProjectReadDefaults{{}, {}, {}}, read, error, failure))
        << error.toStdString();
    ASSERT_TRUE(read.strain);
    EXPECT_EQ(read.strain->derivativeKernels.size(), 3u);
    EXPECT_EQ(read.strain->smoothingKernels.size(), 3u);
    // The derivative index keeps the old 1, while the smoothing index is read back as 2 although
    // the old file said 1.
    EXPECT_EQ(read.strain->selectedDerivativeKernelIndex, 1);
    EXPECT_EQ(read.strain->selectedSmoothingKernelIndex, 2);
    ASSERT_EQ(read.strain->criteria.size(), 2u);
    EXPECT_EQ(read.strain->criteria.front().name, "Von Mises");
}

// Fills the window with a project, parameters, results, height ranges, tile positions, a crop and
// mosaic paths, then checks that resetAllData puts each of them back to a new project's value.
void MainWidgetProjectTestAccess::newProjectInheritsNothing() {
    isolateSettings();
    const testing::TempDir dir("tavro_project");
    MainWidget window;
    window.appliedProjectFolder = window.projectFolderPath = qpath(dir.path());
    window.nlcFilterCheck->setChecked(true);
    window.maxJumpInitSpin->setValue(12);
    window.fractureOpeningMin = 2.5;
    window.fractureRidgeThickness = 40;
    window.windowSizeXSpin->setValue(21);
    window.spacingYSpin->setValue(9);
    window.toleranceSpin->setValue(0.01);
    window.results.resize(3);
    window.heightResultRanges.push_back({0, 1, 2, 3, 4});
    window.referenceTilePositions << stitching::TilePosition();
    window.tileCrop = QRect(1, 2, 3, 4);
    window.mosaicRefTilePaths << QStringLiteral("/t.tif");
    // hasAnyData must be true before the reset, or the false after it would prove nothing.
    EXPECT_TRUE(window.hasAnyData());
    // The project file is removed, so the emptiness check at the end shows whether anything was
    // written after the reset.
    QFile::remove(qpath(dir.file("parameters.json")));
    window.resetAllData();
    EXPECT_FALSE(window.hasAnyData());
    EXPECT_FALSE(window.nlcFilterCheck->isChecked());
    EXPECT_EQ(window.maxJumpInitSpin->value(), 0);
    // A new project's values are 0.1 for the minimum opening, 5 for the ridge thickness, 61 for
    // the window, 4 for the spacing, 6 for the search, 0.0001 for the tolerance, 30 iterations and
    // mode 1.
    EXPECT_EQ(window.fractureOpeningMin, 0.1);
    EXPECT_EQ(window.fractureRidgeThickness, 5);
    EXPECT_EQ(window.windowSizeXSpin->value(), 61);
    EXPECT_EQ(window.spacingYSpin->value(), 4);
    EXPECT_EQ(window.searchLeftSpin->value(), 6);
    EXPECT_DOUBLE_EQ(window.toleranceSpin->value(), 0.0001);
    EXPECT_EQ(window.maxIterationsSpin->value(), 30);
    EXPECT_EQ(window.computationModeCombo->currentData().toInt(), 1);
    EXPECT_TRUE(window.referenceTilePositions.isEmpty());
    EXPECT_TRUE(window.tileCrop.isNull());
    // The reset also drops the applied folder, disables the parameters group and empties the path
    // field.
    EXPECT_TRUE(window.appliedProjectFolder.isEmpty());
    EXPECT_FALSE(window.parametersGroup->isEnabled());
    EXPECT_TRUE(window.projectPathEdit->text().isEmpty());
    // Nothing is written to the folder the window left.
    window.nlcFilterCheck->setChecked(true);
    EXPECT_TRUE(QDir(qpath(dir.path())).isEmpty());
}

TEST(ResetAllData, ANewProjectInheritsNothing) {
    test::testApplication();
    MainWidgetProjectTestAccess::newProjectInheritsNothing();
}

void MainWidgetProjectTestAccess::busyStateNestsAndKeepsStopForARunningComputation() {
    MainWidget window;
    // Any non-empty applied folder will do; refreshProjectControls then enables Compute, so the
    // busy scopes have something to disable.
    window.appliedProjectFolder = QStringLiteral("/p");
    window.refreshProjectControls();
    {
        // A scope whose second argument is true disables Compute but keeps Stop enabled.
        BusyScope outer(&window, true);
        EXPECT_FALSE(window.computeButton->isEnabled());
        EXPECT_TRUE(window.stopButton->isEnabled());
        {
            // An inner scope with false does not turn Stop off while the outer scope still holds.
            BusyScope inner(&window, false);
            EXPECT_TRUE(window.stopButton->isEnabled());
        }
        // Leaving the inner scope keeps Compute disabled, because one scope is still open.
        EXPECT_FALSE(window.computeButton->isEnabled());
    }
    // Only when the last scope closes do the controls return, with Compute on and Stop off.
    EXPECT_TRUE(window.computeButton->isEnabled());
    EXPECT_FALSE(window.stopButton->isEnabled());
    window.popBusy();  // unmatched: ignored
    // The unmatched pop leaves the counter at 0 and does not make it negative.
    EXPECT_EQ(window.busyCounter, 0);
    // With computationRunning set, a scope that closes leaves Compute off and Stop on, so a
    // running computation can still be stopped.
    window.computationRunning = true;
    { BusyScope scope(&window, false); }
    EXPECT_FALSE(window.computeButton->isEnabled());
    EXPECT_TRUE(window.stopButton->isEnabled());
}

TEST(BusyState, NestsAndKeepsStopForARunningComputation) {
    test::testApplication();
    MainWidgetProjectTestAccess::busyStateNestsAndKeepsStopForARunningComputation();
}

TEST(RunAsyncWithUI, ReturnsTheValueReportsAFailureAndDropsACancelledTask) {
    test::testApplication();
    std::atomic<bool> cancel{false};
    ElidedLabel status;
    // The task's return value comes back as the result, and the label keeps the message shown
    // while the task ran.
    EXPECT_EQ(runAsyncWithUI([] { return 7; }, cancel, &status, QStringLiteral("Working...")), 7);
    EXPECT_EQ(status.fullText(), QStringLiteral("Working..."));

    // A bad_alloc thrown in the task gives an empty result and puts the out-of-memory message on
    // the label.
    EXPECT_FALSE(runAsyncWithUI([]() -> int { throw std::bad_alloc(); }, cancel, &status, QString()));
    EXPECT_EQ(status.fullText(), QStringLiteral("Out of memory or error during the operation."));
    // Any other exception also gives an empty result, and a null label is accepted.
    EXPECT_FALSE(runAsyncWithUI([]() -> int { throw 1; }, cancel, static_cast<QLabel*>(nullptr), QString()));

    // The task cannot end before the call has returned: only the cancel ends the wait.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // The task blocks on this semaphore until it is released after the call returns; both objects
    // are held by shared_ptr copies in the task, which keep them alive.
    auto held = std::make_shared<QSemaphore>();
    // Queued to run once the call's event loop turns, so cancel is set while the task is still
    // blocked.
    QTimer::singleShot(0, [&] { cancel.store(true); });
    status.setText(QStringLiteral("before"));
    const auto cancelled = runAsyncWithUI(
        [finished, held] {
            held->acquire();
            finished->store(true);
            return 1;
        },
        cancel, &status, QString());
    EXPECT_FALSE(cancelled);
    EXPECT_FALSE(finished->load());  // returned without waiting for the task
    // A cancelled call leaves the label as it was before the call.
    EXPECT_EQ(status.fullText(), QStringLiteral("before"));
    // Releasing the semaphore lets the abandoned task finish, and waitForDone on the global pool
    // waits for it before the flag is read.
    held->release();
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(finished->load());
}

}  // namespace tavro::gui
