/*
 * Turns a computation result into the range entry kept in the project file's result cache and
 * back, and decides which grid a reopened result lies on. resultCacheEntry stores each component's
 * data range, its automatic display range, the manual ranges only where they were set by hand, the
 * rigid shift, the grid geometry and the input stamps. applyResultCacheEntry writes them back,
 * setting every current range to the automatic one before any manual range replaces it.
 * knownResultGrid keeps a recorded geometry, or rebuilds one from the controls only when the grid
 * they place has the field's size.
 */
#include "gui/mainwindow/result_cache.h"

#include "core/driver_support.h"

#include <algorithm>
#include <cmath>

namespace tavro::gui {

namespace {

// Validated at the source: a display range that is not finite would be
// written as null and read back as 0.
float finite(float value) { return std::isfinite(value) ? value : 0.0f; }

// Element-wise form of finite for the fixed-size per-component arrays, e.g. {1, NaN, inf} becomes
// {1, 0, 0}.
template <std::size_t N>
std::array<float, N> finite(const std::array<float, N>& values) {
    std::array<float, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = finite(values[i]);
    return out;
}

// Only components flagged manual get a {low, high} pair, each bound passed through finite; the
// others stay empty, so on reopening they start from their automatic range.
template <std::size_t N>
std::array<std::optional<std::array<float, 2>>, N> manualRanges(const std::array<bool, N>& manual,
                                                                const std::array<float, N>& low,
                                                                const std::array<float, N>& high) {
    std::array<std::optional<std::array<float, 2>>, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        if (manual[i])
            out[i] = std::array<float, 2>{finite(low[i]), finite(high[i])};
    return out;
}

// Inverse of manualRanges: each component with a stored pair gets its low and high and is marked
// manual; a component without one keeps the low, high and flag already there, which
// applyResultCacheEntry has just set to the automatic range.
template <std::size_t N>
void applyManualRanges(const std::array<std::optional<std::array<float, 2>>, N>& ranges, std::array<bool, N>& manual,
                       std::array<float, N>& low, std::array<float, N>& high) {
    for (std::size_t i = 0; i < N; ++i)
        if (ranges[i]) {
            low[i] = (*ranges[i])[0], high[i] = (*ranges[i])[1];
            manual[i] = true;
        }
}

}  // namespace

// The file keeps each component's data range and automatic display range, and
// the ranges set by hand; any other current range starts from the automatic
// one when the project reopens.
ResultRangeEntry resultCacheEntry(int index, const ComputationResult& result) {
    ResultRangeEntry entry;
    entry.index = index;
    // The names cross: the entry's min/max hold the result's data range (autoMin/autoMax), and the
    // entry's autoMin/autoMax hold the percentile display range; applyResultCacheEntry reads them
    // back with the same mapping.
    entry.minUx = finite(result.autoMinUx), entry.maxUx = finite(result.autoMaxUx);
    entry.autoMinUx = finite(result.display.percentileMinUx), entry.autoMaxUx = finite(result.display.percentileMaxUx);
    entry.minUy = finite(result.autoMinUy), entry.maxUy = finite(result.autoMaxUy);
    entry.autoMinUy = finite(result.display.percentileMinUy), entry.autoMaxUy = finite(result.display.percentileMaxUy);
    entry.rigidShift = std::array<float, 2>{finite(result.rigid.shiftX), finite(result.rigid.shiftY)};
    // The current range is stored only when it was set by hand; any other current range is rebuilt
    // from the automatic one.
    if (result.display.manualUx)
        entry.manualUx = std::array<float, 2>{finite(result.minUx), finite(result.maxUx)};
    if (result.display.manualUy)
        entry.manualUy = std::array<float, 2>{finite(result.minUy), finite(result.maxUy)};
    entry.hasStrain = result.hasStrain;
    if (result.hasStrain)
        entry.strainKernel = result.strainKernel;
    entry.strainMin = finite(result.strainAutoMin), entry.strainMax = finite(result.strainAutoMax);
    entry.strainAutoMin = finite(result.display.strainPercentileMin);
    entry.strainAutoMax = finite(result.display.strainPercentileMax);
    entry.manualStrain = manualRanges(result.display.strainManual, result.strainMin, result.strainMax);
    // A criterion's range is kept only when it is flagged manual and both of its bounds are
    // present; a criterion missing either bound gets no entry.
    for (const auto& [name, manual] : result.display.criterionManual) {
        const auto low = result.display.criterionDisplayMin.find(name);
        const auto high = result.display.criterionDisplayMax.find(name);
        if (manual && low != result.display.criterionDisplayMin.end() &&
            high != result.display.criterionDisplayMax.end())
            entry.manualCriteria[name] = {finite(low->second), finite(high->second)};
    }
    entry.hasFracture = result.hasFracture;
    entry.fractureMin = finite(result.fractureAutoMin), entry.fractureMax = finite(result.fractureAutoMax);
    entry.fractureAutoMin = finite(result.display.fracturePercentileMin);
    entry.fractureAutoMax = finite(result.display.fracturePercentileMax);
    entry.manualFracture = manualRanges(result.display.fractureManual, result.fractureMin, result.fractureMax);
    if (result.geometry.isSet())
        entry.geometry = result.geometry;
    // The files under its names are another result's: with its own stamps they would reopen as its.
    entry.imageStamp = result.display.formerFilesKept ? kStampOfNoInput : result.inputStamp;
    entry.tilesStamp = result.display.formerFilesKept ? kStampOfNoInput : result.tilesStamp;
    return entry;
}

// Order matters: each current range is first set to the automatic one and only then replaced by a
// manual range the entry holds, so swapping the steps would lose the manual ranges. Strain ranges,
// criteria and fracture ranges are applied only when the entry says the result has them, and the
// has- and manual flags are only ever set to true here.
void applyResultCacheEntry(const ResultRangeEntry& entry, ComputationResult& result) {
    result.autoMinUx = entry.minUx, result.autoMaxUx = entry.maxUx;
    result.display.percentileMinUx = result.minUx = entry.autoMinUx;
    result.display.percentileMaxUx = result.maxUx = entry.autoMaxUx;
    result.autoMinUy = entry.minUy, result.autoMaxUy = entry.maxUy;
    result.display.percentileMinUy = result.minUy = entry.autoMinUy;
    result.display.percentileMaxUy = result.maxUy = entry.autoMaxUy;
    // A result restored from an entry counts as having a known rigid shift, and fromProjectEntry
    // makes resultWorthAnEntry keep giving it an entry.
    result.display.rigidShiftUnknown = false;
    result.display.fromProjectEntry = true;
    if (entry.manualUx) {
        result.minUx = (*entry.manualUx)[0], result.maxUx = (*entry.manualUx)[1];
        result.display.manualUx = true;
    }
    if (entry.manualUy) {
        result.minUy = (*entry.manualUy)[0], result.maxUy = (*entry.manualUy)[1];
        result.display.manualUy = true;
    }
    if (entry.rigidShift) {
        result.rigid.shiftX = (*entry.rigidShift)[0];
        result.rigid.shiftY = (*entry.rigidShift)[1];
    }
    if (entry.hasStrain) {
        result.hasStrain = true;
        result.strainKernel = entry.strainKernel;
        result.strainAutoMin = entry.strainMin, result.strainAutoMax = entry.strainMax;
        result.display.strainPercentileMin = result.strainMin = entry.strainAutoMin;
        result.display.strainPercentileMax = result.strainMax = entry.strainAutoMax;
        applyManualRanges(entry.manualStrain, result.display.strainManual, result.strainMin, result.strainMax);
        for (const auto& [name, range] : entry.manualCriteria) {
            result.display.criterionDisplayMin[name] = range[0];
            result.display.criterionDisplayMax[name] = range[1];
            result.display.criterionManual[name] = true;
        }
    }
    if (entry.hasFracture) {
        result.hasFracture = true;
        result.fractureAutoMin = entry.fractureMin, result.fractureAutoMax = entry.fractureMax;
        result.display.fracturePercentileMin = result.fractureMin = entry.fractureAutoMin;
        result.display.fracturePercentileMax = result.fractureMax = entry.fractureAutoMax;
        applyManualRanges(entry.manualFracture, result.display.fractureManual, result.fractureMin, result.fractureMax);
    }
    if (entry.geometry)
        result.geometry = *entry.geometry;
    // Stamps come back as stored, so a kStampOfNoInput written for kept former files again marks
    // the result's input as changed.
    result.inputStamp = entry.imageStamp;
    result.tilesStamp = entry.tilesStamp;
}

}  // namespace tavro::gui

namespace tavro::gui {

// A recorded geometry wins outright. Otherwise the controls' window, step (at least 1) and margins
// are placed on the ROI, and the result is accepted only when that grid has exactly gridWidth x
// gridHeight points: a 50x40 field against a placed 49x40 grid is refused with a message naming
// both sizes, and a failed placement shows 0×0.
std::optional<ResultGeometry> knownResultGrid(const ResultGeometry& recorded, int gridWidth, int gridHeight,
                                              const ResultGeometry& controls, QString& refusal) {
    if (recorded.isSet())
        return recorded;
    PixelSearchParams search;
    search.windowSizeX = controls.windowSizeX;
    search.windowSizeY = controls.windowSizeY;
    search.stepX = std::max(controls.stepX, 1);
    search.stepY = std::max(controls.stepY, 1);
    // maxU takes the Y margin and maxV the X margin, the same order in which the writer passes
    // marginY then marginX to expandGridToImage.
    search.maxU = controls.marginY;
    search.maxV = controls.marginX;
    tavro::detail::SearchGrid grid;
    const bool placed =
        tavro::detail::searchGrid(ImageSize{controls.roi.width(), controls.roi.height()}, search, grid) == nullptr;
    if (!placed || grid.width != gridWidth || grid.height != gridHeight) {
        refusal = QStringLiteral("the project file holds no grid record for it, and its field (%1\u00d7%2 points) "
                                 "is not on the grid of the current spacing (%3\u00d7%4 points)")
                      .arg(gridWidth)
                      .arg(gridHeight)
                      .arg(placed ? grid.width : 0)
                      .arg(placed ? grid.height : 0);
        return std::nullopt;
    }
    // The controls' geometry is taken whole, with only the grid size filled in from the placed
    // grid.
    ResultGeometry g = controls;
    g.gridWidth = grid.width;
    g.gridHeight = grid.height;
    return g;
}

}  // namespace tavro::gui
