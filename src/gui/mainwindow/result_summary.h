#pragma once
// The one-line summary of a result that arrives when no run waits for it, and
// the closing count of a per-tile batch.

#include "compute/computation_types.h"

#include <QString>

#include <vector>

namespace tavro::gui {

// "Rigid Δx=… Δy=… (ρ=…) | <model> <w> x <h> (<interpolation>) sur ROI (x, y) w x h | Ux:[…] Uy:[…]",
// then " | εxx:[…] …" when the result has strains; every number with 4 significant digits.
QString resultSummaryText(const ComputationResult& result);

// A tile pair a per-tile batch could not compute, and why ("no point could be measured").
struct PairFailure {
    QString pair;
    QString reason;
    // What the user is told beside the count, when there is more to say than the reason.
    QString detail = QString();
};

// "N tile pair(s) processed", or "n of N tile pair(s) processed, k failed (<reason> in a, b; <reason> in c)":
// the pairs of one reason together, the reasons in the order first met.
QString tilePairOutcomeText(int count, const std::vector<PairFailure>& failures);

}  // namespace tavro::gui
