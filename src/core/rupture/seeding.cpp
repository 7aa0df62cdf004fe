#include "core/rupture/seeding.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/rupture/border_cracks.h"

namespace tavro::rupture {

namespace {

// A point is examined when the displacements of two grid points just outside
// its subset, on opposite sides, differ by more than their neighbours' do (the
// straddle's residual): by at least kSmallestJump pixels and by more than
// kNoiseFactor times the tenth percentile of the residuals over the grid. A
// crack shows in the straddles within about a window and a half of it, which
// on a small grid is most of them; the tenth percentile still measures the
// noise, and for Gaussian errors the factor puts the line near five standard
// deviations.
constexpr double kNoiseFactor = 10.9;
constexpr double kNoiseQuantile = 0.1;

// The noise energy is measured at the points of a kProbeLattice x kProbeLattice
// lattice over the whole grid that no crack seems to disturb, so that every
// band of a multi-device run judges its fits by the same figure. A low
// quantile of the probes' energies: where a first-order warp does not fit the
// field, a probe measures that misfit as well, and noise alone varies little
// between probes.
constexpr int kProbeLattice = 8;

// The share of a straddle's bend taken for curvature: a wave of two windows'
// period leaves residuals below a sixth of its bend wherever it leaves more
// than noise (with the pairs one and two lengths away to compare with); a
// jump's straddle, or one of the pairs beside it, bends by the noise of the
// gradients only.
constexpr double kBendShare = 0.2;

// Two grid points on either side of a point along one grid direction, just
// outside its subset, and how much more their displacements differ than those
// of the nearest equally spaced pair along that line: a jump between the two
// adds to their difference alone, a smooth field adds the same to all
// (exactly so for an affine field, without the first pass's gradients, which
// a crack distorts).
struct Straddle {
    int minusI = 0, minusJ = 0, plusI = 0, plusJ = 0;
    double jumpX = 0.0, jumpY = 0.0;
    double residual = -1.0; // px; negative when there is no such pair
    // px: how much the two ends' gradients (of the first pass) differ over the
    // distance between them. A jump leaves both ends with the gradient of the
    // field it cuts; a field curved on the scale of the subset makes a residual
    // of a few tenths only where its gradient changes as much or more.
    double bend = 0.0;

    // The residual that curvature does not account for.
    double excess() const { return residual - kBendShare * bend; }
};

constexpr int kDirections = 4;
constexpr int kDirection[kDirections][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};

// u(p + b e) - u(p + a e), when both points hold a measurement.
bool difference(const StartField& field, int i, int j, int ex, int ey, int a, int b, double& du, double& dv) {
    if (!field.valid(i + a * ex, j + a * ey) || !field.valid(i + b * ex, j + b * ey)) return false;
    const size_t from = field.index(i + a * ex, j + a * ey), to = field.index(i + b * ex, j + b * ey);
    du = double(field.start.dispX[to]) - field.start.dispX[from];
    dv = double(field.start.dispY[to]) - field.start.dispY[from];
    return true;
}

// Steps along (ex, ey) to the straddle's end on that side: the first point
// with a measurement from `reach` on outwards (a wide jump leaves a band of
// subsets as wide as the window without one), else the nearest one inside
// (at the grid's border); 0 when there is none.
int straddleEnd(const StartField& field, int i, int j, int ex, int ey, int reach) {
    for (int k = reach; k <= 2 * reach; ++k)
        if (field.valid(i + k * ex, j + k * ey)) return k;
    int k = reach - 1;
    while (k > 0 && !field.valid(i + k * ex, j + k * ey)) --k;
    return k;
}

Straddle straddle(const StartField& field, int i, int j, int direction, int reachX, int reachY) {
    const int ex = kDirection[direction][0], ey = kDirection[direction][1];
    const int reach = ex == 0 ? reachY : (ey == 0 ? reachX : std::min(reachX, reachY));
    Straddle s;
    const int kPlus = straddleEnd(field, i, j, ex, ey, reach), kMinus = straddleEnd(field, i, j, -ex, -ey, reach);
    double du = 0.0, dv = 0.0;
    if (kPlus == 0 || kMinus == 0 || !difference(field, i, j, ex, ey, -kMinus, kPlus, du, dv)) return s;
    s.plusI = i + kPlus * ex;
    s.plusJ = j + kPlus * ey;
    s.minusI = i - kMinus * ex;
    s.minusJ = j - kMinus * ey;
    const int length = kMinus + kPlus;
    // The bend of this pair or of one beside it, whichever is least: a crack
    // near one end spoils that end's gradient, not those of the pair beyond.
    if (field.gradients)
        for (int shift : {0, length, -length}) {
            const int a = shift - kMinus, b = shift + kPlus;
            if (!field.valid(i + a * ex, j + a * ey) || !field.valid(i + b * ex, j + b * ey)) continue;
            const Warp minus = field.warp(i + a * ex, j + a * ey), plus = field.warp(i + b * ex, j + b * ey);
            const double dx = double(length) * ex * field.stepX, dy = double(length) * ey * field.stepY;
            const double bend = std::hypot((plus[2] - minus[2]) * dx + (plus[3] - minus[3]) * dy,
                                           (plus[4] - minus[4]) * dx + (plus[5] - minus[5]) * dy);
            s.bend = shift == 0 ? bend : std::min(s.bend, bend);
        }
    // The pairs one and two lengths away on either side: where one of them holds
    // the jump instead, another one beside it does not.
    for (int shift : {length, -length, 2 * length, -2 * length}) {
        double cu = 0.0, cv = 0.0;
        if (!difference(field, i, j, ex, ey, shift - kMinus, shift + kPlus, cu, cv)) continue;
        const double residual = std::hypot(du - cu, dv - cv);
        if (s.residual < 0.0 || residual < s.residual) {
            s.residual = residual;
            s.jumpX = du - cu;
            s.jumpY = dv - cv;
        }
    }
    return s;
}

// Point (i, j)'s widest straddle over the four directions.
Straddle widestStraddle(const StartField& field, int i, int j, int reachX, int reachY) {
    Straddle best;
    for (int d = 0; d < kDirections; ++d) {
        const Straddle s = straddle(field, i, j, d, reachX, reachY);
        if (s.residual >= 0.0 && (best.residual < 0.0 || s.excess() > best.excess())) best = s;
    }
    return best;
}

// The residual above which a straddle counts as a jump, from the whole grid so
// that every band of a multi-device run draws the same line.
double jumpThreshold(const StartField& field, int reachX, int reachY) {
    std::vector<double> residuals;
    residuals.reserve(size_t(field.width()) * size_t(field.height()) * kDirections);
    for (int j = 0; j < field.height(); ++j)
        for (int i = 0; i < field.width(); ++i)
            for (int d = 0; d < kDirections; ++d) {
                const Straddle s = straddle(field, i, j, d, reachX, reachY);
                if (s.residual >= 0.0) residuals.push_back(s.residual);
            }
    if (residuals.empty()) return kSmallestJump;
    auto quantile = residuals.begin() + ptrdiff_t(kNoiseQuantile * double(residuals.size() - 1));
    std::nth_element(residuals.begin(), quantile, residuals.end());
    return std::max(kSmallestJump, kNoiseFactor * *quantile);
}

// Component-wise median of the gradients of the straddling points, which
// stays clear of the few that a crack inside their own subset distorts.
Warp medianGradient(const StartField& field, int i, int j, int reachX, int reachY) {
    Warp result{};
    if (!field.gradients) return result;
    std::vector<Warp> warps;
    for (int d = 0; d < kDirections; ++d) {
        const Straddle s = straddle(field, i, j, d, reachX, reachY);
        if (s.residual < 0.0) continue;
        warps.push_back(field.warp(s.minusI, s.minusJ));
        warps.push_back(field.warp(s.plusI, s.plusJ));
    }
    if (warps.empty()) return field.warp(i, j);
    for (int k = 2; k < detail::kWarpFloats; ++k) {
        std::vector<float> values;
        for (const Warp& w : warps) values.push_back(w[size_t(k)]);
        std::nth_element(values.begin(), values.begin() + ptrdiff_t(values.size() / 2), values.end());
        result[size_t(k)] = values[values.size() / 2];
    }
    return result;
}

} // namespace

Seeding seeding(const StartField& field, const PixelSearchParams& pp, const SubpixelParams& params) {
    const int halfX = pp.windowSizeX / 2, halfY = pp.windowSizeY / 2;
    Seeding s;
    s.reachX = int((int64_t{halfX} + pp.stepX) / pp.stepX);
    s.reachY = int((int64_t{halfY} + pp.stepY) / pp.stepY);
    s.threshold = jumpThreshold(field, s.reachX, s.reachY);
    s.jumpLimit = params.maxJumpInit > 0.0f ? double(params.maxJumpInit) : 0.5 * std::min(halfX, halfY);
    return s;
}

namespace {

// The point's own warp, and two warps apart by the straddle's jump (bounded by
// the jump limit) around the mean of the straddling points' moved to the point
// with the median gradient.
Seed enrichmentSeed(const StartField& field, const PixelSearchParams& pp, const Seeding& seeding, int i, int j,
                    const Straddle& s, int owner[2]) {
    Seed seed{int64_t(field.index(i, j)), {}};
    const Warp gradient = medianGradient(field, owner[0], owner[1], seeding.reachX, seeding.reachY);
    double mid[2] = {0.0, 0.0};
    const int ends[2][2] = {{s.minusI, s.minusJ}, {s.plusI, s.plusJ}};
    for (const auto& end : ends) {
        const Warp w = field.warp(end[0], end[1]);
        const double dx = double(i - end[0]) * pp.stepX, dy = double(j - end[1]) * pp.stepY;
        mid[0] += 0.5 * (w[0] + gradient[2] * dx + gradient[3] * dy);
        mid[1] += 0.5 * (w[1] + gradient[4] * dx + gradient[5] * dy);
    }
    const double scale = s.residual > seeding.jumpLimit ? seeding.jumpLimit / s.residual : 1.0;
    const double half[2] = {0.5 * scale * s.jumpX, 0.5 * scale * s.jumpY};
    Warp anchor = gradient;
    for (int k = 0; k < 2; ++k) anchor[size_t(k)] = float(mid[k]);
    // A point the continuous warp could not measure (a wide jump spoils its
    // correlation) is compared with the straddle's mean warp instead.
    const Warp own = field.valid(i, j) ? field.warp(i, j) : anchor;
    for (int k = 0; k < detail::kWarpFloats; ++k) {
        seed.warps[size_t(detail::kSeedContinuous + k)] = own[size_t(k)];
        seed.warps[size_t(detail::kSeedSideA + k)] = k < 2 ? float(mid[k] - half[k]) : gradient[size_t(k)];
        seed.warps[size_t(detail::kSeedSideB + k)] = k < 2 ? float(mid[k] + half[k]) : gradient[size_t(k)];
    }
    // Room for either side to move by the largest jump kept, and for the continuous warp.
    seed.warps[detail::kSeedReach] =
        float(2.0 * seeding.jumpLimit + 2.0 +
              warpDistance(own.data(), anchor.data(), pp.windowSizeX / 2, pp.windowSizeY / 2));
    return seed;
}

// The straddle that judges point (i, j): its own widest or, for a point without
// a measurement whose own find no pair (a band of such points reaching the
// grid's border), the widest of the nearest points within the subset's reach
// that have one; `owner` receives the point it belongs to.
Straddle judgingStraddle(const StartField& field, int i, int j, const Seeding& seeding, int owner[2]) {
    Straddle best = widestStraddle(field, i, j, seeding.reachX, seeding.reachY);
    if (best.residual >= 0.0 || field.valid(i, j)) return best;
    for (int ring = 1; ring <= std::max(seeding.reachX, seeding.reachY) && best.residual < 0.0; ++ring)
        for (int dj = -ring; dj <= ring; ++dj)
            for (int di = -ring; di <= ring; ++di) {
                if (std::max(std::abs(di), std::abs(dj)) != ring) continue;
                if (i + di < 0 || j + dj < 0 || i + di >= field.width() || j + dj >= field.height()) continue;
                const Straddle s = widestStraddle(field, i + di, j + dj, seeding.reachX, seeding.reachY);
                if (s.residual < 0.0 || (best.residual >= 0.0 && s.excess() <= best.excess())) continue;
                best = s;
                owner[0] = i + di;
                owner[1] = j + dj;
            }
    return best;
}

} // namespace

std::vector<Seed> enrichmentSeeds(const StartField& field, const PixelSearchParams& pp, const Seeding& seeding,
                                  int rowBegin, int rowEnd) {
    std::vector<Seed> seeds;
    for (int j = rowBegin; j < rowEnd; ++j)
        for (int i = 0; i < field.width(); ++i) {
            int owner[2] = {i, j};
            const Straddle s = judgingStraddle(field, i, j, seeding, owner);
            if (Seed edge; borderSeed(field, pp, seeding, i, j, s.residual >= 0.0 ? s.excess() : 0.0, edge))
                seeds.push_back(edge);
            else if (s.residual >= 0.0 && s.excess() > seeding.threshold)
                seeds.push_back(enrichmentSeed(field, pp, seeding, i, j, s, owner));
        }
    return seeds;
}

std::vector<char> quietPoints(const StartField& field, const Seeding& seeding) {
    std::vector<char> quiet(size_t(field.width()) * size_t(field.height()), 0);
    for (int j = 0; j < field.height(); ++j)
        for (int i = 0; i < field.width(); ++i) {
            if (!field.valid(i, j)) continue;
            const Straddle s = widestStraddle(field, i, j, seeding.reachX, seeding.reachY);
            quiet[field.index(i, j)] = s.residual < 0.0 || s.excess() <= seeding.threshold;
        }
    return quiet;
}

Seed probeAt(const StartField& field, int i, int j) {
    Seed probe{int64_t(field.index(i, j)), {}};
    const Warp own = field.warp(i, j);
    std::copy(own.begin(), own.end(), probe.warps.begin() + detail::kSeedContinuous);
    std::fill(probe.warps.begin() + detail::kSeedSideA, probe.warps.begin() + detail::kSeedReach, kNaN);
    probe.warps[detail::kSeedReach] = 0.0f;
    return probe;
}

std::vector<Seed> noiseProbes(const StartField& field, const std::vector<char>& quiet) {
    std::vector<Seed> probes;
    int lastJ = -1;
    for (int r = 0; r < kProbeLattice; ++r) {
        const int j = (2 * r + 1) * field.height() / (2 * kProbeLattice);
        if (j == lastJ) continue;
        lastJ = j;
        for (int c = 0, lastI = -1; c < kProbeLattice; ++c) {
            const int i = (2 * c + 1) * field.width() / (2 * kProbeLattice);
            if (i == lastI || !field.valid(i, j)) continue;
            lastI = i;
            if (quiet[field.index(i, j)]) probes.push_back(probeAt(field, i, j));
        }
    }
    return probes;
}

namespace {

// A faint crack under much noise shows in the straddles by little more than
// their noise, and only where a speckle's grain favours it: a 0.33 px jump
// crossed by another crack, under 3.6 grey of noise on 20 grey of contrast,
// stood above the threshold at a few points only, though fits along it were
// plausible wherever they were tried, and at 21 px a third of a fading tip
// went unexamined. So round after round, up to kGrowRounds, the points within
// a subset's reach of a plausible or significant fit whose straddles exceed
// kGrowFactor times the grid's tenth percentile (about three standard
// deviations) are examined too: their fits judge themselves, and noise far
// from any fit costs none.
constexpr double kGrowFactor = 7.0;

} // namespace

std::vector<Seed> seedsNearFits(const StartField& field, const PixelSearchParams& pp, const Seeding& seeding,
                                       const std::vector<Seed>& seeds, const std::vector<FitGrade>& grades,
                                       size_t first, int rowBegin, int rowEnd) {
    const double low = std::max(kSmallestJump, seeding.threshold * kGrowFactor / kNoiseFactor);
    std::vector<char> seen(size_t(field.width()) * size_t(field.height()), 0);
    for (const Seed& seed : seeds) seen[size_t(seed.index)] = 1;
    std::vector<Seed> more;
    for (size_t k = first; k < seeds.size(); ++k) {
        if (grades[k] < FitGrade::Plausible) continue;
        const int ci = int(seeds[k].index % field.width()), cj = int(seeds[k].index / field.width());
        for (int j = std::max(rowBegin, cj - seeding.reachY); j < std::min(rowEnd, cj + seeding.reachY + 1); ++j)
            for (int i = std::max(0, ci - seeding.reachX); i < std::min(field.width(), ci + seeding.reachX + 1); ++i) {
                const size_t index = field.index(i, j);
                if (seen[index]) continue;
                seen[index] = 1;
                int owner[2] = {i, j};
                const Straddle st = judgingStraddle(field, i, j, seeding, owner);
                if (st.residual >= 0.0 && st.excess() > low)
                    more.push_back(enrichmentSeed(field, pp, seeding, i, j, st, owner));
            }
    }
    // The fits run in strips of rows, in the grid's order.
    std::sort(more.begin(), more.end(), [](const Seed& a, const Seed& b) { return a.index < b.index; });
    return more;
}

} // namespace tavro::rupture
