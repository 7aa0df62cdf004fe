#include "core/rupture/crossings.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <vector>

#include "core/rupture/band_reader.h"
#include "core/rupture/cracks.h"
#include "core/rupture/fit_record.h"
#include "core/rupture/keeping.h"
#include "core/rupture/own_side.h"
#include "core/rupture/seeding.h"

namespace tavro::rupture {

namespace {

// Where two cracks cross, every subset both cut holds three or four parts that
// move apart, which no single line explains, and the fits beside it start from
// straddles the other crack's jump spoils: each crack's fits stop short of the
// other's by up to a window over the sine of the angle between them, and its
// line has a hole there that the user would read as two cracks. Around the
// hole both lines are known from the fits either side of it, so the points
// each line passes through there are measured by parts: the crack's jump is
// the difference between the translations of the two parts either side of it
// on the centre's side of the other crack, clear of both gaps, and the point's
// displacement its own part's. The jump must agree with the nearest kept fit's
// of that crack, as neighbours of one crack do. Only lines at least
// kCrossingAngle apart cross.
// A part measured at a crossing holds at least this share of the subset.
constexpr double kCrossingPart = 0.1;

// The kept fits by crack, the pieces either side of a hole in one line taken
// together; empty unless two of them cross.
std::vector<std::vector<size_t>> crossingCracks(const SeedGrid& grid, const std::vector<float>& answers,
                                                const std::vector<char>& kept, const PixelSearchParams& pp) {
    std::vector<CrackPiece> pieces;
    for (const std::vector<size_t>& fits : keptCracks(grid, answers, kept, pp))
        pieces.push_back(fitsPiece(grid, answers, fits, pp));
    const std::vector<size_t> root = lineGroups(pieces);
    std::vector<std::vector<size_t>> cracks;
    std::vector<ptrdiff_t> slot(pieces.size(), -1);
    for (size_t a = 0; a < pieces.size(); ++a) {
        ptrdiff_t& s = slot[root[a]];
        if (s < 0) s = ptrdiff_t(cracks.size()), cracks.emplace_back();
        cracks[size_t(s)].insert(cracks[size_t(s)].end(), pieces[a].points.begin(), pieces[a].points.end());
    }
    std::erase_if(cracks, [](const std::vector<size_t>& fits) { return fits.size() < kMinCrackPoints; });
    std::vector<double> angles;
    for (const std::vector<size_t>& fits : cracks) angles.push_back(fitsPiece(grid, answers, fits, pp).angle);
    for (size_t a = 0; a < cracks.size(); ++a)
        for (size_t b = a + 1; b < cracks.size(); ++b)
            if (std::abs(std::sin((angles[a] - angles[b]) * kDegree)) >= std::sin(kCrossingAngle * kDegree))
                return cracks;
    return {};
}

// A crack's straight line near a point: normal (sin a, cos a) with a in
// (-90, 90], offset c from the grid's origin (px), and the crack's kept fits.
struct NearLine {
    double nx, ny, c;
    const std::vector<size_t>* fits;

    double distance(double x, double y) const { return nx * x + ny * y - c; }
};

// The line of `crack` near (x, y) px, from its kept fits within `reach` px:
// their mean angle (of doubled angles, as a fit's normal may face either way)
// and their feet's median offset along that normal.
std::optional<NearLine> lineNear(const SeedGrid& grid, const std::vector<float>& answers,
                                 const std::vector<size_t>& crack, double x, double y, double reach,
                                 const PixelSearchParams& pp) {
    double s2 = 0.0, c2 = 0.0;
    std::vector<size_t> near;
    for (size_t k : crack) {
        const std::array<int, 2> p = grid.position(k);
        if (std::hypot(double(p[0]) * pp.stepX - x, double(p[1]) * pp.stepY - y) > reach) continue;
        near.push_back(k);
        const double a = fitAngle(fitAt(answers, k)) * kDegree;
        s2 += std::sin(2.0 * a);
        c2 += std::cos(2.0 * a);
    }
    if (near.size() < kMinCrackPoints) return std::nullopt;
    double a = 0.5 * std::atan2(s2, c2);
    // Over a window and more, the line through the feet: a faint crack's fits
    // scatter in angle by degrees, which 150 px along turn into pixels.
    std::vector<std::array<double, 2>> feet;
    double mx = 0.0, my = 0.0;
    for (size_t k : near) {
        feet.push_back(footOf(grid, answers, k, pp));
        mx += feet.back()[0] / double(near.size()), my += feet.back()[1] / double(near.size());
    }
    double sxx = 0.0, syy = 0.0, sxy = 0.0, lo = 0.0, hi = 0.0;
    for (const auto& f : feet) {
        const double dx = f[0] - mx, dy = f[1] - my, t = std::cos(a) * dx - std::sin(a) * dy;
        sxx += dx * dx, syy += dy * dy, sxy += dx * dy;
        lo = std::min(lo, t), hi = std::max(hi, t);
    }
    const double turned = -0.5 * std::atan2(2.0 * sxy, sxx - syy);
    if (hi - lo >= std::min(pp.windowSizeX, pp.windowSizeY) &&
        std::abs(std::sin(turned - a)) <= std::sin(kPooledAngle * kDegree))
        a = turned;
    if (a <= -0.5 * std::numbers::pi) a += std::numbers::pi;
    if (a > 0.5 * std::numbers::pi) a -= std::numbers::pi;
    const double nx = std::sin(a), ny = std::cos(a);
    std::vector<double> offsets;
    for (const auto& f : feet) offsets.push_back(nx * f[0] + ny * f[1]);
    return NearLine{nx, ny, median(offsets), &crack};
}

// Point k measured by parts across crack a near its crossing with b, into
// `r` (kResultFloats values) when the parts settle and the jump agrees with
// the nearest kept fit of a's whose subset b leaves clear on the centre's
// side, which also gives the parts' gradients and their starts.
bool measureCrossingPoint(const SeedGrid& grid, const std::vector<float>& answers, size_t k, const NearLine& a,
                          const NearLine& b, double reach, const PixelSearchParams& pp, const OwnSideImages& images,
                          OwnSideRows& rows, float* r) {
    constexpr double kClearance = 1.0; // px beyond the gap, as a cut point's own side keeps
    const std::array<int, 2> p = grid.position(k);
    const double x = double(p[0]) * pp.stepX, y = double(p[1]) * pp.stepY;
    // Offsets from the centre, as the fits give them: a sample at d lies on the positive side when n.d > phi.
    const double phiA = -a.distance(x, y), phiB = -b.distance(x, y);
    const int sideB = phiB < 0.0 ? 1 : -1;
    const double extentB = pp.windowSizeX / 2 * std::abs(b.nx) + pp.windowSizeY / 2 * std::abs(b.ny);
    // The nearest kept fit of b's, and of a's whose subset b leaves clear on the centre's side: beyond b a's
    // parts move by b's jump too, and a fit whose subset b cuts bends its gradients and its jump by it.
    const auto nearest = [&](const NearLine& line, double clearOfB) -> std::optional<size_t> {
        double closest = reach;
        std::optional<size_t> found;
        for (size_t n : *line.fits) {
            const std::array<int, 2> q = grid.position(n);
            const double qx = double(q[0]) * pp.stepX, qy = double(q[1]) * pp.stepY, d = std::hypot(qx - x, qy - y);
            if (d <= closest && double(sideB) * b.distance(qx, qy) >= clearOfB) closest = d, found = n;
        }
        return found;
    };
    const std::optional<size_t> nearB = nearest(b, -std::numeric_limits<double>::infinity());
    if (!nearB) return false;
    const float* across = fitAt(answers, *nearB);
    const double jumpB = std::hypot(fitJumpX(across), fitJumpY(across));
    const std::optional<size_t> nearA = nearest(a, extentB + jumpB + kClearance);
    if (!nearA) return false;
    const float* near = fitAt(answers, *nearA);
    const double jumpA = std::hypot(fitJumpX(near), fitJumpY(near));
    // The nearest fit's sides as a's: its normal may face the other way.
    const double angle = fitAngle(near) * kDegree;
    const bool facing = std::sin(angle) * a.nx + std::cos(angle) * a.ny >= 0.0;
    const std::array<int, 2> q = grid.position(*nearA);
    const double dx = x - double(q[0]) * pp.stepX, dy = y - double(q[1]) * pp.stepY;
    const float* g = fitWarp(near) + 2;
    std::array<PartFit, 2> parts{}; // the negative side's, then the positive side's
    for (int s = 0; s < 2; ++s) {
        const bool plus = (s == 1) == facing;
        const float warp[detail::kWarpFloats] = {
            float((plus ? fitPlusU(near) : fitMinusU(near)) + g[0] * dx + g[1] * dy),
            float((plus ? fitPlusV(near) : fitMinusV(near)) + g[2] * dx + g[3] * dy),
            g[0], g[1], g[2], g[3]};
        std::vector<CutLine> part = {{a.nx, a.ny, phiA, jumpA + kClearance, s == 1 ? 1 : -1}};
        if (std::abs(phiB) < extentB + jumpB + kClearance)
            part.push_back({b.nx, b.ny, phiB, jumpB + kClearance, sideB});
        const std::optional<PartFit> t = clearPartTranslation(images, pp, p[0], p[1], warp, part,
                                                              std::max(jumpA, jumpB), rows, true, nullptr,
                                                              kCrossingPart);
        if (!t) return false;
        parts[size_t(s)] = *t;
    }
    const double jx = parts[1].t[0] - parts[0].t[0], jy = parts[1].t[1] - parts[0].t[1];
    const double sign = facing ? 1.0 : -1.0;
    const double nearX = sign * fitJumpX(near), nearY = sign * fitJumpY(near);
    if (std::hypot(jx, jy) < kSmallestJump ||
        std::hypot(jx - nearX, jy - nearY) > kSameJump * std::max(std::hypot(jx, jy), jumpA) + kSameJumpSlack)
        return false;
    // The nearest fit's other figures stand for this one's; the costs are the parts'.
    const float continuous = fitContinuousCost(r);
    std::copy(near, near + detail::kResultFloats, r);
    const PartFit& own = parts[phiA < 0.0 ? 1 : 0];
    fitWarp(r)[0] = float(own.t[0]);
    fitWarp(r)[1] = float(own.t[1]);
    fitJumpX(r) = float(jx);
    fitJumpY(r) = float(jy);
    fitAngle(r) = float(std::atan2(a.nx, a.ny) / kDegree);
    fitPosition(r) = float(phiA);
    fitMinusU(r) = float(parts[0].t[0]);
    fitMinusV(r) = float(parts[0].t[1]);
    fitPlusU(r) = float(parts[1].t[0]);
    fitPlusV(r) = float(parts[1].t[1]);
    fitEnrichedCost(r) = float(2.0 * (1.0 - std::min(parts[0].correlation, parts[1].correlation)));
    fitContinuousCost(r) = continuous;
    return true;
}

} // namespace

void fitCrossings(const FitContext& ctx, const OwnSideImages& images) {
    const std::vector<std::vector<size_t>> cracks = crossingCracks(ctx.grid, ctx.answers, ctx.kept, ctx.pp);
    if (cracks.empty()) return;
    std::vector<const std::vector<size_t>*> crackOf(ctx.grid.size(), nullptr);
    for (const std::vector<size_t>& crack : cracks)
        for (size_t k : crack) crackOf[k] = &crack;
    const double hx = ctx.pp.windowSizeX / 2, hy = ctx.pp.windowSizeY / 2;
    const double reach = kCrossingReach * std::max(ctx.pp.windowSizeX, ctx.pp.windowSizeY);
    const double central = std::max(ctx.pp.stepX, ctx.pp.stepY), apart = std::sin(kCrossingAngle * kDegree);
    // Lines and jumps are drawn from the fits kept before, so that no point's answer depends on the order.
    const std::vector<float> before = ctx.answers;
    // Each crack's line is drawn once per block of grid points a quarter window wide: it changes little across it.
    const int block =
        std::max(1, std::max(ctx.pp.windowSizeX, ctx.pp.windowSizeY) / (4 * std::max(ctx.pp.stepX, ctx.pp.stepY)));
    std::map<std::array<int, 3>, std::optional<NearLine>> blockLines;
    const auto lineAt = [&](size_t c, int i, int j) -> const std::optional<NearLine>& {
        const std::array<int, 3> key{int(c), i / block, j / block};
        auto found = blockLines.find(key);
        if (found == blockLines.end()) {
            const double bx = (double(key[1] * block) + 0.5 * (block - 1)) * ctx.pp.stepX,
                         by = (double(key[2] * block) + 0.5 * (block - 1)) * ctx.pp.stepY;
            found = blockLines.emplace(key, lineNear(ctx.grid, before, cracks[c], bx, by, reach, ctx.pp)).first;
        }
        return found->second;
    };
    std::vector<size_t> measured, spoiled;
    OwnSideRows rows;
    for (size_t k = 0; k < ctx.grid.size(); ++k) {
        const std::array<int, 2> p = ctx.grid.position(k);
        const double x = double(p[0]) * ctx.pp.stepX, y = double(p[1]) * ctx.pp.stepY;
        std::vector<NearLine> near;
        for (size_t c = 0; c < cracks.size(); ++c) {
            const std::optional<NearLine>& line = lineAt(c, p[0], p[1]);
            if (line && std::abs(line->distance(x, y)) < 2.0 * (hx * std::abs(line->nx) + hy * std::abs(line->ny)))
                near.push_back(*line);
        }
        if (near.size() < 2) continue;
        std::sort(near.begin(), near.end(), [&](const NearLine& a, const NearLine& b) {
            return std::abs(a.distance(x, y)) < std::abs(b.distance(x, y));
        });
        // A point on a line is measured across it; a kept fit off every line, across its own crack's, since
        // the other crack cuts its subset as much as one on the line and its one line smears that jump too.
        auto a = near.begin();
        if (std::abs(a->distance(x, y)) > central) {
            if (!ctx.kept[k] || !crackOf[k]) continue;
            a = std::find_if(near.begin(), near.end(), [&](const NearLine& l) { return l.fits == crackOf[k]; });
            if (a == near.end()) continue;
        }
        const auto b = std::find_if(near.begin(), near.end(), [&](const NearLine& l) {
            return std::abs(a->nx * l.ny - a->ny * l.nx) >= apart;
        });
        // A kept fit of the crack itself is measured again where the other cuts its subset: its one line
        // smears the other's jump into its own.
        if (b != near.end() && ctx.kept[k] && crackOf[k] == a->fits &&
            std::abs(b->distance(x, y)) >= hx * std::abs(b->nx) + hy * std::abs(b->ny))
            continue;
        if (b == near.end()) continue;
        if (measureCrossingPoint(ctx.grid, before, k, *a, *b, reach, ctx.pp, images, rows, fitAt(ctx.answers, k)))
            measured.push_back(k);
        else if (ctx.kept[k] && std::abs(a->distance(x, y)) > central)
            spoiled.push_back(k);
    }
    for (size_t k : measured) ctx.kept[k] = 1;
    // Off the line, a fit whose parts do not settle still holds both cracks' jumps in its one: the maps would
    // show it as this crack's opening, up to the other's jump wrong. The fits on the line carry the crack.
    for (size_t k : spoiled) ctx.kept[k] = 0;
}

} // namespace tavro::rupture
