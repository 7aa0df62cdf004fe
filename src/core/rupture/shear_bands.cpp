/*
 * Finds kept cracks whose step a smooth ramp explains better, and unkeeps their fits. Each kept
 * fit's subset is refitted as a step and as ramps in parallel, the costs are summed per crack in
 * fit order, then pooled over the cracks that `lineGroups` puts on one line. Returns false only
 * when the parallel run fails.
 */
#include "core/rupture/shear_bands.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/rupture/band_reader.h"
#include "core/rupture/cracks.h"

namespace tavro::rupture {

bool dropShearBands(const FitContext& ctx, BlurredSubsets& subsets, std::string& error) {
    // With no fit kept there is nothing to judge, which counts as success.
    if (std::none_of(ctx.kept.begin(), ctx.kept.end(), [](char k) { return k != 0; })) return true;
    const std::vector<std::vector<size_t>> cracks = keptCracks(ctx.grid, ctx.answers, ctx.kept, ctx.pp);
    // Each fit's refits read only its own subset, so they run side by side;
    // the sums below still add them in the fits' order, whatever the threads.
    std::vector<size_t> fits;
    // Flattening the cracks in order lets `f` below walk `costs` crack by crack.
    for (const std::vector<size_t>& crack : cracks) fits.insert(fits.end(), crack.begin(), crack.end());
    std::vector<std::array<double, kRampModels>> costs(fits.size());
    const bool ok = onTheCores(0, int(fits.size()), [&](int from, int to) {
        // Each range of fits works on its own copy of the subsets.
        BlurredSubsets own(subsets);
        for (int f = from; f < to; ++f) {
            int xc = 0, yc = 0;
            RampStrips strips{};
            // Infinite costs mark a subset that could not be read, so that fit adds nothing to the
            // sums.
            costs[size_t(f)].fill(std::numeric_limits<double>::infinity());
            if (own.around(ctx.grid.position(fits[size_t(f)]), fitAt(ctx.answers, fits[size_t(f)]), xc, yc, strips))
                costs[size_t(f)] = stepAndRampCosts(strips, xc, yc, ctx.pp, fitAt(ctx.answers, fits[size_t(f)]));
        }
    }, error);
    if (!ok) return false;
    std::vector<std::array<double, kRampModels>> totals(cracks.size());
    std::vector<CrackPiece> pieces;
    for (size_t c = 0, f = 0; c < cracks.size(); ++c) {
        pieces.push_back(fitsPiece(ctx.grid, ctx.answers, cracks[c], ctx.pp));
        std::array<double, kRampModels>& total = totals[c];
        for (size_t end = f + cracks[c].size(); f < end; ++f) {
            const std::array<double, kRampModels>& cost = costs[f];
            // A fit with no step cost is skipped. A missing ramp cost counts as the step's, so it
            // neither favours nor spoils the ramp.
            if (!std::isfinite(cost[0])) continue;
            for (int m = 0; m < kRampModels; ++m)
                total[size_t(m)] += std::isfinite(cost[size_t(m)]) ? cost[size_t(m)] : cost[0];
        }
    }
    const std::vector<size_t> root = lineGroups(pieces);
    // `pooled` is indexed by each crack's group root, so all cracks of one line add into one
    // entry.
    std::vector<std::array<double, kRampModels>> pooled(cracks.size(), std::array<double, kRampModels>{});
    for (size_t c = 0; c < cracks.size(); ++c)
        for (int m = 0; m < kRampModels; ++m) pooled[root[c]][size_t(m)] += totals[c][size_t(m)];
    for (size_t c = 0; c < cracks.size(); ++c) {
        const std::array<double, kRampModels>& total = pooled[root[c]];
        // Entry 0 is the step. For example, a step total of 10.0 with ramps at 10.2 and 9.9
        // unkeeps every crack of that group.
        if (*std::min_element(total.begin() + 1, total.end()) < total[0])
            for (size_t k : cracks[c]) ctx.kept[k] = 0;
    }
    return true;
}

} // namespace tavro::rupture
