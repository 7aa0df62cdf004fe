// The crack engine's answer must not depend on how the grid's rows are shared
// out: band calls, as the devices of a multi-device run make them, against one
// call over the whole grid, bit for bit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/multi_gpu.h"
#include "core/pixel_search.h"
#include "core/rupture_subpixel.h"
#include "core/subpixel_search.h"
#include "support/crack_pairs.h"
#include "support/engine_environment.h"

namespace tavro {
namespace {

constexpr int kStep = 4;
constexpr int kRange = 6;

// A random draw's images cut down to a tall strip through their middle: a
// grid far taller than the rows a band may look beyond itself, and narrow, so
// that the test stays cheap.
struct TallDraw {
    testing::Image reference, deformed;
    ImageSize size{};
    PixelSearchParams pp;
    PixelDisplacementResult start;
    std::string error;

    ImageSource ref() const { return ImageSource(reference.pixels.data()); }
    ImageSource def() const { return ImageSource(deformed.pixels.data()); }
};

testing::Image columns(const testing::Image& image, int x0, int width) {
    testing::Image out(width, image.height);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < width; ++x) out.at(x, y) = image.at(x0 + x, y);
    return out;
}

SubpixelParams firstOrder() {
    SubpixelParams sp;
    sp.maxIterations = 30;
    sp.convergenceTolerance = 1e-4f;
    sp.interpolation = static_cast<int>(InterpolationType::Bilinear);
    sp.affine = true;
    return sp;
}

SubpixelParams enriched() {
    SubpixelParams sp = firstOrder();
    sp.heaviside = true;
    return sp;
}

// The first-order pass the driver runs before the engine, as the crack benchmark runs it.
bool prepare(TallDraw& d, std::uint64_t seed, int size, int width, int window) {
    const testing::CrackPair pair = testing::makeCrackPair(testing::randomCrackPlan(seed, size).plan);
    const int x0 = (size - width) / 2;
    d.reference = columns(pair.reference, x0, width);
    d.deformed = columns(pair.deformed, x0, width);
    d.size = {width, size};
    d.pp.windowSizeX = d.pp.windowSizeY = window;
    d.pp.stepX = d.pp.stepY = kStep;
    d.pp.maxU = d.pp.maxV = kRange;
    d.pp.searchUp = d.pp.searchDown = d.pp.searchLeft = d.pp.searchRight = kRange;
    PixelDisplacementResult pixels;
    return computePixelDisplacements(d.ref(), d.def(), d.size, d.pp, pixels, d.error) &&
           computeSubpixelDisplacements(d.ref(), d.def(), d.size, d.pp, pixels, firstOrder(), d.start, d.error, {},
                                        nullptr, 0, 0, 0, -1);
}

struct Answer {
    PixelDisplacementResult out;
    FractureResult fracture;
};

bool sameBits(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// How many points differ in any field, and the largest displacement difference among them.
std::string differences(const Answer& a, const Answer& b) {
    const std::vector<float> PixelDisplacementResult::*fields[] = {
        &PixelDisplacementResult::dispX, &PixelDisplacementResult::dispY, &PixelDisplacementResult::duDx,
        &PixelDisplacementResult::duDy,  &PixelDisplacementResult::dvDx,  &PixelDisplacementResult::dvDy};
    if (a.out.gridWidth != b.out.gridWidth || a.out.gridHeight != b.out.gridHeight) return "grid sizes differ";
    const size_t count = size_t(a.out.gridWidth) * size_t(a.out.gridHeight);
    size_t points = 0;
    double largest = 0.0;
    for (size_t k = 0; k < count; ++k) {
        bool differs = false;
        for (auto field : fields) {
            const std::vector<float>&x = a.out.*field, &y = b.out.*field;
            if (x.size() != y.size()) return "a field's size differs";
            differs = differs || (!x.empty() && !sameBits(x[k], y[k]));
        }
        for (int f = 0; f <= FractureResult::CrackPosition; ++f) {
            const std::vector<float>&x = a.fracture.fields[size_t(f)], &y = b.fracture.fields[size_t(f)];
            if (x.size() != y.size()) return "a crack field's size differs";
            differs = differs || !sameBits(x[k], y[k]);
        }
        if (!differs) continue;
        ++points;
        const double d = std::hypot(double(a.out.dispX[k]) - b.out.dispX[k], double(a.out.dispY[k]) - b.out.dispY[k]);
        if (std::isfinite(d)) largest = std::max(largest, d);
    }
    if (points == 0) return "";
    return std::to_string(points) + " points differ, displacements by up to " + std::to_string(largest) + " px";
}

Answer wholeGrid(const TallDraw& d) {
    Answer a;
    std::string error;
    EXPECT_TRUE(computeRuptureSubpixel(d.ref(), d.def(), d.size, d.pp, d.start, enriched(), a.out, error, {},
                                       &a.fracture, 0, -1, false, false))
        << error;
    return a;
}

// Bands of `rows` rows into one output sized beforehand, as a multi-device run shares it, then oriented whole.
Answer inBands(const TallDraw& d, int rows) {
    Answer a;
    const size_t count = size_t(d.start.gridWidth) * size_t(d.start.gridHeight);
    a.out.gridWidth = a.fracture.gridWidth = d.start.gridWidth;
    a.out.gridHeight = a.fracture.gridHeight = d.start.gridHeight;
    for (std::vector<float>* f : {&a.out.dispX, &a.out.dispY, &a.out.duDx, &a.out.duDy, &a.out.dvDx, &a.out.dvDy})
        f->assign(count, -7.0f);
    for (int f = 0; f <= FractureResult::CrackPosition; ++f) a.fracture.fields[size_t(f)].assign(count, -7.0f);
    for (int first = 0; first < d.start.gridHeight; first += rows) {
        std::string error;
        EXPECT_TRUE(computeRuptureSubpixel(d.ref(), d.def(), d.size, d.pp, d.start, enriched(), a.out, error, {},
                                           &a.fracture, first, rows, false, false))
            << error;
    }
    orientCracks(a.fracture, d.pp.stepX, d.pp.stepY);
    return a;
}

#if !defined(TAVRO_USE_CUDA)
Answer onDevices(const TallDraw& d, int devices) {
    std::vector<gpu::CpuDeviceSetup> setups(size_t(devices), gpu::CpuDeviceSetup{});
    for (gpu::CpuDeviceSetup& s : setups) s.clockKHz = 1000000;
    const testing::ScopedCpuDevice scoped(setups);
    Answer a;
    std::string error;
    EXPECT_TRUE(computeRuptureSubpixelMultiGPU(d.ref(), d.def(), d.size, d.pp, d.start, enriched(), a.out, error, {},
                                               &a.fracture))
        << error;
    return a;
}
#endif

// A draw whose band calls, each looking some fifty rows beyond itself, missed
// kept fits that decide points of the band: whether a fit is kept depends on
// its whole crack. Bands of twenty rows, and the bands of two and three
// devices, must answer as the whole grid does.
TEST(RuptureBands, TheAnswerDoesNotDependOnHowTheRowsAreSplit) {
    const testing::ScopedEnv fakeGpus("TAVRO_FAKE_GPUS", nullptr);
    TallDraw d;
    ASSERT_TRUE(prepare(d, 3, 640, 160, 21)) << d.error;
    ASSERT_GT(d.start.gridHeight, 20 + 2 * 53) << "taller than a band and the rows it once looked beyond itself";
    const Answer whole = wholeGrid(d);
    const std::vector<float>& intensity = whole.fracture.fields[FractureResult::OpeningIntensity];
    EXPECT_GT(std::count_if(intensity.begin(), intensity.end(), [](float v) { return std::isfinite(v); }), 10)
        << "a crack to disagree about";
    EXPECT_EQ(differences(inBands(d, 20), whole), "") << "bands of 20 rows";
#if !defined(TAVRO_USE_CUDA)
    const Answer one = onDevices(d, 1);
    EXPECT_EQ(differences(one, whole), "") << "one device";
    EXPECT_EQ(differences(onDevices(d, 2), one), "") << "two devices";
    EXPECT_EQ(differences(onDevices(d, 3), one), "") << "three devices";
#endif
}

#if !defined(TAVRO_USE_CUDA)
// The checks after the fits spread their rows over threads of their own, each
// of which must work on the caller's device; one that cannot take it would
// read its rows on another device, or none, and the call must say so rather
// than succeed.
TEST(RuptureBands, AHelperThreadThatCannotTakeTheCallersDeviceFailsTheCall) {
    testing::SpeckleOptions options;
    options.width = options.height = 128;
    options.seed = 5;
    const testing::SpeckleModel speckle(options);
    const testing::DisplacementField still = testing::translationField(0.0, 0.0);
    const testing::DisplacementField moved = testing::translationField(0.4, 0.7);
    const testing::StraightCrack crack{{61.3, 63.7}, 30.0, still, moved};
    TallDraw d;
    d.reference = testing::addGaussianNoise(speckle.render(), 0.5, 11);
    d.deformed = testing::addGaussianNoise(testing::renderCracked(speckle, crack), 0.5, 12);
    d.size = {128, 128};
    d.pp.windowSizeX = d.pp.windowSizeY = 25;
    d.pp.stepX = d.pp.stepY = 5;
    d.pp.maxU = d.pp.maxV = 3;
    d.pp.searchUp = d.pp.searchDown = d.pp.searchLeft = d.pp.searchRight = 3;
    PixelDisplacementResult pixels;
    ASSERT_TRUE(computePixelDisplacements(d.ref(), d.def(), d.size, d.pp, pixels, d.error)) << d.error;
    ASSERT_TRUE(computeSubpixelDisplacements(d.ref(), d.def(), d.size, d.pp, pixels, firstOrder(), d.start, d.error,
                                             {}, nullptr, 0, 0, 0, -1))
        << d.error;
    const Answer able = wholeGrid(d);
    const std::vector<float>& intensity = able.fracture.fields[FractureResult::OpeningIntensity];
    ASSERT_GT(std::count_if(intensity.begin(), intensity.end(), [](float v) { return std::isfinite(v); }), 5)
        << "kept fits, whose cut points the helper threads measure";

    gpu::CpuDeviceSetup unavailable;
    unavailable.computeMode = cudaComputeModeProhibited;
    const testing::ScopedCpuDevice scoped(unavailable);
    Answer a;
    std::string error;
    EXPECT_FALSE(computeRuptureSubpixel(d.ref(), d.def(), d.size, d.pp, d.start, enriched(), a.out, error, {},
                                        &a.fracture, 0, -1, false, false));
    EXPECT_NE(error.find("cudaSetDevice"), std::string::npos) << error;
    EXPECT_NE(error.find("cudaErrorDevicesUnavailable"), std::string::npos) << error;
}
#endif

} // namespace
} // namespace tavro
