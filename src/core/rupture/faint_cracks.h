#pragma once
// Faint cracks carried on along their own lines where single fits do not stand out.

#include <array>
#include <vector>

#include "core/rupture/context.h"
#include "core/rupture/fit_record.h"

namespace tavro::rupture {

// A line n.(x, y) = offset, walked along (ux, uy) from `end`.
struct Line {
    double angle, nx, ny, ux, uy, offset, end;
    double along(const std::array<double, 2>& f) const { return ux * f[0] + uy * f[1]; }
    double across(const std::array<double, 2>& f) const { return nx * f[0] + ny * f[1] - offset; }
};

// A fit of a subset across a given line, as an enriched fit holds its line:
// the angle in (-90, 90], the line's offset from the centre along the normal
// (sin, cos) of it, each side's translation at the centre with its gradients,
// the centre's side's gradients, the jump from the minus side to the plus side
// where the line crosses the normal through the centre, and its chi-square.
struct LineFit {
    double angle, phi;
    std::array<double, 2> minus, plus, jump;
    std::array<float, 4> gradients;
    double chi2;
};

// Line fit f of grid point (i, j) moved onto line l, its jump and sides kept.
LineFit onLine(LineFit f, const Line& l, int i, int j, const PixelSearchParams& pp);

void carryAlongLines(const FitContext& ctx, const OwnSideImages& images);

} // namespace tavro::rupture
