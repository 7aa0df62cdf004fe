// Deformed states as one unit across the tile panel, the height panel and the
// results: the state table decides which data is state k's, these slots keep
// the state bars, the results and their files in step with it.
#include "gui/mainwindow/main_widget.h"

#include "gui/mainwindow/panel_rules.h"
#include "gui/project/result_files.h"
#include "gui/style/switch_widget.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QButtonGroup>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSignalBlocker>

#include <algorithm>
#include <functional>
#include <limits>

namespace tavro::gui {

namespace {

// One button "Deformed %1" with id %1 per state, in order.
void fitStateBar(QList<QPushButton*>& buttons, QButtonGroup* group, QBoxLayout* layout, int count,
                 const std::function<void(int)>& add) {
    while (buttons.size() > count) {
        QPushButton* button = buttons.takeLast();
        if (group)
            group->removeButton(button);
        if (layout)
            layout->removeWidget(button);
        // Gone from the bar at once, not when the event loop next deletes it.
        button->hide();
        button->deleteLater();
    }
    while (buttons.size() < count)
        add(static_cast<int>(buttons.size()) + 1);
    for (int i = 0; i < buttons.size(); ++i) {
        buttons[i]->setText(QStringLiteral("Deformed %1").arg(i + 1));
        if (group)
            group->setId(buttons[i], i + 1);
    }
}

void checkQuietly(const QList<QPushButton*>& buttons, int index) {
    if (index < 0 || index >= buttons.size())
        return;
    const QSignalBlocker blocker(buttons[index]);
    buttons[index]->setChecked(true);
}

// The bar's checked state follows the current state, unless its reference tab is the one checked.
void followCurrent(const QButtonGroup* group, const QList<QPushButton*>& buttons, int current) {
    const QAbstractButton* checked = group ? group->checkedButton() : nullptr;
    if (checked && !buttons.contains(checked))
        return;
    checkQuietly(buttons, current);
}

}  // namespace

void MainWidget::syncStateBars() {
    if (heightMosaicMode())
        deformedStates.matchCounts();
    fitStateBar(mosaicDefStateButtons, mosaicStateGroup, mosaicTabRowLayout,
                static_cast<int>(deformedStates.tiles.size()), [this](int n) { addMosaicStateButton(n); });
    if (heightTabGroup && heightTabRowLayout && heightTabScroll)
        fitStateBar(heightStateButtons, heightTabGroup, heightTabRowLayout,
                    static_cast<int>(deformedStates.heights.size()), [this](int n) { addHeightStateButton(n); });
    currentMosaicDefState = std::clamp(currentMosaicDefState, 0, std::max(0, int(deformedStates.tiles.size()) - 1));
    currentDeformedHeightState =
        std::clamp(currentDeformedHeightState, 0, std::max(0, int(deformedStates.heights.size()) - 1));
}

int MainWidget::appendDeformedState() {
    const int state = deformedStates.addState();
    syncStateBars();
    return state;
}

void MainWidget::removeDeformedState(int state) {
    const int before = deformedStates.count();
    // The other states' results stay, computed on the mosaics their tiles made: the next assembly is judged by it.
    std::optional<MosaicConfiguration> computedOn = assembledMosaicConfig ? assembledMosaicConfig : resultsMosaicConfig;
    if (computedOn && state < computedOn->stateTiles.size())
        computedOn->stateTiles.removeAt(state);
    // State numbers name the mosaics: once they shift, every assembly is stale, and so are its saved files, which
    // a reopening would otherwise read as the states now under their numbers.
    if (hasAssembledRefMosaic() || hasAssembledDefMosaic()) {
        clearAssembledMosaicState();
        // Known before the record is written, which keeps it for a reopening.
        resultsMosaicConfig = computedOn;
        if (door().isHeld())
            recordMosaicFiles();
    }
    resultsMosaicConfig = assembledMosaicConfig ? std::nullopt : computedOn;
    // Per-tile results are the tiles', found by name: the state's mosaic result
    // mapping is another run's and must not pick what is erased.
    const bool perTileResults = perTileMode && !batchNames.isEmpty();
    std::vector<ComputationResult>& stateResults = perTileMode ? otherAssemblyResults : results;
    const QStringList deletedTiles = state < mosaicDefTilePaths.size() ? mosaicDefTilePaths[state] : QStringList();
    const int result = deformedStates.deleteState(state);
    if (!batchNames.isEmpty())
        forgetBatchResultsOfTiles(deletedTiles, perTileMode ? results : otherAssemblyResults);
    if (result >= 0 && result < static_cast<int>(stateResults.size())) {
        stateResults.erase(stateResults.begin() + result);
        if (&stateResults == &results)
            followResultsInMemory([result](int index) { return indexAfterRemoval(index, {result}); });
    }
    if (heightBatchActive()) {
        // The tile map shown stays with its state, as the displacement pages do below.
        if (currentHeightBatchState > state)
            --currentHeightBatchState;
        forgetHeightBatchResultsOfTiles(deletedTiles);
    } else {
        forgetHeightResultOfState(state);
    }
    // The other assembly's map ranges are numbered by what just shifted: its maps take their automatic ranges.
    otherAssemblyHeightRanges.clear();
    waitForResultWrites();
    QStringList left;
    if (!renumberStateResultFiles(door(), state, before, criterionSlugs(), heldInputResultFiles(), &left))
        reportFilesLeft(QStringLiteral("Delete state"),
                        QStringLiteral("The result files of the later states could not all take their new numbers; "
                                       "a state whose file could not move shows no result until it is computed "
                                       "again:"),
                        left);
    // The map still shown is read, named and placed by its new number, from the file renumbered above.
    if (!heightBatchActive())
        reshowHeightMapByItsNumber();
    // Each panel stays on the state it showed, or the one that took the deleted state's place.
    const auto follow = [state](int current) {
        const int kept = DeformedStates::keyAfterDelete(current, state);
        return kept < 0 ? state : kept;
    };
    currentMosaicDefState = follow(currentMosaicDefState);
    currentDeformedHeightState = follow(currentDeformedHeightState);
    syncStateBars();
    followCurrent(mosaicStateGroup, mosaicDefStateButtons, currentMosaicDefState);
    followCurrent(heightTabGroup, heightStateButtons, currentDeformedHeightState);
    if (perTileResults) {
        selectedBatchState = std::clamp(selectedBatchState > state ? selectedBatchState - 1 : selectedBatchState, 0,
                                        std::max(0, batchResultIndex.stateCount - 1));
        showBatchResultsLeft();
        return;
    }
    showResultsLeft(result);
}

void MainWidget::showBatchResultsLeft() {
    if (batchGridActive()) {
        applyBatchResultSelection(true);
        return;
    }
    // No tile result is left; the state mosaics' results, set aside, stay theirs.
    results.clear();
    resultMemoryUse.clear();
    forgetBatchNames();
    emptyResultPages();
    updateResultSlider();
    hideResultTabs();
}

void MainWidget::showResultsLeft(int erased) {
    if (mosaicSwitch == nullptr || !mosaicSwitch->isChecked() || perTileMode)
        return;
    // No result went, but the states were renumbered: the caption names the shown one anew.
    if (erased < 0) {
        if (shownResultIndex >= 0)
            updateRigidShiftLabel(shownResultIndex);
        return;
    }
    // The shown field may have been the erased one: show one that still is.
    shownDisplacements.reset();
    if (resultCount() == 0) {
        // The views would go on drawing the erased field under a caption that says there is none.
        emptyResultPages();
        updateResultSlider();
        return;
    }
    const int shown = std::clamp(shownResultIndex > erased ? shownResultIndex - 1 : shownResultIndex, 0,
                                 resultCount() - 1);
    shownResultIndex = -1;
    loadAndDisplayResult(shown, true);
    updateResultSlider();
}

void MainWidget::forgetHeightMapsOfState(int state, const QStringList& tiles) {
    if (heightBatchActive())
        forgetHeightBatchResultsOfTiles(tiles);
    else if (heightMosaicMode())
        forgetStateHeightMap(state);
    otherAssemblyHeightRanges.clear();
}

// A state emptied of its tiles keeps no result of them: refilled, or reopened,
// it would pass the old tiles' field for the new ones'.
void MainWidget::forgetResultsOfEmptiedState(int state, const QStringList& tiles) {
    // Its out-of-plane maps were computed from those results.
    forgetHeightMapsOfState(state, tiles);
    // Tile results and state results are kept apart: those of the assembly not chosen wait aside.
    const bool perTileResults = perTileMode && !batchNames.isEmpty();
    if (!batchNames.isEmpty())
        forgetBatchResultsOfTiles(tiles, perTileMode ? results : otherAssemblyResults);
    const int result = forgetStateResult(state);
    if (perTileResults)
        showBatchResultsLeft();
    else
        showResultsLeft(result);
}

bool MainWidget::forgetStateHeightMap(int state) {
    forgetHeightResultsIn(state, state + 1);
    QStringList left;
    door().removeFiles(resultFilesOf(DeformedStates::heightBaseName(state), {}, ResultKinds::Height), {}, left);
    reportFilesLeft(QStringLiteral("Tiles"), QStringLiteral("The stale height map could not be deleted:"), left);
    return left.isEmpty();
}

int MainWidget::forgetStateResult(int state) {
    // While tiles are correlated one by one the state results wait aside.
    std::vector<ComputationResult>& stateResults = perTileMode ? otherAssemblyResults : results;
    const int result = deformedStates.forgetResult(state);
    if (result < 0)
        return result;
    if (result < static_cast<int>(stateResults.size()))
        stateResults.erase(stateResults.begin() + result);
    if (&stateResults == &results)
        followResultsInMemory([result](int index) { return indexAfterRemoval(index, {result}); });
    waitForResultWrites();
    QStringList left;
    if (!door().removeFiles(
            resultFilesOf(DeformedStates::mosaicBaseName(state), criterionSlugs(), ResultKinds::Correlation),
            heldInputResultFiles(), left))
        reportFilesLeft(QStringLiteral("Tiles"),
                        QStringLiteral("These result files of state %1 could not be deleted:").arg(state + 1), left);
    return result;
}

void MainWidget::forgetStateResultsOfEditedTiles(bool reference) {
    const int first = reference ? 0 : currentMosaicDefState;
    const int end = reference ? deformedStates.count() : currentMosaicDefState + 1;
    forgetStateResultsWhere([first, end](int state) { return state >= first && state < end; });
}

void MainWidget::forgetStateResultsWhere(const std::function<bool(int)>& stale) {
    int lowest = -1;
    bool heightsTaken = false;
    // From the last state down, so that each result index is the one the list still holds.
    for (int state = deformedStates.count() - 1; state >= 0; --state) {
        if (!stale(state))
            continue;
        const int result = forgetStateResult(state);
        if (result < 0)
            continue;
        lowest = result;
        // Its out-of-plane map was computed from the displacements just forgotten.
        if (heightMosaicMode() && !heightBatchActive()) {
            forgetStateHeightMap(state);
            heightsTaken = true;
        }
    }
    if (heightsTaken)
        otherAssemblyHeightRanges.clear();
    if (lowest >= 0 && !perTileMode)
        showResultsLeft(lowest);
}

void MainWidget::adoptMosaicResults() {
    const std::vector<int> previous = deformedStates.adoptMosaicsAsResults();
    std::vector<ComputationResult> kept(previous.size());
    for (std::size_t i = 0; i < previous.size(); ++i)
        if (previous[i] >= 0 && previous[i] < static_cast<int>(results.size()))
            kept[i] = std::move(results[static_cast<std::size_t>(previous[i])]);
    const auto shown = std::find(previous.begin(), previous.end(), shownResultIndex);
    shownResultIndex = shownResultIndex >= 0 && shown != previous.end() ? int(shown - previous.begin()) : -1;
    results = std::move(kept);
    followResultsInMemory([&previous](int index) {
        const auto now = std::find(previous.begin(), previous.end(), index);
        return index >= 0 && now != previous.end() ? static_cast<int>(now - previous.begin()) : -1;
    });
    // New mosaics are new places on the slider: the shown result's caption counts them.
    if (shownResultIndex >= 0) {
        updateResultSlider();
        updateRigidShiftLabel(shownResultIndex);
    }
}

void MainWidget::forgetHeightResultOfState(int state) {
    if (state >= 0 && state < static_cast<int>(heightResultCache.size()))
        heightResultCache.erase(heightResultCache.begin() + state);
    std::vector<HeightRangeEntry> ranges;
    for (HeightRangeEntry entry : heightResultRanges) {
        entry.index = DeformedStates::keyAfterDelete(entry.index, state);
        if (entry.index >= 0)
            ranges.push_back(entry);
    }
    heightResultRanges = std::move(ranges);
    if (shownHeightIndex == state)
        forgetShownHeightMap();
    else if (shownHeightIndex > state)
        --shownHeightIndex;
}

void MainWidget::reshowHeightMapByItsNumber() {
    if (shownHeightIndex < 0)
        return;
    const int shown = shownHeightIndex;
    setHeightSliderPosition(shown, heightResultCount());
    loadHeightResult(shown, true);
    // A map that cannot be read under its new number is not left captioned by its old one.
    if (shownHeightIndex != shown || !heightResultShown)
        return;
    const size_t slot = static_cast<size_t>(shown);
    if (!(slot < heightResultCache.size() && heightResultCache[slot].valid))
        forgetShownHeightMap();
}


void MainWidget::forgetBatchResultsOfTiles(const QStringList& deletedTiles,
                                           std::vector<ComputationResult>& tileResults) {
    const std::vector<int> leaving = DeformedStates::namesLeaving(batchNames, deletedTiles);
    QStringList gone;
    for (int i : leaving) {
        gone << batchNames[i];
        batchNames.removeAt(i);
        if (i < static_cast<int>(tileResults.size()))
            tileResults.erase(tileResults.begin() + i);
    }
    if (&tileResults == &results) {
        followResultsInMemory([&leaving](int index) { return indexAfterRemoval(index, leaving); });
        shownResultIndex = indexAfterRemoval(shownResultIndex, leaving);
    }
    tileNameIndex(batchResultIndex, batchNames, batchPairings);
    waitForResultWrites();
    QStringList kept = heldInputNames();
    for (const QString& name : gone)
        kept.removeAll(name);
    QStringList left;
    if (!removeResultFilesOf(door(), gone, kept, criterionSlugs(), &left))
        reportFilesLeft(QStringLiteral("Delete state"),
                        QStringLiteral("These result files of the deleted state's tiles could not be deleted:"), left);
}

void MainWidget::forgetHeightBatchResultsOfTiles(const QStringList& deletedTiles) {
    const std::vector<int> leaving =
        DeformedStates::namesLeaving(heightBatchNames, deletedTiles);
    for (int i : leaving) {
        heightPairings.forget(heightBatchNames[i]);
        heightBatchNames.removeAt(i);
        if (i < static_cast<int>(heightResultCache.size()))
            heightResultCache.erase(heightResultCache.begin() + i);
    }
    std::vector<HeightRangeEntry> ranges;
    for (HeightRangeEntry entry : heightResultRanges)
        if ((entry.index = indexAfterRemoval(entry.index, leaving)) >= 0)
            ranges.push_back(entry);
    heightResultRanges = std::move(ranges);
    tileNameIndex(heightBatchIndex, heightBatchNames, heightPairings);
    const int shown = indexAfterRemoval(shownHeightIndex, leaving);
    if (shown < 0) {
        forgetShownHeightMap();
        currentHeightBatchState = 0;
        currentHeightTileIndex = 0;
    } else {
        shownHeightIndex = shown;
    }
    if (heightBatchNavigation())
        applyBatchHeightSelection(true);
    else
        updateHeightNavBars();
}

void MainWidget::forgetTileHeightMaps(const QStringList& tiles) {
    if (!heightMosaicMode() || tiles.isEmpty())
        return;
    if (perTileMode) {
        forgetHeightBatchResultsOfTiles(tiles);
    } else {
        // Set aside while the tiles are stitched, the maps are read back from their files once Per-Tile DIC is
        // chosen again, and their pairs, kept by the intensity tiles alone, would still hold.
        QStringList names;
        for (const QString& tile : tiles)
            names << QFileInfo(tile).completeBaseName();
        for (const QString& name : names)
            heightPairings.forget(name);
        std::erase_if(otherAssemblyHeightRanges,
                      [&names](const HeightRangeEntry& entry) { return names.contains(entry.tile); });
    }
    // A map left in the folder is read back on reopening as the map of the tile's name, whatever heights it
    // was computed from.
    QStringList maps;
    for (const QString& tile : tiles)
        maps << resultFilesOf(QFileInfo(tile).completeBaseName(), {}, ResultKinds::Height);
    QStringList left;
    door().removeFiles(maps, {}, left);
    reportFilesLeft(QStringLiteral("Height maps"), QStringLiteral("These stale height maps could not be deleted:"),
                    left);
}

void MainWidget::forgetTileHeightMapsOfShiftedRows(bool reference, const QStringList& before) {
    const QStringList& after = reference ? mosaicRefTilePaths : currentMosaicDefTiles();
    int first = 0;
    while (first < before.size() && first < after.size() && before[first] == after[first])
        ++first;
    if (first == before.size() && first == after.size())
        return;
    // Height tiles stay in their rows: an intensity pair put back together in another row, by moves of both
    // lists or an addition to both, would otherwise show the rise computed from the heights of its former row.
    if (reference) {
        forgetTileHeightMaps(deformedTilesAtRows(first, std::numeric_limits<int>::max()));
        return;
    }
    // A tile taken out goes too: added again in another row, its former map would be read back as its own.
    forgetTileHeightMaps(before.mid(first) + after.mid(first));
}

QStringList MainWidget::deformedTilesAtRows(int first, int end, int state) const {
    QStringList tiles;
    for (int s = 0; s < mosaicDefTilePaths.size(); ++s) {
        const QStringList& intensity = mosaicDefTilePaths[s];
        if (state < 0 || s == state)
            for (int t = std::max(first, 0); t < std::min(end, static_cast<int>(intensity.size())); ++t)
                tiles << intensity[t];
    }
    return tiles;
}

bool MainWidget::forgetSingleImageHeightMaps(int first, int end) {
    QStringList names;
    for (int i = std::max(first, 0); i < std::min(end, static_cast<int>(deformedImages.size())); ++i)
        names << heightStateBaseName(i);
    forgetHeightResultsIn(first, end);
    QStringList maps;
    for (const QString& name : names)
        maps << resultFilesOf(name, {}, ResultKinds::Height);
    QStringList left;
    door().removeFiles(maps, {}, left);
    reportFilesLeft(QStringLiteral("Height maps"), QStringLiteral("These stale height maps could not be deleted:"),
                    left);
    return left.isEmpty();
}

void MainWidget::followImageEditInHeights(const std::vector<int>& newRow, int newCount) {
    const auto moved = [&newRow](int old) {
        return old >= 0 && old < static_cast<int>(newRow.size()) ? newRow[static_cast<size_t>(old)] : -1;
    };
    std::vector<HeightCacheEntry> cache(static_cast<size_t>(std::max(newCount, 0)));
    for (int old = 0; old < static_cast<int>(heightResultCache.size()); ++old)
        if (const int row = moved(old); row >= 0 && row < newCount)
            cache[static_cast<size_t>(row)] = std::move(heightResultCache[static_cast<size_t>(old)]);
    heightResultCache = std::move(cache);
    std::vector<HeightRangeEntry> ranges;
    for (HeightRangeEntry entry : heightResultRanges)
        if ((entry.index = moved(entry.index)) >= 0)
            ranges.push_back(entry);
    heightResultRanges = std::move(ranges);
    if (shownHeightIndex >= 0) {
        if (const int row = moved(shownHeightIndex); row >= 0) {
            shownHeightIndex = row;
            reshowHeightMapByItsNumber();
        } else {
            // The first image kept after the removed one stands where it stood.
            int place = newCount - 1;
            for (int old = shownHeightIndex + 1; old < static_cast<int>(newRow.size()); ++old)
                if (moved(old) >= 0) {
                    place = moved(old);
                    break;
                }
            forgetShownHeightMap();
            showHeightMapNear(place);
        }
    }
    updateHeightFileCountLabel();
    updateHeightTilesControls();
}

void MainWidget::showHeightMapNear(int row) {
    const int count = heightResultCount();
    if (heightMosaicMode() || heightResultShown || count <= 0)
        return;
    row = std::clamp(row, 0, count - 1);
    for (int step = 0; step < 2 * count && !heightResultShown; ++step) {
        const int candidate = step % 2 == 0 ? row + step / 2 : row - (step + 1) / 2;
        if (candidate < 0 || candidate >= count)
            continue;
        shownHeightIndex = candidate;
        reshowHeightMapByItsNumber();
    }
    if (!heightResultShown)
        forgetShownHeightMap();
}

void MainWidget::forgetHeightResultsIn(int first, int end) {
    const auto stale = [first, end](int index) { return index >= first && index < end; };
    for (int i = std::max(first, 0); i < std::min(end, static_cast<int>(heightResultCache.size())); ++i)
        heightResultCache[static_cast<std::size_t>(i)] = HeightCacheEntry();
    std::erase_if(heightResultRanges, [&](const HeightRangeEntry& entry) { return stale(entry.index); });
    if (stale(shownHeightIndex))
        forgetShownHeightMap();
}

void MainWidget::onHeightClassicRowsMoved(int first, int last, int destination) {
    if (!deformedStates.moveHeights(0, first, last, destination))
        return;
    // The moved files now pair with other images: their maps, in memory and on disk, were another pairing's.
    forgetSingleImageHeightMaps(std::min(first, destination), std::max(last + 1, destination));
    heightInputsEdited(true);
}

}  // namespace tavro::gui
