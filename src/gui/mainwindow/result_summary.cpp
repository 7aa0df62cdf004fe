/*
 * Formats the status-line summary of a result and the closing line of a per-tile batch.
 * resultSummaryText reads the displacement grid, the ROI, the rigid shift and the automatic
 * ranges, and appends the strain ranges only when the result has strains; tilePairOutcomeText
 * groups failed pairs by their reason.
 */
#include "gui/mainwindow/result_summary.h"

#include <QStringList>

namespace tavro::gui {

namespace {

// Format 'g' with precision 4 gives four significant digits, e.g. 0.123456 becomes "0.1235" and
// 12345.6 becomes "1.235e+04".
QString number(float value) { return QString::number(static_cast<double>(value), 'g', 4); }

QString range(float low, float high) { return QStringLiteral("[%1,%2]").arg(number(low), number(high)); }

}  // namespace

QString resultSummaryText(const ComputationResult& result) {
    // Dereferenced without a check: the caller must pass a result whose displacements are set.
    const PixelDisplacementResult& grid = *result.displacements;
    const QString model = QStringLiteral("%1 %2 x %3 (%4)")
                              .arg(result.shapeFunctionName)
                              .arg(grid.gridWidth)
                              .arg(grid.gridHeight)
                              .arg(result.interpolationName);
    const QRect& roi = result.roi;
    // The first arg call fills %1 to %4 at once; each following single-argument call fills the
    // lowest placeholder left (%5 to %8), and the last fills %9 and %10 with the two range
    // strings.
    QString text = QStringLiteral("Rigid \u0394x=%1 \u0394y=%2 (\u03c1=%3) | %4 sur ROI (%5, %6) %7 x %8 | Ux:%9 Uy:%10")
                       .arg(number(result.rigid.shiftX), number(result.rigid.shiftY), number(result.rigid.peakRatio),
                            model)
                       .arg(roi.x())
                       .arg(roi.y())
                       .arg(roi.width())
                       .arg(roi.height())
                       .arg(range(result.autoMinUx, result.autoMaxUx), range(result.autoMinUy, result.autoMaxUy));
    if (!result.hasStrain)
        return text;
    // One label per strain component, in the order of strainAutoMin and strainAutoMax.
    static const char16_t* const labels[kStrainRangeCount] = {u"\u03b5xx", u"\u03b5yy", u"\u03b5xy",
                                                              u"\u03b5I",  u"\u03b5II", u"Rotation \u03c9"};
    QStringList items;
    for (std::size_t c = 0; c < static_cast<std::size_t>(kStrainRangeCount); ++c)
        items << QString::fromUtf16(labels[c]) + QLatin1Char(':') +
                     range(result.strainAutoMin[c], result.strainAutoMax[c]);
    return text + QStringLiteral(" | ") + items.join(QLatin1Char(' '));
}

// Failures are grouped by exact reason text: reasons keeps them in first-met order, and pairs
// holds the pairs of each at the same index. With count 5 and failures (a, R1), (b, R2), (c, R1)
// the text is "2 of 5 tile pair(s) processed, 3 failed (R1 in a, c; R2 in b)". The detail field is
// not read here.
QString tilePairOutcomeText(int count, const std::vector<PairFailure>& failures) {
    if (failures.empty())
        return QStringLiteral("%1 tile pair(s) processed").arg(count);
    QStringList reasons;
    QList<QStringList> pairs;
    for (const PairFailure& failure : failures) {
        qsizetype at = reasons.indexOf(failure.reason);
        if (at < 0) {
            at = reasons.size();
            reasons << failure.reason;
            pairs << QStringList();
        }
        pairs[at] << failure.pair;
    }
    QStringList parts;
    for (qsizetype i = 0; i < reasons.size(); ++i)
        parts << QStringLiteral("%1 in %2").arg(reasons[i], pairs[i].join(QStringLiteral(", ")));
    const int failed = static_cast<int>(failures.size());
    return QStringLiteral("%1 of %2 tile pair(s) processed, %3 failed (%4)")
        .arg(count - failed)
        .arg(count)
        .arg(failed)
        .arg(parts.join(QStringLiteral("; ")));
}

}  // namespace tavro::gui
