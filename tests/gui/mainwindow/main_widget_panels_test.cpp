/*
 * Tests the main window's control panels: project and input, mosaic, parameters, GPU, strain, and
 * their layout on a small screen. Each test body is a static member of MainWidgetPanelsTestAccess,
 * defined through PANEL_TEST, so it reads the window's members directly. Recorder builds a
 * MainWidget with the project controls enabled and hooks its slotObserver, and reachedBy returns,
 * in order, the slots one action reaches. The GPU tests are built only without TAVRO_USE_CUDA, and
 * DeviceTable sets how many devices the CPU runtime reports while it lives. ScopedDialogResponder
 * answers every dialog a slot raises, and the small-screen tests show the window at 800 by 600 and
 * check that widgets lie inside the control column's viewport.
 */
#include "gui/mainwindow/main_widget.h"

#include "gpu/cpu_device.h"
#include "gui/foundation/message_boxes.h"
#include "gui/foundation/scientific_double_spin_box.h"
#include "gui/style/switch_widget.h"
#include "support/test_application.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QProxyStyle>
#include <QSet>
#include <QStyleOptionComboBox>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavro::gui {

// Holds the shared helpers and declares every test body as a static member, so the PANEL_TEST
// bodies are compiled in this struct's scope and can name Recorder, settle and withinColumnWidth
// without qualifying them.
struct MainWidgetPanelsTestAccess {
    // Records which window members the panel controls reach, in order.
    struct Recorder {
        // Built before the constructor body runs, so any slots the window reaches while building
        // itself happen before slotObserver is set and are never recorded.
        MainWidget window;
        // Only the observer appends to this; it is emptied by reachedBy or by a test clearing it
        // directly, so otherwise it keeps growing across actions.
        QStringList reached;

        Recorder() {
            // The panels as they are once a project folder is set.
            window.setProjectControlsEnabled(true);
            // The observer gets a slot signature; section keeps the text before the first '(', so
            // "autosaveParameters()" is stored as "autosaveParameters" and compares equal to the
            // plain names the tests expect.
            window.slotObserver = [this](const char* slot) {
                reached << QString::fromLatin1(slot).section(QLatin1Char('('), 0, 0);
            };
        }

        // The slots that `act` reaches, and nothing left over from before.
        // Closing the window moves the focus, which still reaches slots.
        ~Recorder() { window.slotObserver = nullptr; }

        // Clearing first keeps slots from construction or earlier steps out of the result, so only
        // slots reached before act returns are counted.
        template <typename Act>
        QStringList reachedBy(Act&& act) {
            reached.clear();
            act();
            return reached;
        }

        // Focus plus selectAll makes the typed text replace the current value instead of being
        // appended to it. No Return is pressed, so anything the window does when editing finishes
        // waits for the test's own key.
        static void typeInto(QSpinBox* box, const QString& text) {
            box->setFocus();
            box->selectAll();
            QTest::keyClicks(box, text);
        }

        // Clearing first means a count of 0 leaves an empty list, and the rows are named
        // image_0.tif, image_1.tif and so on. Only the list widget changes, so tests that need the
        // window's image vectors fill them separately.
        static void fillList(QListWidget* list, int count) {
            list->clear();
            for (int i = 0; i < count; ++i)
                list->addItem(QStringLiteral("image_%1.tif").arg(i));
        }
    };

    // PANEL_TEST defines both the gtest case and a member body with the same Name, so every test
    // must be declared here under exactly that name.
    static void StartsOnTheEmptySingleImagePageWithEveryRemovalDisabled();
    static void OnlyATypedPathIsMarkedForApplying();
    static void MaskCheckShowsTheFieldButNeedsALoadedMaskToTakePart();
    static void PerTileModeHidesTheAssemblySettingsAndRefreshesInOrder();
    static void DraggingDeformedRowsReordersTheImagesBehindThem();
    static void ListButtonsFollowNoneOneAndManyImagesAndTiles();
    static void EveryControlReachesItsSlot();
    static void OpensOnAThreeByThreeRowByRowGridWithOneDeformedState();
    static void DefaultsAndRangesThatAProjectRelyOn();
    static void AnEvenWindowIsMadeOddAndTheCorrectionIsSaved();
    static void EveryComputationModeReadsDifferentlyInTheClosedBox();
    static void OnlyDiscontinuityModesShowTheCrackOptions();
    static void TheCpuBuildListsItsDeviceByNameAndWarnsOfNothing();
    static void WithoutAUsableDeviceTheChoiceIsDisabledAndOneBoxFollowsStartUp();
    static void SeveralDevicesOfferAllGpusYetStartOnTheFirstAndReportAFailedSelection();
    static void AKernelChangeAppliesOnceAndIdsOutsideTheListAreIgnored();
    static void TheStrainPageFitsTheColumnWithEveryKernelAndCriterionButtonInView();
    static void TheParameterAndGpuSectionsNeedNoSidewaysScroll();
    static void TheDeviceAndTheModeCanBeReadInTheClosedBoxes();
    static void TheChosenMosaicStateStaysWhollyInView();

    // The window on the smallest screen it opens on, laid out.
    static void showOnSmallestScreen(MainWidget& w) {
        // 800 by 600 is the size these tests treat as the smallest screen; settling afterwards
        // lets the scroll areas finish their layout before anything is measured.
        w.show();
        w.resize(800, 600);
        settle();
    }

    // Scroll areas and wrapped rows lay out over several rounds of events.
    static void settle() { QTest::qWait(50); }

    // Lies wholly inside the column's view across, wherever scrolling puts it
    // up or down.
    static bool withinColumnWidth(const MainWidget& w, const QWidget* each) {
        // Only the horizontal extent is checked. mapTo gives the widget's left edge in viewport
        // coordinates, so a widget 200 px wide at x 590 in a 780 px viewport fails, because 590 +
        // 200 = 790 > 780. A hidden widget fails too.
        const QWidget* viewport = w.controlScrollArea->viewport();
        const QPoint left = each->mapTo(viewport, QPoint(0, 0));
        return each->isVisible() && left.x() >= 0 && left.x() + each->width() <= viewport->width();
    }
};
namespace {

using Slots = QStringList;

#if !defined(TAVRO_USE_CUDA)
// Gives "title: text" for message boxes and an empty string for any other dialog, so the GPU
// tests' lists still count non-message dialogs, as empty entries.
QString dialogText(QDialog& dialog) {
    auto* box = qobject_cast<QMessageBox*>(&dialog);
    return box ? box->windowTitle() + QStringLiteral(": ") + box->text() : QString();
}

// The CPU device runtime stands in for the driver: its device table decides
// what the window finds.
struct DeviceTable {
    // Fills the runtime config with count default-built device setups; with a count of 0 the
    // window finds no device at all.
    explicit DeviceTable(int count) {
        gpu::CpuRuntimeConfig config;
        config.devices.assign(static_cast<size_t>(count), gpu::CpuDeviceSetup{});
        gpu::configureCpuRuntime(config);
    }
    // Restores the default configuration when the table goes out of scope, so its devices don't
    // carry into later tests. Copying is deleted so that no copy can restore the default early.
    ~DeviceTable() { gpu::configureCpuRuntime(gpu::defaultCpuRuntimeConfig()); }
    DeviceTable(const DeviceTable&) = delete;
    DeviceTable& operator=(const DeviceTable&) = delete;
};

#endif

}  // namespace

// Expands to a gtest case that first makes sure the test application exists and then calls the
// member of the same name. The macro ends with the head of that member's definition, so the braces
// written after PANEL_TEST become the member's body.
#define PANEL_TEST(Suite, Name)                          \
    TEST(Suite, Name) {                                  \
        test::testApplication();                         \
        MainWidgetPanelsTestAccess::Name();              \
    }                                                    \
    void MainWidgetPanelsTestAccess::Name()

// A fresh window has no project folder and starts in single-image mode, with the reference page
// shown and every remove or clear button disabled.
PANEL_TEST(ProjectAndInputPanel, StartsOnTheEmptySingleImagePageWithEveryRemovalDisabled) {
    Recorder access;
    MainWidget& w = access.window;
    // Shown because the isVisible checks at the end depend on the window being on screen; the
    // table below reads isHidden, which is each widget's own flag whatever its parents do.
    w.show();
    EXPECT_TRUE(w.projectFolderPath.isEmpty());
    EXPECT_FALSE(w.mosaicSwitch->isChecked());
    const std::pair<QWidget*, bool> shown[] = {
        {w.singleImagePage, true}, {w.referencePage, true},     {w.mosaicPage, false},   {w.alignMosaicBlock, false},
        {w.deformedPage, false},   {w.deformedList, false},     {w.maskFieldBlock, false}, {w.deformedCountLabel, false},
    };
    for (const auto& [widget, visible] : shown)
        EXPECT_EQ(!widget->isHidden(), visible) << widget->metaObject()->className();
    // These buttons remove or reorder items, and none is enabled while there is nothing to act on;
    // each failure is reported with the button's tooltip.
    for (QPushButton* off : {w.clearReferenceButton, w.removeDeformedButton, w.moveUpDeformedButton,
                             w.moveDownDeformedButton, w.clearDeformedButton, w.clearMaskButton})
        EXPECT_FALSE(off->isEnabled()) << off->toolTip().toStdString();
    EXPECT_FALSE(w.nonRigidRefinementCheck->isChecked());

    // Clicking the deformed segment swaps the two input pages.
    w.deformedSegmentButton->click();
    EXPECT_FALSE(w.referencePage->isVisible());
    EXPECT_TRUE(w.deformedPage->isVisible());
}

PANEL_TEST(ProjectAndInputPanel, OnlyATypedPathIsMarkedForApplying) {
    // Applying the typed path creates the folder, may ask about it and
    // remembers it in the settings.
    QStandardPaths::setTestModeEnabled(true);
    // With QStandardPaths test mode turned on just above, standard locations point at test
    // directories, and the project folder itself lives under this temporary directory, which is
    // removed when the test ends.
    const QTemporaryDir parent;
    // Every dialog raised while the folder is applied is rejected; the empty second entry gives no
    // file-dialog answer.
    const ScopedDialogResponder responder({[](QDialog& d) { d.reject(); }, {}});
    const QString set = parent.filePath(QStringLiteral("set"));
    Recorder access;
    MainWidget& w = access.window;
    // Setting the text from code updates projectFolderPath but leaves projectPathEdited false;
    // only typed keys, as with the keyClicks below, mark the path for applying.
    w.projectPathEdit->setText(set);
    EXPECT_EQ(w.projectFolderPath, set);
    EXPECT_FALSE(w.projectPathEdited);
    QTest::keyClicks(w.projectPathEdit, QStringLiteral("2"));
    EXPECT_TRUE(w.projectPathEdited);
    EXPECT_EQ(w.projectFolderPath, set + QStringLiteral("2"));
    // Return on an edited path reaches applyProjectFolder and nothing else.
    EXPECT_EQ(access.reachedBy([&] { QTest::keyClick(w.projectPathEdit, Qt::Key_Return); }),
              Slots{QStringLiteral("applyProjectFolder")});
}

PANEL_TEST(ProjectAndInputPanel, MaskCheckShowsTheFieldButNeedsALoadedMaskToTakePart) {
    Recorder access;
    MainWidget& w = access.window;
    // The test supplies its own checkable overlay button so that its hidden state can be read.
    QToolButton overlay;
    overlay.setCheckable(true);
    w.maskOverlayButton = &overlay;
    w.show();
    // With no mask loaded, ticking the box reaches only autosaveParameters and shows the mask
    // field, yet leaves maskActive false and the overlay hidden.
    EXPECT_EQ(access.reachedBy([&] { w.useMaskCheck->setChecked(true); }),
              Slots{QStringLiteral("autosaveParameters")});
    EXPECT_TRUE(w.maskFieldBlock->isVisible());
    EXPECT_FALSE(w.maskActive);
    EXPECT_TRUE(overlay.isHidden());

    w.useMaskCheck->setChecked(false);
    // Any non-null image counts as a loaded mask, so ticking the box again now makes the mask
    // active and shows the overlay.
    w.maskImage = QImage(4, 4, QImage::Format_Grayscale8);
    w.useMaskCheck->setChecked(true);
    EXPECT_TRUE(w.maskActive);
    EXPECT_FALSE(overlay.isHidden());
    w.useMaskCheck->setChecked(false);
    EXPECT_FALSE(w.maskActive);
    EXPECT_TRUE(overlay.isHidden());
    // Unticking deactivates the mask but keeps the loaded image, so ticking the box again needs no
    // reload.
    EXPECT_FALSE(w.maskImage.isNull());
    // Detached before the local button is destroyed, so the window keeps no pointer to it.
    w.maskOverlayButton = nullptr;
}

PANEL_TEST(ProjectAndInputPanel, PerTileModeHidesTheAssemblySettingsAndRefreshesInOrder) {
    Recorder access;
    MainWidget& w = access.window;
    // The expected list fixes the refresh order: the views first, then the list, slider and
    // navigation bars, and autosave last.
    const Slots on = access.reachedBy([&] { w.perTileRadio->setChecked(true); });
    EXPECT_TRUE(w.perTileMode);
    for (QWidget* hidden : {w.gridGeometryBlock, w.alignMosaicRow, w.maskBlock, w.roiBlock})
        EXPECT_TRUE(hidden->isHidden());
    // Switching to per-tile mode leaves previewTileIndex at -1.
    EXPECT_EQ(w.previewTileIndex, -1);
    // The maps shown are the chosen assembly's own, read again as a reopened project reads them.
    EXPECT_EQ(on, (Slots{"displayCurrentTilesInViews", "updateDeformedList", "updateResultSlider",
                         "restoreHeightResults", "updateHeightNavBars", "autosaveParameters"}));
    // Without a reference image there is no assembled mosaic to go back to.
    const Slots off = access.reachedBy([&] { w.stitchAndCorrelateRadio->setChecked(true); });
    EXPECT_FALSE(w.perTileMode);
    EXPECT_FALSE(w.maskBlock->isHidden());
    EXPECT_FALSE(off.contains(QStringLiteral("displayAssembledMosaicsInViews")));
}

PANEL_TEST(ProjectAndInputPanel, DraggingDeformedRowsReordersTheImagesBehindThem) {
    Recorder access;
    MainWidget& w = access.window;
    Recorder::fillList(w.deformedList, 3);
    // deformedImages is filled row for row to match the list, since the window reorders its images
    // after the list.
    for (int i = 0; i < 3; ++i) {
        LoadedImage image;
        image.path = w.deformedList->item(i)->text();
        w.deformedImages.push_back(image);
    }
    // The first image is marked as shown so the test can check that the index follows its row when
    // the rows move.
    w.shownDeformedIndex = 0;
    // A drop inside the list moves rows through the model, as here.
    EXPECT_EQ(access.reachedBy([&] { w.deformedList->model()->moveRow(QModelIndex(), 0, QModelIndex(), 3); }),
              (Slots{"updateDeformedList", "autosaveParameters"}));
    // After the move, each image path must equal the list text in the same row.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(w.deformedImages[static_cast<size_t>(i)].path, w.deformedList->item(i)->text());
    EXPECT_EQ(w.shownDeformedIndex, 2);
}

PANEL_TEST(ProjectAndInputPanel, ListButtonsFollowNoneOneAndManyImagesAndTiles) {
    Recorder access;
    MainWidget& w = access.window;
    // Counts of 0, 1 and 3 cover the empty, single-item and multi-item cases for both lists.
    for (const int count : {0, 1, 3}) {
        Recorder::fillList(w.deformedList, count);
        // The list widget shows one row per image the window holds.
        w.deformedImages.assign(static_cast<size_t>(count), LoadedImage());
        // The last row is current, so move-down stays disabled for every count, while move-up
        // needs a row above it, that is, a count above 1.
        if (count > 0)
            w.deformedList->setCurrentRow(count - 1);
        w.updateDeformedList();
        EXPECT_EQ(w.clearDeformedButton->isEnabled(), count > 0);
        EXPECT_EQ(w.removeDeformedButton->isEnabled(), count > 0);
        EXPECT_EQ(w.moveUpDeformedButton->isEnabled(), count > 1);
        EXPECT_FALSE(w.moveDownDeformedButton->isEnabled());
        EXPECT_EQ(w.deformedHintLabel->isHidden(), count > 0);
        if (count > 0) {
            // One image gives the singular label and three the plural.
            EXPECT_EQ(w.deformedCountLabel->text(), count == 1 ? QStringLiteral("1 image") : QStringLiteral("3 images"));
        }

        Recorder::fillList(w.mosaicRefTileList, count);
        if (count > 0)
            w.mosaicRefTileList->setCurrentRow(0);
        w.updateMosaicRefTilesControls();
        EXPECT_EQ(w.mosaicRefClearButton->isEnabled(), count > 0);
        EXPECT_FALSE(w.mosaicRefMoveUpButton->isEnabled());
        EXPECT_EQ(w.mosaicRefMoveDownButton->isEnabled(), count > 1);
        EXPECT_EQ(w.mosaicRefTileList->isHidden(), count == 0);
    }
}

PANEL_TEST(ProjectAndInputPanel, EveryControlReachesItsSlot) {
    // The slots behind the buttons open dialogs; every one is cancelled.
    const ScopedDialogResponder responder(
        {[](QDialog& d) { d.reject(); }, [](const FileDialogRequest&) { return QStringList(); }});
    Recorder access;
    MainWidget& w = access.window;
    // Each pair names a control and the single slot its click must reach; the two compute buttons
    // share onComputeStrainFields.
    const std::pair<QAbstractButton*, const char*> clicks[] = {
        {w.selectReferenceButton, "onSelectReference"}, {w.clearReferenceButton, "onClearReference"},
        {w.addDeformedButton, "onAddDeformed"},         {w.removeDeformedButton, "onRemoveDeformed"},
        {w.clearDeformedButton, "onClearAllDeformed"},  {w.moveUpDeformedButton, "onMoveUpDeformed"},
        {w.moveDownDeformedButton, "onMoveDownDeformed"}, {w.selectMaskButton, "onSelectMask"},
        {w.clearMaskButton, "onClearMask"},             {w.nonRigidRefinementCheck, "autosaveParameters"},
        {w.selectProjectFolderButton, "onSelectProjectFolder"}, {w.mosaicSwitch, "onMosaicModeToggled"},
        {w.mosaicRefAddButton, "onAddMosaicRefTiles"},  {w.mosaicRefRemoveButton, "onRemoveMosaicRefTiles"},
        {w.mosaicRefMoveUpButton, "onMoveUpMosaicRefTile"}, {w.mosaicRefMoveDownButton, "onMoveDownMosaicRefTile"},
        {w.mosaicRefClearButton, "onClearMosaicRefTiles"}, {w.mosaicDefAddButton, "onAddMosaicDefTiles"},
        {w.mosaicDefRemoveButton, "onRemoveMosaicDefTiles"}, {w.mosaicDefMoveUpButton, "onMoveUpMosaicDefTile"},
        {w.mosaicDefMoveDownButton, "onMoveDownMosaicDefTile"}, {w.mosaicDefClearButton, "onClearMosaicDefTiles"},
        {w.mosaicAddStateButton, "onAddMosaicDefState"}, {w.mosaicDeleteStateButton, "onDeleteMosaicDefState"},
        {w.mosaicDefStateButtons.front(), "onInputSegmentChanged"}, {w.alignMosaicButton, "onAlignMosaic"},
        {w.cropTilesButton, "onCropTiles"},             {w.addDerivativeKernelButton, "onAddDerivativeKernel"},
        {w.addSmoothingKernelButton, "onAddSmoothingKernel"}, {w.newCriterionButton, "onNewCriterion"},
        {w.computeStrainsButton, "onComputeStrainFields"}, {w.computeCriteriaButton, "onComputeStrainFields"},
        {w.nlcFilterCheck, "autosaveParameters"},  {w.twinningCheck, "autosaveParameters"},
    };
    for (const auto& [button, slot] : clicks) {
        // Enabled first because click does nothing on a disabled button, and several of these
        // start disabled when their lists are empty.
        button->setEnabled(true);
        // The button is bound through an init-capture because a structured binding can't be
        // captured by name before C++20; the slot name is streamed so a failure says which pair
        // failed.
        EXPECT_EQ(access.reachedBy([button = button] { button->click(); }), Slots{QString::fromLatin1(slot)}) << slot;
    }
    EXPECT_EQ(access.reachedBy([&] { w.maxJumpInitSpin->setValue(3); }), Slots{"autosaveParameters"});
    EXPECT_EQ(access.reachedBy([&] { w.q4ThresholdSpin->setValue(1.5); }), Slots{"autosaveParameters"});
    // Two rows make row 1 a real change of selection.
    Recorder::fillList(w.deformedList, 2);
    const Slots rowChange = access.reachedBy([&] { w.deformedList->setCurrentRow(1); });
    // contains is used rather than an exact list because a row change can reach more than these
    // two slots.
    EXPECT_TRUE(rowChange.contains(QStringLiteral("onDeformedSelectionChanged")));
    EXPECT_TRUE(rowChange.contains(QStringLiteral("updateDeformedList")));
    // reached is cleared by hand on each pass, so after the loop it holds only the second list's
    // slots, which is why every expected name below belongs to the deformed-tile list.
    for (QListWidget* list : {w.mosaicRefTileList, w.mosaicDefTileList}) {
        Recorder::fillList(list, 2);
        access.reached.clear();
        list->setCurrentRow(1);
        emit list->itemClicked(list->item(1));
        emit list->itemDoubleClicked(list->item(1));
    }
    Slots tiles = access.reached;
    // Sorting makes the comparison ignore order; a slot reached twice would still show as a
    // duplicate and fail.
    tiles.sort();
    EXPECT_EQ(tiles, (Slots{"onMosaicDefTileClicked", "onMosaicDefTileDoubleClicked", "onMosaicDefTileRowChanged",
                            "updateMosaicDefTilesControls"}));
}

PANEL_TEST(MosaicPanel, OpensOnAThreeByThreeRowByRowGridWithOneDeformedState) {
    Recorder access;
    MainWidget& w = access.window;
    EXPECT_EQ(w.scanOrderCombo->currentText(), QStringLiteral("Row by row"));
    // The item data for row-by-row order is 1.
    EXPECT_EQ(w.scanOrderCombo->currentData().toInt(), 1);
    for (QSpinBox* grid : {w.gridRowsSpin, w.gridColsSpin}) {
        EXPECT_EQ(grid->value(), 3);
        EXPECT_EQ(grid->minimum(), 1);
        EXPECT_EQ(grid->maximum(), 50);
    }
    for (QSpinBox* overlap : {w.overlapXSpin, w.overlapYSpin}) {
        EXPECT_EQ(overlap->value(), 20);
        EXPECT_EQ(overlap->minimum(), 0);
        EXPECT_EQ(overlap->maximum(), 50);
    }
    EXPECT_TRUE(w.stitchAndCorrelateRadio->isChecked());
    EXPECT_TRUE(w.phaseCorrelationCheck->isChecked());
    EXPECT_TRUE(w.phaseCorrelationCheck->isHidden());
    EXPECT_EQ(w.mosaicDefTilePaths.size(), 1);
    EXPECT_EQ(w.mosaicDefStateButtons.front()->text(), QStringLiteral("Deformed 1"));
    // The last item in the tab row layout must be the last deformed state button.
    EXPECT_EQ(w.mosaicTabRowLayout->itemAt(w.mosaicTabRowLayout->count() - 1)->widget(),
              w.mosaicDefStateButtons.back());
    EXPECT_FALSE(w.mosaicTabScrollArea->isAncestorOf(w.mosaicAddStateButton)) << "beside the strip, never scrolled away";
    EXPECT_FALSE(w.cropTilesButton->isEnabled());
    EXPECT_EQ(w.cropTilesLabel->text(), QStringLiteral("Load tiles first"));
    EXPECT_FALSE(w.missingPositionsEdit->isEnabled());
    // Ticking the missing-tiles check enables the positions edit.
    w.missingTilesCheck->setChecked(true);
    EXPECT_TRUE(w.missingPositionsEdit->isEnabled());
}

PANEL_TEST(ParametersPanel, DefaultsAndRangesThatAProjectRelyOn) {
    Recorder access;
    MainWidget& w = access.window;
    struct Range {
        QSpinBox* box;
        int minimum, maximum, value, step;
    };
    // The window sizes step by 2 from 61, so the arrows only ever give odd sizes. The ROI width
    // box starts with a range of 0 to 0, which pins its value at 0.
    const Range ranges[] = {
        {w.windowSizeXSpin, 5, 256, 61, 2}, {w.windowSizeYSpin, 5, 256, 61, 2}, {w.spacingXSpin, 1, 128, 4, 1},
        {w.spacingYSpin, 1, 128, 4, 1},     {w.searchUpSpin, 0, 1024, 6, 1},     {w.searchLeftSpin, 0, 1024, 6, 1},
        {w.maxIterationsSpin, 1, 200, 30, 1}, {w.maxJumpInitSpin, 0, 50, 0, 1},  {w.q4PassesSpin, 1, 50, 5, 1},
        {w.roiWidthSpin, 0, 0, 0, 1},
    };
    for (const Range& r : ranges) {
        EXPECT_EQ(r.box->minimum(), r.minimum);
        EXPECT_EQ(r.box->maximum(), r.maximum);
        EXPECT_EQ(r.box->value(), r.value);
        EXPECT_EQ(r.box->singleStep(), r.step);
    }
    EXPECT_FALSE(w.roiXSpin->isEnabled());
    // Double spin boxes are compared with EXPECT_DOUBLE_EQ so that rounding in the stored bounds
    // does not fail the test.
    EXPECT_DOUBLE_EQ(w.toleranceSpin->minimum(), 1e-9);
    EXPECT_DOUBLE_EQ(w.toleranceSpin->maximum(), 0.1);
    EXPECT_DOUBLE_EQ(w.toleranceSpin->value(), 1e-4);
    EXPECT_DOUBLE_EQ(w.q4ThresholdSpin->value(), 0.5);
    QList<int> modes;
    for (int i = 0; i < w.computationModeCombo->count(); ++i)
        modes << w.computationModeCombo->itemData(i).toInt();
    // The data is not in row order: row 2 carries 3 and row 3 carries 2, so the other tests choose
    // modes by their data rather than by row.
    EXPECT_EQ(modes, (QList<int>{0, 1, 3, 2, 4}));
    EXPECT_EQ(w.computationModeCombo->currentText(), QStringLiteral("Translations + 1st order gradients"));
    EXPECT_EQ(w.interpolationCombo->currentText(), QStringLiteral("Bilinear"));
    EXPECT_FALSE(w.nlcFilterCheck->isChecked());
}

PANEL_TEST(ParametersPanel, AnEvenWindowIsMadeOddAndTheCorrectionIsSaved) {
    Recorder access;
    MainWidget& w = access.window;
    w.show();
    // Typing 60 into x already gives 60 in y before Return is pressed, so y follows x while
    // typing.
    Recorder::typeInto(w.windowSizeXSpin, QStringLiteral("60"));
    EXPECT_EQ(w.windowSizeYSpin->value(), 60);
    // Return re-emits the typed value, which saves; the correction is saved after it.
    EXPECT_EQ(access.reachedBy([&] { QTest::keyClick(w.windowSizeXSpin, Qt::Key_Return); }),
              (Slots{"autosaveParameters", "autosaveParameters"}));
    // Return corrects the even 60 to 61.
    EXPECT_EQ(w.windowSizeXSpin->value(), 61);
    EXPECT_EQ(w.windowSizeYSpin->value(), 60);  // y is corrected by its own edit
    EXPECT_EQ(access.reachedBy([&] { emit w.windowSizeYSpin->editingFinished(); }),
              Slots{QStringLiteral("autosaveParameters")});
    EXPECT_EQ(w.windowSizeYSpin->value(), 61);
    // A second editingFinished on the already-odd 61 reaches nothing: no correction and no save.
    EXPECT_TRUE(access.reachedBy([&] { emit w.windowSizeYSpin->editingFinished(); }).isEmpty());

    Recorder::typeInto(w.windowSizeXSpin, QStringLiteral("256"));
    QTest::keyClick(w.windowSizeXSpin, Qt::Key_Return);
    // 256 is the maximum, so the correction goes down to 255 rather than up past the range.
    EXPECT_EQ(w.windowSizeXSpin->value(), 255);
    Recorder::typeInto(w.spacingYSpin, QStringLiteral("9"));
    // The spacing boxes are not linked the way the window sizes are: typing 9 into y leaves x at
    // 4.
    EXPECT_EQ(w.spacingXSpin->value(), 4);
}

PANEL_TEST(ParametersPanel, OnlyDiscontinuityModesShowTheCrackOptions) {
    Recorder access;
    MainWidget& w = access.window;
    w.show();
    EXPECT_FALSE(w.maxJumpInitSpin->isVisible());
    EXPECT_FALSE(w.twinningCheck->isVisible());
    for (int i = 0; i < w.computationModeCombo->count(); ++i) {
        const int id = w.computationModeCombo->itemData(i).toInt();
        // The value is set to 7 before every mode change to prove that switching modes never
        // resets it.
        w.maxJumpInitSpin->setValue(7);
        w.computationModeCombo->setCurrentIndex(i);
        // Ids 2 and 3 are the crack modes; with item data 0, 1, 3, 2, 4 they sit in rows 3 and 2.
        const bool crack = id == 2 || id == 3;
        EXPECT_EQ(w.maxJumpInitSpin->isVisible(), crack) << id;
        EXPECT_EQ(w.maxJumpInitLabel->isVisible(), crack) << id;
        EXPECT_EQ(w.twinningCheck->isVisible(), crack) << id;
        EXPECT_FALSE(w.q4ProjectionCheck->isVisible());
        // Twinning is ticked in each crack mode, and the last mode, id 4, must show it unticked,
        // so leaving a crack mode clears it.
        if (crack)
            w.twinningCheck->setChecked(true);
        else
            EXPECT_FALSE(w.twinningCheck->isChecked()) << id;
        EXPECT_EQ(w.maxJumpInitSpin->value(), 7);
    }
}

// The CUDA build has no device table to set; its runtime answers for itself.
#if !defined(TAVRO_USE_CUDA)
PANEL_TEST(GpuPanel, TheCpuBuildListsItsDeviceByNameAndWarnsOfNothing) {
    QStringList boxes;
    // The lambda records each dialog's text and then rejects it; the comma operator runs both in
    // that order.
    const ScopedDialogResponder responder({[&](QDialog& d) { boxes << dialogText(d), d.reject(); }, {}});
    Recorder access;
    // Running events lets whatever the window posted at start-up happen; with the default runtime
    // and its single CPU device, no box may result.
    QApplication::processEvents();
    ASSERT_EQ(access.window.gpuDeviceCombo->count(), 1);
    EXPECT_TRUE(access.window.gpuDeviceCombo->currentText().startsWith(QStringLiteral("Tavro2D CPU device (")));
    EXPECT_TRUE(access.window.gpuDeviceCombo->isEnabled());
    EXPECT_TRUE(boxes.isEmpty());
}

PANEL_TEST(GpuPanel, WithoutAUsableDeviceTheChoiceIsDisabledAndOneBoxFollowsStartUp) {
    // An empty device table makes the window find no device.
    const DeviceTable table(0);
    QStringList boxes;
    const ScopedDialogResponder responder({[&](QDialog& d) { boxes << dialogText(d), d.reject(); }, {}});
    Recorder access;
    QComboBox* combo = access.window.gpuDeviceCombo;
    EXPECT_TRUE(boxes.isEmpty());  // not before the event loop runs
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_EQ(combo->count(), 1);
    EXPECT_EQ(combo->currentText(), QStringLiteral("No GPU detected"));
    EXPECT_FALSE(combo->isEnabled());
    EXPECT_FALSE(combo->toolTip().isEmpty());
    ASSERT_EQ(boxes.size(), 1);
    // The box's text includes the combo's tooltip, so the reason shown on hover and the reason
    // shown in the box are the same.
    EXPECT_EQ(boxes[0], QStringLiteral("NVIDIA GPU unavailable: ") + combo->toolTip() +
                            QStringLiteral("\n\nYou can still open images and projects, but correlations need a "
                                           "working NVIDIA GPU."));
}

PANEL_TEST(GpuPanel, SeveralDevicesOfferAllGpusYetStartOnTheFirstAndReportAFailedSelection) {
    const DeviceTable table(3);
    QStringList boxes;
    const ScopedDialogResponder responder({[&](QDialog& d) { boxes << dialogText(d), d.reject(); }, {}});
    Recorder access;
    QComboBox* combo = access.window.gpuDeviceCombo;
    // Three devices give four entries: "All GPUs" first, then one entry per device.
    ASSERT_EQ(combo->count(), 4);
    EXPECT_EQ(combo->itemText(0), QStringLiteral("All GPUs (3 devices)"));
    // Start-up picks index 1, the first single device, rather than All GPUs.
    EXPECT_EQ(combo->currentIndex(), 1);
    combo->setCurrentIndex(0);
    EXPECT_TRUE(boxes.isEmpty());
    const DeviceTable shrunk(1);  // the third device went away since start-up
    // Index 3 is device id 2, which the one-device table no longer has. The failure is reported in
    // one box, while the combo keeps index 3.
    combo->setCurrentIndex(3);
    EXPECT_EQ(boxes, QStringList{QStringLiteral("GPU selection failed: Invalid GPU device ID: 2 (available: 0-0)")});
    EXPECT_EQ(combo->currentIndex(), 3);
}
#endif

PANEL_TEST(StrainPanels, AKernelChangeAppliesOnceAndIdsOutsideTheListAreIgnored) {
    Recorder access;
    MainWidget& w = access.window;
    EXPECT_TRUE(w.computeCriteriaButton->isHidden());
    EXPECT_FALSE(w.computeCriteriaButton->isEnabled());
    w.derivativeKernels = {{"Centered Order 2", {-0.5f, 0.0f, 0.5f}}, {"Sobel", {-1.0f, 0.0f, 1.0f}}};
    // Button ids 0 and 1 match the two kernels in derivativeKernels; id 5 has no kernel behind it.
    QRadioButton first, second, stray;
    w.derivativeKernelGroup->addButton(&first, 0);
    w.derivativeKernelGroup->addButton(&second, 1);
    w.derivativeKernelGroup->addButton(&stray, 5);
    first.setChecked(true);
    EXPECT_EQ(access.reachedBy([&] { second.click(); }), Slots{QStringLiteral("applySelectedKernels")});
    EXPECT_EQ(w.selectedDerivativeKernel, 1);
    // Clicking the kernel that is already selected reaches no slot, so the kernels are applied
    // only on a real change.
    EXPECT_TRUE(access.reachedBy([&] { second.click(); }).isEmpty());
    // The stray id lies outside derivativeKernels, so its click neither applies the kernels nor
    // moves the selection.
    EXPECT_TRUE(access.reachedBy([&] { stray.click(); }).isEmpty());
    EXPECT_EQ(w.selectedDerivativeKernel, 1);
}

// The names share a long start; at the panel's width the closed box must paint
// each name so that it fits and still differs from every other.
PANEL_TEST(ParametersPanel, EveryComputationModeReadsDifferentlyInTheClosedBox) {
    // Records, for each combo-box label it paints, the text and the width of the edit field that
    // text goes into, then draws everything as the base style would.
    struct PaintedLabels : QProxyStyle {
        QList<std::pair<QString, int>> painted;  // text and the width it is given
        void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                         const QWidget* widget) const override {
            // drawControl is const, so the record is appended through a const_cast; only the
            // CE_ComboBoxLabel element with a combo-box option is logged.
            if (const auto* box = qstyleoption_cast<const QStyleOptionComboBox*>(option);
                box && element == CE_ComboBoxLabel)
                const_cast<PaintedLabels*>(this)->painted.append(
                    {box->currentText, subControlRect(CC_ComboBox, box, SC_ComboBoxEditField, widget).width()});
            QProxyStyle::drawControl(element, option, painter, widget);
        }
    } labels;
    Recorder access;
    MainWidget& w = access.window;
    // Even at 1600 by 1000 the box must be narrower than the full text of item 3; the ASSERT below
    // checks this so the test really exercises shortened labels.
    w.resize(1600, 1000);
    w.show();
    QComboBox* modes = w.computationModeCombo;
    // The style is set on this box alone and removed again before labels goes out of scope.
    modes->setStyle(&labels);
    QCoreApplication::processEvents();
    ASSERT_LT(modes->width(), modes->fontMetrics().horizontalAdvance(modes->itemText(3)));
    QStringList shown;
    for (int i = 0; i < modes->count(); ++i) {
        modes->setCurrentIndex(i);
        labels.painted.clear();
        // repaint paints at once, so the style has logged the label before the checks; the last
        // record is the label for the current index.
        modes->repaint();
        ASSERT_FALSE(labels.painted.isEmpty());
        const auto& [text, room] = labels.painted.back();
        // The painted text must fit the field width it was given.
        EXPECT_LE(modes->fontMetrics().horizontalAdvance(text), room) << text.toStdString();
        shown << text;
    }
    modes->setStyle(nullptr);
    // The set of painted texts must have one entry per mode, so no two modes are painted with the
    // same shortened text.
    EXPECT_EQ(QSet<QString>(shown.begin(), shown.end()).size(), modes->count()) << shown.join(" | ").toStdString();
}

PANEL_TEST(SmallScreen, TheStrainPageFitsTheColumnWithEveryKernelAndCriterionButtonInView) {
    Recorder access;
    MainWidget& w = access.window;
    showOnSmallestScreen(w);
    // The strain tab is made visible and its page chosen before settling, so the measurements
    // reflect that page.
    w.setStrainsTabVisible(true);
    w.mainTabs->setCurrentWidget(w.strainResultPage);
    settle();
    ASSERT_TRUE(w.strainsPage->isVisible());
    EXPECT_EQ(w.controlScrollArea->horizontalScrollBar()->maximum(), 0) << "nothing to scroll sideways";

    // The add buttons plus every button inside the kernel rows and the criteria group must all be
    // reachable within the column.
    QList<const QWidget*> reachable{w.addDerivativeKernelButton, w.addSmoothingKernelButton, w.newCriterionButton};
    const std::initializer_list<QWidget*> lists{w.derivativeKernelRows, w.smoothingKernelRows, w.strainCriteriaGroup};
    for (QWidget* rows : lists)
        for (const QAbstractButton* button : rows->findChildren<QAbstractButton*>())
            reachable << button;
    // These ASSERTs require more than one smoothing kernel and at least two tool buttons among the
    // criteria; with fewer, the loop below would check too little.
    ASSERT_GT(w.smoothingKernelGroup->buttons().size(), 1);
    ASSERT_GE(w.strainCriteriaGroup->findChildren<QToolButton*>().size(), 2) << "an edit and a delete button per row";
    for (const QWidget* each : reachable) {
        // Every entry gathered above is a button, so the cast is used only to name it in the
        // trace, by its text or else its tooltip.
        const auto* button = qobject_cast<const QAbstractButton*>(each);
        SCOPED_TRACE((button->text().isEmpty() ? button->toolTip() : button->text()).toStdString());
        EXPECT_TRUE(withinColumnWidth(w, each));
        // A choice cut at its end would read as another kernel or criterion.
        if (qobject_cast<const QRadioButton*>(each) || qobject_cast<const QCheckBox*>(each)) {
            EXPECT_GE(each->width(), each->sizeHint().width());
        }
    }
    for (const QLabel* formula : w.strainCriteriaGroup->findChildren<QLabel*>()) {
        SCOPED_TRACE(formula->text().toStdString());
        EXPECT_TRUE(withinColumnWidth(w, formula));
        // heightForWidth gives the height the label's wrapped text needs at its current width; any
        // less would clip lines of the formula.
        EXPECT_GE(formula->height(), formula->heightForWidth(formula->width())) << "the formula shows whole";
    }
}

// The ROI boxes widen with the reference image's size and the crack options
// add rows of their own: neither may push the column past its view.
PANEL_TEST(SmallScreen, TheParameterAndGpuSectionsNeedNoSidewaysScroll) {
    Recorder access;
    MainWidget& w = access.window;
    showOnSmallestScreen(w);
    // Each image size sets the ROI ranges before both modes are tried; the 20000-pixel case gives
    // the widest numbers the boxes must show.
    for (const QSize image : {QSize(), QSize(640, 480), QSize(20000, 15000)}) {
        w.updateRoiSpinRanges(image);
        // Modes are chosen by item data: 2 is a crack mode that adds its extra rows, and 1 is not.
        for (const int mode : {1, 2}) {
            SCOPED_TRACE(QStringLiteral("image %1 px wide, mode %2").arg(image.width()).arg(mode).toStdString());
            w.computationModeCombo->setCurrentIndex(w.computationModeCombo->findData(mode));
            settle();
            EXPECT_EQ(w.controlScrollArea->horizontalScrollBar()->maximum(), 0) << "nothing to scroll sideways";
            // The content widget itself must be no wider than the viewport, besides the scroll bar
            // having nothing to scroll.
            EXPECT_LE(w.controlContent->width(), w.controlScrollArea->viewport()->width());
            for (const QWidget* each : {static_cast<const QWidget*>(w.parametersGroup),
                                        static_cast<const QWidget*>(w.roiWidthSpin),
                                        static_cast<const QWidget*>(w.searchRightSpin),
                                        static_cast<const QWidget*>(w.gpuGroup)})
                EXPECT_TRUE(withinColumnWidth(w, each)) << each->metaObject()->className();
        }
    }
}

// Names that do not fit the column still read whole: the box is not squeezed
// below its own height and it names the full choice when hovered.
PANEL_TEST(SmallScreen, TheDeviceAndTheModeCanBeReadInTheClosedBoxes) {
    Recorder access;
    MainWidget& w = access.window;
    showOnSmallestScreen(w);
    for (QComboBox* box : {w.gpuDeviceCombo, w.computationModeCombo}) {
        SCOPED_TRACE(box->currentText().toStdString());
        EXPECT_TRUE(withinColumnWidth(w, box));
        EXPECT_GE(box->height(), box->minimumSizeHint().height()) << "its text is cut across";
        EXPECT_GE(box->geometry().top(), 0);
        EXPECT_LE(box->geometry().bottom(), box->parentWidget()->height());
        // Disabled boxes are skipped, since their choice can't be changed; in each enabled box
        // every choice must show its full name as the tooltip.
        for (int i = 0; i < box->count() && box->isEnabled(); ++i) {
            box->setCurrentIndex(i);
            EXPECT_EQ(box->toolTip(), box->currentText()) << "the full name on hover";
        }
    }
    // The device has the row's whole width, not the half beside its label.
    const QWidget* group = w.gpuGroup;
    // Integer arithmetic is used: with a content rect 400 px wide, the box needs at least 400 * 3
    // / 4 = 300 px.
    EXPECT_GE(w.gpuDeviceCombo->width(), group->contentsRect().width() * 3 / 4);
}

PANEL_TEST(SmallScreen, TheChosenMosaicStateStaysWhollyInView) {
    Recorder access;
    MainWidget& w = access.window;
    // A message box offering Yes is answered Yes, so the change it asks about goes ahead; every
    // other dialog is rejected.
    const ScopedDialogResponder responder({[](QDialog& d) {
                                               auto* box = qobject_cast<QMessageBox*>(&d);
                                               if (box && box->button(QMessageBox::Yes))
                                                   box->button(QMessageBox::Yes)->click();
                                               else
                                                   d.reject();
                                           },
                                           {}});
    w.show();
    // The test starts at 1380 by 860, then shrinks to the smallest screen and later grows back, so
    // the chosen state is checked at both sizes.
    w.resize(1380, 860);
    w.mosaicSwitch->setChecked(true);
    settle();
    const QWidget* view = w.mosaicTabScrollArea->viewport();
    // Runs after each step; the trace names the step and the chosen button, so a failure shows
    // which case broke.
    const auto expectChosenInView = [&](const char* after) {
        SCOPED_TRACE(after);
        settle();
        const QAbstractButton* chosen = w.mosaicStateGroup->checkedButton();
        ASSERT_TRUE(chosen);
        SCOPED_TRACE(chosen->text().toStdString());
        EXPECT_TRUE(chosen->isVisible());
        // The button's whole rect, mapped into the strip's viewport, must lie inside it, both
        // across and down, unlike withinColumnWidth, which checks the horizontal extent only.
        const QRect shown(chosen->mapTo(view, QPoint(0, 0)), chosen->size());
        EXPECT_TRUE(view->rect().contains(shown)) << "the chosen state is cut or out of view";
        EXPECT_GE(chosen->width(), chosen->sizeHint().width()) << "its name is cut";
    };
    // Five additions take mosaicDefStateButtons from one state to six, and each new state must
    // stay in view as the strip fills.
    for (int added = 0; added < 5; ++added) {
        w.onAddMosaicDefState();
        expectChosenInView("a state added");
    }
    showOnSmallestScreen(w);
    expectChosenInView("the window shrunk");
    EXPECT_TRUE(withinColumnWidth(w, w.mosaicAddStateButton));
    // Id 0 in the state group is the reference, which sits at the strip's far start.
    w.mosaicStateGroup->button(0)->click();
    expectChosenInView("the reference chosen");
    w.mosaicStateGroup->button(3)->click();
    // Deleting the state chosen at id 3 leaves five deformed states, as the ASSERT below requires.
    w.onDeleteMosaicDefState();
    ASSERT_EQ(w.mosaicDefStateButtons.size(), 5);
    expectChosenInView("a state deleted");
    // Id 5 is chosen before the window grows back to 1380 by 860, to check that the chosen state
    // stays in view when space returns.
    w.mosaicStateGroup->button(5)->click();
    w.resize(1380, 860);
    expectChosenInView("the window grown");
}

}  // namespace tavro::gui
