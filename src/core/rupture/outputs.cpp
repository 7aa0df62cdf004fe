/*
 * Sizes the engine's displacement and fracture outputs to the start field's grid, seeds a band of
 * rows with the start's displacements and gradients, and then writes fitted points into them.
 * prepareOutputs must run first: it returns the Outputs that writePoint and blankPoint write
 * through. Its gradients flag tells them whether all four gradient fields exist at full size. Each
 * prepareOutputs call copies and NaN-fills only rows [rowBegin, rowEnd), so the grid can be
 * prepared band by band.
 */
#include "core/rupture/outputs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/rupture/fit_record.h"

namespace tavro::rupture {

namespace {

// Only a size that differs is written: the device threads of a multi-GPU run
// share one pre-sized output.
void fitField(std::vector<float>& field, size_t count) {
    if (field.size() != count) field.resize(count, 0.0f);
}

} // namespace

Outputs prepareOutputs(const StartField& field, PixelDisplacementResult& out, FractureResult* fracture, int rowBegin,
                       int rowEnd, bool wholeGrid) {
    const PixelDisplacementResult& start = field.start;
    const size_t count = size_t(start.gridWidth) * size_t(start.gridHeight);
    // As with the fields, a matching value is left unwritten.
    if (out.gridWidth != start.gridWidth) out.gridWidth = start.gridWidth;
    if (out.gridHeight != start.gridHeight) out.gridHeight = start.gridHeight;
    fitField(out.dispX, count);
    fitField(out.dispY, count);
    std::vector<float>* outGradients[] = {&out.duDx, &out.duDy, &out.dvDx, &out.dvDy};
    const std::vector<float>* startGradients[] = {&start.duDx, &start.duDy, &start.dvDx, &start.dvDy};
    bool gradients = field.gradients;
    for (std::vector<float>* g : outGradients) {
        // Only a whole-grid call resizes or clears the gradient fields; a band call finds them as
        // an earlier call left them. gradients stays true only while the start has gradients and
        // every output gradient already holds count values.
        if (wholeGrid) {
            if (field.gradients)
                fitField(*g, count);
            else
                g->clear();
        }
        gradients = gradients && g->size() == count;
    }
    // The band's flat index range: rows 2 to 4 of a 100-wide grid give [200, 400).
    const size_t first = size_t(rowBegin) * size_t(start.gridWidth), end = size_t(rowEnd) * size_t(start.gridWidth);
    std::copy(start.dispX.begin() + ptrdiff_t(first), start.dispX.begin() + ptrdiff_t(end),
              out.dispX.begin() + ptrdiff_t(first));
    std::copy(start.dispY.begin() + ptrdiff_t(first), start.dispY.begin() + ptrdiff_t(end),
              out.dispY.begin() + ptrdiff_t(first));
    if (gradients)
        for (int k = 0; k < 4; ++k)
            std::copy(startGradients[k]->begin() + ptrdiff_t(first), startGradients[k]->begin() + ptrdiff_t(end),
                      outGradients[k]->begin() + ptrdiff_t(first));
    if (fracture) {
        if (fracture->gridWidth != start.gridWidth) fracture->gridWidth = start.gridWidth;
        if (fracture->gridHeight != start.gridHeight) fracture->gridHeight = start.gridHeight;
        for (int k = 0; k <= FractureResult::CrackPosition; ++k) {
            std::vector<float>& f = fracture->fields[size_t(k)];
            fitField(f, count);
            // The fracture fields start as NaN over the band, so a point that is never written
            // reads as uncracked; orientCracks treats only a finite OpeningIntensity as cracked.
            std::fill(f.begin() + ptrdiff_t(first), f.begin() + ptrdiff_t(end), kNaN);
        }
    }
    return {out, fracture, gradients};
}

void emptyOutputs(PixelDisplacementResult& out, FractureResult* fracture) {
    out = PixelDisplacementResult();
    if (fracture) *fracture = FractureResult();
}

void writePoint(const Outputs& o, int64_t index, const float* r, bool keep) {
    // Both costs are recorded for every fit, kept or not; the warp and the crack are written only
    // for a kept one.
    if (o.fracture) {
        o.fracture->fields[RuptureEnrichedCost][size_t(index)] = fitEnrichedCost(r);
        o.fracture->fields[RuptureContinuousCost][size_t(index)] = fitContinuousCost(r);
    }
    if (!keep) return;
    const size_t k = size_t(index);
    o.out.dispX[k] = fitWarp(r)[0];
    o.out.dispY[k] = fitWarp(r)[1];
    if (o.gradients) {
        o.out.duDx[k] = fitWarp(r)[2];
        o.out.duDy[k] = fitWarp(r)[3];
        o.out.dvDx[k] = fitWarp(r)[4];
        o.out.dvDy[k] = fitWarp(r)[5];
    }
    if (!o.fracture) return;
    auto& f = o.fracture->fields;
    const float jx = fitJumpX(r), jy = fitJumpY(r);
    f[FractureResult::OpeningX][k] = jx;
    f[FractureResult::OpeningY][k] = jy;
    f[FractureResult::OpeningIntensity][k] = std::hypot(jx, jy);
    f[FractureResult::CrackAngle][k] = fitAngle(r);
    // The angle in degrees from the x axis: a jump of (0, 1) gives 90.
    f[FractureResult::OpeningDirection][k] = float(std::atan2(double(jy), double(jx)) * 180.0 / 3.14159265358979);
    f[FractureResult::CrackPosition][k] = fitPosition(r);
    f[RuptureMinusU][k] = fitMinusU(r);
    f[RuptureMinusV][k] = fitMinusV(r);
    f[RupturePlusU][k] = fitPlusU(r);
    f[RupturePlusV][k] = fitPlusV(r);
}

void blankPoint(const Outputs& o, size_t index) {
    // The fracture fields are left untouched; within a prepared band they stay NaN.
    o.out.dispX[index] = kNaN;
    o.out.dispY[index] = kNaN;
    if (o.gradients)
        for (std::vector<float>* g : {&o.out.duDx, &o.out.duDy, &o.out.dvDx, &o.out.dvDy}) (*g)[index] = kNaN;
}

} // namespace tavro::rupture
