#pragma once
// The engine's outputs: sized, filled from the start, and written from a kept fit.

#include <cstdint>

#include "core/rupture/context.h"
#include "core/rupture/fit_record.h"

namespace tavro::rupture {

struct Outputs {
    PixelDisplacementResult& out;
    FractureResult* fracture;
    bool gradients; // the start has gradients and out receives them
};

Outputs prepareOutputs(const StartField& field, PixelDisplacementResult& out, FractureResult* fracture, int rowBegin,
                       int rowEnd, bool wholeGrid);

void emptyOutputs(PixelDisplacementResult& out, FractureResult* fracture);

void writePoint(const Outputs& o, int64_t index, const float* r, bool keep);

// A point that holds no measurement.
void blankPoint(const Outputs& o, size_t index);

} // namespace tavro::rupture
