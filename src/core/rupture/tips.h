#pragma once
// Where a crack ends: short cracks, the fan of lines at a tip, and fits past the tip.

#include <vector>

#include "core/rupture/context.h"
#include "core/rupture/fit_record.h"
#include "core/rupture/subset_models.h"

namespace tavro::rupture {

constexpr double kTipJumpShare = 0.6;

void dropShortCracks(const FitContext& ctx);

void trimTipFans(const FitContext& ctx);

void trimPastTips(const FitContext& ctx, BlurredSubsets& subsets);

} // namespace tavro::rupture
