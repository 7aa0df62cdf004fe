#pragma once
// The kept fits gathered by crack, and the straight pieces they form.

#include <array>
#include <limits>
#include <vector>

#include "core/rupture/context.h"
#include "core/rupture/fit_record.h"

namespace tavro::rupture {

// Points of one crack linked by neighbours, facing one way: their mean
// normal's angle, and where their line starts and ends.
struct CrackPiece {
    std::vector<size_t> points;
    double angle = 0.0; // degrees
    std::array<double, 2> ends[2]{};
};

// Whether `piece` carries `other`'s crack on, across a gap its fits left: its
// line turns from the other's by at most kSameAngle, and an end of it lies
// within kBridge of an end of the other and on the other's line there, by
// either's angle (kPieceLine allows for a few degrees' error over the gap).
// With `anyGap`, an end may lie any distance from the other's: a crack
// crossed by another is left with a hole wider than any gap its own fits
// leave, and the user still reads the pieces either side as one crack.
bool continues(const CrackPiece& piece, const CrackPiece& other, bool anyGap = false);

// For each piece, the first of the pieces on its line (continues, across any
// gap): the user reads them as one crack.
std::vector<size_t> lineGroups(const std::vector<CrackPiece>& pieces);

// The kept fits, gathered by crack: linked through neighbours fitted with the same one.
std::vector<std::vector<size_t>> keptCracks(const SeedGrid& grid, const std::vector<float>& answers,
                                            const std::vector<char>& kept, const PixelSearchParams& pp);

// Where kept fit k's line passes nearest its point, px from the grid's origin.
std::array<double, 2> footOf(const SeedGrid& grid, const std::vector<float>& answers, size_t k,
                             const PixelSearchParams& pp);

// Kept fits of one crack as a piece: their line's angle (the mean of doubled
// angles, since a fit's normal may face either way) and its ends, in grid
// steps times the step as crackPiece has them.
CrackPiece fitsPiece(const SeedGrid& grid, const std::vector<float>& answers, const std::vector<size_t>& fits,
                     const PixelSearchParams& pp);

// The median of the fits' jumps, in px.
double medianJump(const std::vector<float>& answers, const std::vector<size_t>& fits);

// Cracks cross only where their lines lie at least this far apart: nearly
// parallel fits are pieces of one crack, or its tip's fan.
constexpr double kCrossingAngle = 20.0; // degrees

// The crack each kept fit belongs to, by its index in `cracks`; kNoCrack for the rest.
constexpr size_t kNoCrack = std::numeric_limits<size_t>::max();

std::vector<size_t> crackOwners(const SeedGrid& grid, const std::vector<std::vector<size_t>>& cracks);

} // namespace tavro::rupture
