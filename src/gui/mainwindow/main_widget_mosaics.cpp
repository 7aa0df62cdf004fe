// The per-tile switch of the assembly choice and the height page's read-out label.
#include "gui/mainwindow/main_widget.h"

#include "gui/mainwindow/panel_rules.h"
#include "gui/mainwindow/panel_wiring.h"

#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include <algorithm>

namespace tavro::gui {

void MainWidget::onBatchTileModeToggled(bool checked) {
    const bool switched = checked != perTileMode;
    if (switched) {
        // Tile results read through state names (or the reverse) would pass for another input's.
        std::swap(results, otherAssemblyResults);
        resultMemoryUse.clear();
        emptyResultPages();
        // Out-of-plane maps are numbered the same way: the other assembly's are read from their files again.
        std::swap(heightResultRanges, otherAssemblyHeightRanges);
        heightResultCache.clear();
        forgetShownHeightMap();
    }
    perTileMode = checked;
    // A line about the other assembly (its refusal, the tile pair it showed) no longer holds.
    if (switched)
        setStatus(checked ? QStringLiteral("Per-Tile DIC: each tile pair is correlated on its own")
                          : QStringLiteral("Stitch & Correlate: the tiles are assembled into mosaics"));
    for (QWidget* block : {gridGeometryBlock, alignMosaicRow, maskBlock, roiBlock})
        if (block)
            block->setVisible(!checked);
    if (referenceView)
        referenceView->setRoiSelectionEnabled(!checked);
    // The views are drawn anew for the assembly chosen: no tile stays enlarged for the read-outs to read.
    if (switched)
        enlargedTileIndex = -1;
    if (checked) {
        previewTileIndex = -1;
        TAVRO_REACH(displayCurrentTilesInViews());
    } else if (!referenceImage.full.isNull()) {
        previewTileIndex = -1;
        TAVRO_REACH(displayAssembledMosaicsInViews());
    }
    TAVRO_REACH(updateDeformedList());
    TAVRO_REACH(updateResultSlider());
    if (batchGridActive())
        TAVRO_REACH(applyBatchResultSelection(true));
    else if (!checked && !results.empty() && resultCount() > 0)
        TAVRO_REACH(loadAndDisplayResult(0, true));
    if (switched) {
        // The chosen assembly's maps, as a reopened project shows them; whether they are stale is not for them to say.
        const bool stale = outOfPlaneStale;
        ProjectLoadReport shown;
        TAVRO_REACH(restoreHeightResults(shown));
        // But a pair's map read back while its result is set aside was computed from its tile's former pixels: out
        // of date, as a reopened project finds it.
        const bool setAsideMap =
            checked && std::any_of(heightBatchNames.begin(), heightBatchNames.end(),
                                   [this](const QString& name) { return batchPairings.changed(name); });
        outOfPlaneStale = stale || setAsideMap;
        if (setAsideMap)
            TAVRO_REACH(updateHeightTilesControls());
    }
    TAVRO_REACH(updateHeightNavBars());
    TAVRO_REACH(autosaveParameters());
}

void MainWidget::updateHeightHoverText(const QString& value, bool hasValue) {
    if (heightValueLabel)
        heightValueLabel->setText(hasValue && !value.isEmpty() ? value : QStringLiteral("w : \u2014"));
}

void MainWidget::clearHeightReadout() {
    if (heightView)
        heightView->clearMarkers();
    updateHeightHoverText(QString(), false);
}

}  // namespace tavro::gui
