#pragma once
// How far one enriched fit stands out of the noise, judged against what each of its sides leaves measured on its own.

#include <array>
#include <cstdint>
#include <vector>

#include "core/rupture/context.h"
#include "core/rupture/fit_record.h"

namespace tavro::rupture {

// A subset of fewer samples is asked each bar in proportion to its samples.
constexpr float kFullBarSamples = 31.0f * 31.0f;

// A fit fainter still, with a jump of kFaintJumpChi2 or more (asked per sample
// below kFullBarSamples) and any smooth margin, is kept only where it lies on
// the line between two kept fits of its crack at most kBridge apart, and
// agrees with both: over 50 px of a 0.2 px opening at 21 px windows the fits
// find the crack's line within a degree and a pixel, with jumps a second-order
// warp bends into just as well.
constexpr float kFaintJumpChi2 = 16.0f;

// `samples`: the subset's pixel count; `excessScale` turns the cost excess
// over the measured noise into the excess over what the fit's sides leave.
FitGrade gradeEnrichment(const float* r, double jumpLimit, bool twinning, float samples, float excessScale);

// Where each side of fit r (at grid point `index`) is measured on its own: the
// quiet grid point nearest the normal through the centre whose subset lies
// wholly on that side, a grid step clear of the line, searched outwards by up
// to a window and along the line by up to two; -1 for none. The straddle's
// ends do not serve: a line that cuts the subset near one end often cuts that
// end's subset too, and a point beside a second crack measures its jump.
std::array<int64_t, 2> sidePoints(const StartField& field, const std::vector<char>& quiet,
                                  const PixelSearchParams& pp, int64_t index, const float* r);

// The side points of every solved fit.
std::vector<std::array<int64_t, 2>> fitSidePoints(const StartField& field, const std::vector<char>& quiet,
                                                  const PixelSearchParams& pp, const std::vector<Seed>& seeds,
                                                  const std::vector<float>& answers);

// The side points, each once and in grid order, as probes.
std::vector<Seed> sideProbes(const StartField& field, const std::vector<std::array<int64_t, 2>>& sidePoints);

// The residual energy per sample that fit r leaves if it is right: each side's
// as the continuous warp leaves it at that side's point, weighted by the
// side's share of the subset (the centre's side holds the larger one); a side
// not measured is left out, 0 when neither is. A side that moves by a fraction
// of a pixel leaves what its interpolation misses besides the noise, which on
// fine speckle with bilinear interpolation is many times the noise that the
// still side (or a whole-pixel shift) leaves.
float sideEnergy(const float* r, const std::array<int64_t, 2>& points, const std::vector<Seed>& probes,
                 const std::vector<float>& energies);

} // namespace tavro::rupture
