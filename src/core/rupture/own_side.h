#pragma once
// A subset measured on its own side of one or more crack lines: the translation of the part clear of every gap.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/rupture/band_reader.h"
#include "core/rupture/context.h"
#include "core/rupture/fit_record.h"

namespace tavro::rupture {

// A line n.(dx, dy) = phi across a subset, from its centre, how far clear of
// it a sample must lie, and on which side: +1 where n.(dx, dy) > phi, -1 below,
// 0 the centre's.
struct CutLine {
    double nx, ny, phi, keepOut;
    int side = 0;
    // Reaches the point only where its crack runs on across a gap in its fits.
    bool carried = false;
};

// The line of fit k (result r) in offsets from grid point (i, j), which lies
// `distance` px from the fit's centre, held out by `keepOut`.
CutLine lineFromPoint(const float* r, const SeedGrid& grid, uint32_t k, int i, int j, const PixelSearchParams& pp,
                      double keepOut, double& distance);

// A part of a subset's translation, how well it then correlates
// (zero-normalised), and the RMS error its residuals leave the translation
// (px; only a fit's).
struct PartFit {
    std::array<double, 2> t;
    double correlation;
    double spread = 0.0;
};

// ownSideTranslation of grid point (i, j), what it reads taken from the images
// with `reach` px to spare for a jump.
std::optional<PartFit> clearPartTranslation(const OwnSideImages& images, const PixelSearchParams& pp, int i, int j,
                                            const float* warp, const std::vector<CutLine>& lines, double reach,
                                            OwnSideRows& rows, bool fit = true,
                                            std::vector<std::array<double, 3>>* residuals = nullptr,
                                            double least = 0.5);

} // namespace tavro::rupture
