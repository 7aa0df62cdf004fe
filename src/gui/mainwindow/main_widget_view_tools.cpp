// Wiring of the tools shared by the result pages: contrast histograms, view
// links, step rows, tile navigators, read-outs and detail tiles.
#include "gui/mainwindow/main_widget.h"

#include "gui/foundation/contrast_histogram_widget.h"
#include "gui/mainwindow/result_page_parts.h"
#include "gui/style/switch_widget.h"

#include <QCheckBox>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>

#include <utility>

namespace tavro::gui {

namespace {

// Chooses between two icon resources by link state; the same icon stands for a linked pair on
// every page.
QIcon linkIcon(bool linked) {
    return QIcon(linked ? QStringLiteral(":/icons/link_on.svg") : QStringLiteral(":/icons/link_off.svg"));
}

// Does nothing when the view is null, so the button handlers can call it for a partner view that
// may not exist.
void fitView(ImageViewWidget* view) {
    if (view)
        view->fitToWindow();
}

void oneToOneView(ImageViewWidget* view) {
    if (view)
        view->resetToOneToOne();
}

// Sets the pair's shared flag and this button's icon, then brings the partner button into
// agreement. setChecked emits the partner's toggled signal, whose handler calls this function
// again with the roles swapped; that nested call sets the partner's icon and stops because this
// button is already checked. When linking, the pressed view copies the partner view's framing, so
// the pair starts out with the same pan and zoom.
void linkViewPair(bool on, bool& linked, QToolButton* own, QToolButton* partner, ImageViewWidget* view,
                  ImageViewWidget* partnerView) {
    linked = on;
    if (own)
        own->setIcon(linkIcon(on));
    // The mirror runs inside setChecked and finds this button already agreeing.
    if (partner && partner->isChecked() != on)
        partner->setChecked(on);
    // The view whose button was pressed takes the other's framing.
    if (on && view && partnerView)
        view->syncViewFrom(partnerView);
}

}  // namespace

// Counts each request before saving, so the counter records every autosave asked for, including
// those made while saving.
void MainWidget::autosaveParameters() {
    ++autosaveRequests;
    saveParametersToProject();
}

// Both input-page buttons write the same inputViewsLinked flag; only the order of button and view
// differs between this handler and the deformed one.
void MainWidget::onReferenceSyncToggled(bool checked) {
    linkViewPair(checked, inputViewsLinked, referenceSyncButton, deformedSyncButton, referenceView, deformedView);
}

void MainWidget::onDeformedSyncToggled(bool checked) {
    linkViewPair(checked, inputViewsLinked, deformedSyncButton, referenceSyncButton, deformedView, referenceView);
}

// The ux and uy buttons share displacementViewsLinked, just as the input pair shares its own flag.
void MainWidget::onUxSyncToggled(bool on) {
    linkViewPair(on, displacementViewsLinked, uxSyncButton, uySyncButton, uxView, uyView);
}

void MainWidget::onUySyncToggled(bool on) {
    linkViewPair(on, displacementViewsLinked, uySyncButton, uxSyncButton, uyView, uxView);
}

// A change of placement invalidates every cached drawing: those of the results, those of the other
// assembly's results, and those of the current entry.
void MainWidget::onSaveFullImageToggled() {
    // Every result's drawings were made for the other placement, those of
    // the assembly not chosen too: they are shown as kept when it comes back.
    const auto forgetDrawings = [](ComputationResult& result) {
        // Emptying the images makes each page draw again instead of showing a picture made for the
        // other placement.
        result.display.uxImage = result.display.uyImage = QImage();
        result.display.strainImage = result.display.fractureImage = QImage();
        // -1 matches no strain component and no fracture map, so a stored image is never taken as
        // already matching the current selection.
        result.display.strainImageComponent = result.display.fractureImageMap = -1;
    };
    for (ComputationResult& result : results)
        forgetDrawings(result);
    for (ComputationResult& result : otherAssemblyResults)
        forgetDrawings(result);
    forgetDrawings(current);
    // The refreshers re-render from the fields.
    refreshDisplacementImages(true);
    refreshStrainImage(true);
    refreshFractureImage(true);
    // The checkbox state is a project parameter, so it is saved as soon as it changes.
    autosaveParameters();
}

// rangeChanged from each input histogram goes to two handlers: one applies the edited range and
// one updates the contrast buttons. rangeChangeFinished also goes to the edit handler, so the
// range is applied at the end of a drag as well.
void MainWidget::connectResultViewTools() {
    connect(referenceHistogram, &ContrastHistogramWidget::rangeChanged, this,
            [this](float minValue, float maxValue) { onReferenceHistogramRangeEdited(minValue, maxValue); });
    connect(deformedHistogram, &ContrastHistogramWidget::rangeChanged, this,
            [this](float minValue, float maxValue) { onDeformedHistogramRangeEdited(minValue, maxValue); });
    // Only the deformed page has an apply-to-all button; it copies that image's contrast to the
    // other deformed states.
    connect(deformedApplyAllButton, &QToolButton::clicked, this, [this] { applyDeformedContrastToAll(); });
    connect(referenceLogSwitch, &Switch::toggled, this, [this](bool checked) {
        if (referenceHistogram)
            referenceHistogram->setShowLogHistogram(checked);
    });
    // The crop button zooms the histogram axis to the selected range, then updates the buttons,
    // since their state depends on the zoom.
    connect(referenceCropButton, &QToolButton::clicked, this, [this] {
        if (!referenceHistogram)
            return;
        referenceHistogram->zoomToSelection();
        updateReferenceContrastButtons();
    });
    connect(referenceResetButton, &QToolButton::clicked, this, [this] {
        if (referenceHistogram)
            referenceHistogram->resetZoom();
    });
    connect(referenceHistogram, &ContrastHistogramWidget::rangeChanged, this,
            [this] { updateReferenceContrastButtons(); });
    connect(referenceHistogram, &ContrastHistogramWidget::zoomChanged, this,
            [this] { updateReferenceContrastButtons(); });
    connect(referenceHistogram, &ContrastHistogramWidget::rangeChangeFinished, this,
            [this](float minValue, float maxValue) { onReferenceHistogramRangeEdited(minValue, maxValue); });
    connect(deformedLogSwitch, &Switch::toggled, this, [this](bool checked) {
        if (deformedHistogram)
            deformedHistogram->setShowLogHistogram(checked);
    });
    connect(deformedCropButton, &QToolButton::clicked, this, [this] {
        if (!deformedHistogram)
            return;
        deformedHistogram->zoomToSelection();
        updateDeformedContrastButtons();
    });
    connect(deformedResetButton, &QToolButton::clicked, this, [this] {
        if (deformedHistogram)
            deformedHistogram->resetZoom();
    });
    connect(deformedHistogram, &ContrastHistogramWidget::rangeChanged, this,
            [this] { updateDeformedContrastButtons(); });
    connect(deformedHistogram, &ContrastHistogramWidget::zoomChanged, this,
            [this] { updateDeformedContrastButtons(); });
    connect(deformedHistogram, &ContrastHistogramWidget::rangeChangeFinished, this,
            [this](float minValue, float maxValue) { onDeformedHistogramRangeEdited(minValue, maxValue); });

    // Turns the value under the cursor into the label text; when hasValue is false,
    // inputReadoutText gets an empty value.
    connect(referenceView, &ImageViewWidget::hoverValueChanged, this, [this](const QString& value, bool hasValue) {
        if (referencePixelLabel)
            referencePixelLabel->setText(inputReadoutText(value, hasValue));
    });
    connect(deformedView, &ImageViewWidget::hoverValueChanged, this, [this](const QString& value, bool hasValue) {
        if (deformedPixelLabel)
            deformedPixelLabel->setText(inputReadoutText(value, hasValue));
    });
    // When linked, fitting one view fits the other too, so both views keep the same mode.
    connect(referenceFitButton, &QToolButton::clicked, this, [this] {
        fitView(referenceView);
        if (inputViewsLinked)
            fitView(deformedView);
    });
    connect(referenceOneToOneButton, &QToolButton::clicked, this, [this] {
        oneToOneView(referenceView);
        if (inputViewsLinked)
            oneToOneView(deformedView);
    });
    connect(referenceSyncButton, &QToolButton::toggled, this, [this](bool checked) { onReferenceSyncToggled(checked); });
    connect(deformedFitButton, &QToolButton::clicked, this, [this] {
        fitView(deformedView);
        if (inputViewsLinked)
            fitView(referenceView);
    });
    connect(deformedOneToOneButton, &QToolButton::clicked, this, [this] {
        oneToOneView(deformedView);
        if (inputViewsLinked)
            oneToOneView(referenceView);
    });
    connect(deformedSyncButton, &QToolButton::toggled, this, [this](bool checked) { onDeformedSyncToggled(checked); });
    // The fit and 1:1 buttons follow the view's mode even when the view changed it itself, for
    // example after a user pan.
    connect(referenceView, &ImageViewWidget::viewModeChanged, this, [this](bool isFitted, bool isOneToOne) {
        referenceFitButton->setChecked(isFitted);
        referenceOneToOneButton->setChecked(isOneToOne);
    });
    connect(deformedView, &ImageViewWidget::viewModeChanged, this, [this](bool isFitted, bool isOneToOne) {
        deformedFitButton->setChecked(isFitted);
        deformedOneToOneButton->setChecked(isOneToOne);
    });
    // While linked, each change of pan or zoom in one input view is copied to the other.
    connect(referenceView, &ImageViewWidget::transformChanged, this, [this] {
        if (inputViewsLinked && deformedView)
            deformedView->syncViewFrom(referenceView);
    });
    connect(deformedView, &ImageViewWidget::transformChanged, this, [this] {
        if (inputViewsLinked && referenceView)
            referenceView->syncViewFrom(deformedView);
    });

    // The checkbox may not exist; without it the placement is never toggled from here.
    if (saveFullImageCheck)
        connect(saveFullImageCheck, &QCheckBox::toggled, this, [this] { onSaveFullImageToggled(); });

    // With tracking on, valueChanged fires during a drag, so the shown result follows the handle
    // instead of waiting for release.
    for (QSlider* slider : {displacementSlider, strainSlider, fractureSlider, heightSlider, deformedSlider,
                            displacementTileNavigator.slider, strainTileNavigator.slider,
                            fractureTileNavigator.slider, heightTileNavigator.slider, inputTileNavigator.slider})
        if (slider)
            slider->setTracking(true);
    // Strain fields are computed on the displacement grid, so both take its size.
    // A detail tile is coloured with the range the view shows.
    const auto fieldTile = [this](ImageViewWidget* view, auto values, auto scale, auto range) {
        if (!view)
            return;
        // The three callables are copied into the provider, so it stays valid after this helper
        // returns.
        view->setDetailTileProvider([this, values, scale, range](const QRectF& sceneRect, double zoom) {
            // Without shown displacements the grid is 0 by 0.
            const int width = shownDisplacements ? shownDisplacements->gridWidth : 0;
            const int height = shownDisplacements ? shownDisplacements->gridHeight : 0;
            // first is the low end and second the high end of the colour range the view shows.
            const std::pair<float, float> shown = range();
            return buildGridDetailTile(values(), width, height, scale(), QPoint(), shown.first, shown.second,
                                       sceneRect, zoom);
        });
    };
    // Index 0 feeds the ux view and index 1 the uy view; the same indices are used for their hover
    // read-outs below.
    fieldTile(uxView, [this]() -> const std::vector<float>& { return displacementField(0); },
              [this] { return uxImageScale; }, [this] { return std::pair(current.minUx, current.maxUx); });
    fieldTile(uyView, [this]() -> const std::vector<float>& { return displacementField(1); },
              [this] { return uyImageScale; }, [this] { return std::pair(current.minUy, current.maxUy); });
    // The strain component is read on each request, so switching the component combo changes what
    // later tiles show.
    fieldTile(strainView, [this]() -> const std::vector<float>& { return strainField(currentStrainComponentIndex()); },
              [this] { return strainImageScale; },
              [this] {
                  const int component = currentStrainComponentIndex();
                  return std::pair(strainDisplayMin(component), strainDisplayMax(component));
              });
    // The height view has its own grid size, scale and range instead of the displacement grid's,
    // so it does not go through fieldTile.
    if (heightView)
        heightView->setDetailTileProvider([this](const QRectF& sceneRect, double zoom) {
            return buildGridDetailTile(heightDisplayedField, shownHeightGridWidth, shownHeightGridHeight,
                                       heightPreviewScale, QPoint(), heightDisplayMin, heightDisplayMax, sceneRect,
                                       zoom);
        });

    // The three result sliders share one handler, which receives the new index whichever page
    // moved.
    for (QSlider* slider : {displacementSlider, strainSlider, fractureSlider})
        connect(slider, &QSlider::valueChanged, this, [this](int value) { onResultSliderChanged(value); });
    // Each navigator's slider and its prev/next buttons feed the same tile handler. The buttons
    // pass selectedBatchTile minus or plus one without bounding it here.
    for (const TileNavigator* navigator : {&displacementTileNavigator, &strainTileNavigator, &fractureTileNavigator}) {
        connect(navigator->slider, &QSlider::valueChanged, this, [this](int value) { onResultTileSliderChanged(value); });
        connect(navigator->prevButton, &QPushButton::clicked, this,
                [this] { onResultTileSliderChanged(selectedBatchTile - 1); });
        connect(navigator->nextButton, &QPushButton::clicked, this,
                [this] { onResultTileSliderChanged(selectedBatchTile + 1); });
    }
    // The step buttons only move the slider; its own valueChanged shows the state.
    const auto stepButtons = [this](QPushButton* prev, QPushButton* next, QSlider* slider) {
        // Only the slider pointer is captured, so each pair of buttons drives only its own slider.
        connect(prev, &QPushButton::clicked, this, [slider] {
            if (const auto value = steppedSliderValue(slider->value(), 0, slider->maximum(), -1))
                slider->setValue(*value);
        });
        connect(next, &QPushButton::clicked, this, [slider] {
            if (const auto value = steppedSliderValue(slider->value(), 0, slider->maximum(), 1))
                slider->setValue(*value);
        });
    };
    stepButtons(displacementPrevButton, displacementNextButton, displacementSlider);
    stepButtons(strainPrevButton, strainNextButton, strainSlider);
    stepButtons(fracturePrevButton, fractureNextButton, fractureSlider);

    // The component index tells the shared hover handler which displacement read-out to update.
    connect(uxView, &ImageViewWidget::hoverValueChanged, this,
            [this](const QString& value, bool hasValue) { updateDisplacementHoverText(0, value, hasValue); });
    connect(uyView, &ImageViewWidget::hoverValueChanged, this,
            [this](const QString& value, bool hasValue) { updateDisplacementHoverText(1, value, hasValue); });
    connect(strainView, &ImageViewWidget::hoverValueChanged, this,
            [this](const QString& value, bool hasValue) { updateStrainHoverText(value, hasValue); });
    connect(fractureView, &ImageViewWidget::hoverValueChanged, this,
            [this](const QString& value, bool hasValue) { updateFractureHoverText(value, hasValue); });
    // The read-outs are cleared once at startup, so they show their empty text before the cursor
    // first passes over a view.
    updateDisplacementHoverText(0, QString(), false);
    updateDisplacementHoverText(1, QString(), false);
    updateStrainHoverText(QString(), false);
    updateFractureHoverText(QString(), false);
}

// Wires the two displacement components, index 0 and 1, with identical controls; each control is
// null-checked on its own, so a page missing a control still gets the rest.
void MainWidget::connectDisplacementViewControls() {
    for (int component = 0; component < 2; ++component) {
        if (ContrastHistogramWidget* histogram = displacementHistograms[component]) {
            // The edit handler receives the live range and, through rangeChangeFinished, the final
            // range too; both use the same component index.
            connect(histogram, &ContrastHistogramWidget::rangeChanged, this,
                    [this, component](float minValue, float maxValue) {
                        onDisplacementHistogramRangeEdited(component, minValue, maxValue);
                    });
            connect(histogram, &ContrastHistogramWidget::rangeChangeFinished, this,
                    [this, component](float minValue, float maxValue) {
                        onDisplacementHistogramRangeEdited(component, minValue, maxValue);
                    });
        }
        // Auto-scale resets that component's range, and apply-to-all copies it to the other
        // results.
        if (displacementAutoButtons[component])
            connect(displacementAutoButtons[component], &QToolButton::clicked, this,
                    [this, component] { onDisplacementAutoScale(component); });
        if (displacementApplyAllButtons[component])
            connect(displacementApplyAllButtons[component], &QToolButton::clicked, this,
                    [this, component] { applyDisplacementRangeToAll(component); });
        if (displacementLogSwitches[component])
            connect(displacementLogSwitches[component], &Switch::toggled, this, [this, component](bool on) {
                if (displacementHistograms[component])
                    displacementHistograms[component]->setShowLogHistogram(on);
            });
        if (displacementCropButtons[component])
            connect(displacementCropButtons[component], &QToolButton::clicked, this, [this, component] {
                if (displacementHistograms[component])
                    displacementHistograms[component]->zoomToSelection();
            });
        if (displacementResetButtons[component])
            connect(displacementResetButtons[component], &QToolButton::clicked, this, [this, component] {
                if (displacementHistograms[component])
                    displacementHistograms[component]->resetZoom();
            });
    }

    // As on the input page, a linked fit or 1:1 applies to both displacement views.
    connect(uxFitButton, &QToolButton::clicked, this, [this] {
        fitView(uxView);
        if (displacementViewsLinked)
            fitView(uyView);
    });
    connect(uxOneToOneButton, &QToolButton::clicked, this, [this] {
        oneToOneView(uxView);
        if (displacementViewsLinked)
            oneToOneView(uyView);
    });
    connect(uyFitButton, &QToolButton::clicked, this, [this] {
        fitView(uyView);
        if (displacementViewsLinked)
            fitView(uxView);
    });
    connect(uyOneToOneButton, &QToolButton::clicked, this, [this] {
        oneToOneView(uyView);
        if (displacementViewsLinked)
            oneToOneView(uxView);
    });
    connect(uxSyncButton, &QToolButton::toggled, this, [this](bool on) { onUxSyncToggled(on); });
    connect(uySyncButton, &QToolButton::toggled, this, [this](bool on) { onUySyncToggled(on); });
    // These button updates are not null-checked, unlike the connections in the loop above.
    connect(uxView, &ImageViewWidget::viewModeChanged, this, [this](bool isFitted, bool isOneToOne) {
        uxFitButton->setChecked(isFitted);
        uxOneToOneButton->setChecked(isOneToOne);
    });
    connect(uyView, &ImageViewWidget::viewModeChanged, this, [this](bool isFitted, bool isOneToOne) {
        uyFitButton->setChecked(isFitted);
        uyOneToOneButton->setChecked(isOneToOne);
    });
    // While displacementViewsLinked is set, each view copies the other's transform on every
    // change.
    connect(uxView, &ImageViewWidget::transformChanged, this, [this] {
        if (displacementViewsLinked && uyView)
            uyView->syncViewFrom(uxView);
    });
    connect(uyView, &ImageViewWidget::transformChanged, this, [this] {
        if (displacementViewsLinked && uxView)
            uxView->syncViewFrom(uyView);
    });

    // Each view follows its own button, whichever one was toggled.
    const auto followMarkers = [this] {
        const std::pair<ImageViewWidget*, QToolButton*> sides[2] = {{uxView, uxMarkersButton},
                                                                    {uyView, uyMarkersButton}};
        for (const auto& [view, button] : sides) {
            if (!view)
                continue;
            const bool on = button && button->isChecked();
            view->setMarkersEnabled(on);
            view->setProfileMode(on);
        }
    };
    // The same handler serves both buttons, because it reads every button's state rather than the
    // signal's argument.
    for (QToolButton* markers : {uxMarkersButton, uyMarkersButton})
        if (markers)
            connect(markers, &QToolButton::toggled, this, followMarkers);
}

}  // namespace tavro::gui
