#pragma once
// Cracks between the grid's outermost points and the image's edge, which no straddle sees and no fit passes through the
// middle of.

#include <string>
#include <vector>

#include "core/rupture/context.h"
#include "core/rupture/fit_record.h"
#include "core/rupture/outputs.h"
#include "core/rupture/seeding.h"

namespace tavro::rupture {

// The seed of an outermost point that departs from the field inside by more
// than the straddles' threshold and than its own straddle (along the edge,
// where the crack smears its neighbours as unevenly as the speckle in its strip
// varies) says: its own side is the extrapolated field, the other that plus
// the jump its departure suggests.
bool borderSeed(const StartField& field, const PixelSearchParams& pp, const Seeding& seeding, int i, int j,
              double straddleExcess, Seed& seed);

// Which fits' lines pass outside the grid, between its outermost points and
// the image's edge: no grid point lies on such a crack to fit it through the
// middle of its subset, so it needs no central fits. Only lines within
// kSameAngle of an edge's direction count: one that crosses the edge runs
// through the grid too.
std::vector<char> borderCrackFits(const FitContext& ctx);

void keepBorderCracks(const FitContext& ctx);

// A crack beside the image's edge, beyond the grid's outermost points, cuts
// only thin strips off their subsets, and where the speckle leaves a strip
// little contrast its fits fail or fall short of the bars: a stretch of it goes
// unkept, its points smeared, and no kept fit lies beyond the stretch for the
// line to bridge to. Its line runs on kBridge px past each of its kept fits:
// points it cuts there without a kept fit of their own, and not yet measured
// on their own side (`measured`, of the band's points), are measured so, clear
// of the line by kRunClearance more for the error in its run, or are NaN.
bool measureBorderCrackRuns(const FitContext& ctx, const Outputs& o, const OwnSideImages& images,
                            const std::vector<char>& measured, std::string& error);

void judgeBorderPoints(const FitContext& ctx, const Outputs& o, const StartField& field, const Seeding& seeding,
                       const OwnSideImages& images);

} // namespace tavro::rupture
