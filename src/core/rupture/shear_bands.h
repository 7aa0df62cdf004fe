#pragma once
// Narrow smooth shear bands, which a step imitates but a ramp explains better.

#include <string>
#include <vector>

#include "core/rupture/context.h"
#include "core/rupture/fit_record.h"
#include "core/rupture/subset_models.h"

namespace tavro::rupture {

// Unkeeps the cracks that a ramp between their sides explains better than
// their step, summed over all their kept fits. A crack whose fits leave gaps
// falls into groups; the groups on one line are judged together, however far
// apart, so that a few fits of a band between longer stretches are not judged
// alone: on a narrow band under much noise a ramp explains each group only
// barely better than a step, and a group of 40 fits that a gap of more than
// kBridge cut off from the rest came out a hair better as a step.
bool dropShearBands(const FitContext& ctx, BlurredSubsets& subsets, std::string& error);

} // namespace tavro::rupture
