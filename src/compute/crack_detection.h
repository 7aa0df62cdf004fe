#pragma once
// Crack fields for a correlation model without a discontinuity term of its own:
// crack lines are extracted from the refined displacement field and their
// openings and angles placed on the correlation grid.

#include <cstdint>
#include <vector>

#include "core/results.h"

namespace tavro {
struct CrackLineSet;
}

namespace tavro::gui {

// The crack fields of `displacements` on its grid (NaN away from the lines;
// "Crack position φ (px)" is not produced). A grid of another size than its
// fields, or no crack found, gives the grid size with every field empty.
FractureResult detectCracks(const PixelDisplacementResult& displacements, int32_t stepX, int32_t windowSizeX);

// FractureResult field `field` at each point of `lines`: the value `map` (a
// lines.gridWidth x lines.gridHeight field of `fracture`'s) holds there, else
// the value the point's own jump gives, its normal turned to that of the
// nearest point of its line the fit measured. NaN where neither is known; the
// crack position is only ever read from the map.
std::vector<float> readAlongCrackLines(const std::vector<float>& map, const std::vector<float>& fittedAngle, int field,
                                       const CrackLineSet& lines);

} // namespace tavro::gui
