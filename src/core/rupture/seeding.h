#pragma once
// Which grid points are enriched and the warps their fits start from: straddles of the start field, the noise probes,
// and the points examined near fits round after round.

#include <vector>

#include "core/rupture/context.h"
#include "core/rupture/fit_record.h"

namespace tavro::rupture {

constexpr double kSmallestJump = 0.05;
constexpr size_t kMinProbes = 5;
constexpr double kProbeQuantile = 0.2;

Seeding seeding(const StartField& field, const PixelSearchParams& pp, const SubpixelParams& params);

// The points of rows [rowBegin, rowEnd) whose subset a crack may cut, judged by
// their neighbours, so with or without a continuous measurement of their own.
std::vector<Seed> enrichmentSeeds(const StartField& field, const PixelSearchParams& pp, const Seeding& seeding,
                                  int rowBegin, int rowEnd);

// The grid points whose straddles show no jump: what their continuous warps
// leave is a side's own residual, not a crack's misfit.
std::vector<char> quietPoints(const StartField& field, const Seeding& seeding);

// A point measured by its own continuous warp only.
Seed probeAt(const StartField& field, int i, int j);

// Points no crack disturbs (`quiet`), spread over the whole grid, whose subsets tell the noise energy.
std::vector<Seed> noiseProbes(const StartField& field, const std::vector<char>& quiet);

constexpr int kGrowRounds = 3;

// The points of rows [rowBegin, rowEnd), not seeded yet, within the reach of a
// plausible or significant fit of seeds[first..] whose straddles exceed the
// lower threshold, in the grid's order.
std::vector<Seed> seedsNearFits(const StartField& field, const PixelSearchParams& pp, const Seeding& seeding,
                                       const std::vector<Seed>& seeds, const std::vector<FitGrade>& grades,
                                       size_t first, int rowBegin, int rowEnd);

} // namespace tavro::rupture
