#include "compute/crack_detection.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "compute/crack_lines.h"
#include "compute/worker_conversions.h"

namespace tavro::gui {
namespace {

constexpr float kRasterRadiusPx = 4.0f;

// The crack maps each point's own jump gives, one value per point.
FractureResult crackPointFields(const CrackLineSet& lines) {
    FractureResult points;
    const size_t count = lines.size();
    for (int f : {0, 1, 2, 3, 4}) points.fields[size_t(f)].resize(count);
    for (size_t i = 0; i < count; ++i) {
        const float a = lines.jumpA[i], b = lines.jumpB[i], c = lines.cosine[i], d = lines.sine[i];
        const float x = c * a - d * b;
        const float y = c * b + d * a;
        points.fields[FractureResult::OpeningX][i] = x;
        points.fields[FractureResult::OpeningY][i] = y;
        points.fields[FractureResult::OpeningIntensity][i] = std::sqrt(a * a + b * b);
        points.fields[FractureResult::CrackAngle][i] = lines.alpha[i];
        points.fields[FractureResult::OpeningDirection][i] =
            float(std::atan2(double(y), double(x)) * 180.0 / 3.14159265358979);
    }
    computeSlipDecomposition(points);
    return points;
}

} // namespace

FractureResult detectCracks(const PixelDisplacementResult& displacements, int32_t stepX, int32_t windowSizeX) {
    FractureResult result;
    result.gridWidth = displacements.gridWidth;
    result.gridHeight = displacements.gridHeight;
    const size_t n = size_t(std::max(displacements.gridHeight, 0)) * size_t(std::max(displacements.gridWidth, 0));
    if (n == 0 || displacements.dispX.size() != n || displacements.dispY.size() != n) return result;

    CrackLineParameters params;
    params.stepX = std::max(stepX, 1);
    params.windowSize = windowSizeX > 0 ? windowSizeX : 41;
    params.smoothingSigma = 4.0f / float(params.stepX);
    CrackGridView view;
    view.gridWidth = displacements.gridWidth;
    view.gridHeight = displacements.gridHeight;
    view.dispX = displacements.dispX.data();
    view.dispY = displacements.dispY.data();
    const CrackLineSet lines = extractCrackLines(extractCrackLines(view, params), params);
    if (lines.empty() || lines.jumpA.empty()) return result;

    const FractureResult points = crackPointFields(lines);
    for (int f : {int(FractureResult::OpeningX), int(FractureResult::OpeningY), int(FractureResult::OpeningIntensity),
                  int(FractureResult::CrackAngle), int(FractureResult::OpeningDirection),
                  int(FractureResult::Longitudinal), int(FractureResult::Transverse),
                  int(FractureResult::RelativeAngle)})
        result.fields[size_t(f)] = makeNanField(lines, points.fields[size_t(f)], result.gridWidth, result.gridHeight,
                                                kRasterRadiusPx, params);
    return result;
}

// Where the fits of a faint crack fail over a stretch, its line runs on with
// the jump read off the displacement across it; left unpainted, the stretch
// showed as a gap in a crack traced through it. A map's values there follow
// the fitted points' orientation, or the opening would change sign along one
// crack.
std::vector<float> readAlongCrackLines(const std::vector<float>& map, const std::vector<float>& fittedAngle, int field,
                                       const CrackLineSet& lines) {
    const int32_t width = lines.gridWidth, height = lines.gridHeight;
    const size_t count = lines.size();
    std::vector<float> values(count, std::numeric_limits<float>::quiet_NaN());
    for (size_t k = 0; k < count; ++k) values[k] = measureCrackLines(map, width, height, lines, k);
    if (field == FractureResult::CrackPosition || field < 0 || field >= FractureResult::kFieldCount ||
        lines.jumpA.size() != count || lines.lineCount() == 0)
        return values;
    const FractureResult own = crackPointFields(lines);
    const std::vector<float>& ownValues = own.fields[size_t(field)];
    if (ownValues.size() != count) return values;
    constexpr double kToRadians = 3.14159265358979 / 180.0;
    for (size_t l = 0; l < lines.lineCount(); ++l) {
        const size_t begin = size_t(lines.lineStarts[l]), end = size_t(lines.lineStarts[l + 1]);
        // The points of the line the fit measured, and whether its normal there faces away from the line's.
        std::vector<size_t> fitted;
        std::vector<bool> facesAway;
        for (size_t k = begin; k < end; ++k) {
            // The nearest cell's own angle: interpolating between cells averages 89 and -89 degrees to 0.
            const long i = std::lround(lines.x[k]), j = std::lround(lines.y[k]);
            if (i < 0 || j < 0 || i >= width || j >= height || fittedAngle.size() != size_t(width) * size_t(height))
                continue;
            const double a = fittedAngle[size_t(j) * size_t(width) + size_t(i)] * kToRadians;
            if (!std::isfinite(a)) continue;
            fitted.push_back(k);
            facesAway.push_back(-std::sin(a) * lines.sine[k] + std::cos(a) * lines.cosine[k] < 0.0);
        }
        for (size_t k = begin; k < end; ++k) {
            if (std::isfinite(values[k])) continue;
            // The nearest fitted point along the line sets the way the normal faces.
            bool turn = false;
            if (!fitted.empty()) {
                size_t next = size_t(std::lower_bound(fitted.begin(), fitted.end(), k) - fitted.begin());
                if (next == fitted.size() || (next > 0 && k - fitted[next - 1] <= fitted[next] - k)) --next;
                turn = facesAway[next];
            }
            float v = ownValues[k];
            if (turn) {
                if (field == FractureResult::OpeningX || field == FractureResult::OpeningY) v = -v;
                if (field == FractureResult::CrackAngle || field == FractureResult::OpeningDirection)
                    v = v > 0.0f ? v - 180.0f : v + 180.0f;
            }
            values[k] = v;
        }
    }
    return values;
}

} // namespace tavro::gui
