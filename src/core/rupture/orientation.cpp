#include "core/rupture_subpixel.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "core/rupture/cracks.h"
#include "core/rupture/fit_record.h"

namespace tavro::rupture {

namespace {

// Turns point k's crack round: the other normal, so the other side is the
// positive one, the jump and phi change sign and the sides trade places.
void turnRound(FractureResult& fracture, size_t k) {
    auto& f = fracture.fields;
    float& angle = f[FractureResult::CrackAngle][k];
    angle = angle > 0.0f ? angle - 180.0f : angle + 180.0f;
    const float jx = -f[FractureResult::OpeningX][k], jy = -f[FractureResult::OpeningY][k];
    f[FractureResult::OpeningX][k] = jx;
    f[FractureResult::OpeningY][k] = jy;
    f[FractureResult::OpeningDirection][k] = float(std::atan2(double(jy), double(jx)) * 180.0 / 3.14159265358979);
    f[FractureResult::CrackPosition][k] = -f[FractureResult::CrackPosition][k];
    std::swap(f[RuptureMinusU][k], f[RupturePlusU][k]);
    std::swap(f[RuptureMinusV][k], f[RupturePlusV][k]);
}

CrackPiece crackPiece(const FractureResult& fracture, std::vector<size_t> points, int width, int32_t stepX,
                      int32_t stepY) {
    const auto& f = fracture.fields;
    CrackPiece piece;
    double sx = 0.0, sy = 0.0;
    for (size_t k : points) {
        sx += std::sin(f[FractureResult::CrackAngle][k] * kDegree);
        sy += std::cos(f[FractureResult::CrackAngle][k] * kDegree);
    }
    piece.angle = std::atan2(sx, sy) / kDegree;
    const double tx = std::cos(piece.angle * kDegree), ty = -std::sin(piece.angle * kDegree);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (size_t k : points) {
        // The point's foot on its own line, where the crack passes.
        const double a = f[FractureResult::CrackAngle][k] * kDegree, phi = f[FractureResult::CrackPosition][k];
        const std::array<double, 2> foot{double(k % size_t(width)) * stepX + phi * std::sin(a),
                                         double(k / size_t(width)) * stepY + phi * std::cos(a)};
        const double s = foot[0] * tx + foot[1] * ty;
        if (s < lo) lo = s, piece.ends[0] = foot;
        if (s > hi) hi = s, piece.ends[1] = foot;
    }
    piece.points = std::move(points);
    return piece;
}

constexpr int kBesidePiece = 2; // grid steps

} // namespace
} // namespace tavro::rupture

namespace tavro {

void orientCracks(FractureResult& fracture, int32_t stepX, int32_t stepY) {
    using namespace rupture;
    const int width = fracture.gridWidth, height = fracture.gridHeight;
    const size_t count = size_t(std::max(width, 0)) * size_t(std::max(height, 0));
    auto& f = fracture.fields;
    for (int field : {0, 1, 2, 3, 4, int(RuptureMinusU), int(RuptureMinusV), int(RupturePlusU), int(RupturePlusV),
                      int(FractureResult::CrackPosition)})
        if (f[size_t(field)].size() != count) return;
    const auto fit = [&](size_t k) {
        return CrackFit{f[FractureResult::CrackAngle][k], f[FractureResult::OpeningX][k],
                        f[FractureResult::OpeningY][k], f[FractureResult::CrackPosition][k]};
    };
    const auto cracked = [&](size_t k) { return std::isfinite(f[FractureResult::OpeningIntensity][k]); };
    std::vector<char> seen(count, 0);
    std::vector<CrackPiece> pieces;
    for (size_t first = 0; first < count; ++first) {
        if (seen[first] || !cracked(first)) continue;
        // The points linked to the first through neighbours fitted with the same
        // crack, each turned to agree with the one it was reached from.
        std::vector<size_t> crack(1, first);
        seen[first] = 1;
        for (size_t next = 0; next < crack.size(); ++next) {
            const size_t k = crack[next];
            const int i = int(k % size_t(width)), j = int(k / size_t(width));
            for (int dj = -1; dj <= 1; ++dj)
                for (int di = -1; di <= 1; ++di) {
                    if (i + di < 0 || j + dj < 0 || i + di >= width || j + dj >= height) continue;
                    const size_t n = size_t(j + dj) * size_t(width) + size_t(i + di);
                    if (seen[n] || !cracked(n) || !sameCrack(fit(k), fit(n), double(di) * stepX, double(dj) * stepY))
                        continue;
                    seen[n] = 1;
                    crack.push_back(n);
                    const double a = f[FractureResult::CrackAngle][k] * kDegree,
                                 b = f[FractureResult::CrackAngle][n] * kDegree;
                    if (std::cos(a - b) < 0.0) turnRound(fracture, n);
                }
        }
        pieces.push_back(crackPiece(fracture, std::move(crack), width, stepX, stepY));
    }
    // A crack the fits leave gaps in falls into pieces, each of which would
    // face its own way by its own mean: near +-90 degrees they would face
    // apart. Each piece takes the way of the largest piece it continues
    // across a gap its fits left or, failing that, across any gap.
    std::vector<size_t> order(pieces.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return pieces[a].points.size() > pieces[b].points.size(); });
    // A few points whose lines turn from their neighbours' by more than sameCrack allows, as near a
    // crossing, continue no piece: of the pieces before the o-th in `order` with a point beside one of piece
    // p's and a line within kCrossingAngle of its, the first's place in `order` (o if none).
    std::vector<size_t> rank(pieces.size()), pieceOf(count, pieces.size());
    for (size_t o = 0; o < order.size(); ++o) {
        rank[order[o]] = o;
        for (size_t k : pieces[order[o]].points) pieceOf[k] = order[o];
    }
    const auto besideLarger = [&](size_t p, size_t o) {
        size_t first = o;
        for (size_t k : pieces[p].points) {
            const int i = int(k % size_t(width)), j = int(k / size_t(width));
            for (int dj = -kBesidePiece; dj <= kBesidePiece; ++dj)
                for (int di = -kBesidePiece; di <= kBesidePiece; ++di) {
                    if (i + di < 0 || j + dj < 0 || i + di >= width || j + dj >= height) continue;
                    const size_t q = pieceOf[size_t(j + dj) * size_t(width) + size_t(i + di)];
                    if (q < pieces.size() && rank[q] < first &&
                        std::abs(std::sin((pieces[q].angle - pieces[p].angle) * kDegree)) <=
                            std::sin(kCrossingAngle * kDegree))
                        first = rank[q];
                }
        }
        return first;
    };
    std::vector<size_t> group(pieces.size());
    for (size_t o = 0; o < order.size(); ++o) {
        CrackPiece& piece = pieces[order[o]];
        group[order[o]] = order[o];
        size_t e = 0;
        while (e < o && !continues(piece, pieces[order[e]])) ++e;
        if (e == o) {
            e = 0;
            while (e < o && !continues(piece, pieces[order[e]], true)) ++e;
        }
        if (e == o) e = besideLarger(order[o], o);
        if (e < o) {
            const CrackPiece& larger = pieces[order[e]];
            if (std::cos((piece.angle - larger.angle) * kDegree) < 0.0) {
                for (size_t k : piece.points) turnRound(fracture, k);
                piece.angle = piece.angle > 0.0 ? piece.angle - 180.0 : piece.angle + 180.0;
            }
            group[order[o]] = group[order[e]];
        }
    }
    // Each crack's mean normal decides which way all of it faces.
    std::vector<std::array<double, 2>> sums(pieces.size(), {0.0, 0.0});
    for (size_t p = 0; p < pieces.size(); ++p)
        for (size_t k : pieces[p].points) {
            sums[group[p]][0] += std::sin(f[FractureResult::CrackAngle][k] * kDegree);
            sums[group[p]][1] += std::cos(f[FractureResult::CrackAngle][k] * kDegree);
        }
    for (size_t p = 0; p < pieces.size(); ++p) {
        const double mean = std::atan2(sums[group[p]][0], sums[group[p]][1]) / kDegree;
        if (mean <= -90.0 || mean > 90.0)
            for (size_t k : pieces[p].points) turnRound(fracture, k);
    }
}

} // namespace tavro
