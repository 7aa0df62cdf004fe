// The "3D Maps" page: out-of-plane maps read from the Height folder, cached
// per state or tile, colour-mapped and inspected.
#include "gui/mainwindow/main_widget.h"

#include "compute/worker_conversions.h"
#include "gui/foundation/contrast_histogram_widget.h"
#include "gui/foundation/elided_label.h"
#include "images/field_rendering.h"
#include "images/image_io.h"
#include "gui/mainwindow/input_rules.h"
#include "gui/mainwindow/result_rendering.h"
#include "gui/mainwindow/run_async.h"
#include "gui/mainwindow/stored_results.h"
#include "gui/project/result_files.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QFileInfo>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTabWidget>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace tavro::gui {

namespace {

struct TiffLoadResult {
    bool success = false;
    std::vector<float> values;
    int32_t width = 0;
    int32_t height = 0;
    float minimum = std::numeric_limits<float>::max();
    float maximum = -std::numeric_limits<float>::max();
    QString error;
};

// Every map of ours is a float TIFF; `map` is the one judged ours, read whatever stands at `path` by now.
TiffLoadResult readHeightResult(platform::FileDescriptor map, const QString& path) {
    TiffLoadResult result;
    std::uint32_t width = 0, height = 0;
    result.success = readFloatTiff(std::move(map), path, width, height, result.values, result.error);
    if (!result.success)
        return result;
    result.width = static_cast<int32_t>(width);
    result.height = static_cast<int32_t>(height);
    for (float value : result.values) {
        if (!std::isfinite(value))
            continue;
        result.minimum = std::min(result.minimum, value);
        result.maximum = std::max(result.maximum, value);
    }
    return result;
}

QString heightValueText(float value) { return QLocale().toString(static_cast<double>(value), 'g', 6); }

} // namespace

QString MainWidget::heightStateBaseName(int index) const {
    if (heightMosaicMode())
        return DeformedStates::heightBaseName(index);
    if (index >= 0 && index < static_cast<int>(deformedImages.size())) {
        const QString base = QFileInfo(deformedImages[static_cast<size_t>(index)].path).completeBaseName();
        // An image without a file name (an assembled mosaic) would give "Height/_uz.tif".
        if (!base.isEmpty())
            return base;
    }
    return QStringLiteral("state_%1").arg(index + 1, 3, 10, QLatin1Char('0'));
}

bool MainWidget::heightBatchActive() const {
    return perTileMode && heightMosaicMode() && !heightBatchNames.isEmpty();
}

// The pair name of per-tile map `index`, which keys its file and its range; empty outside a per-tile batch.
QString MainWidget::heightBatchName(int index) const {
    return heightBatchActive() && index >= 0 && index < heightBatchNames.size() ? heightBatchNames[index] : QString();
}

QString MainWidget::heightMapInputs(int index) const {
    const QString batchName = heightBatchName(index);
    if (!batchName.isEmpty())
        return batchName;
    QString inputs = heightStateBaseName(index);
    if (heightMosaicMode())
        inputs += QLatin1Char('\n') + deformedHeightStates.value(index).join(QLatin1Char('\n'));
    else if (!deformedHeightStates.isEmpty())
        inputs += QLatin1Char('\n') + deformedHeightStates.front().value(index);
    return inputs;
}

bool MainWidget::heightBatchNavigation() const {
    return heightBatchActive() && heightBatchIndex.stateCount >= 1 && heightBatchIndex.tilesPerState >= 1;
}

int MainWidget::heightResultCount() const {
    if (heightBatchActive())
        return static_cast<int>(heightBatchNames.size());
    if (!heightMosaicMode())
        return deformedHeightStates.isEmpty() ? 0 : static_cast<int>(deformedHeightStates.front().size());
    return static_cast<int>(deformedHeightStates.size());
}

bool MainWidget::displacementGridIs(int width, int height) const {
    return shownDisplacements && shownDisplacements->gridWidth == width && shownDisplacements->gridHeight == height;
}

void MainWidget::clearHeightResults() {
    heightResultCache.clear();
    heightH0.clear();
    heightH1.clear();
    heightMapsSource = {};
    heightMapWidth = 0;
    heightMapHeight = 0;
    shownHeightWidth = 0;
    shownHeightHeight = 0;
    heightDisplayedField.clear();
    shownHeightGridWidth = 0;
    shownHeightGridHeight = 0;
    heightResultShown = false;
    heightBatchNames.clear();
    heightPairings.clear();
    heightBatchIndex = {};
    currentHeightBatchState = 0;
    currentHeightTileIndex = 0;
}

void MainWidget::storeHeightRange(int index, const HeightCacheEntry& entry, const QString& tile) {
    HeightRangeEntry range;
    range.index = index;
    range.tile = tile;
    range.minUz = entry.dataMin;
    range.maxUz = entry.dataMax;
    range.autoMin = entry.autoMin;
    range.autoMax = entry.autoMax;
    if (entry.userRange)
        range.manualUz = std::array<float, 2>{entry.displayMin, entry.displayMax};
    for (HeightRangeEntry& stored : heightResultRanges)
        if (tile.isEmpty() ? stored.index == index : stored.tile == tile) {
            stored = range;
            return;
        }
    heightResultRanges.push_back(range);
}

void MainWidget::showHeightEntry(int index, const HeightCacheEntry& entry) {
    shownHeightValues = entry.values;
    shownHeightWidth = entry.width;
    shownHeightHeight = entry.height;
    heightAutoMin = entry.autoMin;
    heightAutoMax = entry.autoMax;
    heightDisplayMin = entry.displayMin;
    heightDisplayMax = entry.displayMax;
    heightSizeDiffers = !displacementGridIs(entry.width, entry.height);
    heightResultShown = true;
    assembledHeightShown = false;
    previewedReferenceHeight.clear();
    shownHeightIndex = index;
    updateRigidShiftForShownPage();
}

int MainWidget::heightStateResultIndex(int state) const {
    if (!heightMosaicMode())
        return state;
    // A mosaic state's result is not at its position once results outlive their mosaics.
    return mosaicStateImageIndex.count(state) != 0 ? deformedStates.resultIndex(state) : -1;
}

// The shift line sits under every page: it follows the height state on the
// 3D Maps page and the displacement result everywhere else.
void MainWidget::updateRigidShiftForShownPage() {
    // Per-tile inputs are shown a pair at a time: the line tells that pair's shift, not the result page's.
    if (mainTabs && inputImagesPage && mainTabs->currentWidget() == inputImagesPage && shownInputTile() >= 0) {
        updateRigidShiftLine(shownInputPairResult(), true);
        return;
    }
    if (!mainTabs || !heightResultPage || mainTabs->currentWidget() != heightResultPage) {
        updateRigidShiftLabel(batchGridActive() ? selectedBatchEntry() : shownResultIndex);
        return;
    }
    if (!heightBatchNavigation())
        updateRigidShiftLine(heightResultShown ? heightStateResultIndex(shownHeightIndex) : -1);
}

void MainWidget::loadHeightResult(int value, bool quiet) {
    if (heightLoading) {
        pendingHeightIndex = value;
        return;
    }
    heightLoading = true;
    // Compared by the place each map went to: an edit of the list during a read can send it elsewhere, and a
    // request for the place it was read for then names another image's map.
    int last = loadHeightResultAt(value, quiet);
    while (pendingHeightIndex >= 0) {
        const int next = pendingHeightIndex;
        pendingHeightIndex = -1;
        if (next == last)
            break;
        last = loadHeightResultAt(next, quiet);
    }
    heightLoading = false;
}

int MainWidget::loadHeightResultAt(int value, bool quiet) {
    int count = heightResultCount();
    // The maps were computed from the displacements held, and wait with them for the reference they were measured
    // against.
    if (value < 0 || value >= count || !resultsOfChosenReference())
        return value;
    size_t slot = static_cast<size_t>(value);
    // A state that cannot be shown leaves the slider on the map still drawn.
    const auto stayOnShown = [this, &count] {
        if (shownHeightIndex >= 0 && shownHeightIndex < count && !heightBatchNavigation())
            setHeightSliderPosition(shownHeightIndex, count);
    };
    if (slot < heightResultCache.size() && heightResultCache[slot].valid) {
        showHeightEntry(value, heightResultCache[slot]);
    } else {
        if (appliedProjectFolder.isEmpty())
            return value;
        const QString batchName = heightBatchName(value);
        const QString base = batchName.isEmpty() ? heightStateBaseName(value) : batchName;
        const QString path = resultFilePath(appliedProjectFolder, kHeightFolder, base, QStringLiteral("_uz"));
        // A height file listed past the last image pairs with none: the name its number gives may be an image's,
        // whose map that file is.
        const bool imageless = !heightMosaicMode() && value >= static_cast<int>(deformedImages.size());
        // Only a map of ours in the folder held is read, through the descriptor it was judged on: by its path, a
        // link at its name, or the folder now at the project's former path, would show what lies there as the
        // state's map.
        auto map = std::make_shared<platform::FileDescriptor>(
            imageless ? platform::FileDescriptor() : door().openOwnFile(door().relativeOf(path)));
        if (!*map) {
            setStatus(QStringLiteral("Result not available for state %1").arg(value + 1));
            stayOnShown();
            return value;
        }
        const QString inputs = heightMapInputs(value);
        loadCancelFlag->store(false);
        const std::optional<TiffLoadResult> loaded =
            runAsyncWithUI([map, path] { return readHeightResult(std::move(*map), path); }, *loadCancelFlag,
                           statusLabel, quiet ? QString() : QStringLiteral("Loading height map %1...").arg(value + 1));
        // An image or state removed or moved while the map was read hands its place to another's map: the map read
        // goes to the place of its own inputs, or to none.
        count = heightResultCount();
        if (heightMapInputs(value) != inputs) {
            value = -1;
            for (int i = 0; i < count && value < 0; ++i)
                if (heightMapInputs(i) == inputs)
                    value = i;
            if (value < 0) {
                stayOnShown();
                return value;
            }
            slot = static_cast<size_t>(value);
        }
        if (!loaded) {
            stayOnShown();
            return value;
        }
        if (!loaded->success) {
            setStatus(QStringLiteral("Loading error: %1").arg(loaded->error));
            stayOnShown();
            return value;
        }
        HeightCacheEntry entry;
        entry.values = loaded->values;
        entry.width = loaded->width;
        entry.height = loaded->height;
        entry.dataMin = loaded->minimum;
        entry.dataMax = loaded->maximum;
        // The project file keeps each map's automatic range and, apart, a
        // range set by hand; the data range is the file's own.
        const auto stored = std::find_if(heightResultRanges.begin(), heightResultRanges.end(),
                                         [&](const HeightRangeEntry& range) { return range.index == value; });
        if (stored != heightResultRanges.end() && (stored->autoMin != 0.0f || stored->autoMax != 0.0f)) {
            entry.autoMin = entry.displayMin = stored->autoMin;
            entry.autoMax = entry.displayMax = stored->autoMax;
            if (stored->manualUz) {
                entry.displayMin = (*stored->manualUz)[0];
                entry.displayMax = (*stored->manualUz)[1];
                entry.userRange = true;
            }
            stored->minUz = entry.dataMin;
            stored->maxUz = entry.dataMax;
        } else {
            const auto [low, high] = percentileRange(entry.values, entry.dataMin, entry.dataMax);
            entry.autoMin = entry.displayMin = low;
            entry.autoMax = entry.displayMax = high;
        }
        entry.valid = true;
        entry.sizeDiffers = !displacementGridIs(entry.width, entry.height);
        if (heightResultCache.size() <= slot)
            heightResultCache.resize(slot + 1);
        heightResultCache[slot] = entry;
        showHeightEntry(value, entry);
    }
    updateHeightPreview(true, true);
    if (heightBatchNavigation()) {
        updateHeightNavBars();
        return value;
    }
    if (heightPrevButton)
        heightPrevButton->setEnabled(value >= 1);
    if (heightNextButton)
        heightNextButton->setEnabled(value < count - 1);
    const QString batchName = heightBatchName(value);
    QString name = batchName;
    if (name.isEmpty() && heightMosaicMode())
        // The map covers the state's whole mosaic, not the tile it was assembled from first.
        name = DeformedStates::mosaicBaseName(value);
    else if (name.isEmpty() && !deformedHeightStates.isEmpty() && value < deformedHeightStates.front().size())
        name = singleHeightStateName(value, QFileInfo(deformedHeightStates.front()[value]).completeBaseName());
    if (heightStepLabel)
        heightStepLabel->setText(stateStepText(batchName.isEmpty() ? QStringLiteral("State") : QStringLiteral("Tile"),
                                               value, count, name));
    return value;
}

void MainWidget::placeTileHeightRanges() {
    // A map gone from the folder moves every later map up the list: each range goes to its own map's place, and
    // one of a map that is gone goes with it. A file of an earlier version names no map, and numbered its ranges
    // by the maps it listed.
    std::vector<HeightRangeEntry> ranges;
    for (HeightRangeEntry range : heightResultRanges) {
        if (range.tile.isEmpty() && range.index >= 0 && range.index < heightBatchNames.size())
            range.tile = heightBatchNames[range.index];
        if ((range.index = static_cast<int>(heightBatchNames.indexOf(range.tile))) >= 0)
            ranges.push_back(range);
    }
    heightResultRanges = std::move(ranges);
}

void MainWidget::restoreHeightResults(ProjectLoadReport& report) {
    if (appliedProjectFolder.isEmpty())
        return;
    if (perTileMode && heightMosaicMode()) {
        heightBatchNames.clear();
        for (const QStringList& state : mosaicDefTilePaths)
            for (const QString& tile : state)
                if (const QString base = QFileInfo(tile).completeBaseName();
                    readableHeightResult(door(), base))
                    heightBatchNames << base;
        tileNameIndex(heightBatchIndex, heightBatchNames, heightPairings);
        currentHeightBatchState = 0;
        currentHeightTileIndex = 0;
        report.heightResults = static_cast<int>(heightBatchNames.size());
        if (heightBatchNames.isEmpty())
            return;
        placeTileHeightRanges();
        if (heightBatchNavigation()) {
            applyBatchHeightSelection(true);
        } else {
            setHeightSliderPosition(0, report.heightResults);
            loadHeightResult(0, true);
        }
        // Maps read back are current, as the states' are; the project says when they are not.
        outOfPlaneStale = false;
        update3DMapsTabEnabled();
        updateHeightTilesControls();
        return;
    }
    const int count = heightResultCount();
    int last = -1;
    // Only a file with an image has a map; past the last image, a number names another image's map.
    const int mapped = heightMosaicMode() ? count : std::min(count, static_cast<int>(deformedImages.size()));
    for (int i = 0; i < mapped; ++i)
        if (readableHeightResult(door(), heightStateBaseName(i))) {
            ++report.heightResults;
            last = i;
        }
    if (last < 0)
        return;
    setHeightSliderPosition(last, count);
    loadHeightResult(last, true);
    outOfPlaneStale = false;
    update3DMapsTabEnabled();
    updateHeightTilesControls();
}

// Only files still listed are read: a map is made from those. A file that cannot be read is left to the run to
// report, and a stop leaves the rest as their names say.
QStringList MainWidget::heightFilesChangedSinceMaps() {
    QStringList changed;
    for (const auto& [path, stamp] : heightInputStamps) {
        const bool listed = referenceHeightPaths.contains(path) ||
                            std::any_of(deformedHeightStates.begin(), deformedHeightStates.end(),
                                        [&path](const QStringList& state) { return state.contains(path); });
        if (!listed || stamp.isEmpty())
            continue;
        const std::optional<HeightLoadResult> loaded =
            runHeightLoad(path, QStringLiteral("Checking %1...").arg(QFileInfo(path).fileName()));
        if (!loaded)
            break;
        if (loaded->success && loaded->stamp != stamp)
            changed << QFileInfo(path).fileName();
    }
    return changed;
}

void MainWidget::updateHeightPreview(bool fitInView, bool updateHistogram) {
    // Another map, or the same one sampled otherwise: a read-out or marker taken on the map before is not this one's.
    if (updateHistogram)
        clearHeightReadout();
    const size_t expected = size_t(std::max(shownHeightWidth, 0)) * size_t(std::max(shownHeightHeight, 0));
    if (shownHeightValues.empty() || shownHeightValues.size() != expected)
        return;
    if (!std::isfinite(heightDisplayMin) || !std::isfinite(heightDisplayMax) || heightDisplayMin >= heightDisplayMax) {
        const auto [low, high] = finiteMinMax(shownHeightValues);
        if (std::isfinite(low) && std::isfinite(high) && high > low) {
            heightDisplayMin = low;
            heightDisplayMax = high;
        } else if (std::isfinite(low)) {
            // A level map: a narrow range around its one value says what it is, where [0, 1] would not.
            const float half = std::max(std::abs(low) * 1e-3f, 5e-4f);
            heightDisplayMin = low - half;
            heightDisplayMax = low + half;
        } else {
            heightDisplayMin = 0.0f;
            heightDisplayMax = 1.0f;
        }
    }
    const ResultGeometry& grid = shownResultGeometry;
    const bool gridFits = shownDisplacements && shownDisplacements->gridWidth >= 1 &&
                          shownDisplacements->gridHeight >= 1 && shownDisplacements->gridWidth <= shownHeightWidth &&
                          shownDisplacements->gridHeight <= shownHeightHeight && grid.stepX > 0 && grid.stepY > 0;
    const bool fullImage = heightSaveFullImageCheck && heightSaveFullImageCheck->isChecked();
    if (heightSizeDiffers && gridFits && !fullImage) {
        shownHeightGridWidth = shownDisplacements->gridWidth;
        shownHeightGridHeight = shownDisplacements->gridHeight;
        // A height map at another resolution than the images has the grid scaled onto it.
        const HeightGridPlacement placement =
            heightGridPlacement(grid, heightScale(shownHeightWidth, grid.imageWidth),
                                heightScale(shownHeightHeight, grid.imageHeight));
        heightDisplayedField = sampleHeightAtGrid(shownHeightValues, shownHeightWidth, shownHeightHeight,
                                                  shownHeightGridWidth, shownHeightGridHeight, placement);
    } else {
        heightDisplayedField = shownHeightValues;
        shownHeightGridWidth = shownHeightWidth;
        shownHeightGridHeight = shownHeightHeight;
    }
    // Drawn as every other result map, holes included.
    const ResultImage rendered = renderResultField(heightDisplayedField, shownHeightGridWidth, shownHeightGridHeight,
                                                   heightDisplayMin, heightDisplayMax, 0, std::nullopt);
    const QImage& image = rendered.image;
    // Image pixels per map cell, as every result view keeps it: read-out,
    // line profile and detail tiles all take this one value.
    heightPreviewScale = rendered.scale;
    if (heightView) {
        const bool fit = fitInView || heightView->image().isNull() || heightView->image().size() != image.size();
        heightView->setImageWithPyramid(image, fit);
    }
    if (heightHistogram && holdsAValue(shownHeightValues)) {
        heightHistogram->setEnabled(true);
        if (updateHistogram) {
            heightHistogram->setData(shownHeightValues, heightAutoMin, heightAutoMax);
            heightHistogram->setRange(heightDisplayMin, heightDisplayMax);
            heightHistogram->saveUnzoomedState();
        }
    }
    // A map without a single value has no range to tell: the one set above only lets it be drawn.
    const bool measured = holdsAValue(shownHeightValues);
    if (heightHistogram && !measured) {
        heightHistogram->clear();
        heightHistogram->setEnabled(false);
    }
    if (heightRangeLabel)
        heightRangeLabel->setText(measured ? QStringLiteral("Min : %1   Max : %2")
                                                 .arg(double(heightDisplayMin), 0, 'f', 4)
                                                 .arg(double(heightDisplayMax), 0, 'f', 4)
                                           : QStringLiteral("Min : \u2014    Max : \u2014"));
    for (QToolButton* button : {heightAutoButton, heightCropButton, heightResetButton, heightMarkersButton})
        if (button)
            button->setEnabled(true);
}

// A reference map is shown as soon as it is chosen, so that a wrong file is
// seen before a computation needs it. It stands outside the result cache:
// no range of it is stored, and it is drawn at its own resolution.
void MainWidget::showReferenceHeightPreview(const QString& path) {
    // A state's result keeps the view: its slider and "State k/N" caption name what is drawn.
    if (path.isEmpty() || path == previewedReferenceHeight || heightResultShown)
        return;
    loadCancelFlag->store(false);
    std::optional<HeightLoadResult> loaded = runHeightLoad(path, QString());
    const size_t cells = loaded ? size_t(std::max(loaded->width, 0)) * size_t(std::max(loaded->height, 0)) : 0;
    if (!loaded || !loaded->success || cells == 0 || loaded->heights.size() != cells) {
        // The computation reports an unreadable file; the view only stops showing another one.
        dropReferenceHeightPreview();
        return;
    }
    showHeightMapValues(std::move(loaded->heights), loaded->width, loaded->height);
    previewedReferenceHeight = path;
    // No state's map is drawn: "State — : —" would leave the map on show unnamed.
    if (heightStepLabel)
        heightStepLabel->setText(QStringLiteral("Reference height \u2014 %1").arg(QFileInfo(path).completeBaseName()));
}

void MainWidget::showHeightMapValues(std::vector<float> values, int width, int height) {
    shownHeightValues = std::move(values);
    shownHeightWidth = width;
    shownHeightHeight = height;
    const auto [low, high] = finiteMinMax(shownHeightValues);
    const auto [autoLow, autoHigh] = percentileRange(shownHeightValues, low, high);
    heightAutoMin = heightDisplayMin = autoLow;
    heightAutoMax = heightDisplayMax = autoHigh;
    heightSizeDiffers = false;
    heightResultShown = false;
    assembledHeightShown = false;
    previewedReferenceHeight.clear();
    shownHeightIndex = -1;
    updateRigidShiftForShownPage();
    updateHeightPreview(true, true);
}

// The caption names the map drawn: no state's result caption may stay over it.
void MainWidget::showAssembledHeightMap() {
    const std::size_t cells = std::size_t(std::max(heightMapWidth, 0)) * std::size_t(std::max(heightMapHeight, 0));
    if (cells == 0 || heightH0.size() != cells)
        return;
    // Maps of former inputs are shown as no state's; h1 only under the state it was assembled for.
    const HeightMapsSource now = currentHeightMapsSource();
    if (heightMapsSource.reference != now.reference) {
        forgetShownHeightMap();
        return;
    }
    const bool h1Current = heightH1.size() == cells && heightMapsSource.state == now.state &&
                           heightMapsSource.deformed == now.deformed;
    const QButtonGroup* tabs = heightMosaicMode() ? heightTabGroup : heightSegmentGroup;
    const bool reference = !tabs || tabs->checkedId() <= 0 || !h1Current;
    showHeightMapValues(reference ? heightH0 : heightH1, heightMapWidth, heightMapHeight);
    assembledHeightShown = true;
    if (heightStepLabel)
        heightStepLabel->setText(reference ? QStringLiteral("Assembled h\u2080 \u2014 Reference")
                                           : QStringLiteral("Assembled h\u2081 \u2014 Deformed %1")
                                                 .arg(currentDeformedHeightState + 1));
}

void MainWidget::dropReferenceHeightPreview() {
    if (previewedReferenceHeight.isEmpty())
        return;
    forgetShownHeightMap();
}

HeightCacheEntry* MainWidget::shownHeightEntry() {
    if (shownHeightIndex < 0 || static_cast<size_t>(shownHeightIndex) >= heightResultCache.size())
        return nullptr;
    return &heightResultCache[static_cast<size_t>(shownHeightIndex)];
}

void MainWidget::setHeightDisplayRange(float minValue, float maxValue, bool userRange) {
    heightDisplayMin = minValue;
    heightDisplayMax = maxValue;
    if (HeightCacheEntry* entry = shownHeightEntry()) {
        entry->displayMin = minValue;
        entry->displayMax = maxValue;
        entry->userRange = userRange;
        storeHeightRange(shownHeightIndex, *entry, heightBatchName(shownHeightIndex));
    }
    updateHeightPreview(false, false);
    saveRangeChange(heightHistogram);
}

void MainWidget::onHeightAutoScale() {
    setHeightDisplayRange(heightAutoMin, heightAutoMax, false);
    if (heightHistogram)
        heightHistogram->setRange(heightDisplayMin, heightDisplayMax);
}

void MainWidget::onHeightHistogramRangeEdited(float minValue, float maxValue) {
    setHeightDisplayRange(minValue, maxValue, true);
}

void MainWidget::setHeightSliderPosition(int shown, int count) {
    if (heightSlider) {
        const QSignalBlocker blocker(heightSlider);
        heightSlider->setMaximum(count - 1);
        heightSlider->setValue(shown);
        heightSlider->setEnabled(count >= 2);
    }
    if (heightPrevButton)
        heightPrevButton->setEnabled(shown >= 1);
    if (heightNextButton)
        heightNextButton->setEnabled(shown < count - 1);
}

void MainWidget::onHeightSliderChanged(int value) {
    if (!heightBatchNavigation()) {
        loadHeightResult(value, true);
        return;
    }
    if (value >= 0 && value < heightBatchIndex.stateCount) {
        currentHeightBatchState = value;
        applyBatchHeightSelection(true);
    }
}

void MainWidget::onHeightTileSliderChanged(int value) {
    if (!heightBatchNavigation())
        return;
    if (value >= 0 && value < heightBatchIndex.tilesPerState && value != currentHeightTileIndex) {
        currentHeightTileIndex = value;
        applyBatchHeightSelection(true);
    }
}

void MainWidget::applyBatchHeightSelection(bool quiet) {
    const int S = heightBatchIndex.stateCount;
    const int T = heightBatchIndex.tilesPerState;
    currentHeightTileIndex = std::clamp(currentHeightTileIndex, 0, std::max(T - 1, 0));
    const int at = currentHeightBatchState * T + currentHeightTileIndex;
    const bool inRange = currentHeightBatchState >= 0 && currentHeightBatchState < S && currentHeightTileIndex < T &&
                         at < heightBatchIndex.table.size();
    if (inRange && heightBatchIndex.table[at] >= 0) {
        const int index = heightBatchIndex.table[at];
        loadHeightResult(index, quiet);
        // A line saying another place has no map must not stay over this place's map.
        if (statusLabel && statusLabel->fullText().startsWith(QStringLiteral("No height map for state")) &&
            index < heightBatchNames.size())
            setStatus(QStringLiteral("Height map loaded: %1 (%2/%3)")
                          .arg(heightBatchNames[index])
                          .arg(currentHeightTileIndex + 1)
                          .arg(T));
    } else {
        // The place has no map: the one drawn before, its range and reading are another pair's.
        forgetShownHeightMap();
        setStatus(QStringLiteral("No height map for state %1, tile %2")
                      .arg(currentHeightBatchState + 1)
                      .arg(currentHeightTileIndex + 1));
    }
    updateHeightNavBars();
}

void MainWidget::updateHeightNavBars() {
    if (!heightBatchNavigation()) {
        updateTileNavigator(heightTileNavigator, 0, 0, QString());
        return;
    }
    const int S = heightBatchIndex.stateCount;
    const int T = heightBatchIndex.tilesPerState;
    currentHeightBatchState = std::clamp(currentHeightBatchState, 0, std::max(S - 1, 0));
    setHeightSliderPosition(currentHeightBatchState, S);
    const int at = currentHeightBatchState * T + currentHeightTileIndex;
    QString name;
    if (at >= 0 && at < heightBatchIndex.table.size()) {
        const int index = heightBatchIndex.table[at];
        if (index >= 0 && index < heightBatchNames.size())
            name = heightBatchNames[index];
    }
    updateTileNavigator(heightTileNavigator, currentHeightTileIndex, T, name);
    if (heightStepLabel)
        heightStepLabel->setText(stateStepText(QStringLiteral("State"), currentHeightBatchState, S, QString()));
}

std::optional<ImageViewWidget::InspectValue> MainWidget::heightInspectValue(const QPoint& pixel) const {
    if (heightDisplayedField.empty() || shownHeightGridWidth < 1 || shownHeightGridHeight < 1)
        return std::nullopt;
    const std::optional<QPoint> cell =
        resultCellAt(pixel, heightPreviewScale, QPoint(), shownHeightGridWidth, shownHeightGridHeight);
    if (!cell)
        return std::nullopt;
    const int x = cell->x();
    const int y = cell->y();
    const float value = heightDisplayedField[size_t(y) * size_t(shownHeightGridWidth) + size_t(x)];
    if (!std::isfinite(value))
        return std::nullopt;
    const QString text = heightValueText(value);
    ImageViewWidget::InspectValue out;
    // Heights keep the unit of their files, which the program does not know.
    out.label = QStringLiteral("w(%1, %2) = %3").arg(x).arg(y).arg(text);
    out.status = QStringLiteral("w : %1  (x=%2, y=%3)").arg(text).arg(x).arg(y);
    return out;
}

ImageViewWidget::LineProfile MainWidget::heightLineProfile(const QPointF& start, const QPointF& end) const {
    ImageViewWidget::LineProfile out;
    if (!heightResultShown || heightDisplayedField.empty() || shownHeightGridWidth < 1 || shownHeightGridHeight < 1)
        return out;
    double length = 0.0;
    out.values = sampleLineProfile(heightDisplayedField, shownHeightGridWidth, shownHeightGridHeight,
                                   heightPreviewScale, QPoint(), start, end, length);
    if (out.values.empty())
        return out;
    out.length = length;
    out.label = QStringLiteral("w");
    out.valid = true;
    return out;
}

}  // namespace tavro::gui
