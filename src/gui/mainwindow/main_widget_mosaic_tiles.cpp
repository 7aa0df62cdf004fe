// Mosaic tile lists, deformed states and tile cropping. The position of a file
// in its list is its tile index, so every edit keeps the lists sorted by file
// name and drops the assembly it would make stale.
#include "gui/mainwindow/main_widget.h"

#include "gui/foundation/elided_label.h"
#include "gui/foundation/message_boxes.h"
#include "gui/foundation/tile_crop_dialog.h"
#include "gui/mainwindow/input_rules.h"
#include "gui/mainwindow/panel_rules.h"
#include "gui/mainwindow/run_async.h"
#include "gui/project/result_files.h"
#include "gui/style/switch_widget.h"

#include <QButtonGroup>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QSignalBlocker>
#include <QTimer>

#include <algorithm>

namespace tavro::gui {

namespace {

// Qt dialog filter: two choices separated by ";;", the image types first and every file second.
// Lossy images picked under the second are dropped later by rejectLossyImages.
const QString kTileFilter = QStringLiteral("Images (*.png *.bmp *.tif *.tiff);;All files (*)");

}  // namespace

// Lists only the file name of each path, while the paths stay in the member lists. A null list is
// skipped. Signals are blocked so that clearing and refilling raise no row-change handler halfway
// through the rebuild.
void MainWidget::fillTileNames(QListWidget* list, const QStringList& tiles) {
    if (!list)
        return;
    const QSignalBlocker blocker(list);
    list->clear();
    for (const QString& tile : tiles)
        list->addItem(QFileInfo(tile).fileName());
}

// Always returns a real list. If there are no states, one empty state is created. An out-of-range
// current index is moved to the last state, and the member itself is changed. For example, with
// three states and currentMosaicDefState 5, it becomes 2 and state 2's list is returned.
QStringList& MainWidget::currentMosaicDefTiles() {
    if (mosaicDefTilePaths.isEmpty())
        mosaicDefTilePaths.append(QStringList());
    if (currentMosaicDefState < 0 || currentMosaicDefState >= mosaicDefTilePaths.size())
        currentMosaicDefState = static_cast<int>(mosaicDefTilePaths.size()) - 1;
    return mosaicDefTilePaths[currentMosaicDefState];
}

void MainWidget::refreshMosaicDefTilesList() { fillTileNames(mosaicDefTileList, currentMosaicDefTiles()); }

// Either saved reference positions or a loaded reference image is enough. Positions restored from
// a project without any mosaic image still count as an assembly.
bool MainWidget::hasAssembledRefMosaic() const {
    return !referenceTilePositions.isEmpty() || !referenceImage.displayImage().isNull();
}

// Only the per-state records are tested: a state with a mosaic image index, or any per-state
// placement. The shared deformedTilePositions alone does not make this true.
bool MainWidget::hasAssembledDefMosaic() const {
    return !mosaicStateImageIndex.empty() || !deformedTilePositionsStates.isEmpty();
}

// Resets the reference placement, final size and image, and blanks the view. The recorded
// configurations are left alone; only clearAssembledMosaicState resets them.
void MainWidget::clearAssembledRefMosaicState() {
    referenceTilePositions.clear();
    mosaicFinalSize.reset();
    referenceImage = LoadedImage();
    if (referenceView) {
        referenceView->hideTileHighlight();
        referenceView->setImage(QImage(), false);
    }
}

// shownDeformedIndex goes back to 0 because deformedImages is now empty, so no index into it may
// survive.
void MainWidget::clearAssembledDefMosaicState() {
    deformedTilePositions.clear();
    deformedTilePositionsStates.clear();
    deformedImages.clear();
    mosaicDeformedNames.clear();
    mosaicStateImageIndex.clear();
    shownDeformedIndex = 0;
    if (deformedView) {
        deformedView->hideTileHighlight();
        deformedView->setImage(QImage(), false);
    }
}

// Both configurations are dropped only here, when both sides lose their assembly together.
void MainWidget::clearAssembledMosaicState() {
    clearAssembledRefMosaicState();
    clearAssembledDefMosaicState();
    assembledMosaicConfig.reset();
    resultsMosaicConfig.reset();
}

// A reference edit reaches every state's results, so all states from 0 to deformedStates.count()
// are scanned. A deformed edit scans only the current state. For example, with current state 2,
// only state 2 is checked.
bool MainWidget::tileEditTakesResults(bool reference) const {
    const int first = reference ? 0 : currentMosaicDefState;
    const int end = reference ? deformedStates.count() : currentMosaicDefState + 1;
    // An assembled state has a place among the results before any is computed: only a field is taken.
    for (int state = first; state < end; ++state)
        if (stateResultComputed(state))
            return true;
    return false;
}

// Returns true without asking when nothing is assembled on that side and no computed result
// depends on it. Otherwise the question names the side and the action, adds the results warning
// when needed, and defaults to No.
bool MainWidget::confirmAssemblyReset(bool reference, const QString& action) {
    const bool assembled = reference ? hasAssembledRefMosaic() : hasAssembledDefMosaic();
    const bool takesResults = tileEditTakesResults(reference);
    if (!assembled && !takesResults)
        return true;
    const QString side = reference ? QStringLiteral("reference") : QStringLiteral("deformed");
    QString text = assembled ? QStringLiteral("The %1 mosaic is assembled.\n%2 will reset the assembly.").arg(side, action)
                             : QStringLiteral("%1 changes the %2 mosaic.").arg(action, side);
    if (takesResults)
        text += QStringLiteral("\nThe displacement results computed from these tiles will be deleted.");
    text += QStringLiteral("\nContinue?");
    return askQuestion(this, QStringLiteral("Confirmation"), text, QMessageBox::Yes | QMessageBox::No,
                       QMessageBox::No) == QMessageBox::Yes;
}

// Each file is checked by its completeBaseName, which for "a.b.tif" is "a.b". A file is dropped
// from the list when refuseSharedResultFiles returns true for it.
void MainWidget::rejectTilesSharingResults(QStringList& files) {
    // A deformed tile's per-tile results are named by it: one named like a state's files would share them.
    files.removeIf([this](const QString& file) {
        const QString name = QFileInfo(file).completeBaseName();
        return refuseSharedResultFiles(file,
                                       {QStringLiteral("the tile %1").arg(name), resultFilesOf(name, criterionSlugs())});
    });
}

// Per-tile results are the pairs', found by both names: after any edit that shifts a list, a place shows a result
// only while it holds the pair that made it.
void MainWidget::reindexTileResults() {
    // The displacement index is rebuilt first, so the changed-tile check below works on the places
    // the tiles hold now. The height index is rebuilt only after that check.
    tileNameIndex(batchResultIndex, batchNames, batchPairings);
    // A tile taken out and put back under its path may have been shot again meanwhile, and any later edit (a
    // move, another tile taken out) can make again a pair whose result was measured on its former pixels: every
    // pair that finds a result shows it only while its tiles hold those pixels. Unchanged files are not read
    // again.
    if (!batchNames.isEmpty()) {
        // The tiles are read while the window handles events: an edit of the lists meanwhile would move the
        // places the pairs were found at, and a Stop ends the read, leaving the results as they were.
        BusyScope busy(this, true);
        // Cleared so that a Stop left over from an earlier operation does not end this read at
        // once.
        loadCancelFlag->store(false);
        // Counts the batch names whose pairing reports a change. Comparing this count before and
        // after the set-aside shows whether this call moved any result aside.
        const auto setAside = [this] {
            return std::count_if(batchNames.begin(), batchNames.end(),
                                 [this](const QString& name) { return batchPairings.changed(name); });
        };
        const auto before = setAside();
        setAsideTileResultsOfChangedTiles();
        // The u_z maps were computed from the displacements just set aside, as a reopening finds them.
        if (setAside() > before && !outOfPlaneStale) {
            outOfPlaneStale = true;
            updateHeightTilesControls();
        }
    }
    tileNameIndex(heightBatchIndex, heightBatchNames, heightPairings);
    // The shown result selections are applied again only where their navigation is active, because
    // their indices may now point at other pairs.
    if (batchGridActive())
        applyBatchResultSelection(true);
    if (heightBatchNavigation())
        applyBatchHeightSelection(true);
}

// Remaps each placed tile by its path from the old list to the new one. For example, before is
// [b,c] and a is added, giving [a,b,c]: a position with index 0 (b) becomes 1. A path no longer
// present gets -1, which presentTileCount does not count. Indices outside the old list are left as
// they are.
void MainWidget::keepTilePlacesThroughAddition(bool reference, const QStringList& before) {
    const QStringList& after = reference ? mosaicRefTilePaths : currentMosaicDefTiles();
    const auto follow = [&](QList<stitching::TilePosition>& positions) {
        for (stitching::TilePosition& position : positions)
            if (position.tileIndex >= 0 && position.tileIndex < before.size())
                position.tileIndex = static_cast<int>(after.indexOf(before[position.tileIndex]));
    };
    // The reference side has a single placement of its own.
    if (reference) {
        follow(referenceTilePositions);
        return;
    }
    const int state = currentMosaicDefState;
    // A state with its own placement follows it in place.
    if (state < deformedTilePositionsStates.size() && !deformedTilePositionsStates[state].isEmpty()) {
        follow(deformedTilePositionsStates[state]);
        return;
    }
    // The placement shared by the states without their own stays theirs: this state takes its own copy.
    if (deformedTilePositions.isEmpty())
        return;
    // The per-state list is padded with empty placements up to this state. The shared placement is
    // then copied and remapped, so the states still using the shared one keep it unchanged.
    while (deformedTilePositionsStates.size() <= state)
        deformedTilePositionsStates.append(QList<stitching::TilePosition>());
    deformedTilePositionsStates[state] = deformedTilePositions;
    follow(deformedTilePositionsStates[state]);
}

// The read-outs, the zoomed detail and the navigator find the tile drawn by its row: a tile added or removed
// before it would have them read and name the tile that took its row, under the image of the one drawn.
void MainWidget::keepShownTileThroughEdit(bool reference, const QStringList& before) {
    // Nothing to follow if no single tile is drawn and none is enlarged, or if the list was empty.
    const bool tilesDrawn = showsIndividualTiles();
    if ((!tilesDrawn && enlargedTileIndex < 0) || before.isEmpty())
        return;
    const QStringList& after = reference ? mosaicRefTilePaths : currentMosaicDefTiles();
    // The enlarged tile wins over the preview. The row is clamped into each list before it is
    // compared, so an index past the end reads the last tile.
    const int row = enlargedTileIndex >= 0 ? enlargedTileIndex : previewTileIndex;
    const QString drawn = before[std::clamp(row, 0, static_cast<int>(before.size()) - 1)];
    // If the same path still sits at that row, the views already match and nothing is redrawn.
    if (!after.isEmpty() && after[std::clamp(row, 0, static_cast<int>(after.size()) - 1)] == drawn)
        return;
    // An enlarged tile of an assembled mosaic is not followed; its enlargement simply ends.
    if (!tilesDrawn) {
        endTileEnlargement();
        return;
    }
    // A tile gone leaves its row to the tile after it.
    const int kept = static_cast<int>(after.indexOf(drawn));
    // The drawn tile is followed by its path. For example, from [a,b,c] with row 1 (b), removing a
    // gives [b,c] and the row becomes 0. Removing b instead gives [a,c]: indexOf returns -1, so
    // row 1 is kept and shows c.
    previewTileIndex = kept >= 0 ? kept : std::clamp(row, 0, std::max(static_cast<int>(after.size()) - 1, 0));
    if (enlargedTileIndex >= 0)
        enlargedTileIndex = previewTileIndex;
    displayCurrentTilesInViews();
    updateCurrentTileName();
}

// Adding keeps any assembly and follows its placement through the new sort order, instead of
// asking to reset it as removal and moves do.
void MainWidget::addMosaicTiles(bool reference) {
    QStringList& tiles = reference ? mosaicRefTilePaths : currentMosaicDefTiles();
    const QString caption =
        reference ? QStringLiteral("Select reference tiles") : QStringLiteral("Select deformed tiles");
    // The dialog opens in a folder chosen by dialogFolderFor from the tiles already in the list.
    QStringList files = askOpenFileNames(this, caption, dialogFolderFor(tiles), kTileFilter);
    if (files.isEmpty())
        return;
    // Deformed picks are also checked for names that would share a state's result files. Either
    // filter can leave nothing, which the check below catches.
    rejectLossyImages(files);
    if (!reference)
        rejectTilesSharingResults(files);
    if (files.isEmpty())
        return;
    // Both values are taken before the merge, because the place remapping, the height-map check
    // and the shown-tile check all compare against the old order.
    const bool wasEmpty = tiles.isEmpty();
    const QStringList before = tiles;
    int accepted = 0;
    // mergeTiles inserts the accepted files into the list, counts them in accepted, and returns
    // the names it turned away as already present.
    const QStringList ignored = mergeTiles(tiles, files, accepted);
    // Must run while before still describes the old rows: placements and height maps are keyed by
    // row.
    keepTilePlacesThroughAddition(reference, before);
    forgetTileHeightMapsOfShiftedRows(reference, before);
    if (!ignored.isEmpty())
        showMessage(this, QStringLiteral("Tiles ignored"),
                    QStringLiteral("The following tiles were ignored because their name already exists:\n%1")
                        .arg(ignored.join(QStringLiteral(", "))));
    QListWidget* list = reference ? mosaicRefTileList : mosaicDefTileList;
    fillTileNames(list, tiles);
    // Runs after the list is refilled, so a followed tile is drawn with its new row.
    keepShownTileThroughEdit(reference, before);
    if (accepted > 0) {
        rememberImageFolder(files.front());
        const bool assembled = reference ? hasAssembledRefMosaic() : hasAssembledDefMosaic();
        // The first tile is shown automatically only for a list that was empty or a side with no
        // assembly; an assembled mosaic stays on screen. The row is set quietly, then the
        // double-click handler is called directly.
        if (list && list->count() > 0 && (wasEmpty || !assembled)) {
            if (list->currentRow() < 0) {
                const QSignalBlocker blocker(list);
                list->setCurrentRow(0);
            }
            if (reference)
                onMosaicRefTileDoubleClicked(list->currentItem());
            else
                onMosaicDefTileDoubleClicked(list->currentItem());
            // A first tile keeps the zoom of an empty view otherwise, small in a corner.
            if (ImageViewWidget* view = reference ? referenceView : deformedView; view && wasEmpty)
                view->fitToWindow();
        }
        // The count shown is the number merged, which excludes the ignored duplicates.
        setStatus(reference ? QStringLiteral("%1 reference tile(s) added").arg(accepted)
                            : QStringLiteral("%1 deformed tile(s) added to state %2")
                                  .arg(accepted)
                                  .arg(currentMosaicDefState + 1));
        // The added tiles sort in among the others and shift their places.
        reindexTileResults();
        saveParametersToProject();
    }
    if (reference)
        updateMosaicRefTilesControls();
    else
        updateMosaicDefTilesControls();
}

// Nothing happens without a selection or if the user declines the reset.
void MainWidget::removeMosaicTiles(bool reference) {
    QListWidget* list = reference ? mosaicRefTileList : mosaicDefTileList;
    if (!list || list->selectedItems().isEmpty())
        return;
    if (!confirmAssemblyReset(reference, QStringLiteral("Deleting tiles")))
        return;
    QStringList& tiles = reference ? mosaicRefTilePaths : currentMosaicDefTiles();
    const QStringList before = tiles;
    // Judged before the assembly goes: an enlarged tile of the mosaics is ended below, not followed.
    const bool tilesDrawn = showsIndividualTiles();
    QList<int> rows;
    for (QListWidgetItem* item : list->selectedItems())
        rows << list->row(item);
    // Rows are removed from the highest down, so each removal leaves the rows still waiting
    // unshifted. For example, {1,3} removes 3 first, then 1. prepend then keeps the names in list
    // order.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    QStringList removedNames;
    for (int row : rows)
        if (row >= 0 && row < tiles.size()) {
            removedNames.prepend(QFileInfo(tiles[row]).completeBaseName());
            tiles.removeAt(row);
        }
    // Unlike addition, a removal drops this side's whole assembly, placement included.
    if (reference)
        clearAssembledRefMosaicState();
    else
        clearAssembledDefMosaicState();
    forgetStateResultsOfEditedTiles(reference);
    // Must see before, the list as it was ahead of the removal, to tell which rows shifted.
    forgetTileHeightMapsOfShiftedRows(reference, before);
    // The tiles after a removed one pair anew.
    reindexTileResults();
    endTileEnlargement();
    fillTileNames(list, tiles);
    // A tile that was drawn alone is followed. If a tile becomes drawn alone only now, because the
    // reference mosaic was cleared, the views are switched to tiles.
    if (tilesDrawn)
        keepShownTileThroughEdit(reference, before);
    else if (showsIndividualTiles())
        // The reference mosaic went with its tile: the other view must not go on drawing its state's mosaic while
        // its read-outs read the tile of a row, as they do without a reference mosaic. A move shows the tiles too.
        displayCurrentTilesInViews();
    // A line naming a tile now gone ("Result loaded from cache for …") would outlive it.
    if (!removedNames.isEmpty())
        setStatus(QStringLiteral("Tile(s) removed: %1").arg(removedNames.join(QStringLiteral(", "))));
    saveParametersToProject();
    if (reference)
        updateMosaicRefTilesControls();
    else
        updateMosaicDefTilesControls();
}

// step is -1 for up and +1 for down. For example, row 2 with step -1 targets 1. Moves past either
// end, or with no selection, do nothing.
void MainWidget::moveMosaicTile(bool reference, int step) {
    QListWidget* list = reference ? mosaicRefTileList : mosaicDefTileList;
    if (!list)
        return;
    QStringList& tiles = reference ? mosaicRefTilePaths : currentMosaicDefTiles();
    const int row = list->currentRow();
    const int target = row + step;
    if (row < 0 || target < 0 || row >= tiles.size() || target >= tiles.size() || list->selectedItems().isEmpty())
        return;
    if (!confirmAssemblyReset(reference, QStringLiteral("Moving a tile")))
        return;
    const QStringList before = tiles;
    // The path list and the widget are swapped the same way. The widget is edited under a blocker
    // so that no row handler runs between the two edits.
    tiles.swapItemsAt(row, target);
    {
        const QSignalBlocker blocker(list);
        list->insertItem(target, list->takeItem(row));
        list->setCurrentRow(target);
    }
    if (reference)
        clearAssembledRefMosaicState();
    else
        clearAssembledDefMosaicState();
    forgetStateResultsOfEditedTiles(reference);
    forgetTileHeightMapsOfShiftedRows(reference, before);
    reindexTileResults();
    // The click handlers are called directly because the blocker kept setCurrentRow from reaching
    // them.
    if (reference) {
        onMosaicRefTileClicked(list->currentItem(), true);
        updateMosaicRefTilesControls();
    } else {
        onMosaicDefTileClicked(list->currentItem());
        updateMosaicDefTilesControls();
    }
    // The tile clicked is the one shown.
    if (batchGridActive())
        applyBatchResultSelection(true);
    if (heightBatchNavigation())
        applyBatchHeightSelection(true);
    saveParametersToProject();
}

// Button slots; each passes its side and, for moves, the step.
void MainWidget::onAddMosaicRefTiles() { addMosaicTiles(true); }
void MainWidget::onAddMosaicDefTiles() { addMosaicTiles(false); }
void MainWidget::onRemoveMosaicRefTiles() { removeMosaicTiles(true); }
void MainWidget::onRemoveMosaicDefTiles() { removeMosaicTiles(false); }
void MainWidget::onMoveUpMosaicRefTile() { moveMosaicTile(true, -1); }
void MainWidget::onMoveDownMosaicRefTile() { moveMosaicTile(true, 1); }
void MainWidget::onMoveUpMosaicDefTile() { moveMosaicTile(false, -1); }
void MainWidget::onMoveDownMosaicDefTile() { moveMosaicTile(false, 1); }

// Unlike removal, this always asks, even when nothing is assembled, and adds the results warning
// when results depend on the tiles.
void MainWidget::onClearMosaicRefTiles() {
    QString question = QStringLiteral("Do you really want to delete all reference tiles?");
    if (tileEditTakesResults(true))
        question += QStringLiteral("\nThe displacement results computed from them will be deleted.");
    if (askQuestion(this, QStringLiteral("Confirmation"), question, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::No) != QMessageBox::Yes)
        return;
    const bool tilesDrawn = showsIndividualTiles();
    // Kept for the height-map check, which compares the old rows with the now empty list.
    const QStringList before = mosaicRefTilePaths;
    mosaicRefTilePaths.clear();
    fillTileNames(mosaicRefTileList, mosaicRefTilePaths);
    clearAssembledRefMosaicState();
    forgetStateResultsOfEditedTiles(true);
    forgetTileHeightMapsOfShiftedRows(true, before);
    reindexTileResults();
    // Set directly rather than through endTileEnlargement, since no tile is left to enlarge.
    enlargedTileIndex = -1;
    // As when one of them is removed: no state's mosaic stays drawn over the read-outs of a tile.
    if (!tilesDrawn)
        displayCurrentTilesInViews();
    setStatus(QStringLiteral("All reference tiles have been deleted."));
    saveParametersToProject();
    updateMosaicRefTilesControls();
}

// Asks every time; the other states' tiles are untouched.
void MainWidget::onClearMosaicDefTiles() {
    const int state = currentMosaicDefState + 1;
    if (askQuestion(this, QStringLiteral("Confirmation"),
                    QStringLiteral("Do you really want to delete all tiles from state %1?").arg(state),
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    // Copied before the clear, so the forgetResultsOfEmptiedState call below can still name the
    // tiles that were removed.
    const QStringList cleared = currentMosaicDefTiles();
    currentMosaicDefTiles().clear();
    refreshMosaicDefTilesList();
    // The other states keep their own placement, so that reopened their
    // mosaics are rebuilt as they were assembled, not from another's.
    QList<QList<stitching::TilePosition>> placed = deformedTilePositionsStates;
    clearAssembledDefMosaicState();
    if (currentMosaicDefState < placed.size())
        placed[currentMosaicDefState].clear();
    if (std::any_of(placed.begin(), placed.end(), [](const auto& state) { return !state.isEmpty(); }))
        deformedTilePositionsStates = std::move(placed);
    forgetResultsOfEmptiedState(currentMosaicDefState, cleared);
    endTileEnlargement();
    setStatus(QStringLiteral("Tiles from state %1 deleted.").arg(state));
    saveParametersToProject();
    updateMosaicDefTilesControls();
}

// The group id is the shown number, and number is what the label displays. The button goes before
// the add button, or at the end when that button is absent from the row.
QPushButton* MainWidget::addMosaicStateButton(int number) {
    auto* button = new QPushButton(QStringLiteral("Deformed %1").arg(number), this);
    button->setCheckable(true);
    button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    if (mosaicStateGroup)
        mosaicStateGroup->addButton(button, number);
    if (mosaicTabRowLayout) {
        // Before "+ Add state", which closes the row.
        const int at = mosaicAddStateButton ? mosaicTabRowLayout->indexOf(mosaicAddStateButton) : -1;
        mosaicTabRowLayout->insertWidget(at < 0 ? mosaicTabRowLayout->count() : at, button);
    }
    mosaicDefStateButtons.append(button);
    if (mosaicTabRow)
        mosaicTabRow->adjustSize();
    return button;
}

// ensureWidgetVisible keeps a 10-pixel horizontal margin around the checked tab.
void MainWidget::showChosenMosaicState() {
    // Once the events have run: a tab just added has no place in the row, nor
    // the strip its new range, until both are laid out.
    QTimer::singleShot(0, this, [this] {
        if (mosaicTabScrollArea && mosaicStateGroup && mosaicStateGroup->checkedButton())
            mosaicTabScrollArea->ensureWidgetVisible(mosaicStateGroup->checkedButton(), 10, 0);
    });
}

// After a restore the first state is shown. Its button is checked under a blocker so that its
// toggled handler does not run before the lists are filled.
void MainWidget::showRestoredMosaicLists() {
    fillTileNames(mosaicRefTileList, mosaicRefTilePaths);
    syncStateBars();
    currentMosaicDefState = 0;
    if (!mosaicDefStateButtons.isEmpty()) {
        const QSignalBlocker blocker(mosaicDefStateButtons.front());
        mosaicDefStateButtons.front()->setChecked(true);
    }
    refreshMosaicDefTilesList();
    updateMosaicRefTilesControls();
    updateMosaicDefTilesControls();
    showChosenMosaicState();
}

// appendDeformedState returns the new state's index, which becomes current.
void MainWidget::onAddMosaicDefState() {
    const int state = appendDeformedState();
    currentMosaicDefState = state;
    if (state < mosaicDefStateButtons.size()) {
        const QSignalBlocker blocker(mosaicDefStateButtons[state]);
        mosaicDefStateButtons[state]->setChecked(true);
    }
    // Added from the reference's tab, its list would stay on show under the new state's.
    if (mosaicRefTilesBlock && !mosaicRefTilesBlock->isHidden())
        onInputSegmentChanged(state + 1);
    showChosenMosaicState();
    refreshMosaicDefTilesList();
    // The new state has no tiles or mosaic yet, so the view and the histogram are blanked.
    if (deformedView)
        deformedView->setImage(QImage(), false);
    updateDeformedHistogram(QImage());
    updateMosaicDefTilesControls();
    updateDeformedList();
    updateHeightTilesControls();
    setStatus(QStringLiteral("New deformed state %1 created").arg(state + 1));
}

// One deformed state always remains. An out-of-range current index is clamped before the state is
// confirmed and removed.
void MainWidget::onDeleteMosaicDefState() {
    if (mosaicDefTilePaths.size() <= 1) {
        showMessage(this, QStringLiteral("Cannot delete"),
                    QStringLiteral("There must be at least one deformed state."));
        return;
    }
    const int state = std::clamp(currentMosaicDefState, 0, static_cast<int>(mosaicDefTilePaths.size()) - 1);
    if (!confirmDeformedStateDeletion(state))
        return;
    removeDeformedState(state);
    if (mosaicTabRow)
        mosaicTabRow->adjustSize();
    showChosenMosaicState();
    refreshMosaicDefTilesList();
    if (heightDefTiles.list)
        refreshHeightDefTilesList();
    // Row 0 is the only row sure to exist in whichever state is now shown.
    previewTileIndex = 0;
    displayCurrentTilesInViews();
    updateMosaicRefTilesControls();
    updateMosaicDefTilesControls();
    updateDeformedList();
    heightInputsEdited(true);
    setStatus(QStringLiteral("Deformed state deleted. Mosaics must be reassembled. State %1/%2 displayed.")
                  .arg(currentMosaicDefState + 1)
                  .arg(mosaicDefTilePaths.size()));
}

// The warning about result files is added only when such a file exists in the project folder.
bool MainWidget::confirmDeformedStateDeletion(int state) {
    QString text = QStringLiteral("Delete deformed state %1?\nThe tiles of this state will be lost.").arg(state + 1);
    if (stateHasResultFiles(state))
        text += QStringLiteral("\nIts result files will be deleted.");
    return askQuestion(this, QStringLiteral("Confirmation"), text, QMessageBox::Yes | QMessageBox::No,
                       QMessageBox::No) == QMessageBox::Yes;
}

// The files a deletion takes: the state's mosaic result and height map, and
// the per-tile results of its tiles.
bool MainWidget::stateHasResultFiles(int state) const {
    // Without a project folder, or for a negative state, there are no files to find.
    if (appliedProjectFolder.isEmpty() || state < 0)
        return false;
    const QStringList slugs = criterionSlugs();
    QStringList files = DeformedStates::stateResultFiles(state, slugs);
    // namesLeaving returns indices into batchNames. Their result files are added to the state's
    // own files, and the check is whether any of them exists on disk.
    if (state < mosaicDefTilePaths.size())
        for (int i : DeformedStates::namesLeaving(batchNames, mosaicDefTilePaths[state]))
            files << resultFilesOf(batchNames[i], slugs);
    return std::any_of(files.begin(), files.end(), [this](const QString& file) {
        return QFileInfo::exists(appliedProjectFolder + QLatin1Char('/') + file);
    });
}

// True in per-tile mode, or when the reference side has neither a placement nor an image. In that
// case only single tiles can be shown.
bool MainWidget::showsIndividualTiles() const {
    return perTileMode || (referenceTilePositions.isEmpty() && referenceImage.displayImage().isNull());
}

// Counts every entry, including absent ones with tileIndex -1, unlike presentTileCount in the
// mosaic files code.
int MainWidget::tilePositionCount(const QList<stitching::TilePosition>& list) {
    return static_cast<int>(list.size());
}

int MainWidget::placedStateCount() const {
    return static_cast<int>(std::count_if(deformedTilePositionsStates.begin(), deformedTilePositionsStates.end(),
                                          [](const QList<stitching::TilePosition>& state) { return !state.isEmpty(); }));
}

// Falls back to the shared placement when the index is out of range or the state has no placement
// of its own.
QList<stitching::TilePosition> MainWidget::defTilePositionsForState(int stateIndex) const {
    if (stateIndex >= 0 && stateIndex < deformedTilePositionsStates.size() &&
        !deformedTilePositionsStates[stateIndex].isEmpty())
        return deformedTilePositionsStates[stateIndex];
    return deformedTilePositions;
}

namespace {

// A linear search that returns the first match. A negative tile is never placed.
std::optional<stitching::TilePosition> positionOfTile(const QList<stitching::TilePosition>& positions, int tile) {
    if (tile < 0)
        return std::nullopt;
    for (const stitching::TilePosition& position : positions)
        if (position.tileIndex == tile)
            return position;
    return std::nullopt;
}

}  // namespace

std::optional<stitching::TilePosition> MainWidget::findRefPositionByTileIndex(int tileIndex) const {
    return positionOfTile(referenceTilePositions, tileIndex);
}

std::optional<stitching::TilePosition> MainWidget::findDefPositionByTileIndex(int tileIndex) const {
    return positionOfTile(defTilePositionsForState(currentMosaicDefState), tileIndex);
}

// Tiles pair by row. A reference row maps to the same deformed row if that row exists in the
// shared placement or in the current state's tiles. For example, row 4 with three tiles and an
// empty placement gives -1.
int MainWidget::findMatchingDefTileIndex(int refTileIndex) const {
    if (refTileIndex < 0)
        return -1;
    const int stateTiles = currentMosaicDefState >= 0 && currentMosaicDefState < mosaicDefTilePaths.size()
                               ? static_cast<int>(mosaicDefTilePaths[currentMosaicDefState].size())
                               : 0;
    return refTileIndex < deformedTilePositions.size() || refTileIndex < stateTiles ? refTileIndex : -1;
}

// The same row is kept if the reference placement or the reference tile list reaches it.
int MainWidget::findMatchingRefTileIndex(int defTileIndex) const {
    if (defTileIndex < 0)
        return -1;
    return defTileIndex < referenceTilePositions.size() || defTileIndex < mosaicRefTilePaths.size() ? defTileIndex
                                                                                                     : -1;
}

// refreshInputTilePair runs even outside per-tile mode. A list with no current row (-1) clamps to
// tile 0.
void MainWidget::updateCurrentTileName() {
    refreshInputTilePair();
    if (!perTileMode || mosaicRefTilePaths.isEmpty())
        return;
    const int count = static_cast<int>(mosaicRefTilePaths.size());
    const int row = mosaicRefTileList ? mosaicRefTileList->currentRow() : 0;
    const int tile = std::clamp(row, 0, count - 1);
    const QString name = QFileInfo(mosaicRefTilePaths[tile]).completeBaseName();
    // A navigator over results names the result its page shows, which the input lists do not choose.
    if (batchGridActive())
        updateResultSlider();
    else
        for (TileNavigator* navigator : {&displacementTileNavigator, &strainTileNavigator, &fractureTileNavigator})
            updateTileNavigator(*navigator, tile, count, name);
    if (heightBatchNavigation())
        updateHeightNavBars();
    else
        updateTileNavigator(heightTileNavigator, tile, count, name);
}

// -1 when no single input pair is shown.
int MainWidget::shownInputTile() const {
    if (!perTileMode || !mosaicSwitch || !mosaicSwitch->isChecked() || mosaicRefTilePaths.isEmpty())
        return -1;
    // Per-tile views start on the first pair until one is chosen.
    return std::clamp(previewTileIndex, 0, static_cast<int>(mosaicRefTilePaths.size()) - 1);
}

// The table is laid out by state, then tile: index = state * tilesPerState + tile. For example,
// state 1, 5 tiles per state and tile 2 give 7. Anything outside it yields -1.
int MainWidget::shownInputPairResult() const {
    const int tile = shownInputTile();
    if (tile < 0 || !batchGridActive() || currentMosaicDefState < 0 ||
        currentMosaicDefState >= batchResultIndex.stateCount || tile >= batchResultIndex.tilesPerState)
        return -1;
    const qsizetype at = static_cast<qsizetype>(currentMosaicDefState) * batchResultIndex.tilesPerState + tile;
    return at < batchResultIndex.table.size() ? batchResultIndex.table[at] : -1;
}

// With no shown tile the navigator gets count 0 and an empty name, and the deformed title is left
// as it was.
void MainWidget::refreshInputTilePair() {
    const int tile = shownInputTile();
    const int count = tile >= 0 ? static_cast<int>(mosaicRefTilePaths.size()) : 0;
    updateTileNavigator(inputTileNavigator, tile, count,
                        tile >= 0 ? QFileInfo(mosaicRefTilePaths[tile]).completeBaseName() : QString());
    if (tile >= 0 && deformedTitleLabel) {
        const int states = static_cast<int>(mosaicDefTilePaths.size());
        const QStringList& tiles = currentMosaicDefTiles();
        const QString name = tile < tiles.size() ? QFileInfo(tiles[tile]).completeBaseName() : QString();
        deformedTitleLabel->setText(stateStepText(QStringLiteral("State"), currentMosaicDefState, states, name));
    }
    updateRigidShiftForShownPage();
}

namespace {

// Bounds are held in mosaic pixels and converted with the mosaic's display scale. A missing or
// empty placement hides the highlight instead.
void highlightTile(ImageViewWidget* view, const LoadedImage& mosaic, const std::optional<stitching::TilePosition>& at,
                   int tile) {
    if (!view)
        return;
    if (!at || at->bounds.isEmpty()) {
        view->hideTileHighlight();
        return;
    }
    view->setTileHighlight(unscaleRect(at->bounds, mosaic.displayScale()), tile);
}

// Rows outside the list are ignored. The row is set without signals so that the other list's
// handlers do not run back into this one.
void selectQuietly(QListWidget* list, int row) {
    if (!list || row < 0 || row >= list->count())
        return;
    const QSignalBlocker blocker(list);
    list->setCurrentRow(row);
}

}  // namespace

void MainWidget::onMosaicRefTileClicked(QListWidgetItem* item, bool quiet) {
    if (!item || !mosaicRefTileList)
        return;
    const int row = mosaicRefTileList->row(item);
    updateCurrentTileName();
    // With tiles shown singly, a click shows the tile just as a double click does.
    if (showsIndividualTiles()) {
        onMosaicRefTileDoubleClicked(item);
        return;
    }
    // While a tile is enlarged, a plain click does not bring back the mosaic or move the
    // highlight.
    if (enlargedTileIndex >= 0)
        return;
    const int count = static_cast<int>(mosaicRefTilePaths.size());
    const int defRow = findMatchingDefTileIndex(row);
    selectQuietly(mosaicDefTileList, defRow);
    displayAssembledMosaicsInViews();
    highlightTile(referenceView, referenceImage, findRefPositionByTileIndex(row), row);
    if (!quiet)
        setStatus(QStringLiteral("Tile %1/%2 selected (double-click to enlarge)").arg(row + 1).arg(count));
    // The deformed highlight needs a mosaic for the current state, found through
    // mosaicStateImageIndex and checked against deformedImages' size.
    const auto found = mosaicStateImageIndex.find(currentMosaicDefState);
    if (defRow >= 0 && found != mosaicStateImageIndex.end() && found->second >= 0 &&
        found->second < static_cast<int>(deformedImages.size()))
        highlightTile(deformedView, deformedImages[static_cast<std::size_t>(found->second)],
                      findDefPositionByTileIndex(defRow), defRow);
}

void MainWidget::onMosaicDefTileClicked(QListWidgetItem* item) {
    if (!item || !mosaicDefTileList)
        return;
    const int row = mosaicDefTileList->row(item);
    if (showsIndividualTiles()) {
        onMosaicDefTileDoubleClicked(item);
        return;
    }
    // The highlights are drawn by the reference handler, which also selects and highlights the
    // matching deformed row.
    const int refRow = findMatchingRefTileIndex(row);
    if (refRow >= 0 && mosaicRefTileList && refRow < mosaicRefTileList->count()) {
        selectQuietly(mosaicRefTileList, refRow);
        onMosaicRefTileClicked(mosaicRefTileList->item(refRow), false);
    }
}

namespace {

// Per-tile work has no mosaic to return to.
QString tileDisplayedText(int row, int count, bool perTile) {
    // Outside per-tile mode, the text adds a hint for getting back to the mosaic.
    const QString shown = QStringLiteral("Tile %1/%2 displayed").arg(row + 1).arg(count);
    return perTile ? shown : shown + QStringLiteral(" (click to return to mosaic)");
}

// The tile of `row` in `tiles`, for display; false with the loader's message.
bool loadTileForView(const QStringList& tiles, int row, QImage& shown, QString& error) {
    // An out-of-range row returns false with error untouched.
    if (row < 0 || row >= tiles.size())
        return false;
    LoadedImage tile;
    if (!loadImage(tiles[row], tile, error))
        return false;
    shown = tile.displayImage();
    return true;
}

}  // namespace

void MainWidget::onMosaicRefTileDoubleClicked(QListWidgetItem* item) {
    if (!item || !mosaicRefTileList)
        return;
    const int row = mosaicRefTileList->row(item);
    QImage shown;
    QString error;
    // The error box names the tile path when the row exists, and the loader's message otherwise.
    if (!loadTileForView(mosaicRefTilePaths, row, shown, error)) {
        showMessage(this, QStringLiteral("Error"),
                    QStringLiteral("Unable to load tile:\n%1").arg(row < mosaicRefTilePaths.size()
                                                                        ? mosaicRefTilePaths.value(row)
                                                                        : error));
        return;
    }
    if (referenceView) {
        referenceView->hideTileHighlight();
        referenceView->setImage(shown, false);
    }
    updateReferenceHistogram(shown);
    // The counterpart is shown only if it exists and loads. Otherwise the deformed view keeps what
    // it had and no error is shown.
    const int defRow = findMatchingDefTileIndex(row);
    QImage counterpart;
    if (defRow >= 0 && loadTileForView(currentMosaicDefTiles(), defRow, counterpart, error)) {
        if (deformedView) {
            deformedView->hideTileHighlight();
            deformedView->setImage(counterpart, false);
        }
        updateDeformedHistogram(counterpart);
        selectQuietly(mosaicDefTileList, defRow);
    }
    // Both indices follow the shown tile, so later list edits and navigation start from it.
    enlargedTileIndex = row;
    previewTileIndex = row;
    setStatus(tileDisplayedText(row, static_cast<int>(mosaicRefTilePaths.size()), perTileMode));
    refreshInputTilePair();
}

void MainWidget::onMosaicDefTileDoubleClicked(QListWidgetItem* item) {
    if (!item || !mosaicDefTileList)
        return;
    const int row = mosaicDefTileList->row(item);
    const QStringList& tiles = currentMosaicDefTiles();
    QImage shown;
    QString error;
    // The same steps as the reference handler, mirrored onto the current state's tiles.
    if (!loadTileForView(tiles, row, shown, error)) {
        showMessage(this, QStringLiteral("Error"),
                    QStringLiteral("Unable to load tile:\n%1").arg(row < tiles.size() ? tiles.value(row) : error));
        return;
    }
    if (deformedView) {
        deformedView->hideTileHighlight();
        deformedView->setImage(shown, false);
    }
    updateDeformedHistogram(shown);
    const int refRow = findMatchingRefTileIndex(row);
    QImage counterpart;
    if (refRow >= 0 && loadTileForView(mosaicRefTilePaths, refRow, counterpart, error)) {
        if (referenceView) {
            referenceView->hideTileHighlight();
            referenceView->setImage(counterpart, false);
        }
        updateReferenceHistogram(counterpart);
        selectQuietly(mosaicRefTileList, refRow);
    }
    enlargedTileIndex = row;
    previewTileIndex = row;
    setStatus(tileDisplayedText(row, static_cast<int>(tiles.size()), perTileMode));
    refreshInputTilePair();
}

// Arrow-key moves through the list follow an enlarged tile. With no enlargement only the buttons
// are refreshed.
void MainWidget::onMosaicRefTileRowChanged(int row) {
    if (enlargedTileIndex >= 0 && row >= 0 && row != enlargedTileIndex && mosaicRefTileList &&
        row < mosaicRefTileList->count())
        onMosaicRefTileClicked(mosaicRefTileList->item(row), false);
    updateMosaicRefTilesControls();
}

void MainWidget::onMosaicDefTileRowChanged(int row) {
    if (enlargedTileIndex >= 0 && row >= 0 && row != enlargedTileIndex && mosaicDefTileList &&
        row < mosaicDefTileList->count())
        onMosaicDefTileClicked(mosaicDefTileList->item(row));
    updateMosaicDefTilesControls();
}

// The sample is the first reference tile, or else the first tile of the first state that has any.
void MainWidget::onCropTiles() {
    QString sample;
    if (!mosaicRefTilePaths.isEmpty()) {
        sample = mosaicRefTilePaths.front();
    } else {
        for (const QStringList& state : mosaicDefTilePaths)
            if (!state.isEmpty()) {
                sample = state.front();
                break;
            }
    }
    if (sample.isEmpty()) {
        showMessage(this, QStringLiteral("No tiles"), QStringLiteral("Please load tiles first."));
        return;
    }
    const std::optional<ImageLoadOutcome> loaded = loadImageInBackground(sample, QStringLiteral("Loading tile\u2026"));
    // An empty outcome returns without a message; only a load that finished with an error is
    // reported.
    if (!loaded)
        return;
    if (!loaded->ok || loaded->image.full.isNull()) {
        showMessage(this, QStringLiteral("Loading error"),
                    QStringLiteral("Unable to load image: %1").arg(loaded->error));
        return;
    }
    const QImage& tile = loaded->image.full;
    TileCropDialog dialog(tile, tileCrop, this);
    if (runModalDialog(dialog) != QDialog::Accepted)
        return;
    QRect chosen = dialog.cropRect();
    // A crop covering the whole tile is stored as an empty QRect, so "no crop" has one form. For
    // example, (0,0) 2048x1536 on a 2048x1536 tile becomes QRect().
    if (chosen.isValid() && !chosen.isEmpty() && chosen == QRect(QPoint(0, 0), tile.size()))
        chosen = QRect();
    // Compared after that normalisation, so choosing the full tile when no crop was set counts as
    // no change.
    const bool changed = chosen != tileCrop;
    const bool assembled = hasAssembledRefMosaic() || hasAssembledDefMosaic();
    const bool takesResults = cropTakesResults();
    if (changed && (assembled || takesResults)) {
        QString text = QStringLiteral("The cropping has changed.");
        if (assembled)
            text += QStringLiteral(" Assembled mosaics will be deleted.");
        if (takesResults)
            text += QStringLiteral("\nThe displacement results computed from the tiles cut the former way will be "
                                   "deleted.");
        if (askQuestion(this, QStringLiteral("Assembled mosaics"), text + QStringLiteral("\nContinue?"),
                        QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
            return;
        // Clearing alone would leave the mosaic record on disk naming files cut the old way.
        // recordMosaicFiles removes that record, but only when the project folder is held.
        if (assembled) {
            clearAssembledMosaicState();
            // The saved mosaics were cut the former way too: a reopening must not read them back.
            if (door().isHeld())
                recordMosaicFiles();
        }
        if (takesResults)
            forgetResultsOfFormerCrop();
    }
    // Also stored when the crop did not change, or when nothing depended on it and no question was
    // asked.
    tileCrop = chosen;
    updateMosaicCropButton();
    // Kept at once, as a tile edit is: a reopening must not cut the tiles the former way.
    if (changed)
        saveParametersToProject();
    if (tileCrop.isValid() && !tileCrop.isEmpty())
        setStatus(QStringLiteral("Crop applied: %1\u00d7%2 from (%3,%4)")
                      .arg(tileCrop.width())
                      .arg(tileCrop.height())
                      .arg(tileCrop.x())
                      .arg(tileCrop.y()));
    else
        setStatus(QStringLiteral("Cropping removed - full tiles"));
}

// Any computed state result, any per-tile batch result, or an active height batch counts.
bool MainWidget::cropTakesResults() const {
    for (int state = 0; state < deformedStates.count(); ++state)
        if (stateResultComputed(state))
            return true;
    return !batchNames.isEmpty() || heightBatchActive();
}

void MainWidget::forgetResultsOfFormerCrop() {
    QStringList tiles;
    for (const QStringList& state : mosaicDefTilePaths)
        tiles += state;
    // Evaluated before forgetting, which may empty batchNames.
    const bool perTileResults = perTileMode && !batchNames.isEmpty();
    // Per-tile mode forgets from results; otherwise from otherAssemblyResults. All deformed tiles
    // of every state are passed.
    if (!batchNames.isEmpty())
        forgetBatchResultsOfTiles(tiles, perTileMode ? results : otherAssemblyResults);
    if (heightBatchActive())
        forgetHeightBatchResultsOfTiles(tiles);
    // Every state's result is forgotten, whatever its index.
    forgetStateResultsWhere([](int) { return true; });
    reindexTileResults();
    if (perTileResults)
        showBatchResultsLeft();
}

// The button is enabled while any reference or deformed tile exists. The label shows the crop, or
// a hint when there is no tile.
void MainWidget::updateMosaicCropButton() {
    const bool anyTiles = !mosaicRefTilePaths.isEmpty() ||
                          std::any_of(mosaicDefTilePaths.begin(), mosaicDefTilePaths.end(),
                                      [](const QStringList& state) { return !state.isEmpty(); });
    if (cropTilesButton)
        cropTilesButton->setEnabled(anyTiles);
    if (!cropTilesLabel)
        return;
    if (tileCrop.isValid() && !tileCrop.isEmpty())
        cropTilesLabel->setText(QStringLiteral("(%1,%2) %3\u00d7%4")
                                    .arg(tileCrop.x())
                                    .arg(tileCrop.y())
                                    .arg(tileCrop.width())
                                    .arg(tileCrop.height()));
    else
        cropTilesLabel->setText(anyTiles ? QString() : QStringLiteral("Load tiles first"));
}

namespace {

// The list and its placeholder swap places: the placeholder is shown only for an empty list, and
// the list only when it has rows.
void refreshTileButtons(QListWidget* list, QLabel* placeholder, QPushButton* remove, QPushButton* up,
                        QPushButton* down, QPushButton* clear) {
    const int count = list->count();
    const ListButtonStates states = listButtonStates(count, list->currentRow(), !list->selectedItems().isEmpty(), true);
    remove->setEnabled(states.remove);
    up->setEnabled(states.moveUp);
    down->setEnabled(states.moveDown);
    clear->setEnabled(states.clear);
    placeholder->setVisible(count == 0);
    list->setVisible(count > 0);
}

}  // namespace

// Returns early before the list is built; the crop button and the input pair are refreshed with
// every update.
void MainWidget::updateMosaicRefTilesControls() {
    if (!mosaicRefTileList)
        return;
    refreshTileButtons(mosaicRefTileList, mosaicRefPlaceholder, mosaicRefRemoveButton, mosaicRefMoveUpButton,
                       mosaicRefMoveDownButton, mosaicRefClearButton);
    updateTileCountLabel(mosaicRefCountLabel, mosaicRefTileList->count());
    updateMosaicCropButton();
    refreshInputTilePair();
}

// Mirrors the reference update for the current state's list.
void MainWidget::updateMosaicDefTilesControls() {
    if (!mosaicDefTileList)
        return;
    refreshTileButtons(mosaicDefTileList, mosaicDefPlaceholder, mosaicDefRemoveButton, mosaicDefMoveUpButton,
                       mosaicDefMoveDownButton, mosaicDefClearButton);
    updateTileCountLabel(mosaicDefCountLabel, mosaicDefTileList->count());
    updateMosaicCropButton();
    refreshInputTilePair();
}

}  // namespace tavro::gui
