// What a first session with the window reaches and keeps: the "3D Maps" inputs
// after a correlation, display ranges across a reopening, the result pages'
// texts, the help links and the window at its smallest.
#include "gui/mainwindow/main_widget.h"

#include "compute/worker_conversions.h"
#include "core/strain.h"
#include "gui/foundation/contrast_histogram_widget.h"
#include "gui/foundation/kernel_preview_widget.h"
#include "gui/mainwindow/input_rules.h"
#include "gui/mainwindow/named_kernel_edit_dialog.h"
#include "gui/mainwindow/result_rendering.h"
#include "gui/style/switch_widget.h"
#include "images/field_rendering.h"
#include "images/image_io.h"
#include "support/synthetic_images.h"
#include "window_session.h"

#include <QButtonGroup>
#include <QLabel>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTextDocument>
#include <QToolButton>
#include <QMimeData>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QAbstractItemView>
#include <QFontMetrics>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace tavro::gui {

// The tests reach MainWidget's members through this struct's static methods. Each DISPLAY_TEST
// body below is one of the methods declared at the end of the struct, so a new test needs its
// declaration there as well.
struct MainWidgetDisplayTestAccess {
    // A session on images the test draws, and its run waited for.
    struct DrawnSession : WindowTestSession {
        // Writes the drawn image into the session's folder under name and returns the full path,
        // ready for loading. A failed write is recorded as a test failure, but the path is
        // returned anyway.
        QString save(const QString& name, const testing::Image& image) {
            const QString path = folder + QLatin1Char('/') + name;
            EXPECT_TRUE(session::writeImage(path, session::toImage(image)));
            return path;
        }

        // Starts a run through onCompute and polls until both runInProgress and computationRunning
        // are false, failing once timeoutMs passes. It then calls waitForResultWrites and flushes
        // the event queue, so the assertions that follow read a settled window and saved project.
        void compute(int timeoutMs) {
            w().onCompute();
            EXPECT_TRUE(QTest::qWaitFor([this] { return !w().runInProgress && !w().computationRunning; }, timeoutMs));
            w().waitForResultWrites();
            QCoreApplication::processEvents();
        }
    };

    // A reference and translated images of it, correlated on a small grid.
    struct Correlated : DrawnSession {
        // Draws states pairs of 128 px speckle images at 2x supersampling; the pair for state i
        // gets the shift arguments 1.0 + 0.5·i and -0.5, e.g. 2.0 and -0.5 for the third state.
        // The run then correlates on a 21 px window every 8 px, with up to a minute allowed.
        explicit Correlated(int states) {
            testing::SpeckleOptions options;
            options.width = options.height = 128;
            options.supersampling = 2;
            QStringList deformed;
            for (int i = 0; i < states; ++i) {
                const testing::ImagePair pair = testing::makeFourierShiftedPair(options, 1.0 + 0.5 * i, -0.5);
                if (i == 0)
                    save(QStringLiteral("reference.tif"), pair.reference);
                deformed << save(QStringLiteral("state_%1.tif").arg(i + 1), pair.deformed);
            }
            loadReference(folder + QStringLiteral("/reference.tif"));
            addDeformed(deformed);
            w().windowSizeXSpin->setValue(21);
            w().spacingXSpin->setValue(8);
            compute(60000);
        }
    };

    // A straight crack whose faces part by 1 px, correlated in crack mode; in
    // each further state they part by half a pixel more.
    struct Cracked : DrawnSession {
        // Renders a 160 px speckle image and cuts a straight crack through (80.3, 79.8) at 30
        // degrees. The intact image is the reference and each cracked rendering is a deformed
        // state.
        explicit Cracked(int states = 1) {
            testing::SpeckleOptions options;
            options.width = options.height = 160;
            options.supersampling = 2;
            const testing::SpeckleModel model(options);
            testing::StraightCrack crack;
            crack.point = {80.3, 79.8};
            crack.angle = 30.0;
            const testing::Vec2 n = crack.normal();
            // Turned 40 degrees from the normal: opening with some sliding.
            const double c = std::cos(0.698), t = std::sin(0.698);
            const testing::Vec2 jump{n[0] * c - n[1] * t, n[0] * t + n[1] * c};
            loadReference(save(QStringLiteral("intact.tif"), model.render()));
            QStringList deformed;
            for (int i = 0; i < states; ++i) {
                const double opening = 1.0 + 0.5 * i;
                // Both faces share the translation (0.3, 0.2) and move apart by half the opening
                // each along jump, so the plus face sits opening·jump from the minus face. For
                // example, i = 1 has opening 1.5 and the faces are 1.5·jump apart.
                crack.minus = testing::translationField(0.3 - 0.5 * opening * jump[0], 0.2 - 0.5 * opening * jump[1]);
                crack.plus = testing::translationField(0.3 + 0.5 * opening * jump[0], 0.2 + 0.5 * opening * jump[1]);
                // The first state keeps the plain name; later ones become cracked_2.tif,
                // cracked_3.tif and so on, so no file overwrites another.
                const QString name =
                    i == 0 ? QStringLiteral("cracked.tif") : QStringLiteral("cracked_%1.tif").arg(i + 1);
                deformed << save(name, testing::renderCracked(model, crack));
            }
            addDeformed(deformed);
            w().windowSizeXSpin->setValue(21);
            w().spacingXSpin->setValue(4);
            // Interpolation row 2 and the mode whose item data is 3 set up the crack run. The mode
            // is found by its data, not its row, and the 4 px spacing gives a denser grid than
            // Correlated, with twice the time allowed.
            w().interpolationCombo->setCurrentIndex(2);
            w().computationModeCombo->setCurrentIndex(w().computationModeCombo->findData(3));
            compute(120000);
        }

        // The opening intensity's map on the page, whose place in the map arrays it returns.
        std::size_t showOpening() {
            // The combo is searched by item data, because its rows also hold group headings. The
            // returned value indexes fractureMin, fractureMax, derivedRanges and the display's
            // per-map flags in the tests.
            constexpr int kOpening = 2;
            w().fractureParameterCombo->setCurrentIndex(w().fractureParameterCombo->findData(kOpening));
            return kOpening;
        }
    };

    // Writes a 32 × 32 float TIFF with every value 1.5 into folder and returns its path. If the
    // write fails, its error text is printed with the failure.
    static QString heightFile(const QString& folder, const QString& name) {
        const QString path = folder + QLatin1Char('/') + name;
        QString error;
        EXPECT_TRUE(writeFloatTiff(path, 32, 32, std::vector<float>(32 * 32, 1.5f), error, {})) << error.toStdString();
        return path;
    }

    // Delivers a drag of the given local files as synchronous events to the window at (5, 5). The
    // window need not be shown, and no real drag-and-drop session is involved.
    static void drop(MainWidget& w, const QStringList& files) {
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString& file : files)
            urls << QUrl::fromLocalFile(file);
        mime.setUrls(urls);
        // A drop reaches the window only after the drag entered it.
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&w, &enter);
        QDropEvent event(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&w, &event);
    }

    // mainTabs holds a page only while its tab is shown, and indexOf gives -1 for a page taken
    // out; the tests use this to see tabs appear and go.
    static bool isTab(MainWidget& w, QWidget* page) { return w.mainTabs->indexOf(page) >= 0; }

    static void HeightInputsAreReachableOnceADisplacementExists();
    static void RangesSetByHandAreSavedAndComeBackOnReopening();
    static void StrainsKeepTheRangesOfAResultReleasedFromMemory();
    static void StrainAndFractureRangesSetByHandComeBackOnReopening();
    static void ThePreviewShowsTheSmoothingAsTheEngineAppliesIt();
    static void HeightsReadOutInTheirFilesUnitAndHolesAreDrawnAsElsewhere();
    static void AMapIsAlwaysChosenAndWithoutALineTheRawMapIsShown();
    static void ADerivedMapIsShownWithinTheRangeOfItsReadings();
    static void ARangeSetByHandOnADerivedMapStaysWithItsResult();
    static void ResultsComputedAgainHoldNothingOfTheCracksTheyReplace();
    static void AResultReadBackForItsStrainsKeepsItsStrainsAndCrack();
    static void ACrackStaysOnItsPageWhicheverModelIsChosenSince();
    static void MapsWithoutAValueShowEmptyWithoutARange();
    static void WithoutABrowserOrMailProgramABoxSaysWhereToGo();
    static void EveryControlFitsAndEachMapKeeps250Pixels();
    static void EveryResultTabShowsItsWholeLabelBesideHelp();
    static void TheMosaicHeightPanelShowsWholeStateTabsAndKeepsItsRowsApart();
    static void AStateShownAgainIsNotDrawnAgainUnlessItsRangeChanged();
    static void TheControlColumnNeedsNoSidewaysScrollInEitherMode();
    static void TheHeightPanelAndTheImageListsFitTheSmallestColumn();
    static void expectColumnFitsItsView(MainWidget& w, const QList<const QWidget*>& named);
};

// Registers a gtest case that calls the static method of the same name, then opens that method's
// definition. The block written after the macro is therefore the method body, with access to the
// struct's helpers and nested sessions.
#define DISPLAY_TEST(Suite, Name)               \
    TEST(Suite, Name) {                         \
        MainWidgetDisplayTestAccess::Name();    \
    }                                           \
    void MainWidgetDisplayTestAccess::Name()

// Before any correlation, the 3D Maps tab is absent. Once a displacement result exists it appears,
// and choosing it switches the control column to the heights panel, where the reference and
// deformed height files can be added.
DISPLAY_TEST(HeightTab, HeightInputsAreReachableOnceADisplacementExists) {
    WindowTestSession fresh;
    EXPECT_FALSE(isTab(fresh.w(), fresh.w().heightResultPage)) << "nothing to combine heights with yet";

    Correlated run(1);
    MainWidget& w = run.w();
    w.show();
    ASSERT_EQ(w.results.size(), 1u);
    ASSERT_TRUE(isTab(w, w.heightResultPage));
    w.mainTabs->setCurrentWidget(w.heightResultPage);
    EXPECT_EQ(w.controlStack->currentWidget(), w.heightsPage);
    EXPECT_EQ(w.computeOutOfPlaneButton->text(), QStringLiteral("Compute out-of-plane displacement"));

    // The reference by its "+" button, the deformed heights by a drop.
    const QString h0 = heightFile(run.folder, QStringLiteral("h0.tif"));
    // The session's chosen list is set before the click that consumes it, so the "+" button adds
    // exactly h0 as the reference height.
    run.chosen = {h0};
    w.heightRefAddButton->click();
    EXPECT_EQ(w.referenceHeightPaths, QStringList{h0});
    EXPECT_EQ(run.status(), QStringLiteral("Height file (reference) loaded: h0.tif"));
    // Button 1 of the segment group switches the heights panel to the deformed side, so the drop
    // that follows lands there instead of on the reference.
    w.heightSegmentGroup->button(1)->click();
    const QString h1 = heightFile(run.folder, QStringLiteral("h1.tif"));
    drop(w, {h1});
    ASSERT_EQ(w.deformedHeightStates.size(), 1);
    EXPECT_EQ(w.deformedHeightStates[0], QStringList{h1});
    EXPECT_EQ(w.referenceHeightPaths, QStringList{h0}) << "the deformed page took the drop";
    EXPECT_TRUE(w.computeOutOfPlaneButton->isEnabled());
    // The stored project must also list the dropped file, as the single file of the single
    // deformed state, so the drop was autosaved.
    EXPECT_EQ(run.saved().heightFields->deformedStates, (QList<QStringList>{{h1}}));

    // Elsewhere a drop still goes to the input pages.
    w.mainTabs->setCurrentWidget(w.inputImagesPage);
    // With the input images tab current, a height file dropped on the window must not reach the
    // deformed height states.
    drop(w, {heightFile(run.folder, QStringLiteral("h2.tif"))});
    EXPECT_EQ(w.deformedHeightStates[0], QStringList{h1});
}

// Ranges set by hand, for one state or applied to all of them, are stored per result in the
// project. A fresh window that opens the project shows each one back on the state it belongs to.
DISPLAY_TEST(DisplayRanges, RangesSetByHandAreSavedAndComeBackOnReopening) {
    Correlated run(2);
    MainWidget& w = run.w();
    ASSERT_EQ(w.results.size(), 2u);
    w.displacementSlider->setValue(0);
    ASSERT_EQ(w.shownResultIndex, 0);
    // Ranges inside the data, which the histograms keep their selection to.
    const auto inside = [](float low, float high, float at) { return low + at * (high - low); };
    const float uxLow = inside(w.current.autoMinUx, w.current.autoMaxUx, 0.2f);
    const float uxHigh = inside(w.current.autoMinUx, w.current.autoMaxUx, 0.9f);
    const float uyLow = inside(w.current.autoMinUy, w.current.autoMaxUy, 0.1f);
    const float uyHigh = inside(w.current.autoMinUy, w.current.autoMaxUy, 0.6f);

    // The file keeps six significant digits.
    const auto same = [](float a, float b) { return std::fabs(a - b) <= 1e-5f * std::fabs(b); };
    w.displacementHistograms[0]->setRange(uxLow, uxHigh);
    // setRange only moves the histogram's selection. The edit handler is what stores the range as
    // state 0's manual Ux and triggers the save that saved() reads back.
    w.onDisplacementHistogramRangeEdited(0, uxLow, uxHigh);
    ASSERT_EQ(run.saved().resultCache.size(), 2u);
    ASSERT_TRUE(run.saved().resultCache[0].manualUx);
    EXPECT_TRUE(same((*run.saved().resultCache[0].manualUx)[0], uxLow));
    EXPECT_TRUE(same((*run.saved().resultCache[0].manualUx)[1], uxHigh));
    EXPECT_FALSE(run.saved().resultCache[1].manualUx) << "the other state's range is still automatic";

    w.displacementHistograms[1]->setRange(uyLow, uyHigh);
    // Applying component 1's range to all states must mark every cached entry's Uy as manual with
    // the same bounds, whichever state is shown.
    w.applyDisplacementRangeToAll(1);
    for (const ResultRangeEntry& entry : run.saved().resultCache) {
        ASSERT_TRUE(entry.manualUy) << entry.index;
        EXPECT_TRUE(same((*entry.manualUy)[0], uyLow) && same((*entry.manualUy)[1], uyHigh)) << entry.index;
    }
    // Auto-scale clears the manual Uy again, here checked on entry 0. The range is then applied to
    // all once more, so the reopened window can check it on both states.
    w.onDisplacementAutoScale(1);
    EXPECT_FALSE(run.saved().resultCache[0].manualUy) << "automatic again";
    w.displacementHistograms[1]->setRange(uyLow, uyHigh);
    w.applyDisplacementRangeToAll(1);

    // A drag saves once, when the handle is let go.
    w.resize(1400, 900);
    w.show();
    w.mainTabs->setCurrentWidget(w.displacementsPage);
    ContrastHistogramWidget* histogram = w.displacementHistograms[0];
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const int y = histogram->plotRect().center().y();
    // from is the pixel column of the upper handle, and the ASSERT keeps the two handles over 40
    // px apart. Five 4 px moves and a release at from - 20 then pull the maximum down without
    // crossing the lower handle.
    const int from = histogram->valueToPosition(histogram->selectionMax());
    ASSERT_GT(from - histogram->valueToPosition(histogram->selectionMin()), 40) << "handles apart";
    // autosaveRequests counts the saves asked for, so the drag's effect is measured as a
    // difference: none while moving, exactly one at release.
    const int before = w.autosaveRequests;
    QTest::mousePress(histogram, Qt::LeftButton, {}, QPoint(from, y));
    for (int step = 1; step <= 5; ++step)
        QTest::mouseMove(histogram, QPoint(from - 4 * step, y));
    EXPECT_EQ(w.autosaveRequests, before) << "not while dragged";
    QTest::mouseRelease(histogram, Qt::LeftButton, {}, QPoint(from - 20, y));
    EXPECT_EQ(w.autosaveRequests, before + 1);
    const float dragged = histogram->selectionMax();
    EXPECT_LT(dragged, uxHigh);
    EXPECT_TRUE(same((*run.saved().resultCache[0].manualUx)[1], dragged));

    // A new window loads the parameters file the first one kept saving. It must open on state 0
    // with the dragged Ux maximum, the hand-set Ux minimum and the Uy range applied to all.
    MainWidget again;
    again.loadParametersFromFile(run.folder + QStringLiteral("/parameters.json"));
    ASSERT_EQ(again.shownResultIndex, 0);
    EXPECT_TRUE(same(again.current.minUx, uxLow)) << again.current.minUx;
    EXPECT_TRUE(same(again.current.maxUx, dragged)) << again.current.maxUx;
    EXPECT_TRUE(again.current.display.manualUx);
    EXPECT_TRUE(same(again.displacementHistograms[0]->selectionMin(), uxLow));
    EXPECT_TRUE(same(again.current.minUy, uyLow)) << again.current.minUy;
    again.displacementSlider->setValue(1);
    EXPECT_TRUE(same(again.current.minUy, uyLow)) << "applied to every state";
    // State 1's Ux kept its automatic range, so it must not match the minimum set on state 0.
    EXPECT_FALSE(same(again.current.minUx, uxLow)) << "the second state's Ux was never set by hand";
}

// A result whose displacements were dropped from memory still has its hand-set range after strains
// are computed, and it shows that range when displayed again.
DISPLAY_TEST(DisplayRanges, StrainsKeepTheRangesOfAResultReleasedFromMemory) {
    Correlated run(2);
    MainWidget& w = run.w();
    w.displacementSlider->setValue(0);
    // Component 1 is the one stored as manualUy below. State 0's range [-3, 3] is set by hand
    // before the slider moves to state 1.
    w.onDisplacementHistogramRangeEdited(1, -3.0f, 3.0f);
    w.displacementSlider->setValue(1);
    // What the memory limit does to an older result whose files are on disk.
    w.results[0].displacements = std::make_shared<PixelDisplacementResult>();
    // The percentile bound noted before the strains are computed must come through unchanged, even
    // though state 0's displacements have to come back for the strains.
    const float percentileLow = w.results[0].display.percentileMinUx;

    w.onComputeStrainFields();
    ASSERT_TRUE(w.results[0].hasStrain);
    EXPECT_EQ(w.results[0].minUy, -3.0f);
    EXPECT_EQ(w.results[0].maxUy, 3.0f);
    EXPECT_TRUE(w.results[0].display.manualUy);
    EXPECT_EQ(w.results[0].display.percentileMinUx, percentileLow);
    const ProjectParameters saved = run.saved();
    ASSERT_TRUE(saved.resultCache[0].manualUy);
    EXPECT_EQ((*saved.resultCache[0].manualUy)[0], -3.0f);

    w.displacementSlider->setValue(0);
    EXPECT_EQ(w.current.minUy, -3.0f) << "shown again from its files with the range chosen for it";
    // The label prints whole-number bounds without decimals, four spaces apart.
    EXPECT_EQ(w.displacementMinMaxLabels[1]->text(), QStringLiteral("Min : -3    Max : 3"));
}

// Strain ranges (by component and by criterion) and crack-map ranges set by hand come back from
// the project file in a new window, each on its own map, while the maps left alone stay automatic.
DISPLAY_TEST(DisplayRanges, StrainAndFractureRangesSetByHandComeBackOnReopening) {
    Cracked run;
    MainWidget& w = run.w();
    ASSERT_TRUE(w.current.hasFracture) << run.status().toStdString();
    w.onComputeStrainFields();
    ASSERT_TRUE(w.current.hasStrain);
    // A count above six shows that at least one criterion follows the six strain components; row 6
    // is the first criterion.
    ASSERT_GT(w.strainComponentCombo->count(), 6) << "a criterion follows the six components";
    const auto inside = [](float low, float high, float at) { return low + at * (high - low); };
    // The file keeps six significant digits.
    const auto same = [](float a, float b) { return std::fabs(a - b) <= 1e-5f * std::fabs(b); };

    // εyy and the first criterion on the strain page, the opening intensity on the crack page.
    std::array<std::pair<float, float>, 2> strain;
    // Row 1 (εyy) fills strain[0] and row 6 (the first criterion) fills strain[1]. Each gets 30 %
    // to 70 % of its own data range; data from 0 to 0.01 would give 0.003 to 0.007.
    for (const int c : {1, 6}) {
        w.strainComponentCombo->setCurrentIndex(c);
        auto& [low, high] = strain[c == 1 ? 0 : 1];
        low = inside(w.strainDataMin(c), w.strainDataMax(c), 0.3f);
        high = inside(w.strainDataMin(c), w.strainDataMax(c), 0.7f);
        w.strainHistogram->setRange(low, high);
        w.onStrainHistogramRangeEdited(low, high);
    }
    // Criterion ranges are looked up by the combo's text, not its row, so the name is kept to find
    // them after reopening.
    const std::string criterion = w.strainComponentCombo->itemText(6).toStdString();
    const std::size_t map = 2;
    w.fractureParameterCombo->setCurrentIndex(w.fractureParameterCombo->findData(static_cast<int>(map)));
    // The opening map's range is 10 % to 50 % of its automatic range: for auto bounds 0 to 2 it is
    // 0.2 to 1.0.
    const float openLow = inside(w.current.fractureAutoMin[map], w.current.fractureAutoMax[map], 0.1f);
    const float openHigh = inside(w.current.fractureAutoMin[map], w.current.fractureAutoMax[map], 0.5f);
    w.fractureHistogram->setRange(openLow, openHigh);
    w.onFractureHistogramRangeEdited(openLow, openHigh);
    ASSERT_EQ(run.saved().resultCache.size(), 1u);
    EXPECT_TRUE(run.saved().resultCache[0].manualFracture[map]);

    // Each range must come back in its own place: strains by component index, criteria by name,
    // crack maps by map index.
    MainWidget again;
    again.loadParametersFromFile(run.folder + QStringLiteral("/parameters.json"));
    ASSERT_EQ(again.shownResultIndex, 0);
    const ComputationResult& shown = again.current;
    ASSERT_TRUE(shown.hasStrain && shown.hasFracture);
    EXPECT_TRUE(same(shown.strainMin[1], strain[0].first) && same(shown.strainMax[1], strain[0].second))
        << shown.strainMin[1] << " " << shown.strainMax[1];
    EXPECT_TRUE(shown.display.strainManual[1]);
    EXPECT_FALSE(shown.display.strainManual[0]) << "εxx was never set by hand";
    EXPECT_TRUE(shown.display.criterionManual.at(criterion));
    EXPECT_TRUE(same(shown.display.criterionDisplayMin.at(criterion), strain[1].first));
    EXPECT_TRUE(same(shown.display.criterionDisplayMax.at(criterion), strain[1].second));
    EXPECT_TRUE(same(shown.fractureMin[map], openLow) && same(shown.fractureMax[map], openHigh))
        << shown.fractureMin[map] << " " << shown.fractureMax[map];
    EXPECT_TRUE(shown.display.fractureManual[map]);
    EXPECT_FALSE(shown.display.fractureManual[0]);
    // And the pages show them.
    again.strainComponentCombo->setCurrentIndex(1);
    EXPECT_TRUE(same(again.strainHistogram->selectionMin(), strain[0].first));
    again.fractureParameterCombo->setCurrentIndex(again.fractureParameterCombo->findData(static_cast<int>(map)));
    EXPECT_TRUE(same(again.fractureHistogram->selectionMax(), openHigh));
}

namespace {

// The bracketed coefficient lists of a text, fractions taken as quotients.
std::vector<std::vector<float>> bracketedKernels(const QString& text) {
    // Scans each '[' together with the first ']' after it, splits the contents on commas and reads
    // each token as a number, where "a/b" becomes a divided by b. For example, "[-1/2, 0, 1/2]"
    // gives {-0.5, 0, 0.5}. There is one vector per bracket, in text order.
    std::vector<std::vector<float>> kernels;
    for (qsizetype open = text.indexOf(QLatin1Char('[')); open >= 0; open = text.indexOf(QLatin1Char('['), open + 1)) {
        const qsizetype close = text.indexOf(QLatin1Char(']'), open);
        std::vector<float>& kernel = kernels.emplace_back();
        for (const QString& token : text.mid(open + 1, close - open - 1).split(QLatin1Char(','))) {
            const QStringList parts = token.trimmed().split(QLatin1Char('/'));
            // QString::toFloat yields 0 on text it cannot read, so a stray token counts as a zero
            // coefficient.
            kernel.push_back(parts.size() == 2 ? parts[0].toFloat() / parts[1].toFloat() : parts[0].toFloat());
        }
    }
    return kernels;
}

}  // namespace

// Every derivative kernel quoted as an example in the dialog's hint must give the true strain of a
// uniform stretch when run through the strain engine.
TEST(KernelDialogHint, EveryExampleDerivativeKernelGivesTheTrueStrain) {
    test::testApplication();
    // The hint is the dialog's label starting with "Derivative kernel"; if several start that way,
    // the last one found is used.
    NamedKernelEditDialog dialog(0, nullptr);
    QString hint;
    for (const QLabel* label : dialog.findChildren<QLabel*>())
        if (label->text().startsWith(QStringLiteral("Derivative kernel")))
            hint = label->text();
    const std::vector<std::vector<float>> examples = bracketedKernels(hint);
    ASSERT_GE(examples.size(), 2u) << hint.toStdString();
    // u = 0.01 x on a grid of step 4: every kernel must give exx = 0.01.
    PixelDisplacementResult field;
    // On a 9 × 9 grid, dispX is 0.04·x: 0.01 of the 4 px grid step per point, so the x-gradient is
    // 0.01 everywhere and εxx must be 0.01.
    field.gridWidth = field.gridHeight = 9;
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 9; ++x) {
            field.dispX.push_back(0.01f * 4.0f * x);
            field.dispY.push_back(0.0f);
        }
    for (const std::vector<float>& kernel : examples) {
        StrainSettings settings;
        settings.derivativeCoefficients = kernel;
        // The 1, 2, 1 smoothing weights are not divided by their sum here. The expected 0.01
        // therefore also checks how the engine scales the smoothing.
        settings.smoothingCoefficients = {1.0f, 2.0f, 1.0f};
        StrainResult strains;
        std::string error;
        ASSERT_TRUE(computeStrainCustomKernelGpu(field, 4, settings, strains, error, {})) << error;
        // Index 40 is row 4, column 4, the centre of the 9 × 9 grid. Centred kernels of up to nine
        // points reach no border there.
        EXPECT_NEAR(strains.epsXX[40], 0.01, 1e-6) << kernel.size() << "-point kernel of " << hint.toStdString();
    }
}

// The preview's cells for the built-in "Order 2" derivative and "Sobel" smoothing must be the
// weights the strain engine applies.
DISPLAY_TEST(KernelPreview, ThePreviewShowsTheSmoothingAsTheEngineAppliesIt) {
    WindowTestSession s;
    MainWidget& w = s.w();
    // at gives the row of the named kernel in a list, or -1, so the ASSERTs below catch a built-in
    // kernel that is missing or renamed.
    const auto at = [](const std::vector<NamedKernel>& list, const char* name) {
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i].name == name)
                return static_cast<int>(i);
        return -1;
    };
    w.selectedDerivativeKernel = at(w.derivativeKernels, "Order 2");
    w.selectedSmoothingKernel = at(w.smoothingKernels, "Sobel");
    ASSERT_GE(w.selectedDerivativeKernel, 0);
    ASSERT_GE(w.selectedSmoothingKernel, 0);
    w.updateKernelPreview();
    using Texts = std::vector<std::vector<QString>>;
    // The expected cells form an outer product: each row runs -k, 0, k, and the rows are weighted
    // 1 : 2 : 1. This matches a centre derivative of ±0.5 with the smoothing divided by its sum of
    // 4, since -0.5 × 2/4 = -0.25.
    EXPECT_EQ(w.kernelPreview->cellTexts(), (Texts{{"-0.125", "0", "0.125"}, {"-0.25", "0", "0.25"},
                                                   {"-0.125", "0", "0.125"}}));
}

// The height page draws holes as the other result pages do, and reads values out with the plain
// symbol w, with no unit attached.
DISPLAY_TEST(HeightPage, HeightsReadOutInTheirFilesUnitAndHolesAreDrawnAsElsewhere) {
    WindowTestSession s;
    MainWidget& w = s.w();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The 2 × 2 field is in row order: (0,0) = 1.5, (1,0) = NaN, (0,1) = 2.5 and (1,1) = 3.0.
    // QPoint(0, 1) therefore reads 2.5, and (1, 0) is the hole.
    w.shownHeightValues = {1.5f, nan, 2.5f, 3.0f};
    w.shownHeightWidth = w.shownHeightHeight = 2;
    w.heightResultShown = true;
    w.heightDisplayMin = 1.0f;
    w.heightDisplayMax = 3.0f;
    w.updateHeightPreview(true, true);
    const QImage shown = w.heightView->image();
    ASSERT_EQ(shown.size(), QSize(2, 2));
    // The renderer of the other result pages is called with the same values and range 1 to 3; the
    // two images must agree pixel by pixel at the hole and at a value.
    const QImage elsewhere = renderResultField(w.shownHeightValues, 2, 2, 1.0f, 3.0f, 0, std::nullopt).image;
    EXPECT_EQ(shown.pixel(1, 0), elsewhere.pixel(1, 0)) << "a hole looks as on the other result pages";
    EXPECT_EQ(shown.pixel(0, 1), elsewhere.pixel(0, 1));

    const auto value = w.heightInspectValue(QPoint(0, 1));
    ASSERT_TRUE(value);
    EXPECT_EQ(value->label, QStringLiteral("w(0, 1) = 2.5"));
    EXPECT_EQ(value->status, QStringLiteral("w : 2.5  (x=0, y=1)"));
    w.updateHeightHoverText(value->status, true);
    EXPECT_EQ(w.heightValueLabel->text(), value->status) << "one label, no unit the file does not give";
    EXPECT_FALSE(w.heightInspectValue(QPoint(1, 0))) << "no value in a hole";
    w.updateHeightHoverText(QString(), false);
    // With nothing under the cursor, the label keeps the symbol and shows an em dash in place of
    // the value.
    EXPECT_EQ(w.heightValueLabel->text(), QStringLiteral("w : \u2014"));
    EXPECT_EQ(w.heightLineProfile(QPointF(0, 0), QPointF(1, 1)).label, QStringLiteral("w"));
}

// Read along the crack line, a map spans the readings on the line, not the
// whole raw field; a range set by hand is the result's, auto-scale gives the
// readings' range back.
DISPLAY_TEST(FracturePage, ADerivedMapIsShownWithinTheRangeOfItsReadings) {
    // With a crack found, the opening map is prepared along the crack line. Its data range is the
    // prepared field's finite extremes, its automatic range is their percentile range, and the
    // view is drawn from that automatic range.
    Cracked s;
    MainWidget& w = s.w();
    ASSERT_TRUE(w.current.hasFracture) << s.status().toStdString();
    const int map = 2;  // the opening intensity
    w.fractureParameterCombo->setCurrentIndex(w.fractureParameterCombo->findData(map));
    // preparedFractureId equals the map only once the field along the crack line was built for it;
    // otherwise the comparisons below would read a stale field.
    ASSERT_EQ(w.preparedFractureId, map) << "the crack is found";
    const auto& range = w.derivedRanges[static_cast<std::size_t>(map)];
    const auto [dataMin, dataMax] = finiteMinMax(w.preparedFractureField);
    EXPECT_EQ(range.dataMin, dataMin);
    EXPECT_EQ(range.dataMax, dataMax);
    const auto [autoLow, autoHigh] = percentileRange(w.preparedFractureField, dataMin, dataMax);
    ASSERT_LT(range.autoLow, range.autoHigh);
    // The automatic bounds may differ from a fresh percentileRange by up to 0.1 % of the data
    // span: with data from 0 to 2, by 0.002.
    EXPECT_NEAR(range.autoLow, autoLow, 1e-3f * (dataMax - dataMin));
    EXPECT_NEAR(range.autoHigh, autoHigh, 1e-3f * (dataMax - dataMin));
    EXPECT_FLOAT_EQ(w.fractureHistogram->selectionMin(), range.autoLow);
    EXPECT_FLOAT_EQ(w.fractureHistogram->selectionMax(), range.autoHigh);
    const FractureResult& f = *w.current.fracture;
    // The view must hold exactly this jet-coloured drawing of the prepared field on the result
    // canvas, so what is shown follows the derived range, not the raw map.
    const QImage drawn = renderResultField(w.preparedFractureField, f.gridWidth, f.gridHeight, range.autoLow,
                                           range.autoHigh, kJetColorMap, w.resultCanvas(f.gridWidth, f.gridHeight))
                             .image;
    EXPECT_EQ(w.fractureView->image(), drawn);

    // low lies a quarter of the way up the automatic range: for auto bounds 0 to 2 it is 0.5.
    const float low = range.autoLow + 0.25f * (range.autoHigh - range.autoLow);
    w.fractureHistogram->setRange(low, range.autoHigh);
    w.onFractureHistogramRangeEdited(low, range.autoHigh);
    EXPECT_TRUE(w.current.display.fractureManual[static_cast<std::size_t>(map)]) << "kept with the result";
    EXPECT_EQ(w.shownFractureRange(map).first, low);
    // Auto-scale clears the manual flag and puts both the histogram and the shown range back on
    // the readings' automatic bounds.
    w.onFractureAutoScale();
    EXPECT_FALSE(w.current.display.fractureManual[static_cast<std::size_t>(map)]);
    EXPECT_FLOAT_EQ(w.fractureHistogram->selectionMin(), range.autoLow);
    EXPECT_EQ(w.shownFractureRange(map), std::make_pair(range.autoLow, range.autoHigh));
}

// The next state's crack is read along its own line: it opens within the
// range of its own readings, not in the one chosen on the state shown before.
DISPLAY_TEST(FracturePage, ARangeSetByHandOnADerivedMapStaysWithItsResult) {
    // A range set by hand on state 0's opening map does not carry over to state 1, and state 0
    // still has it when shown again.
    Cracked s(2);
    MainWidget& w = s.w();
    ASSERT_EQ(w.results.size(), 2u) << s.status().toStdString();
    const std::size_t m = s.showOpening();
    const int map = static_cast<int>(m);
    w.displacementSlider->setValue(0);
    ASSERT_EQ(w.preparedFractureId, map) << "the first crack is found";
    // range refers into derivedRanges, so after the slider moves it holds the entry rebuilt for
    // the state then shown, not a copy of state 0's.
    const auto& range = w.derivedRanges[m];
    const float low = range.autoLow + 0.25f * (range.autoHigh - range.autoLow);
    // high goes half the automatic span past the automatic maximum, so the hand-set range cannot
    // be mistaken for an automatic one: for auto bounds 0 to 2, low is 0.5 and high is 3.
    const float high = range.autoHigh + 0.5f * (range.autoHigh - range.autoLow);
    w.fractureHistogram->setRange(low, high);
    w.onFractureHistogramRangeEdited(low, high);

    w.displacementSlider->setValue(1);
    ASSERT_EQ(w.shownResultIndex, 1);
    ASSERT_EQ(w.preparedFractureId, map) << "the second crack is found";
    EXPECT_FALSE(w.current.display.fractureManual[m]);
    EXPECT_FALSE(range.manual) << "no range was chosen on this state";
    ASSERT_LT(range.autoLow, range.autoHigh);
    EXPECT_EQ(w.shownFractureRange(map), std::make_pair(range.autoLow, range.autoHigh));
    EXPECT_FLOAT_EQ(w.fractureHistogram->selectionMin(), range.autoLow);
    EXPECT_FLOAT_EQ(w.fractureHistogram->selectionMax(), range.autoHigh);

    w.displacementSlider->setValue(0);
    EXPECT_TRUE(w.current.display.fractureManual[m]) << "the first state keeps the range chosen on it";
    EXPECT_EQ(w.shownFractureRange(map), std::make_pair(low, high));
}

// Computing again deletes the results first: a range applied to all of them
// is not laid over the new ones, and until the first new one comes (or for
// good, when the run is stopped or fails) the page shows and reads none of
// the cracks deleted.
DISPLAY_TEST(FracturePage, ResultsComputedAgainHoldNothingOfTheCracksTheyReplace) {
    // A range applied to every result is gone once the results are computed again. After
    // deleteOldResults, the page neither shows nor reads the deleted crack or its displacements.
    Cracked s(2);
    MainWidget& w = s.w();
    ASSERT_EQ(w.results.size(), 2u) << s.status().toStdString();
    const std::size_t m = s.showOpening();
    const float low = w.current.fractureMin[m], high = w.current.fractureMax[m];
    ASSERT_LT(low, high);
    w.fractureHistogram->setRange(low, low + 0.25f * (high - low));
    // The range, a quarter of the opening's span from its minimum, is applied to both results
    // before they are replaced.
    w.applyFractureRangeToAll();

    // The second run replaces both results and leaves state 1 shown, as the ASSERT after it
    // checks.
    s.compute(120000);
    ASSERT_EQ(w.results.size(), 2u) << s.status().toStdString();
    ASSERT_EQ(w.shownResultIndex, 1);
    // What the memory limit does to an older result whose files are on disk.
    w.results[0].displacements = std::make_shared<PixelDisplacementResult>();
    w.displacementSlider->setValue(0);
    ASSERT_TRUE(w.current.hasFracture);
    EXPECT_FALSE(w.current.display.fractureManual[m]) << "no range was chosen for the new results";
    // Shown bounds that equal the percentile bounds show the range is automatic, as for any fresh
    // result.
    EXPECT_EQ(w.current.fractureMin[m], w.current.display.fracturePercentileMin[m]);
    EXPECT_EQ(w.current.fractureMax[m], w.current.display.fracturePercentileMax[m]);

    std::optional<QPoint> read;
    // Searches every fourth pixel of the 160 px image, stopping at the first point where the crack
    // map gives a value; that point is read again after the deletion.
    for (int y = 0; y < 160 && !read; y += 4)
        for (int x = 0; x < 160 && !read; x += 4)
            if (w.fractureInspectValue(QPoint(x, y)))
                read = QPoint(x, y);
    ASSERT_TRUE(read) << "the crack map reads somewhere";
    ASSERT_FALSE(w.fractureView->image().isNull());
    w.deleteOldResults();  // as Compute does once the overwrite is confirmed
    // Once the old results are deleted, the crack view is empty and the point read before gives
    // nothing.
    EXPECT_TRUE(w.fractureView->image().isNull());
    EXPECT_FALSE(w.fractureInspectValue(*read));
    EXPECT_FALSE(w.current.hasFracture);
    EXPECT_TRUE(w.uxView->image().isNull()) << "nor the displacements they were read along";
}

// Strains computed again take back into memory the displacements of results
// released from it, or not read since the project was opened, and keep them
// when stopped: such a result, shown again, still shows its strains and its
// crack, in the range chosen for it.
DISPLAY_TEST(FracturePage, AResultReadBackForItsStrainsKeepsItsStrainsAndCrack) {
    // Strains computed again bring back the displacements of a result whose in-memory data was
    // emptied. Even when stopped early, that result shows its strains, its crack maps and its
    // hand-set range when displayed again, and after reopening the same holds for the result not
    // shown.
    Cracked s(2);
    MainWidget& w = s.w();
    ASSERT_EQ(w.results.size(), 2u) << s.status().toStdString();
    const std::size_t m = s.showOpening();
    // Strains are first computed while both results are fully in memory, so each has strains and
    // crack maps on disk to read back later.
    w.onComputeStrainFields();
    w.displacementSlider->setValue(0);
    const float low = w.current.fractureMin[m], high = w.current.fractureMax[m];
    ASSERT_LT(low, high);
    const float chosen = low + 0.25f * (high - low);
    w.fractureHistogram->setRange(chosen, high);
    w.onFractureHistogramRangeEdited(chosen, high);
    w.displacementSlider->setValue(1);
    // What the memory limit does to an older result whose files are on disk.
    w.results[0].displacements = emptyPixelDisplacementResult();
    w.results[0].strains = sharedEmptyStrainResult();
    w.results[0].fracture = sharedEmptyFractureResult();

    // Stopped as soon as the first result's displacements are read.
    QTimer::singleShot(0, &w, [&w] { w.loadCancelFlag->store(true); });
    w.onComputeStrainFields();
    ASSERT_FALSE(w.results[0].displacements->dispX.empty());
    ASSERT_TRUE(w.results[0].strains->epsXX.empty()) << "stopped before its strains";
    w.displacementSlider->setValue(0);
    ASSERT_EQ(w.shownResultIndex, 0);
    // Showing state 0 again must bring its strains back with the displacements now held, though
    // the stopped run never computed them.
    EXPECT_FALSE(w.current.strains->epsXX.empty()) << "the strains are read back with the displacements held";
    EXPECT_FALSE(w.strainView->image().isNull());
    EXPECT_FALSE(w.fractureField(static_cast<int>(m)).empty()) << "and the crack maps";
    EXPECT_FALSE(w.fractureView->image().isNull());
    EXPECT_TRUE(w.current.display.fractureManual[m]) << "with the range chosen for it";
    EXPECT_EQ(w.current.fractureMin[m], chosen);

    // Reopened, only the result shown is read; strains computed take the other's displacements.
    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_EQ(again->results.size(), 2u);
    again->onComputeStrainFields();
    // other is whichever of the two results was not shown at reopening: a shown index of 1 gives
    // 0.
    const int other = 1 - again->shownResultIndex;
    ASSERT_TRUE(again->results[static_cast<std::size_t>(other)].hasStrain);
    again->displacementSlider->setValue(other);
    ASSERT_EQ(again->shownResultIndex, other);
    EXPECT_FALSE(again->fractureField(static_cast<int>(m)).empty());
    EXPECT_FALSE(again->fractureView->image().isNull());
}

// The crack maps on disk were computed by a crack model: choosing another one
// afterwards changes the next run, not which page the maps are on. Reopened,
// the project told of its crack result and hid it with its lines.
DISPLAY_TEST(FracturePage, ACrackStaysOnItsPageWhicheverModelIsChosenSince) {
    // The crack maps on disk keep their page after another computation mode is chosen, including
    // across reopening. A run of the new mode with no crack maps then takes the page and its crack
    // lines away.
    Cracked s;
    MainWidget& w = s.w();
    ASSERT_TRUE(w.current.hasFracture) << s.status().toStdString();
    // The mode with item data 1 is chosen after the crack result exists; the tab must stay, since
    // the maps on disk are unchanged.
    w.computationModeCombo->setCurrentIndex(w.computationModeCombo->findData(1));
    ASSERT_TRUE(isTab(w, w.fractureResultPage));

    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_EQ(again->computationModeCombo->currentData().toInt(), 1);
    ASSERT_TRUE(again->current.hasFracture);
    EXPECT_TRUE(isTab(*again, again->fractureResultPage)) << "the crack result the summary counts is hidden";
    EXPECT_NE(again->crackLineCache(), nullptr) << "its crack lines are not found";
    EXPECT_FALSE(again->fractureMinJumpRow->isHidden());

    // A run of the model now chosen has no crack to show: the page goes with the maps it replaces.
    again->onCompute();
    // The reopened window is not the session's own, so its run is waited for here rather than
    // through compute.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !again->runInProgress && !again->computationRunning; }, 60000));
    ASSERT_FALSE(again->current.hasFracture) << s.status().toStdString();
    EXPECT_FALSE(isTab(*again, again->fractureResultPage));
    EXPECT_EQ(again->crackLineCache(), nullptr);
}

// The fracture map list never rests on a group heading, with or without crack maps. When no crack
// line passes the minimum opening, the page shows the raw map.
DISPLAY_TEST(FracturePage, AMapIsAlwaysChosenAndWithoutALineTheRawMapIsShown) {
    // A run without crack maps, then one with: the list never rests on a heading.
    Correlated plain(1);
    // Item data of 0 or more marks a map row, as the next ASSERT's message says, not a group
    // heading.
    EXPECT_GE(plain.w().fractureParameterCombo->currentData().toInt(), 0);

    Cracked s;
    MainWidget& w = s.w();
    ASSERT_TRUE(w.current.hasFracture) << s.status().toStdString();
    ASSERT_GE(w.fractureParameterCombo->currentData().toInt(), 0) << "a map is chosen, not a group heading";
    const int map = 2;  // the opening intensity
    w.fractureParameterCombo->setCurrentIndex(w.fractureParameterCombo->findData(map));

    // drawn counts pixels with any opacity, which is how a map's values are told apart from its
    // transparent holes.
    const auto drawn = [](const QImage& image) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                count += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
        return count;
    };
    // raw is a reference to the stored field, so the address comparisons below tell whether
    // shownFractureField returned the raw map or the derived one.
    const std::vector<float>& raw = w.fractureField(map);
    const auto finite = [](const std::vector<float>& field) {
        return std::count_if(field.begin(), field.end(), [](float v) { return std::isfinite(v); });
    };
    ASSERT_GT(finite(w.derivedFractureMap(map)), 0) << "the crack is found";
    w.refreshFractureImage(false);
    EXPECT_NE(&w.shownFractureField(map), &raw) << "read along the line";
    // With a minimum opening of 5 px, no jump qualifies and the derived map has no finite value.
    w.fractureOpeningMin = 5.0;
    EXPECT_EQ(finite(w.derivedFractureMap(map)), 0) << "no jump reaches 5 px";
    w.refreshFractureImage(false);
    EXPECT_EQ(&w.shownFractureField(map), &raw) << "no line: the raw map, as the manual says";
    // Each finite raw value must become exactly one opaque pixel and each hole a transparent one,
    // so the raw map is drawn without a canvas.
    EXPECT_EQ(drawn(w.fractureView->image()), finite(raw));

    // The list is wide enough for its bold group headings.
    const auto* rows = qobject_cast<QStandardItemModel*>(w.fractureParameterCombo->model());
    ASSERT_TRUE(rows);
    for (int row = 0; row < rows->rowCount(); ++row) {
        const QStandardItem* item = rows->item(row);
        // Each row is measured with its own font, so bold headings are measured bold against the
        // popup's minimum width.
        EXPECT_LT(QFontMetrics(item->font()).horizontalAdvance(item->text()),
                  w.fractureParameterCombo->view()->minimumWidth())
            << item->text().toStdString();
    }
}

// A map whose points all lack a value shows nothing rather than a field of the
// scale's first colour, and no range: the displacements of a pair whose two
// images share no speckle (whose rigid shift is unknown too), and the crack
// maps of a Heaviside run over a pair without a crack.
DISPLAY_TEST(ResultPages, MapsWithoutAValueShowEmptyWithoutARange) {
    // drawn counts opaque pixels other than the grey canvas, so only points drawn with a value
    // count.
    const auto drawn = [](const QImage& image) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) // the canvas around the grid is grey
                count += qAlpha(image.pixel(x, y)) > 0 && image.pixel(x, y) != qRgb(128, 128, 128);
        return count;
    };
    // noValue needs at least one point, and no point with a finite value; an empty field does not
    // qualify.
    const auto noValue = [](const std::vector<float>& field) {
        return !field.empty() && std::none_of(field.begin(), field.end(), [](float v) { return std::isfinite(v); });
    };
    // Run renders a 160 px speckle and a second one built from the same options but seed 99. The
    // deformed image, translated by (0.3, 0.2), comes from the same speckle or from the other one,
    // and the computation mode is chosen by its item data.
    struct Run : DrawnSession {
        Run(bool sameSpeckle, int mode) {
            testing::SpeckleOptions options;
            options.width = options.height = 160;
            const testing::SpeckleModel model(options);
            options.seed = 99;
            const testing::SpeckleModel other(options);
            loadReference(save(QStringLiteral("reference.tif"), model.render()));
            addDeformed({save(QStringLiteral("deformed.tif"),
                              (sameSpeckle ? model : other).render(testing::translationField(0.3, 0.2)))});
            w().windowSizeXSpin->setValue(21);
            w().computationModeCombo->setCurrentIndex(w().computationModeCombo->findData(mode));
            compute(120000);
        }
    };
    {
        SCOPED_TRACE("no speckle in common");
        // Mode 1 on two unrelated speckles: correlation finds no displacement anywhere, and the
        // rigid shift cannot be found either.
        Run s(false, 1);
        MainWidget& w = s.w();
        ASSERT_TRUE(w.shownDisplacements) << s.status().toStdString();
        for (int c = 0; c < 2; ++c) {
            ASSERT_TRUE(noValue(w.displacementField(c))) << "component " << c;
            EXPECT_EQ(drawn((c == 0 ? w.uxView : w.uyView)->image()), 0) << "component " << c;
            // minMaxText(false, ...) is the label's text for a map without a range, whatever
            // bounds it is given.
            EXPECT_EQ(w.displacementMinMaxLabels[static_cast<std::size_t>(c)]->text(), minMaxText(false, 0.0f, 0.0f));
        }
        EXPECT_EQ(w.rigidShiftLabel->text(), QStringLiteral("Rigid body shift: unknown"))
            << "the registration's peak between two unrelated images";
    }
    {
        SCOPED_TRACE("no crack");
        // Mode 3 on the same speckle, only translated: the crack maps exist but hold no value,
        // since no crack crosses the field.
        Run s(true, 3);
        MainWidget& w = s.w();
        ASSERT_TRUE(w.current.hasFracture) << s.status().toStdString();
        const int map = 2; // the opening intensity
        w.fractureParameterCombo->setCurrentIndex(w.fractureParameterCombo->findData(map));
        ASSERT_TRUE(noValue(w.fractureField(map)));
        w.refreshFractureImage(false);
        ASSERT_FALSE(w.fractureView->image().isNull());
        EXPECT_EQ(drawn(w.fractureView->image()), 0);
        w.updateFractureRangeControls();
        EXPECT_EQ(w.fractureRangeLabel->text(), minMaxText(false, 0.0f, 0.0f));

        // "Save all" says why there is nothing to derive: the field is there and no crack crosses it.
        QStringList boxes;
        // The responder records the text of every message box and rejects every dialog, so
        // onSaveAllDerivedFractureMaps runs without waiting on anyone.
        const ScopedDialogResponder responder(DialogResponder{[&](QDialog& dialog) {
                                                                  if (auto* box = qobject_cast<QMessageBox*>(&dialog))
                                                                      boxes << box->text();
                                                                  dialog.reject();
                                                              },
                                                              {}});
        w.onSaveAllDerivedFractureMaps();
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_TRUE(boxes[0].contains(QStringLiteral("No crack crosses its field"))) << boxes[0].toStdString();
        EXPECT_FALSE(boxes[0].contains(QStringLiteral("reloaded from disk")));
        // Without the shown displacements, the reason given changes to the field having to be
        // reloaded from disk.
        w.shownDisplacements.reset();
        w.onSaveAllDerivedFractureMaps();
        ASSERT_EQ(boxes.size(), 2);
        EXPECT_TRUE(boxes[1].contains(QStringLiteral("reloaded from disk"))) << "without the field, that is the reason";
    }
}

// When no browser or mail program starts, the documentation and contact links show a box giving
// the file path or the address, with text the mouse can select. When one does start, no box
// appears.
DISPLAY_TEST(HelpMenu, WithoutABrowserOrMailProgramABoxSaysWhereToGo) {
    WindowTestSession s;
    MainWidget& w = s.w();
    const QString manual = QCoreApplication::applicationDirPath() + QStringLiteral("/doc/Tavro2D_Documentation.html");
    // placed is true only if the test had to create an empty manual file, which it removes at the
    // end; a manual already there is left alone.
    const bool placed = !QFile::exists(manual);
    if (placed) {
        QDir().mkpath(QFileInfo(manual).path());
        QFile file(manual);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    bool desktopWorks = false;
    QList<QUrl> asked;
    QStringList boxes;
    bool selectable = true;
    // Message boxes are recorded as "title: text", checked for mouse-selectable text and accepted.
    // Any other dialog has its "Contact us" button clicked and is then rejected, which is how
    // showAboutDialog reaches the mail link.
    ScopedDialogResponder responder(DialogResponder{
        [&](QDialog& dialog) {
            if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
                boxes << box->windowTitle() + QStringLiteral(": ") + box->text();
                selectable = selectable && (box->textInteractionFlags() & Qt::TextSelectableByMouse);
                box->accept();
                return;
            }
            for (QPushButton* button : dialog.findChildren<QPushButton*>())
                if (button->text() == QStringLiteral("Contact us"))
                    button->click();
            dialog.reject();
        },
        {}});
    // The opener records each URL asked for and reports success as desktopWorks, so the failure
    // path runs first and the success path after it.
    ScopedUrlOpener opener([&](const QUrl& url) {
        asked << url;
        return desktopWorks;
    });

    w.openDocumentation();
    w.showAboutDialog();
    // Exactly two URLs are asked for: the local manual file, then a mailto link to the contact
    // address.
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[0], QUrl::fromLocalFile(manual));
    EXPECT_EQ(asked[1].scheme(), QStringLiteral("mailto"));
    EXPECT_EQ(asked[1].path(), QStringLiteral(TAVRO_CONTACT_ADDRESS));
    EXPECT_EQ(boxes, (QStringList{QStringLiteral("Documentation: No browser could be started. Open this file in a "
                                                 "browser:\n") + manual,
                                  QStringLiteral("Contact us: No mail program could be started. Write to:\n"
                                                 TAVRO_CONTACT_ADDRESS)}));
    EXPECT_TRUE(selectable) << "the path and the address can be copied";

    desktopWorks = true;
    boxes.clear();
    w.openDocumentation();
    w.showAboutDialog();
    EXPECT_EQ(asked.size(), 4);
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join(QLatin1Char('\n')).toStdString();
    if (placed)
        QFile::remove(manual);
}

DISPLAY_TEST(SmallestWindow, EveryControlFitsAndEachMapKeeps250Pixels) {
    Correlated run(1);
    MainWidget& w = run.w();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // The resize to 500 × 400 must be clamped to the 800 × 600 minimum.
    w.resize(500, 400);
    QCoreApplication::processEvents();
    EXPECT_GE(w.width(), 800) << "the window cannot be made smaller";
    EXPECT_GE(w.height(), 600);
    EXPECT_EQ(w.minimumSize(), QSize(800, 600));
    w.resize(800, 600);
    // On each main page at the smallest size, nothing in the layout asks for more than 800 px, the
    // tabs end left of Help and the page's action button is wide enough for its text.
    for (QWidget* page : {w.inputImagesPage, w.displacementsPage, w.strainResultPage, w.heightResultPage}) {
        w.mainTabs->setCurrentWidget(page);
        QCoreApplication::processEvents();
        SCOPED_TRACE(w.mainTabs->tabText(w.mainTabs->currentIndex()).toStdString());
        EXPECT_LE(w.layout()->minimumSize().width(), 800) << "nothing squeezed below what it needs";
        EXPECT_LE(w.mainTabs->tabBar()->geometry().right(), w.helpButton->geometry().left())
            << "the tabs and their scroll arrows leave Help uncovered";
        // The first push button on the current action page is taken as its compute button.
        const QPushButton* compute = w.actionStack->currentWidget()->findChild<QPushButton*>();
        ASSERT_TRUE(compute);
        EXPECT_GE(compute->width(), compute->sizeHint().width()) << compute->text().toStdString();
    }
    w.mainTabs->setCurrentWidget(w.inputImagesPage);
    QCoreApplication::processEvents();
    EXPECT_GE(w.referenceView->width(), 250);
    EXPECT_GE(w.deformedView->width(), 250);
    w.mainTabs->setCurrentWidget(w.displacementsPage);
    QCoreApplication::processEvents();
    for (int c = 0; c < 2; ++c) {
        EXPECT_GE((c == 0 ? w.uxView : w.uyView)->width(), 250) << c;
        const QLabel* range = w.displacementMinMaxLabels[c];
        // heightForWidth gives the height the label's wrapped text needs at its width, so a
        // shorter label would hide the Min or the Max line.
        EXPECT_GE(range->height(), range->heightForWidth(range->width())) << "Min and Max both shown";
        // The tool buttons showing text in the same panel, two parents up from the label, must
        // also be wide enough for it.
        for (const QToolButton* button : range->parentWidget()->parentWidget()->findChildren<QToolButton*>())
            if (button->isVisible() && button->toolButtonStyle() != Qt::ToolButtonIconOnly) {
                EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString();
            }
    }
    EXPECT_GE(w.exportDisplacementsButton->width(), w.exportDisplacementsButton->sizeHint().width());

    // Every tab keeps the same column, and every text in it shows whole.
    w.resize(800, 600);
    QCoreApplication::processEvents();
    const QList<QWidget*> pages{w.inputImagesPage, w.displacementsPage, w.strainResultPage, w.fractureResultPage,
                                w.heightResultPage};
    int columnWidth = -1;
    for (QWidget* page : pages) {
        w.mainTabs->setCurrentWidget(page);
        QCoreApplication::processEvents();
        SCOPED_TRACE(w.mainTabs->tabText(w.mainTabs->currentIndex()).toStdString());
        // The first page sets the column width, and every other page must match it.
        if (columnWidth < 0)
            columnWidth = w.leftColumn->width();
        EXPECT_EQ(w.leftColumn->width(), columnWidth) << "the border between the columns stays put";
        for (const QWidget* each : w.leftColumn->findChildren<QWidget*>()) {
            if (!each->isVisible())
                continue;
            QString text;
            if (const auto* button = qobject_cast<const QAbstractButton*>(each)) {
                const auto* tool = qobject_cast<const QToolButton*>(each);
                if (tool && tool->toolButtonStyle() == Qt::ToolButtonIconOnly)
                    continue;
                // The '&' mnemonic markers are not drawn, so they are removed before the text is
                // measured.
                text = button->text().remove(QLatin1Char('&'));
            } else if (const auto* label = qobject_cast<const QLabel*>(each)) {
                // Wrapped and rich-text labels are skipped: their width is not the advance of one
                // plain line.
                if (label->wordWrap() || Qt::mightBeRichText(label->text()))
                    continue;
                text = label->text();
            }
            int advance = 0;
            // For text on several lines, the widest line sets the width the control needs.
            for (const QString& line : text.split(QLatin1Char('\n')))
                advance = std::max(advance, each->fontMetrics().horizontalAdvance(line));
            if (advance == 0)
                continue;
            SCOPED_TRACE(text.toStdString());
            EXPECT_GE(each->width(), advance) << "the control shows its whole text";
            // A control in the scroll area may lie beyond its view, but never
            // beyond what scrolling reaches; one below it must lie inside.
            const QWidget* reach = w.controlContent->isAncestorOf(each) ? w.controlContent : w.leftColumn;
            EXPECT_LE(each->mapTo(reach, QPoint(each->width(), 0)).x(), reach->width());
        }
    }
    // At 1320 × 700, no page may need a horizontal scroll bar in the control column.
    w.resize(1320, 700);
    for (QWidget* page : pages) {
        w.mainTabs->setCurrentWidget(page);
        QCoreApplication::processEvents();
        SCOPED_TRACE(w.mainTabs->tabText(w.mainTabs->currentIndex()).toStdString());
        EXPECT_FALSE(w.controlScrollArea->horizontalScrollBar()->isVisible()) << "the default window needs no side scroll";
    }
    w.mainTabs->setCurrentWidget(w.inputImagesPage);
    w.mosaicSwitch->setChecked(true);
    QCoreApplication::processEvents();
    ASSERT_TRUE(w.mosaicPage->isVisible());
    EXPECT_FALSE(w.controlScrollArea->horizontalScrollBar()->isVisible()) << "the wider mosaic panel widens the column";
    const int mosaicColumn = w.leftColumn->width();
    // Adding states to the mosaic panel must not widen the column. The state tabs scroll in their
    // own strip, whose view plus its largest scroll offset covers the whole tab row.
    for (int added = 1; added <= 3; ++added) {
        w.onAddMosaicDefState();
        QCoreApplication::processEvents();
        EXPECT_EQ(w.leftColumn->width(), mosaicColumn) << added << " states added: the column never widens";
        const QScrollBar* along = w.mosaicTabScrollArea->horizontalScrollBar();
        EXPECT_GE(w.mosaicTabScrollArea->viewport()->width() + along->maximum(), w.mosaicTabRow->width())
            << "every state tab can be scrolled into view";
    }
    w.mainTabs->setCurrentWidget(w.heightResultPage);
    QCoreApplication::processEvents();
    EXPECT_EQ(w.leftColumn->width(), mosaicColumn) << "nor do the height panel's state tabs";

    // With room to spare the control column shows its panels whole again.
    w.resize(1366, 768);
    QCoreApplication::processEvents();
    // At 1366 × 768 the column's view holds the content's minimum size, so no panel is cut.
    EXPECT_GE(w.controlScrollArea->viewport()->width(), w.controlContent->minimumSizeHint().width());
    w.grab().save(QStringLiteral("/tmp/shots-g5/offscreen_800x600_displacements.png"));
}

// A tab is readable when the bar shows it whole: inside the bar, left of Help
// and under neither scroll arrow.
static void expectEveryTabWhole(const QTabBar* bar, const QWidget* help) {
    for (int i = 0; i < bar->count(); ++i) {
        SCOPED_TRACE(bar->tabText(i).toStdString());
        const QRect tab = bar->tabRect(i);
        EXPECT_TRUE(bar->rect().contains(tab)) << "cut by the bar's end";
        // The tab's top-right corner is mapped into Help's parent, the widget whose coordinates
        // Help's geometry uses, before the two are compared.
        EXPECT_LE(bar->mapTo(help->parentWidget(), tab.topRight()).x(), help->geometry().left()) << "under Help";
        // The bar's scroll arrows are its tool-button children, and only visible ones can cover a
        // tab.
        for (const QToolButton* arrow : bar->findChildren<QToolButton*>())
            EXPECT_FALSE(arrow->isVisible() && arrow->geometry().intersects(tab)) << "under a scroll arrow";
    }
}

// At 800 × 600, every main tab label shows whole, left of Help, both with the usual tabs and with
// all five, the fracture tab arriving last.
DISPLAY_TEST(SmallestWindow, EveryResultTabShowsItsWholeLabelBesideHelp) {
    Correlated run(1);
    MainWidget& w = run.w();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.resize(800, 600);
    QCoreApplication::processEvents();
    expectEveryTabWhole(w.mainTabs->tabBar(), w.helpButton);

    // The widest set of tabs, the last one arriving in the smallest window.
    w.setFractureTabVisible(true);
    QCoreApplication::processEvents();
    ASSERT_EQ(w.mainTabs->count(), 5);
    EXPECT_EQ(w.size(), QSize(800, 600));
    for (QWidget* page : {w.inputImagesPage, w.fractureResultPage, w.heightResultPage}) {
        w.mainTabs->setCurrentWidget(page);
        QCoreApplication::processEvents();
        SCOPED_TRACE(w.mainTabs->tabText(w.mainTabs->currentIndex()).toStdString());
        expectEveryTabWhole(w.mainTabs->tabBar(), w.helpButton);
    }
}

// In mosaic mode at the smallest size, the height panel keeps its drop box or list, its button row
// and its count on separate rows. Its six state tabs show only whole, and the arrows bring each
// one into view.
DISPLAY_TEST(SmallestWindow, TheMosaicHeightPanelShowsWholeStateTabsAndKeepsItsRowsApart) {
    DrawnSession run;
    MainWidget& w = run.w();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.mosaicSwitch->setChecked(true);
    // Two height files become the reference tiles, and four deformed states are added, which the
    // ASSERT after them counts as five state buttons.
    run.chosen = {heightFile(run.folder, QStringLiteral("h0.tif")), heightFile(run.folder, QStringLiteral("h1.tif"))};
    w.onAddHeightRefTiles();
    for (int i = 0; i < 4; ++i)
        w.onAddHeightDefState();
    ASSERT_EQ(w.heightStateButtons.size(), 5);
    w.mainTabs->setCurrentWidget(w.heightResultPage);
    w.resize(800, 600);
    QCoreApplication::processEvents();

    // The drop box or the list, the "+ - ↑ ↓ Clear all" row and the count, each below the other.
    const auto rowsApart = [](const TileListBlock& block) {
        QRect row;
        for (const QWidget* button :
             {block.addButton, block.removeButton, block.upButton, block.downButton, block.clearButton})
            row |= button->geometry();
        for (const QWidget* box : {static_cast<QWidget*>(block.emptyLabel), static_cast<QWidget*>(block.list)})
            if (box->isVisibleTo(block.page)) {
                EXPECT_LT(box->geometry().bottom(), row.top()) << box->metaObject()->className();
            }
        EXPECT_GT(block.countLabel->geometry().top(), row.bottom());
    };
    {
        SCOPED_TRACE("an empty deformed state");
        rowsApart(w.heightDefTiles);
    }
    // Button 0 is the reference tab, whose listed tiles are checked next.
    w.heightTabGroup->button(0)->click();
    QCoreApplication::processEvents();
    {
        SCOPED_TRACE("the listed reference tiles");
        rowsApart(w.heightRefTiles);
    }

    // Six tabs cannot all show in the column: those shown are whole, and the
    // arrows bring each one into view. "+ Add state" stays in sight above them.
    const QWidget* view = w.heightTabScroll->viewport();
    QList<QAbstractButton*> tabs = w.heightTabGroup->buttons();
    EXPECT_TRUE(w.heightAddStateButton->isVisible());
    EXPECT_FALSE(w.heightTabScroll->isAncestorOf(w.heightAddStateButton));
    QSet<const QAbstractButton*> seen;
    // noTabCut requires each tab, mapped into the strip's view, to lie wholly inside it or wholly
    // outside it; the tabs wholly inside are added to seen.
    const auto noTabCut = [&] {
        for (const QAbstractButton* tab : tabs) {
            const QRect shown(tab->mapTo(view, QPoint(0, 0)), tab->size());
            EXPECT_TRUE(view->rect().contains(shown) || !view->rect().intersects(shown)) << tab->text().toStdString();
            if (view->rect().contains(shown))
                seen << tab;
        }
    };
    noTabCut();
    EXPECT_TRUE(seen.contains(w.heightTabGroup->button(0))) << "the chosen tab is in view";
    ASSERT_TRUE(w.heightTabNextButton->isVisible());
    EXPECT_FALSE(w.heightTabPrevButton->isEnabled());
    // Next is clicked until it is disabled, at most once per tab; seen must then hold every tab,
    // and Prev must be enabled.
    for (int clicks = 0; clicks < tabs.size() && w.heightTabNextButton->isEnabled(); ++clicks) {
        w.heightTabNextButton->click();
        QCoreApplication::processEvents();
        noTabCut();
    }
    EXPECT_EQ(seen.size(), tabs.size()) << "every tab can be brought into view";
    EXPECT_TRUE(w.heightTabPrevButton->isEnabled());
}

// Each state keeps its drawn displacement and strain images with its entry. Showing it again
// reuses them, and only a new range, strain component or strain result draws them anew.
DISPLAY_TEST(RenderCache, AStateShownAgainIsNotDrawnAgainUnlessItsRangeChanged) {
    Correlated run(2);
    MainWidget& w = run.w();
    w.onComputeStrainFields();
    w.displacementSlider->setValue(0);
    const ResultDisplayState& first = w.results[0].display;
    ASSERT_FALSE(first.uxImage.isNull()) << "kept with its entry";
    ASSERT_FALSE(first.strainImage.isNull());
    // QImage::cacheKey changes whenever an image is drawn anew, so equal keys prove the same
    // drawing was reused.
    const qint64 ux = first.uxImage.cacheKey(), uy = first.uyImage.cacheKey(), strain = first.strainImage.cacheKey();
    EXPECT_EQ(first.strainImageComponent, 0);

    w.displacementSlider->setValue(1);
    EXPECT_NE(w.results[1].display.uxImage.cacheKey(), ux) << "each state has its own drawing";
    w.displacementSlider->setValue(0);
    EXPECT_EQ(first.uxImage.cacheKey(), ux) << "drawn once";
    EXPECT_EQ(first.uyImage.cacheKey(), uy);
    EXPECT_EQ(first.strainImage.cacheKey(), strain);
    EXPECT_EQ(w.uxView->image().size(), first.uxImage.size());

    // wider extends the maximum by half the drawn span: from 0 to 2 it gives 3.
    const float wider = first.uxImageMax + 0.5f * (first.uxImageMax - first.uxImageMin);
    w.onDisplacementHistogramRangeEdited(0, first.uxImageMin, wider);
    EXPECT_NE(first.uxImage.cacheKey(), ux) << "a new range is drawn";
    EXPECT_EQ(first.uyImage.cacheKey(), uy);
    // The redrawn Ux image records the new maximum, equal to the range now shown.
    EXPECT_EQ(first.uxImageMax, w.current.maxUx);

    w.strainComponentCombo->setCurrentIndex(1);
    // Choosing another strain component redraws the strain image and records which component it
    // shows.
    EXPECT_EQ(first.strainImageComponent, 1);
    w.onComputeStrainFields();
    w.displacementSlider->setValue(1);
    w.displacementSlider->setValue(0);
    EXPECT_NE(w.results[0].display.strainImage.cacheKey(), strain) << "new strains are drawn anew";
}

// Every visible control of the column, by its right edge within the column's view.
void MainWidgetDisplayTestAccess::expectColumnFitsItsView(MainWidget& w, const QList<const QWidget*>& named) {
    // There must be nothing to scroll sideways, and the content must be no wider than the view.
    // Each named widget must be visible in the column with its right edge inside the view, and so
    // must every other visible widget that is not inside a scroll strip of its own.
    const QWidget* viewport = w.controlScrollArea->viewport();
    EXPECT_EQ(w.controlScrollArea->horizontalScrollBar()->maximum(), 0) << "nothing to scroll sideways";
    EXPECT_LE(w.controlContent->width(), viewport->width());
    for (const QWidget* each : named) {
        ASSERT_TRUE(each);
        SCOPED_TRACE(each->metaObject()->className());
        ASSERT_TRUE(w.controlContent->isAncestorOf(each)) << "not in the column";
        EXPECT_TRUE(each->isVisible());
        EXPECT_LE(each->mapTo(w.controlContent, QPoint(each->width(), 0)).x(), viewport->width());
    }
    for (const QWidget* each : w.controlContent->findChildren<QWidget*>()) {
        // What scrolls within a strip of its own is reached by that strip.
        const QWidget* strip = each->parentWidget();
        // The walk stops at controlContent or at the nearest scroll area; a widget that stopped at
        // a scroll area is reached by that strip's own scrolling and is skipped.
        while (strip && strip != w.controlContent && !qobject_cast<const QAbstractScrollArea*>(strip))
            strip = strip->parentWidget();
        if (!each->isVisible() || strip != w.controlContent)
            continue;
        // A failure names a button by its text and any other widget by its class.
        const QString text = qobject_cast<const QAbstractButton*>(each)
                                 ? qobject_cast<const QAbstractButton*>(each)->text()
                                 : QString::fromLatin1(each->metaObject()->className());
        EXPECT_LE(each->mapTo(w.controlContent, QPoint(each->width(), 0)).x(), viewport->width())
            << text.toStdString();
    }
}

DISPLAY_TEST(SmallestWindow, TheControlColumnNeedsNoSidewaysScrollInEitherMode) {
    WindowTestSession run;
    MainWidget& w = run.w();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // At the smallest size and at a larger one, the column is checked with single images, with a
    // stitched mosaic of three added states and with a per-tile mosaic.
    for (const QSize size : {QSize(800, 600), QSize(1380, 860)}) {
        SCOPED_TRACE(size.width());
        w.resize(size);
        w.mosaicSwitch->setChecked(false);
        QCoreApplication::processEvents();
        {
            SCOPED_TRACE("single images");
            expectColumnFitsItsView(w, {w.mosaicSwitch, w.loadProjectButton, w.deformedSegmentButton});
        }
        w.mosaicSwitch->setChecked(true);
        run.boxes.clear();
        for (int added = 0; added < 3; ++added)
            w.onAddMosaicDefState();
        QCoreApplication::processEvents();
        {
            SCOPED_TRACE("mosaic");
            ASSERT_TRUE(w.mosaicPage->isVisible());
            expectColumnFitsItsView(w, {w.mosaicSwitch, w.loadProjectButton, w.mosaicAddStateButton});
        }
        w.perTileRadio->setChecked(true);
        QCoreApplication::processEvents();
        {
            SCOPED_TRACE("per-tile mosaic");
            expectColumnFitsItsView(w, {w.mosaicSwitch, w.loadProjectButton, w.mosaicAddStateButton});
        }
        // The stitched mode is restored so the next size starts from it, as the first size did.
        w.stitchAndCorrelateRadio->setChecked(true);
    }
}

// With images and results the column holds more: the height panel of the 3D
// Maps page and the image lists' buttons keep to it, each wide enough for its text.
DISPLAY_TEST(SmallestWindow, TheHeightPanelAndTheImageListsFitTheSmallestColumn) {
    // With two correlated states, the deformed image list's buttons and the 3D Maps height panel
    // stay within the smallest column, each button wide enough for its text.
    Correlated run(2);
    MainWidget& w = run.w();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.resize(800, 600);
    QCoreApplication::processEvents();
    const auto expectWhole = [](const QAbstractButton* button) {
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_TRUE(button->isVisible());
        EXPECT_GE(button->width(), button->minimumSizeHint().width()) << "its text is cut";
    };
    {
        SCOPED_TRACE("input images");
        w.mainTabs->setCurrentWidget(w.inputImagesPage);
        // The deformed segment shows that list's buttons, including Clear and Remove, which are
        // checked next.
        w.deformedSegmentButton->click();
        QCoreApplication::processEvents();
        expectColumnFitsItsView(w, {w.clearDeformedButton, w.removeDeformedButton});
        expectWhole(w.clearDeformedButton);
    }
    {
        SCOPED_TRACE("3D maps");
        w.mainTabs->setCurrentWidget(w.heightResultPage);
        QCoreApplication::processEvents();
        ASSERT_EQ(w.controlStack->currentWidget(), w.heightsPage);
        expectColumnFitsItsView(w, {w.heightRefAddButton});
        w.heightSegmentGroup->button(1)->click();
        run.chosen = {heightFile(run.folder, QStringLiteral("h1.tif")), heightFile(run.folder, QStringLiteral("h2.tif"))};
        w.heightDefAddButton->click();
        // With two height files listed and the second row selected, the list's move and clear
        // buttons are shown and checked for fit.
        w.heightDefFileList->setCurrentRow(1);
        QCoreApplication::processEvents();
        expectColumnFitsItsView(w, {w.heightDefAddButton, w.heightDefUpButton, w.heightDefClearButton});
        expectWhole(w.heightDefClearButton);
    }
}

}  // namespace tavro::gui

