#include "core/rupture/own_side.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/bspline_prefilter.h"
#include "core/interpolation.h"
#include "core/point_validity.h"
#include "core/rupture/fit_record.h"

namespace tavro::rupture {

CutLine lineFromPoint(const float* r, const SeedGrid& grid, uint32_t k, int i, int j, const PixelSearchParams& pp,
                      double keepOut, double& distance) {
    const std::array<int, 2> p = grid.position(k);
    const double dx = double(i - p[0]) * pp.stepX, dy = double(j - p[1]) * pp.stepY;
    const double nx = std::sin(fitAngle(r) * kDegree), ny = std::cos(fitAngle(r) * kDegree);
    distance = std::hypot(dx, dy);
    return {nx, ny, fitPosition(r) - (nx * dx + ny * dy), keepOut};
}

namespace {

// What a measurement reads of the deformed image, as the fits read it: its
// pixels, or for the B-splines their coefficients, over columns
// [col0, col0 + width) and rows [row0, row0 + height).
struct DeformedPatch {
    const float* data = nullptr;
    int width = 0, height = 0, col0 = 0, row0 = 0;
    int interpolation = static_cast<int>(InterpolationType::Bilinear);

    // The interpolated value at image position (x, y); empty where a tap falls outside the patch.
    std::optional<double> at(double x, double y) const {
        x -= col0, y -= row0;
        switch (interpolation) {
        case static_cast<int>(InterpolationType::Bicubic):
            return taps<static_cast<int>(InterpolationType::Bicubic), 4>(x, y);
        case static_cast<int>(InterpolationType::CubicBSpline):
            return taps<static_cast<int>(InterpolationType::CubicBSpline), 4>(x, y);
        case static_cast<int>(InterpolationType::QuarticBSpline):
            return taps<static_cast<int>(InterpolationType::QuarticBSpline), 5>(x, y);
        default:
            break;
        }
        const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
        if (x0 < 0 || y0 < 0 || x0 + 1 >= width || y0 + 1 >= height) return std::nullopt;
        const double ax = x - x0, ay = y - y0;
        const float* a = data + size_t(y0) * size_t(width) + size_t(x0);
        const float* c = a + width;
        return (1.0 - ay) * ((1.0 - ax) * a[0] + ax * a[1]) + ay * ((1.0 - ax) * c[0] + ax * c[1]);
    }

private:
    template <int Kind, int Taps>
    std::optional<double> taps(double x, double y) const {
        if (!(std::abs(x) < 1e6 && std::abs(y) < 1e6)) return std::nullopt;
        const detail::AxisTaps tx = detail::axisTaps(float(x), Kind), ty = detail::axisTaps(float(y), Kind);
        if (tx.first < 0 || ty.first < 0 || tx.first + Taps > width || ty.first + Taps > height) return std::nullopt;
        // The fraction in double: a float position far along a wide image is coarser than the steps.
        float wx[Taps], wy[Taps];
        detail::tapWeights<Kind>(float(x - tx.anchor), wx);
        detail::tapWeights<Kind>(float(y - ty.anchor), wy);
        double value = 0.0;
        for (int j = 0; j < Taps; ++j) {
            const float* row = data + size_t(ty.first + j) * size_t(width) + size_t(tx.first);
            double across = 0.0;
            for (int i = 0; i < Taps; ++i) across += double(wx[i]) * row[i];
            value += double(wy[j]) * across;
        }
        return value;
    }
};

// The translation of the part of a subset (centre (xc, yc); the reference's
// rows [row0, row1)) that lies on its side of every line, clear of it, with
// the warp's gradients held: Gauss-Newton on the zero-normalised
// squared differences, the deformed image interpolated as the fits read it.
// Empty when that part holds under `least` of the subset, leaves the images,
// correlates poorly or does not settle. Unless `fit`, the warp's own
// translation and how well the part correlates there, and in `residuals` each
// sample's offset and normalised difference.
std::optional<PartFit> ownSideTranslation(const float* ref, const DeformedPatch& def, ImageSize size, int row0,
                                          int row1, int xc, int yc, const PixelSearchParams& pp, const float* warp,
                                          const std::vector<CutLine>& lines, bool fit = true,
                                          std::vector<std::array<double, 3>>* residuals = nullptr,
                                          double least = 0.5) {
    constexpr int kIterations = 30;
    constexpr double kSettled = 1e-4; // px
    const int hx = pp.windowSizeX / 2, hy = pp.windowSizeY / 2;
    const auto clear = [&](int dx, int dy) {
        return std::all_of(lines.begin(), lines.end(), [&](const CutLine& l) {
            const double side = l.side != 0 ? double(l.side) : l.phi > 0.0 ? -1.0 : 1.0;
            return side * (l.nx * dx + l.ny * dy - l.phi) >= l.keepOut;
        });
    };
    std::vector<std::array<int, 2>> taken;
    for (int dy = -hy; dy <= hy; ++dy)
        for (int dx = -hx; dx <= hx; ++dx)
            if (xc + dx >= 0 && xc + dx < size.width && yc + dy >= row0 && yc + dy < row1 && clear(dx, dy))
                taken.push_back({dx, dy});
    if (double(taken.size()) < least * double(2 * hx + 1) * double(2 * hy + 1)) return std::nullopt;
    std::vector<double> f(taken.size()), g(taken.size());
    double fMean = 0.0;
    for (size_t k = 0; k < taken.size(); ++k) {
        f[k] = ref[size_t(yc + taken[k][1] - row0) * size_t(size.width) + size_t(xc + taken[k][0])];
        fMean += f[k];
    }
    fMean /= double(taken.size());
    double fNorm = 0.0;
    for (double& v : f) fNorm += (v - fMean) * (v - fMean);
    fNorm = std::sqrt(fNorm);
    if (!(fNorm > 0.0)) return std::nullopt;
    // The reference's own gradients steer the steps, as the inverse-compositional fits' do. The deformed
    // image's, interpolated where it is sampled, lead to the minimum of a cost whose noise the bilinear
    // sampling smooths the more the nearer a half-pixel shift: with noise at low contrast that pulled the
    // translation by up to a tenth of a pixel.
    // Only a fit needs the gradients; a correlation at the warp is read in one pass.
    std::vector<double> fx(fit ? taken.size() : 0), fy(fit ? taken.size() : 0);
    double mx = 0.0, my = 0.0;
    const auto at = [&](int x, int y) { return double(ref[size_t(y - row0) * size_t(size.width) + size_t(x)]); };
    for (size_t k = 0; k < fx.size(); ++k) {
        const int x = xc + taken[k][0], y = yc + taken[k][1];
        const int xl = std::max(x - 1, 0), xr = std::min(x + 1, size.width - 1);
        const int yu = std::max(y - 1, row0), yd = std::min(y + 1, row1 - 1);
        fx[k] = (at(xr, y) - at(xl, y)) / double(xr - xl);
        fy[k] = (at(x, yd) - at(x, yu)) / double(yd - yu);
        mx += fx[k], my += fy[k];
    }
    mx /= double(taken.size()), my /= double(taken.size());
    double h[3] = {0.0, 0.0, 0.0};
    for (size_t k = 0; k < fx.size(); ++k) {
        fx[k] = (fx[k] - mx) / fNorm, fy[k] = (fy[k] - my) / fNorm;
        h[0] += fx[k] * fx[k], h[1] += fx[k] * fy[k], h[2] += fy[k] * fy[k];
    }
    const double det = h[0] * h[2] - h[1] * h[1];
    if (fit && !(det > 0.0)) return std::nullopt;
    std::array<double, 2> t{warp[0], warp[1]};
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        double gMean = 0.0;
        for (size_t k = 0; k < taken.size(); ++k) {
            const int dx = taken[k][0], dy = taken[k][1];
            const double px = xc + dx + t[0] + warp[2] * dx + warp[3] * dy;
            const double py = yc + dy + t[1] + warp[4] * dx + warp[5] * dy;
            const std::optional<double> value = def.at(px, py);
            if (!value) return std::nullopt;
            g[k] = *value;
            gMean += g[k];
        }
        gMean /= double(taken.size());
        double gNorm = 0.0;
        for (double v : g) gNorm += (v - gMean) * (v - gMean);
        gNorm = std::sqrt(gNorm);
        if (!(gNorm > 0.0)) return std::nullopt;
        double b[2] = {0.0, 0.0}, cross = 0.0, squares = 0.0;
        if (residuals) residuals->clear();
        for (size_t k = 0; k < taken.size(); ++k) {
            const double e = (g[k] - gMean) / gNorm - (f[k] - fMean) / fNorm;
            squares += e * e;
            if (fit) b[0] -= fx[k] * e, b[1] -= fy[k] * e;
            cross += (g[k] - gMean) / gNorm * (f[k] - fMean) / fNorm;
            if (residuals) residuals->push_back({double(taken[k][0]), double(taken[k][1]), e});
        }
        if (!fit) return PartFit{t, cross};
        const double step[2] = {(h[2] * b[0] - h[1] * b[1]) / det, (h[0] * b[1] - h[1] * b[0]) / det};
        t[0] += step[0];
        t[1] += step[1];
        if (std::hypot(step[0], step[1]) < kSettled) {
            if (!(cross >= detail::kMinCorrelation)) return std::nullopt;
            const double variance = squares / double(taken.size() - 2);
            return PartFit{t, cross, std::sqrt(variance * (h[0] + h[2]) / det)};
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<PartFit> clearPartTranslation(const OwnSideImages& images, const PixelSearchParams& pp, int i, int j,
                                            const float* warp, const std::vector<CutLine>& lines, double reach,
                                            OwnSideRows& rows, bool fit,
                                            std::vector<std::array<double, 3>>* residuals,
                                            double least) {
    const int hx = pp.windowSizeX / 2, hy = pp.windowSizeY / 2, width = images.size.width;
    const int xc = i * pp.stepX + images.marginX, yc = j * pp.stepY + images.marginY;
    const int gradientReachY = int(std::ceil((std::abs(warp[4]) + std::abs(warp[5])) * (hx + hy)));
    const int pad = int(std::ceil(std::abs(warp[1]) + reach)) + 2 + gradientReachY;
    const int row0 = std::max(0, yc - hy - pad), row1 = std::min(images.size.height, yc + hy + pad + 1);
    if (row0 >= row1) return std::nullopt;
    const float* ref = rows.reference.rows(*images.reference, images.size, row0, row1);
    if (!ref) return std::nullopt;
    DeformedPatch def{nullptr, width, row1 - row0, 0, row0, images.interpolation};
    if (!isBSplineInterpolation(images.interpolation)) {
        def.data = rows.deformed.rows(*images.deformed, images.size, row0, row1);
    } else if (images.coefficients) {
        def.data = images.coefficients + size_t(row0) * size_t(width);
    } else {
        // Only the columns the subset reaches, and an apron all round for the recursive filters to settle.
        const int padX = int(std::ceil(std::abs(warp[0]) + reach)) + 2 +
                         int(std::ceil((std::abs(warp[2]) + std::abs(warp[3])) * (hx + hy)));
        const int a0 = std::max(0, row0 - kPrefilterApron), a1 = std::min(images.size.height, row1 + kPrefilterApron);
        const int c0 = std::max(0, xc - hx - padX - kPrefilterApron),
                  c1 = std::min(width, xc + hx + padX + 1 + kPrefilterApron);
        if (c0 >= c1) return std::nullopt;
        const float* source = rows.deformed.rows(*images.deformed, images.size, a0, a1);
        if (!source) return std::nullopt;
        rows.patch.resize(size_t(c1 - c0) * size_t(a1 - a0));
        for (int y = a0; y < a1; ++y)
            std::copy(source + size_t(y - a0) * size_t(width) + size_t(c0),
                      source + size_t(y - a0) * size_t(width) + size_t(c1),
                      rows.patch.begin() + ptrdiff_t(size_t(y - a0) * size_t(c1 - c0)));
        prefilterForInterpolation(images.interpolation, rows.patch.data(), c1 - c0, a1 - a0);
        def = {rows.patch.data(), c1 - c0, a1 - a0, c0, a0, images.interpolation};
    }
    if (!def.data) return std::nullopt;
    return ownSideTranslation(ref, def, images.size, row0, row1, xc, yc, pp, warp, lines, fit, residuals, least);
}

} // namespace tavro::rupture
