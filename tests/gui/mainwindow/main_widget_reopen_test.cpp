/*
 * Tests what MainWidget does when a project is reopened, when its saves fail, when it is reset,
 * and when its reference is replaced. Project, built on WindowTestSession, loads a reference and
 * deformed images, saves the parameters, and writes float TIFF result fields into the result
 * subfolders as an earlier run would. reopen() then returns a new MainWidget whose load is
 * examined. Tests check the recorded boxes, the status text, the result pages, sliders and views,
 * and the saved parameters. ScopedFileSizeLimit makes writes fail inside its block, and each test
 * body is a static member of MainWidgetReopenTestAccess through REOPEN_TEST, so it can read the
 * window's fields.
 */
#include "gui/mainwindow/main_widget.h"

#include "gui/foundation/contrast_histogram_widget.h"
#include "gui/mainwindow/stored_results.h"
#include "images/image_write.h"
#include "gui/project/result_files.h"
#include "gui/style/switch_widget.h"
#include "support/file_size_limit.h"
#include "window_session.h"

#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QListWidget>
#include <QTest>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QToolButton>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavro::gui {

namespace {

// The side of every square test image, in pixels.
constexpr int kImageSize = 64;
// The grid a correlation of the images above would give.
constexpr int kGridWidth = 12;
constexpr int kGridHeight = 10;

// Counts boxes by prefix, so a test can check how many of one kind appeared while other boxes are
// ignored.
int countStartingWith(const QStringList& boxes, const QString& start) {
    return static_cast<int>(std::count_if(boxes.begin(), boxes.end(),
                                          [&](const QString& box) { return box.startsWith(start); }));
}

}  // namespace

// Test bodies are static members of this struct, and REOPEN_TEST wires each one to a gtest TEST of
// the same name.
struct MainWidgetReopenTestAccess {
    // A project of a reference and `images` deformed images whose result
    // files are written by the test, as earlier runs would have left them.
    struct Project : WindowTestSession {
        // The paths of the deformed images, in state order, as image() returned them.
        QStringList deformed;

        // The parameters are saved last, so the folder holds a project file before any test writes
        // a result field into it.
        explicit Project(int images) {
            loadReference(image(QStringLiteral("reference.tif"), kImageSize, kImageSize, QImage::Format_Grayscale8, 1));
            for (int i = 0; i < images; ++i)
                deformed << image(QStringLiteral("state_%1.tif").arg(i + 1), kImageSize, kImageSize,
                                  QImage::Format_Grayscale8, static_cast<std::uint32_t>(i + 2));
            addDeformed(deformed);
            window->saveParametersToProject();
        }

        // Writes a width×height float TIFF at resultFilePath(folder, sub, base, suffix), whose
        // values are value, value + 0.001, and so on, in storage order. A 12×10 field from 3.0
        // therefore ends at 3.0 + 0.001 × 119 = 3.119. The subfolder is created first, and a
        // failed write counts as a test failure, not as an exception.
        QString field(const QString& sub, const QString& base, const char* suffix, int width, int height,
                      float value) {
            QDir(folder).mkpath(sub);
            const QString path = resultFilePath(folder, sub, base, QString::fromLatin1(suffix));
            QString error;
            std::vector<float> values(static_cast<std::size_t>(width) * height);
            for (std::size_t k = 0; k < values.size(); ++k)
                values[k] = value + 0.001f * static_cast<float>(k);
            EXPECT_TRUE(writeFloatTiff(path, width, height, values, error, {})) << error.toStdString();
            return path;
        }

        // Sets one reference height file and one state of two deformed height files, saves, and
        // writes two u_z maps with values starting at 3 and at 7.
        void heightMaps() {
            window->referenceHeightPaths = {folder + QStringLiteral("/h0.tif")};
            window->deformedHeightStates = {{folder + QStringLiteral("/h1.tif"), folder + QStringLiteral("/h2.tif")}};
            window->saveParametersToProject();
            field(kHeightFolder, QStringLiteral("state_1"), "_uz", kGridWidth, kGridHeight, 3.0f);
            field(kHeightFolder, QStringLiteral("state_2"), "_uz", kGridWidth, kGridHeight, 7.0f);
        }

        // One displacement result is a _ux and _uy pair; u_y starts at -value, so the two fields
        // differ.
        void displacements(const QString& base, float value) {
            field(kDisplacementsFolder, base, "_ux", kGridWidth, kGridHeight, value);
            field(kDisplacementsFolder, base, "_uy", kGridWidth, kGridHeight, -value);
        }
    };

    static void ARunIsRefusedBeforeItStartsAndEveryFailedSaveSaysSo();
    static void AReadOnlyParametersFileInAWritableFolderIsKeptAndEveryAttemptSaysSo();
    static void OpeningItTellsInItsOneSummaryBoxOnceTheLoadIsOverThatChangesAreNotSaved();
    static void HeightMapsOnDiskAreCountedShownAndBrowsedWithTheirStoredRanges();
    static void AHeightMapOpensAtItsAutomaticRangeOrAtTheOneSetByHand();
    static void AHalfWrittenPairNamesItsMissingFileAndShowsNoMapOfAnotherStep();
    static void TheSummaryCountsOnlyResultsThatCanBeRead();
    static void ALinkAtAResultsNameListsNoResultAndLendsNoShift();
    static void TheSummaryNamesTheFilesARunStoppedBetweenLeftWithoutTheRestOfTheirGroup();
    static void ClearingAndResettingLeaveNothingOfTheOldResultsAndMosaics();
    static void AnotherProjectLeavesNoneOfThePreviousModesControls();
    static void ControlsRestoredQuietlyGetTheStateTheirSignalsWouldHaveGiven();
    static void TheMaskOverlayCoversThePreviewOfALargeReference();
    static void AClickOutsideTheWindowsPanelsKeepsTheTileSelection();
    static void AChosenFolderGetsTheWriteTestAndANewProjectSaysItsFirstFailedSave();
    static void TheReferenceAddedAgainBringsBackItsResultsAndNoOtherReferenceDoes();
};

// The test body follows the macro as the body of the member function, so each test reads like an
// ordinary TEST block.
#define REOPEN_TEST(Suite, Name)           \
    TEST(Suite, Name) {                    \
        MainWidgetReopenTestAccess::Name(); \
    }                                      \
    void MainWidgetReopenTestAccess::Name()

REOPEN_TEST(ReadOnlyProject, ARunIsRefusedBeforeItStartsAndEveryFailedSaveSaysSo) {
    Project p(1);
    MainWidget& w = p.w();
    // The prefix of the status after a failed save; the reason in parentheses varies.
    const QString notSaved = QStringLiteral("Changes are not saved: %1/parameters.json cannot be written (").arg(p.folder);
    {
        // A limit of zero makes every write fail inside this block.
        const testing::ScopedFileSizeLimit limit(0);
        // The run is refused before it starts: no run flag or computation flag is set, Compute
        // stays enabled, and no Displacements folder is made.
        w.onCompute();
        EXPECT_FALSE(w.runInProgress);
        EXPECT_FALSE(w.computationRunning);
        EXPECT_TRUE(w.computeButton->isEnabled());
        ASSERT_FALSE(p.boxes.isEmpty());
        EXPECT_TRUE(p.boxes.last().startsWith(
            QStringLiteral("Project folder: The project folder cannot be written, so the results")))
            << p.boxes.last().toStdString();
        EXPECT_TRUE(p.boxes.last().contains(p.folder)) << "the folder is named";
        EXPECT_TRUE(p.status().startsWith(QStringLiteral("The project folder cannot be written: nothing was "
                                                         "computed")));
        EXPECT_FALSE(QDir(p.folder + QStringLiteral("/Displacements")).exists());

        // Every change that cannot be saved says so, not only the first.
        w.windowSizeXSpin->setValue(31);
        // The first change after the refusal fails to save and sets the not-saved status.
        EXPECT_TRUE(p.status().startsWith(notSaved)) << p.status().toStdString();
        // Replacing the status shows that the next failure sets it again and does not rely on the
        // earlier text still being there.
        w.setStatus(QStringLiteral("Something else"));
        w.windowSizeXSpin->setValue(35);
        EXPECT_TRUE(p.status().startsWith(notSaved)) << p.status().toStdString();
    }
    // Two Save boxes, one for each failed change; the refusal box has another title and is not
    // counted.
    EXPECT_EQ(countStartingWith(p.boxes, QStringLiteral("Save: ")), 2) << "a box at every failed save";
}

// Root may write any file: the owner's read-only mark is what keeps the file.
REOPEN_TEST(ReadOnlyProject, AReadOnlyParametersFileInAWritableFolderIsKeptAndEveryAttemptSaysSo) {
    Project p(1);
    MainWidget& w = p.w();
    const QString file = p.folder + QStringLiteral("/parameters.json");
    // The file alone is made read-only for everyone; the folder stays writable.
    ASSERT_TRUE(QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    QFile before(file);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray kept = before.readAll();
    before.close();
    // Boxes from building the project are dropped, so only the two saves are counted.
    p.boxes.clear();
    w.windowSizeXSpin->setValue(31);
    w.windowSizeXSpin->setValue(35);
    ASSERT_EQ(countStartingWith(p.boxes, QStringLiteral("Save: Unable to create parameters file.\n\n")), 2)
        << p.boxes.join(QStringLiteral(" | ")).toStdString();
    // The reason in the box names the read-only file.
    EXPECT_TRUE(p.boxes.last().endsWith(QStringLiteral("the file is read-only"))) << p.boxes.last().toStdString();
    // The status names the file itself rather than the folder.
    EXPECT_EQ(p.status(), QStringLiteral("Changes are not saved: %1 cannot be written (the file is read-only).").arg(file));
    QFile after(file);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), kept);
    // The failed saves leave every write bit off, so nothing lifted the mark in order to write.
    EXPECT_EQ(QFile::permissions(file) & (QFile::WriteOwner | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());

    // A press on a spin box's arrow: the box comes once the press ends. Shown
    // inside the press it would take the release, and the spin box would step
    // (and fail to save) again each time the box is closed.
    p.boxes.clear();
    QSpinBox* spin = w.windowSizeXSpin;
    const int start = spin->value();
    // A point 4 pixels from the right edge and 3 from the top of the spin box, pressed as its up
    // arrow.
    const QPoint upArrow(spin->width() - 4, 3);
    QTest::mousePress(spin, Qt::LeftButton, {}, upArrow);
    // The press alone steps the value once.
    EXPECT_EQ(spin->value(), start + spin->singleStep());
    // No box appears while the button is still held down.
    EXPECT_TRUE(p.boxes.isEmpty()) << "not while the arrow is held";
    QTest::mouseRelease(spin, Qt::LeftButton, {}, upArrow);
    // After the release, processEvents lets the deferred save run and its box appear.
    QCoreApplication::processEvents();
    EXPECT_EQ(countStartingWith(p.boxes, QStringLiteral("Save: Unable to create parameters file.")), 1);
    // The wait gives any auto-repeat time to step the box again; the value must still be a single
    // step above the start.
    QTest::qWait(700);
    EXPECT_EQ(spin->value(), start + spin->singleStep()) << "one press, one step";
    EXPECT_EQ(p.boxes.size(), 1);
}

REOPEN_TEST(ReadOnlyProject, OpeningItTellsInItsOneSummaryBoxOnceTheLoadIsOverThatChangesAreNotSaved) {
    Project p(1);
    const QString notSaved = QStringLiteral("Changes are not saved: %1/parameters.json cannot be written (").arg(p.folder);
    p.boxes.clear();
    // A second window opens the project, and the boxes from building it are cleared, so the
    // summary is the first box recorded.
    const auto again = std::make_unique<MainWidget>();
    bool stopShown = true;
    bool controlsBack = false;
    // The hook looks at the second window only while the box last recorded is the load summary,
    // and captures whether Stop was hidden and the controls were enabled at that moment.
    p.whileBoxOpen = [&] {
        if (!p.boxes.last().startsWith(QStringLiteral("Loading successful: ")))
            return;
        stopShown = !again->stopButton->isHidden();
        controlsBack = again->computeButton->isEnabled() && again->controlContent->isEnabled();
    };
    {
        // Writes fail during the load, so saving the loaded project fails as well.
        const testing::ScopedFileSizeLimit limit(0);
        again->loadParametersFromFile(p.folder + QStringLiteral("/parameters.json"));
    }
    EXPECT_FALSE(stopShown) << "the load was over when its summary came up";
    EXPECT_TRUE(controlsBack);
    ASSERT_EQ(p.boxes.size(), 1) << p.boxes.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(p.boxes[0].startsWith(QStringLiteral("Loading successful: Project loaded successfully!")))
        << p.boxes[0].toStdString();
    // The failure appears inside the summary after a blank line rather than in a box of its own:
    // one box in all.
    EXPECT_TRUE(p.boxes[0].contains(QStringLiteral("\n\n") + notSaved)) << "the summary says why";
    // Stop ends disabled and the status keeps the not-saved text after the load.
    EXPECT_FALSE(again->stopButton->isEnabled());
    EXPECT_TRUE(again->statusLabel->fullText().startsWith(notSaved)) << again->statusLabel->fullText().toStdString();

    // The next change that cannot be saved says so as every failed save does.
    again->setStatus(QStringLiteral("Something else"));
    {
        // The limit is set again for this change, so this save fails and gets the usual Save box.
        const testing::ScopedFileSizeLimit limit(0);
        again->windowSizeXSpin->setValue(31);
    }
    ASSERT_EQ(p.boxes.size(), 2);
    EXPECT_TRUE(p.boxes[1].startsWith(QStringLiteral("Save: Unable to create parameters file.\n\n")));
    EXPECT_TRUE(again->statusLabel->fullText().startsWith(notSaved));
}

REOPEN_TEST(ProjectFolder, AChosenFolderGetsTheWriteTestAndANewProjectSaysItsFirstFailedSave) {
    WindowTestSession s;
    MainWidget& w = s.w();
    // A saved project to come back to, whose applied folder is recorded first.
    w.saveParametersToProject();
    const QString applied = w.appliedProjectFolder;
    const QString chosen = s.folder + QStringLiteral("/chosen");
    ASSERT_TRUE(QDir().mkpath(chosen));
    // The next folder dialog is answered with `chosen`.
    s.chosen = {chosen};
    {
        const testing::ScopedFileSizeLimit limit(64);
        // The write test on the chosen folder fails under the limit, so the folder is not adopted
        // and one Save box reports it.
        w.onSelectProjectFolder();
    }
    EXPECT_EQ(w.appliedProjectFolder, applied) << "a folder that takes no project file is not adopted";
    EXPECT_EQ(s.status(), QStringLiteral("Project folder not changed: ") + chosen);
    EXPECT_EQ(countStartingWith(s.boxes, QStringLiteral("Save: Unable to create parameters file.\n\n")), 1);

    // A failed save of this project, then another project that cannot be
    // written either: its own first failure is told as well, in its summary.
    const QString other = s.folder + QStringLiteral("/other");
    ASSERT_TRUE(QDir().mkpath(other));
    // A copy of the current project, so loading it succeeds while writes still fail.
    ASSERT_TRUE(QFile::copy(applied + QStringLiteral("/parameters.json"), other + QStringLiteral("/parameters.json")));
    s.boxes.clear();
    {
        const testing::ScopedFileSizeLimit limit(64);
        // This project's save fails first, and then the other project loads; each failure gets its
        // own report, the second inside the load summary.
        w.saveParametersToProject();
        w.loadParametersFromFile(other + QStringLiteral("/parameters.json"));
    }
    EXPECT_EQ(w.appliedProjectFolder, other);
    ASSERT_EQ(s.boxes.size(), 2) << s.boxes.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(s.boxes[0].startsWith(QStringLiteral("Save: Unable to create parameters file.")));
    EXPECT_TRUE(s.boxes[1].startsWith(QStringLiteral("Loading successful: ")));
    EXPECT_TRUE(s.boxes[1].contains(QStringLiteral("Changes are not saved: %1/parameters.json cannot be written (").arg(other)))
        << s.boxes[1].toStdString();
}

REOPEN_TEST(OpenProject, HeightMapsOnDiskAreCountedShownAndBrowsedWithTheirStoredRanges) {
    Project p(2);
    MainWidget& w = p.w();
    p.displacements(QStringLiteral("state_1"), 0.5f);
    p.displacements(QStringLiteral("state_2"), 1.5f);
    w.referenceHeightPaths = {p.folder + QStringLiteral("/h0.tif")};
    w.deformedHeightStates = {{p.folder + QStringLiteral("/h1.tif"), p.folder + QStringLiteral("/h2.tif")}};
    // The second map's range was set by hand before the project was closed.
    w.heightResultRanges = {{1, 7.0f, 7.119f, -1.0f, 2.0f, std::array<float, 2>{-0.25f, 0.75f}}};
    w.saveParametersToProject();
    p.field(kHeightFolder, QStringLiteral("state_1"), "_uz", kGridWidth, kGridHeight, 3.0f);
    p.field(kHeightFolder, QStringLiteral("state_2"), "_uz", kGridWidth, kGridHeight, 7.0f);

    const std::unique_ptr<MainWidget> again = p.reopen();
    MainWidget& v = *again;
    ASSERT_EQ(p.boxes.size(), 1);
    // The summary ends with 2 of 2 displacement results and both height maps.
    EXPECT_TRUE(p.boxes.front().endsWith(QStringLiteral("\n- Displacement results: 2/2\n- Height results: 2")))
        << p.boxes.front().toStdString();
    EXPECT_EQ(v.statusLabel->fullText(), QStringLiteral("Project loaded with 2 result(s), 2 3D map(s)."));
    EXPECT_GE(v.mainTabs->indexOf(v.heightResultPage), 0) << "the 3D Maps page is there";
    // The last map is shown, with the range the project kept for it.
    EXPECT_EQ(v.shownHeightIndex, 1);
    EXPECT_TRUE(v.heightSlider->isEnabled());
    EXPECT_EQ(v.heightSlider->maximum(), 1);
    EXPECT_EQ(v.heightSlider->value(), 1);
    EXPECT_FLOAT_EQ(v.heightDisplayMin, -0.25f);
    EXPECT_FLOAT_EQ(v.heightDisplayMax, 0.75f);
    EXPECT_FALSE(v.heightView->image().isNull());
    EXPECT_TRUE(v.heightStepLabel->text().startsWith(QStringLiteral("State 2 / 2"))) << v.heightStepLabel->text().toStdString();
    EXPECT_FALSE(v.outOfPlaneStale);

    // Moving the slider to 0 shows the first map, whose first value is its base 3.0, with Previous
    // disabled at the start.
    v.heightSlider->setValue(0);
    EXPECT_EQ(v.shownHeightIndex, 0);
    ASSERT_FALSE(v.shownHeightValues.empty());
    EXPECT_FLOAT_EQ(v.shownHeightValues.front(), 3.0f);
    EXPECT_TRUE(v.heightPrevButton->isEnabled() == false && v.heightNextButton->isEnabled());
}

// The four numbers kept for a height map are its data range and automatic
// range; what the user sets by hand is kept beside them.
REOPEN_TEST(OpenProject, AHeightMapOpensAtItsAutomaticRangeOrAtTheOneSetByHand) {
    Project p(1);
    MainWidget& w = p.w();
    p.displacements(QStringLiteral("state_1"), 0.5f);
    w.referenceHeightPaths = {p.folder + QStringLiteral("/h0.tif")};
    w.deformedHeightStates = {{p.folder + QStringLiteral("/h1.tif")}};
    // Stored data range -12.5 to 40, automatic range -10 to 38, and no range set by hand.
    w.heightResultRanges = {{0, -12.5f, 40.0f, -10.0f, 38.0f}};
    w.saveParametersToProject();
    // Values 3, 3.001, ... 3.119.
    p.field(kHeightFolder, QStringLiteral("state_1"), "_uz", kGridWidth, kGridHeight, 3.0f);
    // 12 × 10 = 120 values, so the last one is 3 + 0.001 × 119 = 3.119.
    const float dataMax = 3.0f + 0.001f * float(kGridWidth * kGridHeight - 1);
    {
        const std::unique_ptr<MainWidget> again = p.reopen();
        ASSERT_EQ(again->shownHeightIndex, 0);
        // With no range set by hand, the map opens at the automatic range and not at the data
        // range.
        EXPECT_EQ(again->heightDisplayMin, -10.0f);
        EXPECT_EQ(again->heightDisplayMax, 38.0f);
        // Editing the histogram to 3.02–3.1 records that as the range set by hand.
        again->onHeightHistogramRangeEdited(3.02f, 3.1f);
        again->saveParametersToProject();
    }
    ProjectParameters saved = p.saved();
    ASSERT_EQ(saved.heightCache.size(), 1u);
    // The saved data range is taken from the map (3 to 3.119), replacing the -12.5 and 40 stored
    // earlier, while the automatic range is kept as it was.
    EXPECT_EQ(saved.heightCache[0].minUz, 3.0f) << "the data range is the map's";
    EXPECT_EQ(saved.heightCache[0].maxUz, dataMax);
    EXPECT_EQ(saved.heightCache[0].autoMin, -10.0f);
    EXPECT_EQ(saved.heightCache[0].autoMax, 38.0f);
    EXPECT_EQ(saved.heightCache[0].manualUz, (std::array<float, 2>{3.02f, 3.1f}));
    {
        const std::unique_ptr<MainWidget> again = p.reopen();
        EXPECT_EQ(again->heightDisplayMin, 3.02f);
        EXPECT_EQ(again->heightDisplayMax, 3.1f);
        // Auto scale drops the range set by hand and returns to the stored automatic range, and
        // the next save writes no range set by hand.
        again->onHeightAutoScale();
        EXPECT_EQ(again->heightDisplayMin, -10.0f);
        again->saveParametersToProject();
    }
    saved = p.saved();
    ASSERT_EQ(saved.heightCache.size(), 1u);
    EXPECT_FALSE(saved.heightCache[0].manualUz);
    EXPECT_EQ(saved.heightCache[0].autoMax, 38.0f);
}

// A run stopped between the two files of a pair leaves state_2_ux.tif alone.
REOPEN_TEST(OpenProject, AHalfWrittenPairNamesItsMissingFileAndShowsNoMapOfAnotherStep) {
    Project p(2);
    p.displacements(QStringLiteral("state_1"), 0.5f);
    // Only _ux is written for state 2; its _uy is missing.
    p.field(kDisplacementsFolder, QStringLiteral("state_2"), "_ux", kGridWidth, kGridHeight, 1.5f);
    const std::unique_ptr<MainWidget> again = p.reopen();
    MainWidget& v = *again;
    ASSERT_EQ(v.shownResultIndex, 0);
    ASSERT_FALSE(v.uxView->image().isNull());
    // The shift text of state 1, kept to compare after coming back to it.
    const QString firstShift = v.rigidShiftLabel->text();

    // Moving to step 2 tries the pair, fails on the missing u_y and names that file in the status.
    v.displacementSlider->setValue(1);
    EXPECT_TRUE(v.statusLabel->fullText().startsWith(QStringLiteral("Unable to load state_2_uy.tif: ")))
        << v.statusLabel->fullText().toStdString();
    EXPECT_EQ(v.shownResultIndex, 1);
    // Every caption moves on to step 2 while every map is cleared, so no view shows step 1's data
    // under step 2's caption.
    for (QLabel* caption : {v.displacementStepLabel, v.strainStepLabel, v.fractureStepLabel})
        EXPECT_TRUE(caption->text().startsWith(QStringLiteral("Step 2 / 2"))) << caption->text().toStdString();
    for (ImageViewWidget* view : {v.uxView, v.uyView, v.strainView})
        EXPECT_TRUE(view->image().isNull()) << "no map of step 1 under the caption of step 2";
    // The shift label empties and the histogram is disabled along with the maps.
    EXPECT_TRUE(v.rigidShiftLabel->text().isEmpty()) << v.rigidShiftLabel->text().toStdString();
    EXPECT_FALSE(v.displacementHistograms[0]->isEnabled());

    // Going back to step 1 restores its maps and the same shift text.
    v.displacementSlider->setValue(0);
    EXPECT_TRUE(v.displacementStepLabel->text().startsWith(QStringLiteral("Step 1 / 2")));
    EXPECT_FALSE(v.uxView->image().isNull());
    EXPECT_EQ(v.rigidShiftLabel->text(), firstShift);
}

REOPEN_TEST(OpenProject, TheSummaryCountsOnlyResultsThatCanBeRead) {
    Project p(3);
    p.displacements(QStringLiteral("state_1"), 0.5f);
    p.displacements(QStringLiteral("state_2"), 1.5f);
    p.displacements(QStringLiteral("state_3"), 2.5f);
    // A damaged Uy file: its state has no result.
    QFile damaged(resultFilePath(p.folder, kDisplacementsFolder, QStringLiteral("state_2"), QStringLiteral("_uy")));
    ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Bytes that do not form a float image, written over the real u_y of state 2.
    damaged.write("II*\0 not a float image");
    damaged.close();
    // Strains of the first state whose last field has another size; whole
    // strains and crack maps of the third.
    for (const char* suffix : {"_exx", "_eyy", "_exy", "_e1"})
        p.field(kStrainsFolder, QStringLiteral("state_1"), suffix, kGridWidth, kGridHeight, 0.0f);
    // e2 is one column wider than the other fields, so state 1's strain group is not counted.
    p.field(kStrainsFolder, QStringLiteral("state_1"), "_e2", kGridWidth + 1, kGridHeight, 0.0f);
    for (const char* suffix : {"_exx", "_eyy", "_exy", "_e1", "_e2"})
        p.field(kStrainsFolder, QStringLiteral("state_3"), suffix, kGridWidth, kGridHeight, 0.0f);
    // Four crack map fields of state 3 in the legacy fracture folder, which the count still
    // includes.
    for (const char* suffix : {"_cox", "_coy", "_alpha", "_beta"})
        p.field(kLegacyFractureFolder, QStringLiteral("state_3"), suffix, kGridWidth, kGridHeight, 0.0f);

    const std::unique_ptr<MainWidget> again = p.reopen();
    ASSERT_EQ(p.boxes.size(), 1);
    // 2 of 3 displacements (state 2's u_y is damaged), 1 strain result (state 3 only) and 1
    // fracture result.
    EXPECT_TRUE(p.boxes.front().endsWith(
        QStringLiteral("\n- Displacement results: 2/3\n- Strain results: 1\n- Fracture results: 1")))
        << p.boxes.front().toStdString();
}

// The opening asked by path: a link at a state's u_x, to another state's or to a file outside with another rigid
// shift, listed a result whose load was then refused, and gave it the shift read from the file linked to.
REOPEN_TEST(OpenProject, ALinkAtAResultsNameListsNoResultAndLendsNoShift) {
    Project p(3);
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    // Writes a pair of 0.5 fields under base in folder, each carrying a rigid shift description: x
    // on u_x and y on u_y.
    const auto shifted = [&](const QString& folder, const QString& base, float x, float y) {
        QDir(folder).mkpath(kDisplacementsFolder);
        const std::vector<float> values(static_cast<std::size_t>(kGridWidth) * kGridHeight, 0.5f);
        QString error;
        for (int c = 0; c < 2; ++c)
            ASSERT_TRUE(writeFloatTiff(resultFilePath(folder, kDisplacementsFolder, base,
                                                      QString::fromLatin1(c == 0 ? "_ux" : "_uy")),
                                       kGridWidth, kGridHeight, values, error, {}, {},
                                       rigidShiftDescription(c, c == 0 ? x : y)))
                << error.toStdString();
    };
    shifted(p.folder, QStringLiteral("state_1"), 1.0f, 2.0f);
    shifted(p.folder, QStringLiteral("state_2"), 1.0f, 2.0f);
    shifted(p.folder, QStringLiteral("state_3"), 1.0f, 2.0f);
    // The outside file has an x shift of 9, unlike the project's 1.
    shifted(elsewhere.path(), QStringLiteral("other"), 9.0f, 2.0f);
    // Replaces a state's u_x with a symbolic link to target.
    const auto linkUx = [&](const QString& base, const QString& target) {
        const QString ux = resultFilePath(p.folder, kDisplacementsFolder, base, QStringLiteral("_ux"));
        ASSERT_TRUE(QFile::remove(ux));
        ASSERT_TRUE(QFile::link(target, ux));
    };
    // State 2's u_x links to state 1's, and state 3's links to the file outside the project.
    linkUx(QStringLiteral("state_2"),
           resultFilePath(p.folder, kDisplacementsFolder, QStringLiteral("state_1"), QStringLiteral("_ux")));
    linkUx(QStringLiteral("state_3"),
           resultFilePath(elsewhere.path(), kDisplacementsFolder, QStringLiteral("other"), QStringLiteral("_ux")));

    const std::unique_ptr<MainWidget> again = p.reopen();
    ASSERT_EQ(p.boxes.size(), 1);
    // Only state 1 counts; both states reached through a link are left out.
    EXPECT_TRUE(p.boxes.front().endsWith(QStringLiteral("\n- Displacement results: 1/3")))
        << p.boxes.front().toStdString();
    ASSERT_EQ(again->results.size(), 3u);
    // State 1 keeps the shift read from its own file, and both linked states are marked unknown.
    EXPECT_FALSE(again->results[0].display.rigidShiftUnknown);
    EXPECT_EQ(again->results[0].rigid.shiftX, 1.0f);
    for (std::size_t i : {1u, 2u})
        EXPECT_TRUE(again->results[i].display.rigidShiftUnknown)
            << "state " << i + 1 << " took the shift of the file its u_x links to";
    EXPECT_TRUE(again->resultHasDisplacement(0));
    EXPECT_FALSE(again->resultHasDisplacement(2)) << "heights would be computed from the field linked to";
}

// A run killed between two files of a group leaves the first without the others.
REOPEN_TEST(OpenProject, TheSummaryNamesTheFilesARunStoppedBetweenLeftWithoutTheRestOfTheirGroup) {
    {
        SCOPED_TRACE("the first of three images incomplete");
        Project p(3);
        // Only the u_x of state 1; states 2 and 3 are whole.
        p.field(kDisplacementsFolder, QStringLiteral("state_1"), "_ux", kGridWidth, kGridHeight, 0.5f);
        p.displacements(QStringLiteral("state_2"), 1.5f);
        p.displacements(QStringLiteral("state_3"), 2.5f);
        const std::unique_ptr<MainWidget> again = p.reopen();
        ASSERT_EQ(p.boxes.size(), 1);
        EXPECT_TRUE(p.boxes.front().endsWith(
            QStringLiteral("\n- Displacement results: 2/3\n- Incomplete results: state_1_ux.tif")))
            << p.boxes.front().toStdString();
        EXPECT_TRUE(again->statusLabel->fullText().contains(QStringLiteral("Incomplete results: state_1_ux.tif")))
            << again->statusLabel->fullText().toStdString();
    }
    {
        SCOPED_TRACE("the only image incomplete");
        Project p(1);
        // Only the u_y of the single state, so no displacement result is complete.
        p.field(kDisplacementsFolder, QStringLiteral("state_1"), "_uy", kGridWidth, kGridHeight, 0.5f);
        const std::unique_ptr<MainWidget> again = p.reopen();
        ASSERT_EQ(p.boxes.size(), 1);
        // With no displacement result, the incomplete line follows the parameters line directly.
        EXPECT_TRUE(p.boxes.front().endsWith(
            QStringLiteral("- Computation parameters: OK\n- Incomplete results: state_1_uy.tif")))
            << p.boxes.front().toStdString();
        EXPECT_TRUE(again->statusLabel->fullText().contains(QStringLiteral("Incomplete results: state_1_uy.tif")))
            << again->statusLabel->fullText().toStdString();
    }
    {
        SCOPED_TRACE("strains and crack maps stopped part way, beside whole displacements");
        Project p(2);
        p.displacements(QStringLiteral("state_1"), 0.5f);
        p.displacements(QStringLiteral("state_2"), 1.5f);
        // Two of the five strain fields for state 1, and three of the four crack fields for state
        // 2; every file is named in the order shown.
        for (const char* suffix : {"_exx", "_eyy"})
            p.field(kStrainsFolder, QStringLiteral("state_1"), suffix, kGridWidth, kGridHeight, 0.0f);
        for (const char* suffix : {"_cox", "_coy", "_alpha"})
            p.field(kFractureFolder, QStringLiteral("state_2"), suffix, kGridWidth, kGridHeight, 0.0f);
        const std::unique_ptr<MainWidget> again = p.reopen();
        ASSERT_EQ(p.boxes.size(), 1);
        EXPECT_TRUE(p.boxes.front().endsWith(QStringLiteral(
            "\n- Displacement results: 2/2\n- Incomplete results: state_1_exx.tif, state_1_eyy.tif, "
            "state_2_cox.tif, state_2_coy.tif, state_2_alpha.tif")))
            << p.boxes.front().toStdString();
    }
    {
        SCOPED_TRACE("an image not found: the line comes with the others of the incomplete loading");
        Project p(2);
        p.displacements(QStringLiteral("state_1"), 0.5f);
        p.field(kDisplacementsFolder, QStringLiteral("state_2"), "_ux", kGridWidth, kGridHeight, 1.5f);
        // Removing the reference makes the load incomplete; the incomplete line is followed by
        // more lines, so it sits among the others.
        ASSERT_TRUE(QFile::remove(p.folder + QStringLiteral("/reference.tif")));
        const std::unique_ptr<MainWidget> again = p.reopen();
        ASSERT_EQ(p.boxes.size(), 1);
        EXPECT_TRUE(p.boxes.front().contains(QStringLiteral("\n- Incomplete results: state_2_ux.tif\n")))
            << p.boxes.front().toStdString();
    }
}

REOPEN_TEST(ResetAllData, ClearingAndResettingLeaveNothingOfTheOldResultsAndMosaics) {
    Project p(2);
    p.displacements(QStringLiteral("state_1"), 0.5f);
    p.displacements(QStringLiteral("state_2"), 1.5f);
    // The components and the map of the criterion the settings switch on.
    for (const char* suffix : {"_exx", "_eyy", "_exy", "_e1", "_e2", "_von_mises"}) {
        // Six strain fields for each state, so both strain groups are whole.
        p.field(kStrainsFolder, QStringLiteral("state_1"), suffix, kGridWidth, kGridHeight, 0.0f);
        p.field(kStrainsFolder, QStringLiteral("state_2"), suffix, kGridWidth, kGridHeight, 0.0f);
    }
    p.heightMaps();
    const std::unique_ptr<MainWidget> again = p.reopen();
    MainWidget& v = *again;
    ASSERT_GE(v.mainTabs->indexOf(v.displacementsPage), 0);
    ASSERT_GE(v.mainTabs->indexOf(v.heightResultPage), 0);
    // Compute strains is disabled because the strains on disk already match the settings.
    EXPECT_FALSE(v.computeStrainsButton->isEnabled()) << "the strains on disk are those of the settings";

    // Switching to an empty folder forgets every result, heights included.
    const QString empty = p.folder + QStringLiteral("/empty");
    ASSERT_TRUE(QDir().mkpath(empty));
    // The height inputs are emptied in the window before the switch.
    v.referenceHeightPaths.clear();
    v.deformedHeightStates = {QStringList()};
    p.chosen = {empty};
    // Adopting the empty folder removes every result page and resets every caption to "No result".
    v.onSelectProjectFolder();
    ASSERT_EQ(v.appliedProjectFolder, empty);
    for (QWidget* page : {v.displacementsPage, v.strainResultPage, v.fractureResultPage, v.heightResultPage})
        EXPECT_EQ(v.mainTabs->indexOf(page), -1);
    for (QLabel* caption : {v.displacementStepLabel, v.strainStepLabel, v.fractureStepLabel})
        EXPECT_EQ(caption->text(), QStringLiteral("No result"));
    EXPECT_NE(v.displacementValueLabels[0]->text(), QStringLiteral("No result")) << "a read-out is no caption";
    // The strain read-out shows a dash as its value instead of a caption.
    EXPECT_TRUE(v.strainValueLabel->text().endsWith(QStringLiteral(" : \u2014")));
    // The height caption shows dashes, and the slider, Next and the view are all empty.
    EXPECT_EQ(v.heightStepLabel->text(), QStringLiteral("State \u2014 : \u2014"));
    EXPECT_FALSE(v.heightSlider->isEnabled());
    EXPECT_EQ(v.heightSlider->maximum(), 0);
    EXPECT_FALSE(v.heightNextButton->isEnabled());
    EXPECT_TRUE(v.shownHeightValues.empty());
    EXPECT_TRUE(v.heightResultRanges.empty());
    EXPECT_TRUE(v.heightView->image().isNull());
    // The parameters written to the new folder hold no height range.
    EXPECT_TRUE(p.saved().heightCache.empty()) << "the new folder holds no height range";

    // A reset also forgets the assembled mosaics and the contrast set by hand.
    v.mosaicStateImageIndex[0] = 0;
    v.mosaicDeformedNames = {QStringLiteral("mosaic_state_1")};
    MosaicConfiguration assembled;
    assembled.rows = assembled.cols = 3;
    assembled.overlapX = assembled.overlapY = 20;
    assembled.scanOrder = 1;
    v.assembledMosaicConfig = assembled;
    v.referenceDisplayMin = 40.0f;
    v.referenceDisplayRangeSet = v.deformedDisplayRangeSet = true;
    v.resetAllData();
    EXPECT_TRUE(v.mosaicStateImageIndex.empty());
    EXPECT_TRUE(v.mosaicDeformedNames.isEmpty());
    EXPECT_FALSE(v.assembledMosaicConfig.has_value());
    EXPECT_FALSE(v.referenceDisplayRangeSet);
    EXPECT_FALSE(v.deformedDisplayRangeSet);
    // The reference minimum returns to 0 along with both range flags.
    EXPECT_EQ(v.referenceDisplayMin, 0.0f);
}

REOPEN_TEST(OpenProject, AnotherProjectLeavesNoneOfThePreviousModesControls) {
    Project p(1);
    MainWidget& w = p.w();
    // What a per-tile mosaic project leaves on screen.
    {
        // The switch is turned on without its signal, leaving what a mosaic project would have on
        // screen.
        const QSignalBlocker quiet(w.mosaicSwitch);
        w.mosaicSwitch->setChecked(true);
    }
    w.perTileMode = true;
    // Puts the input tile navigator on screen with a tile name.
    w.updateTileNavigator(w.inputTileNavigator, 4, 9, QStringLiteral("def_tile_05"));
    ASSERT_FALSE(w.inputTileNavigator.container->isHidden());
    w.updateHeightModeHint();
    ASSERT_TRUE(w.heightModeHintLabel->text().startsWith(QStringLiteral("Load height tiles")));
    w.mosaicDefStateButtons.front()->setChecked(true);
    w.mosaicRefTilesBlock->hide();
    w.mosaicDefTilesBlock->show();

    // Reloading the plain project file resets the switch, the navigator, the hint, the tab and
    // both tile blocks to the non-mosaic state.
    w.loadParametersFromFile(p.folder + QStringLiteral("/parameters.json"));
    EXPECT_FALSE(w.mosaicSwitch->isChecked());
    EXPECT_TRUE(w.inputTileNavigator.container->isHidden());
    EXPECT_TRUE(w.heightModeHintLabel->text().startsWith(QStringLiteral("Load height files corresponding to "
                                                                       "intensity images")));
    EXPECT_TRUE(w.mosaicReferenceTabButton->isChecked());
    EXPECT_FALSE(w.mosaicRefTilesBlock->isHidden());
    EXPECT_TRUE(w.mosaicDefTilesBlock->isHidden());
}

REOPEN_TEST(OpenProject, ControlsRestoredQuietlyGetTheStateTheirSignalsWouldHaveGiven) {
    Project p(1);
    MainWidget& w = p.w();
    // The check enables the positions field through its signal, as asserted before the reopen.
    w.missingTilesCheck->setChecked(true);
    w.missingPositionsEdit->setText(QStringLiteral("2,3"));
    w.saveParametersToProject();
    ASSERT_TRUE(w.missingPositionsEdit->isEnabled());

    // On reopen the controls are restored quietly, yet the field must still be enabled as if the
    // signal had run.
    const std::unique_ptr<MainWidget> again = p.reopen();
    EXPECT_TRUE(again->missingTilesCheck->isChecked());
    EXPECT_EQ(again->missingPositionsEdit->text(), QStringLiteral("2,3"));
    EXPECT_TRUE(again->missingPositionsEdit->isEnabled()) << "\"Positions:\" follows \"Missing tile(s)\"";

    // And back: a project without missing tiles leaves the field disabled.
    again->missingTilesCheck->setChecked(false);
    // Unchecked and saved, so the next reopen leaves the field disabled.
    again->saveParametersToProject();
    const std::unique_ptr<MainWidget> third = p.reopen();
    EXPECT_FALSE(third->missingPositionsEdit->isEnabled());
}

REOPEN_TEST(MaskOverlay, TheMaskOverlayCoversThePreviewOfALargeReference) {
    WindowTestSession s;
    MainWidget& w = s.w();
    // Wider than the 2048-pixel preview: the view shows a reduced image.
    s.loadReference(s.image(QStringLiteral("wide.tif"), 4096, 32, QImage::Format_Grayscale8, 3));
    const QSize shown = w.referenceView->image().size();
    ASSERT_EQ(shown.width(), 2048);
    // A mask at the full 4096×32 size, all 255, saved as PNG and chosen through the file dialog.
    QImage mask(4096, 32, QImage::Format_Grayscale8);
    mask.fill(255);
    s.chosen = {s.folder + QStringLiteral("/mask.png")};
    ASSERT_TRUE(mask.save(s.chosen.front()));
    w.onSelectMask();
    ASSERT_FALSE(w.maskImage.isNull());
    // Use mask is turned off and the overlay button on first, so it is checking Use mask again
    // that draws the overlay.
    w.useMaskCheck->setChecked(false);
    w.maskOverlayButton->setChecked(true);

    w.useMaskCheck->setChecked(true);
    QGraphicsPixmapItem* overlay = nullptr;
    // The overlay is found as the pixmap item at z value 1 in the reference scene.
    for (QGraphicsItem* item : w.referenceView->scene()->items())
        if (auto* pixmap = dynamic_cast<QGraphicsPixmapItem*>(item); pixmap && pixmap->zValue() == 1.0)
            overlay = pixmap;
    ASSERT_NE(overlay, nullptr) << "checking Use mask draws the overlay";
    EXPECT_EQ(overlay->pixmap().size(), shown) << "drawn over the preview's pixels, not the full image's";
}

REOPEN_TEST(MosaicPanel, AClickOutsideTheWindowsPanelsKeepsTheTileSelection) {
    WindowTestSession s;
    MainWidget& w = s.w();
    {
        // Mosaic mode is switched on quietly, so the tile list can be filled without the switch's
        // side effects.
        const QSignalBlocker quiet(w.mosaicSwitch);
        w.mosaicSwitch->setChecked(true);
    }
    w.mosaicRefTileList->addItem(QStringLiteral("tile_01.tif"));
    w.mosaicRefTileList->item(0)->setSelected(true);

    // A separate top-level dialog; a click inside it must not clear the window's tile selection.
    QDialog dialog;
    auto* button = new QPushButton(QStringLiteral("OK"), &dialog);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_TRUE(w.mosaicRefTileList->item(0)->isSelected()) << "a click in a dialog is none of the window's";

    // A click on a label inside the window does clear the selection.
    QTest::mouseClick(w.displacementStepLabel, Qt::LeftButton);
    EXPECT_FALSE(w.mosaicRefTileList->item(0)->isSelected()) << "a click elsewhere in the window clears it";
}

// The results on disk were computed against the project's reference: removed
// and added again it makes them valid, as reopening finds them; another
// reference of the same size does not.
REOPEN_TEST(ReferenceImage, TheReferenceAddedAgainBringsBackItsResultsAndNoOtherReferenceDoes) {
    Project p(2);
    p.displacements(QStringLiteral("state_1"), 1.0f);
    p.displacements(QStringLiteral("state_2"), 2.0f);
    const QString reference = p.folder + QStringLiteral("/reference.tif");
    // Another image of the same 64×64 size as the reference.
    const QString other = p.image(QStringLiteral("other.tif"), kImageSize, kImageSize, QImage::Format_Grayscale8, 9);
    std::unique_ptr<MainWidget> again = p.reopen();
    MainWidget& w = *again;
    // True when the Displacements page is in the tabs and holds a non-empty u_x field.
    const auto shown = [&] {
        return w.mainTabs->indexOf(w.displacementsPage) >= 0 && w.shownDisplacements &&
               !w.shownDisplacements->dispX.empty();
    };
    ASSERT_TRUE(shown()) << "as reopening shows them";

    // Clearing the reference hides the results.
    w.onClearReference();
    ASSERT_FALSE(shown());
    p.chosen = {reference};
    // Choosing the same reference file again brings them back, showing the first state.
    w.onSelectReference();
    ASSERT_TRUE(shown()) << "the same reference again";
    EXPECT_EQ(w.shownResultIndex, 0);
    // The field shown is state 1's, whose first value is its base 1.0.
    EXPECT_NEAR(w.shownDisplacements->dispX.front(), 1.0f, 1e-6);

    // Choosing other.tif replaces the reference, and the results stay hidden.
    p.chosen = {other};
    w.onSelectReference();
    EXPECT_FALSE(shown()) << "results of another reference";
    // Clearing and choosing the original again brings them back, so another reference chosen in
    // between does not lose them for good.
    w.onClearReference();
    p.chosen = {reference};
    w.onSelectReference();
    EXPECT_TRUE(shown());
}

}  // namespace tavro::gui
