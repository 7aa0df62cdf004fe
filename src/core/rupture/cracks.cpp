/*
 * Gathers kept fits into cracks by flood fill over the seed grid, reduces a crack's fits to a
 * straight piece, and links pieces lying on one line. keptCracks yields lists of seed indices;
 * fitsPiece turns such a list into an angle and two end feet through footOf; continues and
 * lineGroups compare those pieces; crackOwners inverts the lists into one crack index per seed.
 * Every function reads a fit by seed index, so the grid and `answers` must describe the same
 * seeds.
 */
#include "core/rupture/cracks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "core/rupture/fit_record.h"
#include "core/rupture/keeping.h"

namespace tavro::rupture {

namespace {

// How far the end of one piece of a crack may lie from the line of the piece
// it continues, px.
constexpr double kPieceLine = 4.0;

} // namespace

bool continues(const CrackPiece& piece, const CrackPiece& other, bool anyGap) {
    // |sin| of the difference ignores which way a normal faces: 10° and 190° give sin 180° = 0 and
    // pass.
    if (std::abs(std::sin((piece.angle - other.angle) * kDegree)) > std::sin(kSameAngle * kDegree)) return false;
    // Offset of a from b along the normal (sin, cos), the direction footOf steps phi along, so
    // this is the distance across the line.
    const auto across = [](double angle, const std::array<double, 2>& a, const std::array<double, 2>& b) {
        return std::abs((a[0] - b[0]) * std::sin(angle * kDegree) + (a[1] - b[1]) * std::cos(angle * kDegree));
    };
    // Each of the four end pairings is tried; one pair passing all tests is enough.
    for (const auto& a : piece.ends)
        for (const auto& b : other.ends)
            if ((anyGap || std::hypot(a[0] - b[0], a[1] - b[1]) <= kBridge) &&
                across(piece.angle, a, b) <= kPieceLine && across(other.angle, a, b) <= kPieceLine)
                return true;
    return false;
}

std::vector<size_t> lineGroups(const std::vector<CrackPiece>& pieces) {
    std::vector<size_t> root(pieces.size());
    std::iota(root.begin(), root.end(), size_t(0));
    // Path halving shortens chains as it walks, keeping repeated finds cheap over the all-pairs
    // loop.
    const auto find = [&root](size_t c) {
        while (root[c] != c) c = root[c] = root[root[c]];
        return c;
    };
    for (size_t a = 0; a < pieces.size(); ++a)
        for (size_t b = a + 1; b < pieces.size(); ++b)
            if (continues(pieces[a], pieces[b], true)) {
                const size_t ra = find(a), rb = find(b);
                // The smaller root wins, so each group's root is its lowest-index piece, the
                // "first" the header promises.
                root[std::max(ra, rb)] = std::min(ra, rb);
            }
    // Unions made after a piece was last found can leave it pointing at a stale root; this pass
    // stores every final root directly.
    for (size_t a = 0; a < pieces.size(); ++a) root[a] = find(a);
    return root;
}

std::vector<std::vector<size_t>> keptCracks(const SeedGrid& grid, const std::vector<float>& answers,
                                            const std::vector<char>& kept, const PixelSearchParams& pp) {
    std::vector<std::vector<size_t>> cracks;
    // A seed marked seen joins no later crack, so the lists are disjoint, and a kept seed with no
    // matching neighbour still becomes a crack of one.
    std::vector<char> seen(grid.size(), 0);
    for (size_t first = 0; first < grid.size(); ++first) {
        if (seen[first] || !kept[first]) continue;
        std::vector<size_t> crack(1, first);
        seen[first] = 1;
        // Walks by index, not iterator, because push_back below grows `crack` during the loop.
        for (size_t next = 0; next < crack.size(); ++next) {
            const std::array<int, 2> p = grid.position(crack[next]);
            for (int dj = -1; dj <= 1; ++dj)
                for (int di = -1; di <= 1; ++di) {
                    // at gives -1 outside the grid or the band's rows, so the fill never leaves
                    // the band; (0, 0) is the point itself, already seen.
                    const int64_t n = grid.at(p[0] + di, p[1] + dj);
                    if (n < 0 || seen[size_t(n)] || !kept[size_t(n)] ||
                        !sameCrack(fitOf(fitAt(answers, crack[next])), fitOf(fitAt(answers, size_t(n))),
                                   double(di) * pp.stepX, double(dj) * pp.stepY))
                        continue;
                    seen[size_t(n)] = 1;
                    crack.push_back(size_t(n));
                }
        }
        cracks.push_back(std::move(crack));
    }
    return cracks;
}

std::array<double, 2> footOf(const SeedGrid& grid, const std::vector<float>& answers, size_t k,
                             const PixelSearchParams& pp) {
    const float* r = fitAt(answers, k);
    const double a = fitAngle(r) * kDegree, phi = fitPosition(r);
    const std::array<int, 2> p = grid.position(k);
    // The point's position in px plus phi along the fit's normal.
    return {double(p[0]) * pp.stepX + phi * std::sin(a), double(p[1]) * pp.stepY + phi * std::cos(a)};
}

CrackPiece fitsPiece(const SeedGrid& grid, const std::vector<float>& answers, const std::vector<size_t>& fits,
                     const PixelSearchParams& pp) {
    CrackPiece piece;
    // Doubling makes opposite normals agree: 0° and 180° both give 2a ≡ 0°, averaging to 0°
    // instead of 90°.
    double s2 = 0.0, c2 = 0.0;
    for (size_t k : fits) {
        const double a = fitAngle(fitAt(answers, k)) * kDegree;
        s2 += std::sin(2.0 * a);
        c2 += std::cos(2.0 * a);
    }
    piece.angle = 0.5 * std::atan2(s2, c2) / kDegree;
    // (cos, -sin) is perpendicular to the normal (sin, cos), so `along` measures position along
    // the line.
    const double tx = std::cos(piece.angle * kDegree), ty = -std::sin(piece.angle * kDegree);
    // With no fits the ends stay at zero and the angle is atan2(0, 0) / 2 = 0.
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (size_t k : fits) {
        const std::array<double, 2> foot = footOf(grid, answers, k, pp);
        const double along = foot[0] * tx + foot[1] * ty;
        if (along < lo) lo = along, piece.ends[0] = foot;
        if (along > hi) hi = along, piece.ends[1] = foot;
    }
    piece.points = fits;
    return piece;
}

double medianJump(const std::vector<float>& answers, const std::vector<size_t>& fits) {
    std::vector<double> jumps;
    for (size_t k : fits) {
        const float* r = fitAt(answers, k);
        jumps.push_back(std::hypot(fitJumpX(r), fitJumpY(r)));
    }
    return median(jumps);
}

std::vector<size_t> crackOwners(const SeedGrid& grid, const std::vector<std::vector<size_t>>& cracks) {
    // Seeds in no crack keep kNoCrack.
    std::vector<size_t> owner(grid.size(), kNoCrack);
    for (size_t c = 0; c < cracks.size(); ++c)
        for (size_t k : cracks[c]) owner[k] = c;
    return owner;
}

} // namespace tavro::rupture
