/*
 * Exercises the main window's mosaic mode end to end: tiles are cut from speckle images written
 * into a session folder, the window's tile lists and grid controls are set directly, and its slots
 * for align, compute, stop and tile editing are called as a user would call them. Assembly and
 * correlation run on the global thread pool, so the helpers wait by polling the window's busy
 * flags while processing events, and HeldPool blocks that pool so that a stop arrives before the
 * queued task starts. Each VIEWS_TEST registers a gtest case and also defines a static member of
 * MainWidgetMosaicViewsTestAccess, and the bodies reach the window's internal fields through that
 * struct. Plain TESTs check assembleMosaics, the mosaic file record and the configuration stamps
 * without any window. Many cases reopen the project from its saved parameters to check which
 * mosaics, results and records survive on disk.
 */
#include "gui/mainwindow/main_widget.h"

#include "gui/foundation/elided_label.h"
#include "images/field_rendering.h"
#include "images/image_io.h"
#include "images/image_write.h"
#include "gui/project/result_files.h"
#include "gui/mainwindow/mosaic_assembly.h"
#include "gui/mainwindow/mosaic_file_record.h"
#include "gui/style/switch_widget.h"
#include "support/file_size_limit.h"
#include "window_session.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QSlider>
#include <QSpinBox>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <tuple>
#include <memory>
#include <mutex>
#include <vector>

namespace tavro::gui {

using session::speckle;
using session::writeImage;

// Holds the global pool's only thread until released, so that Stop certainly
// comes while a task of the window waits for it; the pool is as before after.
class HeldPool {
public:
    // pool_ is declared before threads_, so it is initialised first and threads_ can read the
    // current limit through it; that limit is kept so the destructor can put it back.
    HeldPool() : pool_(QThreadPool::globalInstance()), threads_(pool_->maxThreadCount()) {
        // With a limit of one, the spinning task started next takes the only worker, and any task
        // the window starts afterwards waits in the queue behind it.
        pool_->setMaxThreadCount(1);
        // The lambda captures this, so the HeldPool must outlive the task; the destructor's
        // waitForDone guarantees that for the scoped uses below.
        pool_->start([this] {
            // Polls every 2 ms instead of waiting on a condition; released_ is atomic because the
            // test thread writes it while the worker reads it.
            while (!released_.load())
                QThread::msleep(2);
        });
    }
    // Only sets the flag. The held task ends at its next poll, and the tasks queued behind it then
    // run on the freed thread.
    void release() { released_.store(true); }
    // Releasing first matters: waitForDone on a pool whose only thread still spins would never
    // return.
    ~HeldPool() {
        release();
        // Waits for every task in the pool, including any the window queued behind the held one,
        // before the thread limit is raised again.
        pool_->waitForDone();
        // Puts back the limit saved at construction, so later tests run with the pool's usual
        // thread count.
        pool_->setMaxThreadCount(threads_);
    }

private:
    // The process-wide pool, shared with whatever the window starts through QtConcurrent.
    QThreadPool* pool_;
    // Thread limit to restore on destruction.
    int threads_;
    // Set once by release and never reset, so one HeldPool holds the pool only once.
    std::atomic<bool> released_{false};
};

// Test bodies and shared helpers as static members; every body declared here is defined further
// down by a VIEWS_TEST of the same name, which also registers it with gtest.
struct MainWidgetMosaicViewsTestAccess {
    using Session = WindowTestSession;

    static void AlignRefusesInOrderBeforeAnythingStarts();
    static void AlignedMosaicsShareOneSizeAndAreSavedWithTheProject();
    static void AFailedOrCancelledAssemblyKeepsThePreviousMosaics();
    static void ADetectedScanOrderIsAnnouncedAndKeptWithTheRefinementSummary();
    static void SavingOverFilesOfTheSameSizeReusesThem();
    static void OnlyAMosaicOfOursAtItsNameIsReused();
    static void AFormerRecordNamingAnythingButAMosaicImageTakesNoFileWithIt();
    static void SavedFilesOfTheStoredSizeAreShownWithoutComposing();
    static void LoadingFailsAsAWholeOnAWrongSizeOrANullStoredSize();
    static void MissingFilesAreComposedFromTheSavedPositions();
    static void AnUnreadableReferenceTileEndsTheBusyState();
    static void ALeftOutStateNeverLeavesAnotherStatesFileInItsPlace();
    static void OpeningTheProjectShowsTheSavedMosaicsAgain();
    static void EmptyingAStateLeavesTheOthersMosaicsAsAssembledOnReopening();
    static void DetailTilesReadOnlyWhatTheZoomNeeds();
    static void GridDetailTilesAreRefusedWhenUseless();
    static void TheNavigatorFollowsThePerTileMode();
    static void LeavingTheModeWithDataAsksAndKeepsTheProjectFolder();
    static void ChoosingTheSameSegmentTwiceChangesNothing();
    static void AClickOutsideTheListsReturnsToTheMosaics();
    static void EachStateIsComposedWithItsOwnSavedPlacement();
    static void ARebuiltMosaicIsTheOneAssembledWhateverStatesAreEmpty();
    static void AMosaicTheFolderRefusesIsReported();
    static void AClickedTileIsOutlinedWithItsOwnNumber();
    static void ComputeAssemblesThenCorrelatesTheMosaicsAndReusesCurrentOnes();
    static void ComputeChecksTilesAndAsksBeforeAssemblingAndStopLeavesTheOldResults();
    static void AMosaicProjectKeepsItsMaskAndStaysBusyToTheEndOfItsLoad();
    static void MosaicsAreCurrentOnlyForTheTilesAndChoicesTheyWereAssembledFrom();
    static void ASavedMosaicIsReadBackAsItsOwnStateOrRebuilt();
    static void AnOutOfDateMosaicLeftInTheFolderIsSaid();
    static void EachStateShowsReadsAndContrastsItsOwnMosaic();
    static void ShownTilesAreWhatTheReadOutsRead();
    static void WhatAViewDrawsAfterAlignContrastOrANewStateIsWhatItsReadOutReads();
    static void LeavingMosaicModeInPerTileModeLeavesNoControlHidden();
    static void TheDeformedCaptionNamesTheTileOrTheMosaicDrawn();
    static void ATileAddedOrRemovedBeforeTheOneDrawnLeavesTheReadOutsOnIt();
    static void AReferenceTileRemovedFromTheMosaicsLeavesNoMosaicDrawnOverATilesReadOuts();
    static void AReopenedResultStillKnowsTheMosaicsItWasComputedOn();
    static void AResultLeftByADeletedStateStillKnowsItsMosaicsAfterReopening();
    static void ATileShotAgainUnderItsNameSetsItsStatesResultAsideUntilMeasuredAgain();

    // Speckle translated by (ux, 0), cut into 96-column tiles 64 columns apart.
    struct TranslatedColumns {
        // The full 224 x 160 reference and deformed images that every tile of one shift is cut
        // from.
        testing::ImagePair pair;
        // Writes the 96 x 160 slice that starts at column col * 64 to <folder>/<name>_t<col>.tif
        // and returns its path; columns 0, 1 and 2 start at 0, 64 and 128, the last ending at the
        // image's right edge (128 + 96 = 224), and neighbours share 32 columns.
        QString tile(Session& s, bool reference, int col, const QString& name) const {
            // The file name carries the column, so tiles of one state sort by position and tiles
            // of different states differ by name.
            const QString path = s.folder + QStringLiteral("/%1_t%2.tif").arg(name).arg(col);
            // A failed write is recorded as a failure, but the path is still returned, so the
            // caller carries on with a file that may be missing.
            EXPECT_TRUE(writeImage(path, session::toImage(reference ? pair.reference : pair.deformed)
                                             .copy(QRect(col * 64, 0, 96, 160))));
            return path;
        }
    };
    // A width of 224 holds three slices 64 apart (128 + 96 = 224); the height of 160 is the tile
    // height, so no rows are cut away.
    static TranslatedColumns translatedColumns(double ux) {
        testing::SpeckleOptions options;
        options.width = 224;
        options.height = 160;
        options.supersampling = 2;
        return {testing::makeFourierShiftedPair(options, ux, 0.0)};
    }
    // Stitched results of one state per shift, on two columns.
    static void computeTwoColumnStates(Session& s, const std::vector<double>& shifts) {
        MainWidget& w = s.w();
        w.mosaicSwitch->setChecked(true);
        w.gridRowsSpin->setValue(1);
        w.gridColsSpin->setValue(2);
        // The overlap, window size and spacing match twoTranslatedTiles, so both set-ups assemble
        // and correlate alike.
        w.overlapXSpin->setValue(33);
        w.windowSizeXSpin->setValue(21);
        w.spacingXSpin->setValue(8);
        // Only this first pair's reference slices are written; the pairs of the later shifts
        // contribute their deformed slices alone.
        const TranslatedColumns first = translatedColumns(shifts.front());
        w.mosaicRefTilePaths = {first.tile(s, true, 0, QStringLiteral("ref")),
                                first.tile(s, true, 1, QStringLiteral("ref"))};
        // Cleared so that the states are exactly one per shift, in the order of shifts.
        w.mosaicDefTilePaths.clear();
        for (std::size_t k = 0; k < shifts.size(); ++k) {
            const TranslatedColumns state = translatedColumns(shifts[k]);
            // States are named from one, so shift k writes def<k+1>_t0.tif and def<k+1>_t1.tif;
            // later tests overwrite these files by name.
            const QString name = QStringLiteral("def%1").arg(k + 1);
            w.mosaicDefTilePaths << QStringList{state.tile(s, false, 0, name), state.tile(s, false, 1, name)};
        }
        // The state lists were filled behind the window's slots, so syncStateBars is called before
        // computing.
        w.syncStateBars();
        w.onCompute();
        // An ASSERT in a void helper returns from the helper only; the calling test goes on unless
        // it checks for a fatal failure itself.
        ASSERT_TRUE(waitForRun(w));
        // On a count mismatch the collected boxes are printed, which shows why a state got no
        // result.
        ASSERT_EQ(w.resultCount(), static_cast<int>(shifts.size())) << s.boxes.join(QLatin1Char('\n')).toStdString();
    }
    // Path of the ux field of a zero-based state's mosaic, built from the same base name and
    // suffix the result writer uses, so callers can test the file directly.
    static QString stateField(const Session& s, int state) {
        return resultFilePath(s.folder, kDisplacementsFolder, DeformedStates::mosaicBaseName(state),
                              QStringLiteral("_ux"));
    }
    // Align in a reopened window: the field of the mosaic replaced goes, after the question.
    static void expectAlignTakesTheField(Session& s, MainWidget& again, const QString& field) {
        // Without a computed result there is nothing for the assembly to take, and the checks
        // below would pass for the wrong reason.
        ASSERT_TRUE(again.stateResultComputed(0));
        EXPECT_TRUE(again.assemblyTakesResults(again.currentMosaicConfig()));
        s.boxes.clear();
        again.onAlignMosaic();
        // waitForAssembly watches only the stitching flag, which is enough because align does not
        // go on to correlate.
        ASSERT_TRUE(waitForAssembly(again));
        // The question's wording is matched in part, so the test fails if align replaces results
        // without asking.
        EXPECT_TRUE(s.boxes.join(QLatin1Char('\n')).contains(QStringLiteral("results computed on the current mosaics")))
            << s.boxes.join(QLatin1Char('\n')).toStdString();
        // One deformed image means the new three-column or re-placed assembly replaced the state's
        // mosaic.
        EXPECT_EQ(again.deformedImages.size(), 1u) << "the new mosaics were assembled";
        EXPECT_FALSE(QFileInfo::exists(field)) << "the former mosaic's field stayed as the new mosaic's";
        // The in-memory result must go as well as its file; otherwise the old field would be drawn
        // over the new mosaic.
        EXPECT_FALSE(again.stateResultComputed(0));
    }

    // The reference and a translated copy, each cut into two tiles side by
    // side with 32 columns in common.
    static void twoTranslatedTiles(Session& s, double ux, double uy) {
        MainWidget& w = s.w();
        testing::SpeckleOptions options;
        options.width = options.height = 160;
        options.supersampling = 2;
        const testing::ImagePair pair = testing::makeFourierShiftedPair(options, ux, uy);
        const QImage reference = session::toImage(pair.reference);
        const QImage deformed = session::toImage(pair.deformed);
        w.mosaicSwitch->setChecked(true);
        w.gridRowsSpin->setValue(1);
        w.gridColsSpin->setValue(2);
        w.overlapXSpin->setValue(33);
        // The reference list is emptied rather than replaced, so repeated calls in one test do not
        // pile up tiles.
        w.mosaicRefTilePaths.clear();
        // One empty list, so the loop below appends both deformed tiles to state 0.
        w.mosaicDefTilePaths = {QStringList()};
        for (int col = 0; col < 2; ++col) {
            // The same cut is applied to the reference and to the deformed image, so each tile
            // pair covers the same nominal region.
            const QRect cut(col * 64, 0, 96, 160);
            const QString ref = s.folder + QStringLiteral("/ref_t%1.tif").arg(col);
            const QString def = s.folder + QStringLiteral("/def_t%1.tif").arg(col);
            EXPECT_TRUE(session::writeImage(ref, reference.copy(cut)));
            EXPECT_TRUE(session::writeImage(def, deformed.copy(cut)));
            w.mosaicRefTilePaths << ref;
            w.mosaicDefTilePaths[0] << def;
        }
        // Window and spacing are set after the tiles, with the same values as
        // computeTwoColumnStates.
        w.windowSizeXSpin->setValue(21);
        w.spacingXSpin->setValue(8);
        w.interpolationCombo->setCurrentIndex(2);
    }

    // Compute passes from stitching to a run to the correlation itself, so all three flags are
    // polled and a gap between two phases does not end the wait early; the limit is 60 s.
    static bool waitForRun(MainWidget& w) {
        const bool done = QTest::qWaitFor(
            [&] { return !w.stitchingInProgress && !w.runInProgress && !w.computationRunning; }, 60000);
        // Result files may still be pending after the flags clear, so they are waited for before
        // any caller reads them from disk.
        w.waitForResultWrites();
        // Delivers queued signals so the window's final updates to labels and buttons land before
        // the checks.
        QCoreApplication::processEvents();
        // Reports only whether the flags cleared in time; the pending writes and events are
        // handled even after a timeout.
        return done;
    }
    // Declared apart from the list above but defined the same way, by a VIEWS_TEST further down.
    static void TilesLeftAtTheirNominalPlaceAreAWarningNotASuccess();

    // Tiles of one state: a 1 x 1 grid, so the engine places the single tile at the origin.
    static void oneTileStates(Session& s, const QList<QSize>& stateSizes, const QSize& referenceSize) {
        MainWidget& w = s.w();
        w.mosaicSwitch->setChecked(true);
        w.gridRowsSpin->setValue(1);
        w.gridColsSpin->setValue(1);
        // Seed 1 for the reference keeps it distinct from every state, whose seeds start at 10.
        w.mosaicRefTilePaths = {s.image(QStringLiteral("ref_t0.tif"), referenceSize.width(), referenceSize.height(),
                                        QImage::Format_Grayscale8, 1)};
        w.mosaicDefTilePaths.clear();
        for (int i = 0; i < stateSizes.size(); ++i) {
            // The empty list keeps the state's index, so later states keep their numbers, for
            // example state 2 stays state 2 after an empty state 1.
            if (stateSizes[i].isEmpty()) {
                w.mosaicDefTilePaths << QStringList();
                continue;
            }
            // Tile names carry the state index, def0_t0.tif, def1_t0.tif and so on, so no state
            // overwrites another's file.
            w.mosaicDefTilePaths << QStringList{s.image(QStringLiteral("def%1_t0.tif").arg(i), stateSizes[i].width(),
                                                        stateSizes[i].height(), QImage::Format_Grayscale8,
                                                        static_cast<std::uint32_t>(10 + i))};
        }
    }

    // Saved mosaic files of 90 x 70 for the reference and two states, the
    // second state's of the given height.
    static bool writeSavedMosaics(Session& s, int secondStateHeight) {
        return writeImage(s.folder + QStringLiteral("/mosaic_reference.tiff"),
                          speckle(90, 70, QImage::Format_Grayscale8, 21)) &&
               writeImage(s.folder + QStringLiteral("/mosaic_deformed_001.tiff"),
                          speckle(90, 70, QImage::Format_Grayscale8, 22)) &&
               writeImage(s.folder + QStringLiteral("/mosaic_deformed_002.tiff"),
                          speckle(90, secondStateHeight, QImage::Format_Grayscale8, 23));
    }

    // One-tile states of 64 x 60 aligned as the button does.
    static bool alignOneTileStates(Session& s, const QList<QSize>& stateSizes) {
        // The reference tile is 64 x 60, so a state of that size is not cut by the common-size
        // rule.
        oneTileStates(s, stateSizes, QSize(64, 60));
        s.w().onAlignMosaic();
        return waitForAssembly(s.w());
    }

    // Two tiles a side, listed as a reopened project lists them, aligned as the button does.
    static bool alignTwoTranslatedTiles(Session& s) {
        twoTranslatedTiles(s, 2.0, 0.0);
        s.w().showRestoredMosaicLists();
        s.w().onAlignMosaic();
        return waitForAssembly(s.w());
    }

    // Watches only stitchingInProgress, which suits Align; a compute that goes on to correlate
    // must use waitForRun instead.
    static bool waitForAssembly(MainWidget& w) {
        QDeadlineTimer deadline(60000);
        // Events are processed in slices of up to 20 ms so the future watcher can deliver the
        // finished result on this thread.
        while (w.stitchingInProgress && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Checked again after the loop, since the deadline may expire just as the assembly
        // finishes.
        return !w.stitchingInProgress;
    }

    // Two present tiles in row 0 at tx = i * (width - 8) + 0.6; for a width of 64 they sit at 0.6
    // and 56.6, so they share 8 columns and the fraction tests whether a placement is truncated.
    // The height does not enter.
    static QList<stitching::TilePosition> twoTilesSideBySide(int width, int height) {
        QList<stitching::TilePosition> positions;
        for (int i = 0; i < 2; ++i) {
            stitching::TilePosition p;
            p.row = 0;
            p.col = i;
            p.tileIndex = i;
            p.isPresent = true;
            // The 0.6 offset is kept even for the first tile, so no tile lies on a whole pixel.
            p.tx = static_cast<float>(i * (width - 8)) + 0.6f;
            p.ty = 0.0f;
            positions << p;
        }
        (void)height;
        return positions;
    }
};

using Access = MainWidgetMosaicViewsTestAccess;

// Expands to a gtest case that calls the static member, followed by the head of that member's
// definition, so the braces written after the macro become the body; Name must be declared in the
// access struct.
#define VIEWS_TEST(Suite, Name)                    \
    TEST(Suite, Name) {                            \
        MainWidgetMosaicViewsTestAccess::Name();   \
    }                                              \
    void MainWidgetMosaicViewsTestAccess::Name()

// An 80 x 60 speckle tile in `dir`.
QString writeTile(const testing::TempDir& dir, const QString& name, std::uint32_t seed) {
    // The name is joined with a slash, so it must be a bare file name, not a path.
    const QString path = session::qpath(dir.path()) + QLatin1Char('/') + name;
    EXPECT_TRUE(writeImage(path, speckle(80, 60, QImage::Format_Grayscale8, seed)));
    return path;
}

// A 1 x 1 grid whose reference is one such tile; the states are the caller's.
MosaicAssemblyJob oneByOneJob(const testing::TempDir& dir) {
    // A 1 x 1 grid needs no overlap, so the engine places the single tile without correlating
    // neighbours.
    MosaicAssemblyJob job;
    job.config.rows = 1;
    job.config.cols = 1;
    job.config.referenceTiles = {writeTile(dir, QStringLiteral("r.tif"), 1)};
    // A fresh cancel flag set to false; sharing it through a pointer lets a test flip it between
    // calls to assembleMosaics.
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    return job;
}

TEST(MosaicAssembly, ProgressCountsOnlyStatesWithTilesAndNamesTheirStates) {
    testing::TempDir dir{"tavro_assembly"};
    const auto tile = [&](const QString& name, std::uint32_t seed) { return writeTile(dir, name, seed); };
    MosaicAssemblyJob job = oneByOneJob(dir);
    // Four entries, two of them empty, so the progress counts one reference and two states: three
    // stages in all.
    job.config.stateTiles = {QStringList(), {tile(QStringLiteral("a.tif"), 2)}, QStringList(), {tile(QStringLiteral("b.tif"), 3)}};
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::pair<int, QString>> stages;
    // The second member of the callbacks argument is left empty; only the progress callback is
    // recorded.
    const StitchingResult result =
        assembleMosaics(job, {[&](int percent, const QString& text) { stages.emplace_back(percent, text); }, {}});
    ASSERT_TRUE(result.success) << result.errorMessage.toStdString();
    // stateIndices are the positions in stateTiles of the states that had tiles, here 1 and 3, so
    // empty entries get no mosaic and no placement.
    EXPECT_EQ(result.stateIndices, (QList<quint64>{1, 3}));
    ASSERT_EQ(result.deformedMosaics.size(), 2);
    ASSERT_EQ(result.statePositions.size(), 2);
    // deformedPositions matches the first filled state's placement in length.
    EXPECT_EQ(result.deformedPositions.size(), result.statePositions.front().size());
    ASSERT_GE(stages.size(), 2u);
    EXPECT_EQ(stages[0], std::make_pair(0, QStringLiteral("Assembling reference (0/1 tiles)...")));
    // With three stages the reference ends at 100 * 1 / 3, which rounds down to 33.
    EXPECT_EQ(stages[1], std::make_pair(33, QStringLiteral("Reference completed (1/3)"))) << "T = 1 + 2 filled states";
    // The last stage names the second filled state, although its index among all entries is 3.
    EXPECT_EQ(stages.back(), std::make_pair(100, QStringLiteral("Deformed state 2 completed (3/3)")));
}

TEST(MosaicAssembly, OnTheWayToACorrelationTheStagesSpeakOfMosaics) {
    testing::TempDir dir{"tavro_assembly"};
    const auto tile = [&](const QString& name, std::uint32_t seed) { return writeTile(dir, name, seed); };
    MosaicAssemblyJob job = oneByOneJob(dir);
    job.config.stateTiles = {{tile(QStringLiteral("a.tif"), 2)}, QStringList(), {tile(QStringLiteral("b.tif"), 3)}};
    // forCorrelation switches the stage texts to the wording used when the mosaics feed a
    // correlation.
    job.forCorrelation = true;
    QStringList texts;
    const StitchingResult result =
        assembleMosaics(job, {[&](int, const QString& text) { texts << text; }, {}});
    ASSERT_TRUE(result.success) << result.errorMessage.toStdString();
    EXPECT_EQ(texts.value(0), QStringLiteral("Assembling reference mosaic..."));
    // Two filled states among three entries, so the count runs to 2 and the empty entry is not
    // counted.
    EXPECT_TRUE(texts.contains(QStringLiteral("Assembling deformed mosaic 1/2...")));
    EXPECT_TRUE(texts.contains(QStringLiteral("Assembling deformed mosaic 2/2...")));
    // 'Reference mosaic assembled' appears exactly when the result carries a status text, so
    // either both or neither are present.
    EXPECT_EQ(texts.contains(QStringLiteral("Reference mosaic assembled")), !result.statusText.isEmpty());
}

TEST(MosaicFileRecord, ReadsBackWhatItWroteAndKeepsANullCropNull) {
    testing::TempDir dir{"tavro_record"};
    const QString folder = session::qpath(dir.path());
    // With no record in the folder, no saved mosaic file can be matched to a state.
    EXPECT_FALSE(readMosaicFileRecord(folder).has_value()) << "no record: no file is trusted";
    MosaicFileRecord record;
    record.config.rows = 2;
    record.config.cols = 3;
    // The missing-tile choice and positions are part of the record, so they survive the round
    // trip.
    record.config.allowMissingTiles = true;
    record.config.missingTilePositions = QStringLiteral("4, 5");
    record.config.referenceTiles = {QStringLiteral("/t/r0.tif"), QStringLiteral("/t/r1.tif")};
    record.config.stateTiles = {{QStringLiteral("/t/a0.tif")}, QStringList(), {QStringLiteral("/t/c0.tif")}};
    // Stamps are kept per tile path and only for some tiles; tiles without a stamp stay without
    // one after reading back.
    record.config.tileStamps = {{QStringLiteral("/t/r0.tif"), "0a1b"}, {QStringLiteral("/t/c0.tif"), "2c3d"}};
    record.size = QSize(300, 200);
    // Each entry pairs a zero-based state index with its file; state 1 is empty, so no entry names
    // it.
    record.states = {{0, deformedMosaicFileName(1)}, {2, deformedMosaicFileName(2)}};
    QString error;
    ASSERT_TRUE(writeMosaicFileRecord(ProjectFolder::hold(folder), record, error)) << error.toStdString();
    // The whole record compares equal after the round trip, stamps and sizes included.
    EXPECT_EQ(readMosaicFileRecord(folder), std::optional<MosaicFileRecord>(record));
    EXPECT_EQ(readMosaicFileRecord(folder)->config.tileStamps, record.config.tileStamps);
    // A crop never set stays a null rectangle after writing and reading, instead of turning into
    // an empty rectangle at the origin.
    EXPECT_TRUE(readMosaicFileRecord(folder)->config.crop.isNull());
    // A real crop is written and read back as given.
    record.config.crop = QRect(2, 3, 40, 30);
    ASSERT_TRUE(writeMosaicFileRecord(ProjectFolder::hold(folder), record, error));
    EXPECT_EQ(readMosaicFileRecord(folder)->config.crop, QRect(2, 3, 40, 30));

    // A record planted as a link out of the project folder is not written through.
    const QString project = folder + QStringLiteral("/project");
    const QString outside = folder + QStringLiteral("/outside.json");
    ASSERT_TRUE(QDir().mkpath(project));
    ASSERT_TRUE(QFile(outside).open(QIODevice::WriteOnly));
    // A relative link placed inside the project folder that points one level up, to outside.json.
    ASSERT_TRUE(QFile::link(QStringLiteral("../outside.json"), project + QLatin1Char('/') + mosaicFileRecordName()));
    // The write is refused, and the reason names the folder the link leads out of.
    EXPECT_FALSE(writeMosaicFileRecord(ProjectFolder::hold(project), record, error));
    EXPECT_TRUE(error.contains(QStringLiteral(", outside the folder "))) << error.toStdString();
    // outside.json was created empty, so a size of zero shows that nothing was written through the
    // link.
    EXPECT_EQ(QFileInfo(outside).size(), 0);
    // State 2's file is looked up from the record's entries, whatever the write above did.
    EXPECT_EQ(mosaicFileOfState(record, 2), deformedMosaicFileName(2));

    // State 0 shows mosaic 0 and state 2 shows mosaic 1; state 1 has no mosaic.
    std::map<int, int> stateToMosaic{{0, 0}, {2, 1}};
    // The reverse lookup finds the state whose mosaic index is 1; mosaic 2 belongs to no state and
    // gives -1.
    EXPECT_EQ(stateOfMosaic(stateToMosaic, 1), 2);
    EXPECT_EQ(stateOfMosaic(stateToMosaic, 2), -1);
    // The third argument is the number of mosaics held: mosaic 1 is valid among two, but not among
    // one.
    EXPECT_EQ(mosaicOfState(stateToMosaic, 2, 2), 1);
    EXPECT_EQ(mosaicOfState(stateToMosaic, 1, 2), -1);
    EXPECT_EQ(mosaicOfState(stateToMosaic, 2, 1), -1) << "a mapping beyond the mosaics held is none";
    // After removal the record is gone, so reading gives no value, as in the empty folder above.
    EXPECT_TRUE(removeMosaicFileRecord(ProjectFolder::hold(folder)));
    EXPECT_FALSE(readMosaicFileRecord(folder).has_value());
}

// Only the pixels changed, so only the stamps tell the mosaics apart.
TEST(MosaicConfiguration, ATileShotAgainChangesTheMosaicsItIsPartOfAndNoOther) {
    MosaicConfiguration was;
    was.referenceTiles = {QStringLiteral("r0"), QStringLiteral("r1")};
    was.stateTiles = {{QStringLiteral("a0")}, {QStringLiteral("b0")}};
    was.tileStamps = {{QStringLiteral("r0"), "01"}, {QStringLiteral("r1"), "02"},
                      {QStringLiteral("a0"), "03"}, {QStringLiteral("b0"), "04"}};
    MosaicConfiguration now = was;
    // Identical stamps give the same mosaic stamp for the same state.
    EXPECT_EQ(mosaicTilesStamp(was, 1), mosaicTilesStamp(now, 1));

    // b0 is a tile of state 1 only.
    now.tileStamps[QStringLiteral("b0")] = "05";
    // The configurations differ because a stamp differs, even though every path is the same.
    EXPECT_NE(was, now);
    // State 0's mosaic uses r0, r1 and a0, none of which changed, so it is still the same mosaic.
    EXPECT_TRUE(sameStateMosaic(was, now, 0));
    EXPECT_FALSE(sameStateMosaic(was, now, 1));
    // Of the two tiles asked about only b0 has a new stamp; r0's is unchanged and is left out.
    EXPECT_EQ(restampedTiles(was, now, {QStringLiteral("r0"), QStringLiteral("b0")}), QStringList{QStringLiteral("b0")});
    EXPECT_EQ(mosaicTilesStamp(was, 0), mosaicTilesStamp(now, 0));
    EXPECT_NE(mosaicTilesStamp(was, 1), mosaicTilesStamp(now, 1));

    now = was;
    // r1 is a reference tile, so its new stamp changes the mosaic of both states.
    now.tileStamps[QStringLiteral("r1")] = "06";
    EXPECT_FALSE(sameStateMosaic(was, now, 0)) << "a reference tile is in every state's mosaic";
    EXPECT_FALSE(sameStateMosaic(was, now, 1));

    // A record of an earlier version, or a tile that cannot be read now, says nothing of the pixels.
    MosaicConfiguration earlier = was;
    // Clearing every stamp turns the configuration into one that holds no pixel information.
    earlier.tileStamps.clear();
    // now still carries r1's new stamp, yet compares equal to the unstamped configuration: a stamp
    // that is absent on one side matches anything on the other.
    EXPECT_EQ(earlier, now);
    now = was;
    // An empty stamp is treated like a missing one, so the change to b0 is no longer seen.
    now.tileStamps[QStringLiteral("b0")].clear();
    EXPECT_EQ(was, now);
    EXPECT_TRUE(mosaicTilesStamp(now, 1).isEmpty()) << "a mosaic with a tile unstamped has no stamp to compare";

    // A tile moved from the reference to the state is another pair of mosaics, its pixels the same.
    MosaicConfiguration moved = was;
    // The same four paths and stamps, only r1 moves from the reference to state 0.
    moved.referenceTiles = {QStringLiteral("r0")};
    moved.stateTiles[0] = {QStringLiteral("r1"), QStringLiteral("a0")};
    // The mosaic stamp depends on where each tile belongs, not just on the set of tiles.
    EXPECT_NE(mosaicTilesStamp(moved, 0), mosaicTilesStamp(was, 0));
}

TEST(MosaicAssembly, FailuresNameTheStateAmongAllStatesAndCancellationWins) {
    testing::TempDir dir{"tavro_assembly"};
    const QString folder = session::qpath(dir.path());
    const QString good = folder + QStringLiteral("/r.tif");
    ASSERT_TRUE(writeImage(good, speckle(80, 60, QImage::Format_Grayscale8, 1)));
    MosaicAssemblyJob job;
    job.config.rows = 1;
    job.config.cols = 1;
    // The reference tile does not exist, so the reference assembly fails before any state is
    // reached.
    job.config.referenceTiles = {folder + QStringLiteral("/missing.tif")};
    job.config.stateTiles = {{good}};
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    StitchingResult result = assembleMosaics(job, {});
    EXPECT_FALSE(result.success);
    // A failure is not a cancellation; the two flags stay distinct.
    EXPECT_FALSE(result.cancelled);
    EXPECT_TRUE(result.errorMessage.startsWith(QStringLiteral("Unable to assemble reference mosaic:\n")));

    job.config.referenceTiles = {good};
    // Only the third entry has a tile, and it is missing; the message counts it as state 3 among
    // all entries, empty ones included.
    job.config.stateTiles = {QStringList(), QStringList(), {folder + QStringLiteral("/gone.tif")}};
    result = assembleMosaics(job, {});
    EXPECT_FALSE(result.success);
    EXPECT_TRUE(result.errorMessage.startsWith(QStringLiteral("Unable to assemble deformed mosaic (state 3):\n")))
        << result.errorMessage.toStdString();

    // Cancelled before the call, the job reports cancellation with no message and produces no
    // reference mosaic.
    job.cancel->store(true);
    result = assembleMosaics(job, {});
    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(result.errorMessage.isEmpty());
    EXPECT_TRUE(result.referenceMosaic.isNull());
}

TEST(MosaicAssembly, ScanOrderNamesAndMosaicFileNumbers) {
    EXPECT_EQ(scanOrderName(0), QStringLiteral("Snake"));
    EXPECT_EQ(scanOrderName(2), QStringLiteral("Column by column"));
    // Index 3 has no name of its own, so it reads as Unknown.
    EXPECT_EQ(scanOrderName(3), QStringLiteral("Unknown"));
    // File numbers are padded to three digits; numbers of four digits are written in full rather
    // than cut.
    EXPECT_EQ(deformedMosaicFileName(1), QStringLiteral("mosaic_deformed_001.tiff"));
    EXPECT_EQ(deformedMosaicFileName(12), QStringLiteral("mosaic_deformed_012.tiff"));
    EXPECT_EQ(deformedMosaicFileName(1000), QStringLiteral("mosaic_deformed_1000.tiff"));
}

VIEWS_TEST(MosaicAlign, AlignRefusesInOrderBeforeAnythingStarts) {
    Session s;
    MainWidget& w = s.w();
    // The switch is still off here, so the first refusal is about the mode.
    w.onAlignMosaic();
    w.mosaicSwitch->setChecked(true);
    // Mosaic mode is on but no reference tile is listed.
    w.onAlignMosaic();
    w.mosaicRefTilePaths = {s.image(QStringLiteral("r0.tif"), 40, 30, QImage::Format_Grayscale8, 1),
                            s.image(QStringLiteral("r1.tif"), 40, 30, QImage::Format_Grayscale8, 2)};
    // State 0 is empty and state 1 has one tile against two reference tiles; the empty state is
    // not counted as a mismatch. d0.tif is never written, and only the count matters for this
    // refusal.
    w.mosaicDefTilePaths = {QStringList(), {s.folder + QStringLiteral("/d0.tif")}};
    w.onAlignMosaic();
    // Now every state is empty, which gives the last of the four refusals.
    w.mosaicDefTilePaths = {QStringList()};
    w.onAlignMosaic();
    // One box per call, in the order the checks were hit.
    ASSERT_EQ(s.boxes.size(), 4);
    EXPECT_EQ(s.boxes[0], QStringLiteral("Mosaic mode required: This function is only available in mosaic mode."));
    EXPECT_EQ(s.boxes[1], QStringLiteral("Missing tiles: Please load reference tiles first."));
    EXPECT_EQ(s.boxes[2], QStringLiteral("Tile count mismatch: The deformed state has 1 tiles, but the reference has "
                                         "2.\nThe number of tiles must be identical."));
    EXPECT_EQ(s.boxes[3], QStringLiteral("Missing tiles: Please load deformed tiles for at least one state."));
    // None of the refusals started an assembly.
    EXPECT_FALSE(w.stitchingInProgress);
    EXPECT_TRUE(w.computeButton->isEnabled()) << "a refusal leaves the window usable";
}

VIEWS_TEST(MosaicAlign, AlignedMosaicsShareOneSizeAndAreSavedWithTheProject) {
    Session s;
    MainWidget& w = s.w();
    // States of 64 x 60, none and 70 x 50, with a 66 x 62 reference: the common size takes the
    // smallest width, 64, and the smallest height, 50.
    oneTileStates(s, {QSize(64, 60), QSize(), QSize(70, 50)}, QSize(66, 62));
    w.onAlignMosaic();
    // The assembly runs in the background, so the busy flag is already set when the slot returns.
    EXPECT_TRUE(w.stitchingInProgress);
    EXPECT_FALSE(w.computeButton->isEnabled()) << "busy while the task runs";
    // A second align while busy is refused with a box instead of starting another task.
    w.onAlignMosaic();
    EXPECT_EQ(s.boxes.value(0), QStringLiteral("Stitching in progress: An assembly is already in progress. Please wait."));
    ASSERT_TRUE(waitForAssembly(w));

    EXPECT_EQ(w.referenceImage.originalSize, QSize(64, 50)) << "the smallest width and height of all mosaics";
    ASSERT_EQ(w.deformedImages.size(), 2u);
    for (const LoadedImage& mosaic : w.deformedImages)
        EXPECT_EQ(mosaic.originalSize, QSize(64, 50));
    // Names use the one-based state number, so states 0 and 2 become mosaic_state_1 and
    // mosaic_state_3, with nothing for the empty state.
    EXPECT_EQ(w.mosaicDeformedNames, (QStringList{QStringLiteral("mosaic_state_1"), QStringLiteral("mosaic_state_3")}));
    // State index 2 maps to the second deformed image, index 1.
    EXPECT_EQ(w.mosaicStateImageIndex.at(2), 1);
    // The duration is appended after " | Total time: ", so only the part before it is compared
    // exactly.
    EXPECT_EQ(s.status().section(QStringLiteral(" | Total time: "), 0, 0), QStringLiteral("Mosaics aligned (64x50 pixels, 2 state(s))"));
    EXPECT_TRUE(s.status().contains(QStringLiteral(" | Total time: "))) << "aligning ends with its duration";
    EXPECT_EQ(w.progressBar->value(), 100);
    EXPECT_TRUE(w.computeButton->isEnabled());
    // The region spinners follow the mosaic: its width as the value, its height as the maximum.
    EXPECT_EQ(w.roiWidthSpin->value(), 64);
    EXPECT_EQ(w.roiHeightSpin->maximum(), 50);
    ASSERT_TRUE(w.assembledMosaicConfig.has_value());
    // The assembled configuration is recorded, which later tells whether the mosaics are still
    // current.
    EXPECT_EQ(w.assembledMosaicConfig->rows, 1);

    // The files hold the cut mosaics, and the project knows their size.
    EXPECT_EQ(w.referenceImage.path, s.folder + QStringLiteral("/mosaic_reference.tiff"));
    // Files are numbered by mosaic order, 001 and 002, not by the state number 3.
    for (const QString& name : {QStringLiteral("mosaic_reference.tiff"), QStringLiteral("mosaic_deformed_001.tiff"),
                                QStringLiteral("mosaic_deformed_002.tiff")}) {
        QSize size;
        EXPECT_TRUE(probeImageSize(s.folder + QLatin1Char('/') + name, size)) << name.toStdString();
        EXPECT_EQ(size, QSize(64, 50)) << name.toStdString();
    }
    const ProjectParameters saved = s.saved();
    ASSERT_TRUE(saved.mosaic.has_value());
    // The saved final size lets a reopening check the files without composing them again.
    EXPECT_EQ(saved.mosaic->finalSize.value_or(QSize()), QSize(64, 50));
    // A 1 x 1 grid gives one reference tile position.
    EXPECT_EQ(saved.mosaic->refTilePositions.size(), 1u);
    // One entry per state, the empty state's empty, so that no state takes another's placement.
    ASSERT_EQ(saved.mosaic->defTilePositionsStates.size(), 3u);
    EXPECT_TRUE(saved.mosaic->defTilePositionsStates[1].empty());
    EXPECT_FALSE(saved.mosaic->defTilePositionsStates[2].empty());
}

VIEWS_TEST(MosaicAlign, AFailedOrCancelledAssemblyKeepsThePreviousMosaics) {
    Session s;
    MainWidget& w = s.w();
    // One state of the same size as the reference, so the first assembly succeeds.
    oneTileStates(s, {QSize(64, 60)}, QSize(64, 60));
    w.onAlignMosaic();
    ASSERT_TRUE(waitForAssembly(w));
    ASSERT_EQ(w.deformedImages.size(), 1u);
    // The displayed reference is kept to show later that neither failure nor cancellation replaces
    // it.
    const QImage before = w.referenceImage.displayImage();

    // A tile that does not exist makes the state's assembly fail after the reference is built.
    w.mosaicDefTilePaths = {{s.folder + QStringLiteral("/nowhere.tif")}};
    w.onAlignMosaic();
    ASSERT_TRUE(waitForAssembly(w));
    ASSERT_EQ(s.boxes.size(), 1);
    // The box names state 1, the one-based number of the failing state.
    EXPECT_TRUE(s.boxes[0].startsWith(QStringLiteral("Stitching Error: Unable to assemble deformed mosaic (state 1):")));
    EXPECT_EQ(s.status(), QStringLiteral("Assembly error"));
    // The progress bar goes back to 0 on error.
    EXPECT_EQ(w.progressBar->value(), 0);
    // The earlier mosaics stay on screen and in memory.
    EXPECT_EQ(w.referenceImage.displayImage(), before);
    EXPECT_EQ(w.deformedImages.size(), 1u);
    EXPECT_TRUE(w.computeButton->isEnabled());

    {
        // The held pool keeps the assembly queued, so the stop below reaches it before it starts.
        HeldPool held;
        w.onAlignMosaic();
        // Stop comes while the assembly task is still waiting for a thread.
        w.onStopComputation();
        // Released after the stop, so the queued task runs, sees the cancellation and finishes.
        held.release();
        // The wait sits inside the scope so the task ends before HeldPool's destructor restores
        // the pool.
        ASSERT_TRUE(waitForAssembly(w));
    }
    EXPECT_EQ(s.status(), QStringLiteral("Assembly cancelled"));
    // The only box is the one from the failure above.
    EXPECT_EQ(s.boxes.size(), 1) << "a cancellation shows no box";
    EXPECT_EQ(w.referenceImage.displayImage(), before);
}

VIEWS_TEST(MosaicAlign, ADetectedScanOrderIsAnnouncedAndKeptWithTheRefinementSummary) {
    Session s;
    MainWidget& w = s.w();
    w.mosaicSwitch->setChecked(true);
    // Hands the watcher a future that already holds a made-up result, after setting the pending
    // configuration and busy flag, so the window's finish path runs on known values without
    // assembling anything.
    const auto finish = [&](int detected) {
        StitchingResult result;
        result.success = true;
        // The reference is 50 x 40 and the only deformed mosaic 52 x 38, so the common size is 50
        // x 38.
        result.referenceMosaic = speckle(50, 40, QImage::Format_Grayscale8, 1);
        result.deformedMosaics = {speckle(52, 38, QImage::Format_Grayscale8, 2)};
        result.stateIndices = {0};
        result.statusText = QStringLiteral("affine 0.4 px");
        result.refinementInfo = QStringLiteral("Refined 2 tiles");
        // The detected order is given from outside; an index the combo does not offer tests the
        // Unknown path.
        result.detectedScanOrder = detected;
        // Marked as auto-detected, which makes the window announce it.
        result.scanOrderAutoDetected = true;
        w.pendingMosaicConfig = MosaicConfiguration{};
        w.stitchingInProgress = true;
        w.stitchWatcher->setFuture(QtConcurrent::run([result] { return result; }));
        // ASSERT works here because the lambda returns void.
        ASSERT_TRUE(waitForAssembly(w));
    };
    // Recorded so the test can check that an order the combo lacks leaves its selection alone.
    const int before = w.scanOrderCombo->currentIndex();
    finish(3);
    // Two boxes, the refinement first and the detected order second.
    ASSERT_EQ(s.boxes.size(), 2);
    EXPECT_EQ(s.boxes[0], QStringLiteral("Non-rigid refinement: Refined 2 tiles"));
    EXPECT_EQ(s.boxes[1], QStringLiteral("Scan order detected: Scan order \"Unknown\" was automatically detected.\n\n"
                                         "The parameter has been updated in the interface."));
    // 50 x 38 is the smaller width of the two mosaics (50) and the smaller height (38); the scan
    // note and the refinement text follow the size.
    EXPECT_EQ(s.status().section(QStringLiteral(" | Total time: "), 0, 0), QStringLiteral("Mosaics aligned (50x38 pixels, 1 state(s)) [Scan: Unknown (auto)] \u2014 "
                                                        "refinement: affine 0.4 px"));
    // The refinement status text also becomes the status label's tooltip.
    EXPECT_EQ(w.statusLabel->toolTip(), QStringLiteral("affine 0.4 px"));
    EXPECT_EQ(w.scanOrderCombo->currentIndex(), before) << "the combo never shows an order it does not offer";

    // Index 2 is offered by the combo, so this time the combo follows the detection.
    finish(2);
    EXPECT_EQ(w.scanOrderCombo->currentIndex(), 2);
    ASSERT_TRUE(w.assembledMosaicConfig.has_value());
    // The detected order replaces the one that was asked for in the assembled configuration, so
    // the mosaics stay current with the combo's new value.
    EXPECT_EQ(w.assembledMosaicConfig->scanOrder, 2) << "the assembled configuration records the detected order";
    EXPECT_TRUE(s.status().contains(QStringLiteral("[Scan: Column by column (auto)]")));
}

VIEWS_TEST(MosaicFiles, SavingOverFilesOfTheSameSizeReusesThem) {
    Session s;
    MainWidget& w = s.w();
    const QString path = s.folder + QStringLiteral("/mosaic_reference.tiff");
    // The existing file is written by writeImage with seed 7; the window's mosaic uses seed 8, so
    // the two can be told apart.
    ASSERT_TRUE(writeImage(path, speckle(50, 40, QImage::Format_Grayscale8, 7)));
    w.referenceImage.full = speckle(50, 40, QImage::Format_Grayscale8, 8);
    w.referenceImage.originalSize = QSize(50, 40);
    // With false, a file of the mosaic's size already at the name is kept and used as the saved
    // mosaic.
    w.saveMosaicsToProject(false);
    EXPECT_EQ(w.referenceImage.path, path);
    QImage onDisk;
    QString error;
    ASSERT_TRUE(readGrayImage(path, onDisk, error));
    // The bytes on disk are still seed 7's, which shows nothing was written.
    EXPECT_EQ(onDisk, speckle(50, 40, QImage::Format_Grayscale8, 7)) << "an existing file of that size stays";

    // With true, the file is written again whatever is there.
    w.saveMosaicsToProject(true);
    ASSERT_TRUE(readGrayImage(path, onDisk, error));
    EXPECT_EQ(onDisk, w.referenceImage.full);

    // A 16-bit mosaic over an 8-bit file of the same size is written again.
    w.referenceImage.full = speckle(50, 40, QImage::Format_Grayscale16, 9);
    // Even without forcing, a depth difference makes the file be written again.
    w.saveMosaicsToProject(false);
    ASSERT_TRUE(readGrayImage(path, onDisk, error));
    EXPECT_EQ(onDisk.format(), QImage::Format_Grayscale16);
    // Saving the mosaics also writes the project parameters.
    EXPECT_TRUE(QFileInfo::exists(s.folder + QStringLiteral("/parameters.json")));
}

// A file of the mosaic's size at its name was taken as the mosaic already written: a user's image, or a link to a
// mosaic of another project, was recorded as the state's assembly and read back as it.
VIEWS_TEST(MosaicFiles, OnlyAMosaicOfOursAtItsNameIsReused) {
    Session s;
    MainWidget& w = s.w();
    const QString path = s.folder + QStringLiteral("/mosaic_reference.tiff");
    const QImage other = speckle(50, 40, QImage::Format_Grayscale8, 7);
    w.referenceImage.full = speckle(50, 40, QImage::Format_Grayscale8, 8);
    w.referenceImage.originalSize = QSize(50, 40);
    QImage onDisk;
    QString error;

    // Written with QImage::save instead of the session's writer, so it carries nothing that marks
    // it as one of ours.
    ASSERT_TRUE(other.save(path, "TIFF")) << "an image of the user's, with no stamp of ours";
    w.saveMosaicsToProject(false);
    // An empty path means the window does not treat that file as its saved mosaic.
    EXPECT_TRUE(w.referenceImage.path.isEmpty()) << "the user's image would be read back as the mosaic";
    ASSERT_TRUE(readGrayImage(path, onDisk, error));
    // The user's file is left untouched: it is not overwritten either.
    EXPECT_EQ(onDisk, other) << "the user's image stays as it was";
    ASSERT_TRUE(QFile::remove(path));

    // A file outside the project, linked in under the mosaic's name.
    const testing::TempDir elsewhere("tavro_mosaic");
    const QString outside = session::qpath(elsewhere.path()) + QStringLiteral("/mosaic_reference.tiff");
    ASSERT_TRUE(writeImage(outside, other));
    ASSERT_TRUE(QFile::link(outside, path));
    // Not forced, so only a reuse of the linked file would make the path point at it.
    w.saveMosaicsToProject(false);
    ASSERT_TRUE(readGrayImage(outside, onDisk, error));
    // The outside file keeps its pixels, so nothing was written through the link.
    EXPECT_EQ(onDisk, other) << "the mosaic linked to is another project's";
    EXPECT_TRUE(w.referenceImage.path.isEmpty()) << "the mosaic linked to would be read back as this one";
}

// The stale mosaics are taken by the names the former record gives: a record
// edited by hand, or damaged, that names a file of the user's must not take it.
VIEWS_TEST(MosaicFiles, AFormerRecordNamingAnythingButAMosaicImageTakesNoFileWithIt) {
    Session s;
    MainWidget& w = s.w();
    const QString notes = s.folder + QStringLiteral("/notes.txt");
    QFile file(notes);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("the user's");
    file.close();
    MosaicFileRecord former;
    former.size = QSize(50, 40);
    // The record's only state entry names a text file, not a mosaic image.
    former.states = {{0, QStringLiteral("notes.txt")}};
    QString error;
    // Writing such a record succeeds; the check is made when it is read.
    ASSERT_TRUE(writeMosaicFileRecord(ProjectFolder::hold(s.folder), former, error)) << error.toStdString();
    // Reading rejects the record as a whole, so none of its names is followed.
    EXPECT_FALSE(readMosaicFileRecord(s.folder).has_value());

    w.referenceImage.full = speckle(50, 40, QImage::Format_Grayscale8, 8);
    w.referenceImage.originalSize = QSize(50, 40);
    // A forced save clears stale mosaics by the former record's names; the rejected record leaves
    // notes.txt out of that.
    w.saveMosaicsToProject(true);
    EXPECT_TRUE(QFileInfo::exists(notes));
}

VIEWS_TEST(MosaicFiles, SavedFilesOfTheStoredSizeAreShownWithoutComposing) {
    Session s;
    MainWidget& w = s.w();
    // Two states of 64 x 60 tiles give the configuration the record must match.
    oneTileStates(s, {QSize(64, 60), QSize(64, 60)}, QSize(64, 60));
    ASSERT_TRUE(writeSavedMosaics(s, 70));
    QString error;
    // The record gives the current configuration, the stored size and file names for states 0 and
    // 1, so the saved files match this project exactly.
    ASSERT_TRUE(writeMosaicFileRecord(ProjectFolder::hold(s.folder),
                                      {w.currentMosaicConfig(), QSize(90, 70),
                                       {{0, deformedMosaicFileName(1)}, {1, deformedMosaicFileName(2)}}},
                                      error));
    // The stored size agrees with the 90 x 70 files written above.
    w.mosaicFinalSize = QSize(90, 70);
    // One tile position for the 1 x 1 grid, taken from the first entry of the side-by-side pair.
    w.referenceTilePositions = twoTilesSideBySide(64, 60).mid(0, 1);
    // Files of 90 x 70 could not come from composing a 64 x 60 tile, so the size below tells which
    // path was taken.
    w.reconstructMosaicsFromPositions();
    EXPECT_EQ(s.status(), QStringLiteral("Mosaics loaded from project (90x70 pixels, 2 state(s))"));
    EXPECT_EQ(w.referenceImage.originalSize, QSize(90, 70)) << "the files, not a composition of the 64 x 60 tile";
    ASSERT_EQ(w.deformedImages.size(), 2u);
    EXPECT_EQ(w.deformedImages[1].path, s.folder + QStringLiteral("/mosaic_deformed_002.tiff"));
    // The tile's tx of 0.6 is truncated to 0 and its bounds take the tile's 64 x 60 size.
    EXPECT_EQ(w.referenceTilePositions.front().bounds, QRect(0, 0, 64, 60));
    EXPECT_TRUE(w.computeButton->isEnabled());
    // Loading ends the busy state: compute on, stop off.
    EXPECT_FALSE(w.stopButton->isEnabled());
}

VIEWS_TEST(MosaicFiles, LoadingFailsAsAWholeOnAWrongSizeOrANullStoredSize) {
    Session s;
    MainWidget& w = s.w();
    oneTileStates(s, {QSize(64, 60), QSize(64, 60)}, QSize(64, 60));
    // The second state's file is 71 high while the stored size says 70.
    ASSERT_TRUE(writeSavedMosaics(s, 71));
    w.mosaicFinalSize = QSize(90, 70);
    // One file of the wrong size makes the whole load fail.
    EXPECT_FALSE(w.loadSavedMosaicsFromProject());
    EXPECT_TRUE(w.referenceImage.displayImage().isNull()) << "nothing of the window changes";
    EXPECT_TRUE(w.deformedImages.empty());

    // A zero size is not taken as a size to match.
    w.mosaicFinalSize = QSize(0, 0);
    EXPECT_FALSE(w.loadSavedMosaicsFromProject());
    // Nor is an absent one.
    w.mosaicFinalSize.reset();
    EXPECT_FALSE(w.loadSavedMosaicsFromProject());
}

VIEWS_TEST(MosaicReconstruction, MissingFilesAreComposedFromTheSavedPositions) {
    Session s;
    MainWidget& w = s.w();
    w.mosaicSwitch->setChecked(true);
    const auto tile = [&](const QString& name, std::uint32_t seed) {
        return s.image(name, 64, 48, QImage::Format_Grayscale8, seed);
    };
    // Reference and states use 64 x 48 tiles, all with different seeds.
    w.mosaicRefTilePaths = {tile(QStringLiteral("r0.tif"), 1), tile(QStringLiteral("r1.tif"), 2)};
    // The second state's second tile is never written, so that state cannot be composed.
    w.mosaicDefTilePaths = {{tile(QStringLiteral("a0.tif"), 3), tile(QStringLiteral("a1.tif"), 4)},
                            {tile(QStringLiteral("b0.tif"), 5), s.folder + QStringLiteral("/b1_missing.tif")},
                            {tile(QStringLiteral("c0.tif"), 6), tile(QStringLiteral("c1.tif"), 7)}};
    // The same side-by-side placement for the reference and all three states.
    w.referenceTilePositions = twoTilesSideBySide(64, 48);
    w.deformedTilePositionsStates = {w.referenceTilePositions, w.referenceTilePositions, w.referenceTilePositions};
    // The crop keeps columns 2 to 61 of each 64-wide tile: 60 columns, all rows.
    w.tileCrop = QRect(2, 0, 60, 48);
    w.reconstructMosaicsFromPositions();

    // The status is built from whatever width resulted, so only the height and state count are
    // fixed here.
    EXPECT_EQ(s.status(), QStringLiteral("Mosaics reconstructed (%1x48 pixels, 2 state(s))")
                              .arg(w.referenceImage.originalSize.width()));
    EXPECT_GE(w.referenceImage.originalSize.width(), 112) << "two 60-pixel tiles 56 pixels apart";
    // tx 56.6 truncates to 56 and the cropped width is 60, so the second tile spans columns 56 to
    // 115 and the mosaic is at least 56 + 60 = 116 wide.
    EXPECT_EQ(w.referenceTilePositions[1].bounds, QRect(56, 0, 60, 48)) << "the cropped tile size, tx truncated";
    ASSERT_EQ(w.deformedImages.size(), 2u) << "the state with an unreadable tile is left out";
    EXPECT_EQ(w.mosaicDeformedNames, (QStringList{QStringLiteral("mosaic_state_1"), QStringLiteral("mosaic_state_3")}));
    // State index 1 has no entry because its tile is missing.
    EXPECT_EQ(w.mosaicStateImageIndex.count(1), 0u);
    // The composed size becomes the stored size for the next load.
    EXPECT_EQ(w.mosaicFinalSize.value_or(QSize()), w.referenceImage.originalSize);
    // The second file exists and holds the third state's mosaic, the second one kept.
    EXPECT_TRUE(QFileInfo::exists(s.folder + QStringLiteral("/mosaic_deformed_002.tiff")));
    EXPECT_TRUE(w.computeButton->isEnabled());

    // Only the third state keeps a placement of its own: the first's shifted tiles are not laid where the
    // reference's lie, the state is left for the next run to assemble.
    w.deformedTilePositionsStates = {{}, {}, w.referenceTilePositions};
    // A final size of 1 x 1 matches none of the saved files, so they are not loaded and every
    // state is composed again.
    w.mosaicFinalSize = QSize(1, 1);
    w.reconstructMosaicsFromPositions();
    EXPECT_EQ(w.mosaicDeformedNames, QStringList{QStringLiteral("mosaic_state_3")});
    // State 0 is left out and gets no image index.
    EXPECT_EQ(w.mosaicStateImageIndex.count(0), 0u);
}

VIEWS_TEST(MosaicReconstruction, ALeftOutStateNeverLeavesAnotherStatesFileInItsPlace) {
    Session s;
    MainWidget& w = s.w();
    w.mosaicSwitch->setChecked(true);
    const auto tile = [&](const QString& name, std::uint32_t seed) {
        return s.image(name, 64, 48, QImage::Format_Grayscale8, seed);
    };
    w.mosaicRefTilePaths = {tile(QStringLiteral("r0.tif"), 1), tile(QStringLiteral("r1.tif"), 2)};
    // Three states, all tiles present, so the first pass makes three mosaics and three files.
    w.mosaicDefTilePaths = {{tile(QStringLiteral("a0.tif"), 3), tile(QStringLiteral("a1.tif"), 4)},
                            {tile(QStringLiteral("b0.tif"), 5), tile(QStringLiteral("b1.tif"), 6)},
                            {tile(QStringLiteral("c0.tif"), 7), tile(QStringLiteral("c1.tif"), 8)}};
    w.referenceTilePositions = twoTilesSideBySide(64, 48);
    w.deformedTilePositionsStates = {w.referenceTilePositions, w.referenceTilePositions, w.referenceTilePositions};
    w.reconstructMosaicsFromPositions();
    ASSERT_EQ(w.deformedImages.size(), 3u);

    // The second state loses a tile; the saved files no longer fit the stored size.
    ASSERT_TRUE(QFile::remove(w.mosaicDefTilePaths[1][1]));
    // The 1 x 1 size forces the states to be composed again instead of loaded from the files.
    w.mosaicFinalSize = QSize(1, 1);
    w.reconstructMosaicsFromPositions();
    // Two states are left, so the second file now belongs to the third state.
    ASSERT_EQ(w.deformedImages.size(), 2u);
    ASSERT_FALSE(w.deformedImages[1].full.isNull());
    QImage second;
    QString error;
    // The file on disk is compared with the mosaic in memory, not with the tile.
    ASSERT_TRUE(readGrayImage(s.folder + QStringLiteral("/mosaic_deformed_002.tiff"), second, error));
    EXPECT_EQ(second, w.deformedImages[1].full) << "file 2 now holds the third state's mosaic, not the second's";
}

VIEWS_TEST(MosaicReconstruction, AnUnreadableReferenceTileEndsTheBusyState) {
    Session s;
    MainWidget& w = s.w();
    w.mosaicSwitch->setChecked(true);
    // The only reference tile does not exist.
    w.mosaicRefTilePaths = {s.folder + QStringLiteral("/r0_missing.tif")};
    // A state tile that can be read, so the failure comes from the reference alone.
    w.mosaicDefTilePaths = {{s.image(QStringLiteral("a0.tif"), 40, 30, QImage::Format_Grayscale8, 1)}};
    w.referenceTilePositions = twoTilesSideBySide(40, 30).mid(0, 1);
    w.reconstructMosaicsFromPositions();
    // A reconstruction failure shows no box.
    EXPECT_TRUE(s.boxes.isEmpty());
    EXPECT_TRUE(w.referenceImage.displayImage().isNull());
    // Compute on and stop off show the busy state ended after the failure.
    EXPECT_TRUE(w.computeButton->isEnabled()) << "the window does not stay busy after the failure";
    EXPECT_FALSE(w.stopButton->isEnabled());
}

VIEWS_TEST(MosaicReconstruction, OpeningTheProjectShowsTheSavedMosaicsAgain) {
    Session s;
    MainWidget& w = s.w();
    // Two states of the reference's size, so the mosaics are not cut.
    oneTileStates(s, {QSize(64, 60), QSize(64, 60)}, QSize(64, 60));
    w.onAlignMosaic();
    ASSERT_TRUE(waitForAssembly(w));
    // Kept to compare with what the reopened window loads.
    const QImage reference = w.referenceImage.full;
    ASSERT_FALSE(reference.isNull());

    // A plain MainWidget, with no session around it, loads from the saved parameters file.
    MainWidget reopened;
    reopened.loadParametersFromFile(s.folder + QStringLiteral("/parameters.json"));
    // The reference is loaded from the saved mosaic file, not rebuilt somewhere else.
    EXPECT_EQ(reopened.referenceImage.path, s.folder + QStringLiteral("/mosaic_reference.tiff"));
    EXPECT_EQ(reopened.referenceImage.full, reference);
    EXPECT_EQ(reopened.deformedImages.size(), 2u);
    // State index 1 maps to image 1, as before closing.
    EXPECT_EQ(reopened.mosaicStateImageIndex.at(1), 1);
    // The region maximum follows the reopened mosaic's width.
    EXPECT_EQ(reopened.roiWidthSpin->maximum(), 64);
    // The tiles are listed again, with a button for each state.
    EXPECT_EQ(reopened.mosaicRefTileList->count(), 1);
    EXPECT_EQ(reopened.mosaicDefTileList->count(), 1);
    // One state button per state in the saved project.
    EXPECT_EQ(reopened.mosaicDefStateButtons.size(), 2);
    // The reference tiles are the list shown, and their button the one lit.
    EXPECT_TRUE(reopened.mosaicReferenceTabButton->isChecked());
    EXPECT_FALSE(reopened.mosaicRefTilesBlock->isHidden());
}

// Every mosaic is cut to the states' common size: rebuilt at reopening without the emptied state, the others would
// take another size than the one their results were computed on.
VIEWS_TEST(MosaicReconstruction, EmptyingAStateLeavesTheOthersMosaicsAsAssembledOnReopening) {
    Session s;
    MainWidget& w = s.w();
    // The second state is 8 rows shorter, so every mosaic is cut to height 52.
    oneTileStates(s, {QSize(64, 60), QSize(64, 52), QSize(64, 60)}, QSize(64, 60));
    // Lists are filled so the state buttons and clear slot have something to act on.
    w.showRestoredMosaicLists();
    w.onAlignMosaic();
    ASSERT_TRUE(waitForAssembly(w));
    const QImage reference = w.referenceImage.full;
    // The third state's mosaic, found through the state-to-image map.
    const QImage third = w.deformedImages[std::size_t(w.mosaicStateImageIndex.at(2))].full;
    ASSERT_EQ(reference.height(), 52) << "cut to the second state's height";
    // Button id 2 selects the state at index 1, as the check on mosaicDefTilePaths[1] confirms.
    w.mosaicStateGroup->button(2)->click();
    // Clears the tiles of the selected state only.
    w.onClearMosaicDefTiles();
    ASSERT_TRUE(w.mosaicDefTilePaths[1].isEmpty());

    // Reopens from the saved project; the emptied state must not change the common size of the
    // others.
    std::unique_ptr<MainWidget> again = s.reopen();
    // The size is checked first, so a mismatch is reported plainly before the pixel comparison.
    EXPECT_EQ(again->referenceImage.full.size(), reference.size());
    EXPECT_EQ(again->referenceImage.full, reference);
    ASSERT_EQ(again->mosaicStateImageIndex.count(2), 1u);
    EXPECT_EQ(again->deformedImages[std::size_t(again->mosaicStateImageIndex.at(2))].full, third);
    EXPECT_EQ(again->mosaicStateImageIndex.count(1), 0u) << "the emptied state has no mosaic";

    // A state given other tiles since changes the common size: every mosaic is assembled again.
    again->mosaicStateGroup->button(2)->click();
    // The tile listed in chosen is what onAddMosaicDefTiles adds; its height of 56 changes the
    // common height.
    s.chosen = {s.image(QStringLiteral("other_t0.tif"), 64, 56, QImage::Format_Grayscale8, 40)};
    again->onAddMosaicDefTiles();
    // Reopening after the change assembles anew: the common height is now min(60, 56, 60) = 56.
    again = s.reopen();
    EXPECT_NE(again->referenceImage.full.height(), 52);
}

VIEWS_TEST(MosaicViews, DetailTilesReadOnlyWhatTheZoomNeeds) {
    Session s;
    MainWidget& w = s.w();
    // Two files of 400 x 200 with the same pixels, one TIFF and one PNG.
    const QString tiff = s.image(QStringLiteral("big.tif"), 400, 200, QImage::Format_Grayscale8, 1);
    const QString png = s.image(QStringLiteral("big.png"), 400, 200, QImage::Format_Grayscale8, 1);
    const QRectF visible(40, 20, 40, 20);
    // The PNG gets no detail tile, even at the same zoom as the TIFF below.
    EXPECT_TRUE(w.buildDetailTile(png, QSize(100, 50), visible, 4.0).image.isNull());
    // Shown at the file's own 400 x 200 size, so a detail tile would add nothing.
    EXPECT_TRUE(w.buildDetailTile(tiff, QSize(400, 200), visible, 4.0).image.isNull()) << "shown at full size";
    // With no file there is nothing to read.
    EXPECT_TRUE(w.buildDetailTile(QString(), QSize(100, 50), visible, 4.0).image.isNull());

    // Ratio 4: the view shows a quarter-size image; at zoom 4 the file's pixels are read one to one.
    const ImageViewWidget::DetailTile fine = w.buildDetailTile(tiff, QSize(100, 50), visible, 4.0);
    ASSERT_FALSE(fine.image.isNull());
    // The visible 40 x 20 is widened by a quarter on each side, by 10 and 5, to 60 x 30; at a
    // ratio of 4 that is 240 x 120 file pixels.
    EXPECT_EQ(fine.image.size(), QSize(240, 120)) << "the visible part widened by a quarter on each side";
    // The scene rectangle is the visible one widened: (40 - 10, 20 - 5, 40 + 20, 20 + 10).
    EXPECT_EQ(fine.sceneRect, QRectF(30, 15, 60, 30));
    QImage file;
    QString error;
    ASSERT_TRUE(readGrayImage(tiff, file, error));
    // The tile's first pixel is file pixel (30 * 4, 15 * 4) = (120, 60).
    EXPECT_EQ(fine.image.pixel(0, 0), file.pixel(120, 60));

    const ImageViewWidget::DetailTile coarse = w.buildDetailTile(tiff, QSize(100, 50), visible, 2.0);
    ASSERT_FALSE(coarse.image.isNull());
    // At zoom 2 every second file pixel is taken, so 240 x 120 becomes 120 x 60.
    EXPECT_EQ(coarse.image.size(), QSize(120, 60)) << "step 2 at half the file's resolution";
}

VIEWS_TEST(MosaicViews, GridDetailTilesAreRefusedWhenUseless) {
    Session s;
    MainWidget& w = s.w();
    // A 100 x 80 grid whose value is the column, 0 to 99.
    std::vector<float> values(100 * 80);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<float>(i % 100);
    const QRectF visible(10, 10, 20, 20);
    // A scale of 1.0 shows the field at full resolution, so no tile is built.
    EXPECT_TRUE(w.buildGridDetailTile(values, 100, 80, 1.0, QPoint(), 0, 99, visible, 2).image.isNull())
        << "a field shown at full resolution needs no tile";
    // An empty value list gets no tile.
    EXPECT_TRUE(w.buildGridDetailTile({}, 100, 80, 0.5, QPoint(), 0, 99, visible, 2).image.isNull());
    // Nor does a grid of zero width.
    EXPECT_TRUE(w.buildGridDetailTile(values, 0, 80, 0.5, QPoint(), 0, 99, visible, 2).image.isNull());

    const ImageViewWidget::DetailTile tile = w.buildGridDetailTile(values, 100, 80, 0.5, QPoint(), 0, 99, visible, 2);
    ASSERT_FALSE(tile.image.isNull());
    // At scale 0.5 the widened region gives a 60 x 60 tile.
    EXPECT_EQ(tile.image.size(), QSize(60, 60));
    // The visible 20 x 20 at (10, 10) widened by 5 on each side, as with the image tiles.
    EXPECT_EQ(tile.sceneRect, QRectF(5, 5, 30, 30));

    // A padded canvas may be far larger than its grid.
    EXPECT_TRUE(w.buildGridDetailTile({1.0f}, 1, 1, 0.1, QPoint(9000, 9000), 0, 1, QRectF(0, 0, 900, 900), 1)
                    .image.isNull())
        << "more than 8192 x 8192 pixels";
}

VIEWS_TEST(MosaicViews, TheNavigatorFollowsThePerTileMode) {
    Session s;
    MainWidget& w = s.w();
    // A reference to the window's own navigator, so changes made through it show on the window.
    MainWidget::TileNavigator& nav = w.displacementTileNavigator;
    ASSERT_NE(nav.container, nullptr);
    w.perTileMode = false;
    // Shown by hand so the call below must hide it.
    nav.container->show();
    // Outside per-tile mode the navigator hides, whatever the count.
    w.updateTileNavigator(nav, 0, 3, QStringLiteral("t0"));
    EXPECT_TRUE(nav.container->isHidden());

    w.perTileMode = true;
    // Index 2 of 3 is the last tile: the slider runs 0 to count - 1, next is off and prev is on.
    w.updateTileNavigator(nav, 2, 3, QStringLiteral("t2"));
    EXPECT_FALSE(nav.container->isHidden());
    EXPECT_EQ(nav.slider->maximum(), 2);
    EXPECT_EQ(nav.slider->value(), 2);
    EXPECT_TRUE(nav.prevButton->isEnabled());
    EXPECT_FALSE(nav.nextButton->isEnabled());
    // The label counts from one, 2 + 1 = 3, and ends with the tile's name.
    EXPECT_EQ(nav.label->text(), QStringLiteral("Tile 3 / 3  \u2014  t2"));

    w.updateTileNavigator(nav, 0, 1, QStringLiteral("t0"));
    // With one tile the slider is off, and prev too, since index 0 is the first.
    EXPECT_FALSE(nav.slider->isEnabled()) << "one tile: nothing to slide";
    EXPECT_FALSE(nav.prevButton->isEnabled());
    // With no tiles the navigator is hidden even in per-tile mode.
    w.updateTileNavigator(nav, 0, 0, QString());
    EXPECT_TRUE(nav.container->isHidden());
}

VIEWS_TEST(MosaicMode, LeavingTheModeWithDataAsksAndKeepsTheProjectFolder) {
    Session s;
    MainWidget& w = s.w();
    // Switching on with no data asks nothing.
    w.mosaicSwitch->setChecked(true);
    EXPECT_TRUE(s.boxes.isEmpty()) << "no data: no question";
    EXPECT_EQ(s.status(), QStringLiteral("Mosaic Mode enabled"));
    EXPECT_TRUE(w.singleImagePage->isHidden());
    EXPECT_FALSE(w.mosaicPage->isHidden());
    // Region selection on the reference view is off in mosaic mode.
    EXPECT_FALSE(w.referenceView->isRoiSelectionEnabled());

    // One reference tile counts as data, so switching off now asks first.
    w.mosaicRefTilePaths = {s.image(QStringLiteral("r0.tif"), 40, 30, QImage::Format_Grayscale8, 1)};
    // The answer given to the next box.
    s.answer = QMessageBox::No;
    w.mosaicSwitch->setChecked(false);
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_TRUE(s.boxes[0].startsWith(QStringLiteral("Mode change: Data is present (images, results, project...).\n"
                                                     "Switching to single image mode")));
    // The switch goes back on, and the tile list is kept.
    EXPECT_TRUE(w.mosaicSwitch->isChecked()) << "No puts the switch back";
    EXPECT_EQ(w.mosaicRefTilePaths.size(), 1);

    // Yes clears the mosaic data and leaves mosaic mode.
    s.answer = QMessageBox::Yes;
    w.mosaicSwitch->setChecked(false);
    EXPECT_TRUE(w.mosaicRefTilePaths.isEmpty());
    EXPECT_FALSE(w.mosaicSwitch->isChecked());
    // The project folder stays applied after leaving the mode.
    EXPECT_EQ(w.appliedProjectFolder, s.folder);
    EXPECT_TRUE(w.computeButton->isEnabled()) << "the project controls stay on";
    EXPECT_FALSE(w.singleImagePage->isHidden());
    // Region selection comes back with the single-image page.
    EXPECT_TRUE(w.referenceView->isRoiSelectionEnabled());
    EXPECT_EQ(s.status(), QStringLiteral("Mosaic Mode disabled"));
}

VIEWS_TEST(MosaicInputs, ChoosingTheSameSegmentTwiceChangesNothing) {
    Session s;
    MainWidget& w = s.w();
    w.mosaicSwitch->setChecked(true);
    w.mosaicRefTilePaths = {s.image(QStringLiteral("r0.tif"), 40, 30, QImage::Format_Grayscale8, 1)};
    // Each state's tile has its own size, so the shown image tells the state apart.
    w.mosaicDefTilePaths = {{s.image(QStringLiteral("a0.tif"), 50, 20, QImage::Format_Grayscale8, 2)},
                            {s.image(QStringLiteral("b0.tif"), 60, 20, QImage::Format_Grayscale8, 3)}};
    // Segment 1 is the first state; segment k shows state k - 1, after segment 0 for the
    // reference.
    w.onInputSegmentChanged(1);
    EXPECT_TRUE(w.mosaicRefTilesBlock->isHidden());
    EXPECT_FALSE(w.mosaicDefTilesBlock->isHidden());
    // With nothing assembled the views show the first tiles.
    EXPECT_EQ(w.referenceView->image().size(), QSize(40, 30)) << "the first tiles while nothing is assembled";
    EXPECT_EQ(w.deformedView->image().size(), QSize(50, 20));

    w.onInputSegmentChanged(2);
    // Segment 2 selects state index 1.
    EXPECT_EQ(w.currentMosaicDefState, 1);
    EXPECT_EQ(w.deformedView->image().size(), QSize(60, 20));

    w.onInputSegmentChanged(0);
    EXPECT_FALSE(w.mosaicRefTilesBlock->isHidden());
    // An image set by hand, to see whether the repeated choice redraws.
    w.referenceView->setImage(QImage(10, 10, QImage::Format_Grayscale8), false);
    // The same segment chosen twice in a row is ignored, so the hand-set image stays.
    w.onInputSegmentChanged(0);
    EXPECT_EQ(w.referenceView->image().size(), QSize(10, 10)) << "the second choice of the same segment does nothing";
}

VIEWS_TEST(MosaicInputs, AClickOutsideTheListsReturnsToTheMosaics) {
    Session s;
    MainWidget& w = s.w();
    // One state of the reference's size, aligned, so there are mosaics to return to.
    oneTileStates(s, {QSize(64, 60)}, QSize(64, 60));
    w.onAlignMosaic();
    ASSERT_TRUE(waitForAssembly(w));
    // An item is added by hand and selected, as a click into the list would leave it.
    w.mosaicRefTileList->addItem(QStringLiteral("ref_t0.tif"));
    w.mosaicRefTileList->item(0)->setSelected(true);
    // Marks tile 0 as enlarged, with a 10 x 10 image in its place.
    w.enlargedTileIndex = 0;
    w.referenceView->setImage(QImage(10, 10, QImage::Format_Grayscale8), false);

    // A left press at (1, 1) delivered directly to the target, with no real mouse.
    const auto press = [](QWidget* target) {
        QMouseEvent event(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(target, &event);
    };
    // The press reaches the list's viewport, which counts as inside the lists.
    press(w.mosaicRefTileList->viewport());
    EXPECT_EQ(w.enlargedTileIndex, 0) << "a click into a tile list keeps the tile";
    EXPECT_FALSE(w.mosaicRefTileList->selectedItems().isEmpty());

    // A press on the tabs counts as outside the lists.
    press(w.mainTabs);
    EXPECT_EQ(w.enlargedTileIndex, -1);
    EXPECT_TRUE(w.mosaicRefTileList->selectedItems().isEmpty());
    // The 64 x 60 mosaic replaces the hand-set image.
    EXPECT_EQ(w.referenceView->image().size(), QSize(64, 60)) << "the mosaic is shown again";

    // Leaving mosaic mode before the next press.
    w.mosaicSwitch->setChecked(false);
    w.enlargedTileIndex = 0;
    press(w.mainTabs);
    EXPECT_EQ(w.enlargedTileIndex, 0) << "outside mosaic mode a click changes nothing";
}

VIEWS_TEST(MosaicReconstruction, EachStateIsComposedWithItsOwnSavedPlacement) {
    Session s;
    MainWidget& w = s.w();
    w.mosaicSwitch->setChecked(true);
    const auto tile = [&](const QString& name, std::uint32_t seed) {
        return s.image(name, 64, 48, QImage::Format_Grayscale8, seed);
    };
    w.mosaicRefTilePaths = {tile(QStringLiteral("r0.tif"), 1), tile(QStringLiteral("r1.tif"), 2)};
    // State 1's second tile, whose pixels are compared below.
    const QString moved = tile(QStringLiteral("b1.tif"), 6);
    w.mosaicDefTilePaths = {{tile(QStringLiteral("a0.tif"), 3), tile(QStringLiteral("a1.tif"), 4)},
                            {tile(QStringLiteral("b0.tif"), 5), moved}};
    // The reference's placement puts the second tile at 56.6.
    w.referenceTilePositions = twoTilesSideBySide(64, 48);
    QList<stitching::TilePosition> second = twoTilesSideBySide(64, 48);
    // State 1's second tile is moved to 66.
    second[1].tx = 66.0f;  // a whole pixel: no blending, no interpolation
    // The shared placement is set too, still at 56.6, so the pixel check shows the per-state one
    // wins.
    w.deformedTilePositions = w.referenceTilePositions;
    w.deformedTilePositionsStates = {w.referenceTilePositions, second};
    w.reconstructMosaicsFromPositions();
    ASSERT_EQ(w.deformedImages.size(), 2u);
    // State 1's mosaic.
    const QImage& mosaic = w.deformedImages[1].full;
    ASSERT_GT(mosaic.width(), 70);
    QImage b1;
    QString error;
    ASSERT_TRUE(readGrayImage(moved, b1, error)) << error.toStdString();
    // Mosaic column 70 falls in the tile placed at 66, at tile column 70 - 66 = 4.
    EXPECT_EQ(qGray(mosaic.pixel(70, 10)), qGray(b1.pixel(4, 10))) << "the second state's tile lies where it was found";
}

// States [empty, B, C] whose tiles overlap differently, so that each has a
// placement of its own: a mosaic rebuilt after its file is gone must equal the
// one the assembly made, with its own state's positions.
VIEWS_TEST(MosaicReconstruction, ARebuiltMosaicIsTheOneAssembledWhateverStatesAreEmpty) {
    Session s;
    MainWidget& w = s.w();
    // Sets the grid and reference tiles; the state lists are replaced below.
    twoTranslatedTiles(s, 0.0, 0.0);
    testing::SpeckleOptions options;
    options.width = options.height = 160;
    options.supersampling = 2;
    // The unshifted reference image, from which the states' tiles are cut.
    const QImage whole = session::toImage(testing::makeFourierShiftedPair(options, 0.0, 0.0).reference);
    // Three states, the first left empty.
    w.mosaicDefTilePaths = {QStringList(), QStringList(), QStringList()};
    // The cut step is 70 - 6 * state: 64 for state 1 and 58 for state 2, so each state's tiles
    // overlap by another amount.
    for (int state = 1; state <= 2; ++state)
        for (int col = 0; col < 2; ++col) {
            // State 1's second tile starts at 64, state 2's at 58.
            const QRect cut(col * (70 - 6 * state), 0, 96, 160);
            const QString path = s.folder + QStringLiteral("/s%1_t%2.tif").arg(state).arg(col);
            ASSERT_TRUE(session::writeImage(path, whole.copy(cut)));
            w.mosaicDefTilePaths[state] << path;
        }
    // The state lists were set directly, so syncStateBars is called before aligning.
    w.syncStateBars();
    w.onAlignMosaic();
    ASSERT_TRUE(waitForAssembly(w));
    // States 1 and 2 map to mosaics 0 and 1; the empty state has no entry.
    ASSERT_EQ(w.mosaicStateImageIndex, (std::map<int, int>{{1, 0}, {2, 1}}));
    const QImage assembledB = w.deformedImages[0].displayImage();
    const QImage assembledC = w.deformedImages[1].displayImage();
    // The two states were placed differently, so a reconstruction that used the other state's
    // placement would show.
    ASSERT_NE(w.defTilePositionsForState(1)[1].tx, w.defTilePositionsForState(2)[1].tx);
    // Saves the parameters, placements included, before a mosaic file is taken away.
    w.saveParametersToProject();
    // Removes the first saved deformed mosaic, state 1's, so the reopening must rebuild it.
    ASSERT_TRUE(QFile::remove(s.folder + QStringLiteral("/mosaic_deformed_001.tiff")));

    MainWidget reopened;
    reopened.loadParametersFromFile(s.folder + QStringLiteral("/parameters.json"));
    // The state-to-mosaic map survives the reopening as it was.
    ASSERT_EQ(reopened.mosaicStateImageIndex, (std::map<int, int>{{1, 0}, {2, 1}}));
    EXPECT_EQ(reopened.deformedImages[0].displayImage(), assembledB) << "B rebuilt with B's positions";
    EXPECT_EQ(reopened.deformedImages[1].displayImage(), assembledC) << "C rebuilt with C's positions";
    // The rebuilt state keeps its own second-tile placement.
    EXPECT_EQ(reopened.defTilePositionsForState(1)[1].tx, w.defTilePositionsForState(1)[1].tx);
}

VIEWS_TEST(MosaicFiles, AMosaicTheFolderRefusesIsReported) {
    Session s;
    MainWidget& w = s.w();
    // The mosaic is assigned directly, with no assembly behind it.
    w.referenceImage.full = speckle(200, 160, QImage::Format_Grayscale8, 8);
    w.referenceImage.originalSize = QSize(200, 160);
    {
        // A 200 x 160 8-bit image holds 32000 pixel bytes, well above the 4096-byte limit, so the
        // write fails; the limit ends with the scope.
        const testing::ScopedFileSizeLimit limit(4096);
        w.saveMosaicsToProject(true);
    }
    ASSERT_FALSE(s.boxes.isEmpty());
    // The box gives the count, then each refused file with its reason.
    EXPECT_TRUE(s.boxes.last().startsWith(
        QStringLiteral("Mosaic files: 1 mosaic file(s) could not be written: mosaic_reference.tiff: ")))
        << s.boxes.last().toStdString();
    // A mosaic whose file could not be written gets no path.
    EXPECT_TRUE(w.referenceImage.path.isEmpty());

    // Each one refused is named: one left out would pass for written.
    LoadedImage state;
    state.full = speckle(200, 160, QImage::Format_Grayscale8, 9);
    state.originalSize = state.full.size();
    // One state added, so two files are refused this time.
    w.deformedImages = {state};
    s.boxes.clear();
    {
        const testing::ScopedFileSizeLimit limit(4096);
        w.saveMosaicsToProject(true);
    }
    const QString said = s.boxes.join(QLatin1Char('\n'));
    // Both file names appear, each followed by its reason.
    for (const char* name : {"mosaic_reference.tiff: ", "mosaic_deformed_001.tiff: "})
        EXPECT_TRUE(said.contains(QLatin1String(name))) << said.toStdString();

    // A file of the user's under a mosaic's name is refused by the folder, whose reason already names it.
    QImage own(8, 8, QImage::Format_Grayscale8);
    own.fill(3);
    ASSERT_TRUE(own.save(s.folder + QLatin1Char('/') + deformedMosaicFileName(1)));
    s.boxes.clear();
    // No size limit now, so the only refusal is the user's file.
    w.saveMosaicsToProject(true);
    ASSERT_EQ(s.boxes.size(), 1) << s.boxes.join(QStringLiteral(" | ")).toStdString();
    // The file is named once, since the folder's reason already names it.
    EXPECT_EQ(s.boxes[0].count(deformedMosaicFileName(1)), 1) << s.boxes[0].toStdString();
    // The status line repeats the refusal.
    EXPECT_TRUE(s.status().startsWith(QStringLiteral("1 mosaic file(s) could not be written: mosaic_deformed_001")))
        << s.status().toStdString();

    // So are the records of which state each mosaic holds and of the assembly the results were computed on: one
    // not written has a reopening assemble again, and one that could not go names another assembly's files.
    ASSERT_TRUE(QFile::remove(s.folder + QLatin1Char('/') + deformedMosaicFileName(1)));
    // A folder is created under each record's name, so neither record can be written or deleted.
    for (const QString& record : {mosaicFileRecordName(), mosaicResultsRecordName()})
        ASSERT_TRUE(QDir().mkpath(s.folder + QLatin1Char('/') + record));
    // An assembled configuration is present, so the results record is also involved in the save.
    w.assembledMosaicConfig = MosaicConfiguration{};
    s.boxes.clear();
    w.saveMosaicsToProject(true);
    // Both record failures are gathered in a single box.
    ASSERT_EQ(s.boxes.size(), 1) << s.boxes.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(s.boxes[0].contains(mosaicFileRecordName() + QStringLiteral(": "))) << s.boxes[0].toStdString();
    EXPECT_TRUE(s.boxes[0].contains(mosaicResultsRecordName() +
                                    QStringLiteral(": the record of an earlier assembly could not be deleted")))
        << s.boxes[0].toStdString();
}

VIEWS_TEST(MosaicViews, AClickedTileIsOutlinedWithItsOwnNumber) {
    Session s;
    MainWidget& w = s.w();
    w.mosaicSwitch->setChecked(true);
    // Two 64 x 48 reference tiles and one state with two tiles.
    w.mosaicRefTilePaths = {s.image(QStringLiteral("r0.tif"), 64, 48, QImage::Format_Grayscale8, 1),
                            s.image(QStringLiteral("r1.tif"), 64, 48, QImage::Format_Grayscale8, 2)};
    w.mosaicDefTilePaths = {{s.image(QStringLiteral("a0.tif"), 64, 48, QImage::Format_Grayscale8, 3),
                             s.image(QStringLiteral("a1.tif"), 64, 48, QImage::Format_Grayscale8, 4)}};
    // Placed side by side with the usual 8-column overlap.
    w.referenceTilePositions = twoTilesSideBySide(64, 48);
    w.reconstructMosaicsFromPositions();
    w.showRestoredMosaicLists();
    ASSERT_EQ(w.mosaicRefTileList->count(), 2);
    // Row 1 is both the current row and the row clicked.
    w.mosaicRefTileList->setCurrentRow(1);
    w.onMosaicRefTileClicked(w.mosaicRefTileList->item(1), false);
    QString number;
    // Every scene item is scanned; the last visible text item gives the number shown.
    for (QGraphicsItem* item : w.referenceView->scene()->items())
        if (auto* text = dynamic_cast<QGraphicsSimpleTextItem*>(item); text && text->isVisible())
            number = text->text();
    // Row 1 is labelled 2, one more than the row.
    EXPECT_EQ(number, QStringLiteral("2")) << "the second tile, counted from one";
}


VIEWS_TEST(MosaicCompute, ComputeAssemblesThenCorrelatesTheMosaicsAndReusesCurrentOnes) {
    Session s;
    MainWidget& w = s.w();
    // A shift of (1.3, -0.7) pixels, both fractional, so the fields test interpolation.
    twoTranslatedTiles(s, 1.3, -0.7);
    // Compute starts by assembling, since no mosaics exist yet.
    w.onCompute();
    EXPECT_TRUE(w.stitchingInProgress);
    EXPECT_FALSE(w.computeButton->isEnabled()) << "no second start while the tiles are assembled";
    // A second compute while busy starts nothing; the empty boxes below show that it did not ask
    // either.
    w.onCompute();
    ASSERT_TRUE(waitForRun(w));
    EXPECT_TRUE(s.boxes.isEmpty()) << s.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(w.computeButton->isEnabled());
    EXPECT_TRUE(s.status().startsWith(QStringLiteral("All computations completed: 1 image(s) processed")))
        << s.status().toStdString();
    // One result, for the single state.
    ASSERT_EQ(w.results.size(), 1u);
    // Two tiles of 96 columns, 32 in common: the second's corner is the whole
    // pixel at or before its found place, either side of 64.
    EXPECT_NEAR(w.referenceImage.originalSize.width(), 159.5, 0.5);
    EXPECT_EQ(w.referenceImage.originalSize.height(), 160);
    // The first tile anchors every state's mosaic on the same whole pixel.
    ASSERT_EQ(w.referenceTilePositions.size(), 2);
    ASSERT_EQ(w.deformedTilePositions.size(), 2);
    // The first tile is placed at 0 in both mosaics.
    EXPECT_EQ(w.referenceTilePositions[0].tx, 0.0f);
    EXPECT_EQ(w.deformedTilePositions[0].tx, 0.0f);
    // The state's mosaic is saved under its number.
    EXPECT_TRUE(QFileInfo::exists(s.folder + QStringLiteral("/mosaic_deformed_001.tiff")));

    // The mosaics are the images again, seams included: every point holds the translation.
    const RigidRegistrationResult rigid = w.results[0].rigid;
    // Each field plus the rigid shift must come back to the translation used to make the pair: 1.3
    // for ux and -0.7 for uy.
    for (const auto& [suffix, shift, expected] :
         {std::tuple{"_ux", rigid.shiftX, 1.3}, std::tuple{"_uy", rigid.shiftY, -0.7}}) {
        const QString path =
            resultFilePath(s.folder, kDisplacementsFolder, QStringLiteral("mosaic_state_1"), QString::fromLatin1(suffix));
        std::uint32_t width = 0, height = 0;
        std::vector<float> values;
        QString error;
        // Reads the saved field from the displacement folder under the state's mosaic name.
        ASSERT_TRUE(readFloatTiff(path, width, height, values, error)) << path.toStdString();
        int finite = 0;
        for (float value : values) {
            // Non-finite values are points with no measurement and are skipped.
            if (!std::isfinite(value))
                continue;
            ++finite;
            // The tolerance is 0.05 pixels, at every measured point seams included.
            EXPECT_NEAR(value, expected + shift, 0.05) << suffix;
        }
        // More than three quarters of the points must be measured.
        EXPECT_GT(finite, static_cast<int>(values.size()) * 3 / 4) << suffix;
    }

    // Current mosaics are correlated again without assembling; the old results are asked about.
    w.onCompute();
    EXPECT_FALSE(w.stitchingInProgress);
    // Either flag may be the one set, depending on how far the run got.
    EXPECT_TRUE(w.runInProgress || w.computationRunning);
    ASSERT_TRUE(waitForRun(w));
    // The only box is the question about the existing results.
    EXPECT_EQ(s.boxes, QStringList{QStringLiteral(
                           "Existing results: Results already exist in this project.\nDo you want to overwrite them?")});
    EXPECT_EQ(w.results.size(), 1u);

    // The phase-correlation choice alone makes them stale.
    w.phaseCorrelationCheck->setChecked(!w.phaseCorrelationCheck->isChecked());
    w.onCompute();
    // The mosaics are assembled again before correlation.
    EXPECT_TRUE(w.stitchingInProgress);
    ASSERT_TRUE(waitForRun(w));
    EXPECT_EQ(w.results.size(), 1u);
    ASSERT_TRUE(w.assembledMosaicConfig.has_value());
    // The new assembled configuration records the new choice.
    EXPECT_EQ(w.assembledMosaicConfig->phaseCorrelation, w.phaseCorrelationCheck->isChecked());

    // Reopened, the state's result keeps the rigid shift its files leave out.
    const RigidRegistrationResult computed = w.results[0].rigid;
    // A zero shift could not show whether the reopening kept it.
    ASSERT_NE(computed.shiftX, 0.0f);
    // A separate window reads the saved parameters and results.
    auto again = std::make_unique<MainWidget>();
    again->loadParametersFromFile(s.folder + QStringLiteral("/parameters.json"));
    ASSERT_FALSE(again->results.empty());
    EXPECT_EQ(again->results[0].rigid.shiftX, computed.shiftX);
    EXPECT_EQ(again->results[0].rigid.shiftY, computed.shiftY);
    // The label text is the same as before closing.
    EXPECT_EQ(again->rigidShiftLabel->text(), w.rigidShiftLabel->text());
}

VIEWS_TEST(MosaicCompute, ComputeChecksTilesAndAsksBeforeAssemblingAndStopLeavesTheOldResults) {
    Session s;
    MainWidget& w = s.w();
    w.mosaicSwitch->setChecked(true);
    // No tiles at all: the first refusal.
    w.onCompute();
    EXPECT_EQ(s.boxes.value(0), QStringLiteral("Mosaic Mode: Please load reference and deformed tiles."));
    twoTranslatedTiles(s, 0.5, 0.5);
    // Two states, both empty.
    w.mosaicDefTilePaths = {QStringList(), QStringList()};
    w.onCompute();
    EXPECT_EQ(s.boxes.value(1), QStringLiteral("Mosaic Mode: Please load deformed tiles for at least one state."));
    // One state with one tile against two reference tiles.
    w.mosaicDefTilePaths = {{w.mosaicRefTilePaths[0]}};
    w.onCompute();
    // The mismatch is matched by its title only.
    EXPECT_TRUE(s.boxes.value(2).startsWith(QStringLiteral("Tile count mismatch: ")));
    // None of the refusals started an assembly.
    EXPECT_FALSE(w.stitchingInProgress);
    EXPECT_TRUE(w.computeButton->isEnabled());

    // An old result stays when the question is refused, and when the assembly is stopped.
    twoTranslatedTiles(s, 0.5, 0.5);
    // The displacement folder is created so the old result file can be placed there.
    QDir().mkpath(s.folder + QStringLiteral("/Displacements"));
    // The first state's own result: what the question is about.
    const QString old = s.folder + QStringLiteral("/Displacements/mosaic_state_1_ux.tif");
    // Any image at that name counts as an existing result.
    ASSERT_TRUE(session::writeImage(old, session::speckle(8, 8, QImage::Format_Grayscale8, 3)));
    s.boxes.clear();
    // The next question is answered No.
    s.answer = QMessageBox::No;
    w.onCompute();
    // The only box is the question; no assembly starts.
    EXPECT_EQ(s.boxes.size(), 1);
    EXPECT_FALSE(w.stitchingInProgress) << "nothing is assembled before the answer";
    EXPECT_TRUE(QFileInfo::exists(old));
    EXPECT_TRUE(w.computeButton->isEnabled());

    // Yes lets the run start.
    s.answer = QMessageBox::Yes;
    {
        // The pool is held so the stop lands while the assembly is queued.
        HeldPool held;
        w.onCompute();
        EXPECT_TRUE(w.stitchingInProgress);
        w.onStopComputation();
        held.release();
        // waitForRun, since compute would go on to correlate if not stopped.
        ASSERT_TRUE(waitForRun(w));
    }
    // Compute's status ends with a period, unlike the align status "Assembly cancelled".
    EXPECT_EQ(s.status(), QStringLiteral("Assembly cancelled."));
    // The old result stays, since the run never started.
    EXPECT_TRUE(QFileInfo::exists(old)) << "old results make way only when the run starts";
    EXPECT_TRUE(w.results.empty());
    // The pending correlation is dropped after the stop.
    EXPECT_FALSE(w.correlateAfterAssembly.has_value());
    EXPECT_TRUE(w.computeButton->isEnabled());
}
// A reference of smooth tiles, whose overlaps no correlation can place, and a
// state cut from one speckle image: the assembly succeeds, and says which
// mosaic rests on the nominal grid alone.
VIEWS_TEST(MosaicAlign, TilesLeftAtTheirNominalPlaceAreAWarningNotASuccess) {
    Session s;
    MainWidget& w = s.w();
    w.mosaicSwitch->setChecked(true);
    w.gridRowsSpin->setValue(1);
    w.gridColsSpin->setValue(2);
    // The same overlap in both directions.
    w.overlapXSpin->setValue(25);
    w.overlapYSpin->setValue(25);
    QImage smooth(64, 48, QImage::Format_Grayscale8);
    for (int y = 0; y < smooth.height(); ++y)
        for (int x = 0; x < smooth.width(); ++x)
            smooth.scanLine(y)[x] = static_cast<uchar>(60 + x + y / 2);
    // One 112 x 48 speckle scene, cut into two 64-wide tiles at columns 0 and 48 (48 + 64 = 112),
    // sharing 16 columns.
    const QImage scene = speckle(112, 48, QImage::Format_Grayscale8, 5);
    w.mosaicRefTilePaths.clear();
    QStringList state;
    for (int i = 0; i < 2; ++i) {
        // Both reference tiles are the same smooth gradient.
        w.mosaicRefTilePaths << s.folder + QStringLiteral("/ref_%1.tif").arg(i);
        ASSERT_TRUE(writeImage(w.mosaicRefTilePaths.back(), smooth));
        state << s.folder + QStringLiteral("/def_%1.tif").arg(i);
        ASSERT_TRUE(writeImage(state.back(), scene.copy(48 * i, 0, 64, 48)));
    }
    w.mosaicDefTilePaths = {state};
    w.onAlignMosaic();
    ASSERT_TRUE(waitForAssembly(w));

    // The mosaics have the scene's size, with a warning naming the reference, both of whose tiles
    // kept their nominal place.
    EXPECT_EQ(s.status().section(QStringLiteral(" | Total time: "), 0, 0), QStringLiteral("Mosaics aligned (112x48 pixels, 1 state(s)) [Warning: tiles kept "
                                                        "at their nominal position: reference 2/2]"));
    ASSERT_FALSE(s.boxes.isEmpty());
    // The warning box names the mosaic that could not be registered.
    EXPECT_TRUE(s.boxes.back().startsWith(
        QStringLiteral("Tiles not registered: No tile could be registered with a neighbour in: reference.\n\n")))
        << s.boxes.back().toStdString();
    EXPECT_EQ(w.deformedImages.size(), 1u) << "the mosaics are still shown and kept";
}

VIEWS_TEST(MosaicReconstruction, AMosaicProjectKeepsItsMaskAndStaysBusyToTheEndOfItsLoad) {
    Session s;
    MainWidget& w = s.w();
    // One state of the reference's size, so the mosaic size is known.
    ASSERT_TRUE(alignOneTileStates(s, {QSize(64, 60)}));
    const QSize size = w.referenceImage.originalSize;
    ASSERT_FALSE(size.isEmpty());
    // A mask image of the mosaic's size.
    const QString mask = s.image(QStringLiteral("mask.png"), size.width(), size.height(), QImage::Format_Grayscale8, 5);
    ProjectParameters parameters = s.saved();
    // The saved parameters are edited to use the mask, then written back.
    parameters.useMask = true;
    parameters.maskImage = mask;
    QString error;
    ASSERT_TRUE(writeProjectParametersFile(s.folder + QStringLiteral("/parameters.json"), parameters, error));

    MainWidget reopened;
    // The load's steps, the mask's after the saved mosaics, move the progress
    // bar; its last step, at 100, ends the load.
    std::optional<bool> computeDuringLoad;
    std::optional<bool> stopDuringLoad;
    // Records the compute button at each progress value, and the stop button for every value below
    // 100.
    QObject::connect(reopened.progressBar, &QProgressBar::valueChanged, &reopened, [&](int value) {
        computeDuringLoad = reopened.computeButton->isEnabled();
        if (value < 100)
            stopDuringLoad = reopened.stopButton->isEnabled();
    });
    std::optional<bool> computeUnderSummary;
    std::optional<bool> stopUnderSummary;
    // Runs while a box is open, to record the buttons at that moment.
    s.whileBoxOpen = [&] {
        computeUnderSummary = reopened.computeButton->isEnabled();
        stopUnderSummary = reopened.stopButton->isEnabled();
    };
    reopened.loadParametersFromFile(s.folder + QStringLiteral("/parameters.json"));
    // The load shows one box, its summary.
    ASSERT_EQ(s.boxes.size(), 1) << s.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(s.boxes.front().startsWith(QStringLiteral("Loading successful"))) << s.boxes.front().toStdString();
    // Compute stays off while the load runs.
    EXPECT_EQ(computeDuringLoad, std::optional<bool>(false)) << "the saved mosaics do not end the load's busy state";
    // Stop is on during the load.
    EXPECT_EQ(stopDuringLoad, std::optional<bool>(true));
    // The summary comes after the load ended: compute on, stop off.
    EXPECT_EQ(computeUnderSummary, std::optional<bool>(true)) << "the summary comes once the load is over";
    EXPECT_EQ(stopUnderSummary, std::optional<bool>(false));
    EXPECT_TRUE(reopened.computeButton->isEnabled());
    EXPECT_FALSE(reopened.stopButton->isEnabled());

    // The mask path survives the reopening.
    EXPECT_EQ(reopened.maskPath, mask);
    EXPECT_FALSE(reopened.maskImage.isNull());
    EXPECT_TRUE(reopened.useMaskCheck->isChecked());
    EXPECT_TRUE(reopened.maskActive);
    const ProjectParameters after = s.saved();
    // The load's save keeps the mask.
    EXPECT_EQ(after.useMask, std::optional<bool>(true)) << "the load's own save keeps the mask";
    EXPECT_EQ(after.maskImage, mask);
}

VIEWS_TEST(MosaicCompute, MosaicsAreCurrentOnlyForTheTilesAndChoicesTheyWereAssembledFrom) {
    Session s;
    MainWidget& w = s.w();
    ASSERT_TRUE(alignOneTileStates(s, {QSize(64, 60)}));
    ASSERT_TRUE(w.assembledMosaicConfig.has_value());
    // The assembled configuration equals the current one right after align.
    EXPECT_EQ(*w.assembledMosaicConfig, w.currentMosaicConfig());

    // Reports whether compute started an assembly, read right after the call, then waits for the
    // whole run.
    const auto computeAssembles = [&] {
        w.onCompute();
        const bool assembles = w.stitchingInProgress;
        EXPECT_TRUE(waitForRun(w));
        return assembles;
    };
    // Allowing missing tiles with a position changes the configuration.
    w.missingTilesCheck->setChecked(true);
    w.missingPositionsEdit->setText(QStringLiteral("2"));
    EXPECT_TRUE(computeAssembles()) << "the missing-tile choice and positions are part of an assembly";
    w.missingTilesCheck->setChecked(false);
    w.missingPositionsEdit->clear();
    // Back to the assembled choices, whichever way the last assembly ended.
    computeAssembles();
    EXPECT_FALSE(computeAssembles()) << "nothing changed: the mosaics are correlated as they are";
    // An empty state added changes no mosaic.
    w.mosaicDefTilePaths << QStringList();
    EXPECT_FALSE(computeAssembles()) << "a new state without tiles changes no mosaic";
    // The empty state goes and state 0 gets a new tile.
    w.mosaicDefTilePaths.removeLast();
    w.mosaicDefTilePaths[0] = {s.image(QStringLiteral("other_t0.tif"), 64, 60, QImage::Format_Grayscale8, 40)};
    EXPECT_TRUE(computeAssembles()) << "another deformed tile makes another mosaic";

    // Reopened unchanged: the saved mosaics are current again.
    MainWidget again;
    again.loadParametersFromFile(s.folder + QStringLiteral("/parameters.json"));
    // Reopened unchanged, the configurations agree.
    EXPECT_EQ(again.assembledMosaicConfig, std::optional<MosaicConfiguration>(again.currentMosaicConfig()));

    ProjectParameters parameters = s.saved();
    ASSERT_TRUE(parameters.mosaic.has_value());
    QString error;
    // Reopened with other rows than the saved mosaics were assembled with: not current.
    parameters.mosaic->gridRows = 2;
    parameters.mosaic->allowMissingTiles = true;
    ASSERT_TRUE(writeProjectParametersFile(s.folder + QStringLiteral("/parameters.json"), parameters, error));
    MainWidget reopened;
    reopened.loadParametersFromFile(s.folder + QStringLiteral("/parameters.json"));
    // The mosaics are still shown although stale.
    ASSERT_EQ(reopened.deformedImages.size(), 1u) << "the mosaics are still shown";
    EXPECT_NE(reopened.assembledMosaicConfig, std::optional<MosaicConfiguration>(reopened.currentMosaicConfig()));
    reopened.onCompute();
    // Stale mosaics are assembled again.
    EXPECT_TRUE(reopened.stitchingInProgress) << "reopened stale mosaics are assembled again, not correlated";
    EXPECT_TRUE(waitForRun(reopened));
}

VIEWS_TEST(MosaicFiles, ASavedMosaicIsReadBackAsItsOwnStateOrRebuilt) {
    Session s;
    MainWidget& w = s.w();
    // Three states of one 64 x 60 tile each, so three files.
    ASSERT_TRUE(alignOneTileStates(s, {QSize(64, 60), QSize(64, 60), QSize(64, 60)}));
    ASSERT_EQ(w.deformedImages.size(), 3u);
    ASSERT_TRUE(QFileInfo::exists(s.folder + QStringLiteral("/mosaic_deformed_003.tiff")));
    // Reads a file and records a failure if it cannot be read.
    const auto pixels = [](const QString& path) {
        QImage image;
        QString error;
        EXPECT_TRUE(readGrayImage(path, image, error)) << path.toStdString();
        return image;
    };
    // With one tile per state and no cut, the third state's mosaic is its tile's pixels.
    const QImage third = pixels(w.mosaicDefTilePaths[2][0]);

    // The second state is emptied: its file no longer belongs to the third.
    w.currentMosaicDefState = 1;
    w.onClearMosaicDefTiles();
    ASSERT_TRUE(w.mosaicDefTilePaths[1].isEmpty());
    MainWidget reopened;
    reopened.loadParametersFromFile(s.folder + QStringLiteral("/parameters.json"));
    ASSERT_EQ(reopened.deformedImages.size(), 2u);
    // The third state's image index.
    const int k = reopened.mosaicStateImageIndex.at(2);
    const LoadedImage& shown = reopened.deformedImages[static_cast<std::size_t>(k)];
    // The pixels come from memory when loaded, else from the file.
    const QImage mosaic = shown.full.isNull() ? pixels(shown.path) : shown.full;
    EXPECT_EQ(mosaic, third) << "the third state shows its own mosaic, not the second's old one";
    // File 002 now holds the third state's mosaic.
    EXPECT_EQ(pixels(s.folder + QStringLiteral("/mosaic_deformed_002.tiff")), third);
    // The third file is removed.
    EXPECT_FALSE(QFileInfo::exists(s.folder + QStringLiteral("/mosaic_deformed_003.tiff")))
        << "no stale file is left for a later state to be read from";

    // The record names each file's state; a record that names another file is not followed.
    const std::optional<MosaicFileRecord> record = readMosaicFileRecord(s.folder);
    ASSERT_TRUE(record.has_value());
    // States 0 and 2 with files 001 and 002.
    EXPECT_EQ(record->states, (std::vector<MosaicStateFile>{{0, QStringLiteral("mosaic_deformed_001.tiff")},
                                                            {2, QStringLiteral("mosaic_deformed_002.tiff")}}));
    // State 1 has no file.
    EXPECT_EQ(mosaicFileOfState(*record, 1), QString());
    MosaicFileRecord outside = *record;
    // State 2's entry is edited to lead out of the folder.
    outside.states[1].file = QStringLiteral("../elsewhere.tiff");
    QString error;
    ASSERT_TRUE(writeMosaicFileRecord(ProjectFolder::hold(s.folder), outside, error));
    // The whole record is rejected.
    EXPECT_FALSE(readMosaicFileRecord(s.folder).has_value());
    // The good record is written back.
    ASSERT_TRUE(writeMosaicFileRecord(ProjectFolder::hold(s.folder), *record, error)) << error.toStdString();

    // Nor is a file at the name the record gives that is not ours: a link there, or an image of the user's of the
    // mosaic's size, would be correlated as the state's assembly. The state is assembled again from its tiles.
    const QString first = s.folder + QStringLiteral("/mosaic_deformed_001.tiff");
    // State 0's own mosaic pixels.
    const QImage own = pixels(first);
    const testing::TempDir elsewhere("tavro_mosaic");
    const QString linked = session::qpath(elsewhere.path()) + QStringLiteral("/mosaic_deformed_001.tiff");
    // A different 64 x 60 image outside the project.
    ASSERT_TRUE(writeImage(linked, speckle(64, 60, QImage::Format_Grayscale8, 11)));
    ASSERT_TRUE(QFile::remove(first));
    // The link replaces state 0's file.
    ASSERT_TRUE(QFile::link(linked, first));
    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_EQ(again->deformedImages.size(), 2u);
    const LoadedImage& state = again->deformedImages[static_cast<std::size_t>(again->mosaicStateImageIndex.at(0))];
    // State 0 shows its own pixels again, rebuilt from its tiles.
    EXPECT_EQ(state.full.isNull() ? pixels(state.path) : state.full, own) << "the linked image passes as the mosaic";
}

// A state's file that goes out of date leaves the record: one that could not be deleted is never tried again, and
// stays in the folder under the state's name as if it held its assembly.
VIEWS_TEST(MosaicFiles, AnOutOfDateMosaicLeftInTheFolderIsSaid) {
    Session s;
    MainWidget& w = s.w();
    // Three states, so three files.
    ASSERT_TRUE(alignOneTileStates(s, {QSize(64, 60), QSize(64, 60), QSize(64, 60)}));
    const QString third = s.folder + QStringLiteral("/mosaic_deformed_003.tiff");
    // The third file is replaced with an 8 x 8 user image.
    ASSERT_TRUE(QFile::remove(third));
    QImage own(8, 8, QImage::Format_Grayscale8);
    own.fill(5);
    ASSERT_TRUE(own.save(third));

    // The second state is emptied: the third's mosaic is rebuilt as the second file at the reopening.
    w.currentMosaicDefState = 1;
    w.onClearMosaicDefTiles();
    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_EQ(again->deformedImages.size(), 2u);
    const QString said = s.boxes.join(QLatin1Char('\n'));
    // The box names the third file as one the program did not write.
    EXPECT_TRUE(said.contains(QStringLiteral("mosaic_deformed_003.tiff: not a file this program wrote")))
        << said.toStdString();
    // The file is left in place.
    EXPECT_TRUE(QFileInfo::exists(third));
    s.boxes.clear();
    // A forced save after the reopening.
    again->saveMosaicsToProject(true);
    EXPECT_TRUE(s.boxes.isEmpty()) << "said once: " << s.boxes.join(QStringLiteral(" | ")).toStdString();
}

VIEWS_TEST(MosaicViews, EachStateShowsReadsAndContrastsItsOwnMosaic) {
    Session s;
    MainWidget& w = s.w();
    // States 0 and 2 filled, state 1 empty.
    ASSERT_TRUE(alignOneTileStates(s, {QSize(64, 60), QSize(), QSize(64, 60)}));
    ASSERT_EQ(w.deformedImages.size(), 2u);
    // Mirrors what the window reads: the image shown if the index is in range, else an empty one.
    const auto readout = [&](const QPoint& point) {
        static const LoadedImage none;
        const bool inRange = w.shownDeformedIndex >= 0 && w.shownDeformedIndex < static_cast<int>(w.deformedImages.size());
        const LoadedImage& shown = inRange ? w.deformedImages[static_cast<std::size_t>(w.shownDeformedIndex)] : none;
        const auto value = w.inspectInputPixel(w.deformedView, shown, w.deformedViewSourcePath(), point);
        return value ? value->label : QStringLiteral("none");
    };
    // The third state's mosaic, image index 1.
    const QImage third = w.deformedImages[1].displayImage();
    const QString thirdAt = QStringLiteral("I(7, 9) = %1").arg(qGray(third.pixel(7, 9)));

    // The slider, the arrows and the state buttons all lead to the state's own mosaic.
    const std::vector<std::pair<int, std::function<void()>>> ways{
        {0, [&] { w.onDeformedSliderChanged(2); }},
        {1, [&] { w.onNextDeformed(); }},
        {0, [&] { w.onInputSegmentChanged(3); }}};
    for (const auto& [from, toThirdState] : ways) {
        // The slider index is the state index.
        w.onDeformedSliderChanged(from);
        ASSERT_EQ(w.currentMosaicDefState, from);
        toThirdState();
        ASSERT_EQ(w.currentMosaicDefState, 2);
        EXPECT_EQ(w.shownDeformedIndex, 1);
        EXPECT_EQ(w.deformedView->image(), third);
        EXPECT_EQ(readout(QPoint(7, 9)), thirdAt);
    }
    // From state 1, next leads to state 2.
    w.onDeformedSliderChanged(1);
    w.onNextDeformed();
    // The status gives the one-based state and count.
    EXPECT_EQ(s.status(), QStringLiteral("Deformed state 3/3")) << "the arrows say where they lead";
    // The contrast edit applies to the shown state's mosaic.
    w.onDeformedHistogramRangeEdited(20.0f, 180.0f);
    EXPECT_EQ(w.deformedView->image(), grayToDisplayImage(third, 20.0f, 180.0f)) << "the contrast of the state shown";

    // A state without tiles has no mosaic: nothing is shown, nothing is read.
    w.onDeformedSliderChanged(1);
    // No image is shown.
    EXPECT_EQ(w.shownDeformedIndex, -1);
    EXPECT_TRUE(w.deformedView->image().isNull());
    // With no image nothing is read.
    EXPECT_EQ(readout(QPoint(7, 9)), QStringLiteral("none"));

    // Assembled again while the third state is current, the third state's mosaic is shown.
    w.onDeformedSliderChanged(2);
    w.onAlignMosaic();
    ASSERT_TRUE(waitForAssembly(w));
    EXPECT_EQ(w.shownDeformedIndex, 1);
    // The contrast set earlier stays on the new mosaic.
    EXPECT_EQ(w.deformedView->image(), grayToDisplayImage(w.deformedImages[1].displayImage(), 20.0f, 180.0f));
}

VIEWS_TEST(MosaicViews, ShownTilesAreWhatTheReadOutsRead) {
    Session s;
    MainWidget& w = s.w();
    twoTranslatedTiles(s, 2.0, 0.0);
    w.onAlignMosaic();
    ASSERT_TRUE(waitForAssembly(w));
    ASSERT_FALSE(w.referenceImage.path.isEmpty());
    // Per-tile mode shows tile pairs.
    w.perTileRadio->setChecked(true);
    // Tile 1 is previewed.
    w.previewTileIndex = 1;
    w.displayCurrentTilesInViews();
    // Both views read the second tile pair.
    EXPECT_EQ(w.referenceViewSourcePath(), w.mosaicRefTilePaths[1]);
    EXPECT_EQ(w.deformedViewSourcePath(), w.mosaicDefTilePaths[0][1]);
    QImage tile;
    QString error;
    ASSERT_TRUE(readGrayImage(w.mosaicRefTilePaths[1], tile, error));
    // The view shows the tile's size.
    ASSERT_EQ(w.referenceView->image().size(), tile.size()) << "the view shows the tile";
    // The reading goes through the tile's path.
    const auto value = w.inspectInputPixel(w.referenceView, w.referenceImage, w.referenceViewSourcePath(), QPoint(5, 6));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->label, QStringLiteral("I(5, 6) = %1").arg(qGray(tile.pixel(5, 6))));

    // Back on the mosaics, the mosaics are read again.
    w.stitchAndCorrelateRadio->setChecked(true);
    EXPECT_EQ(w.referenceViewSourcePath(), w.referenceImage.path);
    EXPECT_EQ(w.deformedViewSourcePath(), w.deformedImages[0].path);
}

// The read-outs read the file the view names; it must be the one drawn, a
// 96-pixel tile or the 160-pixel mosaic, whatever happened in between.
VIEWS_TEST(MosaicViews, WhatAViewDrawsAfterAlignContrastOrANewStateIsWhatItsReadOutReads) {
    Session s;
    MainWidget& w = s.w();
    twoTranslatedTiles(s, 2.0, 0.0);
    w.showRestoredMosaicLists();
    // The tiles are 96 x 160.
    const QSize tile(96, 160);
    // Double-clicking tile 0 enlarges it.
    w.onMosaicRefTileDoubleClicked(w.mosaicRefTileList->item(0));
    ASSERT_EQ(w.referenceView->image().size(), tile);

    // Align draws the mosaics: nothing is enlarged any more.
    w.onAlignMosaic();
    ASSERT_TRUE(waitForAssembly(w));
    // Align shows the whole mosaic, wider than a tile.
    ASSERT_GT(w.referenceView->image().width(), tile.width());
    EXPECT_EQ(w.referenceViewSourcePath(), w.referenceImage.path);
    EXPECT_EQ(w.deformedViewSourcePath(), w.deformedImages[0].path);

    // A contrast edit on an enlarged tile redraws the tile, not the mosaic.
    w.onMosaicRefTileDoubleClicked(w.mosaicRefTileList->item(1));
    ASSERT_EQ(w.referenceViewSourcePath(), w.mosaicRefTilePaths[1]);
    // The contrast edit redraws the enlarged tile.
    w.onReferenceHistogramRangeEdited(20.0f, 200.0f);
    EXPECT_EQ(w.referenceView->image().size(), tile) << "the mosaic drawn where r1 is read";
    // Both views keep the enlarged tile.
    w.onDeformedHistogramRangeEdited(20.0f, 200.0f);
    EXPECT_EQ(w.deformedView->image().size(), tile);
    EXPECT_EQ(w.deformedViewSourcePath(), w.mosaicDefTilePaths[0][1]);

    // A new state has no mosaic: back from a tile, it shows nothing, not state 1's mosaic.
    w.onAddMosaicDefState();
    w.onMosaicRefTileDoubleClicked(w.mosaicRefTileList->item(0));
    // Clicking the view ends the enlargement.
    w.onViewClicked();
    EXPECT_EQ(w.enlargedTileIndex, -1);
    // The reference shows its mosaic again.
    EXPECT_GT(w.referenceView->image().width(), tile.width());
    // The new state has no mosaic, so its view is empty.
    EXPECT_TRUE(w.deformedView->image().isNull()) << "state 1's mosaic under state 2";
    EXPECT_TRUE(w.deformedViewSourcePath().isEmpty());
    // The caption names the new state.
    EXPECT_EQ(w.deformedTitleLabel->text(), QStringLiteral("State 2 / 2"));
}

VIEWS_TEST(MosaicViews, LeavingMosaicModeInPerTileModeLeavesNoControlHidden) {
    Session s;
    MainWidget& w = s.w();
    w.mosaicSwitch->setChecked(true);
    // Per-tile mode hides the region block.
    w.perTileRadio->setChecked(true);
    ASSERT_TRUE(w.perTileMode);
    ASSERT_TRUE(w.roiBlock->isHidden());
    // Leaving mosaic mode ends per-tile mode.
    w.mosaicSwitch->setChecked(false);
    EXPECT_FALSE(w.perTileMode);
    EXPECT_FALSE(w.roiBlock->isHidden()) << "the single-image mode needs its region";
    EXPECT_FALSE(w.maskBlock->isHidden());
    // Back in mosaic mode, stitching is chosen.
    w.mosaicSwitch->setChecked(true);
    EXPECT_TRUE(w.stitchAndCorrelateRadio->isChecked()) << "the radio says what the mode is";
    EXPECT_FALSE(w.perTileRadio->isChecked());
    EXPECT_FALSE(w.perTileMode);
    EXPECT_FALSE(w.gridGeometryBlock->isHidden());
    EXPECT_FALSE(w.alignMosaicRow->isHidden());
    // A busy cycle leaves the region block shown.
    w.setUiBusy(true);
    w.setUiBusy(false);
    EXPECT_FALSE(w.roiBlock->isHidden());
}

VIEWS_TEST(MosaicViews, TheDeformedCaptionNamesTheTileOrTheMosaicDrawn) {
    Session s;
    MainWidget& w = s.w();
    twoTranslatedTiles(s, 2.0, 0.0);
    w.showRestoredMosaicLists();
    // The deformed view shows tile 0.
    w.updateDeformedList();
    ASSERT_EQ(w.deformedViewSourcePath(), w.mosaicDefTilePaths[0][0]);
    // The caption names the tile.
    EXPECT_EQ(w.deformedTitleLabel->text(), QStringLiteral("State 1 / 1  \u2014  def_t0"));

    w.onAlignMosaic();
    ASSERT_TRUE(waitForAssembly(w));
    // After align the mosaic is drawn.
    ASSERT_EQ(w.deformedViewSourcePath(), w.deformedImages[0].path) << "the whole mosaic is drawn";
    // The caption names the mosaic.
    EXPECT_EQ(w.deformedTitleLabel->text(), QStringLiteral("State 1 / 1  \u2014  mosaic_state_1"));
}

// The views draw a tile pair by its row in the lists: a tile added or removed before the one drawn must not
// leave its read-outs (and zoomed detail, and caption) on the tile that took the row.
VIEWS_TEST(MosaicViews, ATileAddedOrRemovedBeforeTheOneDrawnLeavesTheReadOutsOnIt) {
    // Checks that the pixel read at (5, 6) through the view's path and image is the pixel the view
    // draws.
    const auto readsWhatIsDrawn = [](MainWidget& w, bool reference) {
        static const LoadedImage none;
        ImageViewWidget* view = reference ? w.referenceView : w.deformedView;
        const bool inRange =
            w.shownDeformedIndex >= 0 && w.shownDeformedIndex < static_cast<int>(w.deformedImages.size());
        const LoadedImage& image = reference ? w.referenceImage
                                   : inRange ? w.deformedImages[static_cast<std::size_t>(w.shownDeformedIndex)]
                                             : none;
        const QString path = reference ? w.referenceViewSourcePath() : w.deformedViewSourcePath();
        const QPoint point(5, 6);
        const auto value = w.inspectInputPixel(view, image, path, point);
        return value && value->label == QStringLiteral("I(5, 6) = %1").arg(qGray(view->image().pixel(point)));
    };
    // Writes a 96 x 160 speckle tile with the given seed.
    const auto newTile = [](Session& s, const QString& name, std::uint32_t seed) {
        const QString path = s.folder + QLatin1Char('/') + name;
        EXPECT_TRUE(writeImage(path, speckle(96, 160, QImage::Format_Grayscale8, seed)));
        return path;
    };
    {
        Session s;
        MainWidget& w = s.w();
        ASSERT_TRUE(alignTwoTranslatedTiles(s));

        // An enlarged tile of the mosaics, and a tile that sorts in before it.
        w.onMosaicRefTileDoubleClicked(w.mosaicRefTileList->item(1));
        ASSERT_EQ(w.referenceViewSourcePath(), w.mosaicRefTilePaths[1]);
        ASSERT_TRUE(readsWhatIsDrawn(w, true));
        // ref_a sorts before ref_t0 and ref_t1.
        s.chosen = {newTile(s, QStringLiteral("ref_a.tif"), 7)};
        w.onAddMosaicRefTiles();
        ASSERT_EQ(w.mosaicRefTilePaths.size(), 3);
        // Both views still read what they draw.
        EXPECT_TRUE(readsWhatIsDrawn(w, true)) << "reads " << w.referenceViewSourcePath().toStdString();
        EXPECT_TRUE(readsWhatIsDrawn(w, false)) << "reads " << w.deformedViewSourcePath().toStdString();
    }
    {
        // Pairs shown one at a time, and the tile before the pair drawn removed: the tile drawn stays drawn.
        Session s;
        MainWidget& w = s.w();
        w.mosaicSwitch->setChecked(true);
        QStringList reference, deformed;
        // Three pairs, with seeds 11 to 13 and 21 to 23.
        for (int t = 1; t <= 3; ++t) {
            reference << newTile(s, QStringLiteral("r%1.tif").arg(t), 10 + t);
            deformed << newTile(s, QStringLiteral("d%1.tif").arg(t), 20 + t);
        }
        s.chosen = reference;
        w.onAddMosaicRefTiles();
        s.chosen = deformed;
        w.onAddMosaicDefTiles();
        w.perTileRadio->setChecked(true);
        // Next moves to pair index 1.
        w.inputTileNavigator.nextButton->click();
        ASSERT_EQ(w.referenceViewSourcePath(), w.mosaicRefTilePaths[1]);
        ASSERT_TRUE(readsWhatIsDrawn(w, true));
        w.mosaicRefTileList->setCurrentRow(0);
        // Removing row 0 leaves r2 at row 0.
        w.onRemoveMosaicRefTiles();
        ASSERT_EQ(w.mosaicRefTilePaths.size(), 2);
        EXPECT_EQ(w.referenceViewSourcePath(), reference[1]);
        EXPECT_TRUE(readsWhatIsDrawn(w, true)) << "reads " << w.referenceViewSourcePath().toStdString();
        EXPECT_TRUE(readsWhatIsDrawn(w, false)) << "reads " << w.deformedViewSourcePath().toStdString();
        // The navigator shows tile 1 of 2, r2.
        EXPECT_EQ(w.inputTileNavigator.label->text(), QStringLiteral("Tile 1 / 2  \u2014  r2"));
        // The deformed list keeps three tiles, so row 0 is still d1.
        EXPECT_EQ(w.deformedTitleLabel->text(), QStringLiteral("State 1 / 1  \u2014  d1"));
    }
}

// Without its reference mosaic a state's mosaic is no longer what the deformed view's read-outs read: they read
// the tile of a row, and that tile is what the view must draw.
VIEWS_TEST(MosaicViews, AReferenceTileRemovedFromTheMosaicsLeavesNoMosaicDrawnOverATilesReadOuts) {
    // Two ways of removing reference tiles.
    const std::vector<std::pair<const char*, std::function<void(MainWidget&)>>> edits{
        {"one tile removed",
         [](MainWidget& w) {
             w.mosaicRefTileList->clearSelection();
             w.mosaicRefTileList->item(0)->setSelected(true);
             w.onRemoveMosaicRefTiles();
         }},
        {"every tile cleared", [](MainWidget& w) { w.onClearMosaicRefTiles(); }}};
    for (const auto& [edit, apply] : edits) {
        Session s;
        MainWidget& w = s.w();
        ASSERT_TRUE(alignTwoTranslatedTiles(s));
        // A tile enlarged once and the mosaics shown again: the row it was shown at is still remembered.
        w.onMosaicRefTileDoubleClicked(w.mosaicRefTileList->item(1));
        w.onViewClicked();
        // The deformed view reads the mosaic.
        ASSERT_EQ(w.deformedViewSourcePath(), w.deformedImages[0].path);
        apply(w);
        // After the edit, the deformed view reads a tile.
        const QString read = w.deformedViewSourcePath();
        ASSERT_FALSE(read.isEmpty()) << edit;
        QImage tile;
        QString error;
        ASSERT_TRUE(readGrayImage(read, tile, error)) << error.toStdString();
        EXPECT_EQ(w.deformedView->image().size(), tile.size())
            << edit << ": the view draws what its read-outs read, " << read.toStdString();
        // An empty image, so the reading goes by path alone.
        const auto value = w.inspectInputPixel(w.deformedView, LoadedImage(), read, QPoint(5, 6));
        ASSERT_TRUE(value.has_value()) << edit;
        EXPECT_EQ(value->label, QStringLiteral("I(5, 6) = %1").arg(qGray(w.deformedView->image().pixel(5, 6))))
            << edit;
    }
}

}  // namespace tavro::gui


namespace tavro::gui {

// A column added to assembled mosaics has no place yet, so a reopening shows
// no mosaic; the state's field is still the two-column mosaic's, and the
// three-column assembly takes it, as it does before the window is closed.
VIEWS_TEST(MosaicCompute, AReopenedResultStillKnowsTheMosaicsItWasComputedOn) {
    Session s;
    MainWidget& w = s.w();
    // One state with a shift of 1.0.
    computeTwoColumnStates(s, {1.0});
    const TranslatedColumns columns = translatedColumns(1.0);
    // A third column's reference tile at column 128.
    s.chosen = {columns.tile(s, true, 2, QStringLiteral("ref"))};
    w.onAddMosaicRefTiles();
    s.chosen = {columns.tile(s, false, 2, QStringLiteral("def1"))};
    w.onAddMosaicDefTiles();
    // Three columns.
    w.gridColsSpin->setValue(3);
    ASSERT_TRUE(w.assemblyTakesResults(w.currentMosaicConfig())) << "before closing, the window knows";
    // The reopened window is a temporary that lives until the call returns.
    expectAlignTakesTheField(s, *s.reopen(), stateField(s, 0));
}

// A deleted state drops the assembly and renumbers the others, whose fields
// stay theirs: reopened, the next assembly on other settings takes them.
VIEWS_TEST(MosaicCompute, AResultLeftByADeletedStateStillKnowsItsMosaicsAfterReopening) {
    Session s;
    MainWidget& w = s.w();
    // Two states.
    computeTwoColumnStates(s, {1.0, 2.0});
    w.currentMosaicDefState = 0;
    // Deleting state 0 renumbers state 1 to 0.
    w.onDeleteMosaicDefState();
    ASSERT_EQ(w.mosaicDefTilePaths.size(), 1);
    ASSERT_TRUE(QFileInfo::exists(stateField(s, 0))) << "the second state's field, renumbered";
    const std::unique_ptr<MainWidget> again = s.reopen();
    // Another overlap makes the mosaics stale.
    again->overlapXSpin->setValue(30);
    expectAlignTakesTheField(s, *again, stateField(s, 0));
}

// The tiles keep their names and the saved mosaics their size, so only the
// pixels tell that state 2's second tile was shot again.
VIEWS_TEST(MosaicCompute, ATileShotAgainUnderItsNameSetsItsStatesResultAsideUntilMeasuredAgain) {
    Session s;
    // Two states.
    computeTwoColumnStates(s, {1.0, 2.0});
    ASSERT_TRUE(s.w().assembledMosaicConfig.has_value());
    const std::map<QString, QByteArray>& stamps = s.w().assembledMosaicConfig->tileStamps;
    // 2 reference tiles + 2 * 2 deformed tiles = 6 stamps.
    EXPECT_EQ(stamps.size(), 6u) << "the assembly stamped every tile it read";
    for (const auto& [path, stamp] : stamps)
        EXPECT_EQ(stamp, FileStampCache().stampOf(path)) << path.toStdString();
    const auto fieldBytes = [&s](int state) {
        QFile file(stateField(s, state));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray first = fieldBytes(0);
    const QByteArray second = fieldBytes(1);
    ASSERT_FALSE(second.isEmpty());
    // Another scene: a shifted one would be stitched back into the same mosaic.
    s.image(QStringLiteral("def2_t1.tif"), 96, 160, QImage::Format_Grayscale8, 77);

    std::unique_ptr<MainWidget> again = s.reopen();
    const QString said = s.boxes.join(QLatin1Char('\n'));
    // The reopening names the changed tile.
    EXPECT_TRUE(said.contains(QStringLiteral("results not shown: def2_t1.tif"))) << said.toStdString();
    ASSERT_EQ(again->resultCount(), 2);
    EXPECT_TRUE(again->resultHasDisplacement(0)) << "state 1's tiles are as they were";
    // State 2's result is set aside.
    EXPECT_FALSE(again->resultHasDisplacement(1)) << "state 2's field is not that of its tiles now";

    // The run assembles the state again rather than correlating its saved mosaic.
    again->onCompute();
    EXPECT_TRUE(again->stitchingInProgress);
    ASSERT_TRUE(waitForRun(*again));
    EXPECT_TRUE(again->resultHasDisplacement(1));
    EXPECT_NE(fieldBytes(1), second);
    // State 1's field is unchanged.
    EXPECT_EQ(fieldBytes(0), first) << "the same pixels measure the same";
    again = s.reopen();
    EXPECT_FALSE(s.boxes.join(QLatin1Char('\n')).contains(QStringLiteral("results not shown")));
    EXPECT_TRUE(again->resultHasDisplacement(1));

    // The opening read state 1's field back and saved the project: its stamp went with it.
    s.image(QStringLiteral("def1_t0.tif"), 96, 160, QImage::Format_Grayscale8, 78);
    again = s.reopen();
    EXPECT_TRUE(s.boxes.join(QLatin1Char('\n')).contains(QStringLiteral("results not shown: def1_t0.tif")));
    // State 1's result is set aside.
    EXPECT_FALSE(again->resultHasDisplacement(0));
    EXPECT_TRUE(again->resultHasDisplacement(1));

    // Shot again while the window is open: the next run sees it too.
    s.image(QStringLiteral("def1_t0.tif"), 96, 160, QImage::Format_Grayscale8, 79);
    again->onCompute();
    EXPECT_TRUE(again->stitchingInProgress);
    ASSERT_TRUE(waitForRun(*again));
    // State 1's field is measured anew.
    EXPECT_NE(fieldBytes(0), first);
}

}  // namespace tavro::gui


