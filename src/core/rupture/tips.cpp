#include "core/rupture/tips.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "core/rupture/cracks.h"
#include "core/rupture/fit_record.h"
#include "core/rupture/keeping.h"

namespace tavro::rupture {

namespace {

// Where a crack ends inside the image, the subsets around its tip hold the
// crack over only part of their length, and each fit turns its line towards
// the part its subset holds: the fits on the two sides of the crack's line
// fan apart, by 20 degrees and more past the tip, with openings that the
// part's jump spread over the subset makes small; or one side's fits fail and
// only the other's are kept. Along a crack that runs through, both sides fit
// one line. So each crack is cut across into slices two grid steps long, and
// its slices are dropped from either end inwards while the mean angles of its
// two sides' fits there differ by more than kTipFan, or only one side holds
// fits although the grid reaches the other, no other crack crosses there and
// their jump has faded below kTipJumpShare of the crack's median, at most a
// window's length from each end and never the whole crack. Where both sides
// hold fits that fan apart by less, their jumps still fade past the tip: a
// crack that ends as in an elastic body kept such fits up to 13 px past it at
// 61 px windows, with a fifth of the crack's median jump. So a slice whose
// fits' mean jump is below kTipFade of the median is dropped too; an opening
// that grows as the root of the distance behind the tip stays below that only
// over the last tenth of the distance where it reaches the median, and the
// line there ended 9 to 25 px short of the tip instead.
constexpr double kTipFan = 10.0; // degrees
constexpr double kTipFade = 0.3;

// Whether fits of a crack other than c that cross `axis` (radians) lie within
// two windows of (x, y): where cracks cross, each one's fits leave a hole up
// to about two windows long, whose ends hold only one side's fits too. The
// fits on the far side of a tip's fan can form a piece of their own, which
// crosses nothing: turned by 25 to 40 degrees, three such fits beside the tip
// of a crack at 60 degrees kept its fan's one side, 8 to 12 px past the tip,
// as if a crossing crack had left them there. A piece of fewer fits than a
// crack holds crosses nothing.
bool crossedNear(const SeedGrid& grid, const std::vector<float>& answers, const std::vector<size_t>& owner,
                 const std::vector<std::vector<size_t>>& cracks, size_t c, double axis, double x, double y,
                 const PixelSearchParams& pp) {
    const double reach = 2.0 * std::max(pp.windowSizeX, pp.windowSizeY);
    const int ri = int(std::ceil(reach / pp.stepX)), rj = int(std::ceil(reach / pp.stepY));
    const int ci = int(std::lround(x / pp.stepX)), cj = int(std::lround(y / pp.stepY));
    for (int j = cj - rj; j <= cj + rj; ++j)
        for (int i = ci - ri; i <= ci + ri; ++i) {
            const int64_t n = grid.at(i, j);
            if (n >= 0 && owner[size_t(n)] != c && owner[size_t(n)] != kNoCrack &&
                cracks[owner[size_t(n)]].size() >= kMinCrackPoints &&
                std::abs(std::sin(fitAngle(fitAt(answers, size_t(n))) * kDegree -
                                  axis)) >= std::sin(kCrossingAngle * kDegree))
                return true;
        }
    return false;
}

// A crack runs on along its line, so the subsets it cuts have their centres
// spread along it over its length and a window more, and its step explains
// them down to the noise (a dark gap aside, which a short faint piece barely
// shows). A grain of the speckle that bilinear reading follows poorly, under
// so little noise that its misfit stands out of it, gave 23 fits over 28 px
// at 31 px windows, beside a shear band: jumps of 0.05 to 0.11 px, each
// explaining its subset 3 to 10 % better than a continuous warp and leaving
// about twice what the noise leaves. So fits that span less than
// kShortestSpan windows along their line, with every other piece on it, more
// than kShortIsolation windows from any other kept fit, are dropped when they
// leave kShortExcess times the noise or more. A faint crack's fits can fall
// into pieces as short and as far apart, whose lines miss each other by a few
// pixels; those fits left 1.1 times the noise (the median; 1.5 at most).
constexpr double kShortestSpan = 1.25;
constexpr double kShortIsolation = 2.0;
constexpr double kShortExcess = 1.5;

} // namespace

void dropShortCracks(const FitContext& ctx) {
    std::vector<CrackPiece> pieces;
    for (const std::vector<size_t>& fits : keptCracks(ctx.grid, ctx.answers, ctx.kept, ctx.pp))
        pieces.push_back(fitsPiece(ctx.grid, ctx.answers, fits, ctx.pp));
    const std::vector<size_t> root = lineGroups(pieces);
    std::vector<std::array<double, 2>> span(pieces.size(), {std::numeric_limits<double>::infinity(),
                                                            -std::numeric_limits<double>::infinity()});
    std::vector<size_t> owner(ctx.grid.size(), kNoCrack);
    for (size_t c = 0; c < pieces.size(); ++c) {
        const double a = pieces[root[c]].angle * kDegree, tx = std::cos(a), ty = -std::sin(a);
        for (const std::array<double, 2>& end : pieces[c].ends) {
            const double along = end[0] * tx + end[1] * ty;
            span[root[c]] = {std::min(span[root[c]][0], along), std::max(span[root[c]][1], along)};
        }
        for (size_t k : pieces[c].points) owner[k] = root[c];
    }
    const double shortest = kShortestSpan * std::min(ctx.pp.windowSizeX, ctx.pp.windowSizeY);
    const int ri = int(std::ceil(kShortIsolation * ctx.pp.windowSizeX / ctx.pp.stepX)),
              rj = int(std::ceil(kShortIsolation * ctx.pp.windowSizeY / ctx.pp.stepY));
    const auto isolated = [&](size_t g) {
        for (size_t c = 0; c < pieces.size(); ++c) {
            if (root[c] != g) continue;
            for (size_t k : pieces[c].points) {
                const std::array<int, 2> p = ctx.grid.position(k);
                for (int j = p[1] - rj; j <= p[1] + rj; ++j)
                    for (int i = p[0] - ri; i <= p[0] + ri; ++i) {
                        const int64_t n = ctx.grid.at(i, j);
                        if (n >= 0 && owner[size_t(n)] != kNoCrack && owner[size_t(n)] != g) return false;
                    }
            }
        }
        return true;
    };
    // The median of the group's fits' cost over what the noise alone leaves.
    const auto excess = [&](size_t g) {
        std::vector<double> excesses;
        for (size_t c = 0; c < pieces.size(); ++c)
            if (root[c] == g)
                for (size_t k : pieces[c].points)
                    excesses.push_back(fitCostExcess(fitAt(ctx.answers, k)));
        return median(excesses);
    };
    std::vector<char> dropped(pieces.size(), 0);
    for (size_t c = 0; c < pieces.size(); ++c)
        if (root[c] == c && span[c][1] - span[c][0] < shortest)
            dropped[c] = isolated(c) && excess(c) >= kShortExcess;
    for (size_t c = 0; c < pieces.size(); ++c)
        if (dropped[root[c]])
            for (size_t k : pieces[c].points) ctx.kept[k] = 0;
}

namespace {

struct FanSlice {
    // Per side of the crack's line: the fits, the sum of their turns from the crack's axis, of their
    // positions, of their distances from their lines and of their jumps.
    std::array<double, 2> fits{}, turns{}, x{}, y{}, distance{}, jump{};
};

} // namespace

void trimTipFans(const FitContext& ctx) {
    const double slice = std::max(ctx.pp.stepX, ctx.pp.stepY) * 2.0;
    const double reach = 0.5 * std::max(ctx.pp.windowSizeX, ctx.pp.windowSizeY);
    const std::vector<std::vector<size_t>> cracks = keptCracks(ctx.grid, ctx.answers, ctx.kept, ctx.pp);
    const std::vector<size_t> owner = crackOwners(ctx.grid, cracks);
    for (size_t c = 0; c < cracks.size(); ++c) {
        const std::vector<size_t>& crack = cracks[c];
        if (crack.size() < kMinCrackPoints) continue;
        // The crack's axis: the mean of doubled angles, blind to which way each normal faces.
        double s2 = 0.0, c2 = 0.0;
        for (size_t k : crack) {
            const double a = 2.0 * fitAngle(fitAt(ctx.answers, k)) * kDegree;
            s2 += std::sin(a), c2 += std::cos(a);
        }
        const double axis = 0.5 * std::atan2(s2, c2);
        const double tx = std::cos(axis), ty = -std::sin(axis), nx = -ty, ny = tx;
        const auto sliceOf = [&](size_t k) {
            const std::array<int, 2> p = ctx.grid.position(k);
            return long(std::floor((double(p[0]) * ctx.pp.stepX * tx + double(p[1]) * ctx.pp.stepY * ty) / slice));
        };
        std::map<long, FanSlice> slices;
        for (size_t k : crack) {
            const float* r = fitAt(ctx.answers, k);
            const double from = double(fitAngle(r)) - axis / kDegree;
            const double turn = std::remainder(from, 180.0);
            // The line's offset from the point along the normal turned to face the axis's way.
            const double phi = (std::cos(from * kDegree) < 0.0 ? -1.0 : 1.0) * fitPosition(r);
            if (!std::isfinite(turn) || std::abs(phi) < 1.0) continue;
            const std::array<int, 2> p = ctx.grid.position(k);
            FanSlice& at = slices[sliceOf(k)];
            const size_t side = phi > 0.0 ? 0 : 1;
            at.fits[side] += 1.0;
            at.turns[side] += turn;
            at.x[side] += double(p[0]) * ctx.pp.stepX;
            at.y[side] += double(p[1]) * ctx.pp.stepY;
            at.distance[side] += std::abs(phi);
            at.jump[side] += std::hypot(fitJumpX(r), fitJumpY(r));
        }
        const double typicalJump = medianJump(ctx.answers, crack);
        if (slices.size() < 3) continue;
        // Whether a slice's fits say that the crack does not run through it: their two sides fan apart, or one
        // side holds none where the grid's points lie as far on that side as the other side's lie on theirs.
        const auto endsBefore = [&](long at) {
            const auto found = slices.find(at);
            if (found == slices.end()) return false;
            const FanSlice& f = found->second;
            if (f.fits[0] > 0.0 && f.fits[1] > 0.0)
                return std::abs(f.turns[0] / f.fits[0] - f.turns[1] / f.fits[1]) > kTipFan ||
                       f.jump[0] + f.jump[1] < kTipFade * typicalJump * (f.fits[0] + f.fits[1]);
            const size_t side = f.fits[0] > 0.0 ? 0 : 1;
            // Where a crack's fits leave a gap, the ends beside it keep their jump; towards a tip it fades.
            if (f.jump[side] / f.fits[side] >= kTipJumpShare * typicalJump) return false;
            // Across the line from the side's mean point, as far beyond it: the points within reach of there.
            const double across = 2.0 * f.distance[side] / f.fits[side] * (side == 0 ? 1.0 : -1.0);
            const double x = f.x[side] / f.fits[side] + across * nx, y = f.y[side] / f.fits[side] + across * ny;
            return x >= 0.0 && y >= 0.0 && x <= double(ctx.gridWidth - 1) * ctx.pp.stepX &&
                   y <= double(ctx.gridHeight - 1) * ctx.pp.stepY &&
                   !crossedNear(ctx.grid, ctx.answers, owner, cracks, c, axis, x, y, ctx.pp);
        };
        const long first = slices.begin()->first, last = slices.rbegin()->first;
        const long most = std::max(1L, long(std::floor(2.0 * reach / slice)));
        long low = first, high = last;
        while (low <= last && low - first < most && endsBefore(low)) ++low;
        while (high >= low && last - high < most && endsBefore(high)) --high;
        if ((low == first && high == last) || low > high) continue;
        std::vector<size_t> dropped;
        for (size_t k : crack) {
            const long at = sliceOf(k);
            if (at < low || at > high) ctx.kept[k] = 0, dropped.push_back(k);
        }
        // The far side of a fan past the tip can be a piece of a few fits of its own: it goes with the fan.
        const auto besideDropped = [&](size_t k) {
            const std::array<int, 2> p = ctx.grid.position(k);
            const long at = sliceOf(k);
            return (at < low || at > high) && std::any_of(dropped.begin(), dropped.end(), [&](size_t d) {
                       const std::array<int, 2> q = ctx.grid.position(d);
                       return std::hypot(double(p[0] - q[0]) * ctx.pp.stepX, double(p[1] - q[1]) * ctx.pp.stepY) <=
                              reach;
                   });
        };
        for (const std::vector<size_t>& piece : cracks)
            if (piece.size() < kMinCrackPoints && std::all_of(piece.begin(), piece.end(), besideDropped))
                for (size_t k : piece) ctx.kept[k] = 0;
    }
}

namespace {

// Where a crack ends inside the image, the subsets that hold its last stretch
// still fit a line through the whole subset, and the larger the jump against
// the speckle's grain, the more a fit follows the stretch that is open: a
// 2.6 px jump on 2.7 px spots, fading over 17 px, kept fits 11 px past its
// tip at 61 px windows with 0.45 of the crack's median jump and no fan, which
// trimTipFans leaves. The images say where the crack ends, at the pixel
// scale: the fits within a window of each end of a crack are refitted with
// the crack ending at a tip, the material beyond it moving as one, and the
// tip common to them that explains them best, summed over them, is where the
// crack ends when it explains them better than the crack running through them
// by a share of the cost; the fits past it by more than kTipSlack are
// dropped. A tip adds three parameters to each fit (its place and the
// displacement beyond), which take up noise of about 3 / n of the cost of a
// subset of n samples: at 21 px windows the gain over a fading crack's last
// fits reached 2.8 % where it ran on, so the share is kTipGainSamples / n and
// at least kTipGain. A fit's own tip is placed at most kTipScan of the half
// window from its centre, and only fits whose line lies within half of the
// half window take part, so that both sides of the line hold a fair share of
// the subset. A subset past a tip holds only the crack's last stretch, and
// its fit carries less than the crack's jump (0.27 to 0.70 of the median
// past the tips found in 300 random pairs), so the fits past the tip are
// dropped only where their median jump is below kTipPastJump of the crack's.
// Poor fits of coarse speckle can be explained better by a tip anywhere, the
// material beyond moving freely: at 21 px windows the last fits of a crack
// that ran on to the image's edge, with 1.2 times its median jump, gained 8 %
// so.
constexpr double kTipScan = 0.6;
constexpr double kTipGain = 0.01;
constexpr double kTipGainSamples = 8.0;
constexpr double kTipSlack = 2.0; // px
constexpr double kTipSpacing = 2.0; // px between the tips tried in a subset
constexpr double kTipPastJump = 0.8;

} // namespace

void trimPastTips(const FitContext& ctx, BlurredSubsets& subsets) {
    const double half = 0.5 * std::min(ctx.pp.windowSizeX, ctx.pp.windowSizeY);
    std::vector<double> tips;
    for (double t = -kTipScan * half; t <= kTipScan * half; t += kTipSpacing) tips.push_back(t);
    const std::vector<std::vector<size_t>> cracks = keptCracks(ctx.grid, ctx.answers, ctx.kept, ctx.pp);
    const std::vector<size_t> owner = crackOwners(ctx.grid, cracks);
    for (size_t c = 0; c < cracks.size(); ++c) {
        const std::vector<size_t>& crack = cracks[c];
        if (crack.size() < kMinCrackPoints) continue;
        const CrackPiece piece = fitsPiece(ctx.grid, ctx.answers, crack, ctx.pp);
        const double axis = piece.angle * kDegree;
        for (const double sign : {1.0, -1.0}) {
            // Distances along the crack towards this end, from the grid's origin.
            const double tx = sign * std::cos(axis), ty = -sign * std::sin(axis);
            const auto along = [&](size_t k) {
                const std::array<int, 2> p = ctx.grid.position(k);
                return double(p[0]) * ctx.pp.stepX * tx + double(p[1]) * ctx.pp.stepY * ty;
            };
            size_t last = crack.front();
            for (size_t k : crack)
                if (along(k) > along(last)) last = k;
            const double end = along(last);
            const std::array<int, 2> endPoint = ctx.grid.position(last);
            if (crossedNear(ctx.grid, ctx.answers, owner, cracks, c, axis, double(endPoint[0]) * ctx.pp.stepX,
                            double(endPoint[1]) * ctx.pp.stepY, ctx.pp))
                continue;
            std::vector<size_t> near;
            std::vector<std::vector<double>> costs;
            for (size_t k : crack) {
                if (along(k) < end - 2.0 * half || std::abs(fitPosition(fitAt(ctx.answers, k))) > 0.5 * half)
                    continue;
                int xc = 0, yc = 0;
                RampStrips strips{};
                if (!subsets.around(ctx.grid.position(k), fitAt(ctx.answers, k), xc, yc, strips)) continue;
                std::vector<double> own = tipCosts(strips, xc, yc, ctx.pp, fitAt(ctx.answers, k), tx, ty, tips);
                if (own.empty() || !std::all_of(own.begin(), own.end(), [](double v) { return std::isfinite(v); }))
                    continue;
                near.push_back(k);
                costs.push_back(std::move(own));
            }
            if (near.size() < kMinCrackPoints) continue;
            // The cost summed over the fits with the crack ending `at`: each fit's nearest tip tried, the
            // crack running through those it ends beyond, and the nearest tip to the centre for those it
            // ends before.
            const auto total = [&](double at) {
                double sum = 0.0;
                for (size_t f = 0; f < near.size(); ++f) {
                    const double own = at - along(near[f]);
                    if (own > tips.back() + 0.5 * kTipSpacing) {
                        sum += costs[f][tips.size()];
                        continue;
                    }
                    const long i = std::lround((std::max(own, tips.front()) - tips.front()) / kTipSpacing);
                    sum += costs[f][size_t(std::min(i, long(tips.size()) - 1))];
                }
                return sum;
            };
            const double through = total(std::numeric_limits<double>::infinity());
            double best = through, tip = std::numeric_limits<double>::infinity();
            for (double at = end - 2.0 * half; at <= end; at += 1.0)
                if (const double sum = total(at); sum < best) best = sum, tip = at;
            // The models read every other row and column of the subset.
            const double samples = double(ctx.pp.windowSizeX / 2 + 1) * double(ctx.pp.windowSizeY / 2 + 1);
            if (!(best < (1.0 - std::max(kTipGain, kTipGainSamples / samples)) * through)) continue;
            std::vector<size_t> past;
            for (size_t k : crack)
                if (along(k) > tip + kTipSlack) past.push_back(k);
            if (past.empty() || !(medianJump(ctx.answers, past) < kTipPastJump * medianJump(ctx.answers, crack)))
                continue;
            for (size_t k : past) ctx.kept[k] = 0;
        }
    }
}

} // namespace tavro::rupture
