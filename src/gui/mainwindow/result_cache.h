#pragma once
// A result's entry in the project file's result cache: the ranges, the rigid
// shift and the grid geometry that survive when the result leaves memory.

#include "compute/computation_types.h"
#include "gui/project/project_parameters.h"

namespace tavro::gui {

ResultRangeEntry resultCacheEntry(int index, const ComputationResult& result);

// A content stamp no input has, stamps being digests: files recorded with it
// are taken for results of inputs changed since, by this version and earlier
// ones alike.
inline const QByteArray kStampOfNoInput = QByteArrayLiteral("0");

// The grid a result lies on. A result that came without its grid record (an
// older or hand-edited project file) is taken on the controls' grid only when
// that grid has the size of its field: on another spacing every strain would
// be scaled by the ratio of the steps. None, with the reason, otherwise.
std::optional<ResultGeometry> knownResultGrid(const ResultGeometry& recorded, int gridWidth, int gridHeight,
                                              const ResultGeometry& controls, QString& refusal);
void applyResultCacheEntry(const ResultRangeEntry& entry, ComputationResult& result);

// Whether the entry holds displacement ranges worth keeping in the file: all
// four at zero is what a result that was never measured leaves.
inline bool holdsDisplacementRanges(const ResultRangeEntry& e) {
    return e.autoMinUx != 0.0f || e.autoMaxUx != 0.0f || e.autoMinUy != 0.0f || e.autoMaxUy != 0.0f;
}

// Whether a result has an entry of its own in the file: every result that was
// measured does, a field of zeros (a whole-pixel move once its rigid shift is
// out) included, or it would reopen without its rigid shift; so does one read
// from an entry, whose pixels and grid record may be out of memory or lost.
// An unknown shift is left out, as an entry would read back as a known one;
// but files of another result under its names are told only by an entry.
inline bool resultWorthAnEntry(const ComputationResult& result) {
    if (result.display.formerFilesKept)
        return true;
    if (result.display.rigidShiftUnknown)
        return false;
    return result.display.fromProjectEntry || (result.displacements && !result.displacements->dispX.empty()) ||
           result.geometry.isSet() || holdsDisplacementRanges(resultCacheEntry(0, result));
}

}  // namespace tavro::gui
