#include "core/rupture/grading.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/point_validity.h"
#include "core/rupture/seeding.h"

namespace tavro::rupture {

namespace {

// An enriched fit is kept when it explains the subset better than the
// continuous warp and leaves at most kCostExcess times what the measured noise
// alone would (a line that missed the crack's gap leaves far more), its jump
// stands out of the noise (Mahalanobis distance from zero squared, kJumpChi2)
// and lies between kSmallestJump and twice the jump limit, it explains the
// subset better than a smooth second-order warp by a margin that noise would
// not give (kSmoothChi2), and its smaller side holds kSideFraction of the
// subset (kTwinSideFraction when twinning, where that side's own gradients
// carry its warp to the line). The smooth margin is low: a real jump of 0.3 px
// cut 10 px from the centre of a 25 px window passes it only by 15 to 30 (the
// second-order warp bends into the strip). A wave of about two windows'
// period, which that warp follows poorly, passes it too, with jumps of a few
// tenths at 6 to 10 standard deviations: kJumpChi2 stops the weaker ones and
// kSplitCost the others. Below kFullBarSamples samples both margins are asked
// in proportion to the samples: a jump's margins shrink with the subset, and a
// wave imitates a jump the less, the smaller the share of its period that the
// subset spans.
constexpr float kCostExcess = 4.0f;
constexpr float kJumpChi2 = 64.0f;
constexpr float kSmoothChi2 = 15.0f;
constexpr float kSideFraction = 0.05f;
constexpr float kTwinSideFraction = 0.15f;

// A line that cuts only a corner or an edge strip off the subset (down to
// kThinSideFraction of it; the crack lies 9 to 12 px from the centre of a
// 25 px window) is kept when it leaves at most kThinSideCost of the continuous
// warp's cost: there the continuous warp smears the jump over the point, and a
// real jump of 0.3 px across the strip lowers the cost by 15 % or more.
constexpr float kThinSideFraction = 0.01f;
constexpr float kThinSideCost = 0.85f;

// A line that splits the subset (kSplitSideFraction or more on its smaller
// side) must leave at most kSplitCost of the continuous warp's cost: there a
// real jump of 0.3 px leaves at most 0.7 of it, while a line that imitates the
// bend of a wave of two windows' period leaves 0.76 or more.
constexpr float kSplitSideFraction = 0.2f;
constexpr float kSplitCost = 0.75f;

// ... unless its jump stands far out of the noise and a smooth second-order
// warp explains at most half of it: a small jump cut through a large subset
// (0.2 px across 61 px) leaves 0.75 to 0.9 of the continuous cost, as noise
// there outweighs the jump's misfit, yet its jump and smooth margins mostly
// exceed 500; a wave of two windows' period imitates a jump at 250 (31 px
// windows) to 450 (61 px), at a few points of its flanks that the crack-size
// check below drops. Both margins grow with the samples the subset holds, so
// the bar is set per sample (kStrongJumpChi2 for kStrongSamples of them):
// fixed, it kept the same 0.2 px opening at 61 px and dropped it at 31 px and
// below, where its jump margins mostly lie between 70 and 250 (31 px) and
// between 17 and 125 (21 px).
constexpr float kStrongJumpChi2 = 500.0f;
constexpr float kStrongSamples = 61.0f * 61.0f;
constexpr float kStrongSmoothShare = 0.5f;

// A fit that misses those bars yet explains the subset better than both the
// continuous and the smooth second-order warp, with a jump of kPlausibleJumpChi2
// or more (asked per sample below kFullBarSamples, as the bars above), extends
// a crack that a neighbour it agrees with belongs to: a 0.2 px opening at 21
// to 31 px windows gives such fits along most of its length, between the
// stretches whose speckle makes its fits significant. A smooth field has no
// significant crack for them to extend.
constexpr float kPlausibleJumpChi2 = 25.0f;

// A weak fit, with a jump of kWeakJumpChi2 or more (asked per sample as the
// others), or one with such a jump that leaves more than kCostExcess times
// the noise, only carries a kept crack on along the crack's own line.
constexpr float kWeakJumpChi2 = 6.0f;

// The enriched fit as a measurement: its samples correlate with the reference
// as a continuous point's must (the cost sums 2 - 2 ZNCC over one group, or
// over each side's when twinning) and its last fit converged.
bool enrichedMeasurement(const float* r, bool twinning) {
    const float groups = twinning ? 2.0f : 1.0f;
    const float correlation = 1.0f - fitEnrichedCost(r) / (2.0f * groups);
    return correlation >= detail::kMinCorrelation && fitUnsettledStep(r) <= detail::kSettledStep;
}

} // namespace

FitGrade gradeEnrichment(const float* r, double jumpLimit, bool twinning, float samples, float excessScale) {
    const float jump = std::hypot(fitJumpX(r), fitJumpY(r));
    const float costShare = fitFairCostShare(r);
    const bool clearlyBetter = costShare <= kThinSideCost;
    const float jumpChi2 = fitJumpChi2(r);
    const float smoothChi2 = fitSmoothChi2(r);
    const bool strong = jumpChi2 >= kStrongJumpChi2 * samples / kStrongSamples &&
                        smoothChi2 >= kStrongSmoothShare * jumpChi2;
    const bool split = fitSideFraction(r) >= kSplitSideFraction && !strong;
    const float smallestSide = twinning ? kTwinSideFraction : (clearlyBetter ? kThinSideFraction : kSideFraction);
    const bool sound = fitStatus(r) == detail::kStatusSolved && jump >= float(kSmallestJump) &&
                       jump <= float(2.0 * jumpLimit) && costShare < 1.0f &&
                       fitSideFraction(r) >= smallestSide &&
                       enrichedMeasurement(r, twinning) &&
                       std::all_of(r, r + detail::kResultPlusV + 1, [](float x) { return std::isfinite(x); });
    if (!sound) return FitGrade::None;
    const float bar = std::min(1.0f, samples / kFullBarSamples);
    if (fitCostExcess(r) * excessScale > kCostExcess)
        return jumpChi2 >= bar * kWeakJumpChi2 ? FitGrade::Weak : FitGrade::None;
    if (costShare < (split ? kSplitCost : 1.0f) && jumpChi2 >= bar * kJumpChi2 &&
        smoothChi2 >= bar * kSmoothChi2)
        return FitGrade::Significant;
    if (jumpChi2 >= bar * kPlausibleJumpChi2 && smoothChi2 >= 0.0f)
        return FitGrade::Plausible;
    if (jumpChi2 >= bar * kFaintJumpChi2) return FitGrade::Faint;
    return jumpChi2 >= bar * kWeakJumpChi2 ? FitGrade::Weak : FitGrade::None;
}

std::array<int64_t, 2> sidePoints(const StartField& field, const std::vector<char>& quiet,
                                  const PixelSearchParams& pp, int64_t index, const float* r) {
    std::array<int64_t, 2> points{-1, -1};
    const double nx = std::sin(fitAngle(r) * kDegree), ny = std::cos(fitAngle(r) * kDegree);
    const double phi = fitPosition(r);
    if (!std::isfinite(nx) || !std::isfinite(ny) || !std::isfinite(phi)) return points;
    const double reach = pp.windowSizeX / 2 * std::abs(nx) + pp.windowSizeY / 2 * std::abs(ny);
    const double clear = reach + std::max(pp.stepX, pp.stepY);
    // Steps of a sixteenth of a window at the finest, however fine the grid.
    const double stride = std::max<double>(std::min(pp.stepX, pp.stepY), std::max(pp.windowSizeX, pp.windowSizeY) / 16);
    const double farthest = pp.windowSizeX + pp.windowSizeY;
    const double x0 = double(index % field.width()) * pp.stepX, y0 = double(index / field.width()) * pp.stepY;
    const double deepest = clear + std::max(pp.windowSizeX, pp.windowSizeY);
    for (int side = 0; side < 2; ++side) {
        const double sign = side == 1 ? 1.0 : -1.0;
        for (double out = clear; out <= deepest && points[size_t(side)] < 0; out += stride)
            for (double t = 0.0; t <= farthest && points[size_t(side)] < 0; t += stride)
                for (const double along : {t, -t}) {
                    const double across = phi + sign * out;
                    const int i = int(std::lround((x0 + across * nx + along * ny) / pp.stepX));
                    const int j = int(std::lround((y0 + across * ny - along * nx) / pp.stepY));
                    const double d = nx * (double(i) * pp.stepX - x0) + ny * (double(j) * pp.stepY - y0) - phi;
                    if (sign * d < reach || !field.valid(i, j) || !quiet[field.index(i, j)]) continue;
                    points[size_t(side)] = int64_t(field.index(i, j));
                    break;
                }
    }
    return points;
}

std::vector<std::array<int64_t, 2>> fitSidePoints(const StartField& field, const std::vector<char>& quiet,
                                                  const PixelSearchParams& pp, const std::vector<Seed>& seeds,
                                                  const std::vector<float>& answers) {
    std::vector<std::array<int64_t, 2>> points(seeds.size(), {-1, -1});
    for (size_t k = 0; k < seeds.size(); ++k) {
        const float* r = fitAt(answers, k);
        if (fitStatus(r) == detail::kStatusSolved) points[k] = sidePoints(field, quiet, pp, seeds[k].index, r);
    }
    return points;
}

std::vector<Seed> sideProbes(const StartField& field, const std::vector<std::array<int64_t, 2>>& sidePoints) {
    std::vector<int64_t> points;
    for (const std::array<int64_t, 2>& pair : sidePoints)
        for (int64_t p : pair)
            if (p >= 0) points.push_back(p);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::vector<Seed> probes;
    for (int64_t p : points) probes.push_back(probeAt(field, int(p % field.width()), int(p / field.width())));
    return probes;
}

float sideEnergy(const float* r, const std::array<int64_t, 2>& points, const std::vector<Seed>& probes,
                 const std::vector<float>& energies) {
    const double phi = fitPosition(r), smaller = fitSideFraction(r);
    double sum = 0.0, weights = 0.0;
    for (int side = 0; side < 2; ++side) {
        const int64_t point = points[size_t(side)];
        const auto probe = std::lower_bound(probes.begin(), probes.end(), point,
                                            [](const Seed& p, int64_t at) { return p.index < at; });
        if (point < 0 || probe == probes.end() || probe->index != point) continue;
        const float energy = energies[size_t(probe - probes.begin())];
        if (!std::isfinite(energy)) continue;
        // Side 1 lies where the normal points, which holds the centre when phi < 0.
        const bool centreSide = (side == 1) == (phi < 0.0);
        const double weight = centreSide ? 1.0 - smaller : smaller;
        sum += weight * energy;
        weights += weight;
    }
    return weights > 0.0 ? float(sum / weights) : 0.0f;
}

} // namespace tavro::rupture
