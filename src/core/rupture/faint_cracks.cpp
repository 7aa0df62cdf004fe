#include "core/rupture/faint_cracks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/rupture/band_reader.h"
#include "core/rupture/cracks.h"
#include "core/rupture/crossings.h"
#include "core/rupture/cut_points.h"
#include "core/rupture/grading.h"
#include "core/rupture/keeping.h"
#include "core/rupture/own_side.h"

namespace tavro::rupture {

namespace {

// A crack too faint for its fits to stand out one by one still fits along its
// whole line: a 0.18 px jump under 4.4 grey of noise on 46 grey of contrast, at
// 61 px windows, gave fits every grid step along 400 px of it that found its
// line within a pixel or two and its angle within a few degrees, with jumps of
// 2.5 to 5 standard deviations, and only a stretch of 60 px of them stood out
// enough to keep. Before a tip the subsets see the jump fade along the crack,
// which no straight step follows: on crisp speckle their fits left up to 40
// times what the noise leaves, over the last 48 px, yet found the crack's line
// and a jump that faded only near the tip. Noise does not line up so: its
// lines lie anywhere, turned anyhow, with jumps that point anywhere. So from
// each end of a kept crack, step by step, the weak fits and better whose line
// runs on the crack's (within kSameLine of it, turned by at most kSameAngle),
// at most kCarryGap grid steps beyond the end, carry it on where their jump is
// like the last stretch's (as a neighbour's of one crack, and at least
// kCarryJumpShare of it along it) and at least kCarryJumpShare of the crack's
// median jump, which a jump fading to a tip is not for long. The line and the
// jump are taken from the kept and carried fits within a window of the end and
// half a window of it: a crack's jump changes along it where the material
// beside it turns. The end is where the fits whose line runs within a grid
// step of their point end: a fit whose line runs along its subset's edge sees
// the crack up to half a window beyond its point. Where another kept crack
// crosses the line ahead, the crack is carried on past it by a run of such
// fits kMinCrackPoints long, on the line of all its kept and carried fits,
// that starts within a window of the other crack's fits: the other crack
// spoils the fits around the crossing for a window on either side of it, and
// more the smaller the angle between the two.
//
// Fainter still, a crack's fits find where it runs but not which way: a
// 0.33 px jump under 3.6 grey of noise on 20 grey of contrast, at 61 px, gave
// fits along 250 px of it within a few pixels of its line, turned from it by
// 15 to 60 degrees, and none carried it on. Where no fit carries a crack on,
// the grid point nearest its line ahead is fitted on either side of that line
// itself (lineJump), the line taken through the feet of the last
// kRefitBaseline windows of the crack: the last window's alone turns by
// degrees where the feet scatter. Such a fit carries the crack on where its
// jump is like the last stretch's as line fits read it there (the kept fits
// stood out of the noise by jumps the noise made larger) and at least
// kCarryJumpShare of where the carrying began, and stands out of the noise as
// a faint fit must. Past a crossing, a run of them kMinCrackPoints long does.
constexpr double kCarryGap = 4.0;
constexpr double kRefitBaseline = 3.0;
constexpr double kCarryJumpShare = 0.5;

// How far across the line carried from a crack's last stretch the crack may
// run at a point, px: that line drifts off as its angle errs.
constexpr double kLineSearch = 3.0;

// Line l as a fit at grid point (i, j) holds it: the angle in (-90, 90], its
// normal, the sign that turns that normal towards l's, and the line's offset
// from the centre along it.
struct FitLine {
    double angle, nx, ny, sign, phi;
};

FitLine fitLine(const Line& l, int i, int j, const PixelSearchParams& pp) {
    FitLine f;
    f.angle = l.angle - 180.0 * std::ceil((l.angle - 90.0) / 180.0);
    f.nx = std::sin(f.angle * kDegree);
    f.ny = std::cos(f.angle * kDegree);
    f.sign = f.nx * l.nx + f.ny * l.ny < 0.0 ? -1.0 : 1.0;
    f.phi = f.sign * (l.offset - l.nx * double(i) * pp.stepX - l.ny * double(j) * pp.stepY);
    return f;
}

// The subset of grid point (i, j) fitted on either side of line l, each side's
// gradients as the first pass measured them clear of it (else `held`; the
// first pass's gradients at the point are bent by the jump), each part clear
// of the gap `endJump` (oriented to l's normal) leaves and a pixel more; then the line moved to where the samples
// change from one side's translation to the other's (within kLineSearch), and the parts fitted again there. The parts'
// translations alone barely tell where a faint line runs: a pixel's strip of the other side moves a part by a thirtieth
// of the jump. The samples along the line tell it to a pixel or two. Empty where a part does not settle.
std::optional<LineFit> lineJump(const OwnSideImages& images, const PixelSearchParams& pp, int i, int j, const Line& l,
                                const std::array<float, 4>& held, std::array<double, 2> endJump, OwnSideRows& rows) {
    constexpr double kClearance = 1.0;  // px beyond the gap
    constexpr double kLeastPart = 0.25; // of the subset
    if (!images.field || !images.field->valid(i, j)) return std::nullopt;
    LineFit f;
    const FitLine on = fitLine(l, i, j, pp);
    const double nx = on.nx, ny = on.ny, sign = on.sign;
    f.angle = on.angle;
    f.phi = on.phi;
    endJump = {sign * endJump[0], sign * endJump[1]};
    const double reach = std::hypot(endJump[0], endJump[1]);
    const Warp start = images.field->warp(i, j);
    std::array<float, 4> gradients[2];
    for (int side = 0; side < 2; ++side) {
        const CutLine away{nx, ny, f.phi,
                           pp.windowSizeX / 2 * std::abs(nx) + pp.windowSizeY / 2 * std::abs(ny) + reach,
                           side == 0 ? -1 : 1};
        gradients[side] = sideGradients(i, j, {away}, away, pp, *images.field, nullptr).value_or(held);
    }
    const auto warpOf = [&](int side, std::array<double, 2> t) {
        const std::array<float, 4>& g = gradients[side];
        return std::array<float, 6>{float(t[0]), float(t[1]), g[0], g[1], g[2], g[3]};
    };
    std::array<PartFit, 2> parts;
    // Both parts fitted across the line at offset phi.
    const auto fitParts = [&](double phi) {
        for (int side = 0; side < 2; ++side) {
            const double half = side == 0 ? -0.5 : 0.5;
            const std::array<float, 6> warp =
                warpOf(side, {start[0] + half * endJump[0], start[1] + half * endJump[1]});
            const std::vector<CutLine> lines{{nx, ny, phi, reach + kClearance, side == 0 ? -1 : 1}};
            const auto part =
                clearPartTranslation(images, pp, i, j, warp.data(), lines, reach, rows, true, nullptr, kLeastPart);
            if (!part) return false;
            parts[size_t(side)] = *part;
        }
        return true;
    };
    if (!fitParts(f.phi)) return std::nullopt;
    // Each sample's squared residual under either side's warp; the line where their split costs least.
    std::vector<std::array<double, 3>> residuals[2];
    for (int side = 0; side < 2; ++side) {
        const std::array<float, 6> warp = warpOf(side, parts[size_t(side)].t);
        if (!clearPartTranslation(images, pp, i, j, warp.data(), {}, reach, rows, false, &residuals[side], 0.0))
            return std::nullopt;
    }
    if (residuals[0].size() != residuals[1].size() || residuals[0].empty()) return std::nullopt;
    std::vector<std::pair<double, double>> across;
    for (size_t k = 0; k < residuals[0].size(); ++k) {
        const double e0 = residuals[0][k][2], e1 = residuals[1][k][2];
        across.push_back({nx * residuals[0][k][0] + ny * residuals[0][k][1], e0 * e0 - e1 * e1});
    }
    std::sort(across.begin(), across.end());
    double sum = 0.0, best = 0.0, line = f.phi;
    for (size_t k = 0; k + 1 < across.size(); ++k) {
        sum += across[k].second;
        const double cut = 0.5 * (across[k].first + across[k + 1].first);
        if (across[k + 1].first == across[k].first || std::abs(cut - f.phi) > kLineSearch) continue;
        if (sum < best || line == f.phi) best = sum, line = cut;
    }
    if (line != f.phi && !fitParts(line)) return std::nullopt;
    f.phi = line;
    // The jump where the line crosses the normal through the centre, as an enriched fit reads it.
    const double fx = f.phi * nx, fy = f.phi * ny;
    const auto at = [&](int side, size_t c) {
        const std::array<float, 4>& g = gradients[side];
        return parts[size_t(side)].t[c] + g[2 * c] * fx + g[2 * c + 1] * fy;
    };
    f.minus = parts[0].t, f.plus = parts[1].t;
    f.jump = {at(1, 0) - at(0, 0), at(1, 1) - at(0, 1)};
    f.gradients = gradients[f.phi < 0.0 ? 1 : 0];
    const double variance = 0.5 * (parts[0].spread * parts[0].spread + parts[1].spread * parts[1].spread);
    f.chi2 = variance > 0.0 ? (f.jump[0] * f.jump[0] + f.jump[1] * f.jump[1]) / variance : 0.0;
    return f;
}

// The sign that turns line fit f's normal towards line l's.
double orientation(const LineFit& f, const Line& l) {
    return std::sin(f.angle * kDegree) * l.nx + std::cos(f.angle * kDegree) * l.ny < 0.0 ? -1.0 : 1.0;
}

// Whether line fit f (its jump turned by `sign`) carries on a crack whose jump
// at its end, as line fits read it, is `reference`, and `typical` where the
// carrying began: as a carried fit's, the jump is like the end's and at least
// kCarryJumpShare of where the carrying began, which a jump fading to a tip is
// not for long; and it stands out of the noise its parts leave as a faint
// fit's.
bool carriesJump(const LineFit& f, double sign, const std::array<double, 2>& reference, double typical,
                 const PixelSearchParams& pp) {
    const double jx = sign * f.jump[0], jy = sign * f.jump[1];
    const double jump = std::hypot(jx, jy), end = std::hypot(reference[0], reference[1]);
    const double bar = std::min(1.0, double(pp.windowSizeX) * pp.windowSizeY / kFullBarSamples);
    return jx * reference[0] + jy * reference[1] >= kCarryJumpShare * end * end &&
           jump >= kCarryJumpShare * typical &&
           std::hypot(jx - reference[0], jy - reference[1]) <= kSameJump * end + kSameJumpSlack &&
           f.chi2 >= bar * kFaintJumpChi2;
}

} // namespace

LineFit onLine(LineFit f, const Line& l, int i, int j, const PixelSearchParams& pp) {
    const FitLine at = fitLine(l, i, j, pp);
    if (std::sin(f.angle * kDegree) * at.nx + std::cos(f.angle * kDegree) * at.ny < 0.0) {
        std::swap(f.minus, f.plus);
        f.jump = {-f.jump[0], -f.jump[1]};
    }
    f.angle = at.angle;
    f.phi = at.phi;
    return f;
}

namespace {

// Fit result r rewritten as line fit f.
void writeLineFit(float* r, const LineFit& f) {
    const double centre = f.phi < 0.0 ? 1.0 : f.phi > 0.0 ? 0.0 : 0.5;
    for (int c = 0; c < 2; ++c)
        fitWarp(r)[c] = float((1.0 - centre) * f.minus[size_t(c)] + centre * f.plus[size_t(c)]);
    for (size_t c = 0; c < 4; ++c) fitWarp(r)[2 + c] = f.gradients[c];
    fitJumpX(r) = float(f.jump[0]);
    fitJumpY(r) = float(f.jump[1]);
    fitAngle(r) = float(f.angle);
    fitPosition(r) = float(f.phi);
    fitMinusU(r) = float(f.minus[0]);
    fitMinusV(r) = float(f.minus[1]);
    fitPlusU(r) = float(f.plus[0]);
    fitPlusV(r) = float(f.plus[1]);
    fitJumpChi2(r) = float(f.chi2);
    fitStatus(r) = float(detail::kStatusSolved);
}

} // namespace

void carryAlongLines(const FitContext& ctx, const OwnSideImages& images) {
    OwnSideRows rows;
    const double window = std::min(ctx.pp.windowSizeX, ctx.pp.windowSizeY);
    const double gap = kCarryGap * std::max(ctx.pp.stepX, ctx.pp.stepY);
    std::vector<size_t> candidates;
    std::vector<std::array<double, 2>> feet(ctx.grid.size());
    for (size_t k = 0; k < ctx.grid.size(); ++k) {
        feet[k] = footOf(ctx.grid, ctx.answers, k, ctx.pp);
        if (!ctx.kept[k] && ctx.grades[k] >= FitGrade::Weak) candidates.push_back(k);
    }
    const double centralReach = std::max(ctx.pp.stepX, ctx.pp.stepY);
    const auto central = [&](size_t k) { return std::abs(fitPosition(fitAt(ctx.answers, k))) <= centralReach; };
    std::vector<char> carried(ctx.grid.size(), 0), own(ctx.grid.size(), 0), tried(ctx.grid.size(), 0);
    std::map<size_t, LineFit> refits;
    // Kept fits in groups too short to be a crack of their own: their lines may stray from the crack they lie on.
    const std::vector<std::vector<size_t>> cracks = keptCracks(ctx.grid, ctx.answers, ctx.kept, ctx.pp);
    std::vector<char> stray(ctx.grid.size(), 0);
    for (const std::vector<size_t>& crack : cracks)
        if (crack.size() < kMinCrackPoints)
            for (size_t k : crack) stray[k] = 1;
    for (const std::vector<size_t>& crack : cracks) {
        if (crack.size() < kMinCrackPoints) continue;
        const double pieceAngle = fitsPiece(ctx.grid, ctx.answers, crack, ctx.pp).angle;
        const double typicalJump = medianJump(ctx.answers, crack);
        // The line through the feet of `fits` (through their mean (mx, my)): their scatter's major axis, where
        // they span half a window of it or more, and it lies within kPooledAngle of the crack's; else `angle`.
        const auto lineThrough = [&](const std::vector<size_t>& fits, double angle, double& mx, double& my) {
            mx = my = 0.0;
            for (size_t k : fits) mx += feet[k][0], my += feet[k][1];
            mx /= double(fits.size());
            my /= double(fits.size());
            const double a = angle * kDegree;
            double sxx = 0.0, syy = 0.0, sxy = 0.0, lo = 0.0, hi = 0.0;
            for (size_t k : fits) {
                const double dx = feet[k][0] - mx, dy = feet[k][1] - my;
                sxx += dx * dx, syy += dy * dy, sxy += dx * dy;
                const double t = std::cos(a) * dx - std::sin(a) * dy;
                lo = std::min(lo, t), hi = std::max(hi, t);
            }
            if (hi - lo < 0.5 * window) return angle;
            const double turned = -0.5 * std::atan2(2.0 * sxy, sxx - syy) / kDegree;
            return std::abs(std::sin((turned - pieceAngle) * kDegree)) <= std::sin(kPooledAngle * kDegree) ? turned
                                                                                                          : angle;
        };
        for (int direction = -1; direction <= 1; direction += 2) {
            std::vector<size_t> track = crack;
            for (size_t k : track) own[k] = 1;
            std::fill(tried.begin(), tried.end(), 0);
            refits.clear();
            std::vector<size_t> written;
            double lineTypical = 0.0;
            double angle = pieceAngle;
            // The line through `fits` as seen from this end: where it lies across, and where the
            // fits end along it.
            const auto line = [&](const std::vector<size_t>& fits, double from) {
                Line l;
                double mx = 0.0, my = 0.0;
                const double b = lineThrough(fits, from, mx, my) * kDegree;
                l.angle = b / kDegree;
                l.nx = std::sin(b), l.ny = std::cos(b);
                l.ux = direction * std::cos(b), l.uy = -direction * std::sin(b);
                l.offset = l.nx * mx + l.ny * my;
                l.end = -std::numeric_limits<double>::infinity();
                for (size_t k : fits)
                    if (central(k)) l.end = std::max(l.end, l.along(feet[k]));
                if (!std::isfinite(l.end))
                    for (size_t k : fits) l.end = std::max(l.end, l.along(feet[k]));
                return l;
            };
            while (true) {
                const Line whole = line(track, angle);
                std::vector<size_t> near;
                for (size_t k : track)
                    if (whole.along(feet[k]) >= whole.end - window) near.push_back(k);
                const Line local = line(near, whole.angle);
                // Line fits follow the line of the last few windows: a faint crack's feet scatter by a pixel
                // or two, which the last window's line alone turns by degrees.
                std::vector<size_t> stretch;
                for (size_t k : track)
                    if (whole.along(feet[k]) >= whole.end - kRefitBaseline * window) stretch.push_back(k);
                const Line steady = line(stretch, whole.angle);
                angle = local.angle;
                const auto oriented = [&](size_t k, const Line& l) {
                    const float* r = fitAt(ctx.answers, k);
                    const double ra = fitAngle(r) * kDegree;
                    const double sign = std::sin(ra) * l.nx + std::cos(ra) * l.ny < 0.0 ? -1.0 : 1.0;
                    return std::array<double, 2>{sign * fitJumpX(r), sign * fitJumpY(r)};
                };
                std::vector<double> jx, jy;
                for (size_t k : near)
                    if (local.along(feet[k]) >= local.end - 0.5 * window) {
                        const std::array<double, 2> j = oriented(k, local);
                        jx.push_back(j[0]);
                        jy.push_back(j[1]);
                    }
                const double jumpX = median(jx), jumpY = median(jy), jump = std::hypot(jumpX, jumpY);
                if (!(jump > 0.0)) break;
                // The fits on line l ahead, up to `reach` beyond its end, by their distance along it.
                const auto ahead = [&](const Line& l, double reach) {
                    std::vector<std::pair<double, size_t>> on;
                    for (size_t k : candidates) {
                        const double s = l.along(feet[k]) - l.end;
                        if (carried[k] || s <= 0.0 || s > reach || std::abs(l.across(feet[k])) > kSameLine ||
                            std::abs(std::sin((fitAngle(fitAt(ctx.answers, k)) - l.angle) * kDegree)) >
                                std::sin(kSameAngle * kDegree))
                            continue;
                        const std::array<double, 2> j = oriented(k, l);
                        if (j[0] * jumpX + j[1] * jumpY < kCarryJumpShare * jump * jump ||
                            std::hypot(j[0], j[1]) < kCarryJumpShare * typicalJump ||
                            std::hypot(j[0] - jumpX, j[1] - jumpY) > kSameJump * jump + kSameJumpSlack)
                            continue;
                        on.push_back({s, k});
                    }
                    std::sort(on.begin(), on.end());
                    return on;
                };
                // The gradients a line fit holds where the first pass has none clear of the line.
                std::array<std::vector<double>, 4> gradients;
                for (size_t k : near)
                    for (size_t c = 0; c < 4; ++c) gradients[c].push_back(fitWarp(fitAt(ctx.answers, k))[2 + c]);
                std::array<float, 4> held{};
                for (size_t c = 0; c < 4; ++c) held[c] = float(median(gradients[c]));
                // The jump of the last stretch as line fits read it, oriented to line l: the kept fits there
                // stood out of the noise by their jumps, which a faint crack's noise made larger than its own.
                const auto endJump = [&](const Line& l) {
                    const double sign = l.nx * local.nx + l.ny * local.ny < 0.0 ? -1.0 : 1.0;
                    std::vector<double> rx, ry;
                    for (size_t k : near) {
                        if (local.along(feet[k]) < local.end - 0.5 * window) continue;
                        auto fit = refits.find(k);
                        if (fit == refits.end()) {
                            const std::array<int, 2> p = ctx.grid.position(k);
                            const auto f =
                                lineJump(images, ctx.pp, p[0], p[1], l, held, {sign * jumpX, sign * jumpY}, rows);
                            if (!f) continue;
                            fit = refits.emplace(k, *f).first;
                        }
                        const double turn = orientation(fit->second, l);
                        rx.push_back(turn * fit->second.jump[0]);
                        ry.push_back(turn * fit->second.jump[1]);
                    }
                    if (rx.size() < kMinCentralFits) return std::array<double, 2>{sign * jumpX, sign * jumpY};
                    return std::array<double, 2>{median(rx), median(ry)};
                };
                // The grid points nearest line l from `from` to `to` px beyond its end whose subsets, fitted
                // on either side of the line itself, show a jump like the end's.
                const auto refitted = [&](const Line& l, double from, double to, bool firstOnly) {
                    std::vector<std::pair<double, size_t>> on;
                    const std::array<double, 2> reference = endJump(l);
                    if (!(lineTypical > 0.0)) lineTypical = std::hypot(reference[0], reference[1]);
                    const double stride = 1.0 / std::max(std::abs(l.ux) / ctx.pp.stepX, std::abs(l.uy) / ctx.pp.stepY);
                    for (double s = std::ceil(from / stride) * stride; s <= to; s += stride) {
                        // Of the grid points around the line's point, the nearest the line that was examined.
                        const double along = l.end + s;
                        const double x = (along * l.ux + l.offset * l.nx) / ctx.pp.stepX,
                                     y = (along * l.uy + l.offset * l.ny) / ctx.pp.stepY;
                        int i = 0, j = 0;
                        int64_t k = -1;
                        double nearest = std::numeric_limits<double>::infinity();
                        for (int b = int(std::floor(y)); b <= int(std::floor(y)) + 1; ++b)
                            for (int a = int(std::floor(x)); a <= int(std::floor(x)) + 1; ++a) {
                                const int64_t n = ctx.grid.at(a, b);
                                const double off =
                                    std::abs(l.across({double(a) * ctx.pp.stepX, double(b) * ctx.pp.stepY}));
                                if (n < 0 || off >= nearest) continue;
                                nearest = off, i = a, j = b, k = n;
                            }
                        if (k < 0 || own[size_t(k)] || carried[size_t(k)] || tried[size_t(k)]) continue;
                        tried[size_t(k)] = 1;
                        // Another kept piece on the line: the crack runs on through it.
                        if (ctx.kept[size_t(k)] && !stray[size_t(k)]) {
                            if (std::abs(l.across(feet[size_t(k)])) <= kSameLine &&
                                std::abs(std::sin((fitAngle(fitAt(ctx.answers, size_t(k))) - l.angle) * kDegree)) <=
                                    std::sin(kSameAngle * kDegree)) {
                                on.push_back({s, size_t(k)});
                                if (firstOnly) break;
                            }
                            continue;
                        }
                        const auto fit = lineJump(images, ctx.pp, i, j, l, held, reference, rows);
                        if (!fit || !carriesJump(*fit, orientation(*fit, l), reference, lineTypical, ctx.pp)) continue;
                        refits[size_t(k)] = *fit;
                        on.push_back({s, size_t(k)});
                        if (firstOnly) break;
                    }
                    return on;
                };
                std::vector<std::pair<double, size_t>> next = ahead(local, gap);
                if (next.empty()) next = refitted(steady, local.end - steady.end, local.end - steady.end + gap, true);
                if (next.empty()) {
                    // Another kept crack across the line ahead: how far its fits near the line reach along it.
                    double crossing = -std::numeric_limits<double>::infinity();
                    for (size_t k = 0; k < ctx.grid.size(); ++k) {
                        if (!ctx.kept[k] || own[k] ||
                            std::abs(std::sin((fitAngle(fitAt(ctx.answers, k)) - whole.angle) * kDegree)) <
                                std::sin(kCrossingAngle * kDegree))
                            continue;
                        const std::array<int, 2> p = ctx.grid.position(k);
                        const std::array<double, 2> at{double(p[0]) * ctx.pp.stepX, double(p[1]) * ctx.pp.stepY};
                        const double s = whole.along(at) - whole.end;
                        if (s > -gap && s <= kCrossingReach * window && std::abs(whole.across(at)) <= 0.5 * window)
                            crossing = std::max(crossing, s);
                    }
                    if (!std::isfinite(crossing)) break;
                    // Past the crossing, the whole line's angle is the one to trust.
                    const auto firstRun = [&](const std::vector<std::pair<double, size_t>>& beyond) {
                        for (size_t first = 0, last = 0; first < beyond.size() && next.empty(); first = last) {
                            for (last = first + 1;
                                 last < beyond.size() && beyond[last].first - beyond[last - 1].first <= gap;)
                                ++last;
                            if (last - first >= kMinCrackPoints)
                                next.assign(beyond.begin() + ptrdiff_t(first), beyond.begin() + ptrdiff_t(last));
                        }
                    };
                    firstRun(ahead(whole, crossing + window));
                    if (next.empty()) firstRun(refitted(whole, 0.0, crossing + 2.0 * window, false));
                    if (next.empty()) break;
                }
                for (const auto& [s, k] : next) {
                    if (const auto fit = refits.find(k); fit != refits.end()) {
                        writeLineFit(fitAt(ctx.answers, k), fit->second);
                        feet[k] = footOf(ctx.grid, ctx.answers, k, ctx.pp);
                        written.push_back(k);
                    }
                    carried[k] = own[k] = 1;
                    track.push_back(k);
                }
            }
            // A line fit's foot scatters about the crack by a pixel or two, and neighbours that disagree by
            // more than kSameLine would not be one crack: each line fit takes the line through the feet
            // within half a window along it, its jump and sides kept.
            const Line whole = line(track, angle);
            std::vector<std::pair<size_t, LineFit>> steadied;
            for (size_t k : written) {
                std::vector<size_t> around;
                for (size_t m : track)
                    if (std::abs(whole.along(feet[m]) - whole.along(feet[k])) <= 0.5 * window) around.push_back(m);
                const std::array<int, 2> p = ctx.grid.position(k);
                steadied.push_back({k, onLine(refits.at(k), line(around, whole.angle), p[0], p[1], ctx.pp)});
            }
            for (const auto& [k, fit] : steadied) {
                writeLineFit(fitAt(ctx.answers, k), fit);
                feet[k] = footOf(ctx.grid, ctx.answers, k, ctx.pp);
            }
            for (size_t k : track) own[k] = 0;
        }
    }
    for (size_t k = 0; k < ctx.grid.size(); ++k) ctx.kept[k] = ctx.kept[k] || carried[k];
}

} // namespace tavro::rupture
