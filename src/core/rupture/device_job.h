#pragma once
// The enrichment kernel's launches: strips of both images per chunk of seeds, and the noise probes.

#include <cstdint>
#include <string>
#include <vector>

#include "core/bspline_prefilter.h"
#include "core/gpu_common.h"
#include "core/interpolation.h"
#include "core/rupture/fit_record.h"
#include "gpu/runtime_base.h"

namespace tavro::rupture {

constexpr int64_t kPointsPerLaunch = 512;

// A launch's image strips span at most this many rows besides the window.
constexpr int kChunkRows = 1024;

// One call's fixed inputs.
struct Job {
    const ImageSource& reference;
    const ImageSource& deformed;
    ImageSize size;
    const PixelSearchParams& pp;
    const SubpixelParams& params;
    int gridWidth;
    int marginX, marginY;
    std::string& error;
    // The whole deformed image's B-spline coefficients, when it is in memory:
    // every strip is then cut from the same coefficients, whatever its rows.
    std::vector<float> coefficients;

    bool bspline() const { return isBSplineInterpolation(params.interpolation); }
    int centreY(int64_t index) const { return int(index / gridWidth) * pp.stepY + marginY; }
    bool check(int code, const char* step) const {
        if (code == cudaSuccess) return true;
        error = cudaErrorMessage(code, step);
        (void)cudaGetLastError();
        return false;
    }
    bool lease(uint64_t bytes, DeviceBufferPool::Lease& lease, const char* step) const {
        return check(DeviceBufferPool::instance().acquire(bytes, lease), step);
    }
};

// Where the per-point working set lives: dynamic shared memory when it fits,
// else a global buffer of one slice per block of a launch, which then bounds
// the points of a launch by the memory there is.
struct ScratchPlan {
    size_t dynamicBytes = 0;
    DeviceBufferPool::Lease global;
    int64_t pointsPerLaunch = kPointsPerLaunch;
};

bool planScratch(const Job& job, int64_t points, ScratchPlan& plan);

// Enriches seeds [first, end), all of them in the results, kResultFloats each.
bool refineChunk(const Job& job, const Seed* first, const Seed* end, float noiseEnergy, const ScratchPlan& scratch,
                 std::vector<float>& results);

// Runs the kernel over the seeds in launches of at most the scratch plan's
// points whose strips span at most kChunkRows rows; `done` (first, end,
// results) takes each launch's answers and returns false to stop.
template <class Done>
bool runSeeds(const Job& job, const std::vector<Seed>& seeds, float noiseEnergy, Done&& done) {
    if (seeds.empty()) return true;
    ScratchPlan scratch;
    if (!planScratch(job, int64_t(seeds.size()), scratch)) return false;
    std::vector<float> results;
    for (size_t first = 0, end = 0; first < seeds.size(); first = end) {
        const int top = job.centreY(seeds[first].index);
        end = first + 1;
        while (end < seeds.size() && int64_t(end - first) < scratch.pointsPerLaunch &&
               job.centreY(seeds[end].index) - top <= kChunkRows)
            ++end;
        if (!refineChunk(job, seeds.data() + first, seeds.data() + end, noiseEnergy, scratch, results) ||
            !done(first, end, results))
            return false;
    }
    return true;
}

// Each probe's residual energy per sample, NaN where it was not measured.
bool probeEnergies(const Job& job, const std::vector<Seed>& probes, std::vector<float>& energies);

// The probes' residual energy per sample; 0 (unknown) with too few probes.
bool measureNoiseEnergy(const Job& job, const std::vector<Seed>& probes, float& energy);

} // namespace tavro::rupture
