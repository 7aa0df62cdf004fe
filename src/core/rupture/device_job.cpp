/*
 * Measures seeds on the GPU. planScratch decides once per run where each point's working set
 * lives. refineChunk then uploads a reference strip and a deformed strip covering one chunk of
 * seeds, launches the kernel and downloads kResultFloats per seed. probeEnergies runs probe seeds
 * through runSeeds with zero noise energy and keeps only the measured ones' residual energy.
 * measureNoiseEnergy reduces those energies to one quantile.
 */
#include "core/rupture/device_job.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/bspline_prefilter.h"
#include "core/device_objects.h"
#include "core/driver_support.h"
#include "core/gpu_common.h"
#include "core/interpolation.h"
#include "core/rupture/context.h"
#include "core/rupture/seeding.h"
#include "gpu/runtime_base.h"

namespace tavro::rupture {

using detail::DeviceArray;
using detail::TextureObject;

// Shared memory is tried in three steps: the default per-block limit, then the opt-in limit if the
// attribute can be raised, and last a global buffer leased per point, which may lower
// plan.pointsPerLaunch.
bool planScratch(const Job& job, int64_t points, ScratchPlan& plan) {
    int device = 0;
    cudaDeviceProp prop{};
    if (!job.check(cudaGetDevice(&device), "rupture: cudaGetDevice")) return false;
    if (!job.check(cudaGetDeviceProperties(&prop, device), "rupture: cudaGetDeviceProperties")) return false;
    const int64_t windowSamples = int64_t(job.pp.windowSizeX) * job.pp.windowSizeY;
    const size_t bytes = size_t(detail::ruptureScratchFloats(windowSamples)) * sizeof(float);
    const size_t block = bytes + detail::ruptureStaticSharedBytes();
    plan.dynamicBytes = bytes;
    if (block <= prop.sharedMemPerBlock) return true;
    if (block <= prop.sharedMemPerBlockOptin && detail::setRuptureMaxDynamicShared(bytes) == cudaSuccess) return true;
    (void)cudaGetLastError();
    // With zero dynamic bytes the launch gets no dynamic shared memory, and refineChunk passes
    // plan.global as the scratch pointer instead.
    plan.dynamicBytes = 0;
    return job.check(detail::leasePerPointBuffer(bytes, points, kPointsPerLaunch, plan.global, plan.pointsPerLaunch),
                     "rupture: cudaMalloc scratch");
}

namespace {

// Rows [first, end) of the deformed image (B-spline coefficients for those
// kinds) in a CUDA array, behind a texture.
bool uploadDeformed(const Job& job, int first, int end, DeviceArray& array, TextureObject& texture) {
    const int width = job.size.width;
    std::vector<float> rows;
    const float* data = nullptr;
    // Precomputed whole-image coefficients need no prefilter: the strip is just an offset into
    // them.
    if (!job.coefficients.empty()) {
        data = job.coefficients.data() + size_t(first) * size_t(width);
    } else if (job.bspline()) {
        // Apron rows above and below, clamped to the image, let the prefilter see the strip's edge
        // rows with their real neighbours.
        const int a0 = std::max(0, first - kPrefilterApron), a1 = std::min(job.size.height, end + kPrefilterApron);
        rows.resize(size_t(a1 - a0) * size_t(width));
        const float* source = job.deformed.rows(a0, a1, width, rows);
        // rows() may hand back storage other than `rows`, and the prefilter works in place, so the
        // pixels are copied into the writable buffer.
        if (source != rows.data()) std::copy(source, source + rows.size(), rows.begin());
        prefilterForInterpolation(job.params.interpolation, rows.data(), width, a1 - a0);
        // Skips the apron so the upload starts at row `first`.
        data = rows.data() + size_t(first - a0) * size_t(width);
    } else {
        data = job.deformed.rows(first, end, width, rows);
    }
    // One 32-bit float channel, width by (end - first) rows.
    const cudaChannelFormatDesc channel = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);
    const size_t rowBytes = size_t(width) * sizeof(float);
    return job.check(cudaMallocArray(array.out(), &channel, size_t(width), size_t(end - first)),
                     "rupture: cudaMallocArray deformed strip") &&
           job.check(cudaMemcpy2DToArray(array.get(), 0, 0, data, rowBytes, rowBytes, size_t(end - first),
                                         cudaMemcpyHostToDevice),
                     "rupture: upload deformed strip") &&
           job.check(texture.create(array.get()), "rupture: cudaCreateTextureObject");
}

// Largest vertical displacement the kernel may give a sample of the seed's
// subset: its anchor warp's (the continuous warp for a probe, else the mean of
// the sides') plus its reach.
double verticalReach(const Job& job, const Seed& seed) {
    const float* w = seed.warps.data();
    // A NaN in side A's warp marks a probe, which carries only a continuous warp.
    const bool probe = std::isnan(w[detail::kSeedSideA]);
    double anchor[detail::kWarpFloats];
    for (int k = 0; k < detail::kWarpFloats; ++k)
        anchor[k] = probe ? w[detail::kSeedContinuous + k]
                          : 0.5 * (double(w[detail::kSeedSideA + k]) + w[detail::kSeedSideB + k]);
    // Integer halves: a 21 px window gives hx = 10.
    const double hx = job.pp.windowSizeX / 2, hy = job.pp.windowSizeY / 2;
    // For example anchor[1] = 3, anchor[4] = 0.01, anchor[5] = 0.02 and a 21 px window give 3 +
    // 0.1 + 0.2 plus the seed's reach.
    return std::abs(anchor[1]) + std::abs(anchor[4]) * hx + std::abs(anchor[5]) * hy + w[detail::kSeedReach];
}

} // namespace

bool refineChunk(const Job& job, const Seed* first, const Seed* end, float noiseEnergy, const ScratchPlan& scratch,
                 std::vector<float>& results) {
    const int64_t count = end - first;
    const int width = job.size.width, height = job.size.height, halfY = job.pp.windowSizeY / 2;
    // This relies on the chunk's seeds being in non-decreasing row order, as runSeeds also
    // assumes; otherwise the strips miss rows.
    const int topCentre = job.centreY(first->index), bottomCentre = job.centreY((end - 1)->index);
    double reach = 0.0;
    for (const Seed* s = first; s != end; ++s) reach = std::max(reach, verticalReach(job, *s));
    // Three more rows hold the widest interpolation; no strip outgrows the image.
    const int pad = int(std::ceil(std::min(reach, double(height)))) + 4;
    // Worked example: top centre 200, bottom centre 700, halfY 10 and reach 5.3 give pad 10,
    // reference rows [189, 712) and deformed rows [180, 721), each clamped to the image.
    const int ref0 = std::max(0, topCentre - halfY - 1), ref1 = std::min(height, bottomCentre + halfY + 2);
    const int def0 = std::max(0, topCentre - halfY - pad), def1 = std::min(height, bottomCentre + halfY + pad + 1);

    DeviceBufferPool::Lease reference, points, seeds, out;
    // Sizes are in bytes: 4 per float, 8 per int64 index.
    if (!job.lease(uint64_t(ref1 - ref0) * uint64_t(width) * 4, reference, "rupture: cudaMalloc reference strip") ||
        !job.lease(uint64_t(count) * 8, points, "rupture: cudaMalloc points") ||
        !job.lease(uint64_t(count) * detail::kSeedFloats * 4, seeds, "rupture: cudaMalloc seeds") ||
        !job.lease(uint64_t(count) * detail::kResultFloats * 4, out, "rupture: cudaMalloc results"))
        return false;

    std::vector<float> rows;
    const float* refRows = job.reference.rows(ref0, ref1, width, rows);
    if (!job.check(
            cudaMemcpy(reference.get(), refRows, size_t(ref1 - ref0) * size_t(width) * 4, cudaMemcpyHostToDevice),
            "rupture: upload reference strip"))
        return false;
    // Indices and warps are packed in chunk order, kSeedFloats per seed. The kernel's k-th result
    // belongs to first[k].
    std::vector<int64_t> indices(static_cast<size_t>(count));
    std::vector<float> warps(size_t(count) * detail::kSeedFloats);
    for (int64_t k = 0; k < count; ++k) {
        indices[size_t(k)] = first[k].index;
        std::copy(first[k].warps.begin(), first[k].warps.end(), warps.begin() + k * detail::kSeedFloats);
    }
    if (!job.check(cudaMemcpy(points.get(), indices.data(), indices.size() * 8, cudaMemcpyHostToDevice),
                   "rupture: upload points") ||
        !job.check(cudaMemcpy(seeds.get(), warps.data(), warps.size() * 4, cudaMemcpyHostToDevice),
                   "rupture: upload seeds"))
        return false;
    DeviceArray array;
    TextureObject texture;
    // array and texture are locals that stay alive until after the synchronize below, while the
    // kernel still reads them.
    if (!uploadDeformed(job, def0, def1, array, texture)) return false;

    detail::RuptureKernelArgs args;
    args.reference = reference.as<float>();
    // Row offsets let the kernel turn absolute rows into strip rows.
    args.referenceRow0 = ref0;
    args.referenceRows = ref1 - ref0;
    args.texture = texture.get();
    args.deformedRow0 = def0;
    args.deformedRows = def1 - def0;
    args.width = width;
    args.height = height;
    args.windowSizeX = job.pp.windowSizeX;
    args.windowSizeY = job.pp.windowSizeY;
    args.stepX = job.pp.stepX;
    args.stepY = job.pp.stepY;
    args.gridWidth = job.gridWidth;
    args.marginX = job.marginX;
    args.marginY = job.marginY;
    args.params = job.params;
    args.noiseEnergy = noiseEnergy;
    args.points = points.as<int64_t>();
    args.seeds = seeds.as<float>();
    args.results = out.as<float>();
    args.scratch = scratch.global.as<float>();
    // Synchronizing here reports a failed kernel under this step rather than at the download.
    if (!job.check(detail::launchRuptureRefine(args, count, scratch.dynamicBytes), "rupture_refine_kernel launch") ||
        !job.check(cudaDeviceSynchronize(), "rupture: cudaDeviceSynchronize"))
        return false;
    results.resize(size_t(count) * detail::kResultFloats);
    return job.check(cudaMemcpy(results.data(), out.get(), results.size() * 4, cudaMemcpyDeviceToHost),
                     "rupture: download results");
}

bool probeEnergies(const Job& job, const std::vector<Seed>& probes, std::vector<float>& energies) {
    // Probes that are never measured stay NaN.
    energies.assign(probes.size(), kNaN);
    // Probes are refined with zero noise energy, since that energy is what they measure.
    return runSeeds(job, probes, 0.0f, [&](size_t first, size_t end, const std::vector<float>& results) {
        for (size_t k = 0; k < end - first; ++k) {
            const float* r = fitAt(results, k);
            // Only a measured status records an energy.
            if (fitStatus(r) == detail::kStatusMeasured) energies[first + k] = fitNoiseEnergy(r);
        }
        return true;
    });
}

bool measureNoiseEnergy(const Job& job, const std::vector<Seed>& probes, float& energy) {
    std::vector<float> energies;
    const bool ok = probeEnergies(job, probes, energies);
    // NaN and infinite energies are dropped before counting.
    energies.erase(std::remove_if(energies.begin(), energies.end(), [](float e) { return !std::isfinite(e); }),
                   energies.end());
    energy = 0.0f;
    // Below kMinProbes finite energies, energy stays 0 and still returns ok.
    if (ok && energies.size() >= kMinProbes) {
        // The index is floor(q·(n−1)). With 11 energies and q = 0.5 it is 5, the median.
        const auto quantile = energies.begin() + ptrdiff_t(kProbeQuantile * double(energies.size() - 1));
        // Only that order statistic is placed; the rest stay partly ordered.
        std::nth_element(energies.begin(), quantile, energies.end());
        energy = *quantile;
    }
    // ok reflects the launches only, not how many probes were usable.
    return ok;
}

} // namespace tavro::rupture
