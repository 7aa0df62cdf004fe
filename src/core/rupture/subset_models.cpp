#include "core/rupture/subset_models.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <vector>

#include "core/rupture/fit_record.h"

namespace tavro::rupture {

namespace {

// One subset sample for the step, ramp and tip models: its offset from the
// centre, signed distance from the fitted line, distance along the crack
// (towards the end a tip model looks at) and reference grey.
struct RampSample {
    int dx, dy;
    double d, a, f;
};

// A subset's samples, with their mean and the norm of their departures from it.
struct SubsetSamples {
    std::vector<RampSample> samples;
    double fMean = 0.0, fNorm = 0.0;
};

// Solves the symmetric positive definite system a x = b in place (x in b);
// false when a is singular.
template <int N> bool solveSymmetric(std::array<double, N * N>& a, std::array<double, N>& b) {
    for (int c = 0; c < N; ++c) {
        double pivot = a[size_t(c * N + c)];
        for (int k = 0; k < c; ++k) pivot -= a[size_t(c * N + k)] * a[size_t(c * N + k)];
        if (!(pivot > 0.0)) return false;
        a[size_t(c * N + c)] = std::sqrt(pivot);
        for (int r = c + 1; r < N; ++r) {
            double s = a[size_t(r * N + c)];
            for (int k = 0; k < c; ++k) s -= a[size_t(r * N + k)] * a[size_t(c * N + k)];
            a[size_t(r * N + c)] = s / a[size_t(c * N + c)];
        }
    }
    for (int r = 0; r < N; ++r) {
        for (int k = 0; k < r; ++k) b[size_t(r)] -= a[size_t(r * N + k)] * b[size_t(k)];
        b[size_t(r)] /= a[size_t(r * N + r)];
    }
    for (int r = N - 1; r >= 0; --r) {
        for (int k = r + 1; k < N; ++k) b[size_t(r)] -= a[size_t(k * N + r)] * b[size_t(k)];
        b[size_t(r)] /= a[size_t(r * N + r)];
    }
    return true;
}

// The models' parameters: each side's displacement (u, v) at the centre, the
// gradient (ux, uy, vx, vy) all parts share, how far the ramp's middle or the
// step's line lies from the fitted line, and the displacement beyond a step's
// tip.
enum ModelParameter : int {
    kParamMinusU,
    kParamMinusV,
    kParamPlusU,
    kParamPlusV,
    kParamDuDx,
    kParamDuDy,
    kParamDvDx,
    kParamDvDy,
    kParamShift,
    kParamBeyondU,
    kParamBeyondV,
    kModelParameters,
};

using ModelParameters = std::array<double, kModelParameters>;

// The zero-normalised SSD of the samples when the deformed image is read
// through model m (0: the step, else a ramp) with parameters q. A step with a
// finite `tip` ends there: the samples at least that far along have not
// parted, and move together with a displacement of their own. Infinite when a
// sample falls outside the strips. With `step`, also the Gauss-Newton
// increment of q towards a lower cost. `read` is scratch: per sample, the
// grey read, its x and y gradients, and the side weight t.
double rampModelCost(const SubsetSamples& subset, const RampStrips& strips, int xc, int yc, int m,
                     const ModelParameters& q, ModelParameters* step, std::vector<std::array<double, 4>>& read,
                     double tip = std::numeric_limits<double>::infinity()) {
    constexpr int N = kModelParameters;
    const std::vector<RampSample>& samples = subset.samples;
    const double infinity = std::numeric_limits<double>::infinity();
    const auto past = [&](const RampSample& a) { return m == 0 && a.a >= tip; };
    read.resize(samples.size());
    double sum = 0.0, square = 0.0;
    bool anyPast = false;
    for (size_t s = 0; s < samples.size(); ++s) {
        const RampSample& a = samples[s];
        const double t = m == 0 ? (a.d - q[kParamShift] > 0.0 ? 1.0 : 0.0)
                                : std::clamp(0.5 + (a.d - q[kParamShift]) / (2.0 * kRampHalfWidths[m - 1]), 0.0, 1.0);
        const bool beyond = past(a);
        anyPast = anyPast || beyond;
        const double u = (beyond ? q[kParamBeyondU] : (1.0 - t) * q[kParamMinusU] + t * q[kParamPlusU]) +
                         q[kParamDuDx] * a.dx + q[kParamDuDy] * a.dy;
        const double v = (beyond ? q[kParamBeyondV] : (1.0 - t) * q[kParamMinusV] + t * q[kParamPlusV]) +
                         q[kParamDvDx] * a.dx + q[kParamDvDy] * a.dy;
        const double px = xc + a.dx + u, py = yc + a.dy + v;
        const int x0 = int(std::floor(px)), y0 = int(std::floor(py));
        if (!std::isfinite(px) || !std::isfinite(py) || x0 < strips.col0 || y0 < strips.row0 ||
            x0 + 1 >= strips.col1 || y0 + 1 >= strips.row1)
            return infinity;
        const double ax = px - x0, ay = py - y0;
        const int width = strips.col1 - strips.col0;
        const float* row = strips.def + size_t(y0 - strips.row0) * size_t(width) + size_t(x0 - strips.col0);
        const float* next = row + width;
        const double top = (1.0 - ax) * row[0] + ax * row[1], bottom = (1.0 - ax) * next[0] + ax * next[1];
        const double g = (1.0 - ay) * top + ay * bottom;
        read[s] = {g, (1.0 - ay) * (row[1] - row[0]) + ay * (next[1] - next[0]), bottom - top, t};
        sum += g;
        square += g * g;
    }
    const double n = double(samples.size()), gMean = sum / n;
    const double gNorm = std::sqrt(std::max(0.0, square - sum * gMean));
    if (!(gNorm > 0.0)) return infinity;
    double cross = 0.0;
    std::array<double, N * N> h{};
    ModelParameters b{};
    for (size_t s = 0; s < samples.size(); ++s) {
        const double fHat = (samples[s].f - subset.fMean) / subset.fNorm;
        const auto& [g, gx, gy, t] = read[s];
        cross += fHat * (g - gMean);
        if (!step) continue;
        // Towards g = mean + norm * fHat, the normalisation held for the step.
        const double residual = gMean + gNorm * fHat - g;
        const double dx = samples[s].dx, dy = samples[s].dy;
        // A ramp's centre moves its weights where they lie strictly between the sides.
        const double slide = m == 0 || t <= 0.0 || t >= 1.0 ? 0.0 : -0.5 / kRampHalfWidths[m - 1];
        const bool beyond = past(samples[s]);
        const double w = beyond ? 0.0 : 1.0;
        const double j[N] = {w * gx * (1.0 - t),
                             w * gy * (1.0 - t),
                             w * gx * t,
                             w * gy * t,
                             gx * dx,
                             gx * dy,
                             gy * dx,
                             gy * dy,
                             slide *
                                 (gx * (q[kParamPlusU] - q[kParamMinusU]) + gy * (q[kParamPlusV] - q[kParamMinusV])),
                             beyond ? gx : 0.0,
                             beyond ? gy : 0.0};
        for (int r = 0; r < N; ++r) {
            b[size_t(r)] += j[r] * residual;
            for (int c = 0; c <= r; ++c) h[size_t(r * N + c)] += j[r] * j[c];
        }
    }
    if (step) {
        // The step's line stays where shiftedStep put it: its cost jumps as samples change sides. Without
        // a tip in the subset, its displacement beyond stays too.
        if (m == 0) h[kParamShift * N + kParamShift] = 1.0;
        if (!anyPast) h[kParamBeyondU * N + kParamBeyondU] = h[kParamBeyondV * N + kParamBeyondV] = 1.0;
        for (int r = 0; r < N; ++r)
            for (int c = r + 1; c < N; ++c) h[size_t(r * N + c)] = h[size_t(c * N + r)];
        if (solveSymmetric<N>(h, b))
            *step = b;
        else
            step->fill(0.0);
    }
    return 2.0 - 2.0 * cross / gNorm;
}

// The fitted warp as the models' parameters: no shift of the line, and the
// sides' mean to start from beyond a tip.
ModelParameters fittedModel(const float* r) {
    const float* g = fitWarp(r) + 2;
    const double minusU = fitMinusU(r), minusV = fitMinusV(r),
                 plusU = fitPlusU(r), plusV = fitPlusV(r);
    return {minusU, minusV, plusU, plusV, g[0], g[1], g[2], g[3], 0.0, 0.5 * (minusU + plusU), 0.5 * (minusV + plusV)};
}

// Every other row and column of fit r's subset (centre xc, yc) that lies in
// the strips (the blurred images hold little between them), each with its
// distance along (tx, ty); the minus side lies on whichever side of the line
// gives the fitted step the lower cost. False with too few samples or a flat
// subset.
bool subsetSamples(const RampStrips& strips, int xc, int yc, const PixelSearchParams& pp, const float* r,
                   double tx, double ty, SubsetSamples& out, std::vector<std::array<double, 4>>& read) {
    const int hx = pp.windowSizeX / 2, hy = pp.windowSizeY / 2;
    const double nx = std::sin(fitAngle(r) * kDegree), ny = std::cos(fitAngle(r) * kDegree);
    const double phi = fitPosition(r);
    std::vector<RampSample>& samples = out.samples;
    samples.clear();
    samples.reserve(size_t(hx + 1) * size_t(hy + 1));
    double fSum = 0.0, fSquare = 0.0;
    for (int dy = -hy; dy <= hy; dy += 2)
        for (int dx = -hx; dx <= hx; dx += 2) {
            const int x = xc + dx, y = yc + dy;
            if (x < strips.col0 || y < strips.row0 || x >= strips.col1 || y >= strips.row1) continue;
            const double f =
                strips.ref[size_t(y - strips.row0) * size_t(strips.col1 - strips.col0) + size_t(x - strips.col0)];
            samples.push_back({dx, dy, nx * dx + ny * dy - phi, tx * dx + ty * dy, f});
            fSum += f;
            fSquare += f * f;
        }
    const double n = double(samples.size());
    out.fNorm = std::sqrt(std::max(0.0, fSquare - fSum * fSum / std::max(n, 1.0)));
    if (samples.size() < 16 || out.fNorm <= 0.0) return false;
    out.fMean = fSum / n;
    const ModelParameters fitted = fittedModel(r);
    const double asFitted = rampModelCost(out, strips, xc, yc, 0, fitted, nullptr, read);
    for (RampSample& sample : samples) sample.d = -sample.d;
    if (!(rampModelCost(out, strips, xc, yc, 0, fitted, nullptr, read) < asFitted))
        for (RampSample& sample : samples) sample.d = -sample.d;
    return true;
}

// The ramp's middle slides to where it explains the subset best, but the
// step's line is where the fit put it on the raw images, and on a faint crack
// under much noise the blurred images can put it a pixel away: the ramp then
// won by its sliding alone, by a tenth of a percent of the cost, and cracks of
// 300 and 400 fits with jumps of half a pixel and more were dropped whole. So
// the step's line is moved too, to the best of the offsets half a pixel apart
// up to kStepShifts / 2 px either way.
constexpr int kStepShifts = 4;

ModelParameters shiftedStep(const SubsetSamples& subset, const RampStrips& strips, int xc, int yc, const float* r,
                            std::vector<std::array<double, 4>>& read) {
    ModelParameters q = fittedModel(r);
    double best = std::numeric_limits<double>::infinity();
    for (int o = -kStepShifts; o <= kStepShifts; ++o) {
        ModelParameters shifted = fittedModel(r);
        shifted[kParamShift] = 0.5 * o;
        const double cost = rampModelCost(subset, strips, xc, yc, 0, shifted, nullptr, read);
        if (cost < best) best = cost, q = shifted;
    }
    return q;
}

// The least cost of model m (with `tip` for the step) over a few Gauss-Newton
// steps from q, stopping where a step no longer lowers it.
double refittedCost(const SubsetSamples& subset, const RampStrips& strips, int xc, int yc, int m,
                    ModelParameters q, std::vector<std::array<double, 4>>& read,
                    double tip = std::numeric_limits<double>::infinity()) {
    constexpr int kRefits = 3;
    double least = std::numeric_limits<double>::infinity();
    ModelParameters step{};
    for (int k = 0;; ++k) {
        const double cost = rampModelCost(subset, strips, xc, yc, m, q, k < kRefits ? &step : nullptr, read, tip);
        if (!(cost < least)) break;
        least = cost;
        if (k == kRefits) break;
        for (int p = 0; p < kModelParameters; ++p) q[size_t(p)] += step[size_t(p)];
    }
    return least;
}

} // namespace

std::array<double, kRampModels> stepAndRampCosts(const RampStrips& strips, int xc, int yc,
                                                 const PixelSearchParams& pp, const float* r) {
    std::array<double, kRampModels> costs;
    costs.fill(std::numeric_limits<double>::infinity());
    SubsetSamples subset;
    std::vector<std::array<double, 4>> read;
    if (!subsetSamples(strips, xc, yc, pp, r, 0.0, 0.0, subset, read)) return costs;
    for (int m = 0; m < kRampModels; ++m)
        costs[size_t(m)] = refittedCost(subset, strips, xc, yc, m,
                                        m == 0 ? shiftedStep(subset, strips, xc, yc, r, read) : fittedModel(r), read);
    return costs;
}

std::vector<double> tipCosts(const RampStrips& strips, int xc, int yc, const PixelSearchParams& pp, const float* r,
                             double tx, double ty, const std::vector<double>& tips) {
    SubsetSamples subset;
    std::vector<std::array<double, 4>> read;
    if (!subsetSamples(strips, xc, yc, pp, r, tx, ty, subset, read)) return {};
    const ModelParameters start = shiftedStep(subset, strips, xc, yc, r, read);
    std::vector<double> costs;
    for (double tip : tips) costs.push_back(refittedCost(subset, strips, xc, yc, 0, start, read, tip));
    costs.push_back(refittedCost(subset, strips, xc, yc, 0, start, read));
    return costs;
}

void smoothStrip(const float* strip, int width, int rows, int col0, int col1, std::vector<float>& across,
                 std::vector<float>& out) {
    // exp(-k^2 / (2 0.7^2)): beyond two pixels the weights are below 1e-4.
    static constexpr float kTaps[] = {1.0f, 0.36044f, 0.016878f};
    constexpr int kRadius = int(std::size(kTaps)) - 1;
    static constexpr float kSum = kTaps[0] + 2.0f * (kTaps[1] + kTaps[2]);
    const int columns = col1 - col0;
    across.resize(size_t(rows) * size_t(columns));
    out.resize(across.size());
    for (int y = 0; y < rows; ++y) {
        const float* in = strip + size_t(y) * size_t(width);
        for (int x = col0; x < col1; ++x) {
            float sum = 0.0f;
            for (int k = -kRadius; k <= kRadius; ++k) sum += kTaps[std::abs(k)] * in[std::clamp(x + k, col0, col1 - 1)];
            across[size_t(y) * size_t(columns) + size_t(x - col0)] = sum / kSum;
        }
    }
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < columns; ++x) {
            float sum = 0.0f;
            for (int k = -kRadius; k <= kRadius; ++k) {
                const size_t row = size_t(std::clamp(y + k, 0, rows - 1));
                sum += kTaps[std::abs(k)] * across[row * size_t(columns) + size_t(x)];
            }
            out[size_t(y) * size_t(columns) + size_t(x)] = sum / kSum;
        }
}

} // namespace tavro::rupture
