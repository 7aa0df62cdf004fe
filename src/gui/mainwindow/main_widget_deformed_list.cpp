// The ordered list of deformed images: adding, removing, moving and clearing
// them, choosing the current one, and the list's buttons, labels and slider.
#include "gui/mainwindow/main_widget.h"
#include "gui/project/result_files.h"

#include "gui/foundation/contrast_histogram_widget.h"
#include "gui/foundation/elided_label.h"
#include "images/image_io.h"
#include "gui/foundation/message_boxes.h"
#include "gui/mainwindow/input_rules.h"
#include "gui/mainwindow/mosaic_file_record.h"
#include "gui/mainwindow/panel_rules.h"
#include "gui/mainwindow/run_async.h"
#include "gui/style/switch_widget.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>

#include <algorithm>
#include <limits>

namespace tavro::gui {

namespace {

// Qt file-dialog filter with two entries split by ";;": the first shows only the listed image
// extensions, the second shows every file.
const QString kImageFilterWithAll = QStringLiteral("Images (*.png *.bmp *.tif *.tiff);;All files (*)");

}  // namespace

// Returns true when the path may join the list. It gathers the paths of the loaded images and of
// those the project lists but could not read, and asks resultNameClash for a same-named one. With
// no clash it still checks the would-be result files, except in height mosaic mode. On a clash it
// shows one of two messages and returns false.
bool MainWidget::acceptDeformedName(const QString& path) {
    QStringList existing;
    for (const LoadedImage& image : deformedImages)
        existing << image.path;
    // An image the project lists but could not read still owns its result files: another file of its name would
    // open with them as its own.
    QStringList carried;
    for (const CarriedDeformed& image : carriedDeformed)
        carried << image.path;
    // The carried paths are also kept in their own list, so a clash can be told apart below.
    existing << carried;
    const std::optional<QString> clash = resultNameClash(path, existing);
    if (!clash) {
        // Names unlike but for case can still make one file: "load" with criterion "max_shear" and "load_max"
        // with "shear".
        const QString name = QFileInfo(path).completeBaseName();
        // The || short-circuits: in height mosaic mode refuseSharedResultFiles is never called and
        // the name is accepted.
        return heightMosaicMode() ||
               !refuseSharedResultFiles(path, {QStringLiteral("the image %1").arg(name),
                                               resultFilesOf(name, criterionSlugs())});
    }
    // A clash with an unread image gets its own message, because that image does not appear in the
    // list.
    if (carried.contains(*clash)) {
        showMessage(this, QStringLiteral("Image"),
                    QStringLiteral("%1 was not added: %2, which the project lists but could not read when it was "
                                   "opened, has the same name, and its results would be shown as this image's.\n\n"
                                   "Make that file available again and reopen the project, or rename this one.")
                        .arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(*clash)));
        return false;
    }
    showMessage(this, QStringLiteral("Image"),
                QStringLiteral("%1 was not added: %2 has the same name, and their result files would overwrite each "
                               "other.\n\nRename one of them to correlate both.")
                    .arg(QDir::toNativeSeparators(path), QDir::toNativeSeparators(*clash)));
    return false;
}

// Stores the image after releaseFullImage and adds a row showing its file name. The row index
// matches the vector index only while both are always changed together. This does no refresh;
// callers follow it with finishAddingDeformed.
void MainWidget::appendDeformedImage(LoadedImage image) {
    image.releaseFullImage();
    const QString name = QFileInfo(image.path).fileName();
    deformedImages.push_back(std::move(image));
    // With no list widget only the vector grows; signals are blocked so the list's selection
    // handlers do not run for each added file.
    if (deformedList) {
        const QSignalBlocker blocker(deformedList);
        deformedList->addItem(name);
    }
}

// Asks for files, then loads them one by one in the background. Clashing names, unreadable files
// and refused sizes are skipped with a message, and a cancelled load stops the loop. For example,
// with three files where the second fails to load, the first and third are still added and added
// ends at 2.
void MainWidget::onAddDeformed() {
    QStringList paths = askOpenFileNames(this, QStringLiteral("Select deformed images"), imageDialogFolder(),
                                         kImageFilterWithAll);
    if (paths.isEmpty())
        return;
    rememberImageFolder(paths.front());
    // Its return value is not used here.
    rejectLossyImages(paths);
    // Taken before the loop so finishAddingDeformed knows whether to select and fit the first
    // image.
    const bool wasEmpty = deformedImages.empty();
    int added = 0;
    {
        // The whole loop is one operation: nothing may clear the list or open
        // another project between two files.
        const BusyScope busy(this, true);
        const int count = static_cast<int>(paths.size());
        for (int i = 0; i < count; ++i) {
            const QString path = paths[i];
            if (!acceptDeformedName(path))
                continue;
            std::optional<ImageLoadOutcome> outcome = loadImageInBackground(
                path, QStringLiteral("Loading %1 (%2/%3)...").arg(QFileInfo(path).fileName()).arg(i + 1).arg(count));
            // No outcome means the load did not finish; the loop breaks, so no later file is
            // tried, and the status names a cancel only when the cancel flag is set.
            if (!outcome) {
                if (loadCancelFlag->load() && statusLabel)
                    statusLabel->setText(QStringLiteral("Loading cancelled."));
                break;
            }
            if (!outcome->ok) {
                sayRefusal(QStringLiteral("Image"), loadFailureText(path, outcome->error));
                continue;
            }
            // The path is set only after a successful load; the list caption and result names are
            // taken from it.
            outcome->image.path = path;
            if (refuseDeformedSize(outcome->image))
                continue;
            appendDeformedImage(std::move(outcome->image));
            ++added;
        }
    }
    // With nothing added, nothing is refreshed or saved. After a cancel the status passed is
    // empty, so "Loading cancelled." stays on screen.
    if (added > 0)
        finishAddingDeformed(wasEmpty,
                             loadCancelFlag->load() ? QString() : QStringLiteral("%1 image(s) added").arg(added));
}

// Shared end of both add paths: refreshes the list and buttons, selects and fits the first image
// only when the list was empty before, and saves the project last so the saved list includes the
// new images.
void MainWidget::finishAddingDeformed(bool listWasEmpty, const QString& status) {
    updateDeformedList();
    // When images were already there, the image on show stays the same.
    if (listWasEmpty) {
        shownDeformedIndex = 0;
        if (deformedList)
            deformedList->setCurrentRow(0);
        showCurrentDeformedImage();
        if (deformedView)
            deformedView->fitToWindow();
    }
    if (statusLabel && !status.isEmpty())
        statusLabel->setText(status);
    // The result shown keeps its place; its caption and slider count the longer list.
    if (shownResultIndex >= 0) {
        updateResultSlider();
        updateRigidShiftLabel(shownResultIndex);
    }
    saveParametersToProject();
}

// Adds one file synchronously on the calling thread. It runs the same checks as onAddDeformed, but
// with no busy scope and no cancel.
void MainWidget::addDeformedImageFromPath(const QString& path) {
    QStringList one{path};
    // The lossy check runs first; when it rejects the file, the name check and its message are
    // never reached.
    if (rejectLossyImages(one) > 0 || !acceptDeformedName(path))
        return;
    LoadedImage image;
    QString error;
    if (!loadImage(path, image, error)) {
        sayRefusal(QStringLiteral("Image"), loadFailureText(path, error));
        return;
    }
    image.path = path;
    if (refuseDeformedSize(image))
        return;
    const bool wasEmpty = deformedImages.empty();
    appendDeformedImage(std::move(image));
    finishAddingDeformed(wasEmpty, QStringLiteral("Image added: %1").arg(QFileInfo(path).fileName()));
}

// Removes every selected row together with its result in memory, its result files on disk and,
// outside mosaic mode, its height pairing. It then keeps the shown image and the shown result on
// valid indices.
void MainWidget::onRemoveDeformed() {
    if (!deformedList)
        return;
    std::vector<int> rows;
    for (const QListWidgetItem* item : deformedList->selectedItems())
        rows.push_back(deformedList->row(item));
    if (rows.empty())
        return;
    // Rows are sorted in descending order and duplicates are dropped, so each erase leaves the
    // rows still to be erased in place. For rows {1,3}, 3 is erased first and then 1; in ascending
    // order, erasing 1 would shift old row 3 to index 2.
    std::sort(rows.rbegin(), rows.rend());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    // The count before removal sizes the old-to-new row map for the height files.
    const int before = static_cast<int>(deformedImages.size());
    // Called before anything is erased, because it reads shownResultIndex in the old numbering.
    const int place = followShownResultThroughRemoval(rows);
    QStringList removedNames;
    {
        const QSignalBlocker blocker(deformedList);
        for (int row : rows) {
            // Rows beyond the vector are skipped, so a list longer than the vector cannot erase
            // out of range.
            if (row < 0 || row >= static_cast<int>(deformedImages.size()))
                continue;
            removedNames << QFileInfo(deformedImages[static_cast<std::size_t>(row)].path).completeBaseName();
            deformedImages.erase(deformedImages.begin() + row);
            // The results vector may be shorter than the image list; a result is erased only when
            // one exists for that row.
            if (row < static_cast<int>(results.size()))
                results.erase(results.begin() + row);
            // takeItem hands the item over without deleting it, so it is deleted here.
            delete deformedList->takeItem(row);
        }
    }
    // Stored result indices are remapped with the same removed rows, so they still point at the
    // same images.
    followResultsInMemory([&rows](int index) { return indexAfterRemoval(index, rows); });
    const int count = static_cast<int>(deformedImages.size());
    // An empty list resets the index to 0, not -1, and clears the view and its histogram.
    if (count == 0) {
        shownDeformedIndex = 0;
        if (deformedView)
            deformedView->setImage(QImage(), false);
        updateDeformedHistogram(QImage());
    } else {
        // For example, with index 4 and 3 images left, the clamp gives 2; the row is set with
        // signals blocked and the image is shown directly.
        shownDeformedIndex = std::clamp(shownDeformedIndex, 0, count - 1);
        {
            const QSignalBlocker blocker(deformedList);
            deformedList->setCurrentRow(shownDeformedIndex);
        }
        showCurrentDeformedImage();
    }
    updateDeformedList();
    updateRigidShiftLabel(shownResultIndex);
    // Runs after the vectors have shrunk, so the removed names are no longer among the held names
    // that protect their files.
    removeResultFilesOfRemovedImages(removedNames);
    // Each image's height file leaves with it; the others keep their images, and so their maps.
    if (!heightMosaicMode()) {
        deformedStates.followImageRemoval(rows);
        std::vector<int> newRow(static_cast<size_t>(before));
        for (int old = 0; old < before; ++old)
            newRow[static_cast<size_t>(old)] = indexAfterRemoval(old, rows);
        followImageEditInHeights(newRow, count);
    }
    // place is non-negative only when the shown result belonged to a removed image. The result now
    // in that place is loaded, or the last one if fewer remain: place 3 with 2 results left loads
    // index 1.
    if (place >= 0 && resultCount() > 0 && resultsOfChosenReference()) {
        loadAndDisplayResult(std::min(place, resultCount() - 1), true);
        updateResultSlider();
    }
    // A status about an image now gone ("Result loaded from cache for …") would outlive it.
    if (!removedNames.isEmpty())
        setStatus(QStringLiteral("Image(s) removed: %1").arg(removedNames.join(QStringLiteral(", "))));
    saveParametersToProject();
}

// A removed image's results are named by it alone: another image of that name,
// added later, would open with them as its own.
void MainWidget::removeResultFilesOfRemovedImages(const QStringList& removedNames) {
    const QStringList kept = heldInputNames();
    QStringList gone;
    for (const QString& name : removedNames)
        if (!kept.contains(name) && !gone.contains(name))
            gone << name;
    // Pending result writes finish before deletion, so none lands after the files are gone.
    waitForResultWrites();
    QStringList left;
    // Files that could not be deleted come back in left and are listed to the user.
    if (!removeResultFilesOf(door(), gone, kept, criterionSlugs(), &left))
        reportFilesLeft(QStringLiteral("Images"),
                        QStringLiteral("These result files of the removed images could not be deleted:"), left);
}

// One slug per strain criterion; duplicates are removed because different criterion names can give
// the same slug.
QStringList MainWidget::criterionSlugs() const {
    QStringList slugs;
    for (const StrainCriterion& criterion : strainSettings.criteria)
        slugs << criterionSlug(QString::fromStdString(criterion.name));
    slugs.removeDuplicates();
    return slugs;
}

QStringList MainWidget::heldInputNames() const { return heldInputNames(heightMosaicMode()); }

// Base names of the inputs that still own result files. Outside mosaic mode these are the loaded
// and the unread deformed images; in both modes the batch queue names are added. Empty names are
// dropped.
QStringList MainWidget::heldInputNames(bool mosaic) const {
    QStringList names;
    // In mosaic mode the deformed images are the assembled mosaics or a tile on show, named by state or tile.
    if (!mosaic) {
        for (const LoadedImage& image : deformedImages)
            names << QFileInfo(image.path).completeBaseName();
        for (const CarriedDeformed& carried : carriedDeformed)
            names << QFileInfo(carried.path).completeBaseName();
    }
    names << batchQueueNames();
    names.removeAll(QString());
    names.removeDuplicates();
    return names;
}

QStringList MainWidget::heldInputResultFiles() const { return heldInputResultFiles(heightMosaicMode()); }

// Every result file name of every held input, for the current criteria.
QStringList MainWidget::heldInputResultFiles(bool mosaic) const {
    const QStringList slugs = criterionSlugs();
    QStringList files;
    for (const QString& name : heldInputNames(mosaic))
        files << resultFilesOf(name, slugs);
    return files;
}

// Covers both modes and every deformed state, so files of either mode are recorded, whichever mode
// is active.
QStringList MainWidget::projectResultRecord() const {
    QStringList files = heldInputResultFiles(false);
    files << heldInputResultFiles(true);
    const QStringList slugs = criterionSlugs();
    for (int state = 0; state < deformedStates.count(); ++state)
        files << DeformedStates::stateResultFiles(state, slugs);
    files.removeDuplicates();
    // Crack maps left in a crack folder named in another case would be read back as a new result's.
    return withCrackFolderVariants(door(), files);
}

// Returns -1 when no result is shown or when the shown one survives; in that case shownResultIndex
// moves down by one for each removed row below it. When the shown row itself is removed, the
// result pages are emptied and its new place is returned. Example: shown 3, removed {5,3,1}: only
// row 1 lies below, so 2 is returned.
int MainWidget::followShownResultThroughRemoval(const std::vector<int>& removedDescending) {
    if (shownResultIndex < 0)
        return -1;
    int shown = shownResultIndex;
    bool removed = false;
    for (int row : removedDescending) {
        removed = removed || row == shownResultIndex;
        if (row < shownResultIndex)
            --shown;
    }
    if (!removed) {
        shownResultIndex = shown;
        return -1;
    }
    // The field shown was the removed image's: nothing on the pages is any image's until the one now in its place
    // is shown.
    emptyResultPages();
    return shown;
}

void MainWidget::onClearAllDeformed() {
    if (deformedImages.empty())
        return;
    // A height file is one image's: it cannot stay to pair with whatever image is added next.
    const int heightFiles = heightMosaicMode() ? 0 : deformedStates.heightFileCount();
    QString question = QStringLiteral("Do you really want to delete all deformed images?");
    if (heightFiles > 0)
        question += QStringLiteral("\n\nTheir %1 deformed height file(s) leave the height list with them.")
                        .arg(heightFiles);
    // No is the default button, so Enter does not clear the list.
    if (askQuestion(this, QStringLiteral("Confirmation"), question, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::No) != QMessageBox::Yes)
        return;
    const int before = static_cast<int>(deformedImages.size());
    QStringList removedNames;
    for (const LoadedImage& image : deformedImages)
        removedNames << QFileInfo(image.path).completeBaseName();
    // The images the project could not read leave the list too: their results must not wait for another file of
    // their name.
    for (const CarriedDeformed& carried : carriedDeformed)
        removedNames << QFileInfo(carried.path).completeBaseName();
    // Images, results and unread entries are cleared together, so no result outlives its image.
    deformedImages.clear();
    results.clear();
    carriedDeformed.clear();
    emptyResultPages();
    if (deformedList) {
        const QSignalBlocker blocker(deformedList);
        deformedList->clear();
    }
    shownDeformedIndex = 0;
    if (deformedView)
        deformedView->setImage(QImage(), false);
    updateDeformedHistogram(QImage());
    updateDeformedList();
    // Runs after the vectors are cleared, so the removed names are no longer held and their files
    // can be deleted.
    removeResultFilesOfRemovedImages(removedNames);
    // Files beyond the last image go too: left, they would pair with the next image added.
    if (!heightMosaicMode()) {
        if (!deformedHeightStates.isEmpty())
            deformedHeightStates.front().clear();
        // Every old row maps to -1 and no rows remain, so no height file stays paired.
        followImageEditInHeights(std::vector<int>(static_cast<size_t>(before), -1), 0);
    }
    if (statusLabel)
        statusLabel->setText(QStringLiteral("All deformed images have been deleted."));
    saveParametersToProject();
}

void MainWidget::onMoveUpDeformed() {
    if (!deformedList)
        return;
    // The first row, or no current row (-1), cannot move up.
    const int row = deformedList->currentRow();
    if (row <= 0 || row >= static_cast<int>(deformedImages.size()))
        return;
    // The list reports the move as rows r..r before r-1; the images and their
    // results follow through the same slot as a drag.
    {
        const QSignalBlocker blocker(deformedList);
        QListWidgetItem* item = deformedList->takeItem(row);
        deformedList->insertItem(row - 1, item);
    }
    // The arguments follow Qt's rowsMoved numbering: the destination is the row before which the
    // moved rows land, counted before the move.
    onDeformedRowsMoved(row, row, row - 1);
    const QSignalBlocker blocker(deformedList);
    deformedList->setCurrentRow(row - 1);
    updateDeformedList();
}

void MainWidget::onMoveDownDeformed() {
    if (!deformedList)
        return;
    const int row = deformedList->currentRow();
    // The last row cannot move down.
    if (row < 0 || row >= static_cast<int>(deformedImages.size()) - 1)
        return;
    {
        const QSignalBlocker blocker(deformedList);
        QListWidgetItem* item = deformedList->takeItem(row);
        deformedList->insertItem(row + 1, item);
    }
    // Moving row 2 down gives destination 4: before old row 4, which places it after old row 3.
    onDeformedRowsMoved(row, row, row + 2);
    const QSignalBlocker blocker(deformedList);
    deformedList->setCurrentRow(row + 1);
    updateDeformedList();
}

// Out-of-range rows, including -1 when nothing is selected, are ignored.
void MainWidget::onDeformedSelectionChanged(int row) {
    if (row < 0 || row >= static_cast<int>(deformedImages.size()))
        return;
    shownDeformedIndex = row;
    showCurrentDeformedImage();
    updateDeformedList();
}

// In mosaic mode the button steps through deformed states using the slider handler, and the status
// shows the state number even at the first state. Otherwise it only changes the list's current
// row.
void MainWidget::onPrevDeformed() {
    if (mosaicSwitch && mosaicSwitch->isChecked()) {
        if (currentMosaicDefState > 0)
            onDeformedSliderChanged(currentMosaicDefState - 1);
        setStatus(QStringLiteral("Deformed state %1/%2").arg(currentMosaicDefState + 1).arg(mosaicDefTilePaths.size()));
        return;
    }
    if (shownDeformedIndex > 0 && deformedList)
        deformedList->setCurrentRow(shownDeformedIndex - 1);
}

void MainWidget::onNextDeformed() {
    if (mosaicSwitch && mosaicSwitch->isChecked()) {
        if (currentMosaicDefState < static_cast<int>(mosaicDefTilePaths.size()) - 1)
            onDeformedSliderChanged(currentMosaicDefState + 1);
        setStatus(QStringLiteral("Deformed state %1/%2").arg(currentMosaicDefState + 1).arg(mosaicDefTilePaths.size()));
        return;
    }
    if (shownDeformedIndex < static_cast<int>(deformedImages.size()) - 1 && deformedList)
        deformedList->setCurrentRow(shownDeformedIndex + 1);
}

// In mosaic mode the value is a deformed state; otherwise it is an image row.
void MainWidget::onDeformedSliderChanged(int value) {
    if (mosaicSwitch && mosaicSwitch->isChecked()) {
        if (value == currentMosaicDefState || value < 0 || value >= static_cast<int>(mosaicDefTilePaths.size()))
            return;
        currentMosaicDefState = value;
        // There can be fewer state buttons than states; signals are blocked so the button's toggle
        // does not call back in here.
        if (value < mosaicDefStateButtons.size()) {
            const QSignalBlocker blocker(mosaicDefStateButtons[value]);
            mosaicDefStateButtons[value]->setChecked(true);
        }
        showDeformedForCurrentState();
        updateMosaicDefTilesControls();
        updateDeformedList();
        return;
    }
    // A repeated or out-of-range value is ignored, so setting the slider to its own value does
    // nothing.
    if (value == shownDeformedIndex || value < 0 || value >= static_cast<int>(deformedImages.size()))
        return;
    shownDeformedIndex = value;
    if (deformedList)
        deformedList->setCurrentRow(value);
}

// The deformed view, its read-outs and its contrast all follow the current
// state's mosaic; a state without one shows its tile, or nothing.
void MainWidget::showDeformedForCurrentState() {
    // mosaicOfState gives the index of the state's mosaic among the images, or a negative value
    // when the state has none yet.
    shownDeformedIndex =
        mosaicOfState(mosaicStateImageIndex, currentMosaicDefState, static_cast<int>(deformedImages.size()));
    // A tile is shown instead of the mosaic in per-tile view, when a tile is enlarged, or when the
    // state has no mosaic.
    if (showsIndividualTiles() || enlargedTileIndex >= 0 || shownDeformedIndex < 0) {
        // The state must be in range and have at least one tile path.
        const bool tiles = currentMosaicDefState >= 0 && currentMosaicDefState < mosaicDefTilePaths.size() &&
                           !mosaicDefTilePaths[currentMosaicDefState].isEmpty();
        if (tiles) {
            showStateTile(currentMosaicDefState);
        } else if (deformedView) {
            deformedView->setImage(QImage(), false);
            updateDeformedHistogram(QImage());
        }
        return;
    }
    if (deformedView)
        deformedView->hideTileHighlight();
    showCurrentDeformedImage();
}

// The mosaic of the current state once it is drawn, else the tile drawn in its
// place: the file the read-outs read is the one named.
QString MainWidget::shownMosaicStateName() const {
    const int mosaic =
        mosaicOfState(mosaicStateImageIndex, currentMosaicDefState, static_cast<int>(deformedImages.size()));
    // An index past mosaicDeformedNames gives an empty name.
    if (mosaic >= 0 && enlargedTileIndex < 0 && !showsIndividualTiles())
        return mosaic < mosaicDeformedNames.size() ? mosaicDeformedNames[mosaic] : QString();
    const QString tile = deformedViewSourcePath();
    return tile.isEmpty() ? QString() : QFileInfo(tile).completeBaseName();
}

// Shows the previewed tile of a state in the deformed view and selects its row in the tile list.
void MainWidget::showStateTile(int state) {
    if (!deformedView || state < 0 || state >= static_cast<int>(mosaicDefTilePaths.size()))
        return;
    const QStringList& tiles = mosaicDefTilePaths[state];
    if (tiles.isEmpty())
        return;
    // previewTileIndex is clamped to the state's tiles: 5 with 3 tiles gives 2, and -1 gives 0.
    const int tile = std::clamp(previewTileIndex, 0, static_cast<int>(tiles.size()) - 1);
    const QString& path = tiles[tile];
    QImage shown;
    QString error;
    // A decimated read is enough to look at and fast to step through.
    if (!readDecimatedImage(path, shown, error)) {
        LoadedImage full;
        // When the full load also fails, the view keeps whatever it showed before.
        if (!loadImage(path, full, error))
            return;
        shown = full.displayImage();
    }
    deformedView->setImage(shown, false);
    updateDeformedHistogram(shown);
    if (mosaicDefTileList && tile < mosaicDefTileList->count()) {
        const QSignalBlocker blocker(mosaicDefTileList);
        mosaicDefTileList->setCurrentRow(tile);
    }
}

// Refresh called after each change to the list: it sets the button states, navigation, slider,
// title, counts, visibility and the height pairings from the vector and the current index.
void MainWidget::updateDeformedList() {
    if (!deformedList)
        return;
    const int count = static_cast<int>(deformedImages.size());
    const ListButtonStates states =
        listButtonStates(count, deformedList->currentRow(), !deformedList->selectedItems().isEmpty(), false);
    removeDeformedButton->setEnabled(states.remove);
    moveUpDeformedButton->setEnabled(states.moveUp);
    moveDownDeformedButton->setEnabled(states.moveDown);
    clearDeformedButton->setEnabled(states.clear);

    const bool mosaicMode = mosaicSwitch && mosaicSwitch->isChecked();
    // The steps are the deformed states in mosaic mode and the images otherwise; current is chosen
    // the same way.
    const int steps = mosaicMode ? static_cast<int>(mosaicDefTilePaths.size()) : count;
    const int current = mosaicMode ? currentMosaicDefState : shownDeformedIndex;
    QString name;
    if (mosaicMode) {
        // In per-tile mode the title carries no name.
        if (!perTileMode)
            name = shownMosaicStateName();
    } else if (current >= 0 && current < count) {
        name = QFileInfo(deformedImages[static_cast<std::size_t>(current)].path).completeBaseName();
    }
    if (deformedPrevButton)
        deformedPrevButton->setEnabled(steps >= 1 && current >= 1);
    if (deformedNextButton)
        deformedNextButton->setEnabled(steps > 0 && current < steps - 1);
    if (deformedSlider) {
        const QSignalBlocker blocker(deformedSlider);
        deformedSlider->show();
        // max keeps the range at 0..0 for an empty list. The value is set with signals blocked, so
        // onDeformedSliderChanged does not run.
        deformedSlider->setRange(0, std::max(steps - 1, 0));
        deformedSlider->setValue(current);
        deformedSlider->setEnabled(steps > 1);
    }
    if (deformedTitleLabel)
        deformedTitleLabel->setText(
            stateStepText(mosaicMode ? QStringLiteral("State") : QStringLiteral("Deformed"), current, steps, name));
    // The reference column keeps a filler of the same height, so both views stay level.
    for (QWidget* row : {deformedNavigationRow, referenceNavigationFiller})
        if (row) {
            // With one step or none, the navigation rows are hidden and disabled.
            row->setVisible(steps > 1);
            row->setEnabled(steps > 1);
        }

    updateImageCountLabel(count);
    // The hint and the list never show together: the hint only when empty, the list only when not.
    deformedHintLabel->setVisible(count < 1);
    deformedList->setVisible(count > 0);
    updateResultSlider();
    refreshInputTilePair();
    // Height files pair with images by row: their rows name the image now in each row.
    labelHeightPairings();
}

// Hides the label at zero. It shows the singular text for exactly one and otherwise fills %1, so 3
// gives "3 images".
void MainWidget::setCountLabel(QLabel* label, int count, const QString& one, const QString& many) {
    if (!label)
        return;
    label->setVisible(count > 0);
    label->setText(count == 1 ? one : many.arg(count));
}

void MainWidget::updateImageCountLabel(int count) {
    setCountLabel(deformedCountLabel, count, QStringLiteral("1 image"), QStringLiteral("%1 images"));
}

void MainWidget::updateTileCountLabel(QLabel* label, int count) {
    setCountLabel(label, count, QStringLiteral("1 tile"), QStringLiteral("%1 tiles"));
}

}  // namespace tavro::gui
