// The discontinuity-enriched refinement: the seeds' fits on the device, then
// the passes over them on the host, each in its own file under core/rupture/.

#include "core/rupture_subpixel.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/bspline_prefilter.h"
#include "core/driver_support.h"
#include "core/rupture/border_cracks.h"
#include "core/rupture/context.h"
#include "core/rupture/crossings.h"
#include "core/rupture/cut_points.h"
#include "core/rupture/device_job.h"
#include "core/rupture/faint_cracks.h"
#include "core/rupture/fit_record.h"
#include "core/rupture/grading.h"
#include "core/rupture/keeping.h"
#include "core/rupture/outputs.h"
#include "core/rupture/seeding.h"
#include "core/rupture/shear_bands.h"
#include "core/rupture/subset_models.h"
#include "core/rupture/tips.h"
#include "gpu/runtime_base.h"

namespace tavro {
namespace {

using namespace rupture;

const char* checkInputs(const ImageSource& reference, const ImageSource& deformed, ImageSize size,
                        const PixelSearchParams& pp, const SubpixelParams& params, const PixelDisplacementResult& start,
                        detail::SearchGrid& grid) {
    if (const char* message = detail::checkRefinementInputs(reference, deformed, size, pp, params, start.gridWidth,
                                                            start.gridHeight, &start, grid))
        return message;
    const size_t count = grid.points();
    for (const std::vector<float>* field : {&start.duDx, &start.duDy, &start.dvDx, &start.dvDy})
        if (!field->empty() && field->size() != count) return "Inconsistent pixel-accuracy displacement size.";
    return nullptr;
}

} // namespace

bool computeRuptureSubpixel(const ImageSource& reference, const ImageSource& deformed, ImageSize size,
                            const PixelSearchParams& pixelParams, const PixelDisplacementResult& start,
                            const SubpixelParams& params, PixelDisplacementResult& out, std::string& error,
                            std::function<bool(uint64_t done, uint64_t total)> progress, FractureResult* fracture,
                            int32_t rowStart, int32_t rowCount, bool, bool) {
    (void)cudaGetLastError();
    detail::SearchGrid grid;
    if (const char* message = checkInputs(reference, deformed, size, pixelParams, params, start, grid)) {
        error = message;
        return false;
    }
    const int gridHeight = start.gridHeight, gridWidth = start.gridWidth;
    const int rowBegin = std::clamp(rowStart, 0, gridHeight);
    const int rowEnd = rowCount < 0
                           ? gridHeight
                           : std::max(rowBegin, int(std::min<int64_t>(gridHeight, int64_t(rowBegin) + rowCount)));
    const bool wholeGrid = rowCount < 0 && rowBegin == 0;
    const uint64_t total = uint64_t(gridWidth) * uint64_t(gridHeight);
    bool stopped = false;
    const auto report = [&](uint64_t done) {
        stopped = stopped || (progress && !progress(done, total));
        return !stopped;
    };
    const auto finish = [&](bool ok) {
        if (!stopped) return ok;
        if (wholeGrid) emptyOutputs(out, fracture);
        error.clear();
        return false;
    };

    const bool gradients = !start.duDx.empty() && !start.duDy.empty() && !start.dvDx.empty() && !start.dvDy.empty();
    const StartField field{start, pixelParams.stepX, pixelParams.stepY, gradients};
    const Seeding plan = seeding(field, pixelParams, params);
    // Every band fits and judges the whole grid, and writes and measures only its own rows: whether a fit is
    // kept depends on its whole crack (its size, its median jump, its ends, the gaps it bridges), which no
    // fixed number of rows beyond a band holds, so any rows short of the whole grid may change the answer.
    const int haloBegin = 0, haloEnd = gridHeight;
    std::vector<Seed> seeds = enrichmentSeeds(field, pixelParams, plan, haloBegin, haloEnd);
    const Outputs outputs = prepareOutputs(field, out, fracture, rowBegin, rowEnd, wholeGrid);
    const uint64_t bandFirst = uint64_t(rowBegin) * uint64_t(gridWidth),
                   bandEnd = uint64_t(rowEnd) * uint64_t(gridWidth);
    if (!report(bandFirst)) return finish(false);

    Job job{reference,
            deformed,
            size,
            pixelParams,
            params,
            gridWidth,
            grid.marginX,
            grid.marginY,
            error,
            {}};
    if (job.bspline() && deformed.pixels) {
        job.coefficients.assign(deformed.pixels, deformed.pixels + size_t(size.width) * size_t(size.height));
        prefilterForInterpolation(job.params.interpolation, job.coefficients.data(), size.width, size.height);
    }
    const OwnSideImages ownSide{&reference,
                                &deformed,
                                size,
                                grid.marginX,
                                grid.marginY,
                                params.interpolation,
                                job.coefficients.empty() ? nullptr : job.coefficients.data(),
                                &field};
    if (seeds.empty()) {
        // A crack beyond the outermost points may pull or scatter them without
        // making a single candidate inside: the border is judged all the same.
        const SeedGrid none(seeds, gridWidth, haloBegin, haloEnd);
        std::vector<float> noAnswers;
        const std::vector<FitGrade> noGrades;
        std::vector<char> noKept, noBorderFits;
        const FitContext noFits{none, noAnswers, noGrades, noKept, noBorderFits, pixelParams, gridWidth, gridHeight,
                                rowBegin, rowEnd};
        judgeBorderPoints(noFits, outputs, field, plan, ownSide);
        return finish(report(bandEnd));
    }
    // The first round of fits takes most of the time, the later rounds and the
    // checks that follow the rest; the shares of the band they report over,
    // and the shares of the checks' part done after the shear bands, the
    // crossings and the cut points.
    constexpr double kFirstRoundShare = 0.7, kGrowShare = 0.1;
    constexpr double kShearBandsDone = 0.3, kCrossingsDone = 0.6, kCutPointsDone = 0.85;
    uint64_t reported = bandFirst;
    // Progress to `share` of the band, never backwards.
    const auto reportShare = [&](double share) {
        reported = std::max(reported, bandFirst + uint64_t(std::clamp(share, 0.0, 1.0) * double(bandEnd - bandFirst)));
        return report(reported);
    };
    float noiseEnergy = 0.0f;
    const std::vector<char> quiet = quietPoints(field, plan);
    if (!measureNoiseEnergy(job, noiseProbes(field, quiet), noiseEnergy)) return false;
    std::vector<float> answers;
    std::vector<FitGrade> fitted;
    // Fits and grades seeds[first..], appending to answers and fitted, reporting progress from share `low` to `high`.
    const auto fitFrom = [&](size_t first, double low, double high) {
        const std::vector<Seed> batch(seeds.begin() + ptrdiff_t(first), seeds.end());
        answers.resize(seeds.size() * detail::kResultFloats);
        float* const into = fitAt(answers, first);
        const bool ok =
            runSeeds(job, batch, noiseEnergy, [&](size_t from, size_t end, const std::vector<float>& results) {
                std::copy(results.begin(), results.begin() + ptrdiff_t((end - from) * detail::kResultFloats),
                          into + from * detail::kResultFloats);
                return reportShare(low + (high - low) * double(end) / double(batch.size()));
            });
        if (!ok) return false;
        const std::vector<float> own(into, answers.data() + answers.size());
        const std::vector<std::array<int64_t, 2>> sidePoints = fitSidePoints(field, quiet, pixelParams, batch, own);
        const std::vector<Seed> sides = sideProbes(field, sidePoints);
        std::vector<float> sideEnergies;
        if (!probeEnergies(job, sides, sideEnergies)) return false;
        for (size_t k = 0; k < batch.size(); ++k) {
            const float* r = fitAt(own, k);
            const float left = sideEnergy(r, sidePoints[k], sides, sideEnergies);
            const float excessScale = left > noiseEnergy ? noiseEnergy / left : 1.0f;
            fitted.push_back(gradeEnrichment(r, plan.jumpLimit, params.enableTwinning,
                                             float(pixelParams.windowSizeX) * float(pixelParams.windowSizeY),
                                             excessScale));
        }
        return true;
    };
    if (!fitFrom(0, 0.0, kFirstRoundShare)) return finish(false);
    for (size_t first = 0, round = 0; round < size_t(kGrowRounds); ++round) {
        std::vector<Seed> more = seedsNearFits(field, pixelParams, plan, seeds, fitted, first, haloBegin, haloEnd);
        if (more.empty()) break;
        first = seeds.size();
        seeds.insert(seeds.end(), more.begin(), more.end());
        const double from = kFirstRoundShare + kGrowShare * double(round) / kGrowRounds;
        if (!fitFrom(first, from, from + kGrowShare / kGrowRounds)) return finish(false);
    }
    // The checks below refit the kept fits' subsets and the points they cut: they report as they go, and stop
    // between them when asked to.
    const double checks = kFirstRoundShare + kGrowShare;
    if (!reportShare(checks)) return finish(false);
    const SeedGrid seedGrid(seeds, gridWidth, haloBegin, haloEnd);
    std::vector<char> borderFits, kept;
    const FitContext fits{seedGrid, answers, fitted, kept, borderFits, pixelParams, gridWidth, gridHeight,
                          rowBegin, rowEnd};
    borderFits = borderCrackFits(fits);
    kept = keptFits(fits);
    keepBorderCracks(fits);
    keepPooledLines(fits);
    bridgeGaps(fits);
    extendAlongLines(fits);
    carryAlongLines(fits, ownSide);
    BlurredSubsets subsets(reference, deformed, size, grid.marginX, grid.marginY, pixelParams);
    if (!dropShearBands(fits, subsets, error)) return finish(false);
    if (!reportShare(checks + kShearBandsDone * (1.0 - checks))) return finish(false);
    dropShortCracks(fits);
    trimTipFans(fits);
    trimPastTips(fits, subsets);
    fitCrossings(fits, ownSide);
    if (!reportShare(checks + kCrossingsDone * (1.0 - checks))) return finish(false);
    for (size_t k = 0; k < seeds.size(); ++k) {
        const int j = int(seeds[k].index / gridWidth);
        if (j < rowBegin || j >= rowEnd) continue;
        writePoint(outputs, seeds[k].index, fits.fit(k), kept[k]);
    }
    const std::vector<char> reached = crackReached(fits);
    OwnSideImages measuring = ownSide;
    measuring.reached = &reached;
    std::vector<char> measured;
    if (!blankSmearedPoints(fits, outputs, measuring, measured, error)) return finish(false);
    if (!reportShare(checks + kCutPointsDone * (1.0 - checks))) return finish(false);
    blankContradictedFits(fits, outputs);
    if (!measureBorderCrackRuns(fits, outputs, measuring, measured, error)) return finish(false);
    judgeBorderPoints(fits, outputs, field, plan, measuring);
    if (wholeGrid && fracture) orientCracks(*fracture, pixelParams.stepX, pixelParams.stepY);
    return finish(report(bandEnd));
}

} // namespace tavro
