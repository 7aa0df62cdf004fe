// Bringing the window back to the state of a fresh one without a project, and
// the predicates that tell whether anything is loaded.
#include "gui/mainwindow/main_widget.h"

#include "gui/foundation/contrast_histogram_widget.h"
#include "gui/foundation/scientific_double_spin_box.h"
#include "gui/mainwindow/input_rules.h"
#include "gui/mainwindow/result_page_parts.h"
#include "gui/style/switch_widget.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>

namespace tavro::gui {

namespace {

void setSpinBlocked(QSpinBox* spin, int value) {
    if (!spin)
        return;
    const QSignalBlocker blocker(spin);
    spin->setValue(value);
}

void setCheckBlocked(QAbstractButton* button, bool on) {
    if (!button)
        return;
    const QSignalBlocker blocker(button);
    button->setChecked(on);
}

// Clears with signals blocked, so emptying the list does not reach the slots that follow its
// selection; a null list is skipped.
void clearList(QListWidget* list) {
    if (!list)
        return;
    const QSignalBlocker blocker(list);
    list->clear();
}

void clearHistogram(ContrastHistogramWidget* histogram) {
    if (histogram)
        histogram->clear();
}

void setLabel(QLabel* label, const QString& text) {
    if (label)
        label->setText(text);
}

// Puts an empty image in the view and drops its region of interest; a null view is left alone.
void emptyView(ImageViewWidget* view) {
    if (!view)
        return;
    view->setImage(QImage(), false);
    view->clearRoi();
}

}  // namespace

// Covers both modes, inputs and results alike, so it can be true while the current mode is empty.
// The deformed tile and height state lists are checked with any_of rather than isEmpty because,
// once reset, each holds one empty state, and a list holding only empty states must still count as
// no data.
bool MainWidget::hasAnyData() const {
    const auto anyTiles = [](const QList<QStringList>& states) {
        return std::any_of(states.begin(), states.end(), [](const QStringList& state) { return !state.isEmpty(); });
    };
    return !mosaicRefTilePaths.isEmpty() || anyTiles(mosaicDefTilePaths) || !referenceImage.displayImage().isNull() ||
           !deformedImages.empty() || !results.empty() || shownDisplacements != nullptr ||
           !referenceHeightPaths.isEmpty() || anyTiles(deformedHeightStates) || !heightResultRanges.empty() ||
           !shownHeightValues.empty();
}

// Looks only at the inputs of the mode the mosaic switch selects; results are not considered here.
bool MainWidget::hasImagesInCurrentMode() const {
    if (mosaicSwitch && mosaicSwitch->isChecked())
        return !mosaicRefTilePaths.isEmpty() ||
               std::any_of(mosaicDefTilePaths.begin(), mosaicDefTilePaths.end(),
                           [](const QStringList& state) { return !state.isEmpty(); });
    return !referenceImage.displayImage().isNull() || !deformedImages.empty();
}

// Clears only the mode the mosaic switch selects. The other mode's data and all results stay,
// which is why resetAllData flips the switch and calls this twice.
void MainWidget::clearCurrentModeData() {
    if (mosaicSwitch && mosaicSwitch->isChecked()) {
        mosaicRefTilePaths.clear();
        clearList(mosaicRefTileList);
        // One empty state is kept rather than none, so the first deformed state button always has
        // a list to stand for.
        mosaicDefTilePaths = {QStringList()};
        clearList(mosaicDefTileList);
        currentMosaicDefState = 0;
        // Every state button but the first is dropped from the group and the tab row. deleteLater
        // lets Qt destroy each one once control is back in the event loop, not inside this call.
        while (mosaicDefStateButtons.size() > 1) {
            QPushButton* button = mosaicDefStateButtons.takeLast();
            if (mosaicStateGroup)
                mosaicStateGroup->removeButton(button);
            if (mosaicTabRowLayout)
                mosaicTabRowLayout->removeWidget(button);
            button->deleteLater();
        }
        if (!mosaicDefStateButtons.isEmpty()) {
            QPushButton* first = mosaicDefStateButtons.front();
            first->setText(QStringLiteral("Deformed 1"));
            if (mosaicStateGroup) {
                // The surviving button is renamed and re-numbered, since it now stands for the
                // only state left.
                mosaicStateGroup->setId(first, 1);
                // The button lit is the list shown.
                const bool referenceShown = mosaicRefTilesBlock && !mosaicRefTilesBlock->isHidden();
                // If the reference tiles block is visible, the reference tab is checked; otherwise
                // the remaining deformed button is.
                setCheckBlocked(referenceShown && mosaicReferenceTabButton ? mosaicReferenceTabButton : first, true);
            }
        }
        if (mosaicTabRow)
            mosaicTabRow->adjustSize();
        updateTileCountLabel(mosaicRefCountLabel, 0);
        updateTileCountLabel(mosaicDefCountLabel, 0);
        // Returns early, so single-image data, the region of interest spins and results are
        // untouched in mosaic mode.
        clearAssembledMosaicState();
        return;
    }
    referenceImage = LoadedImage();
    if (referencePathEdit)
        referencePathEdit->clear();
    if (clearReferenceButton)
        clearReferenceButton->setEnabled(false);
    deformedImages.clear();
    clearList(deformedList);
    shownDeformedIndex = 0;
    emptyView(referenceView);
    emptyView(deformedView);
    // The region spins go to zero with signals blocked; their ranges stay as they were here and
    // are narrowed only by resetAllData.
    for (QSpinBox* spin : {roiXSpin, roiYSpin, roiWidthSpin, roiHeightSpin})
        setSpinBlocked(spin, 0);
}

// The results, the timing, the crack line cache, the memory tally, the pages, the batch names and
// the held height results are cleared in turn, and the result tabs are hidden last.
void MainWidget::clearAllResults() {
    results.clear();
    otherAssemblyResults.clear();
    // Without results, the mosaics of the states are what the next run's results follow.
    deformedStates.adoptMosaicsAsResults();
    clearTiming();
    clearCrackLineCache();
    resultMemoryUse.clear();
    emptyResultPages();
    forgetBatchNames();
    clearHeldHeightResults();
    hideResultTabs();
}

// Drops the batch naming and pairing and puts the selected batch state and tile back to the first
// ones.
void MainWidget::forgetBatchNames() {
    batchNames.clear();
    batchPairings.clear();
    batchResultIndex = {};
    selectedBatchState = 0;
    selectedBatchTile = 0;
}

// Resets what the result pages show without touching the stored results list; an index of -1 in
// shownResultIndex and renderedFractureField means nothing is shown or rendered.
void MainWidget::emptyResultPages() {
    current = ComputationResult();
    displacementAppliedToAll = {};
    fractureAppliedToAll = {};
    criterionAutoRange.clear();
    shownDisplacements.reset();
    shownResultIndex = -1;
    renderedFractureField = -1;
    for (ImageViewWidget* view : {uxView, uyView, strainView, fractureView})
        if (view)
            view->setImage(QImage(), false);
    for (ContrastHistogramWidget* histogram : displacementHistograms)
        clearHistogram(histogram);
    clearHistogram(strainHistogram);
    clearHistogram(fractureHistogram);
    clearDisplacementHoverTexts();
    resetStrainHoverText();
    resetFractureHoverText();
    // No result, no shift: the line must not outlive the results it described.
    updateRigidShiftLabel(-1);
    // Nor the ranges of the field that was shown.
    updateResultRangeControls();
    updateStrainRangeLabel();
}

// Height results are forgotten, and the previous and next buttons plus the height navigator are
// set to empty so they cannot step through maps that are gone.
void MainWidget::clearHeldHeightResults() {
    forgetHeightResults();
    for (QPushButton* button : {heightPrevButton, heightNextButton})
        if (button)
            button->setEnabled(false);
    updateTileNavigator(heightTileNavigator, 0, 0, QString());
}

// Brings every control and field back to its fresh-window value while keeping the mode the mosaic
// switch was in. Widgets are changed with signals blocked, so no slot runs on half-reset state;
// the degree of freedom handler is the one slot called, on purpose.
void MainWidget::resetAllData() {
    // Mosaic data, positions and crop.
    const bool mosaicMode = mosaicSwitch && mosaicSwitch->isChecked();
    // Switching to mosaic mode with signals blocked lets clearCurrentModeData empty the mosaic
    // inputs whatever the mode was. The line after puts back the mode saved above: for example,
    // false is saved, the switch goes to true, the mosaic is cleared, then false is restored.
    setCheckBlocked(mosaicSwitch, true);
    clearCurrentModeData();
    setCheckBlocked(mosaicSwitch, mosaicMode);
    referenceTilePositions.clear();
    deformedTilePositions.clear();
    deformedTilePositionsStates.clear();
    mosaicFinalSize.reset();
    tileCrop = QRect();
    setLabel(cropTilesLabel, QStringLiteral("Load tiles first"));
    previewTileIndex = -1;
    enlargedTileIndex = -1;
    perTileMode = false;
    pendingMosaicConfig.reset();
    mosaicRefinementSummary.clear();
    // As a fresh window: the reference tiles shown, no tile navigator.
    setCheckBlocked(mosaicReferenceTabButton, true);
    if (mosaicRefTilesBlock)
        mosaicRefTilesBlock->show();
    if (mosaicDefTilesBlock)
        mosaicDefTilesBlock->hide();
    // Each navigator is given zero tiles and zero states, so none offers a tile to step to.
    for (TileNavigator* navigator : {&inputTileNavigator, &displacementTileNavigator, &strainTileNavigator,
                                     &fractureTileNavigator, &heightTileNavigator})
        updateTileNavigator(*navigator, 0, 0, QString());

    // Kernels: the lists stay, the selection goes back to the first entries.
    resetKernelSelection();
    strainSettingsChanged = true;

    // The mosaic controls take the values of a default-constructed MosaicParameters, so they match
    // whatever a new parameter set starts with.
    if (scanOrderCombo) {
        const QSignalBlocker blocker(scanOrderCombo);
        scanOrderCombo->setCurrentIndex(MosaicParameters().scanOrderIndex);
    }
    setSpinBlocked(gridRowsSpin, MosaicParameters().gridRows);
    setSpinBlocked(gridColsSpin, MosaicParameters().gridCols);
    setSpinBlocked(overlapXSpin, MosaicParameters().overlapX);
    setSpinBlocked(overlapYSpin, MosaicParameters().overlapY);
    setCheckBlocked(phaseCorrelationCheck, true);
    setCheckBlocked(missingTilesCheck, false);
    if (missingPositionsEdit) {
        const QSignalBlocker blocker(missingPositionsEdit);
        missingPositionsEdit->clear();
        missingPositionsEdit->setEnabled(false);
    }
    setCheckBlocked(nonRigidRefinementCheck, false);
    setCheckBlocked(stitchAndCorrelateRadio, true);
    setCheckBlocked(perTileRadio, false);
    // These blocks are shown again in case an earlier per-tile choice had hidden them.
    for (QWidget* block : {gridGeometryBlock, alignMosaicRow, maskBlock, roiBlock})
        if (block)
            block->show();

    // Single-image inputs and the mask.
    setCheckBlocked(mosaicSwitch, false);
    clearCurrentModeData();
    setCheckBlocked(mosaicSwitch, mosaicMode);
    updateImageCountLabel(0);
    carriedReferencePath.clear();
    resultsReferencePath.clear();
    resultsReferenceStamp.clear();
    carriedMaskPath.clear();
    carriedDeformed.clear();
    maskImage = QImage();
    maskPath.clear();
    maskActive = false;
    if (maskPathEdit) {
        maskPathEdit->clear();
        maskPathEdit->setToolTip(QString());
    }
    if (clearMaskButton)
        clearMaskButton->setEnabled(false);
    setCheckBlocked(useMaskCheck, false);
    if (maskFieldBlock)
        maskFieldBlock->hide();
    if (maskOverlayButton) {
        setCheckBlocked(maskOverlayButton, true);
        maskOverlayButton->hide();
    }
    if (referenceView)
        referenceView->setMaskOverlay(QImage());
    clearHistogram(referenceHistogram);
    clearHistogram(deformedHistogram);
    // The min and max labels are given the text minMaxText makes when passed false and zeros.
    for (QLabel* label : {referenceMinMaxLabel, deformedMinMaxLabel})
        setLabel(label, minMaxText(false, 0.0f, 0.0f));
    // A contrast window set by hand belongs to the images it was set on.
    referenceDisplayMin = deformedDisplayMin = 0.0f;
    referenceDisplayMax = deformedDisplayMax = 255.0f;
    referenceDisplayRangeSet = deformedDisplayRangeSet = false;
    // With the range narrowed to zero to zero, the region spins can hold only zero until a new
    // image sets their range.
    for (QSpinBox* spin : {roiXSpin, roiYSpin, roiWidthSpin, roiHeightSpin})
        if (spin) {
            const QSignalBlocker blocker(spin);
            spin->setRange(0, 0);
        }

    // Project.
    projectFolderPath.clear();
    appliedProjectFolder.clear();
    projectDoor = ProjectFolder();
    if (projectPathEdit) {
        const QSignalBlocker blocker(projectPathEdit);
        projectPathEdit->clear();
    }
    setProjectControlsEnabled(false);

    // Results are cleared after the project fields are emptied.
    clearAllResults();

    // Heights.
    referenceHeightPaths.clear();
    // One empty state is kept, as with the mosaic states, which matches the any_of check in
    // hasAnyData.
    deformedHeightStates = {QStringList()};
    currentDeformedHeightState = 0;
    while (heightStateButtons.size() > 1) {
        QPushButton* button = heightStateButtons.takeLast();
        if (heightTabGroup)
            heightTabGroup->removeButton(button);
        button->deleteLater();
    }
    // The button with id 0 in the height group is checked, if the group and that button exist.
    if (heightTabGroup && heightTabGroup->button(0))
        setCheckBlocked(heightTabGroup->button(0), true);
    clearList(heightRefTiles.list);
    clearList(heightDefTiles.list);
    setLabel(heightRefTiles.countLabel, QStringLiteral("No tiles"));
    setLabel(heightDefTiles.countLabel, QStringLiteral("No tiles"));
    outOfPlaneStale = false;
    heightInputStamps.clear();
    forgetHeightResults();

    // Correlation parameters, and the options a new project must not inherit.
    const ProjectParameters fresh;
    setSpinBlocked(windowSizeXSpin, fresh.windowSizeX);
    setSpinBlocked(windowSizeYSpin, fresh.windowSizeY);
    setSpinBlocked(spacingXSpin, fresh.stepX);
    setSpinBlocked(spacingYSpin, fresh.stepY);
    for (QSpinBox* spin : {searchUpSpin, searchDownSpin, searchLeftSpin, searchRightSpin})
        setSpinBlocked(spin, fresh.searchUp);
    windowSettingsSaved = false;
    if (computationModeCombo) {
        {
            const QSignalBlocker blocker(computationModeCombo);
            computationModeCombo->setCurrentIndex(fresh.dofIndex);
        }
        // The index was set with signals blocked, so the handler is called directly to bring the
        // dependent controls in line with the default degree of freedom, and only once.
        onDegreeOfFreedomChanged(computationModeCombo->currentIndex());
    }
    if (interpolationCombo) {
        const QSignalBlocker blocker(interpolationCombo);
        interpolationCombo->setCurrentIndex(fresh.interpolationIndex);
    }
    if (toleranceSpin) {
        const QSignalBlocker blocker(toleranceSpin);
        toleranceSpin->setValue(fresh.epsilon);
    }
    setSpinBlocked(maxIterationsSpin, fresh.maxIterations);
    setCheckBlocked(twinningCheck, false);
    if (twinningCheck)
        twinningCheck->hide();
    setCheckBlocked(saveFullImageCheck, false);
    setCheckBlocked(nlcFilterCheck, false);
    setSpinBlocked(maxJumpInitSpin, 0);
    fractureOpeningMin = fresh.fractureOpeningMin;
    fractureRidgeThickness = fresh.fractureRidgeThickness;
    // The slider position is worked out from the stored opening minimum by minJumpSliderPosition,
    // and the label text by minJumpText, so the slider, the label and the field all agree.
    if (fractureMinJumpSlider) {
        const QSignalBlocker blocker(fractureMinJumpSlider);
        fractureMinJumpSlider->setValue(minJumpSliderPosition(fractureOpeningMin));
    }
    setLabel(fractureJumpValueLabel, minJumpText(fractureOpeningMin));
    setSpinBlocked(fractureLineWidthSpin, fractureRidgeThickness);

    // The result tabs are hidden once more, the deformed list is rebuilt from the emptied data,
    // and the height mode hint is updated, after all fields are reset.
    hideResultTabs();
    updateDeformedList();
    updateHeightModeHint();
}

// Out-of-plane maps whose files are gone, or whose inputs changed, are not shown or saved again.
void MainWidget::forgetShownHeightMap() {
    shownHeightValues.clear();
    heightDisplayedField.clear();
    shownHeightWidth = 0;
    shownHeightHeight = 0;
    // An index of -1 together with both shown flags false means no height map is on display.
    shownHeightIndex = -1;
    heightResultShown = false;
    assembledHeightShown = false;
    previewedReferenceHeight.clear();
    if (heightView)
        heightView->setImage(QImage(), false);
    setLabel(heightStepLabel, QStringLiteral("State \u2014 : \u2014"));
    // An empty map must not show the range, or a reading, of the map it replaced.
    setLabel(heightRangeLabel, QStringLiteral("Min : \u2014    Max : \u2014"));
    clearHistogram(heightHistogram);
    clearHeightReadout();
    // With its maximum at zero and the slider disabled, it cannot be moved to a map that no longer
    // exists; signals are blocked so no map is loaded in response.
    if (heightSlider) {
        const QSignalBlocker blocker(heightSlider);
        heightSlider->setMaximum(0);
        heightSlider->setValue(0);
        heightSlider->setEnabled(false);
    }
}

// Both sets of stored height ranges are cleared before the results and the shown map, so nothing
// left behind can refer to a range that is gone.
void MainWidget::forgetHeightResults() {
    heightResultRanges.clear();
    otherAssemblyHeightRanges.clear();
    clearHeightResults();
    forgetShownHeightMap();
}

}  // namespace tavro::gui
