#pragma once
// What every pass over the fits shares: the start field, the seeding figures, the seeds by grid position and the images
// a point is measured on.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/interpolation.h"
#include "core/rupture/fit_record.h"

namespace tavro::rupture {

// Rows around a strip prefiltered by itself: the recursive filters' start-up
// error has decayed below float precision after them.
constexpr int kPrefilterApron = 64;

// The start field seen as warps on the grid.
struct StartField {
    const PixelDisplacementResult& start;
    int stepX, stepY;
    bool gradients;

    int width() const { return start.gridWidth; }
    int height() const { return start.gridHeight; }
    size_t index(int i, int j) const { return size_t(j) * size_t(start.gridWidth) + size_t(i); }
    Warp warp(int i, int j) const {
        const size_t k = index(i, j);
        if (!gradients) return {start.dispX[k], start.dispY[k], 0.0f, 0.0f, 0.0f, 0.0f};
        return {start.dispX[k], start.dispY[k], start.duDx[k], start.duDy[k], start.dvDx[k], start.dvDy[k]};
    }
    bool valid(int i, int j) const {
        if (i < 0 || j < 0 || i >= width() || j >= height()) return false;
        const Warp w = warp(i, j);
        return std::all_of(w.begin(), w.end(), [](float x) { return std::isfinite(x); });
    }
};

// What decides which points are enriched and where their fits start.
struct Seeding {
    int reachX, reachY; // grid steps to the first points outside the subset
    double threshold;   // px
    double jumpLimit;   // px
};

// The seeds of rows [rowBegin, rowEnd) by grid position.
class SeedGrid {
public:
    SeedGrid(const std::vector<Seed>& seeds, int gridWidth, int rowBegin, int rowEnd)
        : width_(gridWidth), rowBegin_(rowBegin), rowEnd_(rowEnd),
          slot_(size_t(gridWidth) * size_t(std::max(rowEnd - rowBegin, 0)), -1) {
        for (size_t k = 0; k < seeds.size(); ++k) {
            const int j = int(seeds[k].index / gridWidth), i = int(seeds[k].index % gridWidth);
            if (j >= rowBegin && j < rowEnd) slot_[size_t(j - rowBegin) * size_t(width_) + size_t(i)] = int64_t(k);
            positions_.push_back({i, j});
        }
    }
    // The seed at (i, j), -1 for none.
    int64_t at(int i, int j) const {
        if (i < 0 || i >= width_ || j < rowBegin_ || j >= rowEnd_) return -1;
        return slot_[size_t(j - rowBegin_) * size_t(width_) + size_t(i)];
    }
    std::array<int, 2> position(size_t k) const { return positions_[k]; }
    size_t size() const { return positions_.size(); }

private:
    int width_, rowBegin_, rowEnd_;
    std::vector<int64_t> slot_;
    std::vector<std::array<int, 2>> positions_;
};

// The images a cut point's own side is measured on, and how the fits
// interpolate the deformed one.
struct OwnSideImages {
    const ImageSource* reference = nullptr;
    const ImageSource* deformed = nullptr;
    ImageSize size{};
    int marginX = 0, marginY = 0;
    int interpolation = static_cast<int>(InterpolationType::Bilinear);
    // The whole deformed image's B-spline coefficients when they are in memory;
    // otherwise each measurement prefilters the patch it reads.
    const float* coefficients = nullptr;
    // The continuous first pass, whose points clear of a crack hold its sides' gradients, and of its points
    // those whose subsets a kept fit's line reaches (crackReached).
    const StartField* field = nullptr;
    const std::vector<char>* reached = nullptr;
};

// What the passes over the fits share, in place of the same arguments each:
// the seeds by grid position, their fits (kResultFloats each) and grades,
// which fits are kept so far and which put their line between the grid's
// outermost points and the image's edge, the grid, and the band of rows whose
// outputs are written. The passes that refit or keep fits change `answers`
// and `kept`.
struct FitContext {
    const SeedGrid& grid;
    std::vector<float>& answers;
    const std::vector<FitGrade>& grades;
    std::vector<char>& kept;
    const std::vector<char>& borderFits;
    const PixelSearchParams& pp;
    int gridWidth, gridHeight;
    int rowBegin, rowEnd;

    const float* fit(size_t k) const { return fitAt(answers, k); }
};

} // namespace tavro::rupture
