#include "core/rupture/border_cracks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/bspline_prefilter.h"
#include "core/interpolation.h"
#include "core/rupture/band_reader.h"
#include "core/rupture/cut_points.h"
#include "core/rupture/keeping.h"
#include "core/rupture/own_side.h"

namespace tavro::rupture {

namespace {

// A crack between the grid's outermost points and the image's edge has no grid
// point beyond it for a straddle to see. It shows as the outermost point's
// departure from the field extrapolated from the two points `reach` and twice
// that inwards, whose subsets it does not reach: the continuous fit moves by
// the share of the subset beyond the line times the jump. What the inner
// points' gradients say the field bends over that distance is discounted, so
// that a curved field does not make the whole border a candidate.
struct BorderDeparture {
    double du = 0.0, dv = 0.0;
    double residual = -1.0; // px; negative at an inner point or without the inner pair
    bool found = false;     // an inner pair was there
    int innerI = 0, innerJ = 0;
    Warp inner{}; // the field extrapolated to the point
    // The inner pair's difference per px along x (dx) or y: the field's slope
    // inwards, far less noisy than the gradients a subset fits at low contrast.
    bool dx = true;
    double slope[2] = {0.0, 0.0};
};

// `depthX` and `depthY` say how many columns and rows from each edge count as
// its outermost; `own` is the point's displacement, the field's by default.
// A point the first pass left without a value has no departure, unless
// `unmeasured` and `own` is given.
BorderDeparture borderDeparture(const StartField& field, int i, int j, int reachX, int reachY, int depthX = 1,
                            int depthY = 1, const float* own = nullptr, bool unmeasured = false) {
    BorderDeparture best;
    if (!(unmeasured && own) && !field.valid(i, j)) return best;
    const Warp start = field.warp(i, j);
    if (own == nullptr) own = start.data();
    const int inwards[4][2] = {
        {i < depthX, 0}, {-(i >= field.width() - depthX), 0}, {0, j < depthY}, {0, -(j >= field.height() - depthY)}};
    for (const auto& e : inwards) {
        if (e[0] == 0 && e[1] == 0) continue;
        const int r = e[0] != 0 ? reachX : reachY;
        const int i1 = i + r * e[0], j1 = j + r * e[1], i2 = i + 2 * r * e[0], j2 = j + 2 * r * e[1];
        if (!field.valid(i1, j1) || !field.valid(i2, j2)) continue;
        const Warp near = field.warp(i1, j1), far = field.warp(i2, j2);
        const double du = double(own[0]) - (2.0 * near[0] - far[0]), dv = double(own[1]) - (2.0 * near[1] - far[1]);
        const double distance = double(r) * (e[0] != 0 ? field.stepX : field.stepY);
        const int g = e[0] != 0 ? 2 : 3; // d/dx or d/dy
        const double bend = field.gradients ? distance * std::hypot(double(near[size_t(g)]) - far[size_t(g)],
                                                                    double(near[size_t(g + 2)]) - far[size_t(g + 2)])
                                            : 0.0;
        const double residual = std::hypot(du, dv) - bend;
        if (best.found && residual <= best.residual) continue;
        best.found = true;
        best.du = du;
        best.dv = dv;
        best.residual = residual;
        best.innerI = i1;
        best.innerJ = j1;
        best.inner = near;
        best.inner[0] = float(2.0 * near[0] - far[0]);
        best.inner[1] = float(2.0 * near[1] - far[1]);
        best.dx = e[0] != 0;
        for (size_t k = 0; k < 2; ++k) best.slope[k] = (double(far[k]) - near[k]) / (distance * (e[0] + e[1]));
    }
    return best;
}

// The share of the subset an edge crack is taken to cut off when its jump is
// guessed from the outermost point's departure; the line scan and the side
// fits find the rest.
constexpr double kBorderShareGuess = 0.25;

} // namespace

bool borderSeed(const StartField& field, const PixelSearchParams& pp, const Seeding& seeding, int i, int j,
              double straddleExcess, Seed& seed) {
    const BorderDeparture d = borderDeparture(field, i, j, seeding.reachX, seeding.reachY);
    if (d.residual <= std::max(seeding.threshold, straddleExcess)) return false;
    const double size = std::hypot(d.du, d.dv) / kBorderShareGuess;
    const double scale = std::min(size, seeding.jumpLimit) / std::hypot(d.du, d.dv);
    const Warp own = field.warp(i, j);
    seed = Seed{int64_t(field.index(i, j)), {}};
    for (int k = 0; k < detail::kWarpFloats; ++k) {
        const double jump = k == 0 ? scale * d.du : k == 1 ? scale * d.dv : 0.0;
        seed.warps[size_t(detail::kSeedContinuous + k)] = own[size_t(k)];
        seed.warps[size_t(detail::kSeedSideA + k)] = d.inner[size_t(k)];
        seed.warps[size_t(detail::kSeedSideB + k)] = float(d.inner[size_t(k)] + jump);
    }
    Warp anchor = d.inner;
    anchor[0] = float(d.inner[0] + 0.5 * scale * d.du);
    anchor[1] = float(d.inner[1] + 0.5 * scale * d.dv);
    seed.warps[detail::kSeedReach] =
        float(2.0 * seeding.jumpLimit + 2.0 +
              warpDistance(own.data(), anchor.data(), pp.windowSizeX / 2, pp.windowSizeY / 2));
    return true;
}

std::vector<char> borderCrackFits(const FitContext& ctx) {
    const double kBorderCosine = std::cos(kSameAngle * kDegree);
    std::vector<char> beyond(ctx.grid.size(), 0);
    const double right = double(ctx.gridWidth - 1) * ctx.pp.stepX, bottom = double(ctx.gridHeight - 1) * ctx.pp.stepY;
    for (size_t k = 0; k < ctx.grid.size(); ++k) {
        const float* r = fitAt(ctx.answers, k);
        const std::array<int, 2> p = ctx.grid.position(k);
        const double a = fitAngle(r) * kDegree, phi = fitPosition(r);
        const double nx = std::sin(a), ny = std::cos(a);
        // Where the line crosses the point's column (a line near an edge's
        // direction) or row, outside the grid's outermost points.
        if (std::abs(ny) >= kBorderCosine) {
            const double y = double(p[1]) * ctx.pp.stepY + phi / ny;
            beyond[k] = y < 0.0 || y > bottom;
        } else if (std::abs(nx) >= kBorderCosine) {
            const double x = double(p[0]) * ctx.pp.stepX + phi / nx;
            beyond[k] = x < 0.0 || x > right;
        }
    }
    return beyond;
}

namespace {

// A crack beyond the grid's outermost points is fitted along one row or
// column only, so a single fit the speckle spoils splits it into pieces that
// its eight-neighbour links cannot join. There, fits at least plausible whose
// lines lie beyond the grid link across up to kBorderLink grid steps, and the
// pieces they join are kept by the same counts as a crack inside the grid.
constexpr int kBorderLink = 3;

} // namespace

void keepBorderCracks(const FitContext& ctx) {
    const auto candidate = [&](size_t k) {
        return ctx.borderFits[k] && (ctx.kept[k] || ctx.grades[k] >= FitGrade::Plausible);
    };
    std::vector<char> seen(ctx.grid.size(), 0);
    std::vector<size_t> crack;
    for (size_t first = 0; first < ctx.grid.size(); ++first) {
        if (seen[first] || !candidate(first)) continue;
        crack.assign(1, first);
        seen[first] = 1;
        size_t significant = 0;
        for (size_t next = 0; next < crack.size(); ++next) {
            const size_t k = crack[next];
            significant += ctx.grades[k] == FitGrade::Significant;
            const std::array<int, 2> p = ctx.grid.position(k);
            for (int dj = -kBorderLink; dj <= kBorderLink; ++dj)
                for (int di = -kBorderLink; di <= kBorderLink; ++di) {
                    const int64_t n = ctx.grid.at(p[0] + di, p[1] + dj);
                    if (n < 0 || seen[size_t(n)] || !candidate(size_t(n)) ||
                        !sameCrack(fitOf(fitAt(ctx.answers, k)), fitOf(fitAt(ctx.answers, size_t(n))),
                                   double(di) * ctx.pp.stepX, double(dj) * ctx.pp.stepY))
                        continue;
                    seen[size_t(n)] = 1;
                    crack.push_back(size_t(n));
                }
        }
        if (crack.size() >= kMinCrackPoints && significant >= kMinSignificantPoints)
            for (size_t k : crack) ctx.kept[k] = 1;
    }
}

bool measureBorderCrackRuns(const FitContext& ctx, const Outputs& o, const OwnSideImages& images,
                            const std::vector<char>& measured, std::string& error) {
    constexpr double kRunClearance = 2.0; // px
    constexpr double kGraze = 2.0; // px, as blankSmearedPoints leaves
    constexpr double kGrazeShare = 0.1;
    const double hx = ctx.pp.windowSizeX / 2, hy = ctx.pp.windowSizeY / 2;
    const double graze = std::min(kGraze, kGrazeShare * std::min(hx, hy));
    const int reachX = int((hx + kBridge) / ctx.pp.stepX) + 1, reachY = int((hy + kBridge) / ctx.pp.stepY) + 1;
    const int width = o.out.gridWidth;
    std::vector<std::vector<uint32_t>> cutters(measured.size());
    for (size_t k = 0; k < ctx.grid.size(); ++k) {
        if (!ctx.kept[k] || !ctx.borderFits[k]) continue;
        const float* r = fitAt(ctx.answers, k);
        const double nx = std::sin(fitAngle(r) * kDegree), ny = std::cos(fitAngle(r) * kDegree);
        const double depth = hx * std::abs(nx) + hy * std::abs(ny) - graze +
                             std::hypot(fitJumpX(r), fitJumpY(r));
        const std::array<int, 2> p = ctx.grid.position(k);
        for (int j = std::max(ctx.rowBegin, p[1] - reachY); j < std::min(ctx.rowEnd, p[1] + reachY + 1); ++j)
            for (int i = std::max(0, p[0] - reachX); i < std::min(width, p[0] + reachX + 1); ++i) {
                const double dx = double(i - p[0]) * ctx.pp.stepX, dy = double(j - p[1]) * ctx.pp.stepY;
                const int64_t own = ctx.grid.at(i, j);
                const size_t n = size_t(j - ctx.rowBegin) * size_t(width) + size_t(i);
                if (std::abs(ny * dx - nx * dy) > kBridge || std::abs(nx * dx + ny * dy - fitPosition(r)) >= depth ||
                    (own >= 0 && ctx.kept[size_t(own)]) || measured[n])
                    continue;
                cutters[n].push_back(uint32_t(k));
            }
    }
    std::vector<char> remeasured;
    return measureCutPoints(o, ctx.grid, ctx.answers, cutters, std::vector<char>(cutters.size(), 0), ctx.pp,
                            ctx.rowBegin, ctx.rowEnd, images, 1.0 + kRunClearance, remeasured, error);
}

namespace {

// Lines of points at one depth from an edge whose departures from the field
// inside stand out together. A crack along the edge beyond the outermost
// points pulls every point of such a line the same way, by the share of its
// subset beyond the crack times the jump: at low contrast or with noise that
// pull (0.05 to 0.2 px) lies within the scatter of single points' departures,
// which the extrapolation from inside triples, but the median along the line
// stands out of it. The scatter's median absolute deviation judges it, over as
// many independent samples as whole windows fit along the line (neighbouring
// subsets share most of their pixels), at kBorderLineChi2 on both components.
// A curved field bends the extrapolation of every line alike; so does the
// bilinear sampling's bias, which an affine field sweeps through its period
// across the image. So the line is judged against the line a subset's reach
// deeper, which no crack beyond the outermost points cuts: the inner points'
// gradients, which the first pass fits with the noise, told that bend too
// roughly at low contrast (0.03 px of scatter in the median at 61 px windows).
// Deeper lines hold less of the strip; a line next to a flagged one is flagged
// too when it departs the same way (within kBorderLineTurn) at kBorderLineNextChi2.
// The extrapolation adds the noise of two points a reach apart, which share no
// pixel with the outermost one. A line's step to its neighbour one line in
// carries the pull of the strip the outermost subsets hold beyond that
// neighbour's, at the noise of the few pixels the two subsets do not share.
// The same bars judge that step against the step a reach deeper (which the
// field's gradient alone makes), and either test flags a line. A crack 2 px
// inside the outermost subsets at 21 px windows, opening by 0.8 px in noise of
// a ninth of the speckle's contrast, moved them by 0.09 px: 2.5 standard
// deviations of the extrapolation, 4.6 of the step.
constexpr double kBorderLineChi2 = 20.0;
constexpr double kBorderLineNextChi2 = 4.0;
constexpr double kBorderLineFloor = 0.02; // px: below, a smear is within the tolerance anyway

// px: the step is at most the outermost line's smear. A smear the extrapolation
// misses and the step shows below this is kept: the half-subsets that would
// replace it were themselves off by up to 0.04 px on faint, noisy speckle.
constexpr double kBorderStepFloor = 0.06;
constexpr double kBorderLineTurn = 0.7;   // cosine

// Whole windows a line must span: along a shorter one the deviations' median
// is too uncertain a scale, and a field without a crack was flagged.
constexpr double kBorderLineWindows = 6.0;

// The median of `values` and its variance, from the deviations' median as a
// Gaussian's, over `samples` independent samples; `values` is reordered.
std::array<double, 2> medianWithVariance(std::vector<double>& values, double samples) {
    const double m = median(values);
    for (double& x : values) x = std::abs(x - m);
    const double error = kMedianError * kMadToSigma * median(values) / std::sqrt(samples);
    return {m, error * error};
}

// The median departure of line `c` along one edge (inwards along (ex, ey))
// from the field extrapolated from the lines `near` and `far` steps further in,
// 2 u(near) - u(far) (with near == far, the line's step to that one), and the
// variance of each component's median; empty where the points that hold a
// value span fewer than kBorderLineWindows windows.
std::optional<std::array<double, 4>> lineDeparture(const StartField& field, int c, int ex, int ey, int near, int far,
                                                   double perSample) {
    const bool columns = ex != 0;
    std::array<std::vector<double>, 2> parts;
    for (int t = 0, along = columns ? field.height() : field.width(); t < along; ++t) {
        const int i = columns ? c : t, j = columns ? t : c;
        const int i1 = i + near * ex, j1 = j + near * ey, i2 = i + far * ex, j2 = j + far * ey;
        if (!field.valid(i, j) || !field.valid(i1, j1) || !field.valid(i2, j2)) continue;
        const Warp own = field.warp(i, j), inner = field.warp(i1, j1), farther = field.warp(i2, j2);
        for (size_t k = 0; k < 2; ++k) parts[k].push_back(double(own[k]) - (2.0 * inner[k] - farther[k]));
    }
    const double samples = double(parts[0].size()) * perSample;
    if (samples < kBorderLineWindows) return std::nullopt;
    std::array<double, 4> out{};
    for (size_t k = 0; k < 2; ++k) {
        const std::array<double, 2> m = medianWithVariance(parts[k], samples);
        out[k] = m[0];
        out[k + 2] = m[1];
    }
    return out;
}

std::vector<char> shiftedBorderLines(const StartField& field, const Seeding& seeding, const PixelSearchParams& pp) {
    const int width = field.width(), height = field.height();
    std::vector<char> shifted(size_t(width) * size_t(height), 0);
    for (int side = 0; side < 4; ++side) {
        const bool columns = side < 2; // the left and right edges' lines are columns
        const int inward = side % 2 == 0 ? 1 : -1, ex = columns ? inward : 0, ey = columns ? 0 : inward;
        const int reach = columns ? seeding.reachX : seeding.reachY, lines = columns ? width : height;
        const double perSample =
            double(columns ? pp.stepY : pp.stepX) / double(columns ? pp.windowSizeY : pp.windowSizeX);
        const auto lineAt = [&](int depth) { return side % 2 == 0 ? depth : lines - 1 - depth; };
        // The extrapolation's test, then the step's: the lines each draws its reference from, in steps inwards.
        const std::array<std::array<int, 2>, 2> from = {{{reach, 2 * reach}, {1, 1}}};
        const auto departures = [&](int c) {
            std::array<std::optional<std::array<double, 4>>, 2> out;
            for (size_t test = 0; test < 2; ++test)
                out[test] = lineDeparture(field, c, ex, ey, from[test][0], from[test][1], perSample);
            return out;
        };
        const auto deeper = departures(lineAt(reach));
        if (!deeper[0]) continue;
        std::array<std::array<double, 2>, 2> previous{};
        bool flagged = false;
        for (int depth = 0; depth < std::min(reach, lines); ++depth) {
            const auto line = departures(lineAt(depth));
            if (!line[0]) break;
            bool departs = false;
            for (size_t test = 0; test < 2; ++test) {
                const auto &outer = line[test], &inner = deeper[test];
                if (!inner || !outer) continue;
                const std::array<double, 2> shift = {(*outer)[0] - (*inner)[0], (*outer)[1] - (*inner)[1]};
                double chi2 = 0.0;
                for (size_t k = 0; k < 2; ++k) {
                    const double variance = (*outer)[k + 2] + (*inner)[k + 2];
                    chi2 += variance > 0.0 ? shift[k] * shift[k] / variance : 0.0;
                }
                const double size = std::hypot(shift[0], shift[1]);
                const std::array<double, 2>& before = previous[test];
                const bool same = flagged && shift[0] * before[0] + shift[1] * before[1] >=
                                                 kBorderLineTurn * size * std::hypot(before[0], before[1]);
                departs = departs ||
                          (size > (test == 0 ? kBorderLineFloor : kBorderStepFloor) &&
                           (chi2 > kBorderLineChi2 || (same && chi2 > kBorderLineNextChi2)));
                previous[test] = shift;
            }
            flagged = departs;
            if (!flagged) break;
            for (int t = 0; t < (columns ? height : width); ++t)
                shifted[columns ? field.index(lineAt(depth), t) : field.index(t, lineAt(depth))] = 1;
        }
    }
    return shifted;
}

// A crack beyond the outermost points whose jump outruns the speckle's size,
// or whose gap shows dark in the deformed image, does not pull its strip's
// subsets one way but scatters them: a tenth of a pixel either way from a
// strip of a pixel, which leaves the line's median departure where it was.
// What shows is the strip matching worse than the rest of the subset: the
// subset's half towards the edge, at the first pass's warp, matches worse than
// its half away, further along the line than a subset's reach deeper, which no
// such crack reaches. The halves' ratio of 1 - r is compared in logarithms,
// each offset by kHalfMismatchFloor so that two near-perfect matches do not
// make a ratio of their noise.
constexpr double kHalfMismatchFloor = 1e-4;
constexpr double kBorderHalfRatio = 2.5;     // the line's median ratio over the deeper line's
constexpr double kBorderHalfNextRatio = 1.5; // the next line's, when it also departs significantly
constexpr double kBorderHalfZ = 3.5;         // standard errors of the two medians
constexpr double kBorderHalfNextZ = 2.0;

// A cut line's subsets are measured on the part short of the strip: the rows
// parallel to the edge, in from the first whose mismatch along the line rises
// kStripRise times over the inner half's, less one for the crack's slant; the
// half where no row does.
constexpr double kStripRise = 3.0;

// Per point and side (left, right, top, bottom), how far towards that edge
// from its centre the part of its subset clear of such a crack reaches (px); -1
// where no crack is seen there.
using BorderReach = std::array<short, 4>;

// The strip of both images along one edge that its lines' subsets read, held
// in memory with its B-spline coefficients: a streamed image is then read once
// rather than once per subset, and the coefficients prefiltered once rather
// than per patch. Side 0 to 3: left, right, top, bottom. `extent` is how far
// from the edge the subsets reach, displacements included; a B-spline strip
// reaches kPrefilterApron further for the recursive filter to settle.
class BorderStrip {
public:
    BorderStrip(const OwnSideImages& whole, int side, int extent) : images_(whole) {
        const bool columns = side < 2;
        const ImageSize size = whole.size;
        const bool bspline = isBSplineInterpolation(whole.interpolation);
        const int span = std::min(columns ? size.width : size.height, extent + (bspline ? kPrefilterApron : 0));
        const int first = side % 2 == 0 ? 0 : (columns ? size.width : size.height) - span;
        const ImageSize strip = columns ? ImageSize{span, size.height} : ImageSize{size.width, span};
        for (auto [source, target, held] : {std::tuple{whole.reference, &reference_, &referenceSource_},
                                            std::tuple{whole.deformed, &deformed_, &deformedSource_}}) {
            target->resize(size_t(strip.width) * size_t(strip.height));
            constexpr int kChunk = 128;
            const int rowsFrom = columns ? 0 : first, rowsTo = columns ? size.height : first + span;
            for (int y0 = rowsFrom; y0 < rowsTo && ok_; y0 += kChunk) {
                const int y1 = std::min(rowsTo, y0 + kChunk);
                const float* rows = source->rows(y0, y1, size.width, scratch_);
                if (!rows) {
                    ok_ = false;
                    break;
                }
                for (int y = y0; y < y1; ++y)
                    std::copy_n(rows + size_t(y - y0) * size_t(size.width) + size_t(columns ? first : 0), strip.width,
                                target->begin() + ptrdiff_t(size_t(y - rowsFrom) * size_t(strip.width)));
            }
            *held = ImageSource(target->data());
        }
        if (bspline && ok_) {
            coefficients_ = deformed_;
            prefilterForInterpolation(whole.interpolation, coefficients_.data(), strip.width, strip.height);
        }
        images_.reference = &referenceSource_;
        images_.deformed = &deformedSource_;
        images_.size = strip;
        (columns ? images_.marginX : images_.marginY) -= first;
        images_.coefficients = bspline ? coefficients_.data() : nullptr;
    }
    BorderStrip(const BorderStrip&) = delete;
    BorderStrip& operator=(const BorderStrip&) = delete;

    bool ok() const { return ok_; }
    const OwnSideImages& images() const { return images_; }

private:
    std::vector<float> reference_, deformed_, coefficients_, scratch_;
    ImageSource referenceSource_, deformedSource_;
    OwnSideImages images_;
    bool ok_ = true;
};

std::vector<BorderReach> decorrelatedBorderLines(const StartField& field, const Seeding& seeding,
                                             const PixelSearchParams& pp, const OwnSideImages& images,
                                             OwnSideRows& rows) {
    const int width = field.width(), height = field.height();
    std::vector<BorderReach> cut(size_t(width) * size_t(height), BorderReach{-1, -1, -1, -1});
    std::vector<std::array<double, 3>> residuals;
    for (int side = 0; side < 4; ++side) {
        const bool columns = side < 2;
        const int inward = side % 2 == 0 ? 1 : -1, ex = columns ? inward : 0, ey = columns ? 0 : inward;
        const int reach = columns ? seeding.reachX : seeding.reachY, lines = columns ? width : height;
        const int half = columns ? pp.windowSizeX / 2 : pp.windowSizeY / 2, along = columns ? height : width;
        // Subsets half a window apart along the line: nearer ones share most of their pixels and tell little more.
        const int step = columns ? pp.stepY : pp.stepX, window = columns ? pp.windowSizeY : pp.windowSizeX;
        const int stride = std::max(1, window / 2 / step);
        const double perSample = double(stride * step) / double(window);
        const auto lineAt = [&](int depth) { return side % 2 == 0 ? depth : lines - 1 - depth; };
        const auto point = [&](int c, int t) { return columns ? std::array<int, 2>{c, t} : std::array<int, 2>{t, c}; };
        if (lines <= reach) continue;
        // How far from the edge the side's subsets read, their displacements and gradients' reach included.
        int extent = 0;
        for (int depth = 0; depth <= reach; ++depth)
            for (int t = 0; t < along; ++t) {
                const auto [i, j] = point(lineAt(depth), t);
                if (!field.valid(i, j)) continue;
                const Warp w = field.warp(i, j);
                const int hx = pp.windowSizeX / 2, hy = pp.windowSizeY / 2;
                const double spill = columns ? std::abs(w[0]) + (std::abs(w[2]) + std::abs(w[3])) * (hx + hy)
                                             : std::abs(w[1]) + (std::abs(w[4]) + std::abs(w[5])) * (hx + hy);
                const int centre = columns ? i * pp.stepX + images.marginX : j * pp.stepY + images.marginY;
                const int fromEdge = side % 2 == 0 ? centre : (columns ? images.size.width : images.size.height) - 1 -
                                                                  centre;
                extent = std::max(extent, fromEdge + half + int(std::ceil(spill)) + 3);
            }
        // A streamed image is read once for the side, not once per subset.
        std::unique_ptr<BorderStrip> strip;
        if (!images.reference->pixels || !images.deformed->pixels ||
            (isBSplineInterpolation(images.interpolation) && !images.coefficients)) {
            strip = std::make_unique<BorderStrip>(images, side, extent);
            if (!strip->ok()) continue;
        }
        const OwnSideImages& source = strip ? strip->images() : images;
        const std::vector<CutLine> away = {{double(ex), double(ey), 0.0, 0.0}},
                                   towards = {{double(-ex), double(-ey), 0.0, 0.0}};
        // The median log ratio along line c and its variance.
        const auto lineRatio = [&](int c) -> std::optional<std::array<double, 2>> {
            std::vector<double> q;
            for (int t = 0; t < along; t += stride) {
                const auto [i, j] = point(c, t);
                if (!field.valid(i, j)) continue;
                const Warp warp = field.warp(i, j);
                const auto outer = clearPartTranslation(source, pp, i, j, warp.data(), towards, 0.0, rows, false);
                const auto inner = clearPartTranslation(source, pp, i, j, warp.data(), away, 0.0, rows, false);
                if (!outer || !inner) continue;
                q.push_back(std::log((1.0 - outer->correlation + kHalfMismatchFloor) /
                                     (1.0 - inner->correlation + kHalfMismatchFloor)));
            }
            const double samples = double(q.size()) * perSample;
            if (samples < kBorderLineWindows) return std::nullopt;
            return medianWithVariance(q, samples);
        };
        // How far towards the edge line c's subsets match as well as their inner half, along the whole line.
        const auto clearReach = [&](int c) {
            std::vector<double> sum(size_t(2 * half + 1), 0.0), count(size_t(2 * half + 1), 0.0);
            for (int t = 0; t < along; t += stride) {
                const auto [i, j] = point(c, t);
                if (!field.valid(i, j)) continue;
                const Warp warp = field.warp(i, j);
                if (!clearPartTranslation(source, pp, i, j, warp.data(), {}, 0.0, rows, false, &residuals))
                    continue;
                for (const auto& r : residuals) {
                    const size_t o = size_t(int(ex * r[0] + ey * r[1]) + half);
                    sum[o] += r[2] * r[2];
                    count[o] += 1.0;
                }
            }
            std::vector<double> inner;
            for (int o = 0; o <= half; ++o)
                if (count[size_t(o + half)] > 0.0) inner.push_back(sum[size_t(o + half)] / count[size_t(o + half)]);
            if (inner.empty()) return 0;
            const double base = median(inner);
            int o = -1;
            while (o >= -half && count[size_t(o + half)] > 0.0 &&
                   sum[size_t(o + half)] / count[size_t(o + half)] <= kStripRise * base)
                --o;
            // A strip that pulls rather than scatters shows no such row: then only the half is sure to be clear.
            if (o < -half || count[size_t(o + half)] == 0.0) return 0;
            return std::max(0, -o - 2);
        };
        const auto deeper = lineRatio(lineAt(reach));
        if (!deeper) continue;
        bool flagged = false;
        for (int depth = 0; depth < reach; ++depth) {
            const auto line = lineRatio(lineAt(depth));
            if (!line) break;
            const double rise = (*line)[0] - (*deeper)[0], z = rise / std::sqrt((*line)[1] + (*deeper)[1] + 1e-30);
            flagged = (rise > std::log(kBorderHalfRatio) && z > kBorderHalfZ) ||
                      (flagged && rise > std::log(kBorderHalfNextRatio) && z > kBorderHalfNextZ);
            if (!flagged) break;
            const short clear = short(clearReach(lineAt(depth)));
            for (int t = 0; t < along; ++t) {
                const auto [i, j] = point(lineAt(depth), t);
                cut[field.index(i, j)][size_t(side)] = clear;
            }
        }
    }
    return cut;
}

// A point whose subset reaches past the grid's outermost points towards the
// image's edge may be cut by a crack there that no straddle sees, and that cuts
// a strip too thin for its fits to pass the bars (down to a pixel row at the
// subset's border): the continuous fit still moves by a tenth of a pixel or
// more, as unevenly as the speckle in the strip varies. Such a point, without a
// kept fit of its own, is measured again on the half of its subset away from
// the edge, or on the part short of the strip where its line's strip was
// found (decorrelatedBorderLines). Where the point's line is cut (its median
// departs from the field inside, shiftedBorderLines, or its strip was found),
// that part's value stands if it agrees with the field inside within the
// threshold, and otherwise the point holds none. Elsewhere, where the point and
// its half differ by more than the noise allows (kHalfShare of the straddles'
// threshold) and the whole subset matches far worse than the half
// (stripDecorrelates), and the half agrees with the field inside better, the
// half's value stands; where the point still departs from the field inside by
// more than the threshold, it holds none. The value the crack stage gave it
// (its own side's) is the one judged. A point the first pass left without a
// value (a dark gap in the strip can pull the whole subset's correlation under
// the bar) is measured on its part away from the edge from the field
// extrapolated from inside, and holds that part's value where it agrees with
// that field within the noise (the bar). On the line a step further in than a
// cut one, a point is measured again whatever its departure: there, on the
// third line from the edge, whose subsets a dark gap reached a pixel into,
// points were off by up to 0.12 px while their departures, which the inner
// pair's bend allowance eases, stayed within the bar.
constexpr double kHalfShare = 0.35;
constexpr double kHalfFloor = 0.03; // px: below the bilinear sampling's own spread on fine speckle

// Beside a border crack that no fit was kept for, nothing but the field inside
// judges a point's part, by a threshold the straddles' noise widens too: on
// faint, noisy speckle at 31 px, parts whose own noise left them 0.023 to
// 0.055 px RMS were held up to 0.18 px off, where those of a faint crack on
// clean speckle hold under 0.007. A part is held only where its own noise
// leaves it within this (px RMS); elsewhere the point stays empty, as the
// crack stage left it.
constexpr double kUnkeptPartSpread = 0.02;

// Whether the whole subset of point (i, j), at its value and the first pass's
// gradients, matches worse than `half` by kStripDecorrelation times: the strip
// that a crack beyond the outermost points cuts matches under neither side's
// warp, while in a smoothly curved field the half, held to the inner pair's
// slope, matches no better than the whole and its value strays from the first
// pass's by as much as the curvature bends the field (0.2 to 0.4 px at 25 px
// windows on a wave of 96 px period).
constexpr double kStripDecorrelation = 3.0;

bool stripDecorrelates(const float* value, const Warp& start, int i, int j, const PixelSearchParams& pp,
                       const OwnSideImages& images, const PartFit& half, OwnSideRows& rows) {
    const float whole[detail::kWarpFloats] = {value[0], value[1], start[2], start[3], start[4], start[5]};
    const std::optional<PartFit> all = clearPartTranslation(images, pp, i, j, whole, {}, 0.0, rows, false);
    return all && 1.0 - all->correlation > kStripDecorrelation * (1.0 - half.correlation);
}

} // namespace

void judgeBorderPoints(const FitContext& ctx, const Outputs& o, const StartField& field, const Seeding& seeding,
                       const OwnSideImages& images) {
    const int width = field.width(), height = field.height();
    const double bar = std::max(kHalfFloor, kHalfShare * seeding.threshold);
    std::vector<char> shifted = shiftedBorderLines(field, seeding, ctx.pp);
    OwnSideRows rows;
    const std::vector<BorderReach> decorrelated = decorrelatedBorderLines(field, seeding, ctx.pp, images, rows);
    for (size_t k = 0; k < shifted.size(); ++k)
        shifted[k] = shifted[k] || *std::max_element(decorrelated[k].begin(), decorrelated[k].end()) >= 0;
    const auto departure = [&](int i, int j, const float* own, bool unmeasured = false) {
        return borderDeparture(field, i, j, seeding.reachX, seeding.reachY, seeding.reachX, seeding.reachY, own,
                             unmeasured);
    };
    // The translation of the part of point (i, j)'s subset clear of `edges`, from `warp` with the inner pair's
    // slope in place of the gradients the strip bent.
    const auto measureHalf = [&](int i, int j, const BorderDeparture& inner, float* warp,
                                 const std::vector<CutLine>& edges) {
        warp[inner.dx ? 2 : 3] = float(inner.slope[0]);
        warp[inner.dx ? 4 : 5] = float(inner.slope[1]);
        return clearPartTranslation(images, ctx.pp, i, j, warp, edges, 0.0, rows);
    };
    // Beside a kept crack the field inside is the crack's to judge: its line
    // may pass between the point and the inner pair it is extrapolated from.
    std::vector<char> besideCrack(size_t(width) * size_t(ctx.rowEnd - ctx.rowBegin), 0);
    const int spanX = 2 * seeding.reachX, spanY = 2 * seeding.reachY;
    for (size_t k = 0; k < ctx.grid.size(); ++k) {
        if (!ctx.kept[k]) continue;
        const std::array<int, 2> p = ctx.grid.position(k);
        for (int j = std::max(ctx.rowBegin, p[1] - spanY); j < std::min(ctx.rowEnd, p[1] + spanY + 1); ++j)
            for (int i = std::max(0, p[0] - spanX); i < std::min(width, p[0] + spanX + 1); ++i)
                besideCrack[size_t(j - ctx.rowBegin) * size_t(width) + size_t(i)] = 1;
    }
    // Whether the line of a kept fit within the span of point (i, j) passes between it and point (a, b).
    // Every band's seed grid holds the whole grid, so the fits are looked up by position.
    const auto keptLineBetween = [&](int i, int j, int a, int b) {
        for (int y = j - spanY; y <= j + spanY; ++y)
            for (int x = i - spanX; x <= i + spanX; ++x) {
                const int64_t k = ctx.grid.at(x, y);
                if (k < 0 || !ctx.kept[size_t(k)]) continue;
                const float* r = fitAt(ctx.answers, size_t(k));
                const double nx = std::sin(fitAngle(r) * kDegree), ny = std::cos(fitAngle(r) * kDegree);
                const auto across = [&](int u, int v) {
                    return nx * double(u - x) * ctx.pp.stepX + ny * double(v - y) * ctx.pp.stepY - fitPosition(r);
                };
                if ((across(i, j) > 0.0) != (across(a, b) > 0.0)) return true;
            }
        return false;
    };
    // The line of point (i, j)'s own fit k, held out by its jump, where it runs between the point and the edge
    // it runs along: the part of the subset short of it holds more of the point's side than the half away
    // from that edge, whose noise left some of these points empty and held others further off.
    constexpr double kPartClearance = 1.0; // px beyond the gap, for the interpolation's reach
    const auto ownLineTowardsEdge = [&](int i, int j, size_t k,
                                        const std::vector<CutLine>& edges) -> std::optional<CutLine> {
        const float* r = fitAt(ctx.answers, k);
        double distance;
        const CutLine line = lineFromPoint(r, ctx.grid, uint32_t(k), i, j, ctx.pp,
                                           std::hypot(fitJumpX(r), fitJumpY(r)) + kPartClearance, distance);
        const CutLine* along = &edges.front();
        for (const CutLine& e : edges)
            if (std::abs(line.nx * e.nx + line.ny * e.ny) > std::abs(line.nx * along->nx + line.ny * along->ny))
                along = &e;
        if (!(line.phi * (line.nx * along->nx + line.ny * along->ny) < 0.0)) return std::nullopt;
        return line;
    };
    // Point `index` holds `half`, measured on part of its subset: the gradients were fitted over the whole.
    const auto hold = [&](size_t index, const float* half) {
        o.out.dispX[index] = half[0];
        o.out.dispY[index] = half[1];
        if (o.gradients)
            for (std::vector<float>* g : {&o.out.duDx, &o.out.duDy, &o.out.dvDx, &o.out.dvDy}) (*g)[index] = kNaN;
    };
    for (int j = ctx.rowBegin; j < ctx.rowEnd; ++j)
        for (int i = 0; i < width; ++i) {
            const int64_t k = ctx.grid.at(i, j);
            std::vector<CutLine> edges; // the subset's half away from each near edge
            const size_t index = field.index(i, j);
            // Where a crack's strip was found, the part short of it; elsewhere the half.
            const auto edge = [&](double nx, double ny, int side) {
                edges.push_back({nx, ny, -double(std::max<short>(0, decorrelated[index][size_t(side)])), 0.0});
            };
            if (i < seeding.reachX) edge(1.0, 0.0, 0);
            if (i >= width - seeding.reachX) edge(-1.0, 0.0, 1);
            if (j < seeding.reachY) edge(0.0, 1.0, 2);
            if (j >= height - seeding.reachY) edge(0.0, -1.0, 3);
            if (besideCrack[size_t(j - ctx.rowBegin) * size_t(width) + size_t(i)]) {
                // There an outermost point is judged only when its own fit, kept by no crack, puts a jump
                // beyond the grid and the first pass departs: it holds the part of its subset clear of the
                // edge where that agrees with the field inside, and none otherwise.
                if (k < 0 || ctx.kept[size_t(k)] || !ctx.borderFits[size_t(k)] ||
                    ctx.grades[size_t(k)] < FitGrade::Faint)
                    continue;
                const float value[2] = {o.out.dispX[index], o.out.dispY[index]};
                const BorderDeparture own = borderDeparture(field, i, j, seeding.reachX, seeding.reachY);
                if (!(own.residual > seeding.threshold)) continue;
                // Where a kept crack runs between the point and its inner pair, the pair holds the far side's
                // field: the point departs from it by the jump, and the half, started at the pair's slope and
                // judged by its field, was held up to 0.4 px off where the crack stage's value was right.
                if (keptLineBetween(i, j, 2 * own.innerI - i, 2 * own.innerJ - j)) continue;
                if (!edges.empty() && std::isfinite(value[0]) && std::isfinite(value[1])) {
                    float warp[detail::kWarpFloats] = {value[0],     value[1],     own.inner[2],
                                                       own.inner[3], own.inner[4], own.inner[5]};
                    std::optional<PartFit> t;
                    if (const std::optional<CutLine> line = ownLineTowardsEdge(i, j, size_t(k), edges)) {
                        t = measureHalf(i, j, own, warp, {*line});
                    }
                    if (!t) t = measureHalf(i, j, own, warp, edges);
                    if (t) {
                        const float half[2] = {float(t->t[0]), float(t->t[1])};
                        if (t->spread <= kUnkeptPartSpread && departure(i, j, half).residual <= seeding.threshold) {
                            hold(index, half);
                            continue;
                        }
                    }
                }
                blankPoint(o, index);
                continue;
            }
            if (edges.empty()) continue;
            const float value[2] = {o.out.dispX[index], o.out.dispY[index]};
            if (!std::isfinite(value[0]) || !std::isfinite(value[1])) {
                // Emptied by the crack stage rather than left so by the first pass: that judgement stands.
                if (field.valid(i, j)) continue;
                const BorderDeparture inner = departure(i, j, value, true);
                if (!inner.found) continue;
                Warp warp = inner.inner;
                const auto t = measureHalf(i, j, inner, warp.data(), edges);
                if (!t) continue;
                const float half[2] = {float(t->t[0]), float(t->t[1])};
                if (!(departure(i, j, half, true).residual <= bar)) continue;
                // A subset that leaves the deformed image stays unmeasured, as the first pass leaves it.
                warp[0] = half[0], warp[1] = half[1];
                if (!clearPartTranslation(images, ctx.pp, i, j, warp.data(), {}, 0.0, rows, false)) continue;
                o.out.dispX[index] = half[0];
                o.out.dispY[index] = half[1];
                continue;
            }
            const BorderDeparture own = departure(i, j, value);
            if (!own.found) continue;
            const bool lineShifted = shifted[index] != 0;
            // The line a step further in than a cut one: its subsets reach a pixel or two past the strip.
            const auto outerCut = [&](int di, int dj) {
                const int a = i + di, b = j + dj;
                return a >= 0 && b >= 0 && a < width && b < height && shifted[field.index(a, b)] != 0;
            };
            const bool besideCut = (i < seeding.reachX && outerCut(-1, 0)) ||
                                   (i >= width - seeding.reachX && outerCut(1, 0)) ||
                                   (j < seeding.reachY && outerCut(0, -1)) ||
                                   (j >= height - seeding.reachY && outerCut(0, 1));
            if (own.residual > bar || lineShifted || besideCut) {
                // The point's own gradients bent with the strip; the field inside holds the half's. The half's
                // centre lies a quarter window inwards, where a gradient's error moves it by that lever.
                float warp[detail::kWarpFloats] = {value[0],     value[1],     own.inner[2],
                                                   own.inner[3], own.inner[4], own.inner[5]};
                const auto t = measureHalf(i, j, own, warp, edges);
                if (t && (lineShifted || std::hypot(t->t[0] - value[0], t->t[1] - value[1]) > bar)) {
                    const float half[2] = {float(t->t[0]), float(t->t[1])};
                    const double away = departure(i, j, half).residual;
                    if ((lineShifted || away < own.residual) && away <= seeding.threshold &&
                        (lineShifted || stripDecorrelates(value, field.warp(i, j), i, j, ctx.pp, images, *t, rows))) {
                        hold(index, half);
                        continue;
                    }
                }
            }
            if (own.residual > seeding.threshold || lineShifted) blankPoint(o, index);
        }
}

} // namespace tavro::rupture
