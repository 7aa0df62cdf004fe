/*
 * Drives the main window's mosaic mode through a test session, covering several areas: tile lists
 * for a reference and one or more deformed states, their name order and duplicate guards,
 * placements kept across edits, the crop dialog, and the per-tile batch that correlates each
 * reference tile with the tile in the same row of every state. The Tiles fixture switches the
 * window to mosaic mode, writes grayscale or speckle tiles into sub-folders of the session folder
 * and passes their paths to the add slots. Each test then calls slots directly and checks the
 * lists, the status line, the recorded message boxes and the saved project parameters. Reopening
 * checks what a fresh window restores. Message boxes are answered with the session's `answer` and
 * recorded in `boxes` as "title: text". Batch tests first wait until both run flags drop and then
 * until the result writes finish, and only then read results or files.
 */
#include "gui/mainwindow/main_widget.h"

#include "gui/foundation/contrast_histogram_widget.h"
#include "images/image_io.h"
#include "gui/project/result_files.h"
#include "gui/style/switch_widget.h"
#include "support/synthetic_images.h"
#include "window_session.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>

namespace tavro::gui {

namespace {

using session::toImage;

// Reduces full paths to bare file names, so list contents can be compared whatever sub-folder each
// tile was written to.
QStringList names(const QStringList& paths) {
    QStringList out;
    for (const QString& path : paths)
        out << QFileInfo(path).fileName();
    return out;
}

// Reads every row of a list widget in display order; comparing it with the matching path list
// checks that the widget and the stored paths agree.
QStringList listTexts(const QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

}  // namespace

// Holds each test body as a static member; TILES_TEST wraps each one in a gtest case that calls
// the member of the same name, so the bodies reach the window through this one type.
struct MainWidgetMosaicTilesTestAccess {
    // A window in mosaic mode whose tile files live in sub-folders of the project.
    struct Tiles : WindowTestSession {
        // Turns mosaic mode on first and then empties `boxes`, so that no message raised while
        // switching modes counts against a test's first assertion.
        Tiles() {
            window->mosaicSwitch->setChecked(true);
            boxes.clear();
        }

        // Creates the sub-folder before writing, because image() is given a relative name that
        // contains it, and returns the path written; width, height and seed default to 32, 32 and
        // 1.
        QString tile(const QString& subfolder, const QString& name, int width = 32, int height = 32,
                     std::uint32_t seed = 1) {
            QDir().mkpath(folder + QLatin1Char('/') + subfolder);
            return image(subfolder + QLatin1Char('/') + name, width, height, QImage::Format_Grayscale8, seed);
        }

        // Stores the selection in the session's `chosen` before calling the slot; the tests rely
        // on the slot adding exactly these paths to the reference list.
        void addReference(const QStringList& paths) {
            chosen = paths;
            window->onAddMosaicRefTiles();
        }

        // Same as addReference, but the tiles go to the deformed state currently selected, which
        // the status line names one-based, e.g. "added to state 1".
        void addDeformed(const QStringList& paths) {
            chosen = paths;
            window->onAddMosaicDefTiles();
        }

        // Checking the per-tile radio is all it takes to switch modes; later tests see perTileMode
        // and the navigators follow it.
        void perTile() { window->perTileRadio->setChecked(true); }

        // Speckle tile pairs with known shifts, one seed each from `firstSeed`,
        // added as the reference tiles and the deformed tiles named by `deformedName`.
        void addSpecklePairs(const testing::SpeckleOptions& base, std::uint32_t firstSeed,
                             const std::vector<std::array<double, 2>>& shifts, const QString& deformedName) {
            // Works on a copy, so the seeds set in the loop do not reach the caller's options.
            testing::SpeckleOptions options = base;
            QStringList reference, deformed;
            // Both folders are created once before the loop: reference tiles go to r/ as
            // tile_N.tif, deformed tiles to d/ under the caller's pattern.
            QDir().mkpath(folder + QStringLiteral("/r"));
            QDir().mkpath(folder + QStringLiteral("/d"));
            for (std::size_t t = 0; t < shifts.size(); ++t) {
                // Seeds run firstSeed, firstSeed+1, and so on: with firstSeed 11 and two shifts,
                // the pairs get seeds 11 and 12, so each pair has its own speckle.
                options.seed = firstSeed + static_cast<std::uint32_t>(t);
                const testing::ImagePair pair = testing::makeFourierShiftedPair(options, shifts[t][0], shifts[t][1]);
                // The .arg(t + 1) numbers files from 1: two shifts give tile_1.tif and tile_2.tif,
                // and deformedName must hold a %1 for the same number.
                reference << folder + QStringLiteral("/r/tile_%1.tif").arg(t + 1);
                deformed << folder + QStringLiteral("/d/") + deformedName.arg(t + 1);
                // An ASSERT inside a void helper returns only from the helper; callers wrap it in
                // ASSERT_NO_FATAL_FAILURE where a failed write must stop the test.
                ASSERT_TRUE(session::writeImage(reference.back(), session::toImage(pair.reference)));
                ASSERT_TRUE(session::writeImage(deformed.back(), session::toImage(pair.deformed)));
            }
            // Each side is added as a single selection after all files exist, so the lists sort
            // them by name exactly as they would sort a real choice.
            addReference(reference);
            addDeformed(deformed);
        }
        // Two tile pairs, d_1 and d_2, correlated under Per-Tile DIC; `options` draws their speckle.
        void correlateTwoPairs(testing::SpeckleOptions& options) {
            // Per-tile mode is set before the tiles arrive, so the computation below runs as a
            // batch over pairs and not on a stitched mosaic.
            perTile();
            // Overwrites the caller's size and supersampling, so every caller gets 96×96 speckle;
            // a caller can then change only the seed to draw a replacement tile of the same size.
            options.width = options.height = 96;
            options.supersampling = 2;
            // Shifts of 1.0 and 0.5 px in x with seeds 11 and 12; the names d_1.tif and d_2.tif
            // give the batch names d_1 and d_2 checked below.
            addSpecklePairs(options, 11u, {{1.0, 0.0}, {0.5, 0.0}}, QStringLiteral("d_%1.tif"));
            // A 21 px window at 8 px spacing leaves a grid of points inside each 96 px tile.
            window->windowSizeXSpin->setValue(21);
            window->spacingXSpin->setValue(8);
            computeAndWait();
            ASSERT_EQ(window->batchNames, (QStringList{QStringLiteral("d_1"), QStringLiteral("d_2")}));
        }
    };

    // Every test body below is declared here, because TILES_TEST defines it out of class.
    static void TilesKeepFileNameOrderAndRefuseRepeatedNames();
    static void EmptyTileListsShowNoNumbersOfTheSingleImages();
    static void StatesAreAddedDeletedAndRenumbered();
    static void EditingAnAssembledSideAsksFirstAndDropsTheAssembly();
    static void MatchingTilesAndPositionsFollowTheLists();
    static void TilesAddedToAnAssembledSideLeaveEachPlaceWithItsTile();
    static void TilesAddedToOneStateLeaveTheSharedPlacementToTheOthers();
    static void CropRectangleIsClippedToEachTile();
    static void CropDialogStoresRemovesAndGuardsAssembledMosaics();
    static void BatchQueueRunsStateByStateAndRefusesUnevenStates();
    static void TilesNamedAlikeInTwoStatesAreRefusedBeforeAnythingRuns();
    static void TilesOfDifferentSizesStopTheBatch();
    static void ARefusedRunLeavesTheLastRunsResultsUnderTheirNames();
    static void EveryTilePairIsCorrelatedAndWrittenUnderItsOwnName();
    static void APairWhoseFieldIsNotWholeInTheFolderIsNotCountedOnReopening();
    static void AResultOfATileRewrittenWithOtherPixelsIsNotShownAsItsPairs();
    static void AResultSetAsideWithItsAssemblyIsNotShownForATileRewrittenMeanwhile();
    static void BatchResultsAreBrowsedByStateAndTileAlsoAfterReopening();
    static void ControlsChangedDuringTheBatchReachNoLaterPair();
    static void AMovedTileKeepsItsPlaceAfterReopening();
    static void AMovedTileTakesItsResultAlongAndKeepsItsPlaceAfterReopening();
    static void DeletingAStateWithResultFilesSaysTheyGoToo();
    static void AHeightRangeSetByHandInTheAssemblySetAsideComesBackAfterReopening();
    static void TheNavigatorStepsThroughThePairsAndTheCaptionNamesTheTileShown();
    static void TheNavigatorShowsWhicheverComesFirstTilesOrTheChoice();
    static void TheShiftLineBelongsToThePairShown();
};

// Defines a gtest case that forwards to the static member and then opens that member's definition,
// so the braces after each TILES_TEST use become the member's body.
#define TILES_TEST(Suite, Name)                   \
    TEST(Suite, Name) {                           \
        MainWidgetMosaicTilesTestAccess::Name();  \
    }                                             \
    void MainWidgetMosaicTilesTestAccess::Name()

TILES_TEST(MosaicTileLists, TilesKeepFileNameOrderAndRefuseRepeatedNames) {
    Tiles s;
    MainWidget& w = s.w();
    // The two names are given out of character order, so the check below shows that the list sorts
    // them.
    s.addReference({s.tile("a", "t2.tif"), s.tile("a", "t10.tif")});
    // Plain character order of file names, not numeric order.
    EXPECT_EQ(names(w.mosaicRefTilePaths), (QStringList{"t10.tif", "t2.tif"}));
    EXPECT_EQ(listTexts(w.mosaicRefTileList), (QStringList{"t10.tif", "t2.tif"}));
    EXPECT_EQ(s.status(), QStringLiteral("2 reference tile(s) added"));
    EXPECT_EQ(s.saved().mosaic->referenceTiles.size(), 2);

    // The same name from another folder, and twice in one selection.
    s.addReference({s.tile("b", "t2.tif"), s.tile("b", "t3.tif"), s.tile("c", "t3.tif")});
    // b/t2.tif clashes with the held t2.tif, and c/t3.tif with b/t3.tif in the same selection;
    // only b/t3.tif is added, and the kept t2.tif is still the one from folder a.
    EXPECT_EQ(names(w.mosaicRefTilePaths), (QStringList{"t10.tif", "t2.tif", "t3.tif"}));
    EXPECT_TRUE(w.mosaicRefTilePaths[1].contains(QStringLiteral("/a/")));
    // A single box names all ignored files together, comma-separated, rather than one box for each
    // file.
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_EQ(s.boxes[0], QStringLiteral("Tiles ignored: The following tiles were ignored because their name "
                                         "already exists:\nt2.tif, t3.tif"));
    EXPECT_EQ(s.status(), QStringLiteral("1 reference tile(s) added"));

    // Deformed tiles go to the current state, the first one here, which is index 0 of
    // mosaicDefTilePaths.
    s.addDeformed({s.tile("d", "u1.tif")});
    EXPECT_EQ(s.status(), QStringLiteral("1 deformed tile(s) added to state 1"));
    EXPECT_EQ(names(w.mosaicDefTilePaths[0]), QStringList{"u1.tif"});

    // With No the confirmation leaves all three reference tiles; only Yes clears the paths, the
    // list widget and the saved project.
    s.answer = QMessageBox::No;
    w.onClearMosaicRefTiles();
    EXPECT_EQ(w.mosaicRefTilePaths.size(), 3);
    s.answer = QMessageBox::Yes;
    w.onClearMosaicRefTiles();
    EXPECT_TRUE(w.mosaicRefTilePaths.isEmpty());
    EXPECT_EQ(w.mosaicRefTileList->count(), 0);
    EXPECT_EQ(s.status(), QStringLiteral("All reference tiles have been deleted."));
    EXPECT_TRUE(s.saved().mosaic->referenceTiles.isEmpty());
}

TILES_TEST(MosaicTileLists, StatesAreAddedDeletedAndRenumbered) {
    Tiles s;
    MainWidget& w = s.w();
    // A fresh window holds one empty deformed state, and that last state may not be deleted.
    w.onDeleteMosaicDefState();
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_EQ(s.boxes[0], QStringLiteral("Cannot delete: There must be at least one deformed state."));
    EXPECT_EQ(w.mosaicDefTilePaths.size(), 1);

    s.addDeformed({s.tile("s1", "a.tif")});
    // Adding a tile fills the deformed histogram, which is the display the new state below is
    // expected to clear.
    ASSERT_TRUE(w.deformedHistogram->hasData());
    w.onAddMosaicDefState();
    EXPECT_EQ(s.status(), QStringLiteral("New deformed state 2 created"));
    // The new state is empty: nothing of the state before stays on show.
    EXPECT_FALSE(w.deformedHistogram->hasData());
    EXPECT_EQ(w.deformedMinMaxLabel->text(), QStringLiteral("Min : \u2014    Max : \u2014"));
    // The third state becomes current at index 2, its button is checked and its list is shown
    // empty.
    w.onAddMosaicDefState();
    ASSERT_EQ(w.mosaicDefStateButtons.size(), 3);
    EXPECT_EQ(w.currentMosaicDefState, 2);
    EXPECT_TRUE(w.mosaicDefStateButtons[2]->isChecked());
    EXPECT_EQ(w.mosaicDefTileList->count(), 0);
    s.addDeformed({s.tile("s3", "c.tif")});

    // Deleting the middle state renumbers the buttons after it.
    w.currentMosaicDefState = 1;
    // Index 1 is the second state, which the confirmation below names one-based as "state 2".
    s.boxes.clear();
    // Once the confirmation is answered the state goes, and the former third state, holding c.tif,
    // moves down to index 1.
    w.onDeleteMosaicDefState();
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_EQ(s.boxes[0],
              QStringLiteral("Confirmation: Delete deformed state 2?\nThe tiles of this state will be lost."));
    ASSERT_EQ(w.mosaicDefTilePaths.size(), 2);
    EXPECT_EQ(names(w.mosaicDefTilePaths[1]), QStringList{"c.tif"});
    ASSERT_EQ(w.mosaicDefStateButtons.size(), 2);
    EXPECT_EQ(w.mosaicDefStateButtons[1]->text(), QStringLiteral("Deformed 2"));
    // Button ids start at 0 for the reference button, so deformed state n (one-based) has id n;
    // after renumbering, the second button has id 2 again.
    EXPECT_EQ(w.mosaicStateGroup->id(w.mosaicDefStateButtons[1]), 2);
    EXPECT_EQ(s.status(), QStringLiteral("Deformed state deleted. Mosaics must be reassembled. State 2/2 displayed."));

    // Clearing affects only the current state, index 1; the first state keeps a.tif.
    s.answer = QMessageBox::Yes;
    w.onClearMosaicDefTiles();
    EXPECT_TRUE(w.mosaicDefTilePaths[1].isEmpty());
    EXPECT_EQ(names(w.mosaicDefTilePaths[0]), QStringList{"a.tif"});
    EXPECT_EQ(s.status(), QStringLiteral("Tiles from state 2 deleted."));

    // Added while the reference tiles are on show: the new state's list is the one shown, not the reference's
    // under the new state's tab.
    w.mosaicStateGroup->button(0)->click();
    // Id 0 is the reference tab, and showing it hides the deformed tiles block.
    ASSERT_TRUE(w.mosaicDefTilesBlock->isHidden());
    w.onAddMosaicDefState();
    EXPECT_FALSE(w.mosaicDefTilesBlock->isHidden());
    EXPECT_TRUE(w.mosaicRefTilesBlock->isHidden());
    EXPECT_TRUE(w.mosaicDefStateButtons[2]->isChecked());
}

TILES_TEST(MosaicTileLists, EditingAnAssembledSideAsksFirstAndDropsTheAssembly) {
    Tiles s;
    MainWidget& w = s.w();
    s.addReference({s.tile("r", "a.tif"), s.tile("r", "b.tif"), s.tile("r", "c.tif")});
    // One placed tile is enough for the reference side to count as assembled; only index, presence
    // and bounds are set.
    stitching::TilePosition placed;
    placed.tileIndex = 0;
    placed.isPresent = true;
    placed.bounds = QRect(0, 0, 32, 32);
    w.referenceTilePositions = {placed};
    // Row 1 (b.tif) is both current and selected, so moving it up swaps it with a.tif.
    w.mosaicRefTileList->setCurrentRow(1);
    w.mosaicRefTileList->item(1)->setSelected(true);
    s.boxes.clear();

    // With No, the order and the single placement both stay as they were.
    s.answer = QMessageBox::No;
    w.onMoveUpMosaicRefTile();
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_EQ(s.boxes[0], QStringLiteral("Confirmation: The reference mosaic is assembled.\nMoving a tile will reset "
                                         "the assembly.\nContinue?"));
    EXPECT_EQ(names(w.mosaicRefTilePaths), (QStringList{"a.tif", "b.tif", "c.tif"}));
    EXPECT_EQ(w.referenceTilePositions.size(), 1);

    // With Yes, the tile moves, the current row follows it to 0 and the placements are dropped.
    s.answer = QMessageBox::Yes;
    w.onMoveUpMosaicRefTile();
    EXPECT_EQ(names(w.mosaicRefTilePaths), (QStringList{"b.tif", "a.tif", "c.tif"}));
    EXPECT_EQ(listTexts(w.mosaicRefTileList), (QStringList{"b.tif", "a.tif", "c.tif"}));
    EXPECT_EQ(w.mosaicRefTileList->currentRow(), 0);
    EXPECT_TRUE(w.referenceTilePositions.isEmpty());

    // Without an assembly nothing is asked.
    s.boxes.clear();
    // After the move the side holds no placement, so the removal below may go ahead without a box.
    w.mosaicRefTileList->clearSelection();
    w.mosaicRefTileList->item(2)->setSelected(true);
    // A status naming c is set before the removal; the final check expects the removal's own line
    // in its place.
    w.setStatus(QStringLiteral("Result loaded from cache for c"));
    w.onRemoveMosaicRefTiles();
    EXPECT_TRUE(s.boxes.isEmpty()) << s.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(names(w.mosaicRefTilePaths), (QStringList{"b.tif", "a.tif"}));
    // No line goes on naming the tile as if it were still held.
    EXPECT_EQ(s.status(), QStringLiteral("Tile(s) removed: c"));
    EXPECT_EQ(names(s.saved().mosaic->referenceTiles), (QStringList{"b.tif", "a.tif"}));
}

// A tile added to an assembled side sorts in before the tiles placed: selecting it must not light the place of
// the tile it pushed down, and a reopened project must not read that place as its own.
TILES_TEST(MosaicTileLists, TilesAddedToAnAssembledSideLeaveEachPlaceWithItsTile) {
    Tiles s;
    MainWidget& w = s.w();
    s.addReference({s.tile("r", "b.tif"), s.tile("r", "c.tif")});
    s.addDeformed({s.tile("d", "b.tif"), s.tile("d", "c.tif")});
    // Places tile `tile` at x in a row of 32 px tiles; bounds.x is what the later checks read back
    // to tell which tile owns which place.
    const auto placedAt = [](int tile, int x) {
        stitching::TilePosition p;
        p.tileIndex = tile;
        p.tx = static_cast<float>(x);
        p.bounds = QRect(x, 0, 32, 32);
        return p;
    };
    // Reference: b at x 0 and c at x 30; the single deformed state: b at x 2 and c at x 33.
    w.referenceTilePositions = {placedAt(0, 0), placedAt(1, 30)};
    w.deformedTilePositionsStates = {{placedAt(0, 2), placedAt(1, 33)}};
    s.boxes.clear();

    // a.tif sorts before b.tif, and bb.tif between b.tif and c.tif, so indices shift: in the
    // reference b 0→1 and c 1→2; in the deformed state b 0→1 and c 1→3.
    s.addReference({s.tile("r", "a.tif")});
    s.addDeformed({s.tile("d", "a.tif"), s.tile("d", "bb.tif")});
    ASSERT_EQ(names(w.mosaicRefTilePaths), (QStringList{"a.tif", "b.tif", "c.tif"}));
    ASSERT_EQ(names(w.mosaicDefTilePaths[0]), (QStringList{"a.tif", "b.tif", "bb.tif", "c.tif"}));
    EXPECT_FALSE(w.findRefPositionByTileIndex(0)) << "a.tif was not assembled";
    ASSERT_TRUE(w.findRefPositionByTileIndex(1));
    EXPECT_EQ(w.findRefPositionByTileIndex(1)->bounds.x(), 0) << "b.tif keeps its place";
    ASSERT_TRUE(w.findRefPositionByTileIndex(2));
    EXPECT_EQ(w.findRefPositionByTileIndex(2)->bounds.x(), 30);
    EXPECT_FALSE(w.findDefPositionByTileIndex(0));
    ASSERT_TRUE(w.findDefPositionByTileIndex(1));
    EXPECT_EQ(w.findDefPositionByTileIndex(1)->bounds.x(), 2);
    EXPECT_FALSE(w.findDefPositionByTileIndex(2)) << "bb.tif was not assembled";
    ASSERT_TRUE(w.findDefPositionByTileIndex(3));
    EXPECT_EQ(w.findDefPositionByTileIndex(3)->bounds.x(), 33);

    // The saved positions carry the shifted indices, so a reopened project ties each place to the
    // same file, and the new tiles have no entry.
    const ProjectParameters saved = s.saved();
    ASSERT_EQ(saved.mosaic->refTilePositions.size(), 2u);
    EXPECT_EQ(saved.mosaic->refTilePositions[0].tileIndex, 1);
    EXPECT_EQ(saved.mosaic->refTilePositions[1].tileIndex, 2);
    ASSERT_EQ(saved.mosaic->defTilePositionsStates.size(), 1u);
    ASSERT_EQ(saved.mosaic->defTilePositionsStates[0].size(), 2u);
    EXPECT_EQ(saved.mosaic->defTilePositionsStates[0][0].tileIndex, 1);
    EXPECT_EQ(saved.mosaic->defTilePositionsStates[0][1].tileIndex, 3);
}

// A placement kept from before the states had their own is shared by every state without one: a tile added to
// one state moves that state's places only.
TILES_TEST(MosaicTileLists, TilesAddedToOneStateLeaveTheSharedPlacementToTheOthers) {
    Tiles s;
    MainWidget& w = s.w();
    s.addReference({s.tile("r", "b.tif")});
    s.addDeformed({s.tile("d1", "b1.tif")});
    w.onAddMosaicDefState();
    s.addDeformed({s.tile("d2", "b2.tif")});
    stitching::TilePosition placed;
    placed.tileIndex = 0;
    placed.bounds = QRect(4, 0, 32, 32);
    // Only the shared deformed placement is filled and the per-state list is emptied, so both
    // states read tile index 0 from the shared placement.
    w.referenceTilePositions = {placed};
    w.deformedTilePositions = {placed};
    w.deformedTilePositionsStates.clear();
    s.boxes.clear();

    // a2.tif sorts before b2.tif in the second state, which pushes b2.tif from index 0 to 1 there
    // only.
    s.addDeformed({s.tile("d2", "a2.tif")});
    ASSERT_EQ(w.currentMosaicDefState, 1);
    // The second state now has its own placement at index 1, while the first still reads index 0
    // from the shared one.
    EXPECT_EQ(w.defTilePositionsForState(1).front().tileIndex, 1) << "b2.tif keeps its place";
    EXPECT_EQ(w.defTilePositionsForState(0).front().tileIndex, 0) << "b1.tif is still the first state's tile";
}

TILES_TEST(MosaicTileLists, MatchingTilesAndPositionsFollowTheLists) {
    Tiles s;
    MainWidget& w = s.w();
    s.addReference({s.tile("r", "a.tif"), s.tile("r", "b.tif")});
    s.addDeformed({s.tile("d", "a.tif")});
    // An index of −1, or one past the single deformed tile, gives −1 instead of a wrong tile.
    EXPECT_EQ(w.findMatchingDefTileIndex(-1), -1);
    EXPECT_EQ(w.findMatchingDefTileIndex(0), 0);
    EXPECT_EQ(w.findMatchingDefTileIndex(1), -1) << "the state holds one tile and no assembly placed more";
    // The reverse lookup accepts index 1, within the two reference tiles, and gives −1 for 2, past
    // the end.
    EXPECT_EQ(w.findMatchingRefTileIndex(1), 1);
    EXPECT_EQ(w.findMatchingRefTileIndex(2), -1);

    stitching::TilePosition first;
    first.tileIndex = 1;
    first.bounds = QRect(10, 0, 32, 32);
    // A placement for tile 1 only; lookups go by tile index, so tile 0 has none and −1 is refused.
    w.referenceTilePositions = {first};
    EXPECT_FALSE(w.findRefPositionByTileIndex(-1));
    EXPECT_FALSE(w.findRefPositionByTileIndex(0));
    ASSERT_TRUE(w.findRefPositionByTileIndex(1));
    EXPECT_EQ(w.findRefPositionByTileIndex(1)->bounds.x(), 10);

    // A state without its own mosaic falls back on the first state's positions.
    w.deformedTilePositions = {first};
    // State index 3 does not exist, yet it still gets the one shared placement through the
    // fallback.
    EXPECT_EQ(MainWidget::tilePositionCount(w.defTilePositionsForState(3)), 1);
    // Stitched mode shows the mosaic; only per-tile mode shows individual tiles.
    EXPECT_FALSE(w.showsIndividualTiles());
    s.perTile();
    EXPECT_TRUE(w.showsIndividualTiles());
}

TILES_TEST(TileCrop, CropRectangleIsClippedToEachTile) {
    const QSize small(40, 30);
    // A null crop means the whole tile: 40×30 from the origin.
    EXPECT_EQ(MainWidget::croppedTileRect(QRect(), small), QRect(0, 0, 40, 30));
    // (10,5,100,100) clipped to the 40×30 tile ends at x 40 and y 30, giving width 40−10=30 and
    // height 30−5=25.
    EXPECT_EQ(MainWidget::croppedTileRect(QRect(10, 5, 100, 100), small), QRect(10, 5, 30, 25));
    EXPECT_EQ(MainWidget::croppedTileRect(QRect(50, 50, 10, 10), small), QRect(0, 0, 40, 30))
        << "a crop that misses the tile leaves it whole";
}

TILES_TEST(TileCrop, CropDialogStoresRemovesAndGuardsAssembledMosaics) {
    Tiles s;
    MainWidget& w = s.w();
    // With no tiles on either side the slot only warns; the disabled button and the label say why.
    w.onCropTiles();
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_EQ(s.boxes[0], QStringLiteral("No tiles: Please load tiles first."));
    EXPECT_FALSE(w.cropTilesButton->isEnabled());
    EXPECT_EQ(w.cropTilesLabel->text(), QStringLiteral("Load tiles first"));

    // A single 40×30 deformed tile is enough to enable cropping.
    s.addDeformed({s.tile("d", "a.tif", 40, 30)});
    EXPECT_TRUE(w.cropTilesButton->isEnabled());
    EXPECT_TRUE(w.cropTilesLabel->text().isEmpty());
    QRect wanted;
    // The responder handles every dialog: message boxes are recorded and answered with s.answer,
    // the crop dialog gets `wanted` written into its spin boxes (found by object name) and is
    // accepted, and file dialogs return no paths.
    const ScopedDialogResponder crop(DialogResponder{[&](QDialog& dialog) {
                                                         if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
                                                             s.boxes << box->windowTitle() + QStringLiteral(": ") +
                                                                            box->text();
                                                             box->button(s.answer)->click();
                                                             return;
                                                         }
                                                         // A null `wanted` leaves the dialog's own values
                                                         // before accepting.
                                                         if (!wanted.isNull()) {
                                                             dialog.findChild<QSpinBox*>("cropX")->setValue(wanted.x());
                                                             dialog.findChild<QSpinBox*>("cropY")->setValue(wanted.y());
                                                             dialog.findChild<QSpinBox*>("cropWidth")
                                                                 ->setValue(wanted.width());
                                                             dialog.findChild<QSpinBox*>("cropHeight")
                                                                 ->setValue(wanted.height());
                                                         }
                                                         dialog.accept();
                                                     },
                                                     [](const FileDialogRequest&) { return QStringList(); }});
    s.boxes.clear();
    // A crop well inside the 40×30 tile, with nothing assembled yet.
    wanted = QRect(4, 2, 20, 10);
    w.onCropTiles();
    EXPECT_TRUE(s.boxes.isEmpty()) << "nothing assembled, nothing asked";
    EXPECT_EQ(w.tileCrop, wanted);
    EXPECT_EQ(s.status(), QStringLiteral("Crop applied: 20\u00d710 from (4,2)"));
    EXPECT_EQ(w.cropTilesLabel->text(), QStringLiteral("(4,2) 20\u00d710"));

    // A changed crop with assembled mosaics: No keeps everything.
    stitching::TilePosition placed;
    placed.tileIndex = 0;
    // A single placement marks an assembly, which makes a changed crop ask first.
    w.referenceTilePositions = {placed};
    s.answer = QMessageBox::No;
    // The whole tile differs from (4,2,20,10), so the question is asked, and No keeps the old
    // crop.
    wanted = QRect(0, 0, 40, 30);
    w.onCropTiles();
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_EQ(s.boxes[0], QStringLiteral("Assembled mosaics: The cropping has changed. Assembled mosaics will be "
                                         "deleted.\nContinue?"));
    EXPECT_EQ(w.tileCrop, QRect(4, 2, 20, 10));
    EXPECT_EQ(w.referenceTilePositions.size(), 1);

    // Yes: the whole tile means no cropping at all, and the assembly goes.
    s.answer = QMessageBox::Yes;
    w.onCropTiles();
    // A crop equal to the full 40×30 tile is stored as a null rectangle, the same as no crop.
    EXPECT_TRUE(w.tileCrop.isNull());
    EXPECT_TRUE(w.referenceTilePositions.isEmpty());
    EXPECT_EQ(s.status(), QStringLiteral("Cropping removed - full tiles"));
}

TILES_TEST(PerTileBatch, BatchQueueRunsStateByStateAndRefusesUnevenStates) {
    Tiles s;
    MainWidget& w = s.w();
    QString error;
    // Validation returns false and names the first missing side in `error`: reference first, then
    // deformed.
    EXPECT_FALSE(w.validateMosaicTileCounts(error));
    EXPECT_EQ(error, QStringLiteral("No reference tiles loaded."));

    s.addReference({s.tile("r", "t1.tif"), s.tile("r", "t2.tif"), s.tile("r", "t3.tif")});
    EXPECT_FALSE(w.validateMosaicTileCounts(error));
    EXPECT_EQ(error, QStringLiteral("No deformed tiles loaded."));

    s.addDeformed({s.tile("a", "a1.tif"), s.tile("a", "a2.tif"), s.tile("a", "a3.tif")});
    w.onAddMosaicDefState();  // stays empty: adds no jobs
    // The third state, index 2, receives the b tiles, leaving index 1 empty between them.
    w.onAddMosaicDefState();
    s.addDeformed({s.tile("b", "b1.tif"), s.tile("b", "b2.tif"), s.tile("b", "b3.tif")});
    // A successful validation also fills batchQueue with one job per tile of each state that has
    // tiles, state by state and tile by tile.
    ASSERT_TRUE(w.validateMosaicTileCounts(error)) << error.toStdString();
    ASSERT_EQ(w.batchQueue.size(), 6);
    // Jobs 0–2 belong to state index 0 and jobs 3–5 to index 2; index 1 adds none because it is
    // empty. Each job reuses reference tile i % 3.
    const int expectedStates[] = {0, 0, 0, 2, 2, 2};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(w.batchQueue[i].stateIndex, expectedStates[i]) << i;
        EXPECT_EQ(w.batchQueue[i].tileIndex, i % 3) << i;
        EXPECT_EQ(QFileInfo(w.batchQueue[i].referencePath).fileName(), QStringLiteral("t%1.tif").arg(i % 3 + 1));
    }
    // Job 4 is state index 2, tile 1, i.e. b2.tif, whose base name drops the extension.
    EXPECT_EQ(w.batchQueue[4].baseName, QStringLiteral("b2"));
    MainWidget::BatchResultIndex index;
    // The table has stateCount × tilesPerState = 3×3 cells, state-major: row 0 holds jobs 0..2,
    // the empty second state's row is −1, and jobs 3..5 fill row 2.
    w.tileNameIndex(index, w.batchQueueNames(), TilePairings());
    EXPECT_EQ(index.stateCount, 3);
    EXPECT_EQ(index.tilesPerState, 3);
    EXPECT_EQ(index.table, (QList<int32_t>{0, 1, 2, -1, -1, -1, 3, 4, 5}));

    // A fourth tile in the third state breaks the per-state count; the error names that state
    // one-based, and the queue is emptied so no stale jobs remain.
    s.addDeformed({s.tile("b", "b4.tif")});
    EXPECT_FALSE(w.validateMosaicTileCounts(error));
    EXPECT_EQ(error, QStringLiteral("Deformed state 3 has 4 tiles but reference has 3 tiles."));
    EXPECT_TRUE(w.batchQueue.isEmpty());

    // In mosaic mode the message reaches the user and nothing starts.
    s.perTile();
    // onCompute shows the validation error in a box titled "Batch Tile DIC", starts nothing and
    // leaves the compute button enabled.
    s.boxes.clear();
    w.onCompute();
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_EQ(s.boxes[0], QStringLiteral("Batch Tile DIC: Deformed state 3 has 4 tiles but reference has 3 tiles."));
    EXPECT_FALSE(w.runInProgress);
    EXPECT_TRUE(w.computeButton->isEnabled());
}

TILES_TEST(PerTileBatch, TilesNamedAlikeInTwoStatesAreRefusedBeforeAnythingRuns) {
    Tiles s;
    MainWidget& w = s.w();
    s.perTile();
    s.addReference({s.tile("r", "t1.tif")});
    // Both states hold tile.tif from different folders; per-tile results are written under the
    // deformed tile's base name, so the two would share one name.
    s.addDeformed({s.tile("a", "tile.tif")});
    w.onAddMosaicDefState();
    s.addDeformed({s.tile("b", "tile.tif")});
    // An earlier result that the refused run must leave alone.
    QDir().mkpath(s.folder + QStringLiteral("/Displacements"));
    // An empty file standing for an earlier Ux result, which must still exist after the refusal.
    QFile old(s.folder + QStringLiteral("/Displacements/old_ux.tif"));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();
    s.boxes.clear();
    w.onCompute();
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_TRUE(s.boxes[0].startsWith(QStringLiteral("Tiles: Several tiles are named alike")))
        << s.boxes[0].toStdString();
    // The refusal comes before any file in the results folder is touched.
    EXPECT_TRUE(old.exists());
    EXPECT_FALSE(w.runInProgress);
    // The refusal is the per-tile assembly's: stitched, the tiles write nothing under their own names.
    ASSERT_TRUE(s.status().startsWith(QStringLiteral("Several tiles are named alike")));
    // Switching to stitched mode clears the name warning from the status line.
    w.stitchAndCorrelateRadio->setChecked(true);
    EXPECT_FALSE(s.status().contains(QStringLiteral("named alike"))) << s.status().toStdString();
}

// A refused run is no run: the last run's results stay under the names they
// were computed for, not the names the refused queue would have given them.
TILES_TEST(PerTileBatch, ARefusedRunLeavesTheLastRunsResultsUnderTheirNames) {
    Tiles s;
    MainWidget& w = s.w();
    s.perTile();
    testing::SpeckleOptions options;
    options.width = options.height = 96;
    options.supersampling = 2;
    // One pair, seed 5, shifted 1 px in x; the deformed tile is named state_001_t1.tif, so its
    // result is named state_001_t1.
    s.addSpecklePairs(options, 5u, {{1.0, 0.0}}, QStringLiteral("state_001_t%1.tif"));
    w.windowSizeXSpin->setValue(21);
    w.spacingXSpin->setValue(8);
    w.onCompute();
    // Waits up to 60 s for both run flags to drop, then for the result writes, so that results and
    // files are complete before they are read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.runInProgress && !w.computationRunning; }, 60000));
    w.waitForResultWrites();
    ASSERT_EQ(w.batchNames, QStringList{QStringLiteral("state_001_t1")});
    ASSERT_EQ(w.results.size(), 1u);
    // The shift and the index table are kept, to compare after the refused run.
    const double shift = w.results[0].rigid.shiftX;
    const QList<int32_t> table = w.batchResultIndex.table;

    // A second state holding a tile of the same name: the run is refused.
    w.onAddMosaicDefState();
    // The new state, index 1, gets a tile with the same name as the first state's.
    s.addDeformed({s.tile("e", "state_001_t1.tif")});
    s.boxes.clear();
    w.onCompute();
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_TRUE(s.boxes[0].startsWith(QStringLiteral("Tiles: Several tiles are named alike")));
    EXPECT_FALSE(w.batchRunActive());
    EXPECT_EQ(w.batchNames, QStringList{QStringLiteral("state_001_t1")});
    ASSERT_EQ(w.results.size(), 1u);
    EXPECT_EQ(w.results[0].rigid.shiftX, shift);
    EXPECT_EQ(w.resultBaseName(0), QStringLiteral("state_001_t1"));
    // The first state's tile keeps its result; the second state's, of the same name, is another tile.
    EXPECT_EQ(w.batchResultIndex.table.mid(0, table.size()), table);
    EXPECT_EQ(w.batchResultIndex.table.mid(table.size()), QList<int32_t>(table.size(), -1));
}

TILES_TEST(PerTileBatch, TilesOfDifferentSizesStopTheBatch) {
    Tiles s;
    MainWidget& w = s.w();
    s.perTile();
    s.addReference({s.tile("r", "t1.tif", 64, 64)});
    // The deformed tile is 60×64 against a 64×64 reference; the box names tile and state
    // one-based.
    s.addDeformed({s.tile("d", "d1.tif", 60, 64)});
    s.boxes.clear();
    w.onCompute();
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_EQ(s.boxes[0],
              QStringLiteral("Batch Tile DIC: Tile dimensions mismatch: ref 64x64, def 60x64 (tile 1, state 1)"));
    EXPECT_FALSE(w.runInProgress);
    EXPECT_FALSE(w.computationRunning);

    // Cropped to a rectangle both tiles hold, the pair has one size again;
    // the crop misses nothing here, so no tile stays whole.
    w.tileCrop = QRect(0, 0, 48, 48);
    // 48×48 fits inside both tiles; validateMosaicTileCounts refills the cleared queue before the
    // run is started by hand.
    w.batchQueue.clear();
    QString error;
    ASSERT_TRUE(w.validateMosaicTileCounts(error));
    w.worker.clear();  // stop before anything is posted
    s.boxes.clear();
    // startBatchRun loads and crops the first pair before it finds no worker, so the loaded images
    // can be checked afterwards.
    w.startBatchRun();
    EXPECT_EQ(w.referenceImage.full.size(), QSize(48, 48));
    ASSERT_EQ(w.deformedImages.size(), 1u);
    EXPECT_EQ(w.deformedImages[0].full.size(), QSize(48, 48));
    // The cropped deformed tile is expected to keep no preview.
    EXPECT_TRUE(w.deformedImages[0].preview.isNull());
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_EQ(s.boxes[0], QStringLiteral("Computation: Computation cannot start (worker unavailable)."));
    EXPECT_FALSE(w.runInProgress);

    // A tile that cannot be read stops the batch with its path and the reason.
    const QString missing = s.folder + QStringLiteral("/d/gone.tif");
    // Replacing the list directly skips the add slot, so the path is held although no file was
    // ever written there.
    w.mosaicDefTilePaths[0] = {missing};
    s.boxes.clear();
    w.onCompute();
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_TRUE(
        s.boxes[0].startsWith(QStringLiteral("Batch Tile DIC: Failed to load deformed tile '%1': ").arg(missing)))
        << s.boxes[0].toStdString();
    EXPECT_FALSE(w.runInProgress);
}

TILES_TEST(PerTileBatch, EveryTilePairIsCorrelatedAndWrittenUnderItsOwnName) {
    Tiles s;
    MainWidget& w = s.w();
    s.perTile();
    // 160 px tiles; the expected residuals are 1.3→0.3, −0.7→0.3, −0.6→0.4 and 2.2→0.2 after the
    // whole-pixel part is taken out.
    constexpr int kSize = 160;
    testing::SpeckleOptions options;
    options.width = options.height = kSize;
    options.supersampling = 2;
    const std::vector<std::array<double, 2>> shifts = {{1.3, -0.7}, {-0.6, 2.2}};
    s.addSpecklePairs(options, 11u, shifts, QStringLiteral("loaded.%1.tif"));
    w.windowSizeXSpin->setValue(21);
    w.spacingXSpin->setValue(8);
    w.interpolationCombo->setCurrentIndex(2);
    // A mask of another size than the tiles is left out, with one warning.
    w.maskImage = QImage(300, 200, QImage::Format_Grayscale8);
    w.maskImage.fill(255);
    // The mask is active, but its 300×200 size differs from the 160×160 tiles, so it is left out
    // with a single warning box.
    w.maskActive = true;
    s.boxes.clear();

    w.onCompute();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.runInProgress && !w.computationRunning; }, 60000));
    w.waitForResultWrites();
    QCoreApplication::processEvents();
    // Exactly one box is expected in the whole batch, not one per pair.
    EXPECT_EQ(s.boxes, QStringList{QStringLiteral("Mask: The mask (300\u00d7200) does not match the tiles "
                                                  "(160\u00d7160); the tiles are correlated without it.")});
    EXPECT_TRUE(s.status().startsWith(
        QStringLiteral("Batch per-tile DIC completed: 2 tile pair(s) processed | Total time: ")))
        << s.status().toStdString();
    // The finished batch leaves batchIndex on the first pair.
    EXPECT_EQ(w.batchIndex, 0);

    // Each pair's files hold that pair's translation (less the whole-pixel
    // rigid shift the registration took out first).
    for (int t = 0; t < 2; ++t) {
        for (int c = 0; c < 2; ++c) {
            // Each pair has one Ux and one Uy file in the displacements folder, named from its
            // deformed tile, e.g. loaded.1_ux.
            const QString path = resultFilePath(s.folder, kDisplacementsFolder, QStringLiteral("loaded.%1").arg(t + 1),
                                                c == 0 ? QStringLiteral("_ux") : QStringLiteral("_uy"));
            std::uint32_t width = 0, height = 0;
            std::vector<float> values;
            QString error;
            ASSERT_TRUE(readFloatTiff(path, width, height, values, error)) << path.toStdString();
            // For 1.3 the expectation is 1.3−1=0.3, and for −0.7 it is −0.7−(−1)=0.3: only the
            // sub-pixel part remains in the files.
            const double expected = shifts[t][c] - std::round(shifts[t][c]);
            int near = 0, finite = 0;
            for (float v : values)
                if (std::isfinite(v)) {
                    ++finite;
                    // Cubic B-spline on an exact Fourier shift: a few hundredths of a pixel.
                    near += std::abs(v - expected) < 0.03 ? 1 : 0;
                }
            // More than three quarters of the points must be finite, and more than nine tenths of
            // those within 0.03 px of the expectation.
            EXPECT_GT(finite, static_cast<int>(values.size()) * 3 / 4) << path.toStdString();
            EXPECT_GT(near, finite * 9 / 10) << path.toStdString();
        }
    }

    // Stop right after the start ends the whole batch, whichever side of the
    // first pair's end it lands on.
    s.answer = QMessageBox::Yes;
    // Any box raised during the restart or the stop is answered Yes.
    w.onCompute();
    // runInProgress is already true when onCompute returns, so the stop below lands inside the
    // batch.
    EXPECT_TRUE(w.runInProgress);
    w.onStopComputation();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.runInProgress && !w.computationRunning; }, 60000));
    w.waitForResultWrites();
    QCoreApplication::processEvents();
    EXPECT_EQ(s.status(), QStringLiteral("Computation cancelled."));
    // A cancelled batch leaves no queued pairs and the compute button enabled.
    EXPECT_TRUE(w.batchQueue.isEmpty());
    EXPECT_TRUE(w.computeButton->isEnabled());
}

// A pair one of whose displacement files could not be written has no result to read back: the reopened project
// counted it among the pairs it restored, and listed it, from its Ux alone.
TILES_TEST(PerTileBatch, APairWhoseFieldIsNotWholeInTheFolderIsNotCountedOnReopening) {
    Tiles s;
    MainWidget& w = s.w();
    s.perTile();
    testing::SpeckleOptions options;
    options.width = options.height = 96;
    options.supersampling = 2;
    s.addSpecklePairs(options, 21u, {{1.3, -0.7}, {-0.6, 1.2}}, QStringLiteral("load.%1.tif"));
    w.windowSizeXSpin->setValue(21);
    w.spacingXSpin->setValue(8);
    // mkpath on the Uy file's own path makes a directory with that name, so load.1's Uy file
    // cannot be written while its Ux file is.
    ASSERT_TRUE(QDir().mkpath(
        resultFilePath(s.folder, kDisplacementsFolder, QStringLiteral("load.1"), QStringLiteral("_uy"))));
    s.boxes.clear();
    w.onCompute();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.runInProgress && !w.computationRunning; }, 60000));
    w.waitForResultWrites();
    QCoreApplication::processEvents();
    const QString ux = resultFilePath(s.folder, kDisplacementsFolder, QStringLiteral("load.1"), QStringLiteral("_ux"));
    ASSERT_TRUE(QFileInfo(ux).isFile());
    const QString said = s.boxes.join(QLatin1Char('\n'));
    // The failure is reported in a box that names the file that could not be written.
    ASSERT_TRUE(said.contains(QStringLiteral("load.1_uy.tif"))) << said.toStdString();

    // The reopened window's summary counts only pairs with both files and lists the lone Ux file
    // as incomplete.
    const std::unique_ptr<MainWidget> again = s.reopen();
    const QString summary = s.boxes.join(QLatin1Char('\n'));
    EXPECT_TRUE(summary.contains(QStringLiteral("- Displacement results: 1/2"))) << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("- Incomplete results: load.1_ux.tif"))) << summary.toStdString();
    EXPECT_EQ(again->batchNames, QStringList{QStringLiteral("load.2")});
}

namespace {

// Averages only the finite values and returns NaN when there are none, which makes any EXPECT_NEAR
// on the result fail.
double meanFinite(const std::vector<float>& values) {
    double sum = 0.0;
    int count = 0;
    for (float v : values)
        if (std::isfinite(v)) {
            sum += v;
            ++count;
        }
    return count > 0 ? sum / count : std::nan("");
}

}  // namespace

TILES_TEST(PerTileBatch, ControlsChangedDuringTheBatchReachNoLaterPair) {
    Tiles s;
    MainWidget& w = s.w();
    s.perTile();
    constexpr int kSize = 160;
    constexpr int kPairs = 4;
    testing::SpeckleOptions options;
    options.width = options.height = kSize;
    std::vector<std::array<double, 2>> shifts;
    // Shifts go (−0.7, 1.1), (−0.3, 0.8), (0.1, 0.5) and (0.5, 0.2): every pair has a different
    // field.
    for (int t = 0; t < kPairs; ++t)
        shifts.push_back({0.4 * t - 0.7, 1.1 - 0.3 * t});
    s.addSpecklePairs(options, 31u, shifts, QStringLiteral("pair_%1.tif"));
    w.windowSizeXSpin->setValue(21);
    w.spacingXSpin->setValue(8);
    // Runs onCompute and calls `meanwhile` on every poll of the wait, so controls can be changed
    // while the batch runs.
    const auto batch = [&](const std::function<void()>& meanwhile) {
        w.onCompute();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                meanwhile();
                return !w.runInProgress && !w.computationRunning;
            },
            60000));
        w.waitForResultWrites();
        QCoreApplication::processEvents();
    };
    // A first, undisturbed run gives the fields that the disturbed run must match.
    batch([] {});
    ASSERT_EQ(w.results.size(), static_cast<std::size_t>(kPairs));
    const std::vector<ComputationResult> undisturbed = w.results;

    // Once the first pair is done: other parameters, a mask hiding every
    // point and a crop; the pairs after it are correlated as the batch began.
    s.answer = QMessageBox::Yes;
    bool changed = false;
    // The worker waits after the first pair, so that the changes come while pairs are left.
    const std::unique_ptr<WorkerGate> gate = s.holdWorker({1});
    batch([&] {
        // Acts once, at the first poll where batchIndex has reached 1; every change is made before
        // the gate opens, so all three remaining pairs start after it.
        if (changed || w.batchIndex < 1)
            return;
        changed = true;
        w.windowSizeXSpin->setValue(31);
        w.spacingXSpin->setValue(12);
        w.maskImage = QImage(kSize, kSize, QImage::Format_Grayscale8);
        // A mask of 0 everywhere, which is meant to hide every point.
        w.maskImage.fill(0);
        w.maskActive = true;
        // A 100×100 crop, smaller than the 160 px tiles.
        w.tileCrop = QRect(0, 0, 100, 100);
        gate->open();
    });
    ASSERT_TRUE(changed);
    EXPECT_TRUE(s.status().startsWith(QStringLiteral("Batch per-tile DIC completed: 4 tile pair(s)")))
        << s.status().toStdString();
    ASSERT_EQ(w.results.size(), static_cast<std::size_t>(kPairs));
    for (std::size_t i = 0; i < static_cast<std::size_t>(kPairs); ++i) {
        // All four results keep window 21 and step 8 and match the undisturbed fields: the batch
        // keeps the settings it started with.
        EXPECT_EQ(w.results[i].geometry.windowSizeX, 21) << i;
        EXPECT_EQ(w.results[i].geometry.stepX, 8) << i;
        EXPECT_TRUE(session::sameField(w.results[i].displacements->dispX, undisturbed[i].displacements->dispX)) << i;
        EXPECT_TRUE(session::sameField(w.results[i].displacements->dispY, undisturbed[i].displacements->dispY)) << i;
    }
}

TILES_TEST(PerTileBatch, BatchResultsAreBrowsedByStateAndTileAlsoAfterReopening) {
    Tiles s;
    MainWidget& w = s.w();
    s.perTile();
    testing::SpeckleOptions options;
    options.width = options.height = 160;
    options.supersampling = 2;
    // shifts[state][tile]; the shown fields hold them less the whole-pixel rigid shift.
    const double shifts[2][2] = {{0.3, -0.2}, {1.4, 2.35}};
    QStringList reference;
    QList<QStringList> states(2);
    for (int t = 0; t < 2; ++t)
        for (int k = 0; k < 2; ++k) {
            // Tile t has seed 21+t in both states, and the reference is written only for the first
            // state, so both states' tile t share one reference; shifts are along x only.
            options.seed = 21u + static_cast<std::uint32_t>(t);
            const testing::ImagePair pair = testing::makeFourierShiftedPair(options, shifts[k][t], 0.0);
            if (k == 0) {
                reference << s.folder + QStringLiteral("/tile_%1.tif").arg(t + 1);
                ASSERT_TRUE(session::writeImage(reference.back(), toImage(pair.reference)));
            }
            // Deformed tiles are named s<state>_t<tile>, which gives results named s1_t1 to s2_t2.
            states[k] << s.folder + QStringLiteral("/s%1_t%2.tif").arg(k + 1).arg(t + 1);
            ASSERT_TRUE(session::writeImage(states[k].back(), toImage(pair.deformed)));
        }
    s.addReference(reference);
    s.addDeformed(states[0]);
    w.onAddMosaicDefState();
    s.addDeformed(states[1]);
    w.windowSizeXSpin->setValue(21);
    w.spacingXSpin->setValue(8);
    w.interpolationCombo->setCurrentIndex(2);
    w.onCompute();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.runInProgress && !w.computationRunning; }, 60000));
    w.waitForResultWrites();
    QCoreApplication::processEvents();
    ASSERT_TRUE(w.batchGridActive());

    // Checks both sliders, both labels and the mean shown Ux for one pair; e.g. state 2, tile 2 at
    // 2.35 px expects 2.35−2=0.35.
    const auto expectShown = [](MainWidget& window, int state, int tile, const double (&truth)[2][2]) {
        SCOPED_TRACE(QStringLiteral("state %1, tile %2").arg(state + 1).arg(tile + 1).toStdString());
        EXPECT_EQ(window.displacementStepLabel->text(), QStringLiteral("State %1 / 2").arg(state + 1));
        EXPECT_EQ(window.displacementTileNavigator.label->text(),
                  QStringLiteral("Tile %1 / 2  \u2014  s%2_t%1").arg(tile + 1).arg(state + 1));
        EXPECT_EQ(window.displacementSlider->value(), state);
        EXPECT_EQ(window.displacementTileNavigator.slider->value(), tile);
        const double shift = truth[state][tile];
        EXPECT_NEAR(meanFinite(window.shownDisplacements->dispX), shift - std::round(shift), 0.02);
    };
    // The batch ends on the first pair, whichever ran last.
    expectShown(w, 0, 0, shifts);
    w.displacementTileNavigator.slider->setValue(1);
    expectShown(w, 0, 1, shifts);
    // Moving the state slider keeps the second tile selected.
    w.displacementSlider->setValue(1);
    expectShown(w, 1, 1, shifts);
    // The rigid shift the files leave out is the pair's own.
    const QString shifted = QStringLiteral("Rigid body shift: dx = 2 px, dy = 0 px");
    EXPECT_EQ(w.rigidShiftLabel->text(), shifted);
    w.displacementTileNavigator.prevButton->click();
    expectShown(w, 1, 0, shifts);

    // A pair whose files are gone is said to have no result, after reopening too.
    ASSERT_TRUE(QFile::remove(resultFilePath(s.folder, kDisplacementsFolder, QStringLiteral("s2_t1"),
                                             QStringLiteral("_ux"))));
    // A fresh window loads parameters.json directly, after s2_t1's Ux file was removed.
    s.window.reset();
    s.window = std::make_unique<MainWidget>();
    MainWidget& v = s.w();
    v.loadParametersFromFile(s.folder + QStringLiteral("/parameters.json"));
    EXPECT_TRUE(v.perTileRadio->isChecked());
    EXPECT_TRUE(v.singleImagePage->isHidden()) << "the mosaic panel, not the single-image one";
    EXPECT_FALSE(v.mosaicPage->isHidden());
    EXPECT_TRUE(v.gridGeometryBlock->isHidden()) << "per-tile mode has no grid to set";
    // s2_t1 has lost its Ux file and is missing from the restored names.
    EXPECT_EQ(v.batchNames, (QStringList{QStringLiteral("s1_t1"), QStringLiteral("s1_t2"), QStringLiteral("s2_t2")}));
    expectShown(v, 0, 0, shifts);
    v.displacementSlider->setValue(1);
    // A pair without a result gets a status line naming state and tile one-based, and an empty
    // shown field.
    EXPECT_EQ(s.status(), QStringLiteral("No result for state 2, tile 1"));
    EXPECT_TRUE(v.shownDisplacements->dispX.empty());
    v.displacementTileNavigator.nextButton->click();
    expectShown(v, 1, 1, shifts);
    EXPECT_EQ(v.rigidShiftLabel->text(), shifted) << "kept in the project for the reopened pair";
}

TILES_TEST(MosaicTileLists, EmptyTileListsShowNoNumbersOfTheSingleImages) {
    Tiles s;
    MainWidget& w = s.w();
    // Single-image mode first, where loading one image fills the reference histogram.
    w.mosaicSwitch->setChecked(false);
    s.loadReference(s.image(QStringLiteral("single.tif"), 32, 32, QImage::Format_Grayscale8, 4));
    ASSERT_TRUE(w.referenceHistogram->hasData());
    // Switching to mosaic mode with empty tile lists is expected to clear the histogram and show
    // dashes for min and max.
    w.mosaicSwitch->setChecked(true);
    EXPECT_FALSE(w.referenceHistogram->hasData());
    EXPECT_EQ(w.referenceMinMaxLabel->text(), QStringLiteral("Min : \u2014    Max : \u2014"));
}

namespace {

// Makes the row both current and the only one selected, so the move slots act on this single row.
void selectRow(QListWidget* list, int row) {
    list->setCurrentRow(row);
    list->clearSelection();
    list->item(row)->setSelected(true);
}

// Creates the parent folders and writes one byte, so the file exists and is not empty.
void writeAnything(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

}  // namespace

TILES_TEST(MosaicTileLists, AMovedTileKeepsItsPlaceAfterReopening) {
    Tiles s;
    MainWidget& w = s.w();
    s.addReference({s.tile("r", "a.tif"), s.tile("r", "b.tif"), s.tile("r", "c.tif")});
    s.addDeformed({s.tile("d", "a.tif"), s.tile("d", "b.tif")});
    // c.tif moves up to give a, c, b; in the deformed list a.tif moves down to give b, a.
    selectRow(w.mosaicRefTileList, 2);
    w.onMoveUpMosaicRefTile();
    selectRow(w.mosaicDefTileList, 0);
    w.onMoveDownMosaicDefTile();
    const QStringList reference{"a.tif", "c.tif", "b.tif"};
    const QStringList deformed{"b.tif", "a.tif"};
    ASSERT_EQ(names(w.mosaicRefTilePaths), reference);
    ASSERT_EQ(names(w.mosaicDefTilePaths[0]), deformed);

    // The reopened window keeps the order set by hand instead of sorting the names again.
    const std::unique_ptr<MainWidget> again = s.reopen();
    EXPECT_EQ(names(again->mosaicRefTilePaths), reference);
    EXPECT_EQ(listTexts(again->mosaicRefTileList), reference);
    ASSERT_EQ(again->mosaicDefTilePaths.size(), 1);
    EXPECT_EQ(names(again->mosaicDefTilePaths[0]), deformed);
    EXPECT_EQ(listTexts(again->mosaicDefTileList), deformed);
}

// Per-tile results belong to the deformed tile that made them, whatever its place.
TILES_TEST(PerTileBatch, AMovedTileTakesItsResultAlongAndKeepsItsPlaceAfterReopening) {
    Tiles s;
    MainWidget& w = s.w();
    s.perTile();
    testing::SpeckleOptions options;
    options.width = options.height = 160;
    options.supersampling = 2;
    // Shifts of 0.3 and 2.4 px; pair_2 carries a whole-pixel rigid shift of 2.
    s.addSpecklePairs(options, 41u, {{0.3, 0.0}, {2.4, 0.0}}, QStringLiteral("pair_%1.tif"));
    w.windowSizeXSpin->setValue(21);
    w.spacingXSpin->setValue(8);
    s.computeAndWait();
    ASSERT_TRUE(w.batchGridActive());

    // pair_2 and its reference tile move up: the first place on the result page is pair_2's, with its field
    // (2.4 px less the whole-pixel rigid shift) and its rigid shift.
    selectRow(w.mosaicDefTileList, 1);
    // pair_2 and tile_2 both move up, so row 0 pairs tile_2 with pair_2 and the result page must
    // follow the tile, not the row.
    w.onMoveUpMosaicDefTile();
    selectRow(w.mosaicRefTileList, 1);
    w.onMoveUpMosaicRefTile();
    const auto expectPair2First = [](MainWidget& window) {
        window.displacementSlider->setValue(0);
        window.displacementTileNavigator.slider->setValue(0);
        window.applyBatchResultSelection(true);
        EXPECT_EQ(window.displacementTileNavigator.label->text(), QStringLiteral("Tile 1 / 2  \u2014  pair_2"));
        ASSERT_TRUE(window.shownDisplacements);
        // 2.4 less the rigid shift of 2 leaves 0.4.
        EXPECT_NEAR(meanFinite(window.shownDisplacements->dispX), 0.4, 0.02);
        EXPECT_EQ(window.rigidShiftLabel->text(), QStringLiteral("Rigid body shift: dx = 2 px, dy = 0 px"));
    };
    expectPair2First(w);

    // The saved lists keep the moved order on both sides.
    const ProjectParameters saved = s.saved();
    ASSERT_TRUE(saved.mosaic);
    EXPECT_EQ(names(saved.mosaic->referenceTiles), (QStringList{"tile_2.tif", "tile_1.tif"}));
    ASSERT_EQ(saved.mosaic->deformedStates.size(), 1);
    EXPECT_EQ(names(saved.mosaic->deformedStates[0]), (QStringList{"pair_2.tif", "pair_1.tif"}));
    const std::unique_ptr<MainWidget> again = s.reopen();
    EXPECT_EQ(listTexts(again->mosaicRefTileList), (QStringList{"tile_2.tif", "tile_1.tif"}));
    EXPECT_EQ(listTexts(again->mosaicDefTileList), (QStringList{"pair_2.tif", "pair_1.tif"}));
    expectPair2First(*again);
}

// The box says what a deletion takes: the result files too, when the state has some on disk.
TILES_TEST(MosaicTileLists, DeletingAStateWithResultFilesSaysTheyGoToo) {
    Tiles s;
    MainWidget& w = s.w();
    s.addDeformed({s.tile("s1", "a.tif")});
    w.onAddMosaicDefState();
    s.addDeformed({s.tile("s2", "b.tif")});
    w.onAddMosaicDefState();
    s.addDeformed({s.tile("s3", "c.tif")});
    // State 2 has its mosaic's field on disk, state 3 the field of its tile c; state 1 has nothing.
    writeAnything(resultFilePath(s.folder, kDisplacementsFolder, QStringLiteral("mosaic_state_2"), QStringLiteral("_ux")));
    // Only the tile c is in batchNames, so its per-tile field counts as a result of the third
    // state.
    writeAnything(resultFilePath(s.folder, kDisplacementsFolder, QStringLiteral("c"), QStringLiteral("_uy")));
    // Overriding batchNames ties the c file written above to the third state.
    w.batchNames = {QStringLiteral("c")};
    const QString lost = QStringLiteral("Confirmation: Delete deformed state %1?\nThe tiles of this state will be lost.");
    const QString withFiles = lost + QStringLiteral("\nIts result files will be deleted.");
    s.answer = QMessageBox::No;
    // Returns the first box of one deletion attempt, or an empty string when none was shown.
    const auto asked = [&](int state) {
        s.boxes.clear();
        w.currentMosaicDefState = state;
        w.onDeleteMosaicDefState();
        return s.boxes.value(0);
    };
    // The first state has no files on disk, so its box lacks the line about result files.
    EXPECT_EQ(asked(0), lost.arg(1));
    EXPECT_EQ(asked(1), withFiles.arg(2));
    EXPECT_EQ(asked(2), withFiles.arg(3));
    EXPECT_EQ(w.mosaicDefTilePaths.size(), 3) << "No keeps every state";

    // The height panel deletes the same state, and asks the same way: here about a height map on disk.
    writeAnything(resultFilePath(s.folder, kHeightFolder, QStringLiteral("state_001"), QStringLiteral("_uz")));
    // The height panel mirrors the three deformed states, and its index 0 is the first state,
    // whose height map was just written.
    ASSERT_EQ(w.deformedHeightStates.size(), 3);
    s.boxes.clear();
    w.currentDeformedHeightState = 0;
    w.onDeleteHeightDefState();
    EXPECT_EQ(s.boxes.value(0), withFiles.arg(1));
    EXPECT_EQ(w.mosaicDefTilePaths.size(), 3);
}

// Stitched and per-tile results each keep their out-of-plane maps' ranges; the set-aside one's too are in the file.
TILES_TEST(AssemblyChoice, AHeightRangeSetByHandInTheAssemblySetAsideComesBackAfterReopening) {
    Tiles s;
    MainWidget& w = s.w();
    s.addReference({s.tile("r", "a.tif")});
    s.addDeformed({s.tile("d", "a.tif")});
    // The stitched state's map, of values 1 to 4, shown from 2 to 3 as set by hand.
    std::vector<float> values{1.0f, 2.0f, 3.0f, 4.0f};
    QDir().mkpath(s.folder + QLatin1Char('/') + kHeightFolder);
    QString error;
    ASSERT_TRUE(writeFloatTiff(resultFilePath(s.folder, kHeightFolder, QStringLiteral("state_001"),
                                              QStringLiteral("_uz")),
                               2, 2, values, error, {}))
        << error.toStdString();
    // A range for result index 0 whose automatic bounds are 1 and 4, narrowed by hand to 2–3.
    HeightRangeEntry byHand{0, 1.0f, 4.0f, 1.0f, 4.0f};
    byHand.manualUz = std::array<float, 2>{2.0f, 3.0f};
    w.heightResultRanges = {byHand};
    // Switching to per-tile sets the stitched ranges aside, so none are shown.
    s.perTile();
    EXPECT_TRUE(w.heightResultRanges.empty()) << "set aside with the stitched results";

    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_TRUE(again->perTileRadio->isChecked());
    EXPECT_TRUE(again->heightResultRanges.empty());
    // Returning to stitched mode in the reopened window brings the range back from the project,
    // with the hand-set bounds intact.
    again->stitchAndCorrelateRadio->setChecked(true);
    ASSERT_EQ(again->heightResultRanges.size(), 1u);
    EXPECT_EQ(again->heightResultRanges[0].index, 0);
    EXPECT_EQ(again->heightResultRanges[0].manualUz, byHand.manualUz);
    EXPECT_EQ(again->heightResultRanges[0].autoMax, 4.0f);
}

TILES_TEST(PerTileInputs, TheNavigatorStepsThroughThePairsAndTheCaptionNamesTheTileShown) {
    Tiles s;
    MainWidget& w = s.w();
    s.addReference({s.tile("r", "r1.tif"), s.tile("r", "r2.tif"), s.tile("r", "r3.tif")});
    s.addDeformed({s.tile("d", "d1.tif"), s.tile("d", "d2.tif"), s.tile("d", "d3.tif")});
    const MainWidget::TileNavigator& nav = w.inputTileNavigator;
    // In stitched mode the navigator stays hidden even with three pairs loaded.
    EXPECT_TRUE(nav.container->isHidden()) << "stitched tiles are not stepped through";
    s.perTile();
    ASSERT_FALSE(nav.container->isHidden());
    EXPECT_EQ(nav.label->text(), QStringLiteral("Tile 1 / 3  \u2014  r1"));
    // Three tiles give a zero-based slider with a maximum of 2.
    EXPECT_EQ(nav.slider->maximum(), 2);
    EXPECT_EQ(w.deformedTitleLabel->text(), QStringLiteral("State 1 / 1  \u2014  d1"));

    nav.nextButton->click();
    EXPECT_EQ(nav.label->text(), QStringLiteral("Tile 2 / 3  \u2014  r2"));
    EXPECT_EQ(w.deformedTitleLabel->text(), QStringLiteral("State 1 / 1  \u2014  d2"));
    nav.slider->setValue(2);
    EXPECT_EQ(nav.label->text(), QStringLiteral("Tile 3 / 3  \u2014  r3"));
    // On the last pair, the next button is disabled.
    EXPECT_FALSE(nav.nextButton->isEnabled());

    // Chosen in a list, a pair is said to be shown; there is no mosaic to return to.
    w.onMosaicRefTileClicked(w.mosaicRefTileList->item(0), false);
    EXPECT_EQ(s.status(), QStringLiteral("Tile 1/3 displayed"));
    EXPECT_EQ(nav.slider->value(), 0);
    EXPECT_EQ(w.deformedTitleLabel->text(), QStringLiteral("State 1 / 1  \u2014  d1"));
    // A double click on deformed row 1 selects the second pair on both sides.
    w.onMosaicDefTileDoubleClicked(w.mosaicDefTileList->item(1));
    EXPECT_EQ(s.status(), QStringLiteral("Tile 2/3 displayed"));
    EXPECT_EQ(nav.label->text(), QStringLiteral("Tile 2 / 3  \u2014  r2"));

    // reopen gives a second window; the checks after it go back to `w`, which keeps its own state.
    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_TRUE(again->perTileRadio->isChecked());
    EXPECT_FALSE(again->inputTileNavigator.container->isHidden()) << "after reopening";
    EXPECT_EQ(again->inputTileNavigator.label->text(), QStringLiteral("Tile 1 / 3  \u2014  r1"));

    // Stitching keeps its mosaic and its words.
    w.stitchAndCorrelateRadio->setChecked(true);
    // In stitched mode a click shows one tile and the status offers a way back to the mosaic.
    EXPECT_TRUE(nav.container->isHidden());
    w.onMosaicRefTileDoubleClicked(w.mosaicRefTileList->item(2));
    EXPECT_EQ(s.status(), QStringLiteral("Tile 3/3 displayed (click to return to mosaic)"));
}

TILES_TEST(PerTileInputs, TheNavigatorShowsWhicheverComesFirstTilesOrTheChoice) {
    Tiles s;
    MainWidget& w = s.w();
    s.perTile();
    // In per-tile mode the navigator shows only once there are tiles.
    EXPECT_TRUE(w.inputTileNavigator.container->isHidden()) << "no tiles yet";
    s.addReference({s.tile("r", "r1.tif"), s.tile("r", "r2.tif")});
    ASSERT_FALSE(w.inputTileNavigator.container->isHidden());
    EXPECT_EQ(w.inputTileNavigator.label->text(), QStringLiteral("Tile 1 / 2  \u2014  r1"));
    w.mosaicRefTileList->setCurrentRow(1);
    // Removing row 1 leaves a single pair, 1/1.
    w.onRemoveMosaicRefTiles();
    EXPECT_EQ(w.inputTileNavigator.label->text(), QStringLiteral("Tile 1 / 1  \u2014  r1"));
    w.onClearMosaicRefTiles();
    EXPECT_TRUE(w.inputTileNavigator.container->isHidden()) << "no tiles left";
    s.addReference({s.tile("r", "r1.tif")});
    // Back in single-image mode the navigator hides although a reference tile is still held.
    s.w().mosaicSwitch->setChecked(false);
    EXPECT_TRUE(w.inputTileNavigator.container->isHidden()) << "single images have no tiles";
}

TILES_TEST(PerTileInputs, TheShiftLineBelongsToThePairShown) {
    Tiles s;
    MainWidget& w = s.w();
    s.perTile();
    testing::SpeckleOptions options;
    options.width = options.height = 160;
    // Whole-pixel parts 2, 0 and -1, 1: the registration's shifts.
    const std::vector<std::array<double, 2>> shifts = {{2.3, 0.2}, {-0.8, 1.3}};
    s.addSpecklePairs(options, 51u, shifts, QStringLiteral("pair_%1.tif"));
    w.windowSizeXSpin->setValue(21);
    w.spacingXSpin->setValue(8);
    w.onCompute();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.runInProgress && !w.computationRunning; }, 60000));
    w.waitForResultWrites();
    QCoreApplication::processEvents();
    const QString first = QStringLiteral("Rigid body shift: dx = 2 px, dy = 0 px");
    const QString second = QStringLiteral("Rigid body shift: dx = -1 px, dy = 1 px");
    // The result page shows the second pair; the input page the first.
    w.displacementTileNavigator.slider->setValue(1);
    ASSERT_EQ(w.rigidShiftLabel->text(), second);
    // The input page opens on the first pair, and the label shows that pair's shift rather than
    // the one on the result page.
    w.mainTabs->setCurrentWidget(w.inputImagesPage);
    ASSERT_FALSE(w.inputTileNavigator.container->isHidden()) << "after a run";
    EXPECT_EQ(w.inputTileNavigator.label->text(), QStringLiteral("Tile 1 / 2  \u2014  tile_1"));
    EXPECT_EQ(w.rigidShiftLabel->text(), first);
    w.inputTileNavigator.nextButton->click();
    EXPECT_EQ(w.rigidShiftLabel->text(), second);
    w.inputTileNavigator.prevButton->click();
    EXPECT_EQ(w.rigidShiftLabel->text(), first);
    // The result page still has the second pair selected, so its shift returns.
    w.mainTabs->setCurrentWidget(w.displacementsPage);
    EXPECT_EQ(w.rigidShiftLabel->text(), second) << "the result page's own again";

    // Reopened, the pairs' shifts come from the project; a pair without files has none.
    ASSERT_TRUE(QFile::remove(resultFilePath(s.folder, kDisplacementsFolder, QStringLiteral("pair_2"),
                                             QStringLiteral("_ux"))));
    // pair_2 has lost its Ux file, so after reopening the second pair's shift line is empty.
    const std::unique_ptr<MainWidget> again = s.reopen();
    again->mainTabs->setCurrentWidget(again->inputImagesPage);
    EXPECT_EQ(again->rigidShiftLabel->text(), first);
    again->inputTileNavigator.nextButton->click();
    EXPECT_EQ(again->rigidShiftLabel->text(), QString());
}

// Each pair's field measured the pixels its tiles held: a tile shot again under its name leaves that pair's place
// without a result in a reopened project, and the summary says which tile changed.
TILES_TEST(PerTileBatch, AResultOfATileRewrittenWithOtherPixelsIsNotShownAsItsPairs) {
    Tiles s;
    MainWidget& w = s.w();
    testing::SpeckleOptions options;
    // ASSERT_NO_FATAL_FAILURE stops the test when an assertion inside the helper fails.
    ASSERT_NO_FATAL_FAILURE(s.correlateTwoPairs(options));
    const auto summary = [&s] { return s.boxes.join(QLatin1Char('\n')); };
    const QString changed = QStringLiteral("Changed since their results were computed");

    // The same pixels written again are the same tile.
    const QString d2 = w.mosaicDefTilePaths[0][1];
    QImage pixels;
    QString error;
    ASSERT_TRUE(readGrayImage(d2, pixels, error)) << error.toStdString();
    // Writing the same pixels back is expected not to count as a changed tile: the table stays {0,
    // 1}.
    ASSERT_TRUE(session::writeImage(d2, pixels));
    {
        // The reopened window is dropped at the end of the block, before the next rewrite.
        std::unique_ptr<MainWidget> again = s.reopen();
        EXPECT_FALSE(summary().contains(changed)) << summary().toStdString();
        EXPECT_EQ(again->batchResultIndex.table, (QList<int32_t>{0, 1}));
    }

    // d_2 shot again: the field of its former pixels is not its measure, nor of what is computed from it.
    options.seed = 40u;
    // Seed 40 draws a different 96×96 speckle under the same name.
    ASSERT_TRUE(session::writeImage(d2, session::toImage(testing::makeFourierShiftedPair(options, 2.0, 0.0).deformed)));
    {
        std::unique_ptr<MainWidget> again = s.reopen();
        EXPECT_TRUE(summary().contains(changed + QStringLiteral(", results not shown: d_2.tif")))
            << summary().toStdString();
        EXPECT_TRUE(summary().contains(QStringLiteral("Displacement results: 1/2"))) << summary().toStdString();
        EXPECT_EQ(again->batchResultIndex.table, (QList<int32_t>{0, -1})) << "d_1 keeps its result";
        EXPECT_FALSE(again->resultHasDisplacement(1));
        PixelDisplacementResult read;
        EXPECT_FALSE(again->loadDisplacementFromFiles(1, read));
        // Saving from the reopened window keeps the result set aside, as the next reopen shows.
        again->saveParametersToProject();
    }
    EXPECT_EQ(s.reopen()->batchResultIndex.table, (QList<int32_t>{0, -1})) << "saved again, the result is still aside";

    // Correlated again, the pair has its result back.
    s.computeAndWait();
    // Correlating again gives the pair its result back, and the summary no longer names a changed
    // tile.
    EXPECT_EQ(s.reopen()->batchResultIndex.table, (QList<int32_t>{0, 1}));
    EXPECT_FALSE(summary().contains(changed)) << summary().toStdString();
}

// The tile pairs' results wait aside while the tiles are stitched: a tile shot again meanwhile leaves its pair's
// place without a result once Per-Tile DIC is chosen again in the reopened project.
TILES_TEST(PerTileBatch, AResultSetAsideWithItsAssemblyIsNotShownForATileRewrittenMeanwhile) {
    Tiles s;
    MainWidget& w = s.w();
    testing::SpeckleOptions options;
    ASSERT_NO_FATAL_FAILURE(s.correlateTwoPairs(options));
    // Switching to stitched mode sets the per-tile results aside, and the save writes them into
    // the project that way.
    w.stitchAndCorrelateRadio->setChecked(true);
    ASSERT_FALSE(w.perTileMode);
    w.saveParametersToProject();

    options.seed = 40u;
    // d_2 is rewritten with other pixels while its result is set aside.
    ASSERT_TRUE(session::writeImage(w.mosaicDefTilePaths[0][1],
                                    session::toImage(testing::makeFourierShiftedPair(options, 2.0, 0.0).deformed)));
    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_FALSE(again->perTileMode);
    // Choosing per-tile again restores only d_1's result; d_2's place stays empty.
    again->perTileRadio->setChecked(true);
    ASSERT_TRUE(again->perTileMode);
    EXPECT_EQ(again->batchResultIndex.table, (QList<int32_t>{0, -1})) << "d_1 keeps its result";
    EXPECT_TRUE(again->resultHasDisplacement(0));
    EXPECT_FALSE(again->resultHasDisplacement(1));
    PixelDisplacementResult read;
    EXPECT_FALSE(again->loadDisplacementFromFiles(1, read));
}

}  // namespace tavro::gui
