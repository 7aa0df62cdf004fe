#pragma once
// Where a crack ends: short cracks, the fan of lines at a tip, and fits past the tip.

#include <vector>

#include "core/rupture/context.h"
#include "core/rupture/fit_record.h"
#include "core/rupture/subset_models.h"

namespace tavro::rupture {

constexpr double kTipJumpShare = 0.6;

void dropShortCracks(const SeedGrid& grid, const std::vector<float>& answers, std::vector<char>& kept,
                     const PixelSearchParams& pp);

void trimTipFans(const SeedGrid& grid, const std::vector<float>& answers, std::vector<char>& kept,
                 const PixelSearchParams& pp, int gridWidth, int gridHeight);

void trimPastTips(BlurredSubsets& subsets, const SeedGrid& grid, const std::vector<float>& answers,
                  std::vector<char>& kept, const PixelSearchParams& pp);

} // namespace tavro::rupture
