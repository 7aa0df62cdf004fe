// Height inputs of the "3D Maps" tab: the reference and deformed height
// lists, their state bar, and the summary that says whether they are complete.
#include "gui/mainwindow/main_widget.h"
#include "gui/mainwindow/stored_results.h"

#include "images/image_write.h"
#include "gui/foundation/message_boxes.h"
#include "gui/foundation/theme.h"
#include "gui/project/result_files.h"
#include "gui/style/switch_widget.h"

#include <QButtonGroup>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace tavro::gui {

namespace {

const QString kHeightFilter = QStringLiteral("Images (*.png *.bmp *.tif *.tiff);;TIFF (*.tif *.tiff);;All files (*)");

// Takes the list by value and returns a sorted copy, leaving the caller's list as it was. The
// comparison is a plain string comparison of whole paths, so the folder decides first: "/a/t2.png"
// comes before "/b/t1.png".
QStringList sortedPaths(QStringList paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Gives filterDuplicateHeightTiles its existing paths in the std::vector form it takes.
std::vector<QString> toVector(const QStringList& list) { return std::vector<QString>(list.begin(), list.end()); }

// Returns the rows highest first so that calling removeAt on each one leaves the rows still to
// come valid. For selected rows 1 and 3, removing 3 and then 1 takes the right items, while 1 and
// then 3 would take the item that was at row 4. The last element is the lowest selected row, which
// callers treat as the first row affected.
QList<int> selectedRowsDescending(const QListWidget* list) {
    QList<int> rows;
    for (const QListWidgetItem* item : list->selectedItems())
        rows << list->row(item);
    std::sort(rows.begin(), rows.end(), std::greater<int>());
    return rows;
}

// Zero gets its own wording, and one is kept singular; for example, 2 gives "2 tiles".
QString tileCountText(qsizetype count) {
    if (count == 0)
        return QStringLiteral("No tiles");
    return count == 1 ? QStringLiteral("1 tile") : QStringLiteral("%1 tiles").arg(count);
}

// Shows only each path's file name, in the same order as the paths, so a list row is also the
// index of its path. Two paths that differ only in folder look alike here. A null list is ignored.
void fillFileNames(QListWidget* list, const QStringList& paths) {
    if (!list)
        return;
    list->clear();
    for (const QString& path : paths)
        list->addItem(QFileInfo(path).fileName());
}

// When the block has a list, its four buttons and its empty label are used without checks, so they
// must exist. Clear follows hasPaths, Remove needs any selection, and Up and Down need exactly one
// selected row. For example, with 3 rows and row 2 selected, Up is on and Down is off.
void setBlockButtons(const MainWidget::HeightTileBlock& block, bool hasPaths) {
    if (!block.list)
        return;
    const QList<QListWidgetItem*> selected = block.list->selectedItems();
    // -1 stands for no selection or several selected rows, which turns off both move buttons.
    const int row = selected.size() == 1 ? block.list->row(selected.front()) : -1;
    block.clearButton->setEnabled(hasPaths);
    block.removeButton->setEnabled(!selected.isEmpty());
    block.upButton->setEnabled(row > 0);
    block.downButton->setEnabled(row >= 0 && row < block.list->count() - 1);
    // The empty label and the list swap visibility, so exactly one of them shows.
    block.emptyLabel->setVisible(block.list->count() == 0);
    block.list->setVisible(block.list->count() > 0);
}

// A result released from memory keeps its range and geometry; a record of an
// image never correlated has neither.
bool holdsDisplacementResult(const ComputationResult& r) {
    // Any one trace is enough: samples still in memory, a grid width above zero, or an automatic
    // ux range whose two ends differ.
    return !r.displacements->dispX.empty() || r.geometry.gridWidth > 0 || r.autoMinUx != r.autoMaxUx;
}

} // namespace

// A switch that does not exist yet counts as single-file mode, so this can be asked before the
// widgets are built.
bool MainWidget::heightMosaicMode() const { return mosaicSwitch && mosaicSwitch->isChecked(); }

// Repairs the state before handing it out: it makes sure at least one state exists, then clamps
// the index into [0, size-1]. For example, with 3 states and index 5 the index becomes 2. The
// result is a reference into deformedHeightStates, so it must not be kept across anything that
// adds or removes states. Calling it again re-clamps, which is why callers simply call it each
// time.
QStringList& MainWidget::currentHeightDefTiles() {
    if (deformedHeightStates.isEmpty())
        deformedHeightStates.append(QStringList());
    if (currentDeformedHeightState >= deformedHeightStates.size())
        currentDeformedHeightState = static_cast<int>(deformedHeightStates.size()) - 1;
    if (currentDeformedHeightState < 0)
        currentDeformedHeightState = 0;
    return deformedHeightStates[currentDeformedHeightState];
}

// Looks at every deformed state, not just the current one.
bool MainWidget::hasAnyHeightDefTiles() const {
    return std::any_of(deformedHeightStates.begin(), deformedHeightStates.end(),
                       [](const QStringList& state) { return !state.isEmpty(); });
}

// Compares file names only, not full paths. A candidate is dropped when its name matches an
// existing tile or an earlier candidate in the same batch. For example, with existing {/a/t1.png}
// and candidates {/b/t1.png, /b/t2.png, /c/t2.png}, only /b/t2.png is kept, and "t1.png, t2.png"
// are reported. Kept paths stay in candidate order.
QStringList MainWidget::filterDuplicateHeightTiles(const QStringList& candidates,
                                                   const std::vector<QString>& existing) {
    QSet<QString> names;
    for (const QString& path : existing)
        names.insert(QFileInfo(path).fileName());
    QStringList kept;
    QStringList ignored;
    for (const QString& path : candidates) {
        const QString name = QFileInfo(path).fileName();
        if (names.contains(name)) {
            ignored << name;
            continue;
        }
        // Adding each kept name here is what catches a repeat within the same batch.
        names.insert(name);
        kept << path;
    }
    // Every ignored name goes into a single message instead of one box per tile.
    if (!ignored.isEmpty())
        showMessage(this, QStringLiteral("Tiles ignored"),
                    QStringLiteral("The following height tiles were ignored because their name already exists:\n%1")
                        .arg(ignored.join(QStringLiteral(", "))));
    return kept;
}

// Every edit of the height inputs ends here. The stale flag is set before
// updateHeightTilesControls runs, because that call requires outOfPlaneStale before it enables the
// out-of-plane computation. The controls are then refreshed and the parameters autosaved.
void MainWidget::heightInputsEdited(bool pending) {
    if (pending)
        outOfPlaneStale = true;
    updateHeightTilesControls();
    autosaveParameters();
    // The assembled map on show may have been made from what just changed.
    if (assembledHeightShown)
        showAssembledHeightMap();
}

void MainWidget::onAddHeightRefTiles() {
    // Mosaic mode picks several tiles; otherwise one file is picked and wrapped in a one-item
    // list. An empty name in that list is removed by addHeightReferenceFiles.
    const QStringList chosen =
        heightMosaicMode()
            ? askOpenFileNames(this, QStringLiteral("Select height tiles (Reference)"),
                               dialogFolderFor(referenceHeightPaths), kHeightFilter)
            : QStringList{askOpenFileName(this, QStringLiteral("Select height file (Reference)"),
                                          dialogFolderFor(referenceHeightPaths), kHeightFilter)};
    addHeightReferenceFiles(chosen);
}

void MainWidget::onAddHeightDefTiles() {
    // Both modes allow several files and differ only in the title, which numbers states from 1.
    // The starting folder comes from the current state's tiles.
    const QStringList chosen =
        heightMosaicMode()
            ? askOpenFileNames(
                  this, QStringLiteral("Select height tiles (State %1 - deformed)").arg(currentDeformedHeightState + 1),
                  dialogFolderFor(currentHeightDefTiles()), kHeightFilter)
            : askOpenFileNames(this, QStringLiteral("Select height files (Deformed)"),
                               dialogFolderFor(currentHeightDefTiles()), kHeightFilter);
    addHeightDeformedFiles(chosen);
}

void MainWidget::addHeightReferenceFiles(QStringList files) {
    // Empty names go first and unreadable files next. When nothing is left, the lists and the
    // state are left untouched.
    files.removeAll(QString());
    rejectUnreadableHeightFiles(files);
    if (files.isEmpty())
        return;
    if (heightMosaicMode()) {
        // The new tiles are sorted by path and appended after the existing ones, so the existing
        // order is kept. kept may be empty when every name was a duplicate; the edit and its
        // status message still follow.
        const QStringList kept = filterDuplicateHeightTiles(sortedPaths(files), toVector(referenceHeightPaths));
        referenceHeightPaths << kept;
        refreshHeightRefTilesList();
        updateHeightFileCountLabel();
        heightInputsEdited(true);
        if (!kept.isEmpty())
            showReferenceHeightPreview(kept.front());
        setStatus(QStringLiteral("%1 height tile(s) (reference) added").arg(kept.size()));
        return;
    }
    // Single-file mode replaces the reference with the first remaining file; any other chosen
    // files are ignored.
    referenceHeightPaths = QStringList{files.front()};
    refreshHeightRefTilesList();
    updateHeightFileCountLabel();
    heightInputsEdited(true);
    showReferenceHeightPreview(files.front());
    setStatus(QStringLiteral("Height file (reference) loaded: %1").arg(QFileInfo(files.front()).fileName()));
}

void MainWidget::addHeightDeformedFiles(QStringList files) {
    files.removeAll(QString());
    rejectUnreadableHeightFiles(files);
    if (files.isEmpty())
        return;
    if (heightMosaicMode()) {
        // Only the current state receives the tiles, and duplicates are checked only against that
        // state.
        const QStringList kept = filterDuplicateHeightTiles(sortedPaths(files), toVector(currentHeightDefTiles()));
        currentHeightDefTiles() << kept;
        refreshHeightDefTilesList();
        heightInputsEdited(true);
        setStatus(
            QStringLiteral("%1 height tile(s) added to state %2").arg(kept.size()).arg(currentDeformedHeightState + 1));
        return;
    }
    // Single-file files go to deformedStates sorted by name, without the duplicate filter that
    // mosaic mode applies.
    const QStringList sorted = sortedPaths(files);
    deformedStates.addHeightFiles(sorted);
    updateHeightFileCountLabel();
    heightInputsEdited(true);
    // Files pair with images by row: a silent reorder would pair them otherwise than chosen.
    QString status = QStringLiteral("%1 height file(s) (deformed) added").arg(files.size());
    // The whole list is compared, so the note appears only when the chosen order differed from the
    // sorted one, for example {b, a} becoming {a, b}.
    if (sorted != files)
        status += QStringLiteral(" \u2014 sorted by name; each file pairs with the image in the same row");
    setStatus(status);
}

void MainWidget::onRemoveHeightRefTiles() {
    // rows.back() is the lowest selected row. Every deformed tile from that row to the end loses
    // its per-tile maps, with max int standing for an open end. For example, removing rows 2 and 5
    // forgets from row 2 on.
    const QList<int> rows = selectedRowsDescending(heightRefTiles.list);
    // Height tiles pair by row: every tile from the first removed on is paired with another reference tile.
    if (!rows.isEmpty())
        forgetTileHeightMaps(deformedTilesAtRows(rows.back(), std::numeric_limits<int>::max()));
    // Rows past the end of the paths are skipped, in case the list and the paths have drifted
    // apart.
    for (int row : rows)
        if (row < referenceHeightPaths.size())
            referenceHeightPaths.removeAt(row);
    // The preview is dropped only when its path is no longer in the list.
    if (!referenceHeightPaths.contains(previewedReferenceHeight))
        dropReferenceHeightPreview();
    refreshHeightRefTilesList();
    updateHeightFileCountLabel();
    heightInputsEdited(true);
    setStatus(QStringLiteral("%1 tile(s) removed").arg(rows.size()));
}

void MainWidget::onRemoveHeightDefTiles() {
    // Only the current state's list changes, and its rows are removed highest first.
    const QList<int> rows = selectedRowsDescending(heightDefTiles.list);
    QStringList& state = currentHeightDefTiles();
    for (int row : rows)
        if (row < state.size())
            state.removeAt(row);
    // The state's map was assembled from tiles it no longer has.
    if (!rows.isEmpty()) {
        const QStringList tiles =
            deformedTilesAtRows(rows.back(), std::numeric_limits<int>::max(), currentDeformedHeightState);
        // The state's assembled map is forgotten together with the state's intensity tile paths,
        // or with an empty list when mosaicDefTilePaths has no entry for that state.
        forgetHeightMapsOfState(currentDeformedHeightState, currentDeformedHeightState < mosaicDefTilePaths.size()
                                                                ? mosaicDefTilePaths[currentDeformedHeightState]
                                                                : QStringList());
        forgetTileHeightMaps(tiles);
    }
    refreshHeightDefTilesList();
    heightInputsEdited(true);
    setStatus(QStringLiteral("%1 tile(s) removed").arg(rows.size()));
}

// In single-file mode each removed row forgets only its own maps, over the range [row, row+1), so
// the maps of other rows stay. The view then moves to a map near the lowest removed row.
void MainWidget::onRemoveHeightClassicDefTiles() {
    const QList<int> rows = selectedRowsDescending(heightDefFileList);
    // The removed files' images are left without one; every other file keeps its image, and its map.
    deformedStates.removeHeightFiles(std::vector<int>(rows.begin(), rows.end()));
    for (int row : rows)
        forgetSingleImageHeightMaps(row, row + 1);
    if (!rows.isEmpty())
        showHeightMapNear(rows.back());
    updateHeightFileCountLabel();
    heightInputsEdited(true);
    setStatus(QStringLiteral("%1 file(s) removed").arg(rows.size()));
}

void MainWidget::onClearHeightRefTiles() {
    if (referenceHeightPaths.isEmpty())
        return;
    // With no reference left, no deformed tile has a partner, so the per-tile maps of all tiles,
    // from row 0 on, are forgotten.
    forgetTileHeightMaps(deformedTilesAtRows(0, std::numeric_limits<int>::max()));
    referenceHeightPaths.clear();
    dropReferenceHeightPreview();
    refreshHeightRefTilesList();
    updateHeightFileCountLabel();
    heightInputsEdited(true);
    setStatus(QStringLiteral("Height tiles (reference) deleted."));
}

void MainWidget::onClearHeightDefTiles() {
    // Nothing happens on an empty state. Otherwise the map files that would be deleted are
    // gathered first, so the question can be skipped when none of them exist.
    QStringList& state = currentHeightDefTiles();
    if (state.isEmpty())
        return;
    // The state's out-of-plane map was computed from these tiles and goes with them: asked first, as elsewhere.
    const int number = currentDeformedHeightState;
    const QStringList tiles = deformedTilesAtRows(0, std::numeric_limits<int>::max(), number);
    QStringList maps;
    // The state map is counted only when no height batch is active; per-tile maps are counted only
    // in mosaic mode.
    if (!heightBatchActive())
        maps << resultFilesOf(DeformedStates::heightBaseName(number), {}, ResultKinds::Height);
    // Per-tile maps go too, set aside or not.
    if (heightMosaicMode())
        for (const QString& tile : tiles)
            maps << resultFilesOf(QFileInfo(tile).completeBaseName(), {}, ResultKinds::Height);
    const bool held = !door().existingOwnFiles(maps).isEmpty();
    // The question is asked only when such maps exist, and it defaults to No. With no maps on disk
    // the tiles are cleared without asking.
    if (held && askQuestion(this, QStringLiteral("Confirmation"),
                            QStringLiteral("Remove the %1 height tile(s) of state %2 from the list, and delete the "
                                           "out-of-plane map computed from them?\n\nThe tiles themselves stay on "
                                           "disk.")
                                .arg(state.size())
                                .arg(number + 1),
                            QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    state.clear();
    forgetHeightMapsOfState(number, number < mosaicDefTilePaths.size() ? mosaicDefTilePaths[number] : QStringList());
    forgetTileHeightMaps(tiles);
    refreshHeightDefTilesList();
    heightInputsEdited(true);
    // Deletion is reported only when maps existed before and none remain afterwards. If even one
    // file is left, the plain message is shown.
    setStatus(held && door().existingOwnFiles(maps).isEmpty()
                  ? QStringLiteral("Tiles from state %1 deleted, with their out-of-plane map.").arg(number + 1)
                  : QStringLiteral("Tiles from state %1 deleted.").arg(number + 1));
}

void MainWidget::onClearHeightClassicDefTiles() {
    // Single-file mode keeps its files in state 0, so an empty first state means there is nothing
    // to clear.
    if (deformedHeightStates.isEmpty() || deformedHeightStates[0].isEmpty())
        return;
    // Their u_z maps were computed from them, and go with them: asked, as the image list's Clear all is.
    QStringList maps;
    // One map base name is gathered for each deformed image index, whether or not that row has a
    // file.
    for (int i = 0; i < static_cast<int>(deformedImages.size()); ++i)
        maps << resultFilesOf(heightStateBaseName(i), {}, ResultKinds::Height);
    const int held = static_cast<int>(door().existingOwnFiles(maps).size());
    const int files = static_cast<int>(deformedHeightStates[0].size());
    const QString question =
        held > 0 ? QStringLiteral("Remove the %1 deformed height file(s) from the list, and delete the %2 out-of-plane "
                                  "map(s) computed from them?\n\nThe height files themselves stay on disk.")
                       .arg(files)
                       .arg(held)
                 : QStringLiteral("Remove the %1 deformed height file(s) from the list?\n\nThe height files "
                                  "themselves stay on disk.")
                       .arg(files);
    // Unlike the mosaic Clear, this always asks; only the wording depends on whether maps exist.
    if (askQuestion(this, QStringLiteral("Confirmation"), question, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::No) != QMessageBox::Yes)
        return;
    deformedHeightStates[0].clear();
    forgetSingleImageHeightMaps(0, std::numeric_limits<int>::max());
    updateHeightFileCountLabel();
    heightInputsEdited(true);
    // held minus left is the number of maps actually deleted: with 3 held and 1 left, the message
    // says 2.
    const int left = static_cast<int>(door().existingOwnFiles(maps).size());
    setStatus(held > 0 ? QStringLiteral("%1 deformed height file(s) removed from the list; %2 out-of-plane map(s) "
                                        "deleted.")
                             .arg(files)
                             .arg(held - left)
                       : QStringLiteral("%1 deformed height file(s) removed from the list.").arg(files));
}

// Needs exactly one selected row, with step -1 for up and +1 for down. The move is refused when
// either row lies outside the paths.
void MainWidget::moveHeightTile(bool reference, int step) {
    QListWidget* list = reference ? heightRefTiles.list : heightDefTiles.list;
    if (!list)
        return;
    const QList<QListWidgetItem*> selected = list->selectedItems();
    if (selected.size() != 1)
        return;
    QStringList& paths = reference ? referenceHeightPaths : currentHeightDefTiles();
    const int row = list->row(selected.front());
    const int target = row + step;
    if (target < 0 || target >= paths.size() || row >= paths.size())
        return;
    paths.swapItemsAt(row, target);
    // Both swapped tiles now pair with another tile: their per-tile maps were the former pairing's.
    forgetTileHeightMaps(deformedTilesAtRows(std::min(row, target), std::max(row, target) + 1,
                                             reference ? -1 : currentDeformedHeightState));
    if (reference)
        refreshHeightRefTilesList();
    else
        refreshHeightDefTilesList();
    // Refreshing clears and refills the list, which drops the selection. Reselecting the moved
    // item at its new row lets repeated clicks keep moving it.
    list->item(target)->setSelected(true);
    // Tiles are placed by their row: the assembled heights change with the order.
    heightInputsEdited(true);
}

void MainWidget::onMoveUpHeightRefTile() { moveHeightTile(true, -1); }
void MainWidget::onMoveDownHeightRefTile() { moveHeightTile(true, 1); }
void MainWidget::onMoveUpHeightDefTile() { moveHeightTile(false, -1); }
void MainWidget::onMoveDownHeightDefTile() { moveHeightTile(false, 1); }

// The button's group id is the number passed in. Id 0 is the reference tab, and id n goes to state
// n-1 in onHeightTabChanged. The button is placed before the add-state button, or at the end when
// that button is not in the row layout, and the scroll content is resized to fit it.
QPushButton* MainWidget::addHeightStateButton(int number) {
    auto* button = new QPushButton(QStringLiteral("Deformed %1").arg(number), heightTabScroll->widget());
    button->setCheckable(true);
    button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    heightTabGroup->addButton(button, number);
    const int at = heightTabRowLayout->indexOf(heightAddStateButton);
    heightTabRowLayout->insertWidget(at < 0 ? heightTabRowLayout->count() : at, button);
    heightStateButtons.append(button);
    heightTabScroll->widget()->adjustSize();
    return button;
}

void MainWidget::onAddHeightDefState() {
    // appendDeformedState returns the new state's 0-based index, which is selected and shown at
    // once. Its button is checked only when one exists for that index.
    const int state = appendDeformedState();
    if (state < heightStateButtons.size())
        heightStateButtons[state]->setChecked(true);
    currentDeformedHeightState = state;
    heightRefTiles.page->hide();
    heightDefTiles.page->show();
    refreshHeightDefTilesList();
    updateMosaicDefTilesControls();
    heightInputsEdited(true);
    setStatus(QStringLiteral("Deformed state %1 added").arg(state + 1));
}

void MainWidget::onDeleteHeightDefState() {
    // At least one deformed state must remain, and the index is clamped before use.
    if (deformedHeightStates.size() < 2)
        return;
    const int state = std::clamp(currentDeformedHeightState, 0, static_cast<int>(deformedHeightStates.size()) - 1);
    // The state's intensity tiles go with it: ask before they are lost.
    if (state < mosaicDefTilePaths.size() && !mosaicDefTilePaths[state].isEmpty() &&
        !confirmDeformedStateDeletion(state))
        return;
    // After removal, both tile lists, the views, the controls and the deformed list are refreshed
    // so they all match the shorter list of states.
    removeDeformedState(state);
    refreshHeightDefTilesList();
    refreshMosaicDefTilesList();
    displayCurrentTilesInViews();
    updateMosaicDefTilesControls();
    updateDeformedList();
    heightInputsEdited(true);
    setStatus(QStringLiteral("Deformed state deleted"));
}

void MainWidget::showRestoredHeightLists() {
    // Needs the tab row to be built. A restore with no states gets one empty state.
    if (!heightTabGroup || !heightTabRowLayout)
        return;
    if (deformedHeightStates.isEmpty())
        deformedHeightStates.append(QStringList());
    syncStateBars();
    // Called only for its clamping of currentDeformedHeightState; the returned list is not used.
    currentHeightDefTiles();
    if (QAbstractButton* reference = heightTabGroup->button(0))
        reference->setChecked(true);
    heightDefTiles.page->hide();
    heightRefTiles.page->show();
    refreshHeightRefTilesList();
    refreshHeightDefTilesList();
    // The mode switch was set without its signal: the body that shows the state bar follows it here.
    updateHeightModeHint();
}

void MainWidget::onHeightTabChanged(int id) {
    // An id with no matching state is ignored, and the page on show does not change.
    if (id == 0) {
        heightDefTiles.page->hide();
        heightRefTiles.page->show();
    } else {
        if (id - 1 >= deformedHeightStates.size())
            return;
        currentDeformedHeightState = id - 1;
        refreshHeightDefTilesList();
        heightRefTiles.page->hide();
        heightDefTiles.page->show();
    }
    if (assembledHeightShown)
        showAssembledHeightMap();
    updateHeightTilesControls();
}

// Works on the current row and refuses moves past either end of the list.
void MainWidget::moveHeightClassicRow(int step) {
    if (!heightDefFileList)
        return;
    const int row = heightDefFileList->currentRow();
    const int target = row + step;
    if (row < 0 || target < 0 || target >= heightDefFileList->count())
        return;
    // The model's move is the drag's: the pairing's maps are forgotten by the same handler.
    if (!heightDefFileList->model()->moveRow(QModelIndex(), row, QModelIndex(), step > 0 ? target + 1 : target))
        return;
    heightDefFileList->clearSelection();
    heightDefFileList->setCurrentRow(target);
    setStatus(QStringLiteral("Height file moved: %1").arg(heightPairingText(target)));
}

// Remove needs any selection. Up and Down need a single selected row that is not already at that
// end.
void MainWidget::onHeightListSelectionChanged() {
    if (!heightDefFileList)
        return;
    const bool selected = !heightDefFileList->selectedItems().isEmpty();
    if (heightDefRemoveButton)
        heightDefRemoveButton->setEnabled(selected);
    const int row = heightDefFileList->currentRow();
    const bool movable = selected && row >= 0 && heightDefFileList->selectedItems().size() == 1;
    if (heightDefUpButton)
        heightDefUpButton->setEnabled(movable && row >= 1);
    if (heightDefDownButton)
        heightDefDownButton->setEnabled(movable && row < heightDefFileList->count() - 1);
}

// Pairs the file in state 0's row with the deformed image in the same row, for example "h3.tif →
// img3". A row with no file, or without an image, shows a placeholder. Rows outside the files give
// an empty string.
QString MainWidget::heightPairingText(int row) const {
    const QStringList files = deformedHeightStates.isEmpty() ? QStringList() : deformedHeightStates.front();
    if (row < 0 || row >= files.size())
        return QString();
    const QString image = row < static_cast<int>(deformedImages.size())
                              ? QFileInfo(deformedImages[static_cast<std::size_t>(row)].path).completeBaseName()
                              : QString();
    return QStringLiteral("%1 \u2192 %2")
        .arg(files[row].isEmpty() ? QStringLiteral("(no height file)") : QFileInfo(files[row]).fileName(),
             image.isEmpty() ? QStringLiteral("(no image)") : image);
}

// Texts set in place: a drag is still under way when its rows have moved.
void MainWidget::labelHeightPairings() {
    // The texts are replaced only when the list rows match state 0 one to one; otherwise the plain
    // file names stay.
    if (!heightDefFileList || deformedHeightStates.isEmpty() ||
        heightDefFileList->count() != deformedHeightStates.front().size())
        return;
    for (int row = 0; row < heightDefFileList->count(); ++row)
        heightDefFileList->item(row)->setText(heightPairingText(row));
}

// Joins the height name and the image base name as "height → image". An index outside the images
// gives heightName alone, an empty heightName gives the image name, and an empty image name gives
// heightName.
QString MainWidget::singleHeightStateName(int index, const QString& heightName) const {
    if (index < 0 || index >= static_cast<int>(deformedImages.size()))
        return heightName;
    const QString image = QFileInfo(deformedImages[static_cast<std::size_t>(index)].path).completeBaseName();
    if (heightName.isEmpty())
        return image;
    return image.isEmpty() ? heightName : QStringLiteral("%1 \u2192 %2").arg(heightName, image);
}

void MainWidget::refreshHeightRefTilesList() {
    fillFileNames(heightRefTiles.list, referenceHeightPaths);
    setBlockButtons(heightRefTiles, !referenceHeightPaths.isEmpty());
}

void MainWidget::refreshHeightDefTilesList() {
    fillFileNames(heightDefTiles.list, currentHeightDefTiles());
    // Called twice, the list is re-clamped each time through currentHeightDefTiles.
    setBlockButtons(heightDefTiles, !currentHeightDefTiles().isEmpty());
}

bool MainWidget::hasDisplacementForHeights() const {
    // Held for a reference replaced, they are no motion of the images against the one chosen.
    if (!resultsOfChosenReference())
        return false;
    // Displacements on show are checked before the results list is scanned.
    if (shownDisplacements && !shownDisplacements->dispX.empty())
        return true;
    return std::any_of(results.begin(), results.end(), [](const ComputationResult& result) {
        return result.displacements && !result.displacements->dispX.empty();
    });
}

// Without an applied project folder there is nothing to look in. Otherwise it stops at the first
// deformed intensity tile that has a "_ux" file in the displacements folder.
bool MainWidget::batchDisplacementFilesExist() const {
    if (appliedProjectFolder.isEmpty())
        return false;
    for (const QStringList& state : mosaicDefTilePaths)
        for (const QString& tile : state)
            if (holdsResultFile(door(), kDisplacementsFolder, QFileInfo(tile).completeBaseName(),
                                QStringLiteral("_ux")))
                return true;
    return false;
}

bool MainWidget::updateMosaicHeightSummary() {
    // S is the number of deformed states that have intensity tile lists, and T is the tile count
    // of the first state that has any tiles.
    const int S = static_cast<int>(mosaicDefTilePaths.size());
    // The tiles a state is expected to have: those of the first state that has any.
    qsizetype T = 0;
    for (const QStringList& state : mosaicDefTilePaths)
        if (!state.isEmpty()) {
            T = state.size();
            break;
        }
    int matched = 0;
    // A state matches when it has height tiles and as many of them as intensity tiles. States with
    // no height list never match.
    for (int s = 0; s < deformedHeightStates.size() && s < S; ++s)
        if (!deformedHeightStates[s].isEmpty() && deformedHeightStates[s].size() == mosaicDefTilePaths[s].size())
            ++matched;
    const bool referenceMatches =
        !referenceHeightPaths.isEmpty() && referenceHeightPaths.size() == mosaicRefTilePaths.size();
    // The total shown is S + 1, which counts the reference. For example, with S=2, T=4, one state
    // matched and the reference matched, the label reads "4 tiles/state expected — 2/3 complete".
    const bool complete = S > 0 && matched == S && referenceMatches;
    // Without a label, completeness is still computed and returned.
    if (heightSummaryLabel) {
        if (S == 0) {
            heightSummaryLabel->setText(QStringLiteral("No state defined in Input Images"));
            heightSummaryLabel->setStyleSheet(hintLabelStyle());
        } else if (T == 0) {
            // No intensity tile yet, so no height tile is expected: nothing is complete or incomplete.
            heightSummaryLabel->setText(QStringLiteral("No deformed tiles in Input Images"));
            heightSummaryLabel->setStyleSheet(hintLabelStyle());
        } else if (complete) {
            heightSummaryLabel->setText(QStringLiteral("%1/%1 complete, %2 tiles/state \u2713").arg(S + 1).arg(T));
            heightSummaryLabel->setStyleSheet(successHintLabelStyle());
        } else {
            heightSummaryLabel->setText(QStringLiteral("%1 tiles/state expected \u2014 %2/%3 complete")
                                            .arg(T)
                                            .arg(matched + (referenceMatches ? 1 : 0))
                                            .arg(S + 1));
            heightSummaryLabel->setStyleSheet(warningHintLabelStyle());
        }
    }
    return complete;
}

bool MainWidget::updateSingleHeightSummary() {
    const int D = static_cast<int>(deformedImages.size());
    const QStringList files = deformedHeightStates.isEmpty() ? QStringList() : deformedHeightStates.front();
    // An image whose file was removed keeps its row empty: it is counted as missing, not its neighbour's file.
    int paired = 0;
    // Only rows that have both an image and a slot in the list count as paired.
    for (int row = 0; row < std::min(D, static_cast<int>(files.size())); ++row)
        paired += files[row].isEmpty() ? 0 : 1;
    // F comes from deformedStates, so a file beyond the last image shows up as extra. For example,
    // with D=3, rows {a, "", c, d} and F=3, paired is 2 and extra is 1.
    const int F = deformedStates.heightFileCount();
    const int extra = F - paired;
    const bool hasReference = !referenceHeightPaths.isEmpty();
    const bool countsMatch = paired == D && extra == 0 && D >= 1;
    const int total = D + 1;
    const int ready = paired + (hasReference ? 1 : 0);
    const int R = static_cast<int>(results.size());
    if (heightSummaryLabel) {
        if (D == 0) {
            heightSummaryLabel->setText(QStringLiteral("No images defined in Input Images"));
            heightSummaryLabel->setStyleSheet(hintLabelStyle());
        } else if (ready == total && countsMatch && (R == 0 || R == F)) {
            heightSummaryLabel->setText(QStringLiteral("%1/%1 height maps \u2713").arg(total));
            heightSummaryLabel->setStyleSheet(successHintLabelStyle());
        } else {
            QStringList missing;
            if (!hasReference)
                missing << QStringLiteral("reference");
            if (paired < D)
                missing << QStringLiteral("%1 deformed").arg(D - paired);
            if (extra > 0)
                missing << QStringLiteral("%1 extra").arg(extra);
            QString text = QStringLiteral("%1/%2 height maps").arg(ready).arg(total);
            if (!missing.isEmpty())
                text += QStringLiteral(" \u2014 missing %1").arg(missing.join(QStringLiteral(", ")));
            else if (R >= 1 && R != F)
                text += QStringLiteral(" \u2014 %1 correlation result(s)").arg(R);
            heightSummaryLabel->setText(text);
            heightSummaryLabel->setStyleSheet(warningHintLabelStyle());
        }
    }
    // In single-file mode the block count labels are set here; the reference never shows more than
    // "1 file".
    if (heightRefTiles.countLabel)
        heightRefTiles.countLabel->setText(hasReference ? QStringLiteral("1 file") : QStringLiteral("No tiles"));
    if (heightDefTiles.countLabel)
        heightDefTiles.countLabel->setText(F == 0   ? QStringLiteral("No tiles")
                                           : F == 1 ? QStringLiteral("1 file")
                                                    : QStringLiteral("%1 files").arg(F));
    // Unlike the check mark, the return value ignores how many correlation results exist.
    return hasReference && F >= 1 && countsMatch;
}

void MainWidget::updateHeightTilesControls() {
    // Does nothing until both tile lists are built.
    if (!heightRefTiles.list || !heightDefTiles.list)
        return;
    setBlockButtons(heightRefTiles, !referenceHeightPaths.isEmpty());
    setBlockButtons(heightDefTiles, !currentHeightDefTiles().isEmpty());
    const bool idle = !computationRunning && !runInProgress;
    bool enable = false;
    if (heightMosaicMode()) {
        heightRefTiles.countLabel->setText(tileCountText(referenceHeightPaths.size()));
        heightDefTiles.countLabel->setText(tileCountText(currentHeightDefTiles().size()));
        const bool complete = updateMosaicHeightSummary();
        const qsizetype refHeights = referenceHeightPaths.size();
        const qsizetype stateHeights = currentHeightDefTiles().size();
        bool positionsFit = false;
        bool displacement = hasDisplacementForHeights();
        // In per-tile mode only the reference tile count must fit, and displacement files on disk
        // count as displacement. Otherwise the tile positions must be known and must match the
        // reference and the current state; the current state is compared with the positions of
        // state 0.
        if (perTileMode) {
            positionsFit = refHeights == mosaicRefTilePaths.size();
            displacement = displacement || batchDisplacementFilesExist();
        } else {
            positionsFit = !referenceTilePositions.isEmpty() && refHeights == referenceTilePositions.size() &&
                           stateHeights >= 1 && stateHeights == defTilePositionsForState(0).size();
        }
        enable = idle && complete && outOfPlaneStale && displacement && positionsFit;
        // Per-tile work takes each height tile as it is: there is no mosaic to assemble.
        if (heightAssembleButton) {
            // Assembling needs at least one reference tile and one tile in the current state, not
            // a complete set.
            heightAssembleButton->setVisible(!perTileMode);
            heightAssembleButton->setEnabled(idle && refHeights >= 1 && stateHeights >= 1);
        }
    } else {
        const bool ready = updateSingleHeightSummary();
        enable = idle && ready && hasDisplacementForHeights() && outOfPlaneStale;
    }
    if (computeOutOfPlaneButton)
        computeOutOfPlaneButton->setEnabled(enable);
    // This only ever shows the tab and never hides it; while a project is loading it leaves the
    // tab alone.
    if ((!referenceHeightPaths.isEmpty() || hasAnyHeightDefTiles()) && !projectLoading)
        update3DMapsTabEnabled(true);
}

void MainWidget::updateHeightFileCountLabel() {
    // The other single-file widgets are used without checks, so they must exist whenever
    // heightRefFileEdit does.
    if (!heightRefFileEdit)
        return;
    if (referenceHeightPaths.isEmpty())
        heightRefFileEdit->clear();
    else
        heightRefFileEdit->setText(QFileInfo(referenceHeightPaths.front()).fileName());
    heightRefRemoveButton->setEnabled(!referenceHeightPaths.isEmpty());
    const QStringList files = deformedHeightStates.isEmpty() ? QStringList() : deformedHeightStates.front();
    fillFileNames(heightDefFileList, files);
    // Pairing texts replace the file names just filled in, and the selection buttons are then
    // refreshed to match.
    labelHeightPairings();
    heightDefEmptyLabel->setVisible(files.isEmpty());
    heightDefFileList->setVisible(!files.isEmpty());
    heightDefClearButton->setVisible(!files.isEmpty());
    heightDefClearButton->setEnabled(!files.isEmpty());
    // The count comes from deformedStates, not from the number of rows in the list.
    const int held = deformedStates.heightFileCount();
    heightFileCountLabel->setText(held == 0   ? QStringLiteral("No file")
                                  : held == 1 ? QStringLiteral("1 file")
                                              : QStringLiteral("%1 files").arg(held));
    onHeightListSelectionChanged();
}

void MainWidget::updateHeightModeHint() {
    if (!heightModeHintLabel)
        return;
    const bool mosaic = heightMosaicMode();
    heightModeHintLabel->setText(
        mosaic ? QStringLiteral("Load height tiles corresponding to assembled intensity tiles.\nTranslations computed "
                                "on intensities will be applied automatically.")
               : QStringLiteral("Load height files corresponding to intensity images.\nSupported formats: PNG, BMP, "
                                "TIFF (8-bit, 16-bit, 32-bit float)."));
    // Exactly one of the two containers is visible, matching the mode.
    heightSingleContainer->setVisible(!mosaic);
    heightMosaicContainer->setVisible(mosaic);
    updateHeightTilesControls();
    updateHeightFileCountLabel();
    // Runs once control returns to the event loop, after the visibility changes above have been
    // handled, so the layouts are measured with the container that is now shown.
    QTimer::singleShot(0, this, [this] {
        if (heightSingleContainer && heightSingleContainer->isVisible() && heightSingleContainer->layout()) {
            heightSingleContainer->layout()->activate();
            heightSingleContainer->adjustSize();
        }
        if (heightsPage && heightsPage->layout())
            heightsPage->layout()->activate();
    });
}

void MainWidget::refreshHeightPanelLayout() {
    // Each widget is checked before use, so this may run before the panel is fully built.
    if (heightMapsGroup && heightMapsGroup->layout())
        heightMapsGroup->layout()->activate();
    if (heightsPage)
        heightsPage->updateGeometry();
    if (controlContent)
        controlContent->updateGeometry();
}

void MainWidget::update3DMapsTabEnabled(bool show) {
    setResultTabVisible(heightResultPage, QStringLiteral("3D Maps"), show);
}

// The tab holds the height inputs too, so it must be reachable as soon as there
// is a displacement to combine them with, before any height file exists.
void MainWidget::update3DMapsTabEnabled() {
    // The tab opens on any displacement: one held in memory for the chosen reference, a batch
    // name, or a result record with one of the traces, even before any height file exists.
    const bool displacement = hasDisplacementForHeights() || !batchNames.isEmpty() ||
                              std::any_of(results.begin(), results.end(), holdsDisplacementResult);
    update3DMapsTabEnabled(displacement || !referenceHeightPaths.isEmpty() || hasAnyHeightDefTiles() ||
                           !shownHeightValues.empty());
}

}  // namespace tavro::gui
