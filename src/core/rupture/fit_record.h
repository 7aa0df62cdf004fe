#pragma once
// What the host reads of one enriched fit, and how two fits are told to belong to one crack.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/rupture_kernel.h"
#include "core/rupture_subpixel.h"

namespace tavro::rupture {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Radians per degree: the fits give their lines' angles in degrees.
constexpr double kDegree = 3.14159265358979 / 180.0;

// A median absolute deviation times this is the standard deviation of
// Gaussian errors; a median of n values scatters kMedianError times as much as
// their mean.
constexpr double kMadToSigma = 1.4826;
constexpr double kMedianError = 1.2533;
static_assert(float(kMadToSigma) == 1.4826f, "the float scatter of the side gradients uses the same factor");

// Two fits describe one crack when their angles lie within kSameAngle degrees,
// their jumps within kSameJump of the larger one plus kSameJumpSlack px, and
// their lines within kSameLine px of each other at the point. A fit is kept
// only with a grid neighbour of the same crack: a crack runs through several
// subsets, and a lone fit is most often a systematic misfit at a subset's edge
// that a spurious line absorbed.
constexpr double kSameAngle = 10.0;
constexpr double kSameJump = 0.35;
constexpr double kSameJumpSlack = 0.1;
constexpr double kSameLine = 2.0;

using Warp = std::array<float, detail::kWarpFloats>;

// Seed k's fit among `answers`, kResultFloats values a seed.
inline const float* fitAt(const std::vector<float>& answers, size_t k) {
    return answers.data() + k * detail::kResultFloats;
}
inline float* fitAt(std::vector<float>& answers, size_t k) { return answers.data() + k * detail::kResultFloats; }

// One fit's values by name (rupture_kernel.h says what each holds); on a
// fit that may be written, a reference to the value.
inline const float* fitWarp(const float* r) { return r + detail::kResultWarp; }
inline float* fitWarp(float* r) { return r + detail::kResultWarp; }
// Each side's displacement extrapolated to the centre, (u, v).
inline const float* fitMinus(const float* r) { return r + detail::kResultMinusU; }
inline const float* fitPlus(const float* r) { return r + detail::kResultPlusU; }
inline float fitAngle(const float* r) { return r[detail::kResultAngle]; }
inline float& fitAngle(float* r) { return r[detail::kResultAngle]; }
inline float fitPosition(const float* r) { return r[detail::kResultPosition]; }
inline float& fitPosition(float* r) { return r[detail::kResultPosition]; }
inline float fitJumpX(const float* r) { return r[detail::kResultJumpX]; }
inline float& fitJumpX(float* r) { return r[detail::kResultJumpX]; }
inline float fitJumpY(const float* r) { return r[detail::kResultJumpY]; }
inline float& fitJumpY(float* r) { return r[detail::kResultJumpY]; }
inline float fitMinusU(const float* r) { return r[detail::kResultMinusU]; }
inline float& fitMinusU(float* r) { return r[detail::kResultMinusU]; }
inline float fitMinusV(const float* r) { return r[detail::kResultMinusV]; }
inline float& fitMinusV(float* r) { return r[detail::kResultMinusV]; }
inline float fitPlusU(const float* r) { return r[detail::kResultPlusU]; }
inline float& fitPlusU(float* r) { return r[detail::kResultPlusU]; }
inline float fitPlusV(const float* r) { return r[detail::kResultPlusV]; }
inline float& fitPlusV(float* r) { return r[detail::kResultPlusV]; }
inline float fitEnrichedCost(const float* r) { return r[detail::kResultEnrichedCost]; }
inline float& fitEnrichedCost(float* r) { return r[detail::kResultEnrichedCost]; }
inline float fitContinuousCost(const float* r) { return r[detail::kResultContinuousCost]; }
inline float& fitContinuousCost(float* r) { return r[detail::kResultContinuousCost]; }
inline float fitJumpChi2(const float* r) { return r[detail::kResultJumpChi2]; }
inline float& fitJumpChi2(float* r) { return r[detail::kResultJumpChi2]; }
inline float fitSmoothChi2(const float* r) { return r[detail::kResultSmoothChi2]; }
inline float& fitSmoothChi2(float* r) { return r[detail::kResultSmoothChi2]; }
inline float fitSideFraction(const float* r) { return r[detail::kResultSideFraction]; }
inline float& fitSideFraction(float* r) { return r[detail::kResultSideFraction]; }
inline float fitNoiseEnergy(const float* r) { return r[detail::kResultNoiseEnergy]; }
inline float& fitNoiseEnergy(float* r) { return r[detail::kResultNoiseEnergy]; }
inline float fitStatus(const float* r) { return r[detail::kResultStatus]; }
inline float& fitStatus(float* r) { return r[detail::kResultStatus]; }
inline float fitCostExcess(const float* r) { return r[detail::kResultCostExcess]; }
inline float& fitCostExcess(float* r) { return r[detail::kResultCostExcess]; }
inline float fitUnsettledStep(const float* r) { return r[detail::kResultUnsettledStep]; }
inline float& fitUnsettledStep(float* r) { return r[detail::kResultUnsettledStep]; }
inline float fitFairCostShare(const float* r) { return r[detail::kResultFairCostShare]; }
inline float& fitFairCostShare(float* r) { return r[detail::kResultFairCostShare]; }

// Largest displacement difference between two warps over a subset of half
// sizes (hx, hy): an affine difference is largest at a corner.
double warpDistance(const float* a, const float* b, double hx, double hy);

struct Seed {
    int64_t index;
    std::array<float, detail::kSeedFloats> warps;
};

// How far an enriched fit stands out of the noise: significant fits start a
// crack; plausible ones only extend a crack that significant ones started,
// faint ones only fill a gap between two of its kept fits, and weak ones only
// carry a kept crack on along its line.
enum class FitGrade : char { None, Weak, Faint, Plausible, Significant };

// What tells two fits of one crack apart: the line's angle (degrees), the jump
// and the line's offset from the point (phi).
struct CrackFit {
    double angle, jumpX, jumpY, position;
};

CrackFit fitOf(const float* r);

// Whether the fits a and b turn and jump alike, wherever their lines lie: the
// sign that turns b's normal towards a's (angles near +-90 describe nearly the
// same line with opposite normals), 0 when they do not.
double alike(const CrackFit& a, const CrackFit& b);

// Whether the fits a (at the origin) and b (at (dx, dy) px from it) describe the same crack.
bool sameCrack(const CrackFit& a, const CrackFit& b, double dx, double dy);

// The median of `values`, which it reorders; 0 if there are none.
float medianOf(std::vector<float>& values);

// How far across its line fit r's crack reaches into a subset: half the
// window's extent along the normal, and the jump beyond.
double crackReach(const float* r, const PixelSearchParams& pp);

double median(std::vector<double>& values);

} // namespace tavro::rupture
