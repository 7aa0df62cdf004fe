/*
 * Drives MainWidget through whole correlation runs on synthetic speckle images and checks what
 * reaches disk, the status line, the message boxes and the result views. The Run fixture renders
 * reference/deformed pairs (Fourier-shifted, affine or cracked), saves them in the session folder,
 * loads them into the window and sets a small grid; each case then starts a run, lets events
 * through until it ends and reads the written float TIFFs back. RUN_TEST turns each case into a
 * static member of MainWidgetRunTestAccess, which is how the bodies reach the window's inner
 * members and slots. Many cases then open the project again in a second window from its
 * parameters.json, to check what the project file and the result files carry from one session to
 * the next.
 */
#include "gui/mainwindow/main_widget.h"
#include "gui/mainwindow/stored_results.h"

#include "compute/computation_types.h"
#include "compute/kinematic_models.h"
#include "images/image_io.h"
#include "gui/foundation/contrast_histogram_widget.h"
#include "images/field_rendering.h"
#include "gui/mainwindow/criterion_edit_dialog.h"
#include "gui/mainwindow/named_kernel_edit_dialog.h"
#include "gui/mainwindow/result_rendering.h"
#include "gui/project/user_defaults.h"
#include "gui/mainwindow/result_writer.h"
#include "gui/mainwindow/run_async.h"
#include "gui/style/switch_widget.h"
#include "support/file_size_limit.h"
#include "support/synthetic_images.h"
#include "window_session.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QToolButton>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace tavro::gui {

namespace {

// Side of every synthetic image, in pixels. The full-image checks expect 160×160 rasters, and the
// size-mismatch message of the start checks names 160×161 against it.
constexpr int kSize = 160;

using session::toImage;

// Every pair in this file, the cracked ones included, is rendered from these options, so all
// images share the kSize square; the supersampling factor 2 is passed to the speckle renderer as
// it stands.
testing::SpeckleOptions speckleOptions() {
    testing::SpeckleOptions options;
    options.width = options.height = kSize;
    options.supersampling = 2;
    return options;
}

// A rigid translation in pixels, handed to makeFourierShiftedPair and later compared with the
// measured fields by expectUniform.
struct Shift {
    double ux;
    double uy;
};

// Reads a float TIFF, filling width and height through the references. A failed read is a
// non-fatal failure naming the path and the reader's error; the vector is returned all the same,
// so callers compare its size before they trust it.
std::vector<float> readField(const QString& path, std::uint32_t& width, std::uint32_t& height) {
    std::vector<float> values;
    QString error;
    EXPECT_TRUE(readFloatTiff(path, width, height, values, error)) << path.toStdString() << ": "
                                                                   << error.toStdString();
    return values;
}

// Every measured point of a translated pair holds the translation. The files
// hold what the search measured after the rigid registration took out its
// whole-pixel shift, which the result keeps (negated) beside them.
void expectUniform(const QString& path, double translation, float rigidShift, std::uint32_t gridWidth,
                   std::uint32_t gridHeight) {
    // The stored value is the translation minus the whole-pixel part the registration removed, and
    // rigidShift is that part negated. Example: a 1.3 px shift registers as -1, so every finite
    // point must read 1.3 + (-1) = 0.3; for 2.6 the shift is -3 and the points read -0.4.
    const double expected = translation + rigidShift;
    std::uint32_t width = 0, height = 0;
    const std::vector<float> values = readField(path, width, height);
    EXPECT_EQ(width, gridWidth) << path.toStdString();
    EXPECT_EQ(height, gridHeight) << path.toStdString();
    // Non-finite values are points the file leaves without a measurement; they are skipped here
    // and only counted at the end.
    int finite = 0;
    for (float value : values) {
        if (!std::isfinite(value))
            continue;
        ++finite;
        // Cubic B-spline on an exact Fourier shift: a few hundredths of a pixel.
        EXPECT_NEAR(value, expected, 0.03) << path.toStdString();
    }
    // Integer arithmetic: with 400 grid points more than 300 must be finite, so a field that is
    // mostly NaN fails even when its few values agree with the translation.
    EXPECT_GT(finite, static_cast<int>(values.size()) * 3 / 4) << path.toStdString();
}

}  // namespace

// Holds every test body as a static member. RUN_TEST defines each one, so the bodies run with this
// struct's access to the window rather than as free gtest functions.
struct MainWidgetRunTestAccess {
    // A project with a reference and translated deformed images, set up for a
    // small grid: window 21, step 8, search 6, cubic B-spline.
    struct Run : WindowTestSession {
        // Paths of the deformed images in saving order. setUp adds them to the window, and the
        // reopen tests compare the reloaded list against them.
        QStringList deformed;

        // One pair per field, all of one reference: rendered, for any field.
        explicit Run(const std::vector<testing::DisplacementField>& fields) {
            // Only the first pair's reference is written, as reference.tif. Deformed images are
            // numbered from 1, so state_1.tif, state_2.tif... give the base names under which
            // resultFile later finds each state's fields.
            for (std::size_t i = 0; i < fields.size(); ++i) {
                const testing::ImagePair pair = testing::makeRenderedPair(speckleOptions(), fields[i]);
                if (i == 0)
                    saveImage(QStringLiteral("reference.tif"), toImage(pair.reference));
                deformed << saveImage(QStringLiteral("state_%1.tif").arg(i + 1), toImage(pair.deformed));
            }
            setUp();
        }

        // Names, when given, replace the default state_N.tif for the first entries; any shift past
        // the end of the list falls back to the default. Two shifts named x.tif and x.png give two
        // files with the same base name x, which the start-check test relies on.
        explicit Run(const std::vector<Shift>& shifts, const QStringList& names = {}) {
            for (std::size_t i = 0; i < shifts.size(); ++i) {
                const testing::ImagePair pair =
                    testing::makeFourierShiftedPair(speckleOptions(), shifts[i].ux, shifts[i].uy);
                if (i == 0)
                    saveImage(QStringLiteral("reference.tif"), toImage(pair.reference));
                const QString name =
                    i < static_cast<std::size_t>(names.size()) ? names[static_cast<int>(i)]
                                                               : QStringLiteral("state_%1.tif").arg(i + 1);
                deformed << saveImage(name, toImage(pair.deformed));
            }
            setUp();
        }

        // Called at the end of both constructors, once the images exist on disk: it loads them
        // into the window and then sets window 21, spacing 8 and interpolation index 2, the grid
        // the struct comment describes.
        void setUp() {
            loadReference(folder + QStringLiteral("/reference.tif"));
            addDeformed(deformed);
            MainWidget& w = *window;
            w.windowSizeXSpin->setValue(21);
            w.spacingXSpin->setValue(8);
            w.interpolationCombo->setCurrentIndex(2);
        }

        // Writes into the session folder and returns the full path. A write failure is recorded as
        // a non-fatal failure, and the path is returned anyway, so a later load reports the
        // missing file.
        QString saveImage(const QString& name, const QImage& image) {
            const QString path = folder + QLatin1Char('/') + name;
            EXPECT_TRUE(session::writeImage(path, image));
            return path;
        }

        // Starts the run and lets events through until it is over.
        void compute(const std::function<void()>& meanwhile = {}) { computeAndWait(meanwhile); }

        // Builds the path through the same resultFilePath the writer uses, under the displacements
        // folder, so a suffix such as "_ux" finds exactly the file the run wrote for that base
        // name.
        QString resultFile(const QString& base, const char* suffix) const {
            return resultFilePath(folder, kDisplacementsFolder, base, QString::fromLatin1(suffix));
        }
    };

    // Each declaration is one test body, defined by a RUN_TEST below; reopen and
    // computeCrackedPair are helpers shared by several of them.
    static void ThreeImagesWriteTheirFieldsAndTheControlsFollowTheRun();
    static void StartChecksRefuseBeforeAnyResultIsDeleted();
    static void StopEndsTheRunAndLeavesOnlyWholeFiles();
    static void AFileThatCannotBeWrittenIsReported();
    static void EveryFileARunCouldNotWriteIsNamed();
    static void ProgressTextsSplitIntoStatusAndTiming();
    static void TheRunsClockMovesOnWhileAStageSaysNothing();
    static void AResultOutsideARunIsDropped();
    static void AnEstimateEndsWithItsRun();
    static void APerTileRunEstimatesOverThePairsStillToDo();
    static void ABoxRaisedWhileStopIsShownLeavesItInSight();
    static void ReadOutsAndProfilesShowTheFieldInGridAndFullImagePlacement();
    static void StatesLoadFromMemoryOrFromTheirFilesWithTheirOwnGeometry();
    static void RangesAreAutomaticTypedOrAppliedToAllAndKeptPerState();
    static void OnlyResultsThatCanBeReadBackLeaveMemory();
    static void TheResultsLookedAtLastStayInMemoryThroughAnEditOfTheList();
    static void CrackMapsLeaveMemoryOnlyWhenEachCanBeReadBack();
    static void OnlyFilesOfOursInTheProjectLetAResultLeaveMemory();
    static void AResultIsReadBackOnlyFromItsOwnFilesInTheFolderHeld();
    static void AProjectComesBackWithItsInputsSettingsAndResults();
    static void CrackMapsInAFolderOfAnotherCaseGoWithTheResultsARunReplaces();
    static void AMissingImageIsReportedKeptInTheFileAndItsResultsStayItsOwn();
    static void OlderLayoutsLoadAndAnotherFileDoesNotReplaceTheFoldersOwn();
    static std::unique_ptr<MainWidget> reopen(const QString& folder);
    static void StrainsOfEveryResultAreComputedShownAndWritten();
    static void ARefusedResultLeavesTheMapsNotWrittenSaid();
    static void StopLeavesNoStrainFile();
    static void KernelsAndCriteriaEditsReachTheUsersLibraryOnly();
    static void computeCrackedPair(WindowTestSession& s);
    static void ACrackIsFoundAlongItsLineAndItsDerivedMapsGoBesideTheRawOnes();
    static void DerivedMapsNotAllWrittenAreSaidAndLeaveNoFormerOnesBesideTheNew();
    static void SaveAllDuringARunWritesTheMapsOfTheResultItNames();
    static void TheShownFieldIsExportedOnGridOrImageAndNothingIsReplacedUnasked();
    static void AComponentThatCannotBeSavedEndsTheSaveSaidAsItStands();
    static void EveryModeAndTheMaskShowTheSameRowsChosenByHandReloadedOrReset();
    static void AFolderThatCannotHoldTheProjectIsNotTakenAndEveryFailedSaveIsSaid();
    static void HeightRangesOfStatesNotListedSurviveTheNextSave();
    static void APairTheProjectFileNeverRecordedKeepsItsRigidShiftFromItsFiles();
    static void TheProjectFilesEntryStaysTheAuthorityOverTheShiftItsFilesCarry();
};

// Expands to a gtest TEST that calls the static member, then leaves that member's definition open,
// so the braces after the macro become its body.
#define RUN_TEST(Suite, Name)                  \
    TEST(Suite, Name) {                        \
        MainWidgetRunTestAccess::Name();       \
    }                                          \
    void MainWidgetRunTestAccess::Name()

// Three pairs whose translations round to different whole pixels (1, 3 and -2), so each state's
// rigid shift and residual field differ.
RUN_TEST(ComputeRun, ThreeImagesWriteTheirFieldsAndTheControlsFollowTheRun) {
    const std::vector<Shift> shifts{{1.3, -0.7}, {2.6, 1.1}, {-1.8, 0.4}};
    Run run(shifts);
    MainWidget& w = run.w();
    bool sawComputing = false;
    // Called while the run lets events through. Whenever the window says it is computing, it
    // records whether Compute and Add were disabled and Stop enabled; seeing that once is enough.
    run.compute([&] {
        if (w.computationRunning)
            sawComputing = sawComputing || (!w.computeButton->isEnabled() && w.stopButton->isEnabled() &&
                                             !w.addDeformedButton->isEnabled());
    });
    // A run that writes all its files raises no box at all; any box text is printed to explain a
    // failure.
    EXPECT_TRUE(run.boxes.isEmpty()) << run.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(sawComputing);
    EXPECT_TRUE(run.status().startsWith(QStringLiteral("All computations completed: 3 image(s) processed | Total "
                                                      "time: ")))
        << run.status().toStdString();
    EXPECT_TRUE(w.computeButton->isEnabled());
    EXPECT_FALSE(w.stopButton->isEnabled());
    // The progress bar is left full once the last image is done.
    EXPECT_EQ(w.progressBar->value(), 100);
    ASSERT_EQ(w.results.size(), 3u);
    // The shifts the files leave out are in the project file once the run ends.
    const ProjectParameters saved = run.saved();
    ASSERT_EQ(saved.resultCache.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(saved.resultCache[i].rigidShift) << i;
        EXPECT_EQ((*saved.resultCache[i].rigidShift)[0], w.results[i].rigid.shiftX) << i;
    }
    const auto& grid = *w.results[0].displacements;
    // More than eight grid points across, so the uniformity check covers a real grid and not a
    // single row.
    ASSERT_GT(grid.gridWidth, 8);
    for (std::size_t i = 0; i < shifts.size(); ++i) {
        const QString base = QStringLiteral("state_%1").arg(i + 1);
        const RigidRegistrationResult& rigid = w.results[i].rigid;
        // The shift is the negated rounded translation: 1.3 gives -1, 2.6 gives -3, -1.8 gives 2.
        EXPECT_EQ(rigid.shiftX, -std::round(shifts[i].ux));
        expectUniform(run.resultFile(base, "_ux"), shifts[i].ux, rigid.shiftX, grid.gridWidth, grid.gridHeight);
        expectUniform(run.resultFile(base, "_uy"), shifts[i].uy, rigid.shiftY, grid.gridWidth, grid.gridHeight);
    }
    // Nothing asked for strains or crack maps, so neither folder may be created by a plain
    // displacement run.
    EXPECT_FALSE(QDir(run.folder + QStringLiteral("/Strains")).exists()) << "no strains were asked for";
    EXPECT_FALSE(QDir(run.folder + QStringLiteral("/Fracture")).exists());

    // Full-image files: the reference's size, NaN away from the grid points.
    w.saveFullImageCheck->setChecked(true);
    // The second run finds the first run's results in the project and asks before replacing them;
    // Yes lets it proceed.
    run.answer = QMessageBox::Yes;
    run.compute();
    std::uint32_t width = 0, height = 0;
    // With the full-image option on, the file of state_2 is a raster of the reference's size
    // rather than of the grid.
    const std::vector<float> full = readField(run.resultFile(QStringLiteral("state_2"), "_ux"), width, height);
    EXPECT_EQ(width, static_cast<std::uint32_t>(kSize));
    EXPECT_EQ(height, static_cast<std::uint32_t>(kSize));
    ASSERT_EQ(full.size(), static_cast<std::size_t>(kSize) * kSize);
    EXPECT_TRUE(std::isnan(full[0])) << "the corner lies outside every grid block";
    // The centre pixel, index 80·160+80 = 12880, lies on a grid block and holds the residual of
    // state 2: 2.6 + (-3) = -0.4.
    EXPECT_NEAR(full[static_cast<std::size_t>(kSize / 2) * kSize + kSize / 2], 2.6 + w.results[1].rigid.shiftX, 0.03);
}

// Each refusal here must come before any deletion: the old result written below must still exist
// after every refused start.
RUN_TEST(ComputeCommand, StartChecksRefuseBeforeAnyResultIsDeleted) {
    // x.tif and x.png share the base name x; the second is refused when added, with one box, which
    // is cleared before the checks start.
    Run run({{1.0, 0.5}, {0.5, 1.0}}, {QStringLiteral("x.tif"), QStringLiteral("x.png")});
    MainWidget& w = run.w();
    // The second file was refused when added: its name is taken.
    ASSERT_EQ(w.deformedImages.size(), 1u);
    ASSERT_EQ(run.boxes.size(), 1);
    run.boxes.clear();

    QDir root(run.folder);
    ASSERT_TRUE(root.mkpath(QStringLiteral("Rupture")));
    // A result of x's as an older version wrote it: the run's question is about it.
    const QString old = root.filePath(QStringLiteral("Rupture/x_cox.tif"));
    QString written;
    // A one-pixel float TIFF in the older Rupture folder is enough to count as an existing result
    // of x.
    ASSERT_TRUE(writeFloatTiff(old, 1, 1, {0.0f}, written, {})) << written.toStdString();

    // Names that clash through a list made elsewhere are refused before the question.
    LoadedImage twin = w.deformedImages[0];
    twin.path = run.folder + QStringLiteral("/sub/X.bmp");
    w.deformedImages.push_back(twin);
    w.onCompute();
    ASSERT_EQ(run.boxes.size(), 1);
    EXPECT_TRUE(run.boxes.last().startsWith(QStringLiteral("Images: Several deformed images are named alike")));
    EXPECT_TRUE(run.boxes.last().contains(QStringLiteral("x, X")));
    // The twin is removed so the remaining checks see the single image again.
    w.deformedImages.pop_back();

    // Declining the overwrite question ends the start with the file kept and Compute enabled
    // again.
    run.answer = QMessageBox::No;
    w.onCompute();
    EXPECT_EQ(run.boxes.last(),
              QStringLiteral("Existing results: Results already exist in this project.\nDo you want to overwrite them?"));
    EXPECT_TRUE(QFile::exists(old));
    EXPECT_TRUE(w.computeButton->isEnabled());

    // Accepted, then a check fails: the old results are still there.
    run.answer = QMessageBox::Yes;
    // The original size now differs from the reference by one row. The question was accepted
    // first, so this proves the size check runs after the answer yet before anything is deleted.
    w.deformedImages[0].originalSize = QSize(kSize, kSize + 1);
    w.deformedImages[0].full = QImage();
    w.onCompute();
    EXPECT_EQ(run.boxes.last(), QStringLiteral("Images: All images must have the same size: x.tif is 160\u00d7161, "
                                               "the reference 160\u00d7160."));
    EXPECT_TRUE(QFile::exists(old));
    EXPECT_FALSE(w.runInProgress);
    EXPECT_TRUE(w.computeButton->isEnabled());

    // With no deformed image the start is refused with its own message, the old result still in
    // place.
    w.deformedImages.clear();
    w.onCompute();
    EXPECT_EQ(run.boxes.last(), QStringLiteral("Images: Please load at least one deformed image first."));
    EXPECT_TRUE(QFile::exists(old));

    // Reference and deformed images are both missing now, and the reference message is the one
    // given: that check comes before the deformed-image one.
    w.onClearReference();
    w.onCompute();
    EXPECT_EQ(run.boxes.last(), QStringLiteral("Images: Please load reference image first."));
    EXPECT_TRUE(QFile::exists(old));

    // With no project folder either, its message wins over the other two, so the folder is checked
    // first of all.
    w.appliedProjectFolder.clear();
    w.onCompute();
    EXPECT_EQ(run.boxes.last(),
              QStringLiteral("Project folder: Please select a project folder before starting computation."));
}

// Three images, with a Stop issued while the second is under way; the worker is held so the timing
// does not depend on machine speed.
RUN_TEST(ComputeRun, StopEndsTheRunAndLeavesOnlyWholeFiles) {
    const std::vector<Shift> shifts{{1.3, -0.7}, {2.6, 1.1}, {-1.8, 0.4}};
    Run run(shifts);
    MainWidget& w = run.w();
    bool stopped = false;
    // Held after the first image, so that Stop comes before the last one, however fast the run.
    const std::unique_ptr<WorkerGate> gate = run.holdWorker({1});
    run.compute([&] {
        // The flag keeps Stop from being clicked twice. The gate is opened only after the click,
        // so the worker sees the cancellation when it resumes.
        if (!stopped && w.runImageIndex == 1) {
            stopped = true;
            w.stopButton->click();
            gate->open();
        }
    });
    ASSERT_TRUE(stopped);
    EXPECT_EQ(run.status(), QStringLiteral("Computation cancelled."));
    EXPECT_TRUE(w.computeButton->isEnabled());
    EXPECT_FALSE(w.stopButton->isEnabled());
    // The state finished before Stop keeps a full and correct field on disk.
    const auto& grid = *w.results[0].displacements;
    expectUniform(run.resultFile(QStringLiteral("state_1"), "_ux"), shifts[0].ux, w.results[0].rigid.shiftX,
                  grid.gridWidth, grid.gridHeight);
    // The third image is never started, so it has no file.
    EXPECT_FALSE(QFile::exists(run.resultFile(QStringLiteral("state_3"), "_ux")))
        << "no request is posted after Stop";
    // Whatever was written is whole: no temporary file is left beside it.
    for (const QString& name : QDir(run.folder + QStringLiteral("/Displacements")).entryList(QDir::Files))
        EXPECT_TRUE(name.endsWith(QStringLiteral("_ux.tif")) || name.endsWith(QStringLiteral("_uy.tif")))
            << name.toStdString();
}

// A plain file where the Displacements folder should be blocks the run; then the writer is
// exercised on its own.
RUN_TEST(ResultWriting, AFileThatCannotBeWrittenIsReported) {
    Run run({{1.3, -0.7}});
    MainWidget& w = run.w();
    // A plain file where the folder should be stops even a privileged writer.
    QFile blocker(run.folder + QStringLiteral("/Displacements"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // Found by the write test before the run, which then does not start.
    run.compute();
    ASSERT_FALSE(run.boxes.isEmpty());
    EXPECT_TRUE(run.boxes.last().startsWith(QStringLiteral("Project folder: The project folder cannot be written")))
        << run.boxes.last().toStdString();
    EXPECT_TRUE(run.boxes.last().contains(QStringLiteral("Displacements")));
    // The write test runs before the start, so no result is recorded and no run is left in
    // progress.
    EXPECT_TRUE(w.results.empty());
    EXPECT_FALSE(w.runInProgress);

    // The writer on its own: strains are still attempted past a failure.
    ResultFilesJob job;
    job.projectFolder = ProjectFolder::hold(run.folder);
    // The base name carries a dot; the existence check looks for the strain file under that whole
    // base.
    job.baseName = QStringLiteral("specimen.run2");
    job.gridWidth = job.gridHeight = 2;
    job.dispX = job.dispY = {0.1f, 0.2f, 0.3f, 0.4f};
    job.hasStrains = true;
    StrainResult& s = job.strain;
    s.gridWidth = s.gridHeight = 2;
    for (std::vector<float>* field : {&s.epsXX, &s.epsYY, &s.epsXY, &s.epsI, &s.epsII, &s.rotation})
        *field = {1.0f, 2.0f, 3.0f, 4.0f};
    const QStringList failures = saveCorrelationResultFiles(job);
    // Exactly two failures, the _ux and _uy files; the writer carries on past them and still
    // writes every strain map, the rotation among them.
    EXPECT_EQ(failures.size(), 2);
    EXPECT_TRUE(QFile::exists(resultFilePath(run.folder, kStrainsFolder, job.baseName, QStringLiteral("_rotation"))));
    EXPECT_FALSE(QDir(run.folder + QStringLiteral("/Fracture")).exists());

    // The neural crack stage produces every crack map but the crack position:
    // the others are written, and the missing one is no failure.
    QFile::remove(run.folder + QStringLiteral("/Displacements"));
    job.hasStrains = false;
    job.hasFracture = true;
    job.fracture.gridWidth = job.fracture.gridHeight = 2;
    // Every crack field but the crack position is filled, NaN holes included. The check below
    // relies on kFractureSuffixes and kFractureRangeFields sharing their index, so a file exists
    // exactly when its field was given.
    for (int f : kFractureRangeFields)
        if (f != FractureResult::CrackPosition) job.fracture.fields[size_t(f)] = {0.5f, NAN, NAN, 1.5f};
    EXPECT_TRUE(saveCorrelationResultFiles(job).isEmpty());
    for (std::size_t i = 0; i < kFractureSuffixes.size(); ++i)
        EXPECT_EQ(QFile::exists(resultFilePath(run.folder, kFractureFolder, job.baseName,
                                               QString::fromLatin1(kFractureSuffixes[i]))),
                  kFractureRangeFields[i] != FractureResult::CrackPosition)
            << kFractureSuffixes[i];
}

// Files of several results that could not be written: a box naming only the first left the others to pass for
// written.
RUN_TEST(ResultWriting, EveryFileARunCouldNotWriteIsNamed) {
    // Three results, two of them with one field each blocked by a file of the user's; the run
    // writes everything else.
    Run run({{1.3, -0.7}, {2.6, 1.1}, {-1.8, 0.4}});
    MainWidget& w = run.w();
    // Files of the user's under the names of two results: the run may not replace them.
    ASSERT_TRUE(QDir(run.folder).mkpath(kDisplacementsFolder));
    const QString blocked[] = {run.resultFile(QStringLiteral("state_1"), "_uy"),
                               run.resultFile(QStringLiteral("state_3"), "_ux")};
    for (const QString& path : blocked) {
        // Files with plain text content under result names: the run must leave them and report
        // each one.
        QFile own(path);
        ASSERT_TRUE(own.open(QIODevice::WriteOnly));
        own.write("notes");
    }
    run.compute();
    ASSERT_EQ(w.results.size(), 3u);
    // One box for the whole run, naming both blocked paths, and a status line that counts them.
    ASSERT_EQ(run.boxes.size(), 1) << run.boxes.join(QStringLiteral(" | ")).toStdString();
    for (const QString& path : blocked)
        EXPECT_TRUE(run.boxes[0].contains(path)) << run.boxes[0].toStdString();
    EXPECT_TRUE(run.status().startsWith(QStringLiteral("2 result file(s) could not be written")))
        << run.status().toStdString();
    // The state with no blocked name is written normally.
    EXPECT_TRUE(QFile::exists(run.resultFile(QStringLiteral("state_2"), "_ux")));

    // Strains on request, of every result at once.
    ASSERT_TRUE(QDir(run.folder).mkpath(kStrainsFolder));
    const QString strains[] = {
        resultFilePath(run.folder, kStrainsFolder, QStringLiteral("state_1"), QStringLiteral("_exx")),
        resultFilePath(run.folder, kStrainsFolder, QStringLiteral("state_2"), QStringLiteral("_eyy"))};
    for (const QString& path : strains) {
        QFile own(path);
        ASSERT_TRUE(own.open(QIODevice::WriteOnly));
        own.write("notes");
    }
    run.boxes.clear();
    w.onComputeStrainFields();
    ASSERT_EQ(run.boxes.size(), 1) << run.boxes.join(QStringLiteral(" | ")).toStdString();
    for (const QString& path : strains)
        EXPECT_TRUE(run.boxes[0].contains(path)) << run.boxes[0].toStdString();
    EXPECT_TRUE(run.status().startsWith(QStringLiteral("2 result file(s) could not be written")))
        << run.status().toStdString();
}

// The worker's progress text carries the status and the timing joined by "|||": the left part goes
// to the status line, the right part to the timing label.
RUN_TEST(WorkerSlots, ProgressTextsSplitIntoStatusAndTiming) {
    WindowTestSession session;
    MainWidget& w = session.w();
    w.onComputationProgress(42, QStringLiteral("Subpixel refinement|||Elapsed: 2s | Remaining: 3s"));
    EXPECT_EQ(session.status(), QStringLiteral("Subpixel refinement"));
    EXPECT_EQ(w.timingLabel->text(), QStringLiteral("Elapsed: 2s | Remaining: 3s"));
    EXPECT_EQ(w.progressBar->value(), 42);
    // Percentages are clamped: 120 shows as 100 and -5 as 0. With nothing after the separator, or
    // no separator at all, the timing label is emptied.
    w.onComputationProgress(120, QStringLiteral("Integer-pixel search|||"));
    EXPECT_EQ(session.status(), QStringLiteral("Integer-pixel search"));
    EXPECT_TRUE(w.timingLabel->text().isEmpty());
    EXPECT_EQ(w.progressBar->value(), 100);
    w.onComputationProgress(-5, QStringLiteral("Preparing regions of interest"));
    EXPECT_TRUE(w.timingLabel->text().isEmpty());
    EXPECT_EQ(w.progressBar->value(), 0);

    // An empty failure message falls back to "Computation error.", and the box carries the CUDA
    // title.
    w.onComputationFailed(QString(), QString());
    EXPECT_EQ(session.status(), QStringLiteral("Computation error."));
    EXPECT_EQ(session.boxes.last(), QStringLiteral("CUDA: Computation error."));
}

// A stage may send no line for minutes (the crack engine's later rounds do not):
// the clock the user reads must move on all the same, and stop with the run.
RUN_TEST(WorkerSlots, TheRunsClockMovesOnWhileAStageSaysNothing) {
    // The run state is set by hand, without a worker, so only the window's own clock can move the
    // label.
    WindowTestSession session;
    MainWidget& w = session.w();
    w.runInProgress = true;
    w.runTimer.start();
    w.setComputationRunning(true);
    w.onComputationProgress(42, QStringLiteral("Subpixel refinement|||Elapsed: 0s | Remaining: 1m 0s"));
    EXPECT_EQ(w.timingLabel->text(), QStringLiteral("Elapsed: 0s | Remaining: 1m 0s"));
    // However late a loaded machine lets the timer fire, the two readings move together.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return w.timingLabel->text() != QStringLiteral("Elapsed: 0s | Remaining: 1m 0s"); }, 10000));
    const QRegularExpressionMatch moved =
        QRegularExpression(QStringLiteral("^Elapsed: (\\d+)s \\| Remaining: (\\d+)s$")).match(w.timingLabel->text());
    ASSERT_TRUE(moved.hasMatch()) << w.timingLabel->text().toStdString();
    EXPECT_GE(moved.captured(1).toInt(), 1);
    // The label counts elapsed time up and remaining time down from the last line received, so
    // their sum stays at 60: three seconds later it reads "Elapsed: 3s | Remaining: 57s".
    EXPECT_EQ(moved.captured(1).toInt() + moved.captured(2).toInt(), 60) << w.timingLabel->text().toStdString();
    EXPECT_EQ(session.status(), QStringLiteral("Subpixel refinement"));

    // The next computation of the run starts from its own first line, not the last one's.
    w.setComputationRunning(false);
    w.setComputationRunning(true);
    const QString shown = w.timingLabel->text();
    QTest::qWait(1200);
    EXPECT_EQ(w.timingLabel->text(), shown);
    w.setComputationRunning(false);
    w.runInProgress = false;
}

// A result delivered when no run is in progress: it is not stored, though its summary still
// reaches the status line.
RUN_TEST(WorkerSlots, AResultOutsideARunIsDropped) {
    Run run({{1.3, -0.7}, {0.4, 0.2}});
    MainWidget& w = run.w();
    // Selecting the second row makes a state current, so a stored result would have had a place to
    // go.
    w.deformedList->setCurrentRow(1);
    ComputationResult stray;
    auto field = std::make_shared<PixelDisplacementResult>();
    field->gridWidth = field->gridHeight = 1;
    field->dispX = field->dispY = {5.0f};
    stray.displacements = field;
    stray.shapeFunctionName = QStringLiteral("Translations");
    w.onComputationFinished(stray);
    EXPECT_TRUE(w.results.empty());
    // The stray result's own summary, with its default zero registration and its 1×1 grid, shows
    // in the status line.
    EXPECT_TRUE(run.status().startsWith(QStringLiteral("Rigid \u0394x=0 \u0394y=0 (\u03c1=0) | Translations 1 x 1")))
        << run.status().toStdString();
    EXPECT_FALSE(w.shownDisplacements);
    EXPECT_TRUE(w.computeButton->isEnabled());
}

// "Remaining" speaks of the run under way: Stop, a failure or the end take it away,
// and lines the worker sent before it saw the Stop do not bring it back.
RUN_TEST(WorkerSlots, AnEstimateEndsWithItsRun) {
    WindowTestSession session;
    MainWidget& w = session.w();
    // Sets up a run by hand and feeds one progress line with an estimate, which must appear before
    // the end cases are checked.
    const auto startRun = [&] {
        w.runInProgress = true;
        w.runTimer.start();
        w.setComputationRunning(true);
        w.onComputationProgress(40, QStringLiteral("Subpixel refinement|||Elapsed: 2s | Remaining: 18s"));
        ASSERT_TRUE(w.timingLabel->text().contains(QStringLiteral("Remaining")));
    };
    startRun();
    // Stop clears the estimate at once and shows "Stopping...".
    w.onStopComputation();
    EXPECT_EQ(session.status(), QStringLiteral("Stopping..."));
    EXPECT_TRUE(w.timingLabel->text().isEmpty()) << w.timingLabel->text().toStdString();
    // A line the worker sent before it saw the Stop changes neither the status nor the timing.
    w.onComputationProgress(45, QStringLiteral("Subpixel refinement|||Elapsed: 2s | Remaining: 17s"));
    EXPECT_EQ(session.status(), QStringLiteral("Stopping..."));
    EXPECT_TRUE(w.timingLabel->text().isEmpty()) << w.timingLabel->text().toStdString();
    // After one second the label is still empty: the ticking stopped with Stop, not only the text.
    QTest::qWait(1100);
    EXPECT_TRUE(w.timingLabel->text().isEmpty()) << "the run's clock stopped with it";
    w.onComputationCancelled();
    EXPECT_EQ(session.status(), QStringLiteral("Computation cancelled."));
    EXPECT_TRUE(w.timingLabel->text().isEmpty());

    // The next run estimates again, and a failure ends its estimate as Stop did.
    startRun();
    w.onComputationFailed(QStringLiteral("Out of device memory."), QString());
    EXPECT_EQ(session.status(), QStringLiteral("Out of device memory."));
    EXPECT_TRUE(w.timingLabel->text().isEmpty()) << w.timingLabel->text().toStdString();
}

// A per-tile run correlates its pairs one after another: the time left is the
// pair's own and that of every pair after it.
RUN_TEST(WorkerSlots, APerTileRunEstimatesOverThePairsStillToDo) {
    // Three tile pairs in the queue. The remaining time is the current pair's estimate plus one
    // pair's duration for each pair after it.
    WindowTestSession session;
    MainWidget& w = session.w();
    w.mosaicSwitch->setChecked(true);
    w.perTileMode = true;
    w.batchQueue.resize(3);
    w.runInProgress = true;
    w.runTimer.start();
    // The first pair: each of the two after it is taken as long as this one (10 s).
    w.batchIndex = 0;
    w.runImageStartMs = 0;
    w.setComputationRunning(true);
    w.onComputationProgress(50, QStringLiteral("Tile pair 1/3 - Subpixel refinement|||Elapsed: 0s | Remaining: 10s"));
    EXPECT_EQ(w.timingLabel->text(), QStringLiteral("Elapsed: 0s | Remaining: 30s"));
    // The second: the first took 20 s, and one pair is left after it.
    w.batchIndex = 1;
    w.runImageStartMs = 20000;
    w.onComputationProgress(50, QStringLiteral("Tile pair 2/3 - Subpixel refinement|||Elapsed: 0s | Remaining: 10s"));
    EXPECT_EQ(w.timingLabel->text(), QStringLiteral("Elapsed: 0s | Remaining: 30s"));
    // The last pair has only its own time left.
    w.batchIndex = 2;
    w.onComputationProgress(50, QStringLiteral("Tile pair 3/3 - Subpixel refinement|||Elapsed: 0s | Remaining: 10s"));
    EXPECT_EQ(w.timingLabel->text(), QStringLiteral("Elapsed: 0s | Remaining: 10s"));
    // The state set by hand is undone so the window closes idle.
    w.setComputationRunning(false);
    w.runInProgress = false;
    w.batchQueue.clear();
}

// A box raised while Stop is shown (a question in the middle of a run) must
// not hide it: once the box is answered, Stop is where the user looks for it.
// Boxes of an idle window stay centred on it.
RUN_TEST(BusyWindow, ABoxRaisedWhileStopIsShownLeavesItInSight) {
    // The window is placed at the origin and shown, so the box position can be compared with
    // Stop's screen position.
    WindowTestSession session;
    MainWidget& w = session.w();
    w.resize(800, 600);
    w.move(0, 0);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QRect box;
    // Called while a box is open: the events let the box take its place, then its frame is
    // recorded.
    session.whileBoxOpen = [&] {
        // The box takes its place once it is shown.
        QCoreApplication::processEvents();
        if (QWidget* modal = QApplication::activeModalWidget())
            box = modal->frameGeometry();
    };
    QStringList lines;
    // 22 lines make the box tall enough to cover Stop if it were centred on the window.
    for (int i = 1; i <= 22; ++i)
        lines << QStringLiteral("Line %1 of a long question raised in the middle of a run").arg(i);
    const QString text = lines.join(QLatin1Char('\n'));
    {
        // BusyScope shows Stop for its lifetime; the box raised inside must leave Stop's rectangle
        // free.
        const BusyScope busy(&w, true);
        ASSERT_TRUE(w.stopButton->isVisible());
        showMessage(&w, QStringLiteral("Question"), text);
        const QRect stop(w.stopButton->mapToGlobal(QPoint(0, 0)), w.stopButton->size());
        ASSERT_FALSE(box.isEmpty());
        EXPECT_FALSE(box.intersects(stop)) << "box " << box.x() << "," << box.y() << " " << box.width() << "x"
                                           << box.height() << ", Stop at " << stop.x() << "," << stop.y();
    }
    // Outside the scope Stop is hidden again, and the box goes back to the window's centre, within
    // 4 px.
    ASSERT_FALSE(w.stopButton->isVisible());
    box = QRect();
    showMessage(&w, QStringLiteral("Question"), text);
    ASSERT_FALSE(box.isEmpty());
    const QPoint centre = w.frameGeometry().center();
    EXPECT_LE((box.center() - centre).manhattanLength(), 4);
}

// The jet table has 256 entries. Inside [0, 1], 0 maps to entry 0, 0.5 to 128 and 1 to 255; NaN
// gets the hole colour, and values outside the range clamp to the end colours.
TEST(ResultRendering, ColoursFollowTheRangeAndHolesAreGrey) {
    const float nan = std::nanf("");
    const QImage image = createColormapImage({0.0f, 0.5f, 1.0f, nan, 7.0f, -3.0f}, 6, 1, 0.0f, 1.0f);
    const QRgb* jet = jetLut();
    EXPECT_EQ(image.pixel(0, 0), jet[0]);
    EXPECT_EQ(image.pixel(1, 0), jet[128]);
    EXPECT_EQ(image.pixel(2, 0), jet[255]);
    EXPECT_EQ(image.pixel(3, 0), kHoleColor);
    EXPECT_EQ(image.pixel(4, 0), jet[255]) << "above the range: the last colour";
    EXPECT_EQ(image.pixel(5, 0), jet[0]);
    // No usable range: the data's own extremes.
    const QImage own = createColormapImage({2.0f, 4.0f}, 2, 1, 1.0f, 1.0f);
    EXPECT_EQ(own.pixel(0, 0), jet[0]);
    EXPECT_EQ(own.pixel(1, 0), jet[255]);
    EXPECT_EQ(createColormapImage({nan, nan}, 2, 1, 0.0f, 1.0f).pixel(1, 0), kHoleColor);

    // 4096×1024 is drawn at half size, 2048×512, each view pixel covering 2 cells; a 2048×2048
    // field is drawn as it is, even when all of it is NaN.
    const std::vector<float> wide(4096u * 1024u, 1.0f);
    const auto [reduced, cells] = createColormapImageForDisplay(wide, 4096, 1024, 0.0f, 2.0f);
    EXPECT_EQ(reduced.size(), QSize(2048, 512));
    EXPECT_DOUBLE_EQ(cells, 2.0);
    EXPECT_EQ(createColormapImageForDisplay(std::vector<float>(2048u * 2048u, nan), 2048, 2048, 0, 1).second, 1.0);
}

// The cell is the view point divided by the scale, minus the offset: (101/0.5 − 10, 40/0.5 − 5) =
// (192, 75). At scale 1 with offset (5, 0), x = 3 − 5 is negative, so no cell.
TEST(ResultRendering, AViewPixelMapsToOneCellForReadOutsAndProfiles) {
    EXPECT_EQ(resultCellAt(QPoint(101, 40), 0.5, QPoint(10, 5), 400, 200), QPoint(192, 75));
    EXPECT_EQ(resultCellAt(QPoint(101, 40), 1.0, QPoint(), 400, 200), QPoint(101, 40));
    EXPECT_FALSE(resultCellAt(QPoint(3, 3), 1.0, QPoint(5, 0), 400, 200));
    // A grid larger than a display image is shown reduced: its scale reads the
    // same way as a canvas's.
    std::vector<float> field(4096u * 16u);
    // Each cell holds its column index, so a value names the column it came from.
    for (std::size_t i = 0; i < field.size(); ++i)
        field[i] = static_cast<float>(i % 4096u);
    const ResultImage shown = renderResultField(field, 4096, 16, 0.0f, 4096.0f, kJetColorMap, std::nullopt);
    // A 4096-wide grid is shown reduced to half scale; view pixel (1000, 3) then reads cell (2000,
    // 6).
    EXPECT_DOUBLE_EQ(shown.scale, 0.5);
    EXPECT_EQ(resultCellAt(QPoint(1000, 3), shown.scale, shown.offset, 4096, 16), QPoint(2000, 6));
    double length = 0.0;
    // Ten view pixels at half scale span 20 cells, and the profile's first value is the column the
    // read-out names, about 2000.
    const std::vector<float> along =
        sampleLineProfile(field, 4096, 16, shown.scale, shown.offset, QPointF(1000, 2), QPointF(1010, 2), length);
    ASSERT_FALSE(along.empty());
    EXPECT_NEAR(along.front(), 2000.0f, 1.0f) << "the profile starts at the cell the read-out names";
    EXPECT_NEAR(length, 20.0, 0.5);
}

// One run, then the read-out, the colour and the line profile of one cell, first on the grid and
// then on the whole-image canvas.
RUN_TEST(ResultViews, ReadOutsAndProfilesShowTheFieldInGridAndFullImagePlacement) {
    Run run({{1.3, -0.7}});
    MainWidget& w = run.w();
    run.compute();
    ASSERT_EQ(w.results.size(), 1u);
    const PixelDisplacementResult& d = *w.shownDisplacements;
    // On the grid placement the view image has one pixel per grid point.
    ASSERT_EQ(w.uxView->image().size(), QSize(d.gridWidth, d.gridHeight));
    EXPECT_GE(w.mainTabs->indexOf(w.displacementsPage), 0);
    const QPoint cell(d.gridWidth / 2, d.gridHeight / 2);
    const float value = d.dispX[static_cast<std::size_t>(cell.y() * d.gridWidth + cell.x())];
    const auto readout = w.displacementInspectValue(0, cell);
    ASSERT_TRUE(readout);
    // The read-out formats the value with the locale, six significant digits, followed by the cell
    // coordinates.
    EXPECT_EQ(readout->status, QStringLiteral("Ux : %1  (x=%2, y=%3)")
                                   .arg(QLocale().toString(double(value), 'g', 6))
                                   .arg(cell.x())
                                   .arg(cell.y()));
    // The colour under that pixel is the value's place in the shown range.
    const float t = (value - w.current.minUx) / (w.current.maxUx - w.current.minUx);
    EXPECT_EQ(QColor(w.uxView->image().pixel(cell)).rgb(), jetColor(t) | 0xff000000u);

    // On the whole-image canvas the same cell lies further in.
    w.saveFullImageCheck->setChecked(true);
    // With the full-image option on, the views are redrawn on the reference's canvas, so cells
    // move in by the placement offset.
    w.refreshDisplacementImages(true);
    ASSERT_GT(w.resultPlacementOffset.x(), 0);
    const QPoint shifted = cell + w.resultPlacementOffset;
    const auto placed = w.displacementInspectValue(0, shifted);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->status, readout->status);
    // A four-pixel profile along x from the same cell starts at exactly the read-out value.
    const auto line = w.displacementLineProfile(0, QPointF(shifted), QPointF(shifted + QPoint(4, 0)));
    ASSERT_TRUE(line.valid);
    EXPECT_EQ(line.label, QStringLiteral("Ux"));
    EXPECT_FLOAT_EQ(line.values.front(), value);
}

// Three states, with full-image files, browsed by the slider: held ones come from memory, the
// others from their files, each on the grid it was computed on.
RUN_TEST(ResultViews, StatesLoadFromMemoryOrFromTheirFilesWithTheirOwnGeometry) {
    const std::vector<Shift> shifts{{1.3, -0.7}, {2.6, 1.1}, {-1.8, 0.4}};
    Run run(shifts);
    MainWidget& w = run.w();
    w.saveFullImageCheck->setChecked(true);
    run.compute();
    ASSERT_EQ(w.results.size(), 3u);
    // Three results give a slider from 0 to 2, and the last one is shown when the run ends.
    EXPECT_EQ(w.displacementSlider->maximum(), 2);
    EXPECT_TRUE(w.displacementSlider->isEnabled());
    EXPECT_EQ(w.displacementStepLabel->text(), QStringLiteral("Step 3 / 3  \u2014  state_3"));

    // State 1 is still in memory, so the status says cache.
    w.displacementSlider->setValue(0);
    EXPECT_EQ(run.status(), QStringLiteral("Result loaded from cache for state_1"));
    const std::vector<float> computed = w.results[1].displacements->dispX;
    const float rigid = w.results[1].rigid.shiftX;

    // The files are full-image rasters; the controls have changed since. The
    // state comes back on its own grid, with its shift.
    w.results[1].displacements = emptyPixelDisplacementResult();
    w.spacingXSpin->setValue(5);
    w.displacementSlider->setValue(1);
    EXPECT_EQ(run.status(), QStringLiteral("Result loaded: state_2 (2/3)"));
    ASSERT_EQ(w.shownDisplacements->dispX.size(), computed.size());
    // Only measured points are compared; NaN cells stay NaN in both.
    for (std::size_t k = 0; k < computed.size(); ++k) {
        if (std::isfinite(computed[k])) {
            EXPECT_FLOAT_EQ(w.shownDisplacements->dispX[k], computed[k]) << k;
        }
    }
    EXPECT_EQ(w.results[1].rigid.shiftX, rigid);
    // The label reads in the sense of the maps: state 2 moved by (2.6, 1.1).
    EXPECT_EQ(w.rigidShiftLabel->text(), QStringLiteral("Rigid body shift: dx = 3 px, dy = 1 px"));

    // The geometry travels with the project file.
    const ProjectParameters saved = run.saved();
    ASSERT_EQ(saved.resultCache.size(), 3u);
    ASSERT_TRUE(saved.resultCache[1].geometry);
    // The stored geometry must match the window's record, its step of 8 included, whatever the
    // controls show now.
    EXPECT_EQ(*saved.resultCache[1].geometry, w.results[1].geometry);
    EXPECT_EQ(saved.resultCache[1].geometry->stepX, 8);

    // An older project keeps its crack maps in "rupture".
    const auto& d = *w.results[2].displacements;
    QDir(run.folder).mkpath(QStringLiteral("rupture"));
    // Both openings read 0.5 everywhere, so the intensity rebuilt from them is √(0.5² + 0.5²) ≈
    // 0.707.
    const std::vector<float> zeros(static_cast<std::size_t>(d.gridWidth) * d.gridHeight, 0.5f);
    for (const char* suffix : {"_cox", "_coy", "_alpha", "_beta"}) {
        QString error;
        ASSERT_TRUE(writeFloatTiff(run.folder + QStringLiteral("/rupture/state_3") + QLatin1String(suffix) +
                                       QStringLiteral(".tif"),
                                   d.gridWidth, d.gridHeight, zeros, error, {}));
    }
    // State 3 is emptied so the crack maps can only come from the lowercase folder.
    w.results[2] = ComputationResult();
    w.displacementSlider->setValue(2);
    EXPECT_TRUE(w.current.hasFracture);
    EXPECT_FLOAT_EQ(w.fractureField(2)[0], std::hypot(0.5f, 0.5f)) << "intensity from the two openings";

    // A state not computed yet.
    w.results[0] = ComputationResult();
    QFile::remove(run.resultFile(QStringLiteral("state_1"), "_ux"));
    w.displacementSlider->setValue(0);
    EXPECT_EQ(run.status(), QStringLiteral("En attente du calcul pour state_1..."));
    EXPECT_TRUE(w.uxView->image().isNull());
}

// Ranges on two states: a typed one, the automatic one, and one applied to all; each state keeps
// its own.
RUN_TEST(ResultViews, RangesAreAutomaticTypedOrAppliedToAllAndKeptPerState) {
    Run run({{1.3, -0.7}, {2.6, 1.1}});
    MainWidget& w = run.w();
    run.compute();
    ASSERT_EQ(w.shownResultIndex, 1);
    const float autoLow = w.current.minUx, autoHigh = w.current.maxUx;
    ASSERT_LT(autoLow, autoHigh);

    // A typed range is marked manual on the shown result and labelled as typed.
    w.onDisplacementHistogramRangeEdited(0, -5.0f, 5.0f);
    EXPECT_EQ(w.displacementMinMaxLabels[0]->text(), QStringLiteral("Min : -5    Max : 5"));
    EXPECT_EQ(w.results[1].minUx, -5.0f);
    EXPECT_TRUE(w.results[1].display.manualUx);
    // A range of zero width is ignored, and the earlier one stays.
    w.onDisplacementHistogramRangeEdited(0, 3.0f, 3.0f);
    EXPECT_EQ(w.current.minUx, -5.0f) << "an empty range is refused";

    // Each state keeps its own range.
    w.displacementSlider->setValue(0);
    EXPECT_NE(w.current.minUx, -5.0f);
    w.displacementSlider->setValue(1);
    EXPECT_EQ(w.current.minUx, -5.0f);

    // Auto-scale brings back exactly the range computed at the end of the run and clears the
    // manual mark.
    w.onDisplacementAutoScale(0);
    EXPECT_EQ(w.current.minUx, autoLow);
    EXPECT_EQ(w.current.maxUx, autoHigh);
    EXPECT_FALSE(w.results[1].display.manualUx);

    // The Uy histogram's selection is copied to every result and marked manual, with Ux left as it
    // was.
    w.displacementHistograms[1]->setRange(-1.0f, 2.0f);
    const float uxBefore = w.results[0].minUx;
    w.applyDisplacementRangeToAll(1);
    EXPECT_EQ(run.status(), QStringLiteral("Range Uy applied to all images."));
    for (const ComputationResult& record : w.results) {
        EXPECT_EQ(record.minUy, w.displacementHistograms[1]->selectionMin());
        EXPECT_TRUE(record.display.manualUy);
    }
    EXPECT_EQ(w.results[0].minUx, uxBefore) << "Ux untouched";
}

// Nine results touched in order 0 to 8: the six newest stay in memory, and an older one leaves
// only when its files exist to read it back.
RUN_TEST(ResultViews, OnlyResultsThatCanBeReadBackLeaveMemory) {
    WindowTestSession session;
    MainWidget& w = session.w();
    for (int i = 0; i < 9; ++i) {
        LoadedImage image;
        image.path = session.folder + QStringLiteral("/s%1.tif").arg(i);
        w.deformedImages.push_back(image);
    }
    w.results.resize(9);
    auto field = std::make_shared<PixelDisplacementResult>();
    field->gridWidth = field->gridHeight = 2;
    field->dispX = field->dispY = {1.0f, 2.0f, 3.0f, 4.0f};
    QDir(session.folder).mkpath(kDisplacementsFolder);
    // All nine share one field object, so emptying it for one result would show on all; the checks
    // below depend on each result dropping its own pointer's data.
    for (int i = 0; i < 9; ++i) {
        w.results[static_cast<std::size_t>(i)].displacements = field;
        w.results[static_cast<std::size_t>(i)].rigid.shiftX = 2.0f;
        // Only the even states have their files.
        if (i % 2 == 0)
            for (const char* suffix : {"_ux", "_uy"}) {
                QString error;
                writeFloatTiff(resultFilePath(session.folder, kDisplacementsFolder, QStringLiteral("s%1").arg(i),
                                              QString::fromLatin1(suffix)),
                               2, 2, field->dispX, error, {});
            }
        // Touching marks the result as just used, which is what decides the six held ones.
        w.touchResultCache(i);
    }
    // Six newest kept (3..8); of the older ones only those on disk went.
    EXPECT_TRUE(w.results[0].displacements->dispX.empty());
    EXPECT_FALSE(w.results[1].displacements->dispX.empty()) << "no file to read it back from";
    EXPECT_TRUE(w.results[2].displacements->dispX.empty());
    for (int i = 3; i < 9; ++i)
        EXPECT_FALSE(w.results[static_cast<std::size_t>(i)].displacements->dispX.empty()) << i;
    // The rigid shift is kept in the record, since no field file holds it.
    EXPECT_EQ(w.results[0].rigid.shiftX, 2.0f) << "the shift is no file's: it stays";
}

// The held set follows the images when the list is reordered, not the indices they had.
RUN_TEST(ResultViews, TheResultsLookedAtLastStayInMemoryThroughAnEditOfTheList) {
    WindowTestSession session;
    MainWidget& w = session.w();
    QDir(session.folder).mkpath(kDisplacementsFolder);
    const auto field = [] {
        auto values = std::make_shared<PixelDisplacementResult>();
        values->gridWidth = values->gridHeight = 2;
        values->dispX = values->dispY = {1.0f, 2.0f, 3.0f, 4.0f};
        return values;
    };
    // Nine images s0..s8 whose fields are all in the folder, looked at in list order: s3..s8 are held.
    w.deformedImages.resize(9);
    w.results.resize(9);
    for (int i = 0; i < 9; ++i) {
        const QString name = QStringLiteral("s%1").arg(i);
        w.deformedImages[std::size_t(i)].path = session.folder + QLatin1Char('/') + name + QStringLiteral(".tif");
        for (const char* suffix : {"_ux", "_uy"}) {
            QString error;
            writeFloatTiff(resultFilePath(session.folder, kDisplacementsFolder, name, QString::fromLatin1(suffix)), 2,
                           2, field()->dispX, error, {});
        }
        w.results[std::size_t(i)].displacements = field();
        w.touchResultCache(i);
    }

    // s8 goes to the top of the list and s0, now second, is read back: the oldest held, s3, leaves for it, not s8.
    w.onDeformedRowsMoved(8, 8, 0);
    w.results[1].displacements = field();
    w.touchResultCache(1);
    const QStringList held = {QStringLiteral("s8"), QStringLiteral("s0"), QStringLiteral("s4"), QStringLiteral("s5"),
                              QStringLiteral("s6"), QStringLiteral("s7")};
    // Checked by image name through each index, so a cache that followed indices instead of images
    // shows up as the wrong name held.
    for (std::size_t i = 0; i < w.results.size(); ++i) {
        const QString name = QFileInfo(w.deformedImages[i].path).completeBaseName();
        EXPECT_EQ(!w.results[i].displacements->dispX.empty(), held.contains(name)) << name.toStdString();
    }
}

namespace {

// A 2×2 field with values 1 to 4, shared by the eviction tests.
std::shared_ptr<PixelDisplacementResult> twoByTwoDisplacements() {
    auto field = std::make_shared<PixelDisplacementResult>();
    field->gridWidth = field->gridHeight = 2;
    field->dispX = field->dispY = {1.0f, 2.0f, 3.0f, 4.0f};
    return field;
}

// 2×2 crack maps with every range field filled, so each one counts as held until it is dropped.
std::shared_ptr<FractureResult> twoByTwoCrackMaps() {
    auto cracks = std::make_shared<FractureResult>();
    cracks->gridWidth = cracks->gridHeight = 2;
    for (int f : kFractureRangeFields)
        cracks->fields[static_cast<std::size_t>(f)] = {0.5f, 1.0f, 1.5f, 2.0f};
    return cracks;
}

}  // namespace

// A run whose write of one crack map failed told so, but the maps it held went from memory with the others on
// disk: read back, the result had no crack maps, or lacked the one not written.
RUN_TEST(ResultViews, CrackMapsLeaveMemoryOnlyWhenEachCanBeReadBack) {
    // Ten results with crack maps; touching all of them keeps 4 to 9, so only 0 to 3 may leave,
    // depending on which crack file each lacks.
    WindowTestSession session;
    MainWidget& w = session.w();
    constexpr int kCount = 10;
    const auto field = twoByTwoDisplacements();
    const auto cracks = twoByTwoCrackMaps();
    QDir(session.folder).mkpath(kDisplacementsFolder);
    QDir(session.folder).mkpath(kFractureFolder);
    // The file each of the four oldest lacks: none, a map the reader needs, a map it would leave empty, and the
    // intensity it rebuilds from the openings.
    const char* missing[] = {"", "_coy", "_cristangle", "_intensity"};
    w.results.resize(kCount);
    for (int i = 0; i < kCount; ++i) {
        LoadedImage image;
        image.path = session.folder + QStringLiteral("/s%1.tif").arg(i);
        w.deformedImages.push_back(image);
        const QString base = QStringLiteral("s%1").arg(i);
        ComputationResult& result = w.results[static_cast<std::size_t>(i)];
        result.displacements = field;
        result.fracture = cracks;
        result.hasFracture = true;
        QString error;
        for (const char* suffix : {"_ux", "_uy"})
            ASSERT_TRUE(writeFloatTiff(resultFilePath(session.folder, kDisplacementsFolder, base,
                                                      QString::fromLatin1(suffix)),
                                       2, 2, field->dispX, error, {}));
        // For the first four results the suffix listed as missing is skipped; the empty entry of
        // result 0 matches no suffix, so it gets every file.
        for (const char* suffix : kFractureSuffixes) {
            if (i >= 4 || std::strcmp(suffix, missing[i]) != 0) {
                ASSERT_TRUE(writeFloatTiff(resultFilePath(session.folder, kFractureFolder, base,
                                                          QString::fromLatin1(suffix)),
                                           2, 2, cracks->fields[0], error, {}));
            }
        }
    }
    for (int i = 0; i < kCount; ++i)
        w.touchResultCache(i);
    // A result counts as held when its x opening is still in memory.
    const auto held = [&](int i) {
        return !w.results[static_cast<std::size_t>(i)].fracture->fields[FractureResult::OpeningX].empty();
    };
    // Result 0 has all its files and leaves; 1 and 2 lack files the reader needs and stay; 3 lacks
    // only the intensity, which the reader rebuilds, and leaves.
    EXPECT_FALSE(held(0));
    EXPECT_TRUE(held(1)) << "the crack maps would not come back";
    EXPECT_TRUE(held(2)) << "the relative angle would not come back";
    EXPECT_FALSE(held(3)) << "the intensity is rebuilt from the openings";
}

// A result left memory when a file stood at each of its names, followed by its path: a link to a file elsewhere, a
// file of the user's, or a crack folder that is a link passed for the result, which then came back as what they held,
// or not at all.
RUN_TEST(ResultViews, OnlyFilesOfOursInTheProjectLetAResultLeaveMemory) {
    // Results 0 to 3 are older than the six kept; each of 1 to 3 has one name that is not a file
    // of ours in the project.
    WindowTestSession session;
    MainWidget& w = session.w();
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    constexpr int kCount = 10;
    const auto field = twoByTwoDisplacements();
    const auto cracks = twoByTwoCrackMaps();
    QDir(session.folder).mkpath(kDisplacementsFolder);
    // The crack maps of s3 lie in another folder, which the project's crack folder links to.
    QDir(elsewhere.path()).mkpath(kFractureFolder);
    // The project's crack folder is a link into the temporary folder, so s3's maps exist at their
    // names but lie outside the project.
    ASSERT_TRUE(QFile::link(elsewhere.path() + QLatin1Char('/') + kFractureFolder,
                            session.folder + QLatin1Char('/') + kFractureFolder));
    w.results.resize(kCount);
    QString error;
    for (int i = 0; i < kCount; ++i) {
        const QString base = QStringLiteral("s%1").arg(i);
        LoadedImage image;
        image.path = session.folder + QLatin1Char('/') + base + QStringLiteral(".tif");
        w.deformedImages.push_back(image);
        ComputationResult& result = w.results[static_cast<std::size_t>(i)];
        result.displacements = field;
        for (const char* suffix : {"_ux", "_uy"})
            ASSERT_TRUE(writeFloatTiff(resultFilePath(session.folder, kDisplacementsFolder, base,
                                                      QString::fromLatin1(suffix)),
                                       2, 2, field->dispX, error, {}));
    }
    // s1's u_x is a link to a field of ours outside the project; s2's u_y is a file of the user's.
    const QString s1ux = resultFilePath(session.folder, kDisplacementsFolder, QStringLiteral("s1"), QStringLiteral("_ux"));
    const QString outside = elsewhere.path() + QStringLiteral("/other_ux.tif");
    ASSERT_TRUE(writeFloatTiff(outside, 2, 2, field->dispY, error, {}));
    ASSERT_TRUE(QFile::remove(s1ux));
    ASSERT_TRUE(QFile::link(outside, s1ux));
    // s2's u_y holds plain text of the user's under the result's name.
    QFile users(resultFilePath(session.folder, kDisplacementsFolder, QStringLiteral("s2"), QStringLiteral("_uy")));
    ASSERT_TRUE(users.open(QIODevice::WriteOnly | QIODevice::Truncate));
    users.write("notes of mine");
    users.close();
    w.results[3].fracture = cracks;
    w.results[3].hasFracture = true;
    for (const char* suffix : kFractureSuffixes)
        ASSERT_TRUE(writeFloatTiff(resultFilePath(elsewhere.path(), kFractureFolder, QStringLiteral("s3"),
                                                  QString::fromLatin1(suffix)),
                                   2, 2, cracks->fields[0], error, {}));

    for (int i = 0; i < kCount; ++i)
        w.touchResultCache(i);
    // Only s0, whose files are all the project's own, may leave memory.
    EXPECT_TRUE(w.results[0].displacements->dispX.empty()) << "its files are the project's own";
    EXPECT_FALSE(w.results[1].displacements->dispX.empty()) << "u_x would be read through the link";
    EXPECT_FALSE(w.results[2].displacements->dispX.empty()) << "u_y would be the user's file";
    EXPECT_FALSE(w.results[3].fracture->fields[FractureResult::OpeningX].empty())
        << "the crack maps would be read from the folder linked to";
}

// A result's fields were read back by their paths: a link at a result's name showed the field it leads to as the
// state's, and once the project folder was moved, another folder put at its path showed its own fields.
RUN_TEST(ResultViews, AResultIsReadBackOnlyFromItsOwnFilesInTheFolderHeld) {
    // loadDisplacementFromFiles reads one state's fields into the given record and returns whether
    // it could.
    WindowTestSession session;
    MainWidget& w = session.w();
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const auto field = twoByTwoDisplacements();
    QString error;
    // Writes both components of a base name in the given folder, creating its displacements
    // subfolder.
    const auto writeResult = [&](const QString& folder, const QString& base) {
        QDir(folder).mkpath(kDisplacementsFolder);
        for (const char* suffix : {"_ux", "_uy"})
            ASSERT_TRUE(writeFloatTiff(resultFilePath(folder, kDisplacementsFolder, base, QString::fromLatin1(suffix)),
                                       2, 2, field->dispX, error, {}));
    };
    w.results.resize(2);
    for (int i = 0; i < 2; ++i) {
        const QString base = QStringLiteral("s%1").arg(i);
        LoadedImage image;
        image.path = session.folder + QLatin1Char('/') + base + QStringLiteral(".tif");
        w.deformedImages.push_back(image);
        writeResult(session.folder, base);
    }
    // s1's u_x is a link to a field of ours elsewhere.
    writeResult(elsewhere.path(), QStringLiteral("other"));
    const QString s1ux = resultFilePath(session.folder, kDisplacementsFolder, QStringLiteral("s1"), QStringLiteral("_ux"));
    ASSERT_TRUE(QFile::remove(s1ux));
    ASSERT_TRUE(QFile::link(resultFilePath(elsewhere.path(), kDisplacementsFolder, QStringLiteral("other"),
                                           QStringLiteral("_ux")),
                            s1ux));
    PixelDisplacementResult read;
    // s0's own files are read back with their values.
    EXPECT_TRUE(w.loadDisplacementFromFiles(0, read));
    EXPECT_EQ(read.dispX, field->dispX);
    // s1's u_x is a link, so the read is refused as a whole.
    EXPECT_FALSE(w.loadDisplacementFromFiles(1, read)) << "u_x would be read through the link";

    // The project moved away, and a copy of it put at its former path.
    const QString moved = session.folder + QStringLiteral("_moved");
    ASSERT_TRUE(QDir().rename(session.folder, moved));
    writeResult(session.folder, QStringLiteral("s0"));
    EXPECT_FALSE(w.loadDisplacementFromFiles(0, read)) << "the fields of the folder now at its path would be read";
    ASSERT_TRUE(QDir(session.folder).removeRecursively());
    ASSERT_TRUE(QDir().rename(moved, session.folder));
    // Once the real folder is back at its path, reading works again.
    EXPECT_TRUE(w.loadDisplacementFromFiles(0, read)) << "back at its path, the folder held is read again";
}

namespace {

}  // namespace

// A second window on the same machine, as when the program is started again.
std::unique_ptr<MainWidget> MainWidgetRunTestAccess::reopen(const QString& folder) {
    // Opens the folder's parameters.json in a new window; its boxes reach the session's list, as
    // the tests that reopen check.
    auto window = std::make_unique<MainWidget>();
    window->loadParametersFromFile(folder + QStringLiteral("/parameters.json"));
    return window;
}

namespace {

// Writes a float TIFF of one value; a fatal assertion inside this void helper ends only the
// helper.
void writeConstantField(const QString& path, int width, int height, float value) {
    QString error;
    ASSERT_TRUE(writeFloatTiff(path, width, height,
                               std::vector<float>(static_cast<std::size_t>(width) * height, value), error, {}))
        << error.toStdString();
}

}  // namespace

// A project with a mask, a region, a changed search and hand-written strains is reopened; every
// input, setting and result must come back.
RUN_TEST(OpenProject, AProjectComesBackWithItsInputsSettingsAndResults) {
    Run run({{1.3, -0.7}, {2.6, 1.1}});
    MainWidget& w = run.w();
    w.useMaskCheck->setChecked(true);
    // A white mask the size of the images.
    QImage mask(kSize, kSize, QImage::Format_Grayscale8);
    mask.fill(255);
    run.chosen = {run.saveImage(QStringLiteral("mask.png"), mask)};
    w.onSelectMask();
    w.referenceView->setRoi(QRect(8, 8, 140, 140));
    w.searchLeftSpin->setValue(7);
    run.compute();
    ASSERT_EQ(w.results.size(), 2u);
    const auto& grid = *w.results[0].displacements;
    // Strain files as the strain computation writes them.
    QDir(run.folder).mkpath(kStrainsFolder);
    // Strain maps for state_1 only, as the strain computation would write them, so the reopen
    // counts one strain result.
    const std::pair<const char*, float> strains[] = {{"_exx", 0.01f}, {"_eyy", 0.02f}, {"_exy", 0.0f},
                                                    {"_e1", 0.3f},   {"_e2", 0.1f},   {"_rotation", 0.0f}};
    for (const auto& [suffix, value] : strains)
        writeConstantField(resultFilePath(run.folder, kStrainsFolder, QStringLiteral("state_1"),
                                          QString::fromLatin1(suffix)),
                           grid.gridWidth, grid.gridHeight, value);
    run.boxes.clear();
    std::unique_ptr<MainWidget> again = MainWidgetRunTestAccess::reopen(run.folder);
    MainWidget& v = *again;
    ASSERT_EQ(run.boxes.size(), 1);
    // The reopen summary counts both displacement results and the one strain set.
    EXPECT_EQ(run.boxes.front(), QStringLiteral("Loading successful: Project loaded successfully!\n\n- Reference "
                                                "image: OK\n- Deformed images: 2\n- Computation parameters: "
                                                "OK\n- Displacement results: 2/2\n- Strain results: 1"));
    EXPECT_EQ(v.referenceImage.path, run.folder + QStringLiteral("/reference.tif"));
    ASSERT_EQ(v.deformedImages.size(), 2u);
    EXPECT_EQ(v.deformedImages[1].path, run.deformed[1]);
    EXPECT_FALSE(v.maskImage.isNull());
    EXPECT_TRUE(v.maskActive);
    // The region is stored in image pixels; scaling the view's region back by the display scale
    // gives the one drawn.
    EXPECT_EQ(scaleRect(v.referenceView->roi(), v.referenceImage.displayScale()), QRect(8, 8, 140, 140));
    EXPECT_EQ(v.windowSizeXSpin->value(), 21);
    EXPECT_EQ(v.searchLeftSpin->value(), 7);
    EXPECT_EQ(v.interpolationCombo->currentIndex(), 2);
    EXPECT_EQ(v.mainTabs->currentWidget(), v.displacementsPage);
    ASSERT_EQ(v.results.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(v.results[i].rigid.shiftX, w.results[i].rigid.shiftX) << i;
        EXPECT_EQ(v.results[i].geometry, w.results[i].geometry) << i;
        // The project file keeps six significant digits.
        EXPECT_NEAR(v.results[i].display.percentileMinUx, w.results[i].display.percentileMinUx,
                    1e-5 * std::fabs(w.results[i].display.percentileMinUx))
            << i;
    }
    // The state shown first is read from its files with its strains.
    ASSERT_TRUE(v.current.hasStrain);
    // From e1 = 0.3 and e2 = 0.1, the value is (0.3 − 0.1)/2 = 0.1, as the comment says.
    EXPECT_FLOAT_EQ(v.current.strains->epsTresca[0], 0.1f) << "half the principal difference, as computed";
    const auto& shown = *v.shownDisplacements;
    ASSERT_EQ(shown.dispX.size(), grid.dispX.size());
    for (std::size_t k = 0; k < grid.dispX.size(); ++k) {
        if (std::isfinite(grid.dispX[k])) {
            EXPECT_FLOAT_EQ(shown.dispX[k], grid.dispX[k]) << k;
        }
    }
    // Moving to state 2 reads its files too, numbered 2 of 2.
    v.displacementSlider->setValue(1);
    EXPECT_EQ(v.statusLabel->fullText(), QStringLiteral("Result loaded: state_2 (2/2)"));
}

// A project copied from a disk blind to case may hold its crack maps in "fracture" or "rupture", which the reader
// takes when "Fracture" has none. The clearing before a run left them there, so a run without crack maps read an
// earlier run's back as its own.
RUN_TEST(OpenProject, CrackMapsInAFolderOfAnotherCaseGoWithTheResultsARunReplaces) {
    // After a first run, crack maps of other runs sit in "fracture" for state_1 and "rupture" for
    // state_2.
    Run run({{1.3, -0.7}, {2.6, 1.1}});
    MainWidget& w = run.w();
    run.compute();
    ASSERT_EQ(w.results.size(), 2u);
    const auto& grid = *w.results[0].displacements;
    QStringList earlier;
    for (const auto& [sub, base] : {std::pair{"fracture", "state_1"}, std::pair{"rupture", "state_2"}}) {
        ASSERT_TRUE(QDir(run.folder).mkpath(QString::fromLatin1(sub)));
        for (const char* suffix : kFractureSuffixes) {
            earlier << resultFilePath(run.folder, QString::fromLatin1(sub), QString::fromLatin1(base),
                                      QString::fromLatin1(suffix));
            writeConstantField(earlier.last(), grid.gridWidth, grid.gridHeight, 0.5f);
        }
    }

    // The second run replaces the results and must take both folders' maps with them.
    run.answer = QMessageBox::Yes;
    run.compute();
    ASSERT_EQ(w.results.size(), 2u);
    for (const QString& file : earlier)
        EXPECT_FALSE(QFileInfo::exists(file)) << file.toStdString();
    std::unique_ptr<MainWidget> again = MainWidgetRunTestAccess::reopen(run.folder);
    MainWidget& v = *again;
    ASSERT_EQ(v.results.size(), 2u);
    // Reopened, neither state may show crack maps, the one shown first or the second.
    EXPECT_FALSE(v.current.hasFracture) << "the earlier run's crack maps would be shown as the new result's";
    v.displacementSlider->setValue(1);
    EXPECT_FALSE(v.current.hasFracture);
    for (const ComputationResult& result : v.results)
        EXPECT_FALSE(result.hasFracture);
}

// One deformed image is renamed away before the reopen; the other two and every result keep their
// own entries.
RUN_TEST(OpenProject, AMissingImageIsReportedKeptInTheFileAndItsResultsStayItsOwn) {
    Run run({{1.3, -0.7}, {2.6, 1.1}, {-1.8, 0.4}});
    run.compute();
    const std::vector<ComputationResult> computed = run.w().results;
    const QString file = run.folder + QStringLiteral("/parameters.json");
    QFile stored(file);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    // The project file's bytes before the reopen, to prove the incomplete load leaves it as it
    // was.
    const QByteArray before = stored.readAll();
    stored.close();
    const QString away = run.folder + QStringLiteral("/away.tif");
    ASSERT_TRUE(QFile::rename(run.deformed[1], away));

    run.boxes.clear();
    std::unique_ptr<MainWidget> again = MainWidgetRunTestAccess::reopen(run.folder);
    MainWidget& v = *again;
    ASSERT_EQ(run.boxes.size(), 1);
    EXPECT_TRUE(run.boxes.front().startsWith(QStringLiteral("Incomplete loading: Some files could not be "
                                                            "loaded:\n\n- 2/3 deformed image(s) loaded\n")))
        << run.boxes.front().toStdString();
    EXPECT_TRUE(run.boxes.front().contains(QStringLiteral("- state_2.tif")));
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    EXPECT_EQ(stored.readAll(), before) << "an incomplete load does not rewrite the project";
    stored.close();
    ASSERT_EQ(v.deformedImages.size(), 2u);
    // The third image is now at index 1 and keeps the third's rigid shift, not the missing
    // second's.
    EXPECT_EQ(v.results[1].rigid.shiftX, computed[2].rigid.shiftX) << "the third image keeps its own entry";
    // No region was drawn, so the region boxes show the whole 160 px image.
    EXPECT_EQ(v.roiWidthSpin->value(), kSize) << "no region: the boxes show the whole image";
    EXPECT_TRUE(v.referenceView->roi().isNull());

    // The next change writes the file with the missing image where it was.
    v.windowSizeXSpin->setValue(23);
    const ProjectParameters saved = run.saved();
    ASSERT_EQ(saved.deformedImages.size(), 3);
    EXPECT_EQ(QFileInfo(saved.deformedImages[1]).fileName(), QStringLiteral("state_2.tif"));
    ASSERT_EQ(saved.resultCache.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(saved.resultCache[i].index, static_cast<int>(i));
        ASSERT_TRUE(saved.resultCache[i].rigidShift);
        EXPECT_EQ((*saved.resultCache[i].rigidShift)[0], computed[i].rigid.shiftX) << i;
    }
}

// An older flat layout: windowSize sets both window sizes, step both spacings, maxU the up and
// down search, maxV the right one, and paths relative to the file are resolved.
RUN_TEST(OpenProject, OlderLayoutsLoadAndAnotherFileDoesNotReplaceTheFoldersOwn) {
    Run run({{1.3, -0.7}});
    MainWidget& w = run.w();
    const QString legacy = run.folder + QStringLiteral("/old/parameters.json");
    QDir().mkpath(run.folder + QStringLiteral("/old"));
    QFile old(legacy);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(R"({"referenceImage": "../reference.tif", "deformedImages": ["../state_1.tif"],
                 "windowSize": 25, "step": 6, "maxU": 10, "maxV": 3})");
    old.close();
    run.boxes.clear();
    w.loadParametersFromFile(legacy);
    EXPECT_EQ(w.windowSizeXSpin->value(), 25);
    EXPECT_EQ(w.windowSizeYSpin->value(), 25);
    EXPECT_EQ(w.spacingYSpin->value(), 6);
    EXPECT_EQ(w.searchUpSpin->value(), 10);
    EXPECT_EQ(w.searchDownSpin->value(), 10);
    EXPECT_EQ(w.searchRightSpin->value(), 3);
    EXPECT_EQ(w.deformedImages.size(), 1u);
    EXPECT_TRUE(run.boxes.last().startsWith(QStringLiteral("Loading successful")));

    // Results of an older mosaic naming are renamed once, never over a newer file, and only the names the
    // project's states wrote: a file of the user's that the older pattern matched stays.
    const QString results = run.folder + QStringLiteral("/old/Displacements/");
    QDir().mkpath(results);
    // Two older names for state_1 (a field and a user's notes file) and for state_2, whose newer
    // name already exists. Each file holds its own name after the TIFF data, so its origin can be
    // told.
    for (const char* name : {"deformed_mosaic_state_1_ux.tif", "deformed_mosaic_state_2_ux.tif",
                             "mosaic_state_2_ux.tif", "deformed_mosaic_state_1_notes.tif"}) {
        QString error;
        ASSERT_TRUE(writeFloatTiff(results + QLatin1String(name), 1, 1, {0.0f}, error, {}));
        QFile file(results + QLatin1String(name));
        ASSERT_TRUE(file.open(QIODevice::Append));
        file.write(name);
    }
    QTest::qWait(150);
    // Reloading renames state_1's field only, leaves the notes file alone, and keeps the newer
    // state_2 file's content.
    w.loadParametersFromFile(legacy);
    ASSERT_GE(w.deformedStates.count(), 1);
    EXPECT_TRUE(QFile::exists(results + QStringLiteral("mosaic_state_1_ux.tif")));
    EXPECT_FALSE(QFile::exists(results + QStringLiteral("deformed_mosaic_state_1_ux.tif")));
    EXPECT_TRUE(QFile::exists(results + QStringLiteral("deformed_mosaic_state_1_notes.tif")));
    EXPECT_FALSE(QFile::exists(results + QStringLiteral("mosaic_state_1_notes.tif")));
    QFile newer(results + QStringLiteral("mosaic_state_2_ux.tif"));
    ASSERT_TRUE(newer.open(QIODevice::ReadOnly));
    EXPECT_TRUE(newer.readAll().endsWith(QByteArray("mosaic_state_2_ux.tif")));

    // A file the folder refuses to rename leaves the state's pair split between both names, read under neither:
    // the opening says which and why.
    QString error;
    // A folder stands at the new name of state_1's u_y, so the rename fails and the opening names
    // both files and the reason.
    ASSERT_TRUE(writeFloatTiff(results + QStringLiteral("deformed_mosaic_state_1_uy.tif"), 1, 1, {0.0f}, error, {}));
    ASSERT_TRUE(QDir().mkpath(results + QStringLiteral("mosaic_state_1_uy.tif")));
    QTest::qWait(150);
    run.boxes.clear();
    w.loadParametersFromFile(legacy);
    ASSERT_FALSE(run.boxes.isEmpty());
    EXPECT_TRUE(run.boxes.last().contains(QStringLiteral("deformed_mosaic_state_1_uy.tif not renamed to "
                                                         "mosaic_state_1_uy.tif: ")))
        << run.boxes.last().toStdString();
    EXPECT_TRUE(QFile::exists(results + QStringLiteral("deformed_mosaic_state_1_uy.tif")));

    // A file beside the folder's own parameters.json asks before it replaces it.
    const QString other = run.folder + QStringLiteral("/old/other.json");
    ASSERT_TRUE(QFile::copy(legacy, other));
    QFile own(legacy);
    ASSERT_TRUE(own.open(QIODevice::ReadOnly));
    const QByteArray kept = own.readAll();
    own.close();
    run.answer = QMessageBox::No;
    QTest::qWait(150);  // the first load's end
    // Signals are blocked so that the change does not itself save into parameters.json.
    w.windowSizeXSpin->blockSignals(true);
    w.windowSizeXSpin->setValue(41);
    w.windowSizeXSpin->blockSignals(false);
    // Declining keeps the window as it was and parameters.json unchanged.
    w.loadParametersFromFile(other);
    EXPECT_TRUE(run.boxes.last().startsWith(QStringLiteral("Load project: This folder already holds a "
                                                          "parameters.json.")));
    EXPECT_EQ(w.windowSizeXSpin->value(), 41) << "declined: nothing changed";
    ASSERT_TRUE(own.open(QIODevice::ReadOnly));
    EXPECT_EQ(own.readAll(), kept);
}

namespace {

// Small strains of u = G (X - c): the tensor's symmetric part; its principal
// values by the usual circle.
struct KnownStrains {
    // g holds ∂ux/∂x, ∂ux/∂y, ∂uy/∂x and ∂uy/∂y in that order, as the body reads it.
    double exx, eyy, exy, e1, e2;
};

KnownStrains knownStrains(const std::array<double, 4>& g) {
    // exx = g0, eyy = g3, exy is the mean of the cross terms. Example {0.004, 0.003, 0.002,
    // 0.006}: exx 0.004, eyy 0.006, exy 0.0025, mean 0.005, radius √(0.001² + 0.0025²) ≈ 0.00269,
    // so e1 ≈ 0.00769 and e2 ≈ 0.00231.
    KnownStrains k{g[0], g[3], 0.5 * (g[1] + g[2]), 0, 0};
    const double mean = 0.5 * (k.exx + k.eyy);
    const double radius = std::hypot(0.5 * (k.exx - k.eyy), k.exy);
    k.e1 = mean + radius;
    k.e2 = mean - radius;
    return k;
}

// The median of the finite values: the interior of a uniform field, whatever
// its borders do.
double median(std::vector<float> values) {
    // Non-finite values are removed first; with none left the result is NaN. For an even count the
    // upper middle value is returned.
    std::erase_if(values, [](float v) { return !std::isfinite(v); });
    if (values.empty())
        return std::nan("");
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

}  // namespace

// Three affine fields around the image centre, each with a translation of (0.4, -0.3), whose
// strains are known exactly.
RUN_TEST(StrainsOnRequest, StrainsOfEveryResultAreComputedShownAndWritten) {
    const std::vector<std::array<double, 4>> gradients{
        {0.01, 0.0, 0.0, -0.004}, {0.004, 0.003, 0.002, 0.006}, {-0.006, 0.0, 0.0, 0.008}};
    std::vector<testing::DisplacementField> fields;
    for (const auto& g : gradients)
        fields.push_back(testing::affineField(g, {kSize / 2.0, kSize / 2.0}, {0.4, -0.3}));
    Run run(fields);
    MainWidget& w = run.w();
    run.compute();
    ASSERT_EQ(w.results.size(), 3u);
    EXPECT_TRUE(w.computeStrainsButton->isEnabled());
    run.boxes.clear();
    // Strains of every result in one call; no box, a status counting three sets and a duration.
    w.onComputeStrainFields();
    EXPECT_TRUE(run.boxes.isEmpty()) << run.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(run.status().startsWith(QStringLiteral("Strains computed and exported (3 set(s)) to ")))
        << run.status().toStdString();
    EXPECT_TRUE(run.status().contains(QStringLiteral(" | Total time: "))) << "strains end with their duration";
    // Compute Strains turns off until something changes.
    EXPECT_FALSE(w.computeStrainsButton->isEnabled()) << "nothing changed since";
    EXPECT_TRUE(w.current.hasStrain);
    EXPECT_FALSE(w.strainView->image().isNull());
    for (std::size_t i = 0; i < gradients.size(); ++i) {
        const KnownStrains known = knownStrains(gradients[i]);
        const QString base = QStringLiteral("state_%1").arg(i + 1);
        const std::pair<const char*, double> expected[] = {
            {"_exx", known.exx}, {"_eyy", known.eyy}, {"_exy", known.exy}, {"_e1", known.e1}, {"_e2", known.e2}};
        std::uint32_t width = 0, height = 0;
        for (const auto& [suffix, value] : expected) {
            const std::vector<float> field = readField(
                resultFilePath(run.folder, kStrainsFolder, base, QString::fromLatin1(suffix)), width, height);
            // A few thousandths of a pixel of displacement noise over the kernel's span.
            EXPECT_NEAR(median(field), value, 6e-4) << base.toStdString() << suffix;
        }
        const std::vector<float> vonMises =
            readField(resultFilePath(run.folder, kStrainsFolder, base, QStringLiteral("_von_mises")), width, height);
        // Von Mises of the principal values: for e1 = 0.01, e2 = -0.004, (2/3)(1e-4 + 1.6e-5 +
        // 4e-5) = 1.04e-4, so about 0.0102.
        const double v = std::sqrt(2.0 / 3.0 * (known.e1 * known.e1 + known.e2 * known.e2 - known.e1 * known.e2));
        EXPECT_NEAR(median(vonMises), v, 8e-4) << base.toStdString();
        // The max shear criterion is off by default, so it leaves no file.
        EXPECT_FALSE(QFile::exists(resultFilePath(run.folder, kStrainsFolder, base, QStringLiteral("_max_shear"))))
            << "a disabled criterion is not computed";
    }
    // The project file records that the first state has strains.
    EXPECT_TRUE(run.saved().resultCache[0].hasStrain);
}

// A result refused for want of its grid is said after the export, whose status line it takes: the line must still
// tell that maps of the others could not be written, or it reads as if they all were.
RUN_TEST(StrainsOnRequest, ARefusedResultLeavesTheMapsNotWrittenSaid) {
    Run run({{1.3, -0.7}, {2.6, 1.1}});
    MainWidget& w = run.w();
    run.compute();
    ASSERT_EQ(w.results.size(), 2u);
    // As a project file without the grid record reads it back; the controls' spacing is no longer its grid.
    w.results[1].geometry = ResultGeometry();
    w.spacingXSpin->setValue(4);
    w.spacingYSpin->setValue(4);
    // A folder at state_1's _exx name blocks that one file while the other strain maps are
    // written.
    ASSERT_TRUE(QDir().mkpath(resultFilePath(run.folder, kStrainsFolder, QStringLiteral("state_1"),
                                             QStringLiteral("_exx"))));
    run.boxes.clear();
    w.onComputeStrainFields();
    EXPECT_TRUE(w.results[0].hasStrain);
    EXPECT_FALSE(w.results[1].hasStrain);
    // The status keeps both reports: the refused result and the file not written.
    EXPECT_TRUE(run.status().contains(QStringLiteral("Strains not computed for 1 result(s)")))
        << run.status().toStdString();
    EXPECT_TRUE(run.status().contains(QStringLiteral("1 result file(s) could not be written")))
        << run.status().toStdString();
    EXPECT_TRUE(run.boxes.join(QLatin1Char('\n')).contains(QStringLiteral("state_1_exx.tif")))
        << run.boxes.join(QStringLiteral(" | ")).toStdString();
}

RUN_TEST(StrainsOnRequest, StopLeavesNoStrainFile) {
    Run run({{1.3, -0.7}});
    MainWidget& w = run.w();
    run.compute();
    // Queued so Stop is clicked once the strain computation lets events through.
    QTimer::singleShot(0, &w, [&w] { w.stopButton->click(); });
    w.onComputeStrainFields();
    EXPECT_EQ(run.status(), QStringLiteral("Strain computation cancelled."));
    EXPECT_TRUE(run.boxes.isEmpty()) << "a cancellation is no failure";
    // A cancelled computation leaves no Strains folder and no strain mark, and Compute is enabled
    // again.
    EXPECT_FALSE(QDir(run.folder + QStringLiteral("/Strains")).exists());
    EXPECT_FALSE(w.results[0].hasStrain);
    EXPECT_TRUE(w.computeButton->isEnabled());

    // With no result at all there is nothing to compute from.
    WindowTestSession empty;
    empty.w().onComputeStrainFields();
    ASSERT_EQ(empty.boxes.size(), 1);
    EXPECT_TRUE(empty.boxes.front().startsWith(QStringLiteral("Computation not possible: ")));
}

RUN_TEST(KernelsAndCriteria, KernelsAndCriteriaEditsReachTheUsersLibraryOnly) {
    // This process's own configuration folder, so that its library is its own.
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    WindowTestSession s;
    MainWidget& w = s.w();
    // The built-in library: three derivative kernels, three smoothing ones, two criteria.
    ASSERT_EQ(w.derivativeKernels.size(), 3u);
    ASSERT_EQ(w.smoothingKernels.size(), 3u);
    ASSERT_EQ(w.strainSettings.criteria.size(), 2u);
    EXPECT_EQ(w.derivativeKernelGroup->button(1)->toolTip(), QStringLiteral("[ 1/12, -2/3, 0, 2/3, -1/12 ]"));
    EXPECT_EQ(w.smoothingKernelGroup->button(0)->toolTip(), QStringLiteral("No smoothing"));
    // The None smoothing kernel contributes no buttons, so the other two make up all four.
    EXPECT_TRUE(w.smoothingKernelRows->findChildren<QToolButton*>().size() == 4u) << "None has no buttons";
    w.derivativeKernelGroup->button(1)->click();
    EXPECT_EQ(w.kernelPreviewLabel->text(), QStringLiteral("Kernel preview \u2202/\u2202x (1\u00d75)"));
    EXPECT_EQ(w.strainSettings.derivativeCoefficients.size(), 5u);

    // The dialogs, played as a user would.
    QString name, text;
    // Answers each dialog as a user would: it fills a kernel or criterion dialog and applies it,
    // and records a message box and presses Yes when offered, otherwise Ok.
    const auto fill = [&](QDialog& dialog) {
        if (auto* kernel = dynamic_cast<NamedKernelEditDialog*>(&dialog)) {
            kernel->nameEdit->setText(name);
            kernel->coefficientsEdit->setText(text);
            kernel->applyButton->click();
        } else if (auto* criterion = dynamic_cast<CriterionEditDialog*>(&dialog)) {
            criterion->nameEdit->setText(name);
            criterion->expressionEdit->setText(text);
            criterion->applyButton->click();
        } else if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
            s.boxes << box->windowTitle() + QStringLiteral(": ") + box->text();
            box->button(box->buttons().contains(box->button(QMessageBox::Yes)) ? QMessageBox::Yes : QMessageBox::Ok)
                ->click();
        }
    };
    const ScopedDialogResponder player({fill, {}});
    name = QStringLiteral("Mine");
    text = QStringLiteral("-1 0 1");
    // The new kernel becomes the selected fourth one and reaches the library file.
    w.onAddDerivativeKernel();
    ASSERT_EQ(w.derivativeKernels.size(), 4u);
    EXPECT_EQ(w.selectedDerivativeKernel, 3);
    UserDefaults stored;
    ASSERT_EQ(readUserDefaults(userDefaultsFilePath(), stored), UserDefaultsRead::Read);
    ASSERT_TRUE(stored.derivativeKernels);
    EXPECT_EQ(stored.derivativeKernels->back().name, "Mine");

    // A project's own lists replace the window's, never the user's library.
    const QString project = s.folder + QStringLiteral("/project.json");
    QFile file(project);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The project file brings its own kernel, smoothing and criterion lists.
    file.write(R"({"strain": {"derivativeKernels": [{"name": "ProjectOnly", "coefficients": [-0.5, 0, 0.5]}],
                  "smoothingKernels": [{"name": "None", "coefficients": []}],
                  "criteria": [{"name": "Project criterion", "expression": "exx", "enabled": true}]}})");
    file.close();
    // Loading the project replaces the window's derivative kernels with its single one.
    w.loadParametersFromFile(project);
    ASSERT_EQ(w.derivativeKernels.size(), 1u);
    name = QStringLiteral("Second");
    text = QStringLiteral("-0.5, 0, 0.5");
    w.onAddDerivativeKernel();
    name = QStringLiteral("Shear");
    text = QStringLiteral("(eI - eII)/2");
    w.onNewCriterion();
    ASSERT_EQ(w.strainSettings.criteria.size(), 2u);
    ASSERT_EQ(readUserDefaults(userDefaultsFilePath(), stored), UserDefaultsRead::Read);
    // The library keeps its built-ins and gains only the kernels and criteria added by hand; the
    // project's own lists never reach it.
    QStringList kernels, criteria;
    for (const NamedKernel& kernel : *stored.derivativeKernels)
        kernels << QString::fromStdString(kernel.name);
    for (const StrainCriterion& criterion : *stored.criteria)
        criteria << QString::fromStdString(criterion.name);
    EXPECT_EQ(kernels, (QStringList{QStringLiteral("Order 2"), QStringLiteral("Order 4"), QStringLiteral("Order 6"),
                                    QStringLiteral("Mine"), QStringLiteral("Second")}));
    EXPECT_EQ(criteria,
              (QStringList{QStringLiteral("Von Mises"), QStringLiteral("Max Shear"), QStringLiteral("Shear")}));

    // A name that would share its criterion's files with another is refused.
    name = QStringLiteral("shear");
    // "shear" differs from "Shear" only by case and would share its files, so it is refused.
    w.onNewCriterion();
    EXPECT_EQ(w.strainSettings.criteria.size(), 2u);
    EXPECT_TRUE(s.boxes.last().startsWith(QStringLiteral("Name not usable: "))) << s.boxes.last().toStdString();

    // Deleting keeps the selected kernel where it can: the last one gives way to its predecessor.
    w.derivativeKernelGroup->button(1)->click();
    ASSERT_EQ(w.selectedDerivativeKernel, 1);
    // Deleting the selected last kernel selects the one before it.
    w.onDeleteDerivativeKernel(1);
    EXPECT_EQ(w.selectedDerivativeKernel, 0);
    EXPECT_EQ(w.derivativeKernels.size(), 1u);
    // The last remaining kernel cannot be deleted.
    w.onDeleteDerivativeKernel(0);
    EXPECT_EQ(s.boxes.last(), QStringLiteral("Cannot delete: There must be at least one derivative kernel."));
}

namespace {

// A straight crack at 30 degrees through the middle; its faces part by 1 px,
// turned 40 degrees from the normal: opening with some sliding.
constexpr double kAngle = 30.0, kJump = 1.0, kTurn = 40.0 * 3.14159265358979 / 180.0;

}  // namespace

// Renders a straight crack and runs the mode whose item data is 3 on it, then waits for the run
// and its file writes.
void MainWidgetRunTestAccess::computeCrackedPair(WindowTestSession& s) {
    testing::StraightCrack crack;
    // The crack passes just off the image centre, at (80.3, 79.8).
    crack.point = {kSize / 2.0 + 0.3, kSize / 2.0 - 0.2};
    crack.angle = kAngle;
    const testing::Vec2 n = crack.normal();
    // The jump is the crack normal turned by kTurn and scaled by kJump, so 1 px with an opening
    // part of cos 40° ≈ 0.766.
    const testing::Vec2 jump{kJump * (n[0] * std::cos(kTurn) - n[1] * std::sin(kTurn)),
                             kJump * (n[0] * std::sin(kTurn) + n[1] * std::cos(kTurn))};
    // Each side moves by (0.3, 0.2) less or plus half the jump, so the faces part by the full jump
    // around a common motion.
    crack.minus = testing::translationField(0.3 - 0.5 * jump[0], 0.2 - 0.5 * jump[1]);
    crack.plus = testing::translationField(0.3 + 0.5 * jump[0], 0.2 + 0.5 * jump[1]);
    const testing::SpeckleModel model(speckleOptions());
    MainWidget& w = s.w();
    const auto save = [&](const QString& name, const testing::Image& image) {
        const QString path = s.folder + QLatin1Char('/') + name;
        EXPECT_TRUE(session::writeImage(path, toImage(image)));
        return path;
    };
    s.loadReference(save(QStringLiteral("reference.tif"), model.render()));
    s.addDeformed({save(QStringLiteral("cracked.tif"), testing::renderCracked(model, crack))});
    w.windowSizeXSpin->setValue(21);
    w.spacingXSpin->setValue(4);
    w.interpolationCombo->setCurrentIndex(2);
    w.computationModeCombo->setCurrentIndex(w.computationModeCombo->findData(3));
    w.onCompute();
    // Waits up to two minutes for both the run and the computation flags to fall.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.runInProgress && !w.computationRunning; }, 120000));
    // The result files are written after the run ends, so their writes are awaited before any file
    // is read.
    w.waitForResultWrites();
    QCoreApplication::processEvents();
}

// The crack found by the run is checked along its line, and the derived maps are saved beside the
// raw ones.
RUN_TEST(Fracture, ACrackIsFoundAlongItsLineAndItsDerivedMapsGoBesideTheRawOnes) {
    WindowTestSession s;
    MainWidget& w = s.w();
    ASSERT_NO_FATAL_FAILURE(computeCrackedPair(s));
    ASSERT_EQ(w.results.size(), 1u);
    ASSERT_TRUE(w.results[0].hasFracture) << s.status().toStdString();
    EXPECT_GE(w.mainTabs->indexOf(w.fractureResultPage), 0);
    EXPECT_FALSE(w.fractureMinJumpRow->isHidden());
    EXPECT_GE(w.fractureParameterCombo->currentData().toInt(), 0) << "a map is chosen, not a group heading";

    const CrackLineSet* lines = w.crackLineCache();
    ASSERT_NE(lines, nullptr);
    // The cached lines filtered by the window's current parameters; at least eight points are
    // needed for the medians.
    const CrackLineSet points = extractCrackLines(*lines, w.crackLineParameters());
    ASSERT_GE(points.size(), 8u);
    std::vector<float> angle, magnitude, opening;
    for (std::size_t k = 0; k < points.size(); ++k) {
        // Angles are folded into [0, 180): −150 becomes 30, the same line.
        angle.push_back(std::fmod(points.alpha[k] + 360.0f, 180.0f));
        magnitude.push_back(std::hypot(points.jumpA[k], points.jumpB[k]));
        opening.push_back(std::fabs(points.jumpB[k]));
    }
    EXPECT_NEAR(median(angle), kAngle, 2.0);
    EXPECT_NEAR(median(magnitude), kJump, 0.05);
    // The opening part of a 1 px jump turned 40° is cos 40° ≈ 0.766.
    EXPECT_NEAR(median(opening), kJump * std::cos(kTurn), 0.05);

    // The view shows the opening read along the line; a minimum above the
    // jump leaves no line to read it on.
    const auto finiteCount = [](const std::vector<float>& field) {
        return std::count_if(field.begin(), field.end(), [](float v) { return std::isfinite(v); });
    };
    EXPECT_GT(finiteCount(w.derivedFractureMap(2)), 0);
    // A minimum of 5 px is above the 1 px jump, so no line is left to read the opening on.
    w.fractureOpeningMin = 5.0;
    EXPECT_EQ(finiteCount(w.derivedFractureMap(2)), 0);
    w.fractureOpeningMin = 0.1;
    // Lines first extracted under a high minimum come back when it is lowered.
    w.fractureOpeningMin = 5.0;
    // Clearing the cache under the high minimum, then lowering it, must bring the lines back: the
    // cache must not keep only the filtered set.
    w.clearCrackLineCache();
    EXPECT_EQ(finiteCount(w.derivedFractureMap(2)), 0);
    w.fractureOpeningMin = 0.1;
    EXPECT_GT(finiteCount(w.derivedFractureMap(2)), 0);

    // "Save all" writes beside the raw maps and leaves them as measured.
    const QString raw = resultFilePath(s.folder, kFractureFolder, QStringLiteral("cracked"), QStringLiteral("_cox"));
    QFile rawFile(raw);
    ASSERT_TRUE(rawFile.open(QIODevice::ReadOnly));
    const QByteArray before = rawFile.readAll();
    rawFile.close();
    w.onSaveAllDerivedFractureMaps();
    EXPECT_TRUE(s.status().startsWith(QStringLiteral("Saved "))) << s.status().toStdString();
    EXPECT_TRUE(QFile::exists(resultFilePath(s.folder, kFractureFolder, QStringLiteral("cracked"),
                                             QStringLiteral("_cox_derived"))));
    ASSERT_TRUE(rawFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(rawFile.readAll(), before);
    rawFile.close();
    // A second Save all replaces the maps the first one wrote, and says so.
    w.onSaveAllDerivedFractureMaps();
    EXPECT_TRUE(s.status().contains(QStringLiteral("earlier derived maps replaced"))) << s.status().toStdString();
}

// "Save all" that cannot write one derived map writes the others and says which was not written: stopped at it, the
// status line stayed at "Saving derived map k/9...", and the maps of the later numbers, from an earlier Save all on
// the grid, lay beside the new ones on the whole image as if of one reading.
RUN_TEST(Fracture, DerivedMapsNotAllWrittenAreSaidAndLeaveNoFormerOnesBesideTheNew) {
    // A blocked derived map is reported by name while the others are written, and a map that
    // cannot be computed leaves no former file in its place.
    WindowTestSession s;
    MainWidget& w = s.w();
    ASSERT_NO_FATAL_FAILURE(computeCrackedPair(s));
    ASSERT_TRUE(w.current.hasFracture) << s.status().toStdString();
    // Name of a derived map: the raw suffix of that index plus the derived suffix.
    const auto derived = [&](std::size_t id) {
        return resultFilePath(s.folder, kFractureFolder, QStringLiteral("cracked"),
                              QString::fromLatin1(kFractureSuffixes[id]) + kDerivedSuffix);
    };
    const auto contents = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // The first save is on the grid; the second is on the whole image, so any map left from the
    // first differs in size and content.
    w.saveFullImageCheck->setChecked(false);
    w.onSaveAllDerivedFractureMaps();
    ASSERT_TRUE(s.status().startsWith(QStringLiteral("Saved "))) << s.status().toStdString();
    std::vector<QByteArray> former;
    for (std::size_t id = 0; id < kFractureSuffixes.size(); ++id)
        former.push_back(contents(derived(id)));
    // A folder stands where a map in the middle goes: the maps before it are written, and those after it too.
    constexpr std::size_t kBlocked = 4;
    ASSERT_FALSE(former[kBlocked].isEmpty());
    const auto written = [](const QByteArray& map) { return !map.isEmpty(); };
    ASSERT_GT(std::count_if(former.begin() + kBlocked + 1, former.end(), written), 0);
    ASSERT_TRUE(QFile::remove(derived(kBlocked)));
    ASSERT_TRUE(QDir().mkpath(derived(kBlocked)));
    s.boxes.clear();
    w.saveFullImageCheck->setChecked(true);
    w.onSaveAllDerivedFractureMaps();

    EXPECT_FALSE(s.status().startsWith(QStringLiteral("Saving derived map"))) << "the save is over";
    EXPECT_TRUE(s.status().contains(QStringLiteral("could not be written"))) << s.status().toStdString();
    EXPECT_TRUE(s.status().contains(QFileInfo(derived(kBlocked)).fileName())) << s.status().toStdString();
    ASSERT_EQ(s.boxes.size(), 1) << s.boxes.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(s.boxes[0].contains(derived(kBlocked))) << s.boxes[0].toStdString();
    // Every map written the first time must now hold this save's content, blocked one and
    // unwritten ones aside.
    for (std::size_t id = 0; id < former.size(); ++id) {
        if (id == kBlocked || former[id].isEmpty())
            continue;
        EXPECT_TRUE(contents(derived(id)) != former[id]) << derived(id).toStdString() << " is the earlier Save all's";
    }

    // A map this reading cannot give, its raw field not held, takes the one an earlier Save all wrote with it.
    ASSERT_TRUE(QDir(derived(kBlocked)).removeRecursively());
    constexpr std::size_t kNotHeld = 7;
    ASSERT_TRUE(QFile::exists(derived(kNotHeld)));
    // A copy of the crack result with the raw field of map 7 cleared, so that map cannot be
    // derived.
    auto without = std::make_shared<FractureResult>(*w.current.fracture);
    without->fields[static_cast<std::size_t>(kFractureRangeFields[kNotHeld])].clear();
    w.current.fracture = without;
    s.boxes.clear();
    w.onSaveAllDerivedFractureMaps();
    EXPECT_TRUE(s.status().startsWith(QStringLiteral("Saved "))) << s.status().toStdString();
    EXPECT_TRUE(s.boxes.isEmpty()) << s.boxes.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(QFile::exists(derived(kBlocked)));
    // The earlier file of map 7 must be removed, not left beside the new maps.
    EXPECT_FALSE(QFile::exists(derived(kNotHeld))) << "the former map would pass for this reading's";
}

// "Save all" lets events through while it writes: the run's next result, arriving then, took the page, and its
// maps were written under the name of the result the save had started on.
RUN_TEST(Fracture, SaveAllDuringARunWritesTheMapsOfTheResultItNames) {
    // Two cracked images at different places and openings, so no derived map of one equals the
    // other's.
    WindowTestSession s;
    MainWidget& w = s.w();
    const testing::SpeckleModel model(speckleOptions());
    const auto save = [&](const QString& name, const testing::Image& image) {
        const QString path = s.folder + QLatin1Char('/') + name;
        EXPECT_TRUE(session::writeImage(path, toImage(image)));
        return path;
    };
    // Two cracks of other places and openings: no derived map of one is the other's.
    QStringList deformed;
    for (const double jump : {1.0, 2.5}) {
        testing::StraightCrack crack;
        crack.point = {kSize / 2.0 + 10.0 * jump, kSize / 2.0};
        crack.angle = kAngle;
        const testing::Vec2 n = crack.normal();
        crack.minus = testing::translationField(0.3 - 0.5 * jump * n[0], 0.2 - 0.5 * jump * n[1]);
        crack.plus = testing::translationField(0.3 + 0.5 * jump * n[0], 0.2 + 0.5 * jump * n[1]);
        deformed << save(QStringLiteral("cracked_%1.tif").arg(deformed.size() + 1), testing::renderCracked(model, crack));
    }
    s.loadReference(save(QStringLiteral("reference.tif"), model.render()));
    s.addDeformed(deformed);
    w.windowSizeXSpin->setValue(21);
    w.spacingXSpin->setValue(4);
    w.interpolationCombo->setCurrentIndex(2);
    w.computationModeCombo->setCurrentIndex(w.computationModeCombo->findData(3));
    w.saveFullImageCheck->setChecked(false);
    // Counted after the window's own queued connection: at 2 the second result waits in the window's queue.
    std::atomic<int> posted{0};
    QObject::connect(
        w.worker.data(), &ComputeWorker::succeeded, w.worker.data(), [&](const ComputationResult&) { ++posted; },
        Qt::DirectConnection);
    bool saved = false;
    // While the second image is processed and the first result is shown, waits until the second
    // result is queued, then saves. The save lets that result in mid-way.
    s.computeAndWait([&] {
        if (saved || w.runImageIndex != 1 || !w.current.hasFracture)
            return;
        while (posted.load() < 2)
            QThread::msleep(5);
        saved = true;
        w.onSaveAllDerivedFractureMaps();
    });
    ASSERT_TRUE(saved);
    ASSERT_EQ(w.results.size(), 2u);
    // Showing the first result again gives the maps the save should have written under cracked_1.
    w.onResultSliderChanged(0);
    ASSERT_EQ(w.shownResultIndex, 0);
    int compared = 0;
    for (int id = 0; id < kFractureRangeCount; ++id) {
        const std::vector<float> expected = w.derivedFractureMap(id);
        if (!holdsAValue(expected))
            continue;
        const QString path = resultFilePath(s.folder, kFractureFolder, QStringLiteral("cracked_1"),
                                            QString::fromLatin1(kFractureSuffixes[static_cast<std::size_t>(id)]) +
                                                kDerivedSuffix);
        std::uint32_t width = 0, height = 0;
        const std::vector<float> written = readField(path, width, height);
        ASSERT_EQ(written.size(), expected.size()) << path.toStdString();
        // Equal values, or NaN in both, cell by cell.
        EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin(), [](float a, float b) {
            return a == b || (std::isnan(a) && std::isnan(b));
        })) << path.toStdString() << " holds another result's map";
        ++compared;
    }
    EXPECT_GT(compared, 0);
}

// Nothing shown, nothing exported; after a run, the shown field is exported with its rigid shift
// on the grid, then on the whole image after a question.
RUN_TEST(DisplacementExport, TheShownFieldIsExportedOnGridOrImageAndNothingIsReplacedUnasked) {
    Run run({{1.3, -0.7}});
    MainWidget& w = run.w();
    w.onSaveDisplacements();
    EXPECT_TRUE(run.boxes.isEmpty()) << "nothing shown: nothing to export";
    run.compute();
    ASSERT_TRUE(w.shownDisplacements);
    const PixelDisplacementResult& d = *w.shownDisplacements;
    EXPECT_TRUE(w.exportDisplacementsButton->isEnabled());

    const QString out = run.folder + QStringLiteral("/export");
    ASSERT_TRUE(QDir().mkpath(out));
    // The chosen name keeps its dot: the files become run.v2_ux.tif and run.v2_uy.tif.
    run.chosen = {out + QStringLiteral("/run.v2")};
    w.onSaveDisplacements();
    const QString ux = out + QStringLiteral("/run.v2_ux.tif");
    const QString uy = out + QStringLiteral("/run.v2_uy.tif");
    std::uint32_t width = 0, height = 0;
    const std::vector<float> grid = readField(ux, width, height);
    ASSERT_EQ(width, static_cast<std::uint32_t>(d.gridWidth));
    ASSERT_EQ(height, static_cast<std::uint32_t>(d.gridHeight));
    // The whole motion the page tells: the field plus the rigid shift it was measured after.
    ASSERT_FALSE(w.results.empty());
    const RigidRegistrationResult rigid = w.results[0].rigid;
    // Exported values are the stored residual plus the removed shift, so their medians are close
    // to 1.3 and -0.7.
    EXPECT_EQ(grid, withRigidShift(d.dispX, rigid.shiftX));
    const std::vector<float> gridY = readField(uy, width, height);
    EXPECT_EQ(gridY, withRigidShift(d.dispY, rigid.shiftY));
    const auto middle = [](std::vector<float> values) {
        std::erase_if(values, [](float v) { return !std::isfinite(v); });
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values.empty() ? std::nan("") : double(values[values.size() / 2]);
    };
    EXPECT_NEAR(middle(grid), 1.3, 0.05);
    EXPECT_NEAR(middle(gridY), -0.7, 0.05);
    // The status shows the shift negated: a shift of -1 reads dx = 1.
    EXPECT_EQ(run.status(), QStringLiteral("Displacements saved to %1 and %2 (computation area %3\u00d7%4), rigid body "
                                           "shift included (dx = %5 px, dy = %6 px)")
                                .arg(ux, uy)
                                .arg(d.gridWidth)
                                .arg(d.gridHeight)
                                .arg(QString::number(double(0.0f - rigid.shiftX)),
                                     QString::number(double(0.0f - rigid.shiftY))));

    // Drawings made for the grid placement do not survive the switch.
    ASSERT_FALSE(w.results.empty());
    // A drawing and a strain component set as if made on the grid.
    const QImage gridDrawing(4, 4, QImage::Format_RGB32);
    w.results[0].display.uxImage = gridDrawing;
    w.results[0].display.strainImageComponent = 2;
    // The second export would overwrite both: asked first, and "No" keeps them.
    w.saveFullImageCheck->setChecked(true);
    EXPECT_NE(w.results[0].display.uxImage.cacheKey(), gridDrawing.cacheKey()) << "drawn again for the image";
    EXPECT_EQ(w.results[0].display.strainImageComponent, -1);
    // Both files exist, so one question lists them; No keeps the grid-sized files.
    run.answer = QMessageBox::No;
    w.onSaveDisplacements();
    ASSERT_EQ(run.boxes.size(), 1);
    EXPECT_EQ(run.boxes.front(),
              QStringLiteral("Save displacements: These files already exist:\nrun.v2_ux.tif\nrun.v2_uy.tif\n\nReplace them?"));
    readField(ux, width, height);
    EXPECT_EQ(width, static_cast<std::uint32_t>(d.gridWidth));

    // Yes writes the reference-sized raster, NaN outside the blocks and with more finite pixels
    // than grid points.
    run.answer = QMessageBox::Yes;
    w.onSaveDisplacements();
    const QSize image = w.referenceImage.originalSize;
    const std::vector<float> full = readField(ux, width, height);
    ASSERT_EQ(width, static_cast<std::uint32_t>(image.width()));
    ASSERT_EQ(height, static_cast<std::uint32_t>(image.height()));
    EXPECT_TRUE(std::isnan(full.front())) << "outside the computed blocks";
    const std::size_t finite =
        static_cast<std::size_t>(std::count_if(full.begin(), full.end(), [](float v) { return std::isfinite(v); }));
    EXPECT_GT(finite, d.dispX.size());
    EXPECT_TRUE(run.status().contains(
        QStringLiteral(" (full image %1\u00d7%2), ").arg(image.width()).arg(image.height())));

    // Another project without results: no shift of the old one stays on show.
    ASSERT_FALSE(w.rigidShiftLabel->text().isEmpty());
    // A project file with default parameters and no results: loading it clears the former rigid
    // shift label.
    const QString other = run.folder + QStringLiteral("/other");
    ASSERT_TRUE(QDir().mkpath(other));
    QString error;
    ASSERT_TRUE(writeProjectParametersFile(other + QStringLiteral("/parameters.json"), ProjectParameters(), error));
    w.loadParametersFromFile(other + QStringLiteral("/parameters.json"));
    EXPECT_EQ(w.appliedProjectFolder, other);
    EXPECT_TRUE(w.rigidShiftLabel->text().isEmpty());
}

// A save that stops at Uy has replaced Ux already: the two files are then of two saves, and the status line must
// not stay on the save under way.
RUN_TEST(DisplacementExport, AComponentThatCannotBeSavedEndsTheSaveSaidAsItStands) {
    // A folder under one component's name: blocked Uy leaves Ux saved and says so; blocked Ux
    // stops the save before anything is written.
    Run run({{1.3, -0.7}});
    MainWidget& w = run.w();
    run.compute();
    ASSERT_TRUE(w.shownDisplacements);
    const QString out = run.folder + QStringLiteral("/export");
    const QString ux = out + QStringLiteral("/run_ux.tif");
    const QString uy = out + QStringLiteral("/run_uy.tif");
    // A folder under a component's name is no file to replace; Ux is saved the first time.
    for (const QString& blocked : {uy, ux}) {
        QFile::remove(blocked);
        ASSERT_TRUE(QDir().mkpath(blocked));
        run.chosen = {out + QStringLiteral("/run.tif")};
        run.boxes.clear();
        w.onSaveDisplacements();
        ASSERT_EQ(run.boxes.size(), 2) << run.boxes.join(QStringLiteral(" | ")).toStdString();
        const QString said = blocked == uy ? QStringLiteral("Ux was saved to %1, but Uy could not be: %2: ").arg(ux, uy)
                                           : QStringLiteral("Displacements not saved: %1: ").arg(ux);
        EXPECT_TRUE(run.boxes[1].startsWith(QStringLiteral("Save: ") + said)) << run.boxes[1].toStdString();
        EXPECT_TRUE(run.status().startsWith(said)) << run.status().toStdString();
    }
}

RUN_TEST(OpenProject, EveryModeAndTheMaskShowTheSameRowsChosenByHandReloadedOrReset) {
    WindowTestSession s;
    MainWidget& w = s.w();
    // Four characters, one per row: 1 when the row exists and is shown, 0 otherwise.
    const auto rows = [](MainWidget& window) {
        QString shown;
        for (QWidget* row : {static_cast<QWidget*>(window.maxJumpInitSpin), static_cast<QWidget*>(window.twinningCheck),
                             static_cast<QWidget*>(window.nlcFilterCheck), window.maskFieldBlock})
            shown += row && !row->isHidden() ? QLatin1Char('1') : QLatin1Char('0');
        return shown;
    };
    // Each mode is saved with the mask alternately on and off, reopened, and must show the rows
    // shown by hand.
    for (int mode = 0; mode < w.computationModeCombo->count(); ++mode) {
        w.computationModeCombo->setCurrentIndex(mode);
        w.useMaskCheck->setChecked(mode % 2 == 1);
        w.saveParametersToProject();
        const QString byHand = rows(w);
        const std::unique_ptr<MainWidget> reloaded = reopen(s.folder);
        EXPECT_EQ(reloaded->computationModeCombo->currentIndex(), mode);
        EXPECT_EQ(rows(*reloaded), byHand) << "mode " << mode;
    }
    // Picks the last mode with a Heaviside term, so its row is shown before the reset.
    for (int mode = 0; mode < w.computationModeCombo->count(); ++mode)
        if (hasHeavisideTerm(w.computationModeCombo->itemData(mode, Qt::UserRole).toInt()))
            w.computationModeCombo->setCurrentIndex(mode);
    ASSERT_FALSE(w.maxJumpInitSpin->isHidden());
    w.resetAllData();
    EXPECT_TRUE(w.maxJumpInitSpin->isHidden()) << "a reset leaves no Heaviside row behind";
    EXPECT_TRUE(w.twinningCheck->isHidden());
}

// A file-size limit of 64 bytes makes parameters.json impossible to write while the limit is in
// scope.
RUN_TEST(OpenProject, AFolderThatCannotHoldTheProjectIsNotTakenAndEveryFailedSaveIsSaid) {
    WindowTestSession s;
    MainWidget& w = s.w();
    const QString applied = w.appliedProjectFolder;
    const QString other = s.folder + QStringLiteral("/elsewhere");
    {
        const testing::ScopedFileSizeLimit limit(64);
        w.projectPathEdit->setText(other);
        w.projectPathEdited = true;
        w.applyProjectFolder();
        // One failed apply and two failed autosaves give three boxes, the apply one with its
        // reason after the fixed text.
        w.saveParametersToProject();
        w.saveParametersToProject();
    }

    // The new folder is refused, and the field falls back to the folder in use.
    EXPECT_EQ(w.appliedProjectFolder, applied);
    EXPECT_EQ(w.projectPathEdit->text(), applied) << "the field names the folder in use";
    EXPECT_TRUE(s.status().startsWith(QStringLiteral("Changes are not saved: %1/parameters.json cannot be written (")
                                          .arg(applied)))
        << "the last failed save is said in the status line";
    ASSERT_EQ(s.boxes.size(), 3) << s.boxes.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(s.boxes[0].startsWith(QStringLiteral("Save: Unable to create parameters file.\n\n")));
    EXPECT_GT(s.boxes[0].size(), QStringLiteral("Save: Unable to create parameters file.\n\n").size())
        << "the reason follows the fixed text";
    EXPECT_TRUE(s.boxes[1].startsWith(QStringLiteral("Save: Unable to create parameters file.")));
    EXPECT_TRUE(s.boxes[2].startsWith(QStringLiteral("Save: Unable to create parameters file.")))
        << "two failed autosaves of the project in use: two boxes";

    // After the limit ends, the next change saves again.
    w.windowSizeXSpin->setValue(w.windowSizeXSpin->value() + 2);
    w.saveParametersToProject();
    EXPECT_EQ(s.saved().windowSizeX, w.windowSizeXSpin->value()) << "saving works again once the disk allows it";
}

RUN_TEST(OpenProject, HeightRangesOfStatesNotListedSurviveTheNextSave) {
    WindowTestSession s;
    s.w().saveParametersToProject();
    ProjectParameters p = s.saved();
    // Key 5 and key 200000 in the height cache.
    p.heightCache = {{5, -1.0f, 2.0f, -0.5f, 1.5f}, {200000, 0.0f, 1.0f, 0.0f, 1.0f}};
    QString error;
    ASSERT_TRUE(writeProjectParametersFile(s.folder + QStringLiteral("/parameters.json"), p, error));
    const std::unique_ptr<MainWidget> reopened = reopen(s.folder);
    reopened->windowSizeXSpin->setValue(reopened->windowSizeXSpin->value() + 2);
    reopened->saveParametersToProject();
    const ProjectParameters back = s.saved();
    EXPECT_EQ(back.windowSizeX, reopened->windowSizeXSpin->value());
    // The saved file keeps key 5, its range unchanged, and drops 200000.
    ASSERT_EQ(back.heightCache.size(), 1u) << "a key no state could have is dropped";
    EXPECT_EQ(back.heightCache[0].index, 5);
    EXPECT_EQ(back.heightCache[0].maxUz, 2.0f);
    EXPECT_FALSE(back.heightFields && back.heightFields->hasResult) << "no listed state has a height result";
}

namespace {

QByteArray fileBytes(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

// Truncates and rewrites, failing the test when the bytes are not all written.
void replaceFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The mean over the measured points of a stored field plus the shift taken out before it was measured.
double meanFullDisplacement(const std::vector<float>& stored, float rigidShift) {
    // Adds back the removed shift by subtracting the stored negated one: with shift -12 and stored
    // 0.3, 0.3 − (−12) = 12.3.
    double sum = 0.0;
    int count = 0;
    for (float value : stored)
        if (std::isfinite(value)) {
            sum += static_cast<double>(value) - static_cast<double>(rigidShift);
            ++count;
        }
    // More than three quarters of the points must be measured; with none the mean is 0.
    EXPECT_GT(count, static_cast<int>(stored.size()) * 3 / 4);
    return count > 0 ? sum / count : 0.0;
}

}  // namespace

// The program killed after the pair's files took their names and before the
// project file recorded the pair: the files alone must give the displacement.
RUN_TEST(ReopenAfterKill, APairTheProjectFileNeverRecordedKeepsItsRigidShiftFromItsFiles) {
    // A shift of 12.3, -7.6 registers as (-12, 8), large enough that a lost shift would be seen.
    const Shift truth{12.3, -7.6};
    Run run(std::vector<Shift>{truth});
    const QString projectFile = run.folder + QStringLiteral("/parameters.json");
    run.w().saveParametersToProject();
    const QByteArray beforeThePair = fileBytes(projectFile);
    run.compute();
    ASSERT_EQ(run.w().results.size(), 1u);
    const RigidRegistrationResult measured = run.w().results[0].rigid;
    ASSERT_EQ(measured.shiftX, -12.0f);
    ASSERT_EQ(measured.shiftY, 8.0f);
    // The project file is put back as it was before the pair, as if the program stopped before
    // recording it.
    replaceFile(projectFile, beforeThePair);
    ASSERT_TRUE(run.saved().resultCache.empty());

    const std::unique_ptr<MainWidget> again = run.reopen();
    MainWidget& v = *again;
    ASSERT_EQ(v.results.size(), 1u);
    const ComputationResult& reopened = v.results[0];
    ASSERT_FALSE(reopened.displacements->dispX.empty());
    EXPECT_FALSE(reopened.display.rigidShiftUnknown);
    EXPECT_EQ(reopened.rigid.shiftX, measured.shiftX);
    EXPECT_EQ(reopened.rigid.shiftY, measured.shiftY);
    // The label negates the shift: dx = 12, dy = -8.
    EXPECT_EQ(v.rigidShiftLabel->text(), QStringLiteral("Rigid body shift: dx = 12 px, dy = -8 px"));
    // Cubic B-spline on an exact Fourier shift, averaged over the grid: well within 0.01 px.
    EXPECT_NEAR(meanFullDisplacement(reopened.displacements->dispX, reopened.rigid.shiftX), truth.ux, 0.01);
    EXPECT_NEAR(meanFullDisplacement(reopened.displacements->dispY, reopened.rigid.shiftY), truth.uy, 0.01);
    // The save that ends the opening records the pair again.
    const ProjectParameters saved = run.saved();
    ASSERT_EQ(saved.resultCache.size(), 1u);
    ASSERT_TRUE(saved.resultCache[0].rigidShift);
    EXPECT_EQ((*saved.resultCache[0].rigidShift)[0], measured.shiftX);
    EXPECT_EQ((*saved.resultCache[0].rigidShift)[1], measured.shiftY);
}

// An edited shift in the project file wins over what the pair's files carry.
RUN_TEST(ReopenAfterKill, TheProjectFilesEntryStaysTheAuthorityOverTheShiftItsFilesCarry) {
    Run run(std::vector<Shift>{{3.2, -1.1}});
    run.compute();
    ProjectParameters edited = run.saved();
    ASSERT_EQ(edited.resultCache.size(), 1u);
    ASSERT_TRUE(edited.resultCache[0].rigidShift);
    // (-5, 2) differs from the measured (-3, 1), so the source of the value can be told.
    edited.resultCache[0].rigidShift = std::array<float, 2>{-5.0f, 2.0f};
    QString error;
    ASSERT_TRUE(writeProjectParametersFile(run.folder + QStringLiteral("/parameters.json"), edited, error))
        << error.toStdString();

    const std::unique_ptr<MainWidget> again = run.reopen();
    ASSERT_EQ(again->results.size(), 1u);
    EXPECT_EQ(again->results[0].rigid.shiftX, -5.0f);
    EXPECT_EQ(again->results[0].rigid.shiftY, 2.0f);
}

}  // namespace tavro::gui
