#include "core/rupture_subpixel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <initializer_list>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "compute/crack_lines.h"
#include "compute/worker_conversions.h"
#include "core/rupture_kernel.h"
#include "gpu/runtime_base.h"
#include "subpixel_test_support.h"
#include "support/crack_pairs.h"
#include "support/synthetic_images.h"

#if !defined(TAVRO_USE_CUDA)
#include "gpu/cpu_device.h"
#endif

namespace tavro::subpixel_test {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kNoise = 0.5; // grey levels, against a speckle deviation near 20

// A straight crack through (x0, y0) whose tangent makes `alpha` degrees with
// the x axis counter-clockwise on screen, (cos a, -sin a) in image axes. The
// material on the side its normal n = (sin a, cos a) points to moves by `jump`
// relative to the other side; both share a smooth affine field.
struct Crack {
    double alpha;
    testing::Vec2 jump;
    double x0 = 61.3, y0 = 63.7;

    testing::Vec2 normal() const { return {std::sin(alpha * kPi / 180.0), std::cos(alpha * kPi / 180.0)}; }
    testing::Vec2 tangent() const { return {std::cos(alpha * kPi / 180.0), -std::sin(alpha * kPi / 180.0)}; }
    double distance(double x, double y) const { return normal()[0] * (x - x0) + normal()[1] * (y - y0); }

    testing::DisplacementField side(double sign) const {
        const testing::DisplacementField base =
            testing::affineField({0.002, -0.001, 0.0015, 0.001}, {64.0, 64.0}, {1.3, -0.6});
        const testing::Vec2 half{0.5 * sign * jump[0], 0.5 * sign * jump[1]};
        return [base, half](double x, double y) {
            const testing::Vec2 d = base(x, y);
            return testing::Vec2{d[0] + half[0], d[1] + half[1]};
        };
    }
    testing::StraightCrack line() const { return {{x0, y0}, alpha, side(-1.0), side(1.0)}; }
    testing::DisplacementField field() const { return line().field(); }
};

const testing::SpeckleModel& speckle() {
    static const testing::SpeckleModel model([] {
        testing::SpeckleOptions options;
        options.width = options.height = 128;
        options.seed = 5;
        return options;
    }());
    return model;
}

const testing::Image& reference() {
    static const testing::Image image = testing::addGaussianNoise(speckle().render(), kNoise, 11);
    return image;
}

testing::ImagePair renderCracked(const Crack& crack) {
    return {reference(), testing::addGaussianNoise(testing::renderCracked(speckle(), crack.line()), kNoise, 12)};
}

testing::ImagePair renderSmooth(const testing::DisplacementField& u) {
    return {reference(), testing::addGaussianNoise(speckle().render(u), kNoise, 12)};
}

SubpixelParams ruptureParams(bool twinning = false, InterpolationType interpolation = InterpolationType::Bicubic) {
    SubpixelParams p = refinement(static_cast<int>(interpolation), true, 30, 1e-4f);
    p.heaviside = true;
    p.enableTwinning = twinning;
    return p;
}

const GridLayout& grid() {
    static const GridLayout layout(128, 128, 25, 5, 3);
    return layout;
}

// The first-order pass the sub-pixel driver runs before the engine.
PixelDisplacementResult firstPass(const testing::ImagePair& pair, const testing::DisplacementField& truth,
                                  InterpolationType interpolation = InterpolationType::Bicubic) {
    SubpixelParams p = ruptureParams(false, interpolation);
    p.heaviside = false;
    return refine(grid(), pair.reference, pair.deformed, grid().start(truth), p);
}

struct Enriched {
    bool ok = false;
    std::string error;
    PixelDisplacementResult out;
    FractureResult fracture;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
};

Enriched enrich(const testing::ImagePair& pair, const PixelDisplacementResult& start, const SubpixelParams& params,
                int rowStart = 0, int rowCount = -1, Enriched into = {}, int stopAt = -1) {
    const ImageSource ref(pair.reference.pixels.data()), def(pair.deformed.pixels.data());
    into.progress.clear();
    into.ok = computeRuptureSubpixel(
        ref, def, grid().size, grid().params, start, params, into.out, into.error,
        [&](uint64_t done, uint64_t total) {
            into.progress.emplace_back(done, total);
            return int(into.progress.size()) != stopAt;
        },
        &into.fracture, rowStart, rowCount, false, false);
    return into;
}

bool hasCrack(const FractureResult& f, int i) { return std::isfinite(f.fields[FractureResult::OpeningIntensity][i]); }

bool same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void expectSameBits(const std::vector<float>& a, const std::vector<float>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_TRUE(same(a[i], b[i])) << what << " at point " << i << ": " << a[i] << " vs " << b[i];
}

// Every point without a crack keeps its first-pass values exactly, unless the
// crack cuts its subset (the window's half width across the line, here at most
// 12 px, widened by the jump that carries the other side into it): such a
// point holds no value at all rather than a smeared one, or its own side's
// displacement (within 0.1 px) measured clear of the crack.
void expectContinuousWhereNoCrack(const Enriched& e, const PixelDisplacementResult& first,
                                  const Crack* crack = nullptr) {
    const std::vector<float> PixelDisplacementResult::*fields[] = {
        &PixelDisplacementResult::dispX, &PixelDisplacementResult::dispY, &PixelDisplacementResult::duDx,
        &PixelDisplacementResult::duDy,  &PixelDisplacementResult::dvDx,  &PixelDisplacementResult::dvDy};
    for (size_t f = 0; f < std::size(fields); ++f) {
        const auto field = fields[f];
        ASSERT_EQ((e.out.*field).size(), (first.*field).size());
        for (int i = 0; i < grid().count(); ++i) {
            if (hasCrack(e.fracture, i) || same((e.out.*field)[i], (first.*field)[i])) continue;
            ASSERT_TRUE(crack) << "point " << i;
            if (!std::isnan((e.out.*field)[i])) {
                ASSERT_LT(f, 2u) << "point " << i << " keeps gradients the jump bent";
                const testing::Vec2 side = crack->field()(grid().x(i), grid().y(i));
                ASSERT_LT(std::abs((e.out.*field)[i] - side[f]), 0.1) << "point " << i;
            }
            const testing::Vec2 n = crack->normal();
            // A pixel and a half more for the fitted lines' placement: a fit
            // places its line within a pixel at its own point, but the fits of
            // the grid's outermost column, whose subsets reach the image's
            // edge, turn theirs by up to 5 degrees, which carries the line
            // another pixel off at the points beside them.
            const double reach =
                12.0 * (std::abs(n[0]) + std::abs(n[1])) + std::hypot(crack->jump[0], crack->jump[1]) + 1.5;
            ASSERT_LT(std::abs(crack->distance(grid().x(i), grid().y(i))), reach) << "point " << i;
        }
    }
}

// Opening within a few hundredths of a pixel (rms; single points within 0.15),
// beta within 4 degrees rms, phi within half a pixel; the crack found at eight
// grid points in ten within 2 px of the line and nowhere beyond the subset's
// reach; the slip decomposition of the crack views gives the jump's components
// across (edge) and along (screw) the crack; each point's displacement is its
// side's. Where the line passes within 8 px of the point, alpha is within 5
// degrees and each side's displacement extrapolated to the point within 0.15
// px of that side's field (0.3 px when twinning, which carries the far side
// with its own gradients); farther out the line crosses a corner of the
// subset, and alpha is within 10 degrees.
TEST(RuptureSubpixel, MeasuresStraightCracksOfKnownOpeningAngleAndPosition) {
    struct Case {
        const char* name;
        Crack crack;
        bool twinning;
    };
    const Case cases[] = {
        {"pure opening", {0.0, {0.0, 0.6}}, false},    {"pure sliding", {0.0, {0.6, 0.0}}, false},
        {"mixed, oblique", {30.0, {0.5, 0.4}}, false}, {"mixed, steep", {-60.0, {-0.3, 0.7}}, false},
        {"wide, diagonal", {45.0, {1.5, 1.5}}, false}, {"twinning", {75.0, {0.8, 0.2}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Crack& crack = c.crack;
        const testing::ImagePair pair = renderCracked(crack);
        const PixelDisplacementResult first = firstPass(pair, crack.field());
        Enriched e = enrich(pair, first, ruptureParams(c.twinning));
        ASSERT_TRUE(e.ok) << e.error;
        expectContinuousWhereNoCrack(e, first, &crack);
        gui::computeSlipDecomposition(e.fracture);
        const auto& f = e.fracture.fields;
        const double beta = std::atan2(crack.jump[1], crack.jump[0]) * 180.0 / kPi;
        const double across = crack.jump[0] * crack.normal()[0] + crack.jump[1] * crack.normal()[1];
        const double along = crack.jump[0] * crack.tangent()[0] + crack.jump[1] * crack.tangent()[1];
        int near = 0, nearFound = 0, found = 0;
        double jumpSquares = 0.0, betaSquares = 0.0;
        for (int i = 0; i < grid().count(); ++i) {
            const double distance = crack.distance(grid().x(i), grid().y(i));
            near += std::abs(distance) < 2.0;
            if (!hasCrack(e.fracture, i)) continue;
            ++found;
            nearFound += std::abs(distance) < 2.0;
            const double jumpError = std::hypot(f[FractureResult::OpeningX][i] - crack.jump[0],
                                                f[FractureResult::OpeningY][i] - crack.jump[1]);
            jumpSquares += jumpError * jumpError;
            betaSquares += std::pow(f[FractureResult::OpeningDirection][i] - beta, 2);
            EXPECT_LT(std::abs(distance), 13.0) << "point " << i;
            const bool central = std::abs(distance) < 8.0, edge = std::abs(distance) > 10.0;
            const double tolerance = edge ? 0.35 : 0.15;
            EXPECT_LT(jumpError, tolerance) << "point " << i;
            EXPECT_NEAR(f[FractureResult::CrackAngle][i], crack.alpha, central ? 5.0 : 10.0) << "point " << i;
            EXPECT_NEAR(f[FractureResult::CrackPosition][i], -distance, edge ? 1.5 : 0.5) << "point " << i;
            EXPECT_NEAR(f[FractureResult::Transverse][i], across, tolerance) << "point " << i;
            EXPECT_NEAR(f[FractureResult::Longitudinal][i], along, tolerance) << "point " << i;
            const double x = grid().x(i), y = grid().y(i);
            const testing::Vec2 minus = crack.side(-1.0)(x, y), plus = crack.side(1.0)(x, y), own = crack.field()(x, y);
            if (central) {
                const double faces = c.twinning ? 0.3 : 0.15;
                EXPECT_LT(std::hypot(f[RuptureMinusU][i] - minus[0], f[RuptureMinusV][i] - minus[1]), faces) << i;
                EXPECT_LT(std::hypot(f[RupturePlusU][i] - plus[0], f[RupturePlusV][i] - plus[1]), faces) << i;
            }
            // Which side holds a centre on the line is uncertain.
            if (std::abs(distance) > 1.0) {
                EXPECT_LT(std::hypot(e.out.dispX[i] - own[0], e.out.dispY[i] - own[1]), 0.06) << "point " << i;
            }
        }
        EXPECT_GE(nearFound * 10, near * 8) << nearFound << " of " << near;
        ASSERT_GT(found, 0);
        EXPECT_LT(std::sqrt(jumpSquares / found), 0.07);
        EXPECT_LT(std::sqrt(betaSquares / found), 4.0);
    }
}

// One crack faces one way: whichever side of +-90 degrees its fits fall, every
// point of a straight crack takes the same normal, so that the opening, beta
// and phi keep their sign along it, and the crack's mean angle lies in (-90, 90].
TEST(RuptureSubpixel, GivesEveryPointOfAStraightCrackOneOrientation) {
    for (const double alpha : {0.0, 45.0, -45.0, 89.9, 90.0, 90.1}) {
        SCOPED_TRACE(alpha);
        Crack crack{alpha, {}};
        crack.jump = crack.normal(); // a 1 px opening
        const testing::ImagePair pair = renderCracked(crack);
        const Enriched e = enrich(pair, firstPass(pair, crack.field()), ruptureParams());
        ASSERT_TRUE(e.ok) << e.error;
        const auto& f = e.fracture.fields;
        int facing[2] = {0, 0};
        double sx = 0.0, sy = 0.0;
        for (int i = 0; i < grid().count(); ++i) {
            if (!hasCrack(e.fracture, i)) continue;
            const double a = f[FractureResult::CrackAngle][i] * kPi / 180.0;
            const double sign = std::sin(a) * crack.normal()[0] + std::cos(a) * crack.normal()[1] < 0.0 ? -1.0 : 1.0;
            ++facing[sign > 0.0];
            sx += std::sin(a);
            sy += std::cos(a);
            EXPECT_GT(sign * (f[FractureResult::OpeningX][i] * crack.jump[0] +
                              f[FractureResult::OpeningY][i] * crack.jump[1]),
                      0.5)
                << "point " << i;
            EXPECT_NEAR(f[FractureResult::CrackPosition][i], -sign * crack.distance(grid().x(i), grid().y(i)), 1.5)
                << "point " << i;
        }
        EXPECT_GT(facing[0] + facing[1], 20);
        EXPECT_EQ(std::min(facing[0], facing[1]), 0) << facing[0] << " against " << facing[1];
        const double mean = std::atan2(sx, sy) * 180.0 / kPi;
        EXPECT_TRUE(mean > -90.0 && mean <= 90.0) << mean;
    }
}

// Every point whose window the crack cuts at least 3 px deep (and whose
// centre lies within half a window of it) is flagged, though the line may cut
// off no more than a corner: there the continuous warp smears the jump over
// the point.
TEST(RuptureSubpixel, FlagsAlmostEveryPointWhoseWindowTheCrackCuts) {
    struct Case {
        double alpha, jump, share;
    };
    for (const Case c : {Case{30.0, 0.3, 0.8}, Case{30.0, 2.0, 0.95}, Case{-60.0, 0.5, 0.9}, Case{0.0, 1.0, 0.95}}) {
        SCOPED_TRACE(std::to_string(c.alpha) + " degrees, " + std::to_string(c.jump) + " px");
        Crack crack{c.alpha, {0.6 * c.jump, 0.8 * c.jump}};
        const testing::ImagePair pair = renderCracked(crack);
        const Enriched e = enrich(pair, firstPass(pair, crack.field()), ruptureParams());
        ASSERT_TRUE(e.ok) << e.error;
        const double depth = 12.0 * (std::abs(crack.normal()[0]) + std::abs(crack.normal()[1])) - 3.0;
        int cut = 0, flagged = 0;
        for (int i = 0; i < grid().count(); ++i) {
            if (std::abs(crack.distance(grid().x(i), grid().y(i))) >= std::min(12.5, depth)) continue;
            ++cut;
            flagged += hasCrack(e.fracture, i);
        }
        EXPECT_GE(flagged, c.share * cut) << flagged << " of " << cut;
    }
}

// A cracked pair at a window of `window` px (41 unless told), step 4,
// bilinear, as the window refines it (first-order pass, then the enriched
// one), and its crack lines as the window's fracture page extracts them.
// Rendering a pair costs as much as tracing it: a test that traces one pair
// several ways renders it once.
struct TracedPair {
    testing::CrackPair pair;
    GridLayout grid{1, 1, 1, 1, 0};
    Enriched e;
    CrackLineSet lines;
};

// `reach`: the integer search's, which sets how far the grid stays from the images' edges. `inRows`: the
// crack stage reads the deformed image a strip of rows at a time, as from a file too large to hold.
TracedPair traceAt(const testing::CrackPair& rendered, int window = 41, int reach = 3,
                   InterpolationType interpolation = InterpolationType::Bilinear, bool inRows = false) {
    constexpr int kStep = 4;
    const int size = rendered.plan.size;
    TracedPair t{rendered, GridLayout(size, size, window, kStep, reach), {}, {}};
    const testing::CrackPair& pair = t.pair;
    SubpixelParams p = refinement(static_cast<int>(interpolation), true, 30, 1e-4f);
    const PixelDisplacementResult first = refine(
        t.grid, pair.reference, pair.deformed,
        t.grid.start([&pair](double x, double y) { return pair.displacement(x, y); }), p);
    p.heaviside = true;
    const ImageSource ref(pair.reference.pixels.data());
    const ImageSource def = inRows ? ImageSource([&pair](float* dst, int firstRow, int endRow) {
        const size_t width = size_t(pair.deformed.width);
        std::copy(pair.deformed.pixels.begin() + ptrdiff_t(size_t(firstRow) * width),
                  pair.deformed.pixels.begin() + ptrdiff_t(size_t(endRow) * width), dst);
    })
                                   : ImageSource(pair.deformed.pixels.data());
    t.e.ok = computeRuptureSubpixel(ref, def, t.grid.size, t.grid.params, first, p, t.e.out, t.e.error, {},
                                    &t.e.fracture, 0, -1, false, false);
    const auto& f = t.e.fracture.fields;
    CrackGridView view{t.grid.gridWidth, t.grid.gridHeight, t.e.out.dispX.data(), t.e.out.dispY.data()};
    view.openingIntensity = f[FractureResult::OpeningIntensity].data();
    view.crackAngle = f[FractureResult::CrackAngle].data();
    view.crackPosition = f[FractureResult::CrackPosition].data();
    view.openingX = f[FractureResult::OpeningX].data();
    view.openingY = f[FractureResult::OpeningY].data();
    CrackLineParameters params;
    params.stepX = kStep;
    params.windowSize = window;
    if (t.e.ok) t.lines = extractCrackLines(extractCrackLines(view, params), params);
    return t;
}

TracedPair traceAt(const testing::CrackPairPlan& plan, int window = 41, int reach = 3,
                   InterpolationType interpolation = InterpolationType::Bilinear, bool inRows = false) {
    return traceAt(testing::makeCrackPair(plan), window, reach, interpolation, inRows);
}

// The costliest cases run one pair a test, so that ctest spreads them over the
// cores; ctest names each after what its parameter prints.
struct Draw {
    std::uint64_t seed;
};

void PrintTo(const Draw& draw, std::ostream* out) { *out << "seed" << draw.seed; }

// Every point whose subset a crack cuts (beyond 2 px of it) holds its own
// side's displacement within 0.1 px (0.03 px rms) or none at all, never the
// continuous fit that smears the jump; most of them hold one.
void expectSidesOrNothing(const TracedPair& t, int window) {
    const GridLayout& g = t.grid;
    const testing::Vec2 n = t.pair.normal();
    const double reach = (window / 2) * (std::abs(n[0]) + std::abs(n[1]));
    double squares = 0.0;
    int measured = 0, cut = 0;
    for (int i = 0; i < g.count(); ++i) {
        double d = 1e9;
        for (size_t k = 0; k < t.pair.plan.cracks.size(); ++k)
            if (std::abs(t.pair.distance(k, g.x(i), g.y(i))) < std::abs(d)) d = t.pair.distance(k, g.x(i), g.y(i));
        if (std::abs(d) <= 2.0 || std::abs(d) >= reach) continue;
        ++cut;
        if (std::isnan(t.e.out.dispX[i])) continue;
        const testing::Vec2 truth = t.pair.displacement(g.x(i), g.y(i));
        const double error = std::hypot(t.e.out.dispX[i] - truth[0], t.e.out.dispY[i] - truth[1]);
        EXPECT_LT(error, 0.1) << "point " << i << " at " << d << " px from the crack";
        squares += error * error;
        ++measured;
    }
    EXPECT_GE(measured * 2, cut) << "most points a crack cuts are measured: " << measured << " of " << cut;
    EXPECT_LT(std::sqrt(squares / std::max(measured, 1)), 0.03);
}

// Line l of a traced pair, in pixels.
std::vector<testing::Vec2> linePixels(const TracedPair& t, size_t l) {
    const GridLayout& g = t.grid;
    std::vector<testing::Vec2> points;
    for (size_t q = size_t(t.lines.lineStarts[l]); q < size_t(t.lines.lineStarts[l + 1]); ++q)
        points.push_back({g.marginX + double(t.lines.x[q]) * g.params.stepX,
                          g.marginY + double(t.lines.y[q]) * g.params.stepY});
    return points;
}

// The share of crack k that line l of a traced pair covers.
double lineShare(const TracedPair& t, size_t k, const std::vector<testing::Vec2>& points) {
    const GridLayout& g = t.grid;
    const testing::Vec2 lo{g.x(0), g.y(0)}, hi{g.x(g.count() - 1), g.y(g.count() - 1)};
    return testing::coveredShare(t.pair, k, points, lo, hi, 4.0, g.params.stepX);
}

// Each crack of a pair is traced by one line over at least 95 % of its length
// inside the grid, with its jump (the engine's, smoothed along the line) within
// 0.05 px rms; no line strays from the cracks; and every point whose subset a
// crack cuts (beyond 2 px of it) holds its own side's displacement within
// 0.1 px (0.03 px rms) or none at all, never the continuous fit that smears
// the jump. The pairs: one crack at 14 degrees whose lower side alone moves by
// (0.6, 1.6) px (the other side needs no interpolation at all), the same with
// the upper side moving, and two parallel cracks 60 px apart (one and a half
// windows) that each need a line of their own.
TEST(RuptureSubpixel, TracesEachCrackEndToEndAndMeasuresBothSides) {
    const auto single = [](const char* name, bool minusMoves) {
        testing::CrackPairPlan s;
        s.name = name;
        s.size = 192;
        s.angle = 14.0;
        s.cracks = {{0.3, {0.6, 1.6}}};
        s.minusMoves = minusMoves;
        return s;
    };
    testing::CrackPairPlan parallel = single("parallel", false);
    parallel.angle = 10.0;
    parallel.cracks = {{-30.0, {0.4, 0.7}}, {30.0, {-0.5, 0.6}}};
    parallel.base = testing::translationField(0.27, -0.36);
    for (const testing::CrackPairPlan& plan : {single("lower side moving", false), single("upper side moving", true),
                                               parallel}) {
        SCOPED_TRACE(plan.name);
        const TracedPair t = traceAt(plan);
        ASSERT_TRUE(t.e.ok) << t.e.error;
        const GridLayout& g = t.grid;
        const auto linePoint = [&](size_t q) {
            return testing::Vec2{g.marginX + double(t.lines.x[q]) * g.params.stepX,
                                 g.marginY + double(t.lines.y[q]) * g.params.stepY};
        };
        for (size_t k = 0; k < plan.cracks.size(); ++k) {
            double best = 0.0, squares = 0.0;
            int jumps = 0;
            for (size_t l = 0; l < t.lines.lineCount(); ++l) {
                const double share = lineShare(t, k, linePixels(t, l));
                if (share <= best) continue;
                best = share;
                squares = 0.0;
                jumps = 0;
                const testing::Vec2 n = t.pair.normal(), truth = plan.cracks[k].jump;
                for (size_t q = size_t(t.lines.lineStarts[l]); q < size_t(t.lines.lineStarts[l + 1]); ++q) {
                    const double c = t.lines.cosine[q], d = t.lines.sine[q];
                    const double sign = -d * n[0] + c * n[1] < 0.0 ? -1.0 : 1.0;
                    const double jx = t.lines.jumpA[q] * c - t.lines.jumpB[q] * d;
                    const double jy = t.lines.jumpA[q] * d + t.lines.jumpB[q] * c;
                    squares += std::pow(jx - sign * truth[0], 2) + std::pow(jy - sign * truth[1], 2);
                    ++jumps;
                }
            }
            EXPECT_GE(best, 0.95) << "crack " << k;
            EXPECT_LT(std::sqrt(squares / std::max(jumps, 1)), 0.05) << "crack " << k;
        }
        for (size_t q = 0; q < t.lines.size(); ++q) {
            const testing::Vec2 p = linePoint(q);
            double nearest = 1e9;
            for (size_t k = 0; k < plan.cracks.size(); ++k)
                nearest = std::min(nearest, std::abs(t.pair.distance(k, p[0], p[1])));
            EXPECT_LT(nearest, 4.0) << "line point " << q;
        }
        expectSidesOrNothing(t, 41);
    }
}

// The share of crack k of a traced pair that its best line covers.
double tracedShare(const TracedPair& t, size_t k) {
    double best = 0.0;
    for (size_t l = 0; l < t.lines.lineCount(); ++l)
        best = std::max(best, lineShare(t, k, linePixels(t, l)));
    return best;
}

// An opening of 0.2 px at 31 px windows fits significantly only where the
// speckle favours it, and plausibly (jump well out of the noise, better than
// any smooth warp, yet short of the bars that start a crack) between those
// stretches: one line still traces it from end to end, and every point it
// flags lies on it.
testing::CrackPairPlan smallOpening() {
    testing::CrackPairPlan plan;
    plan.name = "open0.2_a30";
    plan.size = 256;
    plan.angle = 30.0;
    plan.cracks = {{0.3, {0.2 * std::sin(30.0 * kPi / 180.0), 0.2 * std::cos(30.0 * kPi / 180.0)}}};
    plan.base = testing::translationField(0.27, -0.36);
    return plan;
}

// The points of a traced pair flagged with a crack: those within 3 px of the
// crack's line, and those beyond the subset's reach of it.
struct Flagged {
    int onLine = 0, lineCount = 0, astray = 0;
};

Flagged flaggedPoints(const TracedPair& t, int window) {
    const testing::Vec2 n = t.pair.normal();
    const double reach = (window / 2) * (std::abs(n[0]) + std::abs(n[1])) + 1.0;
    Flagged f;
    for (int i = 0; i < t.grid.count(); ++i) {
        const double d = std::abs(t.pair.distance(0, t.grid.x(i), t.grid.y(i)));
        const bool flagged = hasCrack(t.e.fracture, i);
        f.lineCount += d <= 3.0;
        f.onLine += flagged && d <= 3.0;
        f.astray += flagged && d > reach;
    }
    return f;
}

TEST(RuptureSubpixel, TracesASmallOpeningAtANarrowWindow) {
    const TracedPair t = traceAt(smallOpening(), 31);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    EXPECT_GE(tracedShare(t, 0), 0.95);
    EXPECT_EQ(flaggedPoints(t, 31).astray, 0);
}

// At 21 px the same opening stands out of the noise at a fit only by a few
// deviations; with the bars asked per sample there, and its significant
// stretches bridged by plausible fits, it is still found at three points in
// four on its line (fewer than half with the 31 px bars) and nowhere else, and
// traced over its length by one line: fainter fits that lie on the line
// between two stretches of the crack fill the gaps between them (without them
// it was traced over 0.92).
TEST(RuptureSubpixel, FindsASmallOpeningAtTheNarrowestWindow) {
    const TracedPair t = traceAt(smallOpening(), 21);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    const Flagged f = flaggedPoints(t, 21);
    EXPECT_GE(f.onLine, 0.7 * f.lineCount) << f.onLine << " of " << f.lineCount;
    EXPECT_EQ(f.astray, 0);
    EXPECT_GE(tracedShare(t, 0), 0.95);
    EXPECT_EQ(t.lines.lineCount(), 1u);
}

// Points flagged away from every crack of the pair: farther from its line than
// the subset reaches, or more than 8 px past its tip.
int flaggedAstray(const TracedPair& t, int window) {
    int astray = 0;
    for (int i = 0; i < t.grid.count(); ++i) {
        bool near = false;
        for (size_t k = 0; k < t.pair.plan.cracks.size(); ++k) {
            const testing::Vec2 n = t.pair.normal(k);
            const double reach = (window / 2) * (std::abs(n[0]) + std::abs(n[1])) + 1.0;
            near = near || (std::abs(t.pair.distance(k, t.grid.x(i), t.grid.y(i))) <= reach &&
                            t.pair.along(k, t.grid.x(i), t.grid.y(i)) <= t.pair.plan.cracks[k].tip + 8.0);
        }
        astray += hasCrack(t.e.fracture, i) && !near;
    }
    return astray;
}

// A random draw's single crack, traced by one line over `share` of its length
// at 31 px windows and flagged nowhere away from it.
void expectDrawTracedAt31(std::uint64_t seed, double share) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(seed);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Single);
    const TracedPair t = traceAt(drawn.plan, 31, 6);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    EXPECT_GE(tracedShare(t, 0), share);
    EXPECT_EQ(flaggedPoints(t, 31).astray, 0);
}

// A random draw's crack, near vertical, opens by 0.28 px and slides by 0.41 px
// on coarse speckle under 4.4 grey of noise. At 31 px its fits stand 5 to 7
// standard deviations out of the noise and leave 0.94 of the continuous cost:
// too few are significant to start it, and one line traced 0.22 of it. Its
// plausible fits agree along it from points on both of its sides, which no
// wave or strain step gives.
TEST(RuptureSubpixel, TracesACrackTooFaintForItsFitsToBeSignificant) { expectDrawTracedAt31(142, 0.8); }

// Bilinear interpolation between pixels averages the deformed image's noise
// away, by up to three quarters. A 1.2 px slide on smooth speckle (spots
// 2.85 px, overlapping five deep, 20 grey of contrast under 4.3 of noise)
// leaves its sides near whole pixels and the continuous warp, which splits the
// difference, between them: that warp shed as much noise as the crack's misfit
// cost it, its fits left 0.99 of its cost with a jump 20 standard deviations
// out, and one line traced 0.21 of the crack at 31 px (0.53 at 61). With every
// model's cost taken as at whole pixels it is traced end to end; the same
// noise on the reference alone, sampled at whole pixels, was traced so before.
TEST(RuptureSubpixel, TracesACrackWhoseContinuousWarpShedsNoiseBetweenPixels) { expectDrawTracedAt31(121, 0.85); }

// A random draw's two crossing cracks, each traced by one line over `share`
// of its length at `window`, and no point flagged away from both.
void expectCrossingDrawTraced(std::uint64_t seed, int window, double share) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(seed);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Crossing);
    const TracedPair t = traceAt(drawn.plan, window, 6);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    EXPECT_EQ(flaggedAstray(t, window), 0);
    EXPECT_GE(tracedShare(t, 0), share);
    EXPECT_GE(tracedShare(t, 1), share);
}

// Plausible fits of a faint crack agree along it from both of its sides; a
// local misfit can line up as many from subsets that mostly overlap. Beside
// two crossing cracks at 61 px windows, 29 fits of 0.06 px jumps within 19 px
// along their line were kept, and 53 points flagged away from both cracks.
TEST(RuptureSubpixel, KeepsNoShortRunOfFaintFitsBesideCrossingCracks) { expectCrossingDrawTraced(60, 61, 0.95); }

// Those fainter fits fill gaps only: a faint opening that fades out to a tip
// in mid-image is flagged nowhere beyond the tip, where the fits' jumps fade
// into the noise along the crack's own line.
TEST(RuptureSubpixel, EndsAFaintCrackAtItsTip) {
    testing::CrackPairPlan plan = smallOpening();
    plan.cracks[0].tip = 0.0;
    const TracedPair t = traceAt(plan, 21);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    int beyond = 0, before = 0;
    for (int i = 0; i < t.grid.count(); ++i) {
        if (!hasCrack(t.e.fracture, i)) continue;
        const double s = t.pair.along(t.grid.x(i), t.grid.y(i));
        beyond += s > plan.cracks[0].tip + 10.0;
        before += s < plan.cracks[0].tip - testing::kTipTaper;
    }
    EXPECT_EQ(beyond, 0);
    EXPECT_GT(before, 10);
}

// A crack that ends as in an elastic body opens as the root of the distance
// behind its tip. The subsets around the tip hold only the part behind it,
// and each fit turns its line towards that part: past the tip the fits on
// the crack's two sides fan apart by 20 degrees and more, or one side's fail,
// with openings of a tenth of a pixel. Two random draws (an 0.84 px jump
// 114 px behind the tip on 1.3 px bright spots; a 0.29 px one 58 px behind
// it, within half a degree of vertical) were flagged up to 19 and 13 px past
// the tip at 61 px windows. Past the tip the fits can also fan apart by less,
// their jumps faded to a fifth of the crack's, with the far side's few fits a
// piece of their own: on the grid the benchmark lays, the second draw and a
// third (a 0.96 px jump 44 px behind the tip, 1.8 px bright spots) were still
// flagged 13 and 11 px past it. Nothing is flagged more than 8 px past it,
// and the crack behind is kept.
class ElasticTipDraw : public ::testing::TestWithParam<Draw> {};

TEST_P(ElasticTipDraw, EndsACrackAtAnElasticTipWithoutFlaggingPastIt) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(GetParam().seed);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Tip);
    ASSERT_TRUE(drawn.plan.cracks[0].elasticTip);
    const TracedPair t = traceAt(drawn.plan, 61, 6);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    const double tip = drawn.plan.cracks[0].tip;
    int past = 0, behind = 0;
    double furthest = -1e9;
    for (int i = 0; i < t.grid.count(); ++i) {
        if (!hasCrack(t.e.fracture, i) || std::abs(t.pair.distance(0, t.grid.x(i), t.grid.y(i))) > 31.0) continue;
        const double s = t.pair.along(0, t.grid.x(i), t.grid.y(i)) - tip;
        past += s > 8.0;
        behind += s < -60.0;
        furthest = std::max(furthest, s);
    }
    EXPECT_EQ(past, 0) << "flagged up to " << furthest << " px past the tip";
    EXPECT_GT(behind, 300);
    EXPECT_EQ(t.lines.lineCount(), 1u);
    EXPECT_GE(tracedShare(t, 0), 0.95);
}

INSTANTIATE_TEST_SUITE_P(RuptureSubpixel, ElasticTipDraw, ::testing::Values(Draw{95}, Draw{24}, Draw{81}));

// An elastic tip mid-image on a crack at 60 degrees (0.6 px, turned 40
// degrees from the normal, reached 100 px behind the tip) at 61 px windows:
// past the tip the fits on one side of the line turned their lines by 25 to
// 30 degrees with jumps of 0.11 to 0.17 px, and three fits on the far side,
// turned by as much, formed a piece of their own. Taken for a crossing crack,
// that piece kept the near side's fits, and five points were flagged 8 to 12 px
// past the tip.
TEST(RuptureSubpixel, EndsACrackAtAnElasticTipBesideTheFewFitsOfItsFarSide) {
    testing::CrackPairPlan plan;
    plan.name = "elastic tip a60";
    plan.angle = 60.0;
    plan.seed = 9;
    plan.base = testing::translationField(0.2, -0.3);
    const double a = 60.0 * kPi / 180.0, turn = -40.0 * kPi / 180.0;
    plan.cracks = {{10.0, {0.6 * (std::sin(a) * std::cos(turn) - std::cos(a) * std::sin(turn)),
                           0.6 * (std::sin(a) * std::sin(turn) + std::cos(a) * std::cos(turn))}}};
    plan.cracks[0].tip = 0.0;
    plan.cracks[0].taper = 100.0;
    plan.cracks[0].elasticTip = true;
    const TracedPair t = traceAt(plan, 61, 6);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    int past = 0, behind = 0;
    double furthest = -1e9;
    for (int i = 0; i < t.grid.count(); ++i) {
        if (!hasCrack(t.e.fracture, i) || std::abs(t.pair.distance(0, t.grid.x(i), t.grid.y(i))) > 31.0) continue;
        const double s = t.pair.along(0, t.grid.x(i), t.grid.y(i)) - plan.cracks[0].tip;
        past += s > 8.0;
        behind += s < -60.0;
        furthest = std::max(furthest, s);
    }
    EXPECT_EQ(past, 0) << "flagged up to " << furthest << " px past the tip";
    EXPECT_GT(behind, 300);
    EXPECT_GE(tracedShare(t, 0), 0.95);
}

// Random draw `seed` (of `kind`) traced at `window` px: its first crack over
// `share` of its length by one line, and no point flagged off it.
void expectTracedWithoutStrays(std::uint64_t seed, testing::CrackDrawKind kind, int window, int reach, double share) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(seed);
    ASSERT_EQ(drawn.kind, kind);
    const TracedPair t = traceAt(drawn.plan, window, reach);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    EXPECT_EQ(flaggedAstray(t, window), 0);
    EXPECT_GE(tracedShare(t, 0), share);
}

// The second of those draws (a 0.29 px jump, 0.4 grey of noise) at 31 px:
// behind the tip the opening grows as a root, which no two affine sides follow,
// and the fits there leave twice the residual the noise alone does. Their jumps were judged
// against the noise alone, stood 11 to 14 deviations out, and flagged 16
// points off the crack. A jump is judged against the residual its own fit
// leaves where that exceeds the noise's.
TEST(RuptureSubpixel, JudgesAJumpAgainstTheResidualItsFitLeaves) {
    expectTracedWithoutStrays(24, testing::CrackDrawKind::Tip, 31, 6, 0.95);
}

// Faint speckle under much noise: a 0.65 px jump on dark spots of 17 grey
// (4.5 grey of noise, a dark gap). A side warp that samples between pixels
// averages the deformed image's noise away, and here the noise it sheds
// outweighs the jump's misfit: the line scan found the moving side's warp
// better on both halves of the subset, put the line at its edge, and no fit
// near the crack was kept at 61 px. The scan judges both warps as if they
// sampled whole pixels. Its line then stopped 40 px short of one end, where
// only plausible fits carry it on.
TEST(RuptureSubpixel, PlacesAFaintCrackWhereItsSidesSampleBetweenPixels) {
    expectTracedWithoutStrays(160, testing::CrackDrawKind::Single, 61, 3, 0.78);
}

// A ramp between the sides' displacements can slide to wherever it explains
// the subset best; a step whose line stays where the fit put it on the raw
// images lost to it by a tenth of a percent of the cost on faint cracks under
// much noise. Here a 0.51 px jump running to a tip in mid-image, on coarse
// bright spots of 21 grey under 4.5 grey of noise, was dropped whole as a
// smooth band at 61 px.
TEST(RuptureSubpixel, KeepsAFaintCrackThatARampExplainsOnlyByItsSliding) {
    expectTracedWithoutStrays(64, testing::CrackDrawKind::Tip, 61, 6, 0.7);
}

// The fainter of two crossing cracks, a 1.05 px jump under a signal-to-noise
// ratio of 2.6, was dropped whole by the ramp at 61 px; kept, its line still
// stopped where its significant fits did, 100 px short of one end and 50 px
// of the other, though plausible fits ran on along it to both.
TEST(RuptureSubpixel, CarriesAFaintCrackOnAlongItsLineBeyondItsSignificantFits) {
    expectTracedWithoutStrays(161, testing::CrackDrawKind::Crossing, 61, 6, 0.85);
}

// A faint crack shows in the straddles by little more than their noise: this
// tip's last 100 px (a jump that fades from 1 px, 4.1 grey of noise on 15 grey
// of contrast) stood above the examination threshold at few points, and at
// 21 px its line covered half the crack. Points near plausible fits are
// examined at a lower threshold, and the line runs on to the faint end.
TEST(RuptureSubpixel, ExaminesTheFaintEndOfACrackNearItsFits) {
    expectTracedWithoutStrays(17, testing::CrackDrawKind::Tip, 21, 6, 0.75);
}

// A tip draw traced at 61 px: one line over 0.95 of the crack and no point
// flagged beside it more than 8 px past the tip.
void expectTracedToTheTip(std::uint64_t seed, InterpolationType interpolation) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(seed);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Tip);
    const TracedPair t = traceAt(drawn.plan, 61, 6, interpolation);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    const double tip = drawn.plan.cracks[0].tip;
    double furthest = -1e9;
    for (int i = 0; i < t.grid.count(); ++i)
        if (hasCrack(t.e.fracture, i) && std::abs(t.pair.distance(0, t.grid.x(i), t.grid.y(i))) <= 31.0)
            furthest = std::max(furthest, t.pair.along(0, t.grid.x(i), t.grid.y(i)) - tip);
    EXPECT_LE(furthest, 8.0);
    EXPECT_GE(tracedShare(t, 0), 0.95);
}

// Past a tip the subsets that still hold the crack's last stretch fit its
// line with a jump that fades, and plausible ones among them ran on beyond
// the significant fits' reach: a 2.6 px jump that tapers to a tip in
// mid-image, on faint dark spots under 4.5 grey of noise, was carried 11 px
// past its tip at 61 px with the cubic B-spline. With bilinear reading its
// significant fits themselves ran 11 px past it, with half the crack's jump
// and no fan.
struct Interpolated {
    InterpolationType interpolation;
    const char* name;
};

void PrintTo(const Interpolated& read, std::ostream* out) { *out << read.name; }

class TipDrawRead : public ::testing::TestWithParam<Interpolated> {};

TEST_P(TipDrawRead, CarriesNoCrackOnPastItsTip) { expectTracedToTheTip(59, GetParam().interpolation); }

INSTANTIATE_TEST_SUITE_P(RuptureSubpixel, TipDrawRead,
                         ::testing::Values(Interpolated{InterpolationType::CubicBSpline, "CubicBSpline"},
                                           Interpolated{InterpolationType::Bilinear, "Bilinear"}));

// The subsets that hold a crack's last stretch before its tip see its jump
// fade along it, which no straight step follows: on crisp speckle under half
// a grey of noise (68 grey of contrast), the fits of a 2.3 px jump that fades
// over the last 16 px left up to 40 times what the noise leaves from 48 px
// before the tip on, and its line stopped there. Their lines still run on
// along the crack's, with jumps that fade only near the tip, and carry it on.
TEST(RuptureSubpixel, CarriesACrackOnThroughTheFitsItsTipSpoils) {
    expectTracedToTheTip(149, InterpolationType::Bilinear);
}

// A random draw's crossing cracks at 61 px windows: the stronger (crack 0)
// traced by one line over 0.95 of its length, the fainter over `faint`, and no
// point flagged away from both.
void expectFaintCrossingTraced(std::uint64_t seed, double faint) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(seed);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Crossing);
    const TracedPair t = traceAt(drawn.plan, 61, 6);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    EXPECT_EQ(flaggedAstray(t, 61), 0);
    EXPECT_GE(tracedShare(t, 0), 0.95);
    EXPECT_GE(tracedShare(t, 1), faint);
}

// A crack too faint for its fits to stand out one by one, crossed by a
// stronger one: a 0.18 px jump under 4.4 grey of noise on coarse spots (46
// grey of contrast) fits its line every grid step along the image at 61 px
// windows, with jumps of 2.5 to 5 standard deviations, but only a stretch of
// 60 px of them stood out enough to keep, and one line traced 0.46 of it. The
// fits along its line carry that stretch on, and past the crossing, where the
// other crack spoils them for a window on either side; where they stop (0.89
// of it), its subsets fitted across the line itself carry it on.
TEST(RuptureSubpixel, CarriesAFaintCrackOnAlongItsLineAndAcrossAnother) { expectFaintCrossingTraced(19, 0.95); }

// A faint crack fitted across its own line runs on only as far as its jump
// does: a 0.47 px jump that tapers to a tip in mid-image, under 4.7 grey of
// noise on 24 grey of contrast, whose line covered 0.86 of it at 61 px
// windows, ending 50 px short of the tip, is traced over the rest of its
// length and flagged nowhere past the tip.
TEST(RuptureSubpixel, CarriesAFaintCrackOnToItsTipAcrossItsOwnLine) {
    expectTracedToTheTip(177, InterpolationType::Bilinear);
}

// A crack too faint for its fits to find its line, crossed by a stronger one:
// a 0.33 px jump under 3.6 grey of noise on coarse spots (4 px, 20 grey of
// contrast). At 61 px windows the fits past the crossing found where it runs
// within a few pixels but turned their lines by 15 to 60 degrees, so none ran
// on along the kept stretch's line, and one line traced 0.29 of it. Fitted on
// either side of the kept stretch's own line, the subsets there show the jump
// 5 to 13 standard deviations out of the noise, nearly to both ends.
TEST(RuptureSubpixel, CarriesAFaintCrackOnWhereItsFitsTurnTheirLinesAway) { expectFaintCrossingTraced(74, 0.7); }

// Of the points whose subset crack 0 cuts where it has its whole jump (beyond
// 2 px of it), the share on each side within `tolerance` of its side's
// displacement.
std::array<double, 2> sidesWithin(const TracedPair& t, int window, double tolerance) {
    const testing::Vec2 n = t.pair.normal(0);
    const double reach = (window / 2) * (std::abs(n[0]) + std::abs(n[1])) + 1.0;
    int cut[2] = {0, 0}, right[2] = {0, 0};
    for (int i = 0; i < t.grid.count(); ++i) {
        const double d = t.pair.distance(0, t.grid.x(i), t.grid.y(i));
        if (std::abs(d) <= 2.0 || std::abs(d) > reach ||
            t.pair.jumpShare(0, t.pair.along(0, t.grid.x(i), t.grid.y(i))) < 1.0)
            continue;
        const testing::Vec2 truth = t.pair.displacement(t.grid.x(i), t.grid.y(i));
        const int side = d > 0.0;
        ++cut[side];
        right[side] += std::hypot(t.e.out.dispX[i] - truth[0], t.e.out.dispY[i] - truth[1]) <= tolerance;
    }
    return {cut[0] ? double(right[0]) / cut[0] : 0.0, cut[1] ? double(right[1]) / cut[1] : 0.0};
}

// A random draw's crack at `window`, `share` of each side's cut points within 0.05 px of their side's displacement.
void expectSidesMeasured(std::uint64_t seed, int window, double share) {
    const TracedPair t = traceAt(testing::randomCrackPlan(seed).plan, window, 6);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    const std::array<double, 2> within = sidesWithin(t, window, 0.05);
    EXPECT_GE(within[0], share);
    EXPECT_GE(within[1], share);
}

// A kept fit's value at its centre leans on gradients fitted across the jump
// from few samples a side. On a random draw's crack under 3.8 grey of noise
// (38 of contrast) at 31 px, where 0.97 of the points away from it were within
// 0.05 px, 0.76 of the kept fits were, and the sides' cut points 0.67 and
// 0.57 in all (the cut points without a fit of their own hold gradients the
// jump bent, or were left empty). Held at the median of the gradients of the
// fits that cut them, which share most of their samples, 0.84 and 0.88; the
// first of two crossing cracks (3.2 grey of noise on 44, 3.3 px spots) 0.72
// and 0.86. Each point now holds its side's translation at the gradients the
// first pass measured on that side clear of any crack.
struct SidesDraw {
    std::uint64_t seed;
    double share;
};

void PrintTo(const SidesDraw& draw, std::ostream* out) { *out << "seed" << draw.seed; }

class NoisyCrackSides : public ::testing::TestWithParam<SidesDraw> {};

TEST_P(NoisyCrackSides, MeasuresEachSideOfANoisyCrackAtItsSideGradients) {
    expectSidesMeasured(GetParam().seed, 31, GetParam().share);
}

INSTANTIATE_TEST_SUITE_P(RuptureSubpixel, NoisyCrackSides, ::testing::Values(SidesDraw{21, 0.9}, SidesDraw{36, 0.88}));

// At 21 px on 3.2 px spots a crack's kept fits lie a few grid steps apart along
// it, and its line is run on across the gaps between them. A point there that
// a kept fit beside it cuts as well was still taken for one only the run-on
// line reaches, and left empty: 0.72 and 0.63 of the sides' cut points held a
// value. And the fits' own sides, each leaning with the dark gap it takes in,
// put the part a point measured clear of the gap 0.06 to 0.13 px from their
// median, which failed it; the side's points clear of the crack agree with it.
TEST(RuptureSubpixel, MeasuresTheCutPointsBetweenACracksSparseFitsAtTheNarrowestWindow) {
    expectSidesMeasured(48, 21, 0.78);
}

// Towards an elastic tip the opening shrinks along the crack, and the sides
// strain apart: each enriched fit's one gradient is mostly its centre's
// side's. Held at the median of all the fits that cut a point, the moving
// side of such a draw at 61 px was within 0.05 px at 0.82 of its points (0.90
// with each fit's own value); held at its own side's fits', at 0.98; at the
// gradients the first pass measured on its side clear of the crack, at 0.98.
TEST(RuptureSubpixel, HoldsEachSideOfACrackThatOpensAlongItAtItsOwnGradients) { expectSidesMeasured(14, 61, 0.95); }

// Behind a tip whose taper spreads away from the line, the moving side strains
// unevenly over the two windows its points' gradients are read from. Their
// median held the points 100 px behind the tip at a strain of 0.01, 0.1 to
// 0.16 px off: 0.29 of that side within 0.05 px, where 0.94 of the points away
// from the crack were. The points within a window, whose gradients differ
// from the far ones' beyond their scatter, hold 0.59.
TEST(RuptureSubpixel, HoldsASidesStrainWhereItChangesAcrossTheWindowsItIsReadFrom) {
    expectSidesMeasured(123, 61, 0.55);
}

// A point beside a crack is measured on its own side's part of the subset,
// whose centroid lies up to half a window away, and carried back to the
// point by its side's gradients. Here the moving side stretches by 1 % across
// the crack and the other not at all, so the two sides' gradients differ by
// 0.01: taken from the wrong side, or shared between them, they put a point
// 2 px from the crack 0.05 to 0.1 px off. Each side's points hold their own.
TEST(RuptureSubpixel, CarriesEachSidesPartBackToThePointAtThatSidesStrain) {
    testing::CrackPairPlan plan;
    plan.name = "one side stretched";
    plan.size = 256;
    plan.angle = 30.0;
    plan.cracks = {{0.3, {0.5, 0.9}}};
    const double a = plan.angle * kPi / 180.0, centre = 0.5 * plan.size;
    // Continuous across the line, stretched along the normal on the side it points to.
    plan.base = [=](double x, double y) {
        const double beyond = std::max(0.0, std::sin(a) * (x - centre) + std::cos(a) * (y - centre) - 0.3);
        return testing::Vec2{0.2 + 0.01 * beyond * std::sin(a), -0.1 + 0.01 * beyond * std::cos(a)};
    };
    const testing::CrackPair pair = testing::makeCrackPair(plan);
    for (const int window : {31, 41}) {
        SCOPED_TRACE(window);
        const TracedPair t = traceAt(pair, window);
        ASSERT_TRUE(t.e.ok) << t.e.error;
        const std::array<double, 2> within = sidesWithin(t, window, 0.03);
        EXPECT_GE(within[0], 0.9);
        EXPECT_GE(within[1], 0.9);
    }
}

// A tip model lets the material beyond the tip move freely, and poor fits of
// coarse speckle gain by that anywhere: at 21 px, on 4 px bright spots under
// 4.4 grey of noise, a 0.76 px jump that runs on to the image's edge was cut
// 14 px before the end of its fits, whose jumps there were 1.2 times the
// crack's median, and one line traced 0.18 of it instead of 0.25. Past a
// real tip the fits carry less than the crack's jump.
TEST(RuptureSubpixel, CutsNoCrackWhereItsLastFitsCarryItsWholeJump) {
    expectTracedWithoutStrays(19, testing::CrackDrawKind::Crossing, 21, 6, 0.24);
}

// At the narrowest windows the fits along a crack within a degree of vertical
// leave gaps, and the pieces between them would each face its own way: here
// a random draw's crack at 89.995 degrees (0.36 px opening, 0.39 px sliding,
// a tip, 3.4 px dark spots) fell into two pieces facing apart, and the angle
// and opening maps changed sign halfway. The whole crack faces one way.
TEST(RuptureSubpixel, GivesANearlyVerticalCrackOneOrientationAtTheNarrowestWindow) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(6);
    ASSERT_NEAR(drawn.plan.angle, 90.0, 0.01);
    const TracedPair t = traceAt(drawn.plan, 21);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    const testing::Vec2 n = t.pair.normal(0);
    int facing[2] = {0, 0};
    for (int i = 0; i < t.grid.count(); ++i) {
        if (!hasCrack(t.e.fracture, i)) continue;
        const double angle = t.e.fracture.fields[FractureResult::CrackAngle][i] * kPi / 180.0;
        ++facing[std::sin(angle) * n[0] + std::cos(angle) * n[1] >= 0.0];
    }
    EXPECT_GT(facing[0] + facing[1], 100);
    EXPECT_EQ(std::min(facing[0], facing[1]), 0) << facing[0] << " against " << facing[1];
}

// A crack crossed by another is left with a hole at the crossing wider than
// any gap its own fits leave, and near +-90 degrees the pieces either side
// faced apart: on these random draws (a crack within a degree of vertical,
// crossed) about half its points showed the opposite normal. The pieces lie on
// one line, so they face one way.
TEST(RuptureSubpixel, GivesANearlyVerticalCrackCrossedByAnotherOneOrientation) {
    for (const auto& [seed, window] : {std::pair{190, 21}, std::pair{36, 31}}) {
        const testing::RandomCrackPlan drawn = testing::randomCrackPlan(std::uint64_t(seed));
        ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Crossing);
        ASSERT_NEAR(drawn.plan.angle, 90.0, 1.0);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(window) + " px");
        const TracedPair t = traceAt(drawn.plan, window, 6);
        ASSERT_TRUE(t.e.ok) << t.e.error;
        const testing::Vec2 n = t.pair.normal(0);
        int facing[2] = {0, 0};
        for (int i = 0; i < t.grid.count(); ++i) {
            const double x = t.grid.x(i), y = t.grid.y(i);
            if (!hasCrack(t.e.fracture, i) || std::abs(t.pair.distance(0, x, y)) > window / 2 ||
                std::abs(t.pair.distance(1, x, y)) <= window / 2)
                continue;
            const double angle = t.e.fracture.fields[FractureResult::CrackAngle][i] * kPi / 180.0;
            ++facing[std::sin(angle) * n[0] + std::cos(angle) * n[1] >= 0.0];
        }
        EXPECT_GT(facing[0] + facing[1], 50);
        EXPECT_EQ(std::min(facing[0], facing[1]), 0) << facing[0] << " against " << facing[1];
    }
}

// The RMS difference between the jumps along crack k's best line and its own.
double bestLineJumpRms(const TracedPair& t, size_t k) {
    double best = 0.0, squares = 0.0;
    int count = 0;
    for (size_t l = 0; l < t.lines.lineCount(); ++l) {
        const std::vector<testing::Vec2> points = linePixels(t, l);
        const double share = lineShare(t, k, points);
        if (share <= best) continue;
        best = share, squares = 0.0, count = 0;
        const testing::Vec2 n = t.pair.normal(k), truth = t.pair.plan.cracks[k].jump;
        for (size_t q = size_t(t.lines.lineStarts[l]); q < size_t(t.lines.lineStarts[l + 1]); ++q) {
            if (std::abs(t.pair.distance(k, points[q - size_t(t.lines.lineStarts[l])][0],
                                         points[q - size_t(t.lines.lineStarts[l])][1])) > 4.0)
                continue;
            const double c = t.lines.cosine[q], d = t.lines.sine[q];
            const double sign = -d * n[0] + c * n[1] < 0.0 ? -1.0 : 1.0;
            const double jx = t.lines.jumpA[q] * c - t.lines.jumpB[q] * d, jy = t.lines.jumpA[q] * d + t.lines.jumpB[q] * c;
            squares += std::pow(jx - sign * truth[0], 2) + std::pow(jy - sign * truth[1], 2);
            ++count;
        }
    }
    return count > 0 ? std::sqrt(squares / count) : std::nan("");
}

// Where two cracks cross, every subset both cut holds parts that move apart
// by either jump, which no single line explains: each crack's fits stop short
// of the other's by half a window over the sine of the angle between them, and
// more where the other's jump spoils the starts. There the parts are measured
// by themselves, so one line traces each crack through the crossing, and it
// carries that crack's own jump. At 39 degrees the ends of the two lines used
// to be joined round the corner and then cut apart, and the line points beside
// the other crack took its jump as well. At 25 degrees the parts beside the
// other crack grow thin, so the hole there is only narrowed (to some 40 px of
// 300 at 31 px windows), but each crack is still one line: round the corner,
// each line used to trace half of one crack and half of the other.
TEST(RuptureSubpixel, TracesEachOfTwoCrossingCracksThroughTheCrossing) {
    const auto opening = [](double angle, double length) {
        const double a = angle * kPi / 180.0;
        return testing::Vec2{length * std::sin(a), length * std::cos(a)};
    };
    testing::CrackPairPlan wide;
    wide.name = "45 degrees";
    wide.size = 320;
    wide.angle = 20.0;
    wide.cracks = {{0.0, opening(20.0, 1.0)}, {10.0, opening(65.0, 0.8), std::numeric_limits<double>::infinity(), 65.0}};
    testing::CrackPairPlan narrow = wide;
    narrow.name = "39 degrees";
    narrow.angle = 128.9;
    narrow.cracks = {{0.0, {0.25, 0.035}}, {8.0, {0.2, 1.12}, std::numeric_limits<double>::infinity(), 89.3}};
    testing::CrackPairPlan shallow = wide;
    shallow.name = "25 degrees";
    shallow.angle = 14.0;
    shallow.cracks = {{0.0, opening(44.0, 0.9)}, {6.0, opening(-11.0, 0.7), std::numeric_limits<double>::infinity(), 39.0}};
    for (const testing::CrackPairPlan& plan : {wide, narrow, shallow}) {
        const testing::CrackPair pair = testing::makeCrackPair(plan);
        for (int window : {21, 31}) {
            SCOPED_TRACE(plan.name + ", " + std::to_string(window) + " px");
            const TracedPair t = traceAt(pair, window);
            ASSERT_TRUE(t.e.ok) << t.e.error;
            const bool thin = plan.name == shallow.name;
            for (size_t k : {0u, 1u}) {
                EXPECT_GE(tracedShare(t, k), thin ? 0.9 : 0.95) << "crack " << k;
                EXPECT_LT(bestLineJumpRms(t, k), thin ? 0.07 : 0.05) << "crack " << k;
            }
        }
    }
}

// Two cracks of a random draw cross at 22 and 111 degrees, opening by 1.8 and
// 1.3 px. At 61 px windows the kept fits beside either line whose subsets the
// other crack cuts fitted one line to three or four parts, and within 40 px of
// the crossing the maps showed openings up to 0.85 px off their crack's (0.76
// with the cubic B-spline), a hundred of them by more than 0.2 px. Each is
// measured by parts across its own crack or left empty: every opening shown
// there is its crack's within 0.3 px, every point faces its crack's way, and
// each crack is still one line through the crossing.
class CrossingOpenings : public ::testing::TestWithParam<Interpolated> {};

TEST_P(CrossingOpenings, ShowsEachCracksOwnOpeningBesideACrossing) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(3106);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Crossing);
    const testing::CrackPair pair = testing::makeCrackPair(drawn.plan);
    const testing::Vec2 n0 = pair.normal(0), n1 = pair.normal(1);
    const double c = 0.5 * drawn.plan.size, o0 = drawn.plan.cracks[0].offset, o1 = drawn.plan.cracks[1].offset;
    const double det = n0[0] * n1[1] - n0[1] * n1[0];
    const testing::Vec2 crossing{c + (o0 * n1[1] - o1 * n0[1]) / det, c + (n0[0] * o1 - n1[0] * o0) / det};
    const TracedPair t = traceAt(pair, 61, 6, GetParam().interpolation);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    const auto& f = t.e.fracture.fields;
    int near = 0, facing[2][2] = {{0, 0}, {0, 0}};
    for (int i = 0; i < t.grid.count(); ++i) {
        if (!hasCrack(t.e.fracture, i)) continue;
        const double a = f[FractureResult::CrackAngle][i] * kPi / 180.0;
        // The crack whose line the point's turns least from.
        const size_t k = std::abs(std::sin(a) * n0[0] + std::cos(a) * n0[1]) >=
                                 std::abs(std::sin(a) * n1[0] + std::cos(a) * n1[1])
                             ? 0
                             : 1;
        const testing::Vec2 n = pair.normal(k), truth = drawn.plan.cracks[k].jump;
        const double sign = std::sin(a) * n[0] + std::cos(a) * n[1] < 0.0 ? -1.0 : 1.0;
        ++facing[k][sign > 0.0];
        if (std::hypot(t.grid.x(i) - crossing[0], t.grid.y(i) - crossing[1]) > 40.0) continue;
        ++near;
        EXPECT_LT(std::hypot(f[FractureResult::OpeningX][i] - sign * truth[0],
                             f[FractureResult::OpeningY][i] - sign * truth[1]),
                  0.3)
            << "crack " << k << " at " << t.grid.x(i) << ", " << t.grid.y(i);
    }
    EXPECT_GT(near, 200);
    for (size_t k : {0u, 1u}) EXPECT_EQ(std::min(facing[k][0], facing[k][1]), 0) << "crack " << k;
    EXPECT_GE(tracedShare(t, 0), 0.95);
    EXPECT_GE(tracedShare(t, 1), 0.95);
}

INSTANTIATE_TEST_SUITE_P(RuptureSubpixel, CrossingOpenings,
                         ::testing::Values(Interpolated{InterpolationType::Bilinear, "Bilinear"},
                                           Interpolated{InterpolationType::CubicBSpline, "CubicBSpline"}));

// Two faint parallel cracks 100 px apart (0.3 and 0.25 px on 3 px spots of a
// grey spread of 20 under 3 grey of noise) at 61 px windows: single fits
// beside one of them place their lines well off it, towards the other, and
// the lines drawn without a minimum jump joined such fits, in pieces of one
// or two, into a third line of eight points, most of them off both cracks.
// Each crack gets its line and nothing else is drawn.
TEST(RuptureSubpixel, DrawsNothingBetweenTwoFaintParallelCracks) {
    const auto opening = [](double length, double turn) {
        const double a = 10.0 * kPi / 180.0, t = turn * kPi / 180.0;
        return testing::Vec2{length * (std::sin(a) * std::cos(t) - std::cos(a) * std::sin(t)),
                             length * (std::sin(a) * std::sin(t) + std::cos(a) * std::cos(t))};
    };
    testing::CrackPairPlan plan;
    plan.name = "faint parallel100";
    plan.angle = 10.0;
    plan.seed = 5;
    plan.noise = 3.0;
    plan.spotRadius = 3.0;
    plan.greySd = 20.0;
    plan.base = testing::translationField(0.27, -0.36);
    plan.cracks = {{-50.0, opening(0.3, 20.0)}, {50.0, opening(0.25, -30.0)}};
    const TracedPair t = traceAt(plan, 61);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    EXPECT_EQ(t.lines.lineCount(), 2u);
    for (size_t l = 0; l < t.lines.lineCount(); ++l) {
        int on = 0;
        const std::vector<testing::Vec2> points = linePixels(t, l);
        for (const testing::Vec2& p : points)
            on += std::min(std::abs(t.pair.distance(0, p[0], p[1])), std::abs(t.pair.distance(1, p[0], p[1]))) <= 4.0;
        EXPECT_GE(2 * on, int(points.size())) << "line " << l << " of " << points.size() << " points";
    }
    for (size_t k : {0u, 1u}) EXPECT_GE(tracedShare(t, k), 0.9) << "crack " << k;
}

// No point of the pair is flagged, and no line drawn, at any of `windows`
// (`reach` as traceAt takes it).
void expectNoCrack(const testing::CrackPairPlan& plan, std::initializer_list<int> windows, int reach = 3) {
    const testing::CrackPair pair = testing::makeCrackPair(plan);
    for (const int window : windows) {
        SCOPED_TRACE(std::to_string(window) + " px");
        const TracedPair t = traceAt(pair, window, reach);
        ASSERT_TRUE(t.e.ok) << t.e.error;
        int flagged = 0;
        for (int i = 0; i < t.grid.count(); ++i) flagged += hasCrack(t.e.fracture, i);
        EXPECT_EQ(flagged, 0);
        EXPECT_EQ(t.lines.lineCount(), 0u);
    }
}

// A strain that changes abruptly along a line, as where a crack tip's field
// fades out, bends the field by a tenth of a pixel within a 61 px subset, and
// a line at the subset's edge imitates that with a jump of about 0.2 px; but
// no subset the line runs through fits it as a jump, so no crack is kept.
TEST(RuptureSubpixel, TakesNoStrainStepForACrack) {
    testing::CrackPairPlan plan;
    plan.name = "strain steps";
    plan.size = 256;
    // Across the crack-free field v rises by 1 px over 64 px: a strain step of
    // 1/64 at x = 96 and another, back to none, at x = 160.
    plan.base = [](double x, double) { return testing::Vec2{0.0, std::clamp((x - 96.0) / 64.0, 0.0, 1.0)}; };
    expectNoCrack(plan, {41, 61});
}

// A kept fit whose line turns from what its neighbours on the same crack agree
// on, and whose jump strays from theirs, holds no displacement; a fit that only
// turns, or only strays, or has too few neighbours to judge it, keeps its own.
TEST(RuptureSubpixel, DistrustsAFitItsCracksNeighboursContradict) {
    using namespace detail;
    const auto fit = [](double angle, double jx, double jy) {
        std::vector<float> r(kResultFloats, 0.0f);
        r[kResultAngle] = float(angle);
        r[kResultJumpX] = float(jx);
        r[kResultJumpY] = float(jy);
        return r;
    };
    // Neighbours as fitted beside a 0.75 px opening at 10 degrees and 21 px windows.
    const std::vector<std::vector<float>> crack = {fit(18.5, -0.09, 1.09), fit(10.8, -0.19, 0.88),
                                                   fit(10.5, -0.17, 0.75), fit(11.7, -0.16, 0.74),
                                                   fit(12.3, -0.18, 0.73)};
    std::vector<const float*> witnesses;
    for (const auto& w : crack) witnesses.push_back(w.data());
    EXPECT_TRUE(contradictedFit(fit(19.7, -0.21, 1.25).data(), witnesses));
    EXPECT_FALSE(contradictedFit(fit(11.0, -0.17, 0.78).data(), witnesses)) << "agrees";
    EXPECT_FALSE(contradictedFit(fit(19.7, -0.17, 0.78).data(), witnesses)) << "only turns";
    EXPECT_FALSE(contradictedFit(fit(11.0, -0.21, 1.25).data(), witnesses)) << "only strays";
    const std::vector<const float*> two(witnesses.begin() + 1, witnesses.begin() + 3);
    EXPECT_FALSE(contradictedFit(fit(19.7, -0.21, 1.25).data(), two)) << "too few to judge";

    // Near +-90 degrees neighbours describe the same line with opposite
    // normals, and so opposite jumps.
    const std::vector<std::vector<float>> steep = {fit(-89.0, 0.0, -0.8), fit(88.5, 0.0, 0.8), fit(-88.0, 0.0, -0.8),
                                                   fit(89.5, 0.0, 0.8)};
    witnesses.clear();
    for (const auto& w : steep) witnesses.push_back(w.data());
    EXPECT_FALSE(contradictedFit(fit(89.0, 0.0, 0.8).data(), witnesses));
    EXPECT_FALSE(contradictedFit(fit(-89.0, 0.0, -0.8).data(), witnesses));
    EXPECT_TRUE(contradictedFit(fit(80.0, 0.3, 1.3).data(), witnesses));
}

// At 21 px windows a line that clips a subset's corner by a pixel or two,
// where an opening's dark gap fills the corner, shifts the continuous fit by
// 0.1 to 0.2 px: such points hold no value rather than that one.
TEST(RuptureSubpixel, LeavesNoSmearedPointBesideOpeningsAtTheNarrowestWindow) {
    testing::CrackPairPlan plan;
    plan.name = "parallel openings";
    plan.size = 256;
    plan.angle = 10.0;
    const auto opening = [](double length, double turn) {
        const double a = (10.0 + turn) * kPi / 180.0;
        return testing::Vec2{length * std::sin(a), length * std::cos(a)};
    };
    plan.cracks = {{-30.0, opening(0.8, 20.0)}, {30.0, opening(0.6, -30.0)}};
    plan.base = testing::translationField(0.27, -0.36);
    const TracedPair t = traceAt(plan, 21);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    expectSidesOrNothing(t, 21);
}

// The window's 14 degree crack, its lower side moving (0.6, 1.6) px, on fine
// bright spots (sigma 1.4 px) on a dark ground with a black gap.
testing::CrackPairPlan fineSpecklePlan() {
    testing::CrackPairPlan plan;
    plan.name = "fine bright spots";
    plan.size = 384;
    plan.angle = 14.0;
    plan.cracks = {{0.3, {0.6, 1.6}}};
    plan.coverage = 0.5;
    plan.greyMean = 30.0;
    plan.greySd = 45.0;
    plan.gapGrey = 0.0;
    plan.spotRadius = 1.4;
    plan.brightShare = 1.0;
    return plan;
}

// Sparse fine spots (1.4 px bright on a dark ground, or 1.2 px dark on a
// bright one), the brightest clipped, and an opening's black gap: where the
// lower side moves by (0.6, 1.6) px, bilinear interpolation of so fine a
// speckle leaves residuals many times the noise that the still side leaves,
// and a fit whose subset the line splits leaves a mix of both. The crack is
// still traced end to end by one line, and beyond the 2 px either side of it
// that the fits leave out, at least three points in four of each side whose
// subset it crosses hold their side's displacement within 0.05 px; with a
// cubic B-spline, which reads fine speckle without bilinear's bias, within
// 0.03 px.
struct FineSpeckle {
    const char* name;
    double radius, brightShare;
    InterpolationType interpolation;
    double tolerance;
};

void PrintTo(const FineSpeckle& speckle, std::ostream* out) { *out << speckle.name; }

class FineSpeckleCrack : public ::testing::TestWithParam<FineSpeckle> {};

TEST_P(FineSpeckleCrack, TracesACrackOnFineSpeckleAndMeasuresBothSides) {
    const FineSpeckle& speckle = GetParam();
    testing::CrackPairPlan plan = fineSpecklePlan();
    plan.name = speckle.name;
    plan.spotRadius = speckle.radius;
    plan.brightShare = speckle.brightShare;
    const testing::CrackPair pair = testing::makeCrackPair(plan);
    for (const int window : {21, 31, 61}) {
        SCOPED_TRACE(std::to_string(window) + " px");
        const TracedPair t = traceAt(pair, window, 3, speckle.interpolation);
        ASSERT_TRUE(t.e.ok) << t.e.error;
        EXPECT_EQ(t.lines.lineCount(), 1u);
        EXPECT_GE(tracedShare(t, 0), 0.95);
        // Points whose subset the line crosses, not only clips at a corner.
        const double reach = window / 2;
        int cut[2] = {0, 0}, right[2] = {0, 0};
        for (int i = 0; i < t.grid.count(); ++i) {
            const double d = t.pair.distance(0, t.grid.x(i), t.grid.y(i));
            if (std::abs(d) <= 2.0 || std::abs(d) >= reach) continue;
            const testing::Vec2 truth = t.pair.displacement(t.grid.x(i), t.grid.y(i));
            const int side = d > 0.0;
            ++cut[side];
            right[side] += std::hypot(t.e.out.dispX[i] - truth[0], t.e.out.dispY[i] - truth[1]) <= speckle.tolerance;
        }
        for (const int side : {0, 1})
            EXPECT_GE(right[side], 0.75 * cut[side]) << "side " << side << ": " << right[side] << " of " << cut[side];
    }
}

INSTANTIATE_TEST_SUITE_P(
    RuptureSubpixel, FineSpeckleCrack,
    ::testing::Values(FineSpeckle{"BrightSpots", 1.4, 1.0, InterpolationType::Bilinear, 0.05},
                      FineSpeckle{"DarkSpots", 1.2, 0.0, InterpolationType::Bilinear, 0.05},
                      FineSpeckle{"BrightSpotsBSpline", 1.4, 1.0, InterpolationType::CubicBSpline, 0.03}));

// A point whose subset the crack only clips at its edge keeps no enriched fit:
// the strip beyond the line is too thin for a side. It is measured on its own
// side of the line its neighbours' fits found, not left empty: the maps show
// each side up to the crack, with no empty band half a window out. So it is
// with the B-splines too (within 0.03 px), whether the deformed image is held
// whole or read a strip at a time.
TEST(RuptureSubpixel, MeasuresThePointsWhoseSubsetTheCrackOnlyClips) {
    const testing::CrackPairPlan plan = fineSpecklePlan();
    const testing::CrackPair pair = testing::makeCrackPair(plan);
    const double a = plan.angle * kPi / 180.0;
    for (const auto& [window, interpolation, tolerance, inRows] :
         {std::tuple{31, InterpolationType::Bilinear, 0.05, false},
          std::tuple{61, InterpolationType::Bilinear, 0.05, false},
          std::tuple{31, InterpolationType::CubicBSpline, 0.03, false},
          std::tuple{31, InterpolationType::CubicBSpline, 0.03, true},
          std::tuple{61, InterpolationType::QuarticBSpline, 0.03, true}}) {
        SCOPED_TRACE(std::to_string(window) + " px, interpolation " + std::to_string(int(interpolation)) +
                     (inRows ? ", read in rows" : ""));
        const TracedPair t = traceAt(pair, window, 3, interpolation, inRows);
        ASSERT_TRUE(t.e.ok) << t.e.error;
        // From 4 px inside the half window to where the subset's corner reaches.
        const double reach = window / 2 * (std::abs(std::sin(a)) + std::abs(std::cos(a)));
        int clipped[2] = {0, 0}, right[2] = {0, 0}, wrong = 0;
        for (int i = 0; i < t.grid.count(); ++i) {
            const double d = t.pair.distance(0, t.grid.x(i), t.grid.y(i));
            if (std::abs(d) < window / 2 - 4 || std::abs(d) >= reach) continue;
            const testing::Vec2 truth = t.pair.displacement(t.grid.x(i), t.grid.y(i));
            const double error = std::hypot(t.e.out.dispX[i] - truth[0], t.e.out.dispY[i] - truth[1]);
            const int side = d > 0.0;
            ++clipped[side];
            right[side] += error <= tolerance;
            wrong += error > 0.1;
        }
        for (const int side : {0, 1})
            EXPECT_GE(right[side], 0.7 * clipped[side]) << "side " << side << ": " << right[side] << " of " << clipped[side];
        EXPECT_EQ(wrong, 0);
    }
}

// The smooth pairs the crack benchmark scores (a wave of 64 px period, one of
// 128 px, two strain steps, an affine field) show no crack at 21 or 31 px windows either, where
// plausible fits abound but no significant crack starts.
TEST(RuptureSubpixel, FlagsNoPointOfASmoothPairAtNarrowWindows) {
    for (testing::CrackPairPlan plan : testing::crackPairCatalogue()) {
        if (!plan.cracks.empty()) continue;
        plan.size = 256;
        SCOPED_TRACE(plan.name);
        expectNoCrack(plan, {21, 31});
    }
}

// A crack-free field, affine or smoothly curved, keeps the first pass exactly
// and has no crack anywhere, with or without twinning, whatever the
// interpolation; a wave of 64 px period bends the field within a window as
// much as a jump of a few tenths would, and one of 96 px period bends the
// outermost points away from the field inside as a crack beyond them would.
TEST(RuptureSubpixel, ReportsNoCrackInCrackFreeFields) {
    const testing::DisplacementField fields[] = {
        testing::affineField({0.004, -0.002, 0.003, -0.001}, {64.0, 64.0}, {1.4, -0.7}),
        testing::sinusoidField({0.8, -0.6}, 96.0, 0.7),
        testing::sinusoidField({0.0, 0.5}, 64.0),
    };
    for (const InterpolationType interpolation :
         {InterpolationType::Bicubic, InterpolationType::Bilinear, InterpolationType::CubicBSpline})
        for (const testing::DisplacementField& u : fields) {
            const testing::ImagePair pair = renderSmooth(u);
            const PixelDisplacementResult first = firstPass(pair, u, interpolation);
            for (const bool twinning : {false, true}) {
                SCOPED_TRACE(std::to_string(int(interpolation)) + (twinning ? ", twinning" : ""));
                const Enriched e = enrich(pair, first, ruptureParams(twinning, interpolation));
                ASSERT_TRUE(e.ok) << e.error;
                for (int i = 0; i < grid().count(); ++i) ASSERT_FALSE(hasCrack(e.fracture, i)) << "point " << i;
                expectContinuousWhereNoCrack(e, first);
            }
        }
}

// A crack between the grid's outermost column and the image's edge has no grid
// point beyond it, so no straddle sees it; the outermost points, whose subsets
// it cuts, must still hold their own side's displacement or none, never the
// continuous fit that smears the jump, and most of them show the crack. Each
// edge in turn: 8 px from it at 25 px windows, the outermost points lie 7.5 px
// inside the crack.
TEST(RuptureSubpixel, LeavesNoSmearedPointBesideACrackAlongTheImagesEdge) {
    struct Edge {
        const char* name;
        double angle, offset;
        testing::Vec2 jump;
    };
    // Offsets along the normal (sin a, cos a) from the centre of a 256 px pair,
    // whose edges lie at -0.5 and 255.5.
    for (const Edge& edge :
         {Edge{"left", 90.0, 7.5 - 128.0, {0.7, 0.4}}, Edge{"bottom", 0.0, 247.5 - 128.0, {-0.5, 0.8}}}) {
        SCOPED_TRACE(edge.name);
        testing::CrackPairPlan plan;
        plan.name = edge.name;
        plan.size = 256;
        plan.angle = edge.angle;
        plan.cracks = {{edge.offset, edge.jump}};
        plan.base = testing::translationField(0.27, -0.36);
        const TracedPair t = traceAt(plan, 25);
        ASSERT_TRUE(t.e.ok) << t.e.error;
        int cut = 0, smeared = 0, outermost = 0, flagged = 0;
        for (int i = 0; i < t.grid.count(); ++i) {
            const double d = std::abs(t.pair.distance(0, t.grid.x(i), t.grid.y(i)));
            if (d >= 12.0) continue;
            ++cut;
            outermost += d < 9.0;
            flagged += d < 9.0 && hasCrack(t.e.fracture, i);
            const testing::Vec2 truth = t.pair.displacement(t.grid.x(i), t.grid.y(i));
            smeared += std::hypot(t.e.out.dispX[i] - truth[0], t.e.out.dispY[i] - truth[1]) > 0.05;
        }
        EXPECT_GT(cut, 40);
        EXPECT_EQ(smeared, 0) << "of " << cut << " points the crack cuts";
        EXPECT_GE(flagged * 2, outermost) << "the crack is shown along most of the edge";
    }
}

// The points whose subsets the first crack cuts, beyond 2 px of it: how many,
// and how many hold a value, whose error against their side's displacement
// `each` is given.
template <typename Each>
std::pair<int, int> forHeldCutPoints(const TracedPair& t, int window, Each each) {
    int cut = 0, held = 0;
    for (int i = 0; i < t.grid.count(); ++i) {
        const double d = std::abs(t.pair.distance(0, t.grid.x(i), t.grid.y(i)));
        if (d > window / 2 || d <= 2.0) continue;
        ++cut;
        if (!std::isfinite(t.e.out.dispX[i]) || !std::isfinite(t.e.out.dispY[i])) continue;
        ++held;
        const testing::Vec2 truth = t.pair.displacement(t.grid.x(i), t.grid.y(i));
        each(testing::Vec2{t.e.out.dispX[i] - truth[0], t.e.out.dispY[i] - truth[1]});
    }
    return {cut, held};
}

// The held cut points' mean error along `jump`, with forHeldCutPoints' counts.
struct ErrorAlongJump {
    int cut = 0, held = 0;
    double mean = 0.0;
};

ErrorAlongJump errorAlongJump(const TracedPair& t, int window, testing::Vec2 jump) {
    const double size = std::hypot(jump[0], jump[1]);
    double sum = 0.0;
    const auto [cut, held] = forHeldCutPoints(t, window, [&](testing::Vec2 error) {
        sum += (error[0] * jump[0] + error[1] * jump[1]) / size;
    });
    return {cut, held, held > 0 ? sum / held : 0.0};
}

// Cracks beyond the grid's outermost points that scatter the subsets they cut
// rather than pull them one way. Draw 163: 6 px from the top edge, sliding and
// opening by 2 px on fine contrast with little noise, it cuts the outermost
// subsets by a strip a pixel deep, and its dark gap moved their continuous
// fits by up to 0.17 px either way. Draws 185 and 182: 9 and 8 px from an
// edge, openings of 1 px on 2.8 and 2.7 px spots. The line's median departure
// stays where it was, and the gradients' noise hides single points; the strip
// shows in the subsets' halves towards the edge matching far worse than their
// halves away. Measured again short of the strip, or left empty, no cut point
// stays off by more than 0.05 px at 21 or 31 px windows (34 of 120 and 11 of
// 118 on draw 163, 36 of 107 on 185 and 12 of 118 on 182 had been).
struct BorderRead {
    int window;
    InterpolationType interpolation;
    bool inRows;
};

struct ScatteringDraw {
    std::uint64_t seed;
    std::vector<BorderRead> reads;
};

void PrintTo(const ScatteringDraw& draw, std::ostream* out) { *out << "seed" << draw.seed; }

class ScatteringBorderCrack : public ::testing::TestWithParam<ScatteringDraw> {};

TEST_P(ScatteringBorderCrack, MeasuresThePointsAScatteringCrackBesideTheEdgeCuts) {
    const ScatteringDraw& draw = GetParam();
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(draw.seed);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Border);
    const testing::CrackPair pair = testing::makeCrackPair(drawn.plan);
    // Bilinear traces of the images held whole, by window, for the reads in rows to compare with.
    std::map<int, TracedPair> whole;
    for (const BorderRead& read : draw.reads) {
        const int window = read.window;
        const bool bilinear = read.interpolation == InterpolationType::Bilinear;
        SCOPED_TRACE(std::to_string(window) + " px" + (bilinear ? "" : ", B-spline") +
                     (read.inRows ? ", read in rows" : ""));
        // The outermost subsets start 6 px from the edge, as the benchmark's draws lay them out.
        const TracedPair t = traceAt(pair, window, 6, read.interpolation, read.inRows);
        ASSERT_TRUE(t.e.ok) << t.e.error;
        int off = 0;
        const auto [cut, held] = forHeldCutPoints(t, window, [&](testing::Vec2 error) {
            off += std::hypot(error[0], error[1]) > 0.05;
        });
        EXPECT_GT(cut, 100);
        EXPECT_GE(held * 3, cut * 2) << "most of them hold a value";
        EXPECT_EQ(off, 0) << off << " of " << cut << " off by more than 0.05 px";
        if (bilinear && !read.inRows) whole.emplace(window, t);
        if (bilinear && read.inRows) {
            // The strip along the edge is read once rather than per subset, and reads the same pixels.
            ASSERT_TRUE(whole.contains(window)) << "the reads list the whole images' trace first";
            const TracedPair& w = whole.at(window);
            ASSERT_EQ(w.e.out.dispX.size(), t.e.out.dispX.size());
            int differ = 0;
            for (size_t i = 0; i < t.e.out.dispX.size(); ++i)
                differ += std::bit_cast<uint32_t>(w.e.out.dispX[i]) != std::bit_cast<uint32_t>(t.e.out.dispX[i]) ||
                          std::bit_cast<uint32_t>(w.e.out.dispY[i]) != std::bit_cast<uint32_t>(t.e.out.dispY[i]);
            EXPECT_EQ(differ, 0) << "points whose value depends on how the images were read";
        }
    }
}

// Seeds one past the draws' numbers above.
INSTANTIATE_TEST_SUITE_P(
    RuptureSubpixel, ScatteringBorderCrack,
    ::testing::Values(ScatteringDraw{164,
                                     {{21, InterpolationType::Bilinear, false},
                                      {31, InterpolationType::Bilinear, false},
                                      {21, InterpolationType::Bilinear, true}}},
                      ScatteringDraw{186,
                                     {{31, InterpolationType::Bilinear, false},
                                      {31, InterpolationType::CubicBSpline, true}}},
                      ScatteringDraw{183, {{31, InterpolationType::Bilinear, false}}}));

// Draw 39: a crack 19 px from the bottom edge, opening by 0.14 px, its gap dark
// under bright coarse spots with next to no noise, lies 2 px beyond the
// outermost points at 21 px windows. The two outermost lines are found cut;
// the third line's subsets reach a pixel past the crack, and its dark gap moved
// their continuous fits by up to 0.12 px while their departures from the field
// inside stayed within the bar: 37 of the 240 cut points were off by more than
// 0.05 px. Those measured again on their half away from the edge, where the
// whole subset matches far worse, leave fewer than a tenth of them off.
TEST(RuptureSubpixel, MeasuresAgainThePointsADarkGapBeyondTheOutermostLinesReaches) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(39);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Border);
    const TracedPair t = traceAt(drawn.plan, 21, 6);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    int off = 0;
    const auto [cut, held] = forHeldCutPoints(t, 21, [&](testing::Vec2 error) {
        off += std::hypot(error[0], error[1]) > 0.05;
    });
    ASSERT_GT(cut, 200);
    EXPECT_GE(held * 10, cut * 9) << "nearly all of them hold a value";
    EXPECT_LT(off * 10, cut) << off << " of " << cut << " off by more than 0.05 px";
}

// A sliding crack 19 px from the edge on coarse, faint, noisy speckle (grey
// standard deviation 14, noise 1.8): the strip beyond it pulled the outermost
// points along the slip by 0.05 to 0.08 px, below the scatter of any single
// point's departure from the field inside, and the half-subset measurement
// that should have mended them carried a bias of its own as large, from the
// deformed image's interpolated noise. The pull now shows in the median along
// each line of points, and the halves measure without that bias: the cut
// points hold their side's displacement, off along the slip by no more than
// the first pass is off anywhere; with a cubic B-spline as with bilinear
// interpolation.
TEST(RuptureSubpixel, MendsTheFaintPullOfASlidingCrackBeyondTheOutermostPoints) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(175);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Border);
    const testing::CrackPair pair = testing::makeCrackPair(drawn.plan);
    for (const auto& [window, interpolation] : {std::pair{31, InterpolationType::Bilinear},
                                                std::pair{61, InterpolationType::Bilinear},
                                                std::pair{61, InterpolationType::CubicBSpline}}) {
        SCOPED_TRACE(std::to_string(window) +
                     (interpolation == InterpolationType::Bilinear ? " px, bilinear" : " px, B-spline"));
        const TracedPair t = traceAt(pair, window, 6, interpolation);
        ASSERT_TRUE(t.e.ok) << t.e.error;
        const ErrorAlongJump along = errorAlongJump(t, window, drawn.plan.cracks[0].jump);
        ASSERT_GT(along.cut, 200);
        EXPECT_GE(along.held * 4, along.cut * 3) << "most of them hold a value";
        if (along.held > 0) {
            EXPECT_LT(std::abs(along.mean), 0.03) << "mean error along the slip over " << along.held << " points";
        }
    }
}

// A crack 10 px from the edge, opening by 0.8 px across faint, noisy speckle
// (grey standard deviation 31, noise 3.7), 2 px inside the outermost points'
// 21 px subsets: its strip pulled them by 0.09 px along the jump, at two and a
// half standard deviations of the median departure from the field
// extrapolated from inside, and they kept that smear. Their step to the next
// column shows it clearly; the column is then measured on its halves.
TEST(RuptureSubpixel, MendsABorderCrackPullThatOnlyTheStepToTheNextLineShows) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(185);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Border);
    const TracedPair t = traceAt(drawn.plan, 21, 6);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    const ErrorAlongJump along = errorAlongJump(t, 21, drawn.plan.cracks[0].jump);
    ASSERT_GT(along.cut, 100);
    EXPECT_GE(along.held * 4, along.cut * 3) << "most of them hold a value";
    if (along.held > 0) {
        EXPECT_LT(std::abs(along.mean), 0.03) << "mean error along the jump over " << along.held << " points";
    }
}

// Draw 52: a crack 14 px from the right edge, opening by 0.29 px on faint
// speckle with next to no noise, cuts a 4 px strip off the outermost column's
// 61 px subsets and makes no candidate anywhere inside the grid. The edges
// were judged only after the candidates' fits, so with none the column kept
// its smear: 27 of its points off by 0.03 to 0.05 px.
TEST(RuptureSubpixel, JudgesTheEdgesOfAPairWithNoCandidateInside) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(53);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Border);
    const TracedPair t = traceAt(drawn.plan, 61, 6, InterpolationType::CubicBSpline);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    int off = 0;
    const auto [cut, held] = forHeldCutPoints(t, 61, [&](testing::Vec2 error) {
        off += std::hypot(error[0], error[1]) > 0.03;
    });
    ASSERT_GT(cut, 100);
    EXPECT_GE(held * 4, cut * 3) << "most of them hold a value";
    EXPECT_EQ(off, 0) << off << " of " << cut << " off by more than 0.03 px";
}

// Cracks 5 to 20 px from an edge, beyond the grid's outermost points at 61 px
// windows, whose cut points were mostly left empty though their own side was
// there to measure. Seed 73: a dark gap 7 px from the left edge, on faint
// speckle (grey standard deviation 11), pulled the outermost subsets' whole
// correlation under the bar, so the first pass left 82 of the 110 cut points
// without a value and nothing measured them again: 7 of 78 held one. Seed 96:
// 15 px from the right edge, the crack's fits beyond the grid were kept, and
// the points its line cuts for 64 px past them were emptied, even those just
// measured on their own side: 117 of 220 held a value. Now at least three
// quarters of them hold their side's displacement, none further off than the
// tolerance.
TEST(RuptureSubpixel, MeasuresThePointsABorderCrackCutsOnTheirOwnSide) {
    for (const int seed : {73, 96}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const testing::RandomCrackPlan drawn = testing::randomCrackPlan(uint64_t(seed));
        ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Border);
        const TracedPair t = traceAt(drawn.plan, 61, 6);
        ASSERT_TRUE(t.e.ok) << t.e.error;
        int off = 0;
        const auto [cut, held] = forHeldCutPoints(t, 61, [&](testing::Vec2 error) {
            off += std::hypot(error[0], error[1]) > 0.05;
        });
        ASSERT_GT(cut, 60);
        EXPECT_GE(held * 4, cut * 3) << held << " of " << cut << " hold a value";
        EXPECT_EQ(off, 0) << off << " of " << cut << " off by more than 0.05 px";
    }
}

// An outermost point whose own faint fit puts a line beyond the grid, beside a
// kept crack that runs between it and the inner pair its field is extrapolated
// from, departs from that pair by the jump. It was measured again on its half
// away from the edge, started at the pair's slope and judged by the pair's
// field, both the far side's, and held that half: a first-column point 23 px
// from a nearly upright crack whose moving side turns by 0.4 degrees (the jump
// growing from 0.3 to 2 px along it) 0.40 px off, and a first-row point 18 px
// from a crack along the top edge 0.27 px off, where the first pass had both
// right. Every point beyond 2 px of the crack and within two windows of it
// holds its side's displacement within 0.1 px, or none.
TEST(RuptureSubpixel, JudgesNoOutermostPointByTheFieldAcrossAKeptCrack) {
    const auto turned = [](const char* name, double angle, double offset, testing::Vec2 jump, double turn,
                           double turnAt, std::uint64_t seed) {
        testing::CrackPairPlan plan;
        plan.name = name;
        plan.size = 256;
        plan.angle = angle;
        testing::CrackSpec crack;
        crack.offset = offset;
        crack.jump = jump;
        crack.turn = turn;
        crack.turnAt = turnAt;
        plan.cracks = {crack};
        plan.minusMoves = true;
        plan.brightShare = 1.0;
        plan.seed = seed;
        plan.base = testing::translationField(0.27, -0.36);
        return plan;
    };
    testing::CrackPairPlan upright = turned("upright, left", 88.0, -85.14, {0.29, 0.31}, 0.4, 128.0, 697);
    upright.spotRadius = 3.0;
    upright.greySd = 60.0;
    testing::CrackPairPlan along = turned("along the top", 180.0, 91.01, {0.1, -0.4}, 0.2, 143.0, 508);
    along.spotRadius = 2.5;
    for (const auto& [plan, reach] : {std::pair{upright, 6}, std::pair{along, 4}}) {
        SCOPED_TRACE(plan.name);
        const TracedPair t = traceAt(plan, 31, reach);
        ASSERT_TRUE(t.e.ok) << t.e.error;
        int measured = 0;
        for (int i = 0; i < t.grid.count(); ++i) {
            const double d = std::abs(t.pair.distance(0, t.grid.x(i), t.grid.y(i)));
            if (d <= 2.0 || d > 62.0 || std::isnan(t.e.out.dispX[i])) continue;
            ++measured;
            const testing::Vec2 truth = t.pair.displacement(t.grid.x(i), t.grid.y(i));
            EXPECT_LT(std::hypot(t.e.out.dispX[i] - truth[0], t.e.out.dispY[i] - truth[1]), 0.1)
                << "point " << i % t.grid.gridWidth << ", " << i / t.grid.gridWidth << " at " << d
                << " px from the crack";
        }
        EXPECT_GT(measured, 300);
    }
}

// A crack 10 px from the top edge, sliding by 0.8 px along it, cuts a strip of
// 3.5 px off the first row's 61 px subsets. Where the first row's own faint
// fits put a jump beyond the grid but no crack kept them, its points were
// emptied without being measured at all (7 of them). Away from the corners,
// where the half away from the side edge leaves too little of a subset
// short of the strip to measure, the first two rows hold their own side's
// displacement.
TEST(RuptureSubpixel, MeasuresTheOutermostRowsBesideACrackAlongTheTopEdge) {
    testing::CrackPairPlan plan;
    plan.name = "top edge";
    plan.size = 512;
    plan.cracks = {{9.5 - 256.0, {0.8, 0.3}}}; // the line at y = 9.5, the edge at -0.5
    plan.base = testing::translationField(0.27, -0.36);
    const TracedPair t = traceAt(plan, 61, 6);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    const int corner = 61 / 2 / t.grid.params.stepX + 1;
    int empty = 0, off = 0, points = 0;
    for (int i = 0; i < 2 * t.grid.gridWidth; ++i) {
        const int column = i % t.grid.gridWidth;
        if (column < corner || column >= t.grid.gridWidth - corner) continue;
        ++points;
        if (!std::isfinite(t.e.out.dispX[i]) || !std::isfinite(t.e.out.dispY[i])) {
            ++empty;
            continue;
        }
        const testing::Vec2 truth = t.pair.displacement(t.grid.x(i), t.grid.y(i));
        off += std::hypot(t.e.out.dispX[i] - truth[0], t.e.out.dispY[i] - truth[1]) > 0.05;
    }
    EXPECT_EQ(empty, 0) << "of " << points << " points";
    EXPECT_EQ(off, 0) << "of " << points << " points";
}

// A random draw's faint crack (0.29 px) runs near vertical 14 px inside the
// right edge, beyond the last column: those points' own faint fits put its
// line 9 px out, and the crack stage keeps none. Each is measured on part of
// its subset; at the bottom corner the half away from the right edge and the
// bottom one left a quarter, too little, and the last three were emptied.
// The part on the point's side of its fit's line holds them to the corner.
TEST(RuptureSubpixel, MeasuresAFaintBorderCracksPointsOnTheirSideOfItsLine) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(53);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Border);
    const TracedPair t = traceAt(drawn.plan, 31, 6);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    // The top corner's first rows stand beside no fit and stay to the corner rule.
    constexpr int kTopRows = 4;
    for (int column = t.grid.gridWidth - 2; column < t.grid.gridWidth; ++column) {
        int empty = 0, off = 0, points = 0;
        for (int row = kTopRows; row < t.grid.gridHeight; ++row) {
            const int i = row * t.grid.gridWidth + column;
            ++points;
            const testing::Vec2 truth = t.pair.displacement(t.grid.x(i), t.grid.y(i));
            const double error = std::hypot(t.e.out.dispX[i] - truth[0], t.e.out.dispY[i] - truth[1]);
            empty += !std::isfinite(error);
            off += error > 0.05;
        }
        EXPECT_EQ(empty, 0) << "column " << column << ", of " << points << " points";
        EXPECT_EQ(off, 0) << "column " << column << ", of " << points << " points";
    }
}

// A random draw's faint, noisy speckle (20 grey levels of contrast under 3.9
// of noise) with a crack 7 px beyond the last row at 31 px windows: the crack
// stage keeps none of its fits. The last row's points beside its faint fits
// were measured on the half of their subsets away from the edge, which that
// noise leaves 0.055 px RMS, and held up to 0.18 px off, judged only against
// the field inside by a threshold the noise widens as well. They stay empty.
TEST(RuptureSubpixel, LeavesEmptyTheOutermostPointsANoisyPartBesideAnUnkeptBorderCrackWouldHold) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(84);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Border);
    const TracedPair t = traceAt(drawn.plan, 31, 6);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    const int row = t.grid.gridHeight - 1;
    int held = 0, off = 0;
    for (int column = 0; column < t.grid.gridWidth; ++column) {
        const int i = row * t.grid.gridWidth + column;
        if (t.grid.x(i) < 367.0 || t.grid.x(i) > 387.0) continue;
        const testing::Vec2 truth = t.pair.displacement(t.grid.x(i), t.grid.y(i));
        const double error = std::hypot(t.e.out.dispX[i] - truth[0], t.e.out.dispY[i] - truth[1]);
        held += std::isfinite(error);
        off += error > 0.09;
    }
    EXPECT_EQ(off, 0) << held << " held";
}

// A narrow smooth shear band, v = 0.6 tanh((x - 128) / 10), bends the field
// across a subset much as a slip of about a pixel would, but smoothly: no
// point is flagged and no line drawn, at narrow and wide windows alike.
TEST(RuptureSubpixel, TakesNoNarrowShearBandForACrack) {
    testing::CrackPairPlan plan;
    plan.name = "shear band";
    plan.size = 256;
    plan.base = [](double x, double) { return testing::Vec2{0.27, 0.6 * std::tanh((x - 128.0) / 10.0)}; };
    expectNoCrack(plan, {25, 61});
}

// Noisy speckle hides a band's smooth middle: compared on the raw images, a
// step's samples that land between pixels average more of the noise away than
// a ramp's, and a band whose fits took part of its slip into their gradient
// looked like a crack. The first two random draws (0.9 px of slip over 15 px,
// 0.4 px over 7 px, on 1.8 and 1.9 % noise) each drew a line. On the third
// (0.5 px over 7 px, nearly noise-free) the fits at 21 px leave gaps, and
// three fits between two gaps, judged alone, passed for a crack.
struct BandDraw {
    std::uint64_t seed;
    int window;
};

void PrintTo(const BandDraw& draw, std::ostream* out) { *out << "seed" << draw.seed; }

class NoisyShearBand : public ::testing::TestWithParam<BandDraw> {};

TEST_P(NoisyShearBand, TakesNoNoisyShearBandForACrack) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(GetParam().seed);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::ShearBand);
    expectNoCrack(drawn.plan, {GetParam().window}, 6);
}

INSTANTIATE_TEST_SUITE_P(RuptureSubpixel, NoisyShearBand,
                         ::testing::Values(BandDraw{65, 61}, BandDraw{198, 31}, BandDraw{42, 21}));

// A crack runs on along its line; a grain of the speckle that bilinear reading
// follows poorly does not. Beside this random draw's shear band, under almost
// no noise (0.66 grey on 48 grey of contrast), 23 fits at 31 px windows took
// such a grain for a crack: jumps of 0.05 to 0.11 px over 28 px of their
// line, each explaining its subset 3 to 10 % better than a continuous warp
// yet leaving twice what the noise leaves.
TEST(RuptureSubpixel, TakesNoGrainOfTheSpeckleForACrack) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(120);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::ShearBand);
    expectNoCrack(drawn.plan, {31}, 6);
}

// A faint crack's fits can fall into pieces about a window long whose lines
// miss each other by a few pixels, a few windows apart: this random draw's
// crack, a 0.12 px jump on fine high-contrast speckle under little noise, left
// one such piece of 47 fits at 31 px windows. Its fits explain their subsets
// down to the noise, which a grain of the speckle does not, and it stays.
TEST(RuptureSubpixel, KeepsTheShortPiecesOfAFaintCrack) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(119);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Single);
    const TracedPair t = traceAt(drawn.plan, 31, 6);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    int near = 0;
    for (int i = 0; i < t.grid.count(); ++i)
        near += hasCrack(t.e.fracture, i) && std::abs(t.pair.distance(0, t.grid.x(i), t.grid.y(i))) <= 15.0;
    // 276 points; 229 with the piece dropped.
    EXPECT_GE(near, 255);
}

// A faint crack under much noise: a 0.8 px jump on coarse speckle of 15 grey
// under 4 grey of noise. At 31 px its fits find its line within 2 px across
// the image, but their jumps scatter by half their size, neighbours seldom
// agree and no chain of them was kept: it was traced over 0.13.
TEST(RuptureSubpixel, PoolsTheFitsOfAFaintCrackAlongItsLine) {
    expectDrawTracedAt31(194, 0.9);
}

// Two cracks crossing at 77 degrees on coarse dark spots (3.9 px) of 21 grey
// under 2.3 grey of noise, at the narrowest window: one opening by 0.8 px went
// untraced and the other, by 1.5 px, was traced over 0.45 in pieces. Each
// crack's fits agree on its line, the other's on another, and each is traced
// by one line through the crossing.
TEST(RuptureSubpixel, PoolsTheFitsOfEachOfTwoFaintCrossingCracks) { expectCrossingDrawTraced(181, 21, 0.9); }

// The band test reads each subset's neighbourhood only as far as the sides'
// displacements reach, across as well as down: this random draw's crack, near
// vertical, opens by 2.8 px, and reading only as far as it reached down left
// most of its fits without a cost: the crack was taken for a band.
TEST(RuptureSubpixel, KeepsACrackThatOpensWideAcross) {
    const testing::RandomCrackPlan drawn = testing::randomCrackPlan(191);
    ASSERT_EQ(drawn.kind, testing::CrackDrawKind::Single);
    ASSERT_GT(std::abs(drawn.plan.cracks[0].jump[0]), 2.5);
    const TracedPair t = traceAt(drawn.plan, 21, 6);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    EXPECT_EQ(t.lines.lineCount(), 1u);
    EXPECT_GE(tracedShare(t, 0), 0.95);
}

// On a grid wide enough for the straddles' neighbouring pairs, a wave that
// bends the field within a window as much as a jump of a few tenths would
// makes few points candidates (it made more than half of them): the gradients
// at the straddles' ends account for its residuals.
TEST(RuptureSubpixel, ExaminesFewPointsOfACurvedField) {
    testing::SpeckleOptions options;
    options.width = options.height = 256;
    options.seed = 9;
    const testing::SpeckleModel model(options);
    const testing::DisplacementField u = testing::sinusoidField({0.0, 0.5}, 64.0);
    const testing::ImagePair pair{testing::addGaussianNoise(model.render(), kNoise, 13),
                                  testing::addGaussianNoise(model.render(u), kNoise, 14)};
    const GridLayout wide(256, 256, 25, 5, 3);
    SubpixelParams params = ruptureParams();
    params.heaviside = false;
    const PixelDisplacementResult first = refine(wide, pair.reference, pair.deformed, wide.start(u), params);
    const ImageSource ref(pair.reference.pixels.data()), def(pair.deformed.pixels.data());
    PixelDisplacementResult out;
    FractureResult fracture;
    std::string error;
    ASSERT_TRUE(computeRuptureSubpixel(ref, def, wide.size, wide.params, first, ruptureParams(), out, error, {},
                                       &fracture, 0, -1, false, false))
        << error;
    int examined = 0, cracked = 0;
    for (int i = 0; i < wide.count(); ++i) {
        examined += std::isfinite(fracture.fields[RuptureEnrichedCost][i]);
        cracked += hasCrack(fracture, i);
    }
    EXPECT_LT(examined * 3, wide.count()) << examined << " of " << wide.count();
    EXPECT_EQ(cracked, 0);
}

// Band calls into one pre-sized output, as the devices of a multi-GPU run
// make them, give the whole grid's answer; each reports progress from its
// band's first point to its last, against the whole grid.
TEST(RuptureSubpixel, BandsOfASharedOutputGiveTheWholeGridsAnswer) {
    const Crack crack{-60.0, {-0.3, 0.7}};
    const testing::ImagePair pair = renderCracked(crack);
    for (const InterpolationType interpolation : {InterpolationType::Bicubic, InterpolationType::Bilinear}) {
        SCOPED_TRACE(int(interpolation));
        const PixelDisplacementResult first = firstPass(pair, crack.field(), interpolation);
        const Enriched whole = enrich(pair, first, ruptureParams(false, interpolation));
        ASSERT_TRUE(whole.ok) << whole.error;

        const uint64_t count = uint64_t(grid().count()), width = uint64_t(grid().gridWidth);
        Enriched banded;
        banded.out.gridWidth = banded.fracture.gridWidth = grid().gridWidth;
        banded.out.gridHeight = banded.fracture.gridHeight = grid().gridHeight;
        banded.out.dispX.assign(count, -7.0f);
        banded.out.dispY.assign(count, -7.0f);
        for (int k = 0; k < 12; ++k) banded.fracture.fields[size_t(k)].assign(count, -7.0f);
        const int bands[][2] = {{0, 7}, {7, 1}, {8, 12}};
        for (const auto& band : bands) {
            banded = enrich(pair, first, ruptureParams(false, interpolation), band[0], band[1], std::move(banded));
            ASSERT_TRUE(banded.ok) << banded.error;
            ASSERT_FALSE(banded.progress.empty());
            EXPECT_EQ(banded.progress.front(), std::make_pair(uint64_t(band[0]) * width, count));
            EXPECT_EQ(banded.progress.back(), std::make_pair(uint64_t(band[0] + band[1]) * width, count));
            EXPECT_TRUE(std::is_sorted(banded.progress.begin(), banded.progress.end()));
        }
        orientCracks(banded.fracture, grid().params.stepX, grid().params.stepY);
        expectSameBits(banded.out.dispX, whole.out.dispX, "dispX");
        expectSameBits(banded.out.dispY, whole.out.dispY, "dispY");
        EXPECT_TRUE(banded.out.duDx.empty()) << "gradients the shared output was not sized for";
        for (int k = 0; k < 12; ++k)
            expectSameBits(banded.fracture.fields[size_t(k)], whole.fracture.fields[size_t(k)], "crack field");
    }
}

// The CPU runtime's workers keep tables of a window's samples from one launch to
// the next: a grid's answer is the same whether it comes first or after a grid
// of another window shape.
TEST(RuptureSubpixel, AnswersDoNotDependOnTheWindowMeasuredBefore) {
    const Crack crack{30.0, {0.5, 0.4}};
    const testing::ImagePair pair = renderCracked(crack);
    const PixelDisplacementResult first = firstPass(pair, crack.field());
    const Enriched alone = enrich(pair, first, ruptureParams());
    ASSERT_TRUE(alone.ok) << alone.error;

    const GridLayout oblong(128, 128, 33, 19, 5, 3);
    const ImageSource ref(pair.reference.pixels.data()), def(pair.deformed.pixels.data());
    for (const bool twinning : {false, true}) {
        PixelDisplacementResult out;
        FractureResult fracture;
        std::string error;
        ASSERT_TRUE(computeRuptureSubpixel(ref, def, oblong.size, oblong.params, oblong.start(crack.field()),
                                           ruptureParams(twinning), out, error, {}, &fracture, 0, -1, false, false))
            << error;
        const Enriched after = enrich(pair, first, ruptureParams());
        ASSERT_TRUE(after.ok) << after.error;
        expectSameBits(after.out.dispX, alone.out.dispX, "dispX");
        expectSameBits(after.out.dispY, alone.out.dispY, "dispY");
        for (int k = 0; k < 12; ++k)
            expectSameBits(after.fracture.fields[size_t(k)], alone.fracture.fields[size_t(k)], "crack field");
    }
}

#if !TAVRO_GENERIC_KERNEL && !defined(TAVRO_USE_CUDA)
// The CPU build scores a scan's lines many positions at a time and passes over
// samples that every line of a batch puts clear of the ramp: each line must
// still cost exactly what it costs alone, at every angle (either sign of each
// normal component, and a normal along an axis), on square and oblong windows,
// with position counts that do not fill the last batch, and with a contrast
// that is not finite somewhere.
TEST(RuptureScan, ScoresEveryLineOfAGridAsItScoresItAlone) {
    constexpr float degree = static_cast<float>(kPi / 180.0);
    struct Case {
        int windowX, windowY;
        float alpha0, alphaStep;
        int alphas;
        float phi0, phiStep;
        int phis;
    };
    const Case cases[] = {
        {61, 61, 0.0f, 15.0f * degree, 24, -29.0f, 1.0f, 59}, // a first round: the whole turn
        {27, 19, 0.3f, 3.0f * degree, 9, -2.0f, 0.25f, 17},   // later rounds, on oblong windows
        {21, 33, -1.9f, 0.5f * degree, 9, -0.5f, 0.125f, 9},
        {25, 25, -0.01f, 0.01f, 3, -12.5f, 0.5f, 50},         // around alpha = 0, where nx is 0
    };
    std::mt19937 random(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (const Case& c : cases) {
        for (const bool spoiled : {false, true}) {
            SCOPED_TRACE(::testing::Message() << c.windowX << " x " << c.windowY << (spoiled ? ", spoiled" : ""));
            std::vector<float> contrast(size_t(c.windowX) * size_t(c.windowY));
            for (float& value : contrast) value = uniform(random);
            if (spoiled) contrast[contrast.size() / 3] = INFINITY;
            const size_t lines = size_t(c.alphas) * size_t(c.phis);
            std::vector<float> batched(lines), alone(lines);
            detail::ruptureScanCosts(contrast.data(), c.windowX, c.windowY, c.alpha0, c.alphaStep, c.alphas, c.phi0,
                                     c.phiStep, c.phis, true, batched.data());
            detail::ruptureScanCosts(contrast.data(), c.windowX, c.windowY, c.alpha0, c.alphaStep, c.alphas, c.phi0,
                                     c.phiStep, c.phis, false, alone.data());
            for (size_t i = 0; i < lines; ++i)
                ASSERT_TRUE(std::bit_cast<uint32_t>(batched[i]) == std::bit_cast<uint32_t>(alone[i]) ||
                            (std::isnan(batched[i]) && std::isnan(alone[i])))
                    << "line " << i << ": " << batched[i] << " vs " << alone[i];
        }
    }
}
#endif

// A stop asked at the first report, or after the first launch, fails the call
// with no error text and, for the whole grid, empty outputs.
TEST(RuptureSubpixel, StopsWhenProgressAsksTo) {
    const Crack crack{0.0, {0.0, 0.6}};
    const testing::ImagePair pair = renderCracked(crack);
    const PixelDisplacementResult first = firstPass(pair, crack.field());
    for (int stopAt : {1, 2}) {
        const Enriched e = enrich(pair, first, ruptureParams(), 0, -1, {}, stopAt);
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.error, "");
        EXPECT_EQ(int(e.progress.size()), stopAt);
        EXPECT_EQ(e.out.gridWidth, 0);
        EXPECT_TRUE(e.out.dispX.empty());
        EXPECT_TRUE(e.fracture.fields[FractureResult::OpeningIntensity].empty());
    }
}

// The checks after the fits once sent no progress at all: on a streamed pair
// they took most of the run, and the run's clock read no time left for as
// long. They report as they go, and a stop asked there is heeded as one asked
// during the fits.
TEST(RuptureSubpixel, ReportsAsItChecksItsFitsAndStopsThere) {
    const Crack crack{0.0, {0.0, 0.6}};
    const testing::ImagePair pair = renderCracked(crack);
    const PixelDisplacementResult first = firstPass(pair, crack.field());
    const Enriched whole = enrich(pair, first, ruptureParams());
    ASSERT_TRUE(whole.ok) << whole.error;
    int flagged = 0;
    for (int i = 0; i < grid().count(); ++i) flagged += hasCrack(whole.fracture, i);
    ASSERT_GT(flagged, 5);
    const uint64_t total = whole.progress.back().second;
    EXPECT_EQ(whole.progress.back().first, total);
    EXPECT_TRUE(std::is_sorted(whole.progress.begin(), whole.progress.end()));
    const auto checking = std::count_if(whole.progress.begin(), whole.progress.end(), [&](const auto& p) {
        return p.first * 5 >= total * 4 && p.first < total;
    });
    EXPECT_GE(checking, 3) << "reports between the fits' four fifths and the end";
    const int count = int(whole.progress.size());
    for (int stopAt : {count - 2, count - 1}) {
        const Enriched e = enrich(pair, first, ruptureParams(), 0, -1, {}, stopAt);
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.error, "");
        EXPECT_TRUE(e.out.dispX.empty());
        EXPECT_TRUE(e.fracture.fields[FractureResult::OpeningIntensity].empty());
    }
}

// Images too large to hold are read a strip of rows at a time. The checks
// after the fits once read each point's strip anew, and a streamed image
// converts (the deformed one resamples) every row it is asked for: on a
// 1024 px pair that made them take three quarters of the run. They read a
// band at a time now, and must answer as with the images held whole.
TEST(RuptureSubpixel, ReadsStreamedImagesInBandsAndAnswersAsWithThemWhole) {
    const Crack crack{30.0, {0.3, 0.6}};
    const testing::ImagePair pair = renderCracked(crack);
    for (const InterpolationType interpolation : {InterpolationType::Bilinear, InterpolationType::CubicBSpline}) {
        SCOPED_TRACE("interpolation " + std::to_string(int(interpolation)));
        const PixelDisplacementResult first = firstPass(pair, crack.field(), interpolation);
        const SubpixelParams params = ruptureParams(false, interpolation);
        const ImageSource wholeRef(pair.reference.pixels.data()), wholeDef(pair.deformed.pixels.data());
        Enriched whole, streamed;
        whole.ok = computeRuptureSubpixel(wholeRef, wholeDef, grid().size, grid().params, first, params, whole.out,
                                          whole.error, {}, &whole.fracture, 0, -1, false, false);
        ASSERT_TRUE(whole.ok) << whole.error;
        int64_t rowsRead = 0;
        const auto rowsOf = [&rowsRead](const testing::Image& image) {
            return ImageSource(ImageSource::RowProvider([&image, &rowsRead](float* dst, int firstRow, int endRow) {
                rowsRead += endRow - firstRow;
                const size_t width = size_t(image.width);
                std::copy(image.pixels.begin() + ptrdiff_t(size_t(firstRow) * width),
                          image.pixels.begin() + ptrdiff_t(size_t(endRow) * width), dst);
            }));
        };
        const ImageSource ref = rowsOf(pair.reference), def = rowsOf(pair.deformed);
        streamed.ok = computeRuptureSubpixel(ref, def, grid().size, grid().params, first, params, streamed.out,
                                             streamed.error, {}, &streamed.fracture, 0, -1, false, false);
        ASSERT_TRUE(streamed.ok) << streamed.error;
        ASSERT_GT(std::count_if(whole.fracture.fields[FractureResult::OpeningIntensity].begin(),
                                whole.fracture.fields[FractureResult::OpeningIntensity].end(),
                                [](float v) { return std::isfinite(v); }),
                  10);
        expectSameBits(whole.out.dispX, streamed.out.dispX, "Ux");
        expectSameBits(whole.out.dispY, streamed.out.dispY, "Uy");
        for (int field = 0; field <= FractureResult::CrackPosition; ++field)
            expectSameBits(whole.fracture.fields[size_t(field)], streamed.fracture.fields[size_t(field)], "fracture");
        EXPECT_LE(rowsRead, 60 * int64_t(pair.reference.height)) << "rows read, over both images";
    }
}

#if !defined(TAVRO_USE_CUDA)
// The checks after the fits read a streamed image from threads of their own.
// A band of a multi-device run works on its own device, and so must they: a
// provider that filters its rows on the device would otherwise load the first.
TEST(RuptureSubpixel, ChecksReadStreamedRowsOnTheCallersDevice) {
    struct TwoDevices {
        TwoDevices() {
            gpu::CpuRuntimeConfig config;
            config.devices.assign(2, gpu::CpuDeviceSetup{});
            DeviceBufferPool::instance().releaseAll();
            gpu::configureCpuRuntime(config);
        }
        ~TwoDevices() {
            DeviceBufferPool::instance().releaseAll();
            gpu::configureCpuRuntime(gpu::defaultCpuRuntimeConfig());
        }
    } devices;
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    // More rows of points than one thread takes.
    const GridLayout layout(128, 128, 25, 1, 3);
    const Crack crack{30.0, {0.3, 0.6}};
    const testing::ImagePair pair = renderCracked(crack);
    SubpixelParams params = ruptureParams();
    params.heaviside = false;
    const PixelDisplacementResult first =
        refine(layout, pair.reference, pair.deformed, layout.start(crack.field()), params);
    params.heaviside = true;
    std::mutex mutex;
    std::set<int> seen;
    const auto rowsOf = [&](const testing::Image& image) {
        return ImageSource(ImageSource::RowProvider([&, image = &image](float* dst, int firstRow, int endRow) {
            int device = -1;
            (void)cudaGetDevice(&device);
            {
                const std::lock_guard lock(mutex);
                seen.insert(device);
            }
            const size_t width = size_t(image->width);
            std::copy(image->pixels.begin() + ptrdiff_t(size_t(firstRow) * width),
                      image->pixels.begin() + ptrdiff_t(size_t(endRow) * width), dst);
        }));
    };
    Enriched e;
    e.ok = computeRuptureSubpixel(rowsOf(pair.reference), rowsOf(pair.deformed), layout.size, layout.params, first,
                                  params, e.out, e.error, {}, &e.fracture, 0, -1, false, false);
    ASSERT_TRUE(e.ok) << e.error;
    EXPECT_EQ(seen, std::set<int>{1});
}
#endif

TEST(RuptureSubpixel, RefusesInputsThatDoNotFit) {
    const testing::ImagePair pair = renderSmooth(testing::translationField(0.3, 0.2));
    const PixelDisplacementResult start = grid().start(testing::translationField(0.0, 0.0));
    struct Case {
        void (*spoil)(PixelDisplacementResult&, SubpixelParams&);
        const char* error;
    };
    const Case cases[] = {
        {[](PixelDisplacementResult& s, SubpixelParams&) { s.gridWidth -= 1; },
         "Inconsistent pixel-accuracy displacement size."},
        {[](PixelDisplacementResult& s, SubpixelParams&) { s.duDx.assign(3, 0.0f); },
         "Inconsistent pixel-accuracy displacement size."},
        {[](PixelDisplacementResult& s, SubpixelParams&) {
             s.gridHeight -= 1;
             s.dispX.resize(size_t(s.gridWidth * s.gridHeight));
             s.dispY.resize(s.dispX.size());
         },
         "Pixel-accuracy grid does not match provided parameters."},
        {[](PixelDisplacementResult&, SubpixelParams& p) { p.maxIterations = 0; },
         "Number of iterations must be positive."},
    };
    for (const Case& c : cases) {
        PixelDisplacementResult spoiled = start;
        SubpixelParams params = ruptureParams();
        c.spoil(spoiled, params);
        const Enriched e = enrich(pair, spoiled, params);
        EXPECT_FALSE(e.ok);
        EXPECT_EQ(e.error, c.error);
    }
    // A range near the int32 limit must not wrap into an accepted margin.
    PixelSearchParams huge = grid().params;
    huge.maxU = INT32_MAX;
    const ImageSource ref(pair.reference.pixels.data()), def(pair.deformed.pixels.data());
    PixelDisplacementResult out;
    std::string error;
    EXPECT_FALSE(computeRuptureSubpixel(ref, def, grid().size, huge, start, ruptureParams(), out, error, {}, nullptr, 0,
                                        -1, false, false));
    EXPECT_EQ(error, "Window or search area too large for image.");
}


// A crack that turns by `turn` degrees a few pixels past the centre of a
// 256 px pair, opening and sliding by one jump either side of the vertex, as
// where one side moves as a whole.
testing::CrackPairPlan kinkedPlan(double angle, double turn, testing::Vec2 jump, std::uint64_t seed) {
    testing::CrackPairPlan plan;
    plan.name = "kinked";
    plan.size = 256;
    plan.angle = angle;
    plan.seed = seed;
    plan.cracks = {{0.4, jump}};
    plan.cracks[0].kinkAt = 6.0;
    plan.cracks[0].kinkTurn = turn;
    plan.base = testing::translationField(0.21, -0.33);
    return plan;
}

// A crack that turns at a vertex is one crack, as an arc is. At 31 px this
// one, turning by 28 degrees, was drawn as two lines meeting at the vertex,
// the longer of them 0.49 of the crack: two lines that turn by more than 20
// degrees were taken for two cracks that cross.
TEST(RuptureSubpixel, TracesAKinkedCrackAsOneLine) {
    const TracedPair t = traceAt(kinkedPlan(12.0, 28.0, {0.9, 1.3}, 3), 31);
    ASSERT_TRUE(t.e.ok) << t.e.error;
    EXPECT_EQ(t.lines.lineCount(), 1u);
    EXPECT_GE(tracedShare(t, 0), 0.9);
}

// Within a window of a kink's vertex, the points beyond 2 px of the crack
// whose subsets it cuts hold their own side's displacement within 0.2 px, or
// none: the fits whose subsets hold the vertex fit one line across the corner,
// and a point 2 to 3 px from the crack there that lay on one side of those
// lines and on the other of the stretches' was measured on the wrong side of
// the crack, by the whole jump off (1.6 px at 28 degrees, 2.2 px at -30).
TEST(RuptureSubpixel, HoldsThePointsBesideAKinkOnTheirOwnSide) {
    constexpr int kWindow = 61;
    for (const testing::CrackPairPlan& plan :
         {kinkedPlan(12.0, 28.0, {0.9, 1.3}, 3), kinkedPlan(100.0, -30.0, {1.2, -2.0}, 11)}) {
        SCOPED_TRACE(std::to_string(plan.angle) + " degrees");
        const TracedPair t = traceAt(plan, kWindow);
        ASSERT_TRUE(t.e.ok) << t.e.error;
        const testing::Vec2 vertex = t.pair.pointAlong(0, plan.cracks[0].kinkAt);
        int held = 0;
        for (int i = 0; i < t.grid.count(); ++i) {
            const double x = t.grid.x(i), y = t.grid.y(i), d = std::abs(t.pair.distance(0, x, y));
            if (std::hypot(x - vertex[0], y - vertex[1]) > kWindow || d <= 2.0 || d > kWindow / 2 ||
                std::isnan(t.e.out.dispX[i]))
                continue;
            ++held;
            const testing::Vec2 truth = t.pair.displacement(x, y);
            EXPECT_LT(std::hypot(t.e.out.dispX[i] - truth[0], t.e.out.dispY[i] - truth[1]), 0.2)
                << "point at " << x << ", " << y << ", " << d << " px from the crack";
        }
        EXPECT_GT(held, 300);
    }
}

} // namespace

} // namespace tavro::subpixel_test

