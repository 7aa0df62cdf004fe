#pragma once
// Points where two cracks cross, measured part by part.

#include <vector>

#include "core/rupture/context.h"
#include "core/rupture/fit_record.h"

namespace tavro::rupture {

// A crack's line near a point is drawn from its kept fits within this many
// windows: the hole a crossing at 30 degrees leaves is two windows long.
constexpr double kCrossingReach = 2.5;

// The points a crack's line passes through (within a grid step) near its
// crossing with another, without a kept fit of that crack, measured by parts
// and kept. Near: the other's line passes within a window, where its jump
// spoils the straddles the fits start from. A point both lines pass through
// takes the nearer. A kept fit whose subset the other crack cuts is measured
// by parts across its own crack's line wherever it lies; off the line, where
// its parts do not settle, it is kept no longer.
void fitCrossings(const FitContext& ctx, const OwnSideImages& images);

} // namespace tavro::rupture
