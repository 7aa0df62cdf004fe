// The border-crack pass on its own: a start field laid by hand over a rendered pair whose crack runs beyond the
// grid's outermost row, judged as the engine judges it after its fits.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/rupture/border_cracks.h"
#include "core/rupture/context.h"
#include "core/rupture/outputs.h"
#include "support/crack_pairs.h"

namespace tavro::rupture {
namespace {

// A 256 px pair whose crack runs 10 px from the top edge, sliding by 0.8 px
// along it, under 31 px windows every 4 px: the first row's subsets reach
// 3.5 px past the crack. The first pass is the truth, but for that row, which
// the strip pulls by its share of the subset times the jump.
struct TopEdgeCrack {
    static constexpr int kWindow = 31, kStep = 4, kMargin = kWindow / 2 + 6, kSize = 256;
    static constexpr int kGrid = (kSize - 2 * kMargin) / kStep + 1;
    testing::CrackPair pair;
    PixelDisplacementResult start;
    PixelSearchParams pp;

    TopEdgeCrack() {
        testing::CrackPairPlan plan;
        plan.size = kSize;
        plan.cracks = {{9.5 - 0.5 * kSize, {0.8, 0.3}}};
        plan.base = testing::translationField(0.27, -0.36);
        pair = testing::makeCrackPair(plan);
        pp.windowSizeX = pp.windowSizeY = kWindow;
        pp.stepX = pp.stepY = kStep;
        start.gridWidth = start.gridHeight = kGrid;
        const double pull = (10.0 - (kMargin - kWindow / 2)) / kWindow;
        for (int j = 0; j < kGrid; ++j)
            for (int i = 0; i < kGrid; ++i) {
                const testing::Vec2 u = truth(i, j);
                const double share = j == 0 ? pull : 0.0;
                start.dispX.push_back(float(u[0] - share * plan.cracks[0].jump[0]));
                start.dispY.push_back(float(u[1] - share * plan.cracks[0].jump[1]));
            }
    }
    testing::Vec2 truth(int i, int j) const {
        return pair.displacement(kMargin + i * kStep, kMargin + j * kStep);
    }
};

TEST(RuptureBorderCracks, MeasuresTheCornerPointsOfACutRowOnThePartShortOfTheStrip) {
    const TopEdgeCrack c;
    const StartField field{c.start, c.kStep, c.kStep, false};
    const Seeding seeding{4, 4, 0.05, 3.0};
    const std::vector<Seed> seeds;
    const SeedGrid grid(seeds, c.kGrid, 0, c.kGrid);
    std::vector<float> answers;
    const std::vector<FitGrade> grades;
    std::vector<char> kept;
    const std::vector<char> borderFits;
    const FitContext fits{grid, answers, grades, kept, borderFits, c.pp, c.kGrid, c.kGrid, 0, c.kGrid};
    const ImageSource reference(c.pair.reference.pixels.data()), deformed(c.pair.deformed.pixels.data());
    const OwnSideImages images{&reference, &deformed, {c.kSize, c.kSize}, c.kMargin, c.kMargin,
                               static_cast<int>(InterpolationType::Bilinear), nullptr, &field};
    PixelDisplacementResult out;
    const Outputs outputs = prepareOutputs(field, out, nullptr, 0, c.kGrid, true);
    judgeBorderPoints(fits, outputs, field, seeding, images);
    // The side edges cut nothing: the points within reach of them are measured on the part short of the top
    // strip alone, and the whole row holds its side's displacement as closely as a whole subset would.
    for (int i = 0; i < c.kGrid; ++i) {
        const testing::Vec2 u = c.truth(i, 0);
        ASSERT_TRUE(std::isfinite(out.dispX[size_t(i)])) << "point " << i << " of the first row";
        EXPECT_LT(std::hypot(out.dispX[size_t(i)] - u[0], out.dispY[size_t(i)] - u[1]), 0.05)
            << "point " << i << " of the first row";
    }
    // Deeper rows, which the crack does not reach, keep the first pass.
    for (int i = 0; i < c.kGrid; ++i) {
        const size_t k = size_t(5 * c.kGrid + i);
        EXPECT_EQ(out.dispX[k], c.start.dispX[k]);
        EXPECT_EQ(out.dispY[k], c.start.dispY[k]);
    }
}

} // namespace
} // namespace tavro::rupture
