#include "core/rupture/keeping.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/rupture/cracks.h"
#include "core/rupture/faint_cracks.h"
#include "core/rupture/tips.h"

namespace tavro::rupture {

namespace {

// A crack too faint on its speckle for any fit to be significant (a jump 5 to
// 7 standard deviations out of the noise, leaving 0.94 of the continuous cost
// at 31 px windows) still gives plausible fits that agree along its length,
// from points on both of its sides: kSeenFromEachSide fits on each side whose
// line lies beyond kSeenAside of the half window. What else lines up plausible
// fits does not: a wave's crest is fitted only by the points on it, and a
// strain that changes abruptly along a line only by the points on one side.
constexpr size_t kSeenFromEachSide = 5;
constexpr double kSeenAside = 1.0 / 3.0;

// And it runs along its line over kSeenAlong of a window at least: the fits of
// a shorter run come from subsets that overlap by more than half, one
// measurement more than many, and a local misfit lines them up (a blob of 29
// fits 19 px long at 61 px windows beside two crossing cracks).
constexpr double kSeenAlong = 0.5;

// Grid steps a crack's plausible fits reach from its significant ones.
constexpr int kPlausibleReach = 4;

} // namespace

std::vector<char> keptFits(const FitContext& ctx) {
    const auto neighbour = [&](size_t k, int di, int dj, FitGrade least, size_t& n) {
        const std::array<int, 2> p = ctx.grid.position(k);
        const int64_t other = ctx.grid.at(p[0] + di, p[1] + dj);
        if ((di == 0 && dj == 0) || other < 0 || ctx.grades[size_t(other)] < least) return false;
        n = size_t(other);
        return sameCrack(fitOf(fitAt(ctx.answers, k)), fitOf(fitAt(ctx.answers, n)), double(di) * ctx.pp.stepX,
                         double(dj) * ctx.pp.stepY);
    };
    // Breadth first along the links of neighbours fitted with the same crack,
    // from the fits queued: each neighbour at least plausible that admit(k, n)
    // takes from its fit k is joined (join(k, n)) and queued in turn.
    const auto spread = [&](std::vector<size_t>& queue, const auto& admit, const auto& join) {
        for (size_t next = 0; next < queue.size(); ++next) {
            const size_t k = queue[next];
            for (int dj = -1; dj <= 1; ++dj)
                for (int di = -1; di <= 1; ++di) {
                    size_t n = 0;
                    if (neighbour(k, di, dj, FitGrade::Plausible, n) && admit(k, n)) {
                        join(k, n);
                        queue.push_back(n);
                    }
                }
        }
    };
    std::vector<char> paired(ctx.grid.size(), 0);
    for (size_t k = 0; k < ctx.grid.size(); ++k)
        for (int dj = -1; dj <= 1 && ctx.grades[k] == FitGrade::Significant && !paired[k]; ++dj)
            for (int di = -1; di <= 1 && !paired[k]; ++di) {
                size_t n = 0;
                paired[k] = neighbour(k, di, dj, FitGrade::Significant, n);
            }
    // From all the significant fits that count at once, so that each other fit
    // joins at its fewest steps from them.
    std::vector<int> steps(ctx.grid.size(), -1);
    std::vector<size_t> crack;
    for (size_t k = 0; k < ctx.grid.size(); ++k)
        if (paired[k]) {
            steps[k] = 0;
            crack.push_back(k);
        }
    spread(crack, [&](size_t k, size_t n) { return steps[k] < kPlausibleReach && steps[n] < 0; },
           [&](size_t k, size_t n) { steps[n] = steps[k] + 1; });
    // Every line passes within half a grid diagonal of some grid point.
    const double centralReach = std::max(ctx.pp.stepX, ctx.pp.stepY);
    const auto central = [&](size_t k) {
        return std::abs(fitPosition(fitAt(ctx.answers, k))) <= centralReach;
    };
    std::vector<char> kept(ctx.grid.size(), 0), seen(ctx.grid.size(), 0);
    const auto see = [&](size_t, size_t n) { seen[n] = 1; };
    for (size_t first = 0; first < ctx.grid.size(); ++first) {
        if (seen[first] || steps[first] < 0) continue;
        crack.assign(1, first);
        seen[first] = 1;
        spread(crack, [&](size_t, size_t n) { return steps[n] >= 0 && !seen[n]; }, see);
        size_t significant = 0, centred = 0;
        for (size_t k : crack) {
            significant += paired[k];
            centred += central(k) || ctx.borderFits[k];
        }
        if (crack.size() >= kMinCrackPoints && significant >= kMinSignificantPoints && centred >= kMinCentralFits)
            for (size_t k : crack) kept[k] = 1;
    }
    // Then the cracks no significant fit started, kept when the subsets on
    // both of their sides see them.
    const double aside = kSeenAside * 0.5 * std::min(ctx.pp.windowSizeX, ctx.pp.windowSizeY);
    std::fill(seen.begin(), seen.end(), 0);
    std::vector<signed char> facing(ctx.grid.size(), 1);
    for (size_t first = 0; first < ctx.grid.size(); ++first) {
        if (kept[first] || seen[first] || ctx.grades[first] < FitGrade::Plausible) continue;
        crack.assign(1, first);
        seen[first] = 1;
        // Each fit's normal turned to agree with the first's, link by link.
        facing[first] = 1;
        spread(crack, [&](size_t, size_t n) { return !kept[n] && !seen[n]; },
               [&](size_t k, size_t n) {
                   seen[n] = 1;
                   facing[n] =
                       facing[k] * (alike(fitOf(fitAt(ctx.answers, k)), fitOf(fitAt(ctx.answers, n))) < 0.0 ? -1 : 1);
               });
        size_t centred = 0, sides[2] = {0, 0};
        // Where the points lie along the first fit's line.
        const double angle = fitAngle(fitAt(ctx.answers, first)) * kDegree;
        double nearest = std::numeric_limits<double>::infinity(), furthest = -nearest;
        for (size_t k : crack) {
            centred += central(k);
            const double position = facing[k] * fitPosition(fitAt(ctx.answers, k));
            if (std::abs(position) > aside) ++sides[position > 0.0];
            const std::array<int, 2> p = ctx.grid.position(k);
            const double along = std::cos(angle) * p[0] * ctx.pp.stepX - std::sin(angle) * p[1] * ctx.pp.stepY;
            nearest = std::min(nearest, along);
            furthest = std::max(furthest, along);
        }
        if (crack.size() >= kMinCrackPoints && centred >= kMinCentralFits &&
            std::min(sides[0], sides[1]) >= kSeenFromEachSide &&
            furthest - nearest >= kSeenAlong * std::min(ctx.pp.windowSizeX, ctx.pp.windowSizeY))
            for (size_t k : crack) kept[k] = 1;
    }
    return kept;
}

void bridgeGaps(const FitContext& ctx) {
    struct LinePoint {
        double x, y, nx, ny;
    };
    const auto linePoint = [&](size_t k) {
        const float* r = fitAt(ctx.answers, k);
        const std::array<int, 2> p = ctx.grid.position(k);
        const double nx = std::sin(fitAngle(r) * kDegree), ny = std::cos(fitAngle(r) * kDegree);
        const double phi = fitPosition(r);
        return LinePoint{double(p[0]) * ctx.pp.stepX + phi * nx, double(p[1]) * ctx.pp.stepY + phi * ny, nx, ny};
    };
    const int reachX = int(std::ceil(kBridge / ctx.pp.stepX)), reachY = int(std::ceil(kBridge / ctx.pp.stepY));
    const double chordCosine = std::cos(kSameAngle * kDegree);
    const std::vector<char> ends = ctx.kept;
    struct End {
        double along, x, y;
    };
    std::vector<End> behind, ahead;
    for (size_t k = 0; k < ctx.grid.size(); ++k) {
        if (ends[k] || ctx.grades[k] < FitGrade::Faint) continue;
        const CrackFit own = fitOf(fitAt(ctx.answers, k));
        const LinePoint l = linePoint(k);
        const std::array<int, 2> p = ctx.grid.position(k);
        behind.clear();
        ahead.clear();
        for (int j = p[1] - reachY; j <= p[1] + reachY; ++j)
            for (int i = p[0] - reachX; i <= p[0] + reachX; ++i) {
                const int64_t n = ctx.grid.at(i, j);
                if (n < 0 || !ends[size_t(n)] || alike(own, fitOf(fitAt(ctx.answers, size_t(n)))) == 0.0)
                    continue;
                const LinePoint e = linePoint(size_t(n));
                const double along = l.ny * (e.x - l.x) - l.nx * (e.y - l.y);
                if (along != 0.0 && std::abs(along) <= kBridge)
                    (along < 0.0 ? behind : ahead).push_back({along, e.x, e.y});
            }
        for (size_t a = 0; a < behind.size() && !ctx.kept[k]; ++a)
            for (size_t b = 0; b < ahead.size() && !ctx.kept[k]; ++b) {
                const double cx = ahead[b].x - behind[a].x, cy = ahead[b].y - behind[a].y, chord = std::hypot(cx, cy);
                if (ahead[b].along - behind[a].along > kBridge || chord <= 0.0) continue;
                const double off = std::abs(cx * (l.y - behind[a].y) - cy * (l.x - behind[a].x)) / chord;
                const double turn = std::abs(cx * l.ny - cy * l.nx) / chord;
                ctx.kept[k] = off <= kSameLine && turn >= chordCosine;
            }
    }
}

void extendAlongLines(const FitContext& ctx) {
    const double centralReach = std::max(ctx.pp.stepX, ctx.pp.stepY);
    std::vector<char> seen(ctx.grid.size());
    std::vector<size_t> run;
    for (bool grew = true; grew;) {
        grew = false;
        std::vector<CrackPiece> pieces;
        std::vector<double> typicalJumps;
        for (const std::vector<size_t>& crack : keptCracks(ctx.grid, ctx.answers, ctx.kept, ctx.pp))
            if (crack.size() >= kMinCrackPoints) {
                pieces.push_back(fitsPiece(ctx.grid, ctx.answers, crack, ctx.pp));
                typicalJumps.push_back(medianJump(ctx.answers, crack));
            }
        if (pieces.empty()) return;
        std::fill(seen.begin(), seen.end(), 0);
        for (size_t first = 0; first < ctx.grid.size(); ++first) {
            if (ctx.kept[first] || seen[first] || ctx.grades[first] < FitGrade::Plausible) continue;
            run.assign(1, first);
            seen[first] = 1;
            size_t centred = 0;
            for (size_t next = 0; next < run.size(); ++next) {
                const size_t k = run[next];
                centred += std::abs(fitPosition(fitAt(ctx.answers, k))) <= centralReach;
                const std::array<int, 2> p = ctx.grid.position(k);
                for (int dj = -1; dj <= 1; ++dj)
                    for (int di = -1; di <= 1; ++di) {
                        const int64_t n = ctx.grid.at(p[0] + di, p[1] + dj);
                        if (n < 0 || seen[size_t(n)] || ctx.kept[size_t(n)] ||
                            ctx.grades[size_t(n)] < FitGrade::Plausible ||
                            !sameCrack(fitOf(fitAt(ctx.answers, k)), fitOf(fitAt(ctx.answers, size_t(n))),
                                       double(di) * ctx.pp.stepX, double(dj) * ctx.pp.stepY))
                            continue;
                        seen[size_t(n)] = 1;
                        run.push_back(size_t(n));
                    }
            }
            if (run.size() < kMinCrackPoints || centred < kMinCentralFits) continue;
            const CrackPiece piece = fitsPiece(ctx.grid, ctx.answers, run, ctx.pp);
            const double jump = medianJump(ctx.answers, run);
            bool carried = false;
            for (size_t c = 0; c < pieces.size() && !carried; ++c)
                carried = jump >= kTipJumpShare * typicalJumps[c] && continues(piece, pieces[c]);
            if (!carried) continue;
            for (size_t k : run) ctx.kept[k] = 1;
            grew = true;
        }
    }
}

namespace {

// A faint crack under much noise gives plausible fits along most of its
// length, but their jumps scatter by half their size and more from subset to
// subset, so neighbours seldom agree as sameCrack asks, and no chain of them
// grows long enough to keep: a 0.65 px jump on coarse speckle of 17 grey under
// 4.5 grey of noise left 94 plausible fits within half a window of its line at
// 31 px windows, 60 of them on one line within 2 px across the whole image,
// and none kept. Their lines agree where their jumps do not, so the fits not
// kept are pooled by line: the line most of them lie on (a vote over angle and
// offset, then refitted through their feet) is kept where at least
// kPooledFits of them lie within kSameLine of it and kPooledAngle of its
// angle, over kPooledSpan windows along it with no gap of kPooledGap windows,
// seen from both sides, with jumps
// that mostly point one way (the length of their mean at least kPooledAgreement
// of their mean length: noise's lines seldom align, and its jumps point
// anywhere). The kept line then meets the same band, tip and size tests as any.
constexpr size_t kPooledFits = 16;
constexpr double kPooledSpan = 3.0;
constexpr double kPooledAgreement = 0.6;
constexpr double kPooledGap = 2.0;

} // namespace

void keepPooledLines(const FitContext& ctx) {
    struct Pooled {
        size_t k;
        double angle, nx, ny, jumpX, jumpY; // the line's angle in [0, 180), its normal, the jump as seen from it
        std::array<double, 2> foot;
    };
    std::vector<Pooled> pool, faint;
    double reach = 0.0;
    for (size_t k = 0; k < ctx.grid.size(); ++k) {
        if (ctx.kept[k] || ctx.grades[k] < FitGrade::Faint) continue;
        const float* r = fitAt(ctx.answers, k);
        double angle = fitAngle(r), sign = 1.0;
        while (angle < 0.0) angle += 180.0, sign = -sign;
        while (angle >= 180.0) angle -= 180.0, sign = -sign;
        const double a = angle * kDegree;
        const std::array<double, 2> foot = footOf(ctx.grid, ctx.answers, k, ctx.pp);
        const double nx = std::sin(a), ny = std::cos(a);
        (ctx.grades[k] == FitGrade::Faint ? faint : pool)
            .push_back({k, angle, nx, ny, sign * fitJumpX(r), sign * fitJumpY(r), foot});
        reach = std::max(reach, std::hypot(foot[0], foot[1]));
    }
    if (pool.size() < kPooledFits) return;
    constexpr double kBinAngle = 1.0;
    const double binOffset = kSameLine;
    const int angles = int(180.0 / kBinAngle), offsets = 2 * int(std::ceil(reach / binOffset)) + 3;
    const int spread = int(std::ceil(kPooledAngle / kBinAngle));
    const double window = std::min(ctx.pp.windowSizeX, ctx.pp.windowSizeY);
    const double aside = kSeenAside * 0.5 * window;
    const double centralReach = std::max(ctx.pp.stepX, ctx.pp.stepY);
    std::vector<char> taken(pool.size(), 0);
    std::vector<int> votes(size_t(angles) * size_t(offsets));
    // Whether fit f lies on the line at `angle` (degrees) and `offset`.
    const auto lies = [](const Pooled& f, double angle, double offset) {
        const double turn = std::abs(f.angle - angle), a = angle * kDegree;
        return std::min(turn, 180.0 - turn) <= kPooledAngle &&
               std::abs(std::sin(a) * f.foot[0] + std::cos(a) * f.foot[1] - offset) <= kSameLine;
    };
    // The fits on that line not taken yet.
    const auto onLine = [&](double angle, double offset) {
        std::vector<size_t> on;
        for (size_t p = 0; p < pool.size(); ++p)
            if (!taken[p] && lies(pool[p], angle, offset)) on.push_back(p);
        return on;
    };
    // Fit p's vote at each angle bin within kPooledAngle of its own: the offset bin of the line through its foot.
    const auto vote = [&](size_t p, const auto& cast) {
        const int centre = int(std::lround(pool[p].angle / kBinAngle));
        for (int b = centre - spread; b <= centre + spread; ++b) {
            const int bin = ((b % angles) + angles) % angles;
            const double a = bin * kBinAngle * kDegree;
            const double offset = std::sin(a) * pool[p].foot[0] + std::cos(a) * pool[p].foot[1];
            const int o = int(std::lround(offset / binOffset)) + offsets / 2;
            if (o >= 0 && o < offsets) cast(bin, o);
        }
    };
    while (true) {
        std::fill(votes.begin(), votes.end(), 0);
        for (size_t p = 0; p < pool.size(); ++p)
            if (!taken[p]) vote(p, [&](int bin, int o) { ++votes[size_t(bin) * size_t(offsets) + size_t(o)]; });
        // Neighbouring offsets together: a line's feet straddle a bin's edge.
        int best = 0;
        size_t bestCell = 0;
        for (size_t c = 0; c < votes.size(); ++c) {
            const int o = int(c % size_t(offsets));
            const int v = votes[c] + (o > 0 ? votes[c - 1] : 0) + (o + 1 < offsets ? votes[c + 1] : 0);
            if (v > best) best = v, bestCell = c;
        }
        if (size_t(best) < kPooledFits) return;
        const int bestBin = int(bestCell / size_t(offsets)), bestOffset = int(bestCell % size_t(offsets));
        double angle = bestBin * kBinAngle, offset = (bestOffset - offsets / 2) * binOffset;
        // The fits that voted for the line are spent whether or not it is kept: at least kPooledFits a round.
        std::vector<size_t> voted;
        for (size_t p = 0; p < pool.size(); ++p)
            if (!taken[p])
                vote(p, [&](int bin, int o) {
                    if (bin == bestBin && std::abs(o - bestOffset) <= 1) voted.push_back(p);
                });
        std::vector<size_t> on = onLine(angle, offset);
        // Refitted through the feet, twice: the vote's line is a bin wide.
        for (int refit = 0; refit < 2 && on.size() >= 2; ++refit) {
            double mx = 0.0, my = 0.0;
            for (size_t p : on) mx += pool[p].foot[0], my += pool[p].foot[1];
            mx /= double(on.size());
            my /= double(on.size());
            double sxx = 0.0, syy = 0.0, sxy = 0.0;
            for (size_t p : on) {
                const double dx = pool[p].foot[0] - mx, dy = pool[p].foot[1] - my;
                sxx += dx * dx, syy += dy * dy, sxy += dx * dy;
            }
            // The normal is the scatter's minor axis; the tangent (cos a, -sin a). A
            // blob of feet has no axis to trust: the line then keeps its fits' angle.
            double turned = -0.5 * std::atan2(2.0 * sxy, sxx - syy) / kDegree;
            while (turned < 0.0) turned += 180.0;
            while (turned >= 180.0) turned -= 180.0;
            const double turn = std::abs(turned - bestBin * kBinAngle);
            if (std::min(turn, 180.0 - turn) <= kPooledAngle) angle = turned;
            const double a = angle * kDegree;
            offset = std::sin(a) * mx + std::cos(a) * my;
            on = onLine(angle, offset);
        }
        for (size_t p : voted) taken[p] = 1;
        for (size_t p : on) taken[p] = 1;
        const double a = angle * kDegree, nx = std::sin(a), ny = std::cos(a), tx = std::cos(a), ty = -std::sin(a);
        const auto along = [&](const Pooled& f) { return tx * f.foot[0] + ty * f.foot[1]; };
        std::sort(on.begin(), on.end(), [&](size_t p, size_t q) { return along(pool[p]) < along(pool[q]); });
        // Fits far apart along the line are judged apart: a few stray fits anywhere along it would
        // otherwise lend a blob of them the length of a crack.
        for (size_t first = 0, end = 0; first < on.size(); first = end) {
            for (end = first + 1;
                 end < on.size() && along(pool[on[end]]) - along(pool[on[end - 1]]) <= kPooledGap * window;)
                ++end;
            if (end - first < kPooledFits) continue;
            double meanX = 0.0, meanY = 0.0, length = 0.0;
            size_t centred = 0, sides[2] = {0, 0};
            for (size_t q = first; q < end; ++q) {
                const Pooled& f = pool[on[q]];
                const std::array<int, 2> g = ctx.grid.position(f.k);
                const double side = nx * g[0] * ctx.pp.stepX + ny * g[1] * ctx.pp.stepY - offset;
                if (std::abs(side) > aside) ++sides[side > 0.0];
                centred += std::abs(fitPosition(fitAt(ctx.answers, f.k))) <= centralReach;
                // The jump as seen from this line's normal.
                const double turn = f.nx * nx + f.ny * ny < 0.0 ? -1.0 : 1.0;
                meanX += turn * f.jumpX, meanY += turn * f.jumpY;
                length += std::hypot(f.jumpX, f.jumpY);
            }
            const double lo = along(pool[on[first]]), hi = along(pool[on[end - 1]]);
            if (centred < kMinCentralFits || std::min(sides[0], sides[1]) < kSeenFromEachSide ||
                hi - lo < kPooledSpan * window || std::hypot(meanX, meanY) < kPooledAgreement * length)
                continue;
            for (size_t q = first; q < end; ++q) ctx.kept[pool[on[q]].k] = 1;
            // Faint fits on the kept line fill it between the plausible ones.
            for (const Pooled& f : faint)
                if (lies(f, angle, offset) && along(f) >= lo && along(f) <= hi) ctx.kept[f.k] = 1;
        }
    }
}

} // namespace tavro::rupture
