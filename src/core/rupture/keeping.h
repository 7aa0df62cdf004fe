#pragma once
// Which fits are kept: a crack fitted at several neighbouring points, the fits that join it, and the gaps along its
// line.

#include <vector>

#include "core/rupture/context.h"
#include "core/rupture/fit_record.h"

namespace tavro::rupture {

constexpr size_t kMinCrackPoints = 10;

// Plausible fits joined a wave of two windows' period into cracks of 10 and
// more at 31 px windows around as few as 3 significant fits.
constexpr size_t kMinSignificantPoints = 7;

// A crack's line runs through the middle of the subsets of the grid points it
// passes, and they fit it there: a crack must hold kMinCentralFits fits whose
// line lies within a grid step of their point. A strain that changes abruptly
// along a line (a crack tip's field fading out) is imitated by a jump only at
// a subset's edge, where a second-order warp bends least like it: at 61 px
// windows such lines lay 13 to 25 px from every point that fitted them.
constexpr size_t kMinCentralFits = 3;

// The longest gap between two kept fits of one crack along its line that the
// line is taken to cross, px.
constexpr double kBridge = 64.0;

// The fits kept. A significant fit counts when a grid neighbour was fitted
// significantly with the same crack; plausible fits (and significant ones
// without such a neighbour) join it, up to kPlausibleReach grid steps away.
// The crack they build together, linked by neighbours fitted with the same
// crack, must hold kMinCrackPoints fits, kMinSignificantPoints of them
// significant ones that count. A wave that a line imitates does so at a few
// points of its flanks; a crack crossing even one window is fitted at dozens,
// though at small windows a faint one only significantly in stretches that
// its plausible fits bridge.
std::vector<char> keptFits(const FitContext& ctx);

// Fits that bridge a gap in a crack's kept fits: a fit graded at least faint,
// not kept, whose line runs between the line points of two kept fits it turns
// and jumps alike with, one behind it and one ahead along its line, at most
// kBridge apart, and lies within kSameLine of the chord between them, turned
// from it by at most kSameAngle. Bridged fits bridge nothing further, so a
// crack never grows beyond its kept ends.
void bridgeGaps(const FitContext& ctx);

// A crack's plausible fits join it only up to kPlausibleReach grid steps from
// its significant ones, which keeps a wave's flanks from chaining, but under
// much noise a faint crack can run on for a hundred pixels past its last
// significant fits, with plausible fits all along (a 1.05 px jump at a
// signal-to-noise ratio of 2.6, at 61 px windows), and that stretch was left
// out of its line. So a run of plausible fits linked by neighbours fitted
// with the same crack, kMinCrackPoints long with kMinCentralFits central
// fits, is kept where it carries a kept crack on along that crack's own line
// (continues) with a median jump of kTipJumpShare of the crack's or more,
// round after round while runs are added: a wave's crest lies on no crack's
// line, and past a tip the subsets that still hold the crack's last stretch
// fit its line with a jump that fades (a run of them carried a 2.6 px jump
// 11 px past its tip).
void extendAlongLines(const FitContext& ctx);

constexpr double kPooledAngle = 6.0;

void keepPooledLines(const FitContext& ctx);

} // namespace tavro::rupture
