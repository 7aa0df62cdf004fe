#include "core/rupture/cut_points.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/interpolation.h"
#include "core/rupture/band_reader.h"
#include "core/rupture/fit_record.h"
#include "core/rupture/keeping.h"

namespace tavro::rupture {

std::vector<char> crackReached(const FitContext& ctx) {
    std::vector<char> reached(size_t(ctx.gridWidth) * size_t(ctx.gridHeight), 0);
    const int reachX = ctx.pp.windowSizeX / ctx.pp.stepX + 1, reachY = ctx.pp.windowSizeY / ctx.pp.stepY + 1;
    for (size_t k = 0; k < ctx.grid.size(); ++k) {
        if (!ctx.kept[k]) continue;
        const float* r = fitAt(ctx.answers, k);
        const double nx = std::sin(fitAngle(r) * kDegree), ny = std::cos(fitAngle(r) * kDegree);
        const double depth = crackReach(r, ctx.pp);
        const std::array<int, 2> p = ctx.grid.position(k);
        for (int j = std::max(0, p[1] - reachY); j < std::min(ctx.gridHeight, p[1] + reachY + 1); ++j)
            for (int i = std::max(0, p[0] - reachX); i < std::min(ctx.gridWidth, p[0] + reachX + 1); ++i)
                if (std::abs(nx * double(i - p[0]) * ctx.pp.stepX + ny * double(j - p[1]) * ctx.pp.stepY -
                             fitPosition(r)) < depth)
                    reached[size_t(j) * size_t(ctx.gridWidth) + size_t(i)] = 1;
    }
    return reached;
}

namespace {

// How far from a cut point, in windows, the first pass's points that give its
// side's gradients may lie, and how few of them leave the gradients to the
// fits that cut it.
constexpr double kSideGradientReach = 2.0;
constexpr size_t kLeastSidePoints = 8;

// Where a side's strain changes across those two windows, as over a tip's
// spreading taper, the median of them all is a strain that holds at none of
// them: 100 px behind one such tip at 61 px it put the moving side's points
// 0.1 to 0.16 px off. The points within kNearGradientReach windows then give
// the gradients alone. Not always: a window's worth of first-pass subsets
// overlap so much that their median scatters more than it gains under noise
// (at 31 px it lowered the sides' points within tolerance from 0.95 to 0.89).
// The strain is taken to change where the near points' median of a gradient
// lies more than kStrainApart times their own scatter (one point's) from all
// the points' median.
constexpr double kNearGradientReach = 1.0;
constexpr size_t kLeastNearPoints = 16;
constexpr double kStrainApart = 3.0;

} // namespace

std::optional<std::array<float, 4>> sideGradients(int i, int j, const std::vector<CutLine>& sides,
                                                  const CutLine& line, const PixelSearchParams& pp,
                                                  const StartField& field, const std::vector<char>* reached,
                                                  std::array<float, 2>* at) {
    if (!field.gradients) return std::nullopt;
    const double window = std::max(pp.windowSizeX, pp.windowSizeY);
    const double reach = kSideGradientReach * window, closeReach = kNearGradientReach * window;
    // Neighbouring subsets share most of their samples: a lattice a quarter of a window apart tells as much.
    const int strideX = std::max(1, pp.windowSizeX / (4 * pp.stepX)),
              strideY = std::max(1, pp.windowSizeY / (4 * pp.stepY));
    const int ri = int(reach / pp.stepX), rj = int(reach / pp.stepY);
    struct Taken {
        float dx, dy;
        Warp w;
        bool close;
    };
    std::vector<Taken> taken;
    for (int q = j - rj / strideY * strideY; q <= j + rj; q += strideY)
        for (int o = i - ri / strideX * strideX; o <= i + ri; o += strideX) {
            const double dx = double(o - i) * pp.stepX, dy = double(q - j) * pp.stepY;
            if (std::hypot(dx, dy) > reach || !field.valid(o, q) || (reached && (*reached)[field.index(o, q)]))
                continue;
            if (std::abs(line.nx * dx + line.ny * dy - line.phi) < line.keepOut) continue;
            if (!std::all_of(sides.begin(), sides.end(),
                             [&](const CutLine& l) { return l.side * (l.nx * dx + l.ny * dy - l.phi) > 0.0; }))
                continue;
            taken.push_back({float(dx), float(dy), field.warp(o, q), std::hypot(dx, dy) <= closeReach});
        }
    if (taken.size() < kLeastSidePoints) return std::nullopt;
    // Only the near points' scatter judges: that of all of them holds the very change in strain looked
    // for, and judged by it the near points never took over behind a spreading tip.
    const auto medians = [&](bool closeOnly, std::array<float, 4>* spread) {
        std::array<float, 4> out;
        std::vector<float> values;
        for (size_t c = 0; c < out.size(); ++c) {
            values.clear();
            for (const Taken& t : taken)
                if (t.close || !closeOnly) values.push_back(t.w[2 + c]);
            out[c] = medianOf(values);
            if (!spread) continue;
            for (float& v : values) v = std::abs(v - out[c]);
            (*spread)[c] = float(kMadToSigma) * medianOf(values);
        }
        return out;
    };
    std::array<float, 4> out = medians(false, nullptr);
    if (size_t(std::count_if(taken.begin(), taken.end(), [](const Taken& t) { return t.close; })) >=
        kLeastNearPoints) {
        std::array<float, 4> spread;
        const std::array<float, 4> closeOut = medians(true, &spread);
        for (size_t c = 0; c < out.size(); ++c)
            if (std::abs(closeOut[c] - out[c]) > kStrainApart * spread[c]) {
                out = closeOut;
                std::erase_if(taken, [](const Taken& t) { return !t.close; });
                break;
            }
    }
    if (at) {
        std::vector<float> u, v;
        for (const Taken& t : taken) {
            u.push_back(t.w[0] - out[0] * t.dx - out[1] * t.dy);
            v.push_back(t.w[1] - out[2] * t.dx - out[3] * t.dy);
        }
        *at = {medianOf(u), medianOf(v)};
    }
    return out;
}

std::optional<std::array<float, 4>> sideGradients(int i, int j, const SeedGrid& grid,
                                                  const std::vector<float>& answers,
                                                  const std::vector<uint32_t>& fits, const PixelSearchParams& pp,
                                                  const StartField& field, const std::vector<char>* reached,
                                                  std::array<float, 2>* at) {
    if (!field.gradients || fits.empty()) return std::nullopt;
    // Each fit's line as offsets from the point, which lies below it (n.d < phi) or above, and the nearest
    // fit's, held out by its crack's reach.
    std::vector<CutLine> sides;
    double nearest = std::numeric_limits<double>::infinity();
    size_t closest = 0;
    for (uint32_t k : fits) {
        const float* r = fitAt(answers, size_t(k));
        double distance;
        sides.push_back(lineFromPoint(r, grid, k, i, j, pp, crackReach(r, pp), distance));
        sides.back().side = sides.back().phi > 0.0 ? -1 : 1;
        if (distance < nearest) nearest = distance, closest = sides.size() - 1;
    }
    return sideGradients(i, j, sides, sides[closest], pp, field, reached, at);
}

namespace {

// The gradients point (i, j)'s own-side fit holds: its side's, as the first
// pass measured them clear of the crack (sideGradients). Held at a kept fit's
// own, or at the median of the kept fits whose lines cut the point (`fits`),
// a side part's centroid lies far enough from the centre that their noise
// moved the translation at the centre by more than the translation's own: the
// jump leaves each fit's sides few samples, and the fits that cut one point
// share most of theirs, so their median scatters nearly as much (dv/dx off by
// 0.005 along 50 px of a crack at 31 px, 0.07 px at the centre). The first
// pass's gradients there are bent by the jump.
//
// Without those, each is the median of the cutting fits'. An enriched fit
// shares one gradient between its sides, mostly its centre's side's: where
// the sides strain apart, as where the opening grows along the crack towards a
// tip, the fits whose centres lie across the line hold the other side's. A
// gradient whose medians on the two sides differ by more than kSidesApart
// times what their scatter leaves the difference is taken from the fits on the
// point's side alone.
//
// With `clear`, also the displacement the side's points clear of every crack
// carry to the point along their gradients, where the first pass gave them.
std::array<float, 4> heldGradients(int i, int j, const SeedGrid& grid, const std::vector<float>& answers,
                                   const std::vector<uint32_t>& fits, const PixelSearchParams& pp,
                                   const OwnSideImages& images,
                                   std::optional<std::array<float, 2>>* clear = nullptr) {
    if (images.field) {
        std::array<float, 2> at;
        if (const auto side = sideGradients(i, j, grid, answers, fits, pp, *images.field, images.reached,
                                            clear ? &at : nullptr)) {
            if (clear) *clear = at;
            return *side;
        }
    }
    constexpr double kSidesApart = 3.0;
    // Of each fit, whether its centre lies on the point's side of its line.
    std::vector<char> ownSide(fits.size());
    for (size_t n = 0; n < fits.size(); ++n) {
        const float* r = fitAt(answers, size_t(fits[n]));
        const std::array<int, 2> p = grid.position(fits[n]);
        const double dx = double(i - p[0]) * pp.stepX, dy = double(j - p[1]) * pp.stepY;
        const double angle = fitAngle(r) * kDegree, phi = fitPosition(r);
        // A sample at offset d from a fit's centre lies on the positive side when n.d > phi.
        ownSide[n] = (std::sin(angle) * dx + std::cos(angle) * dy > phi) == (0.0 > phi);
    }
    std::array<float, 4> held{};
    std::vector<float> all, sides[2], spread;
    for (size_t c = 0; c < held.size(); ++c) {
        all.clear(), sides[0].clear(), sides[1].clear(), spread.clear();
        for (size_t n = 0; n < fits.size(); ++n) {
            const float g = fitWarp(fitAt(answers, size_t(fits[n])))[2 + c];
            all.push_back(g);
            sides[size_t(ownSide[n])].push_back(g);
        }
        held[c] = medianOf(all);
        if (sides[0].empty() || sides[1].empty()) continue;
        const size_t counts[2] = {sides[0].size(), sides[1].size()};
        float medians[2];
        for (size_t s = 0; s < 2; ++s) {
            std::vector<float> copy = sides[s];
            medians[s] = medianOf(copy);
            for (float g : sides[s]) spread.push_back(std::abs(g - medians[s]));
        }
        // The median absolute deviation as a standard deviation, and a median's error as a mean's, widened.
        const double sigma = kMadToSigma * double(medianOf(spread));
        const double error = kMedianError * sigma * std::sqrt(1.0 / double(counts[0]) + 1.0 / double(counts[1]));
        if (std::abs(double(medians[1]) - medians[0]) > kSidesApart * error) held[c] = medians[1];
    }
    return held;
}

// The part of point (i, j)'s subset on its own side of the lines of the kept
// fits `cutters`, clear of each gap by `clearance`, fitted from `warp`.
std::optional<PartFit> ownSidePart(int i, int j, const float* warp, const SeedGrid& grid,
                                   const std::vector<float>& answers, const std::vector<uint32_t>& cutters,
                                   const PixelSearchParams& pp, const OwnSideImages& images, OwnSideRows& rows,
                                   double clearance, double least, const std::vector<uint32_t>* carried) {
    std::vector<CutLine> lines;
    std::vector<std::array<double, 2>> jumps, feet;
    double reach = 0.0;
    for (uint32_t k : cutters) {
        const float* r = fitAt(answers, size_t(k));
        const double jump = std::hypot(fitJumpX(r), fitJumpY(r));
        double distance;
        CutLine& line = lines.emplace_back(lineFromPoint(r, grid, k, i, j, pp, jump + clearance, distance));
        line.carried = carried && std::find(carried->begin(), carried->end(), k) != carried->end();
        const std::array<int, 2> p = grid.position(k);
        const double cx = double(p[0] - i) * pp.stepX, cy = double(p[1] - j) * pp.stepY;
        const double drop = line.phi - (line.nx * cx + line.ny * cy);
        feet.push_back({cx + drop * line.nx, cy + drop * line.ny});
        jumps.push_back({fitJumpX(r), fitJumpY(r)});
        reach = std::max(reach, jump);
    }
    holdOneSide(lines, jumps, feet);
    return clearPartTranslation(images, pp, i, j, warp, lines, reach, rows, true, nullptr, least);
}

} // namespace

void holdOneSide(std::vector<CutLine>& lines, const std::vector<std::array<double, 2>>& jumps,
                 const std::vector<std::array<double, 2>>& feet) {
    if (lines.size() < 2) return;
    size_t nearest = lines.size();
    for (size_t m = 0; m < lines.size(); ++m)
        if (!lines[m].carried &&
            (nearest == lines.size() ||
             std::hypot(feet[m][0], feet[m][1]) < std::hypot(feet[nearest][0], feet[nearest][1])))
            nearest = m;
    if (nearest == lines.size()) return;
    // Each line turned, where it is of the nearest fit's crack, so that its jump runs as that fit's (0: another
    // crack's), and the point's side of it so turned.
    const CutLine& own = lines[nearest];
    const double jx = jumps[nearest][0], jy = jumps[nearest][1];
    std::vector<double> turn(lines.size(), 0.0), side(lines.size(), 0.0);
    int plus = 0, minus = 0;
    for (size_t m = 0; m < lines.size(); ++m) {
        if (lines[m].side != 0 || lines[m].carried) continue;
        const double bound = kSameJump * std::max(std::hypot(jx, jy), std::hypot(jumps[m][0], jumps[m][1])) +
                             kSameJumpSlack;
        const double same = std::hypot(jumps[m][0] - jx, jumps[m][1] - jy),
                     opposite = std::hypot(jumps[m][0] + jx, jumps[m][1] + jy);
        turn[m] = same <= bound && opposite > bound ? 1.0 : opposite <= bound && same > bound ? -1.0 : 0.0;
        if (turn[m] * (own.nx * lines[m].nx + own.ny * lines[m].ny) < std::cos(kKinkTurn * kDegree)) turn[m] = 0.0;
        if (turn[m] == 0.0) continue;
        side[m] = turn[m] * (lines[m].phi > 0.0 ? -1.0 : 1.0);
        (side[m] > 0.0 ? plus : minus) += 1;
    }
    if (plus == minus) return;
    const double held = plus > minus ? 1.0 : -1.0;
    for (size_t m = 0; m < lines.size(); ++m)
        if (side[m] != 0.0 && side[m] != held) lines[m].side = int(turn[m] * held);
}

namespace {

// A cut point without a kept fit of its own is measured on its own side of the
// lines of the kept fits that cut it, clear of the gap and of the other side's
// material the jump brings in: the point then holds its side's displacement up
// to the crack, where the continuous warp smears the jump and an enriched fit
// of a subset the line only clips fails the bars for want of a side. The
// result must agree, within what the noise leaves both (kSideSpreads times the
// part's own spread, or kSideAgreement if more), with what the fits of the
// nearest one's crack measured of the same side there, or with the first
// pass's points on that side clear of every crack: a faint crack under noise
// leaves a fit's side scattered as much as the part. The held gradients are
// not given: they are the fits', not the point's.
bool measureOwnSide(const Outputs& o, size_t index, int i, int j, const SeedGrid& grid,
                    const std::vector<float>& answers, const std::vector<uint32_t>& cutters,
                    const PixelSearchParams& pp, const OwnSideImages& images, OwnSideRows& rows,
                    double clearance = 1.0 /* px beyond the gap, for the interpolation's reach */,
                    const std::vector<uint32_t>* carried = nullptr) {
    constexpr double kSideAgreement = 0.03; // px
    constexpr double kSideSpreads = 3.0;
    constexpr double kLeastPart = 0.5; // the share of the subset its own side holds at least
    if (!std::isfinite(o.out.dispX[index]) || !std::isfinite(o.out.dispY[index])) return false;
    double nearest = std::numeric_limits<double>::infinity();
    const float* closest = nullptr;
    std::array<double, 2> closestOffset{};
    for (uint32_t k : cutters) {
        const std::array<int, 2> p = grid.position(k);
        const double dx = double(i - p[0]) * pp.stepX, dy = double(j - p[1]) * pp.stepY;
        if (std::hypot(dx, dy) >= nearest) continue;
        nearest = std::hypot(dx, dy);
        closest = fitAt(answers, size_t(k));
        closestOffset = {dx, dy};
    }
    if (!closest) return false;
    std::optional<std::array<float, 2>> clear;
    const std::array<float, 4> g = heldGradients(i, j, grid, answers, cutters, pp, images, &clear);
    const float warp[detail::kWarpFloats] = {o.out.dispX[index], o.out.dispY[index], g[0], g[1], g[2], g[3]};
    const auto t = ownSidePart(i, j, warp, grid, answers, cutters, pp, images, rows, clearance, kLeastPart, carried);
    if (!t) return false;
    // The side as the fits of the nearest one's crack measured it, carried to the point: their median, as
    // a single fit at a small window scatters by several hundredths.
    const CrackFit near = fitOf(closest);
    std::vector<float> sideU, sideV;
    for (uint32_t k : cutters) {
        const float* r = fitAt(answers, size_t(k));
        const std::array<int, 2> p = grid.position(k);
        const double dx = double(i - p[0]) * pp.stepX, dy = double(j - p[1]) * pp.stepY;
        if (r != closest && !sameCrack(near, fitOf(r), closestOffset[0] - dx, closestOffset[1] - dy)) continue;
        const double angle = fitAngle(r) * kDegree;
        const bool plusSide = fitPosition(r) - (std::sin(angle) * dx + std::cos(angle) * dy) < 0.0;
        sideU.push_back(float((plusSide ? fitPlusU(r) : fitMinusU(r)) + g[0] * dx + g[1] * dy));
        sideV.push_back(float((plusSide ? fitPlusV(r) : fitMinusV(r)) + g[2] * dx + g[3] * dy));
    }
    const double side[2] = {medianOf(sideU), medianOf(sideV)};
    const double within = std::max(kSideAgreement, kSideSpreads * t->spread);
    const auto agrees = [&](double u, double v) { return std::hypot(t->t[0] - u, t->t[1] - v) <= within; };
    // Each enriched fit takes the gap into one of its sides, and their median with them: by a tenth of a
    // pixel on coarse speckle at small windows, where the part is clear of it. The first pass's points clear
    // of every crack on the point's side, carried to it, judge as well.
    if (!agrees(side[0], side[1]) && (!clear || !agrees((*clear)[0], (*clear)[1]))) return false;
    o.out.dispX[index] = float(t->t[0]);
    o.out.dispY[index] = float(t->t[1]);
    if (o.gradients)
        for (std::vector<float>* field : {&o.out.duDx, &o.out.duDy, &o.out.dvDx, &o.out.dvDy}) (*field)[index] = kNaN;
    return true;
}

} // namespace

bool measureCutPoints(const Outputs& o, const SeedGrid& grid,
                      const std::vector<float>& answers, const std::vector<std::vector<uint32_t>>& cutters,
                      const std::vector<char>& blind, const PixelSearchParams& pp, int rowBegin, int rowEnd,
                      const OwnSideImages& images, double clearance, std::vector<char>& measured, std::string& error,
                      const std::vector<std::vector<uint32_t>>* carried) {
    const int width = o.out.gridWidth;
    measured.assign(cutters.size(), 0);
    return onTheCores(rowBegin, rowEnd, [&](int from, int to) {
        OwnSideRows rows;
        for (int j = from; j < to; ++j)
            for (int i = 0; i < width; ++i) {
                const size_t n = size_t(j - rowBegin) * size_t(width) + size_t(i);
                if (cutters[n].empty()) continue;
                const size_t index = size_t(j) * size_t(width) + size_t(i);
                measured[n] = !blind[n] && measureOwnSide(o, index, i, j, grid, answers, cutters[n], pp, images,
                                                          rows, clearance, carried ? &(*carried)[n] : nullptr);
                if (!measured[n]) blankPoint(o, index);
            }
    }, error);
}

namespace {

// A kept fit's point holds its own side's translation, fitted on that side of
// the lines of the kept fits that cut it (`cutters`, its own among them) with
// their held gradients, where that part settles: the enriched fit's value at
// the centre leans on its own gradients, fitted across the jump from few
// samples a side, and scattered two to three times as much under noise. Its
// other figures stay the fit's.
bool measureKeptPoints(const Outputs& o, const SeedGrid& grid, const std::vector<float>& answers,
                       const std::vector<std::vector<uint32_t>>& cutters,
                       const std::vector<std::vector<uint32_t>>& carried, const PixelSearchParams& pp, int rowBegin,
                       int rowEnd, const OwnSideImages& images, std::string& error) {
    constexpr double kClearance = 1.0; // px beyond the gap, as a cut point's own side keeps
    constexpr double kKeptPart = 0.25; // the line of a kept fit may run near its centre
    const int width = o.out.gridWidth;
    return onTheCores(rowBegin, rowEnd, [&](int from, int to) {
        OwnSideRows rows;
        for (int j = from; j < to; ++j)
            for (int i = 0; i < width; ++i) {
                const size_t n = size_t(j - rowBegin) * size_t(width) + size_t(i);
                const size_t index = size_t(j) * size_t(width) + size_t(i);
                if (cutters[n].empty() || !std::isfinite(o.out.dispX[index]) || !std::isfinite(o.out.dispY[index]))
                    continue;
                const std::array<float, 4> g = heldGradients(i, j, grid, answers, cutters[n], pp, images);
                const float warp[detail::kWarpFloats] = {o.out.dispX[index], o.out.dispY[index], g[0],
                                                         g[1],               g[2],               g[3]};
                const auto t =
                    ownSidePart(i, j, warp, grid, answers, cutters[n], pp, images, rows, kClearance, kKeptPart,
                                &carried[n]);
                if (!t) continue;
                o.out.dispX[index] = float(t->t[0]);
                o.out.dispY[index] = float(t->t[1]);
            }
    }, error);
}

} // namespace

bool blankSmearedPoints(const FitContext& ctx, const Outputs& o, const OwnSideImages& images,
                        std::vector<char>& measured, std::string& error) {
    constexpr double kGraze = 2.0; // px
    constexpr double kGrazeShare = 0.1;
    const int reachX = (ctx.pp.windowSizeX / 2 + ctx.pp.stepX) / ctx.pp.stepX,
              reachY = (ctx.pp.windowSizeY / 2 + ctx.pp.stepY) / ctx.pp.stepY;
    const double hx = ctx.pp.windowSizeX / 2, hy = ctx.pp.windowSizeY / 2;
    const double graze = std::min(kGraze, kGrazeShare * std::min(hx, hy));
    const int width = o.out.gridWidth;
    // Per band point, the kept fits whose lines cut it; a point a line cuts
    // only where it runs on across a gap in its fits (towards a tip, too) has
    // no fit near enough to say where it passes, and is left empty.
    std::vector<std::vector<uint32_t>> cutters(size_t(width) * size_t(std::max(ctx.rowEnd - ctx.rowBegin, 0)));
    std::vector<std::vector<uint32_t>> keptCutters(cutters.size()), carried(cutters.size()),
        keptCarried(cutters.size());
    // Cut only across a gap (blind), or by a fit near enough as well (direct).
    std::vector<char> bridged(cutters.size(), 0), direct(cutters.size(), 0);
    size_t current = 0;
    const auto blank = [&](int i, int j, bool acrossGap) {
        if (j < ctx.rowBegin || j >= ctx.rowEnd || i < 0 || i >= width) return;
        const int64_t own = ctx.grid.at(i, j);
        const size_t n = size_t(j - ctx.rowBegin) * size_t(width) + size_t(i);
        if (own >= 0 && ctx.kept[size_t(own)]) {
            if (keptCutters[n].empty() || keptCutters[n].back() != uint32_t(current)) {
                keptCutters[n].push_back(uint32_t(current));
                if (acrossGap) keptCarried[n].push_back(uint32_t(current));
            }
            return;
        }
        (acrossGap ? bridged : direct)[n] = 1;
        // A fit's own reach is blanked before its gaps: a line first met across a gap reaches only there.
        if (cutters[n].empty() || cutters[n].back() != uint32_t(current)) {
            cutters[n].push_back(uint32_t(current));
            if (acrossGap) carried[n].push_back(uint32_t(current));
        }
    };
    const double stride = std::min(ctx.pp.stepX, ctx.pp.stepY); // px per probe along a line
    for (size_t k = 0; k < ctx.grid.size(); ++k) {
        if (!ctx.kept[k]) continue;
        current = k;
        const float* r = fitAt(ctx.answers, k);
        const double nx = std::sin(fitAngle(r) * kDegree), ny = std::cos(fitAngle(r) * kDegree);
        // The jump widens what the subset sees of the other side (an opening's
        // gap, or the other face slid in) by up to its own length.
        const double depth = hx * std::abs(nx) + hy * std::abs(ny) - graze +
                             std::hypot(fitJumpX(r), fitJumpY(r));
        const std::array<int, 2> p = ctx.grid.position(k);
        // Across the line at (i, j), and along it from the fit.
        const auto across = [&](int i, int j) {
            return nx * double(i - p[0]) * ctx.pp.stepX + ny * double(j - p[1]) * ctx.pp.stepY - fitPosition(r);
        };
        const auto along = [&](int i, int j, double sign) {
            return sign * (ny * double(i - p[0]) * ctx.pp.stepX - nx * double(j - p[1]) * ctx.pp.stepY);
        };
        for (int j = p[1] - reachY; j <= p[1] + reachY; ++j)
            for (int i = p[0] - reachX; i <= p[0] + reachX; ++i)
                if (std::abs(across(i, j)) < depth) blank(i, j, false);
        // A gap in the crack's fits up to kBridge long: the nearest kept fit of
        // the same crack along the line beyond the subset's reach, each way.
        for (const double sign : {-1.0, 1.0}) {
            double gap = 0.0;
            for (double s = stride; s <= kBridge && gap == 0.0; s += stride) {
                const int ci = int(std::lround(p[0] + sign * s * ny / ctx.pp.stepX)),
                          cj = int(std::lround(p[1] - sign * s * nx / ctx.pp.stepY));
                for (int j = cj - 1; j <= cj + 1; ++j)
                    for (int i = ci - 1; i <= ci + 1; ++i) {
                        const int64_t n = ctx.grid.at(i, j);
                        const double a = along(i, j, sign);
                        if (n < 0 || size_t(n) == k || !ctx.kept[size_t(n)] || a <= 0.0 || (gap > 0.0 && a >= gap) ||
                            !sameCrack(fitOf(r), fitOf(fitAt(ctx.answers, size_t(n))), double(i - p[0]) * ctx.pp.stepX,
                                       double(j - p[1]) * ctx.pp.stepY))
                            continue;
                        gap = a;
                    }
            }
            if (gap <= 0.0 || gap > kBridge) continue;
            const int ei = int(std::lround(p[0] + sign * gap * ny / ctx.pp.stepX)),
                      ej = int(std::lround(p[1] - sign * gap * nx / ctx.pp.stepY));
            if (std::abs(ei - p[0]) <= reachX && std::abs(ej - p[1]) <= reachY) continue;
            for (int j = std::min(p[1], ej) - reachY; j <= std::max(p[1], ej) + reachY; ++j)
                for (int i = std::min(p[0], ei) - reachX; i <= std::max(p[0], ei) + reachX; ++i) {
                    const double a = along(i, j, sign);
                    if (a > 0.0 && a < gap && std::abs(across(i, j)) < depth) blank(i, j, true);
                }
        }
    }
    for (size_t n = 0; n < bridged.size(); ++n) bridged[n] = bridged[n] && !direct[n];
    return measureCutPoints(o, ctx.grid, ctx.answers, cutters, bridged, ctx.pp, ctx.rowBegin, ctx.rowEnd, images, 1.0,
                            measured, error, &carried) &&
           measureKeptPoints(o, ctx.grid, ctx.answers, keptCutters, keptCarried, ctx.pp, ctx.rowBegin, ctx.rowEnd,
                             images, error);
}

namespace {

// Kept fits whose own crack's neighbours contradict them: a fit whose line
// turns kOddAngle degrees or more from what its neighbours on the same crack
// agree on, and whose jump strays from theirs by kOddJump of it or more,
// absorbed a misfit at the subset's edge into a skewed line; its point's
// displacement, fitted with that line, missed its side's by 0.1 to 0.2 px at
// 21 px windows. Both are asked: a fit's angle alone scatters by nearly 6 degrees
// there, and its jump by up to a fifth of its neighbours'. The median of at least
// kOddWitnesses neighbours judges, so that an odd neighbour does not. The
// point keeps its crack (the line stays traced) and holds no displacement.
constexpr double kOddAngle = 6.0;
constexpr double kOddJump = 0.25;
constexpr size_t kOddWitnesses = 3;


} // namespace

void blankContradictedFits(const FitContext& ctx, const Outputs& o) {
    std::vector<const float*> witnesses;
    for (size_t k = 0; k < ctx.grid.size(); ++k) {
        const std::array<int, 2> p = ctx.grid.position(k);
        if (!ctx.kept[k] || p[1] < ctx.rowBegin || p[1] >= ctx.rowEnd) continue;
        witnesses.clear();
        for (int dj = -1; dj <= 1; ++dj)
            for (int di = -1; di <= 1; ++di) {
                const int64_t n = ctx.grid.at(p[0] + di, p[1] + dj);
                if ((di || dj) && n >= 0 && ctx.kept[size_t(n)] &&
                    sameCrack(fitOf(fitAt(ctx.answers, k)), fitOf(fitAt(ctx.answers, size_t(n))),
                              double(di) * ctx.pp.stepX, double(dj) * ctx.pp.stepY))
                    witnesses.push_back(fitAt(ctx.answers, size_t(n)));
            }
        if (!detail::contradictedFit(fitAt(ctx.answers, k), witnesses)) continue;
        blankPoint(o, size_t(p[1]) * size_t(o.out.gridWidth) + size_t(p[0]));
    }
}

} // namespace tavro::rupture

namespace tavro::detail {

bool contradictedFit(const float* fit, const std::vector<const float*>& witnesses) {
    if (witnesses.size() < rupture::kOddWitnesses) return false;
    std::vector<double> turns, jumpsX, jumpsY;
    for (const float* w : witnesses) {
        // Angles near +-90 describe nearly the same line with opposite normals.
        double turn = std::remainder(double(w[kResultAngle]) - double(fit[kResultAngle]), 360.0);
        double sign = 1.0;
        if (std::abs(turn) > 90.0) {
            turn = std::remainder(turn + 180.0, 360.0);
            sign = -1.0;
        }
        turns.push_back(turn);
        jumpsX.push_back(sign * w[kResultJumpX]);
        jumpsY.push_back(sign * w[kResultJumpY]);
    }
    const double jx = rupture::median(jumpsX), jy = rupture::median(jumpsY);
    return std::abs(rupture::median(turns)) >= rupture::kOddAngle &&
           std::hypot(fit[kResultJumpX] - jx, fit[kResultJumpY] - jy) >= rupture::kOddJump * std::hypot(jx, jy);
}

} // namespace tavro::detail
