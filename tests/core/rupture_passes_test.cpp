// The crack engine's passes one at a time, each fed hand-made fits or image
// strips, so that the decision each makes is stated where it is made.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "core/rupture/border_cracks.h"
#include "core/rupture/context.h"
#include "core/rupture/crossings.h"
#include "core/rupture/cut_points.h"
#include "core/rupture/faint_cracks.h"
#include "core/rupture/fit_record.h"
#include "core/rupture/grading.h"
#include "core/rupture/keeping.h"
#include "core/rupture/seeding.h"
#include "core/rupture/subset_models.h"
#include "core/rupture/tips.h"
#include "core/rupture_subpixel.h"
#include "support/crack_pairs.h"

namespace tavro::rupture {
namespace {

// Fits placed by hand on a grid of `width` x `height` points `step` px apart,
// judged with square windows of `window` px.
struct HandFits {
    PixelSearchParams pp;
    int width, height;
    std::vector<Seed> seeds;
    std::vector<float> answers;
    std::vector<FitGrade> grades;
    std::vector<char> kept, borderFits;

    HandFits(int width_, int height_, int step, int window) : width(width_), height(height_) {
        pp.stepX = pp.stepY = step;
        pp.windowSizeX = pp.windowSizeY = window;
    }

    // A solved fit at grid point (i, j) whose line, at `angle` degrees, passes
    // through (x, y) px, with `jump` between its sides.
    size_t add(int i, int j, double angle, double x, double y, std::array<double, 2> jump,
               FitGrade grade = FitGrade::Significant) {
        const double a = angle * kDegree;
        const double phi = std::sin(a) * (x - i * pp.stepX) + std::cos(a) * (y - j * pp.stepY);
        seeds.push_back({int64_t(j) * width + i, {}});
        answers.resize(answers.size() + detail::kResultFloats, 0.0f);
        float* r = fitAt(answers, seeds.size() - 1);
        fitJumpX(r) = float(jump[0]);
        fitJumpY(r) = float(jump[1]);
        fitAngle(r) = float(angle);
        fitPosition(r) = float(phi);
        fitMinusU(r) = float(-0.5 * jump[0]);
        fitMinusV(r) = float(-0.5 * jump[1]);
        fitPlusU(r) = float(0.5 * jump[0]);
        fitPlusV(r) = float(0.5 * jump[1]);
        fitStatus(r) = detail::kStatusSolved;
        grades.push_back(grade);
        kept.push_back(1);
        borderFits.push_back(0);
        return seeds.size() - 1;
    }

    std::vector<char> keptAfter(void (*pass)(const FitContext&)) {
        const SeedGrid grid(seeds, width, 0, height);
        pass(FitContext{grid, answers, grades, kept, borderFits, pp, width, height, 0, height});
        return kept;
    }
};

// A crack along a row of the grid, its line at y = 18 px: the fits of the
// points of rows 3 to 6 (two either side of it; `above` only: rows 3 and 4)
// from column `first` to column `last`.
void crackAlongRow(HandFits& fits, int first, int last, FitGrade grade = FitGrade::Significant, bool above = false) {
    for (int i = first; i <= last; ++i)
        for (int j = 3; j <= (above ? 4 : 6); ++j) fits.add(i, j, 0.0, 0.0, 18.0, {0.0, 0.5}, grade);
}

std::vector<char> keptOf(const HandFits& fits) {
    const SeedGrid grid(fits.seeds, fits.width, 0, fits.height);
    std::vector<float> answers = fits.answers;
    std::vector<char> unused;
    return keptFits(FitContext{grid, answers, fits.grades, unused, fits.borderFits, fits.pp, fits.width, fits.height,
                               0, fits.height});
}

ptrdiff_t keptCount(const std::vector<char>& kept) { return std::count(kept.begin(), kept.end(), 1); }

TEST(RupturePasses, KeepsACrackFittedAtManyNeighboursAndDropsAFewFitsThatAgree) {
    HandFits fits(40, 10, 4, 21);
    crackAlongRow(fits, 0, 5);
    // Two pairs of agreeing significant fits far from it: the edge misfits a spurious line absorbs.
    const size_t lone = fits.add(30, 2, 40.0, 120.0, 8.0, {0.3, 0.1});
    fits.add(31, 2, 40.0, 120.0, 8.0, {0.3, 0.1});
    const std::vector<char> kept = keptOf(fits);
    EXPECT_EQ(std::count(kept.begin(), kept.begin() + ptrdiff_t(lone), 1), ptrdiff_t(lone)) << "the crack";
    EXPECT_EQ(kept[lone], 0);
    EXPECT_EQ(kept[lone + 1], 0);
}

// Fits too faint to start a crack keep one only when the subsets on both of
// its sides see it along half a window or more: a strain that changes along a
// line lines up fits on one side only.
TEST(RupturePasses, KeepsAFaintCrackOnlyWhereBothOfItsSidesSeeIt) {
    HandFits oneSide(40, 10, 4, 21);
    crackAlongRow(oneSide, 0, 0);
    crackAlongRow(oneSide, 1, 12, FitGrade::Plausible, true);
    EXPECT_EQ(keptCount(keptOf(oneSide)), 0) << "4 significant fits, and plausible ones above the line only";

    HandFits bothSides(40, 10, 4, 21);
    crackAlongRow(bothSides, 0, 5, FitGrade::Plausible);
    EXPECT_EQ(keptCount(keptOf(bothSides)), ptrdiff_t(bothSides.seeds.size()));

    HandFits short_(40, 10, 4, 21);
    crackAlongRow(short_, 0, 2, FitGrade::Plausible);
    EXPECT_EQ(keptCount(keptOf(short_)), 0) << "8 px along the line, less than half a window";
}

// Past a crack's tip the fits either side of the line turn apart (each
// side's lines fan towards its own misfit): such slices at the crack's ends,
// up to a window long, are dropped; a crack whose two sides agree to its end
// keeps every fit.
TEST(RupturePasses, TrimsTheFanOfLinesPastACracksTip) {
    HandFits fits(30, 10, 4, 21);
    crackAlongRow(fits, 0, 19);
    const size_t fan = fits.seeds.size();
    // Past the tip at x = 78 px the lines above the crack turn by +8 degrees, those below by -8.
    for (int i = 20; i <= 23; ++i)
        for (int j = 3; j <= 6; ++j) fits.add(i, j, j <= 4 ? 8.0 : -8.0, 78.0, 18.0, {0.0, 0.5});
    const std::vector<char> kept = fits.keptAfter(trimTipFans);
    EXPECT_EQ(std::count(kept.begin(), kept.begin() + ptrdiff_t(fan), 1), ptrdiff_t(fan)) << "the crack itself";
    EXPECT_EQ(std::count(kept.begin() + ptrdiff_t(fan), kept.end(), 1), 0) << "the fan past its tip";

    HandFits straight(30, 10, 4, 21);
    crackAlongRow(straight, 0, 23);
    const std::vector<char> all = straight.keptAfter(trimTipFans);
    EXPECT_EQ(std::count(all.begin(), all.end(), 1), ptrdiff_t(all.size()));
}

// Past a crack's tip the fits of one side alone can remain, their jump faded,
// and the far side's few fits, turned by 30 degrees, can form a piece of their
// own: that piece crosses nothing, and the one side past the tip is dropped as
// where no fit is left beyond it. A crack that crosses there, of as many fits
// as a crack holds, leaves one side's fits at the end of the hole it makes:
// they stay.
TEST(RupturePasses, TrimsOneSidePastATipBesideAFewTurnedFitsButNotBesideACrossingCrack) {
    const auto withTip = [](bool crossing) {
        HandFits fits(34, 12, 4, 21);
        crackAlongRow(fits, 0, 19);
        const size_t past = fits.seeds.size();
        // Past the tip at x = 78 px only the fits above the line remain, their jump fading.
        for (int i = 20; i <= 23; ++i)
            for (int j = 3; j <= 4; ++j) fits.add(i, j, 0.0, 0.0, 18.0, {0.0, 0.28 - 0.04 * (i - 20)});
        const size_t others = fits.seeds.size();
        if (crossing) {
            for (int j = 0; j <= 11; ++j)
                for (int i : {26, 28}) fits.add(i, j, 90.0, 108.0, 0.0, {0.4, 0.0});
        } else {
            for (int i = 28; i <= 30; ++i) fits.add(i, 10, 30.0, 116.0, 38.0, {0.0, 0.1});
        }
        const std::vector<char> kept = fits.keptAfter(trimTipFans);
        EXPECT_EQ(std::count(kept.begin(), kept.begin() + ptrdiff_t(past), 1), ptrdiff_t(past)) << "the crack itself";
        return std::count(kept.begin() + ptrdiff_t(past), kept.begin() + ptrdiff_t(others), 1);
    };
    EXPECT_EQ(withTip(false), 0) << "beside three turned fits";
    EXPECT_EQ(withTip(true), 8) << "beside a crossing crack";
}

// A border crack runs between the grid's outermost points and the image's
// edge, near an edge's direction: no grid point lies on it. A line inside the
// grid, or one that crosses the edge, is no border crack.
TEST(RupturePasses, TellsTheFitsWhoseLinesPassBeyondTheOutermostPoints) {
    HandFits fits(20, 20, 4, 21);
    const size_t above = fits.add(5, 0, 2.0, 20.0, -3.0, {0.0, 0.4});
    const size_t inside = fits.add(6, 0, 2.0, 24.0, 3.0, {0.0, 0.4});
    const size_t crossing = fits.add(7, 0, 45.0, 28.0, -3.0, {0.0, 0.4});
    const size_t right = fits.add(19, 9, 91.0, 80.0, 36.0, {0.4, 0.0});
    const size_t belowInside = fits.add(9, 19, 0.0, 36.0, 74.0, {0.0, 0.4});
    const SeedGrid grid(fits.seeds, fits.width, 0, fits.height);
    const std::vector<char> border = borderCrackFits(FitContext{grid, fits.answers, fits.grades, fits.kept,
                                                                fits.borderFits, fits.pp, fits.width, fits.height,
                                                                0, fits.height});
    EXPECT_TRUE(border[above]);
    EXPECT_FALSE(border[inside]);
    EXPECT_FALSE(border[crossing]);
    EXPECT_TRUE(border[right]) << "a line 4 px right of the last column";
    EXPECT_FALSE(border[belowInside]);
}

// A fit's grade: how far its jump stands out of the noise and how much better
// than a smooth warp it explains the subset, against bars asked per sample.
TEST(RupturePasses, GradesAFitByHowFarItsJumpStandsOutOfTheNoise) {
    const float samples = 31.0f * 31.0f;
    const auto graded = [&](float jumpChi2, float smoothChi2, auto&& spoil) {
        std::array<float, detail::kResultFloats> r{};
        fitJumpX(r.data()) = 0.4f;
        fitAngle(r.data()) = 30.0f;
        fitSideFraction(r.data()) = 0.3f;
        fitEnrichedCost(r.data()) = 0.1f;
        fitContinuousCost(r.data()) = 0.3f;
        fitFairCostShare(r.data()) = 0.4f;
        fitJumpChi2(r.data()) = jumpChi2;
        fitSmoothChi2(r.data()) = smoothChi2;
        fitStatus(r.data()) = detail::kStatusSolved;
        spoil(r.data());
        return gradeEnrichment(r.data(), 2.0, false, samples, 1.0f);
    };
    const auto none = [](float*) {};
    EXPECT_EQ(graded(200.0f, 100.0f, none), FitGrade::Significant);
    EXPECT_EQ(graded(40.0f, 100.0f, none), FitGrade::Plausible) << "a jump of 6 standard deviations";
    EXPECT_EQ(graded(20.0f, 100.0f, none), FitGrade::Faint);
    EXPECT_EQ(graded(8.0f, 100.0f, none), FitGrade::Weak);
    EXPECT_EQ(graded(200.0f, 5.0f, none), FitGrade::Plausible) << "a smooth second-order warp explains it nearly as well";
    EXPECT_EQ(graded(200.0f, 100.0f, [](float* r) { fitStatus(r) = detail::kStatusFailed; }), FitGrade::None);
    EXPECT_EQ(graded(200.0f, 100.0f, [](float* r) { fitJumpX(r) = 4.5f; }), FitGrade::None) << "beyond twice the limit";
    EXPECT_EQ(graded(200.0f, 100.0f, [](float* r) { fitSideFraction(r) = 0.02f; }), FitGrade::Significant)
        << "a strip cut off the subset, where the continuous warp is clearly worse";
    EXPECT_EQ(graded(200.0f, 100.0f,
                     [](float* r) {
                         fitSideFraction(r) = 0.02f;
                         fitFairCostShare(r) = 0.9f;
                     }),
              FitGrade::None)
        << "the same strip where the continuous warp explains the subset nearly as well";
    EXPECT_EQ(graded(200.0f, 100.0f, [](float* r) { fitCostExcess(r) = 6.0f; }), FitGrade::Weak)
        << "a line that missed the gap leaves far more than the noise";
}

// A smooth texture, so that every read is the pattern itself.
float texture(double x, double y) {
    return float(100.0 + 30.0 * std::sin(0.9 * x + 0.4 * y) + 25.0 * std::sin(0.35 * x - 1.1 * y + 1.0) +
                 20.0 * std::cos(1.3 * x + 0.8 * y));
}

// The step's and the ramps' costs of a horizontal line through the middle of a
// 31 px subset whose rows slide by slip(dy) px along it.
template <class Slip> std::array<double, kRampModels> costsOf(const Slip& slip) {
    constexpr int kSize = 64, kCentre = 32;
    std::vector<float> ref(kSize * kSize), def(kSize * kSize);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            ref[size_t(y * kSize + x)] = texture(x, y);
            def[size_t(y * kSize + x)] = texture(x - slip(y - kCentre), y);
        }
    PixelSearchParams pp;
    pp.windowSizeX = pp.windowSizeY = 31;
    pp.stepX = pp.stepY = 4;
    std::array<float, detail::kResultFloats> r{};
    fitMinusU(r.data()) = -0.8f;
    fitPlusU(r.data()) = 0.8f;
    fitJumpX(r.data()) = 1.6f;
    const RampStrips strips{ref.data(), def.data(), 0, kSize, 0, kSize};
    return stepAndRampCosts(strips, kCentre, kCentre, pp, r.data());
}

// What tells a narrow smooth shear band from a crack: across the line a
// crack's sides meet, a band's material moves part of the way. A ramp 6 px
// either side explains a band better than any step; a step explains a crack
// better than any ramp.
TEST(RupturePasses, ARampExplainsAShearBandBetterThanAStepAndAStepACrack) {
    const auto band = costsOf([](double dy) { return 0.8 * std::clamp(dy / 6.0, -1.0, 1.0); });
    EXPECT_LT(std::min(band[1], band[2]), 0.5 * band[0]) << band[0] << " " << band[1] << " " << band[2];
    const auto crack = costsOf([](double dy) { return dy > 0.0 ? 0.8 : -0.8; });
    EXPECT_LT(crack[0], 0.5 * std::min(crack[1], crack[2])) << crack[0] << " " << crack[1] << " " << crack[2];
}

// At a kink the fits whose subsets hold the vertex fit a chord across the
// corner. A point 2 px from the crack there lies below the stretches' lines
// (normal (0, 1), 2 px past the point) and above the chords' (turned by 14
// degrees, 1 px short of it): it is held below, where most of its crack's
// lines put it, and the chords keep it on their far side. A chord whose
// normal faces the other way (its jump with it) is held on its own side of
// the same half-plane; a crossing crack's line, opening otherwise, is left as
// it is; and lines that agree, or split evenly, are left too.
TEST(RupturePasses, HoldsAPointBesideAKinkOnTheSideMostOfItsCracksLinesPutItOn) {
    const double a = 14.0 * kDegree;
    const std::array<double, 2> jump{0.5, 1.0};
    std::vector<CutLine> lines;
    std::vector<std::array<double, 2>> jumps, feet;
    const auto add = [&](double nx, double ny, double phi, std::array<double, 2> j, std::array<double, 2> foot) {
        lines.push_back({nx, ny, phi, 2.0});
        jumps.push_back(j);
        feet.push_back(foot);
    };
    for (const double x : {-20.0, -16.0, 24.0}) add(0.0, 1.0, 2.0, jump, {x, 2.0});
    add(std::sin(a), std::cos(a), -1.0, jump, {0.3, -1.0});
    add(-std::sin(a), -std::cos(a), 1.0, {-jump[0], -jump[1]}, {0.6, -1.2});
    add(std::sin(3.0 * a), std::cos(3.0 * a), -1.5, {-0.8, 0.3}, {-1.0, -1.5});
    std::vector<CutLine> held = lines;
    holdOneSide(held, jumps, feet);
    const std::vector<int> sides{held[0].side, held[1].side, held[2].side, held[3].side, held[4].side, held[5].side};
    EXPECT_EQ(sides, (std::vector<int>{0, 0, 0, -1, 1, 0}));

    std::vector<CutLine> agreeing(lines.begin(), lines.begin() + 3);
    holdOneSide(agreeing, {jumps.begin(), jumps.begin() + 3}, {feet.begin(), feet.begin() + 3});
    for (const CutLine& l : agreeing) EXPECT_EQ(l.side, 0);
    std::vector<CutLine> even{lines[0], lines[3]};
    holdOneSide(even, {jumps[0], jumps[3]}, {feet[0], feet[3]});
    EXPECT_EQ(even[0].side, 0);
    EXPECT_EQ(even[1].side, 0);
}

// A line that reaches the point only across a gap in its crack's fits runs
// where no fit near the point says the crack passes: it picks no side and is
// not turned. Among the kink's lines a carried chord stays as it lies while
// the reversed one is still held; a carried line nearest the point does not
// become the crack the others are judged by; and two carried chords do not
// outvote the stretch they disagree with.
TEST(RupturePasses, LeavesALineCarriedAcrossAGapOutOfTheSideAPointIsHeldOn) {
    const double a = 14.0 * kDegree;
    const std::array<double, 2> jump{0.5, 1.0};
    const auto stretch = [](double) { return CutLine{0.0, 1.0, 2.0, 2.0}; };
    const CutLine chord{std::sin(a), std::cos(a), -1.0, 2.0};
    const CutLine reversed{-std::sin(a), -std::cos(a), 1.0, 2.0};
    const auto sidesOf = [](const std::vector<CutLine>& lines) {
        std::vector<int> sides;
        for (const CutLine& l : lines) sides.push_back(l.side);
        return sides;
    };

    std::vector<CutLine> kink{stretch(-20), stretch(-16), stretch(24), chord, reversed};
    kink[3].carried = true;
    holdOneSide(kink, {jump, jump, jump, jump, {-jump[0], -jump[1]}},
                {{-20.0, 2.0}, {-16.0, 2.0}, {24.0, 2.0}, {0.3, -1.0}, {0.6, -1.2}});
    EXPECT_EQ(sidesOf(kink), (std::vector<int>{0, 0, 0, 0, 1}));

    // Nearest, carried, with another crack's jump: the stretches still hold the chord.
    CutLine far{std::sin(3.0 * a), std::cos(3.0 * a), -0.5, 2.0};
    far.carried = true;
    std::vector<CutLine> nearestCarried{far, stretch(-20), stretch(24), chord};
    holdOneSide(nearestCarried, {{-0.8, 0.3}, jump, jump, jump}, {{0.1, -0.5}, {-20.0, 2.0}, {24.0, 2.0}, {0.3, -1.0}});
    EXPECT_EQ(sidesOf(nearestCarried), (std::vector<int>{0, 0, 0, -1}));

    std::vector<CutLine> outvoted{stretch(-20), chord, chord};
    outvoted[1].carried = outvoted[2].carried = true;
    holdOneSide(outvoted, {jump, jump, jump}, {{-20.0, 2.0}, {0.3, -1.0}, {2.0, -1.1}});
    EXPECT_EQ(sidesOf(outvoted), (std::vector<int>{0, 0, 0}));
}

// A start field on a 40 x 40 grid 4 px apart, as the first pass measures it
// under 0.005 px of noise: an affine field of `strain`, plus `jump` px in v
// across the line y = 82 px (between rows 20 and 21).
PixelDisplacementResult startField(double jump, double strain) {
    constexpr int kSize = 40, kStep = 4;
    std::mt19937 random(17);
    std::normal_distribution<double> noise(0.0, 0.005);
    PixelDisplacementResult start;
    start.gridWidth = start.gridHeight = kSize;
    for (int j = 0; j < kSize; ++j)
        for (int i = 0; i < kSize; ++i) {
            const double x = i * kStep, y = j * kStep;
            start.dispX.push_back(float(strain * x + 0.5 * strain * y + noise(random)));
            start.dispY.push_back(float(-0.5 * strain * x - strain * y + (y > 82.0 ? jump : 0.0) + noise(random)));
            start.duDx.push_back(float(strain + 0.1 * noise(random)));
            start.duDy.push_back(float(0.5 * strain + 0.1 * noise(random)));
            start.dvDx.push_back(float(-0.5 * strain + 0.1 * noise(random)));
            start.dvDy.push_back(float(-strain + 0.1 * noise(random)));
        }
    return start;
}

// The rows holding a seed, over the columns clear of the grid's side edges.
std::vector<int> seededRows(const PixelDisplacementResult& start) {
    PixelSearchParams pp;
    pp.stepX = pp.stepY = 4;
    pp.windowSizeX = pp.windowSizeY = 21;
    const StartField field{start, pp.stepX, pp.stepY, true};
    const Seeding seeds = seeding(field, pp, SubpixelParams{});
    std::vector<int> rows;
    for (const Seed& seed : enrichmentSeeds(field, pp, seeds, 0, start.gridHeight)) {
        const int i = int(seed.index % start.gridWidth), j = int(seed.index / start.gridWidth);
        if (i >= 3 && i < start.gridWidth - 3 && (rows.empty() || rows.back() != j)) rows.push_back(j);
    }
    return rows;
}

// A point is examined where the displacements just outside its 21 px subset,
// either side, differ by more than the pairs beside them do: across a jump of
// a quarter pixel, every row whose straddle spans the line and no other, on a
// field at rest or strained by 2 %. The strain alone, whose straddles differ
// by half a pixel as the pairs beside them do, noise, and a jump of a few
// hundredths are no jump.
TEST(RupturePasses, ExaminesThePointsWhoseStraddlesSpanAJumpAndNoOther) {
    const std::vector<int> spanning{18, 19, 20, 21, 22, 23};
    EXPECT_EQ(seededRows(startField(0.25, 0.0)), spanning);
    EXPECT_EQ(seededRows(startField(0.25, 0.02)), spanning) << "strained";
    EXPECT_EQ(seededRows(startField(0.0, 0.02)), std::vector<int>{}) << "the strain alone";
    EXPECT_EQ(seededRows(startField(0.0, 0.0)), std::vector<int>{}) << "noise";
    EXPECT_EQ(seededRows(startField(0.015, 0.0)), std::vector<int>{}) << "a jump below the smallest looked for";
}

// The fracture maps of cracked points on a `width` x `height` grid `step` px
// apart, as the engine hands them to orientation.
struct HandMaps {
    FractureResult maps;
    int step;

    HandMaps(int width, int height, int step_) : step(step_) {
        maps.gridWidth = width;
        maps.gridHeight = height;
        for (auto& field : maps.fields) field.assign(size_t(width) * size_t(height), kNaN);
    }

    // Point (i, j) cut by a line at `angle` degrees through (x, y) px, with
    // `plus` the displacement of the side its normal points to and `minus` the other's.
    void add(int i, int j, double angle, double x, double y, std::array<double, 2> minus,
             std::array<double, 2> plus) {
        const size_t k = size_t(j) * size_t(maps.gridWidth) + size_t(i);
        const double a = angle * kDegree, ox = plus[0] - minus[0], oy = plus[1] - minus[1];
        auto& f = maps.fields;
        f[FractureResult::OpeningX][k] = float(ox);
        f[FractureResult::OpeningY][k] = float(oy);
        f[FractureResult::OpeningIntensity][k] = float(std::hypot(ox, oy));
        f[FractureResult::CrackAngle][k] = float(angle);
        f[FractureResult::OpeningDirection][k] = float(std::atan2(oy, ox) / kDegree);
        f[FractureResult::CrackPosition][k] = float(std::sin(a) * (x - i * step) + std::cos(a) * (y - j * step));
        f[RuptureMinusU][k] = float(minus[0]);
        f[RuptureMinusV][k] = float(minus[1]);
        f[RupturePlusU][k] = float(plus[0]);
        f[RupturePlusV][k] = float(plus[1]);
    }

    static constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
};

// Near +-90 degrees a crack's fits measure its normal a little either side of
// the vertical. A crack its fits leave in pieces faces one way throughout,
// the way its largest piece gives, and each crack's mean normal comes to lie
// in (-90, 90]; a point turned round keeps what it measured: its opening is
// still the side its normal points to minus the other, and its line where it was.
TEST(RupturePasses, TurnsEachCrackToFaceOneWayAcrossTheGapsItsFitsLeave) {
    constexpr int kStep = 4;
    constexpr double kVertical = 38.0, kHorizontal = 146.0; // px
    constexpr std::array<double, 2> left{0.1, 0.2}, right{0.6, 0.0}, above{0.0, 0.0}, below{-0.1, 0.4};
    HandMaps hand(20, 40, kStep);
    // A vertical crack between columns 9 and 10, in three pieces two rows apart,
    // every normal pointing right: the largest (rows 24 to 35) and the first
    // measured at 90.5 degrees, which by their own mean would face left, the
    // middle one at 89.5, which by its own would face right.
    for (int j = 0; j < 36; ++j) {
        if (j == 10 || j == 11 || j == 22 || j == 23) continue;
        for (int i : {9, 10}) hand.add(i, j, j >= 12 && j < 22 ? 89.5 : 90.5, kVertical, j * kStep, left, right);
    }
    // A short horizontal crack below it, its normal pointing up.
    for (int i = 13; i < 20; ++i)
        for (int j : {36, 37}) hand.add(i, j, 180.0, i * kStep, kHorizontal, below, above);
    FractureResult maps = hand.maps;
    orientCracks(maps, kStep, kStep);
    const auto& f = maps.fields;
    for (const bool vertical : {true, false}) {
        double sx = 0.0, sy = 0.0;
        int facingRight = 0, facingDown = 0, points = 0;
        for (size_t k = 0; k < f[0].size(); ++k) {
            if (!std::isfinite(f[FractureResult::OpeningIntensity][k]) || (int(k) / 20 < 36) != vertical) continue;
            const int i = int(k) % 20, j = int(k) / 20;
            const double a = f[FractureResult::CrackAngle][k] * kDegree, nx = std::sin(a), ny = std::cos(a);
            ++points;
            sx += nx, sy += ny;
            facingRight += nx > 0.0;
            facingDown += ny > 0.0;
            // What the point measured, whichever way it faces.
            const std::array<double, 2> plus = vertical ? (nx > 0.0 ? right : left) : (ny > 0.0 ? below : above);
            const std::array<double, 2> minus = vertical ? (nx > 0.0 ? left : right) : (ny > 0.0 ? above : below);
            EXPECT_NEAR(f[RupturePlusU][k], plus[0], 1e-6) << i << ", " << j;
            EXPECT_NEAR(f[RupturePlusV][k], plus[1], 1e-6) << i << ", " << j;
            EXPECT_NEAR(f[RuptureMinusU][k], minus[0], 1e-6) << i << ", " << j;
            EXPECT_NEAR(f[FractureResult::OpeningX][k], plus[0] - minus[0], 1e-6) << i << ", " << j;
            EXPECT_NEAR(f[FractureResult::OpeningY][k], plus[1] - minus[1], 1e-6) << i << ", " << j;
            EXPECT_NEAR(f[FractureResult::OpeningDirection][k],
                        std::atan2(plus[1] - minus[1], plus[0] - minus[0]) / kDegree, 1e-3);
            const double phi = f[FractureResult::CrackPosition][k];
            const double x = i * kStep + phi * nx, y = j * kStep + phi * ny;
            EXPECT_NEAR(vertical ? x : y, vertical ? kVertical : kHorizontal, 0.5) << "the line stays where it was";
        }
        ASSERT_EQ(points, vertical ? 64 : 14);
        if (vertical) EXPECT_TRUE(facingRight == 0 || facingRight == points) << facingRight << " of " << points;
        else EXPECT_EQ(facingDown, points);
        const double mean = std::atan2(sx, sy) / kDegree;
        EXPECT_GT(mean, -90.0);
        EXPECT_LE(mean, 90.0);
    }
}

// A kept crack is carried on along its own line by fits too weak to be kept on
// their own, where their lines run on its line and their jumps are like its
// own, across gaps of up to four grid steps. Weak fits whose jump points the
// other way or whose lines turn away are noise lined up by chance, and a run
// beyond a longer gap is no part of the crack: they carry nothing.
TEST(RupturePasses, CarriesAKeptCrackOnOnlyByWeakFitsAlongItsLineWithItsJump) {
    // Column 9 ends the kept crack; weak fits from column `first` to the grid's last.
    const auto carriedOf = [](int first, double angle, std::array<double, 2> jump) {
        HandFits fits(30, 10, 4, 21);
        crackAlongRow(fits, 0, 9);
        const size_t weak = fits.seeds.size();
        for (int i = first; i < 30; ++i)
            for (int j = 3; j <= 6; ++j) {
                fits.add(i, j, angle, i * 4.0, 18.0, jump, FitGrade::Weak);
                fits.kept.back() = 0;
            }
        // No image is read: a carrier the fits do not give is not looked for in one.
        const std::vector<char> kept =
            fits.keptAfter([](const FitContext& ctx) { carryAlongLines(ctx, OwnSideImages{}); });
        EXPECT_EQ(std::count(kept.begin(), kept.begin() + ptrdiff_t(weak), 1), ptrdiff_t(weak)) << "the crack stays";
        return std::count(kept.begin() + ptrdiff_t(weak), kept.end(), 1);
    };
    EXPECT_EQ(carriedOf(10, 0.0, {0.0, 0.5}), 80) << "on to the grid's edge";
    EXPECT_EQ(carriedOf(13, 0.0, {0.05, 0.4}), 68) << "across a gap of four steps, a jump alike";
    EXPECT_EQ(carriedOf(15, 0.0, {0.0, 0.5}), 0) << "beyond a gap of six steps";
    EXPECT_EQ(carriedOf(10, 0.0, {0.0, -0.5}), 0) << "the jump the other way";
    EXPECT_EQ(carriedOf(10, 30.0, {0.0, 0.5}), 0) << "lines turned away";
}

// Two cracks cross at 20 and 110 degrees through the middle of a speckle pair,
// traced by kept fits within 12 px of their lines clear of each other. The
// fits of the first 8 to 12 px off its line whose subsets the second cuts
// (beyond a step from its line, where a point is the second's) fit
// one line to three or four parts and took a third of a pixel of the second's
// jump into the first's, which the fracture maps showed as that crack's
// opening: each is measured by parts across its own crack's line (its jump
// then the crack's within 0.1 px), a quarter of them at least, or kept no
// longer. The fits clear of the
// other crack are left as they are.
TEST(RupturePasses, MeasuresAFitTheOtherCrackCutsByItsPartsOrDropsIt) {
    constexpr int kMargin = 20, kStep = 4, kWindow = 31, kPoints = 31;
    const auto across = [](double angle, double length) {
        return testing::Vec2{length * std::sin(angle * kDegree), length * std::cos(angle * kDegree)};
    };
    testing::CrackPairPlan plan;
    plan.size = 160;
    plan.angle = 20.0;
    plan.noise = 0.5;
    plan.cracks = {{0.0, across(20.0, 1.0)}, {0.0, across(110.0, 0.8), std::numeric_limits<double>::infinity(), 110.0}};
    const testing::CrackPair pair = testing::makeCrackPair(plan);
    // The subset's extent across either crack, and how far beyond it a fit is clear of the other's jump.
    const double extent = (kWindow / 2) * (std::sin(20.0 * kDegree) + std::cos(20.0 * kDegree)), clear = extent + 2.0;
    HandFits fits(kPoints, kPoints, kStep, kWindow);
    std::vector<size_t> spoiled, clean;
    for (int j = 0; j < kPoints; ++j)
        for (int i = 0; i < kPoints; ++i) {
            const double x = kMargin + i * kStep, y = kMargin + j * kStep;
            for (size_t k : {0u, 1u}) {
                const double d = pair.distance(k, x, y), other = std::abs(pair.distance(1 - k, x, y));
                const bool cut = other < extent && other > kStep && k == 0 && std::abs(d) >= 8.0;
                if (std::abs(d) > 12.0 || (other < clear && !cut)) continue;
                const testing::Vec2 n = pair.normal(k), foot{x - d * n[0], y - d * n[1]};
                const testing::Vec2 minus = pair.displacement(foot[0] - 3.0 * n[0], foot[1] - 3.0 * n[1]);
                const testing::Vec2 plus = pair.displacement(foot[0] + 3.0 * n[0], foot[1] + 3.0 * n[1]);
                testing::Vec2 jump = plan.cracks[k].jump;
                if (cut) jump = {jump[0] + 0.3 * std::sin(110.0 * kDegree), jump[1] + 0.3 * std::cos(110.0 * kDegree)};
                const size_t f = fits.add(i, j, pair.angle(k), foot[0] - kMargin, foot[1] - kMargin, jump);
                float* r = fitAt(fits.answers, f);
                fitMinusU(r) = float(minus[0]);
                fitMinusV(r) = float(minus[1]);
                fitPlusU(r) = float(cut ? minus[0] + jump[0] : plus[0]);
                fitPlusV(r) = float(cut ? minus[1] + jump[1] : plus[1]);
                (cut ? spoiled : clean).push_back(f);
            }
        }
    ASSERT_GE(spoiled.size(), 8u);
    const std::vector<float> before = fits.answers;
    const ImageSource reference(pair.reference.pixels.data()), deformed(pair.deformed.pixels.data());
    OwnSideImages images;
    images.reference = &reference;
    images.deformed = &deformed;
    images.size = {plan.size, plan.size};
    images.marginX = images.marginY = kMargin;
    const SeedGrid grid(fits.seeds, kPoints, 0, kPoints);
    fitCrossings(FitContext{grid, fits.answers, fits.grades, fits.kept, fits.borderFits, fits.pp, kPoints, kPoints, 0,
                            kPoints},
                 images);
    int measured = 0;
    for (size_t f : spoiled) {
        if (!fits.kept[f]) continue;
        const float* r = fitAt(fits.answers, f);
        const double sign = std::cos((fitAngle(r) - 20.0) * kDegree) < 0.0 ? -1.0 : 1.0;
        const testing::Vec2 truth = plan.cracks[0].jump;
        EXPECT_LT(std::hypot(sign * fitJumpX(r) - truth[0], sign * fitJumpY(r) - truth[1]), 0.1)
            << "fit at " << grid.position(f)[0] << ", " << grid.position(f)[1];
        ++measured;
    }
    // The far part of a subset 8 to 12 px off the line, short of both gaps, is often too thin to measure.
    EXPECT_GE(4 * measured, int(spoiled.size())) << "some are measured rather than dropped";
    for (size_t f : clean) {
        EXPECT_TRUE(fits.kept[f]);
        EXPECT_EQ(fitJumpX(fitAt(fits.answers, f)), fitJumpX(fitAt(before, f)));
    }
}

} // namespace
} // namespace tavro::rupture
