#pragma once
// The points a kept crack cuts: measured on their own side of its line, or left empty where that fails.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/rupture/context.h"
#include "core/rupture/fit_record.h"
#include "core/rupture/outputs.h"
#include "core/rupture/own_side.h"

namespace tavro::rupture {

// Of the whole grid, the points whose subsets the line of a kept fit within a
// window reaches: their continuous fits smear its jump.
std::vector<char> crackReached(const FitContext& ctx);

// The gradients the first pass measured at the points within
// kSideGradientReach windows of point (i, j) on each line's side (CutLine::side)
// of `sides`, whose subsets neither `line` (held out by its keepOut) nor a kept
// fit's line (`reached`) reaches, each the median of theirs, or of the near
// ones' where the strain changes; empty where fewer than kLeastSidePoints are.
// With `at`, also the median of those points' displacements carried to (i, j)
// along them.
std::optional<std::array<float, 4>> sideGradients(int i, int j, const std::vector<CutLine>& sides,
                                                  const CutLine& line, const PixelSearchParams& pp,
                                                  const StartField& field, const std::vector<char>* reached,
                                                  std::array<float, 2>* at = nullptr);

// The gradients of the side of point (i, j) that the kept fits `fits` cut, each
// the median of the first pass's within kSideGradientReach windows on that
// side of every fit's line, whose subsets neither the nearest fit's line, run
// on, nor a kept fit's (`reached`) reaches: whole subsets clear of any jump,
// several windows' worth of samples. Empty where fewer than kLeastSidePoints
// are, as between cracks a window apart, or where the first pass fitted no
// gradients.
std::optional<std::array<float, 4>> sideGradients(int i, int j, const SeedGrid& grid,
                                                  const std::vector<float>& answers,
                                                  const std::vector<uint32_t>& fits, const PixelSearchParams& pp,
                                                  const StartField& field, const std::vector<char>* reached,
                                                  std::array<float, 2>* at = nullptr);

// The lines of one crack's fits that cut a point part where the crack turns
// at a kink: the fits whose subsets hold the vertex fit one line across the
// corner, a chord of it, and a point a few pixels from the crack there lies on
// one side of the stretches' lines and on the other of the chords. Its part
// on its own side of every line (CutLine::side 0) then holds the other side's
// material, and the point that side's displacement. The point is held on the
// side most of those lines put it, where it lies of the stretches either side
// of the vertex, and the others are held on the far side from it. Lines count
// as one crack's when they turn from the line of the fit whose foot lies
// nearest the point by less than kKinkTurn and their jumps agree with its,
// either way round. `jumps`: each fit's jump (its normal's side less the
// other), `feet`: each fit's centre dropped on its line, px from the point.
// A line carried across a gap in its crack's fits (CutLine::carried) runs
// where no fit near the point says the crack passes: it neither picks the
// side nor is turned, and cuts the point's own side as it lies.
constexpr double kKinkTurn = 35.0; // degrees
void holdOneSide(std::vector<CutLine>& lines, const std::vector<std::array<double, 2>>& jumps,
                 const std::vector<std::array<double, 2>>& feet);

// Each band point (rows [rowBegin, rowEnd)) with `cutters` is measured on its
// own side of their lines, `clearance` px clear of the gap, unless `blind`;
// where it is not, it holds no measurement. `measured` marks those that hold
// their own side's. `carried`, where given: per point, those of its cutters
// whose lines reach it only across a gap in their crack's fits. A point's
// own-side fit reads its own subset and writes only its own outputs, so rows
// of points are measured side by side.
bool measureCutPoints(const Outputs& o, const SeedGrid& grid,
                      const std::vector<float>& answers, const std::vector<std::vector<uint32_t>>& cutters,
                      const std::vector<char>& blind, const PixelSearchParams& pp, int rowBegin, int rowEnd,
                      const OwnSideImages& images, double clearance, std::vector<char>& measured, std::string& error,
                      const std::vector<std::vector<uint32_t>>* carried = nullptr);

// Points of rows [rowBegin, rowEnd) whose subset the line of a kept fit within
// the subset's reach cuts, without a kept fit of their own: their continuous
// warp smears the jump over the subset, so they hold no measurement (NaN)
// rather than a wrong one. A line that only grazes the subset's edge, within
// the blind band the fits leave out too, spoils nothing unless the jump
// carries the other side's material into the subset. The corner it clips
// weighs with its share of the subset: a band of kGrazeShare of the half
// window (up to kGraze) is left; at 21 px windows a 2 px band under a corner
// shifted the continuous fit by 0.1 to 0.2 px where an opening's dark gap
// filled it. A crack's line runs on through a gap in its kept fits (a faint
// opening at 21 px windows leaves some over 50 px long): points there are cut
// as well.
bool blankSmearedPoints(const FitContext& ctx, const Outputs& o, const OwnSideImages& images,
                        std::vector<char>& measured, std::string& error);

void blankContradictedFits(const FitContext& ctx, const Outputs& o);

} // namespace tavro::rupture
