#pragma once
// Step, ramp and tip models of a kept fit's subset, compared on both images blurred at the pixel scale.

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <vector>

#include "core/rupture/band_reader.h"
#include "core/rupture/fit_record.h"

namespace tavro::rupture {

// A narrow smooth shear band (a slip that fades over some pixels either side
// of a line) bends the field within a subset as a jump would, and the
// second-order warp cannot follow it, so its fits pass every bar. What tells
// it from a crack is at the pixel scale: a crack's two sides meet at the line,
// while the band's material in between moves part of the way. So each kept
// crack's subsets are compared with the sides meeting at a line (the fitted
// one or one near it) and with the sides joined by a ramp kRampHalfWidths
// either side of it, each model refitted from the fit (stepAndRampCosts): a
// crack whose fits a ramp explains better, summed over them, is no crack.
// Both are compared on slightly blurred images (smoothStrip), which make a
// step look like a ramp of a pixel or so: the narrowest ramp is several times
// wider than that.
constexpr double kRampHalfWidths[] = {6.0, 12.0};
constexpr int kRampModels = 1 + int(std::size(kRampHalfWidths));

// Both images' pixels in rows [row0, row1) and columns [col0, col1), row
// after row.
struct RampStrips {
    const float* ref;
    const float* def;
    int row0, row1, col0, col1;
};

// The zero-normalised SSD of fit r's subset (centre xc, yc) under the step
// (model 0) and under each ramp, each model's side displacements and gradient
// refitted from the fit's: a band's fit takes part of the slip into its
// gradient, which a ramp with the step's own gradient would count twice.
std::array<double, kRampModels> stepAndRampCosts(const RampStrips& strips, int xc, int yc,
                                                 const PixelSearchParams& pp, const float* r);

// The cost of fit r's subset (centre xc, yc) when its crack ends at each of
// `tips`, px from the centre along (tx, ty), and last when it runs through,
// each refitted from the step with its line moved as stepAndRampCosts moves
// it. Empty when the subset has too few samples in the strips.
std::vector<double> tipCosts(const RampStrips& strips, int xc, int yc, const PixelSearchParams& pp, const float* r,
                             double tx, double ty, const std::vector<double>& tips);

// Columns [col0, col1) of `rows` image rows `width` wide, blurred by a
// Gaussian of 0.7 px (clamped at the columns' and rows' ends), into `out` row
// after row. Bilinear reading averages a noisy image's pixels, the more the
// nearer a sample falls to the middle between them, so on the raw images a
// model whose samples land between pixels looks better by the noise it
// averages away. After the blur the noise left is too smooth for reading to
// average much further; a wider blur makes a faint crack's step look like a
// ramp.
void smoothStrip(const float* strip, int width, int rows, int col0, int col1, std::vector<float>& across,
                 std::vector<float>& out);

// Both images around kept fits' subsets, blurred by smoothStrip: the rows and
// columns a subset and its sides' displacements reach, and a few more for the
// refits.
class BlurredSubsets {
public:
    BlurredSubsets(const ImageSource& reference, const ImageSource& deformed, ImageSize size, int marginX,
                   int marginY, const PixelSearchParams& pp)
        : reference_(reference), deformed_(deformed), size_(size), marginX_(marginX), marginY_(marginY), pp_(pp) {}

    // Fit r's subset at grid point p: its centre in the image, and its strips,
    // good until the next call; false when the fit's displacements are not
    // finite or the rows cannot be read.
    bool around(std::array<int, 2> p, const float* r, int& xc, int& yc, RampStrips& strips) {
        xc = p[0] * pp_.stepX + marginX_;
        yc = p[1] * pp_.stepY + marginY_;
        const auto reach = [&](int u) {
            return std::max(std::abs(fitMinus(r)[u]), std::abs(fitPlus(r)[u])) +
                   (std::abs(fitWarp(r)[2 + 2 * u]) + std::abs(fitWarp(r)[3 + 2 * u])) *
                       (pp_.windowSizeX / 2 + pp_.windowSizeY / 2);
        };
        const double reachX = reach(0), reachY = reach(1);
        if (!std::isfinite(reachX) || !std::isfinite(reachY)) return false;
        const int padX = int(std::ceil(std::min(reachX, double(size_.width)))) + 4,
                  padY = int(std::ceil(std::min(reachY, double(size_.height)))) + 4;
        const int row0 = std::max(0, yc - pp_.windowSizeY / 2 - padY),
                  row1 = std::min(size_.height, yc + pp_.windowSizeY / 2 + padY + 1);
        const float* ref = refRows_.rows(reference_, size_, row0, row1);
        const float* def = defRows_.rows(deformed_, size_, row0, row1);
        if (!ref || !def) return false;
        const int col0 = std::max(0, xc - pp_.windowSizeX / 2 - padX),
                  col1 = std::min(size_.width, xc + pp_.windowSizeX / 2 + padX + 1);
        smoothStrip(ref, size_.width, row1 - row0, col0, col1, across_, refSmooth_);
        smoothStrip(def, size_.width, row1 - row0, col0, col1, across_, defSmooth_);
        strips = {refSmooth_.data(), defSmooth_.data(), row0, row1, col0, col1};
        return true;
    }

private:
    const ImageSource& reference_;
    const ImageSource& deformed_;
    ImageSize size_;
    int marginX_, marginY_;
    const PixelSearchParams& pp_;
    BandReader refRows_, defRows_;
    std::vector<float> refSmooth_, defSmooth_, across_;
};

} // namespace tavro::rupture
