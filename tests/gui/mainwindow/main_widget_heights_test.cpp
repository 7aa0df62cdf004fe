// The "3D Maps" inputs and the out-of-plane computation through the window:
// height files on disk, displacement results as a correlation leaves them.
#include "gui/mainwindow/main_widget.h"

#include "gui/foundation/contrast_histogram_widget.h"
#include "gui/mainwindow/stored_results.h"
#include "images/image_io.h"
#include "images/image_write.h"
#include "gui/project/result_files.h"
#include "gui/style/switch_widget.h"
#include "support/file_size_limit.h"
#include "support/immutable_file.h"
#include "window_session.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QUrl>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QThreadPool>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

namespace tavro::gui {

using Surface = std::function<double(double x, double y)>;

struct MainWidgetHeightsTestAccess {
    static constexpr int kImage = 64;
    static constexpr int kStep = 4;
    static constexpr int kGrid = kImage / kStep;

    struct Heights : WindowTestSession {
        QString heightFile(const QString& name, int size, const Surface& s) {
            std::vector<float> values;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                    values.push_back(float(s(x, y)));
            const QString path = folder + QStringLiteral("/heights/") + name;
            QDir().mkpath(folder + QStringLiteral("/heights"));
            QString error;
            EXPECT_TRUE(writeFloatTiff(path, size, size, values, error, {})) << error.toStdString();
            return path;
        }

        // A correlation result of a uniform in-plane motion on a grid of step
        // kStep from pixel 0, with the rigid part kept beside the fields as the
        // run keeps it.
        static ComputationResult uniformResult(float ux, float uy, float shiftX, float shiftY) {
            auto d = std::make_shared<PixelDisplacementResult>();
            d->gridWidth = d->gridHeight = kGrid;
            d->dispX.assign(size_t(kGrid) * kGrid, ux);
            d->dispY.assign(size_t(kGrid) * kGrid, uy);
            ComputationResult r;
            r.displacements = d;
            r.rigid.shiftX = shiftX;
            r.rigid.shiftY = shiftY;
            r.geometry.roi = QRect(0, 0, kImage, kImage);
            r.geometry.stepX = r.geometry.stepY = kStep;
            r.geometry.imageWidth = r.geometry.imageHeight = kImage;
            r.geometry.gridWidth = r.geometry.gridHeight = kGrid;
            return r;
        }

        std::vector<float> readUz(const QString& base, std::uint32_t& width, std::uint32_t& height) {
            std::vector<float> values;
            QString error;
            EXPECT_TRUE(readFloatTiff(resultFilePath(folder, kHeightFolder, base, QStringLiteral("_uz")), width, height,
                                      values, error))
                << base.toStdString() << ": " << error.toStdString();
            return values;
        }

        // Two deformed images, img_a and img_b, with their results; heights of
        // `size` pixels a side (the images are kImage) for a plane surface moved
        // by (2, 1) image pixels and raised by 0.5 and 1.5.
        void setUpTwoStates(int size) {
            loadReference(image(QStringLiteral("reference.tif"), kImage, kImage, QImage::Format_Grayscale8, 1));
            addDeformed({image(QStringLiteral("img_a.tif"), kImage, kImage, QImage::Format_Grayscale8, 2),
                         image(QStringLiteral("img_b.tif"), kImage, kImage, QImage::Format_Grayscale8, 3)});
            // The fields hold the motion less the rigid shift, which is (1, -1).
            w().results = {uniformResult(3.0f, 0.0f, 1.0f, -1.0f), uniformResult(3.0f, 0.0f, 1.0f, -1.0f)};
            w().shownDisplacements = w().results[0].displacements;
            w().shownResultGeometry = w().results[0].geometry;
            const double k = double(kImage) / size;  // image pixels per height pixel
            const Surface plane = [k](double x, double y) { return 0.1 * x * k + 0.05 * y * k; };
            const auto moved = [&](double rise) {
                return [=](double x, double y) { return plane(x - 2.0 / k, y - 1.0 / k) + rise; };
            };
            chosen = {heightFile(QStringLiteral("h0.tif"), size, plane)};
            w().onAddHeightRefTiles();
            chosen = {heightFile(QStringLiteral("h1_b.tif"), size, moved(1.5)),
                      heightFile(QStringLiteral("h1_a.tif"), size, moved(0.5))};
            w().onAddHeightDefTiles();
        }

        // Interior grid values of a written map all hold `rise`.
        void expectRise(const QString& base, float rise) {
            std::uint32_t width = 0, height = 0;
            const std::vector<float> uz = readUz(base, width, height);
            ASSERT_EQ(width, std::uint32_t(kGrid));
            ASSERT_EQ(height, std::uint32_t(kGrid));
            int finite = 0;
            for (std::uint32_t j = 2; j < height - 2; ++j)
                for (std::uint32_t i = 2; i < width - 2; ++i) {
                    const float v = uz[j * width + i];
                    ASSERT_TRUE(std::isfinite(v)) << base.toStdString() << " " << i << "," << j;
                    EXPECT_NEAR(v, rise, 1e-3) << base.toStdString() << " " << i << "," << j;
                    ++finite;
                }
            EXPECT_GT(finite, 0);
        }
    };

    static void EachStateIsComputedShownAndWrittenUnderItsImageName();
    static void AnIntensityTileAddedAfterTheAssemblyLeavesNoHeightTileAtAnotherTilesPlace();
    static void AHeightMapAtHalfTheImageSizeGivesTheSameRise();
    static void AReleasedFieldIsReadBackFromItsFiles();
    static void AStopDuringASaveLetsTheSaveEndBeforeAnythingElseTouchesTheFolder();
    static void AMapTheFolderRefusesIsReportedAndTheFileThereIsLeft();
    static void AMapOfATileExportedAgainWithOtherHeightsIsGoneOnReopening();
    static void MapsWhoseRecordCouldNotBeWrittenDoNotPassForCurrentOnes();
    static void AnOutOfDateMapLeftInTheFolderOrARecordNotWrittenIsSaid();
    static void EachHeightMosaicTheFolderRefusesIsNamed();
    static void AMapOfAHeightFileLoadedAloneAndExportedAgainIsGoneOnReopening();
    static void EachTileIsComputedFromItsFilesAndWrittenUnderItsName();
    static void ATileFieldOffTheControlsGridIsRefusedWithoutAGridRecord();
    static void APairTheRegistrationRejectsIsCountedAsFailed();
    static void MapsOfPairsWhoseHeightTilesMovedOrWentLeaveThePageAndTheFolder();
    static void MapsOfTilesMovedOffTheRowOfTheirHeightTilesLeaveThePageAndTheFolder();
    static void TileMapsSetAsideForStitchingGoWithTheRowsTheirHeightsLeft();
    static void MapsOfTilesADropMovesOffTheRowOfTheirHeightTilesLeaveThePageAndTheFolder();
    static void TheTileMapShownStaysWithItsStateWhenAnEarlierStateIsDeleted();
    static void ACutTileFieldWithoutGridRecordLiesOnTheControlsGridOfTheCut();
    static void AResultWithoutGridRecordUsesItsOwnGridOrIsRefused();
    static void DuplicateNamesAreIgnoredAndStatesRenumberWhenOneIsDeleted();
    static void SummaryNamesWhatIsMissing();
    static void AFailedH1LeavesBothMapsAsTheyWere();
    static void StatesWithoutAFileNameAreNamedByNumber();
    static void AHeightFileWithoutAnImageShowsNoImagesMapNamedLikeItsNumber();
    static void StatesAreShownFromTheCacheWithTheirEditedRangeOrReadFromTheirFile();
    static void AMapIsReadBackOnlyFromAFileOfOursNeverThroughALink();
    static void StopEndsTheComputationAndWritesNothing();
    static void AWideMapIsReadProfiledAndDetailedOnOneScale();
    static void TheRigidShiftLineBelongsToTheStateOnThePageShown();
    static void ANewEmptyProjectReturnsFromAResultPageToTheInputImages();
    static void AnEmptiedMapShowsNoRangeOfTheMapBefore();
    static void AChosenReferenceMapIsShownUntilItIsRemoved();
    static void AReferenceMapNeverTakesAStatesPlaceAndIsOnShowAgainAfterReopening();
    static void HeightFilesAndMapsFollowTheirImagesThroughMovesAndRemovals();
    static void TheResultPagesFollowTheImageTheyShowThroughMovesAndRemovals();
    static void MapsOfHeightFilesThatMoveOrGoLeaveTheHeightFolder();
    static void AnImageMissingOnReopeningKeepsItsPlaceBetweenItsNeighbours();

    // Images img_a, img_b and img_c with uniform results of ux 1, 2 and 3, and
    // heights h1_a, h1_b, h1_c raised by 0.5, 1.5 and 2.5 over a flat h0.
    static void threeStates(Heights& h) {
        MainWidget& w = h.w();
        h.loadReference(h.image(QStringLiteral("reference.tif"), kImage, kImage, QImage::Format_Grayscale8, 1));
        QStringList images;
        for (int i = 0; i < 3; ++i)
            images << h.image(QStringLiteral("img_%1.tif").arg(QChar('a' + i)), kImage, kImage,
                              QImage::Format_Grayscale8, std::uint32_t(2 + i));
        h.addDeformed(images);
        w.results.clear();
        for (int i = 0; i < 3; ++i)
            w.results.push_back(Heights::uniformResult(float(i + 1), 0.0f, 0.0f, 0.0f));
        w.shownDisplacements = w.results[0].displacements;
        w.shownResultGeometry = w.results[0].geometry;
        h.chosen = {h.heightFile(QStringLiteral("h0.tif"), kImage, [](double, double) { return 0.0; })};
        w.onAddHeightRefTiles();
        h.chosen.clear();
        for (int i = 0; i < 3; ++i)
            h.chosen << h.heightFile(QStringLiteral("h1_%1.tif").arg(QChar('a' + i)), kImage,
                                     [i](double, double) { return 0.5 + i; });
        w.onAddHeightDefTiles();
    }

    // Window 21 and search 6 leave 32 px of a 64 px tile: at step 4, (64 - 2 * (10 + 6)) / 4 points a side.
    static constexpr int kControlsGrid = 8;

    // Height tiles r_k and d_k: a tilted plane, and the same plane moved by (2, 1) px and raised by 0.25.
    static void raisedHeightTiles(Heights& h) {
        MainWidget& w = h.w();
        const Surface plane = [](double x, double y) { return 0.1 * x - 0.02 * y; };
        const Surface raised = [&](double x, double y) { return plane(x - 2.0, y - 1.0) + 0.25; };
        w.referenceHeightPaths = {h.heightFile(QStringLiteral("r0.tif"), kImage, plane),
                                  h.heightFile(QStringLiteral("r1.tif"), kImage, plane)};
        w.deformedHeightStates = {QStringList{h.heightFile(QStringLiteral("d0.tif"), kImage, raised),
                                              h.heightFile(QStringLiteral("d1.tif"), kImage, raised)}};
    }

    // One state of two tile pairs, ref_k / def_k, correlated as a uniform (2, 1) motion on fields of
    // kControlsGrid points (def_1's of `grid1`) that come with no grid record; heights raised by 0.25.
    // A flat def_1 leaves its pair nothing for the registration to follow.
    static void twoTilePairs(Heights& h, int grid1, bool flatDef1) {
        MainWidget& w = h.w();
        const QString def1 = h.image(QStringLiteral("def_1.tif"), kImage, kImage, QImage::Format_Grayscale8, 8);
        if (flatDef1) {
            QImage flat(kImage, kImage, QImage::Format_Grayscale8);
            flat.fill(128);
            ASSERT_TRUE(session::writeImage(def1, flat));
        }
        w.mosaicSwitch->setChecked(true);
        w.perTileMode = true;
        w.mosaicRefTilePaths = {h.image(QStringLiteral("ref_0.tif"), kImage, kImage, QImage::Format_Grayscale8, 7),
                                h.image(QStringLiteral("ref_1.tif"), kImage, kImage, QImage::Format_Grayscale8, 8)};
        w.mosaicDefTilePaths = {
            QStringList{h.image(QStringLiteral("def_0.tif"), kImage, kImage, QImage::Format_Grayscale8, 7), def1}};
        w.windowSizeXSpin->setValue(21);
        w.windowSizeYSpin->setValue(21);
        QDir().mkpath(h.folder + QLatin1Char('/') + kDisplacementsFolder);
        for (const auto& [name, grid] : {std::pair{"def_0", kControlsGrid}, std::pair{"def_1", grid1}})
            for (const auto& [suffix, value] : {std::pair{"_ux", 2.0f}, std::pair{"_uy", 1.0f}}) {
                QString error;
                ASSERT_TRUE(writeFloatTiff(resultFilePath(h.folder, kDisplacementsFolder, QString::fromLatin1(name),
                                                          QString::fromLatin1(suffix)),
                                           grid, grid, std::vector<float>(size_t(grid) * grid, value), error, {}))
                    << error.toStdString();
            }
        raisedHeightTiles(h);
    }

    static bool uzOnDisk(Heights& h, const char* base) {
        return QFileInfo::exists(resultFilePath(h.folder, kHeightFolder, QString::fromLatin1(base), QStringLiteral("_uz")));
    }

    // Both pairs' maps computed from the lists as they stand, listed (in tile order unless `anyOrder`: moved
    // intensity tiles list them in their rows') and in the folder.
    static void computeBothTileMaps(Heights& h, const char* step, bool anyOrder = false) {
        MainWidget& w = h.w();
        w.refreshHeightRefTilesList();
        w.refreshHeightDefTilesList();
        w.onComputeOutOfPlane();
        QStringList names = w.heightBatchNames;
        if (anyOrder)
            names.sort();
        EXPECT_EQ(names, (QStringList{QStringLiteral("def_0"), QStringLiteral("def_1")})) << step;
        EXPECT_TRUE(w.heightResultShown) << step;
        EXPECT_TRUE(uzOnDisk(h, "def_0") && uzOnDisk(h, "def_1")) << step;
    }

    // Delivers a drop of local files as the desktop would, on whichever panel is shown.
    static void drop(MainWidget& w, const QStringList& files) {
        QMimeData mime;
        QList<QUrl> urls;
        for (const QString& file : files)
            urls << QUrl::fromLocalFile(file);
        mime.setUrls(urls);
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&w, &enter);
        QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&w, &dropped);
    }

    static void selectOnly(QListWidget* list, int row) {
        list->clearSelection();
        list->setCurrentRow(row);
        list->item(row)->setSelected(true);
    }

    // The map shown for height state `index`, NaN when none is.
    static double shownRise(MainWidget& w, int index) {
        w.forgetShownHeightMap();
        w.loadHeightResult(index, true);
        if (w.shownHeightIndex != index)
            return std::nan("");
        for (float v : w.shownHeightValues)
            if (std::isfinite(v))
                return v;
        return std::nan("");
    }
    static void HeightFilesPassTheChecksOfAnImageAndAFullListCanBeCleared();
    static void EachHeightRowNamesItsImageThroughAddsMovesAndRemovals();
    static void ArrowsMoveAHeightFileAndForgetTheMapsOfBothPairings();
    static void AnImageMissingOnReopeningKeepsItsHeightFileAndRangeAside();
    static void AMapReadFromItsFileStaysWithItsImageThroughARemoval();
    static void MapsOfFormerInputsNeverPassForCurrentOnes();
    static void AFormerMapTheFolderKeepsLeavesTheMapsOutOfDate();
    static void AFormerMapTheFolderWillNotLetGoNeverReopensAsCurrent();
    static void ATileIsComputedOnlyFromDisplacementsOfOursNeverThroughALink();
    static void AColourHeightFileIsRefusedWhenAddedWithTheComputationsReason();
    static void TheFirstReferenceTileAddedIsFittedToItsView();
    static void AnUnreadableReferenceMapEndsTheComputationInTheStatus();
    static void TheReadOutAndRangeTellOnlyOfTheMapShown();
    static void TheMosaicSummaryClaimsNoCompletenessWithoutTilesToExpect();
    static void TheExportHoldsTheShiftThePageTellsAndSaysSo();
    static void MapsOfAHeightFileExportedAgainWithOtherHeightsAreOutOfDateOnReopening();
    static void TileMapsOfAHeightTileExportedAgainWithOtherHeightsAreOutOfDateOnReopening();
    static void AMapThatCouldNotBeWrittenLeavesNoFormerMapToPassForIt();
    static void ATileMapThatCouldNotBeWrittenLeavesNoFormerMapToPassForIt();

    static void EachFileHoldsItsStatesCurrentAssemblyOrIsGone();
    static void NoFileOfAFormerReferenceOrProjectIsLeft();
    static void AProjectFolderMovedWholeKeepsItsMaps();
    static void TheAssembledH1IsShownOnlyUnderItsStateAndItsTiles();

    // Mosaic mode, two 32 px tiles side by side overlapping by 8 px: reference
    // heights 1, and two states whose height tiles hold 5 and 6.
    static void twoHeightMosaicStates(Heights& h) {
        MainWidget& w = h.w();
        w.mosaicSwitch->setChecked(true);
        w.deformedHeightStates = {QStringList(), QStringList()};
        for (int t = 0; t < 2; ++t) {
            w.mosaicRefTilePaths << h.image(QStringLiteral("ref_%1.tif").arg(t), 32, 32, QImage::Format_Grayscale8, 1);
            stitching::TilePosition at;
            at.col = at.tileIndex = t;
            at.isPresent = true;
            at.tx = 24.0f * float(t);
            w.referenceTilePositions << at;
            w.referenceHeightPaths << h.heightFile(QStringLiteral("r_%1.tif").arg(t), 32, [](double, double) { return 1.0; });
            for (int s = 0; s < 2; ++s)
                w.deformedHeightStates[s] << h.heightFile(QStringLiteral("d%1_%2.tif").arg(s).arg(t), 32,
                                                          [s](double, double) { return 5.0 + s; });
        }
        w.deformedTilePositions = w.referenceTilePositions;
        w.mosaicFinalSize = QSize(56, 32);
        w.syncStateBars();
        w.refreshHeightRefTilesList();
    }

    static void assembleState(Heights& h, int state) {
        h.w().heightTabGroup->button(state + 1)->click();
        h.w().onAssembleHeights();
        // Followed by the maps the folder refused, if any.
        ASSERT_TRUE(h.status().startsWith(QStringLiteral("Heights assembled: 56 x 32 pixels")))
            << "state " << state + 1 << ": " << h.status().toStdString();
    }

    // The height a file of the project holds at its centre; NaN without one.
    static double heightIn(Heights& h, const char* name) {
        std::uint32_t width = 0, height = 0;
        std::vector<float> values;
        QString error;
        const QString path = h.folder + QLatin1Char('/') + QLatin1String(name);
        return readFloatTiff(path, width, height, values, error) ? values[values.size() / 2] : std::nan("");
    }

    static QString colourPng(Heights& h, const QString& name) {
        QImage colour(kImage, kImage, QImage::Format_RGB32);
        colour.fill(qRgb(100, 100, 100));
        colour.setPixel(kImage - 1, kImage - 1, qRgb(255, 0, 0));
        const QString path = h.folder + QLatin1Char('/') + name;
        EXPECT_TRUE(colour.save(path));
        return path;
    }

    // A map of two levels, `low` on its left half and `high` on its right.
    // The heights of `path` read back, raised by `rise`, and written again under its name.
    static void exportAgain(const QString& path, float rise) {
        std::vector<float> values;
        int width = 0, height = 0;
        QString error;
        ASSERT_TRUE(MainWidget::loadHeightImage(path, values, width, height, error)) << error.toStdString();
        for (float& value : values)
            value += rise;
        ASSERT_TRUE(writeFloatTiff(path, width, height, values, error, {})) << error.toStdString();
    }

    static constexpr const char* kHeightsChanged = "Changed since their out-of-plane maps were computed";

    static QString twoLevelFile(Heights& h, const QString& name, int width, int height, float low, float high) {
        std::vector<float> values;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                values.push_back(x < width / 2 ? low : high);
        const QString path = h.folder + QLatin1Char('/') + name;
        QString error;
        EXPECT_TRUE(writeFloatTiff(path, width, height, values, error, {})) << error.toStdString();
        return path;
    }
};

#define HEIGHT_TEST(Suite, Name)               \
    TEST(Suite, Name) {                        \
        MainWidgetHeightsTestAccess::Name();   \
    }                                          \
    void MainWidgetHeightsTestAccess::Name()

HEIGHT_TEST(OutOfPlanePerState, EachStateIsComputedShownAndWrittenUnderItsImageName) {
    Heights h;
    h.setUpTwoStates(kImage);
    MainWidget& w = h.w();
    // Sorted on entry: h1_a is state 1.
    ASSERT_EQ(w.deformedHeightStates.front().size(), 2);
    EXPECT_TRUE(w.deformedHeightStates.front().front().endsWith(QStringLiteral("h1_a.tif")));
    ASSERT_TRUE(w.computeOutOfPlaneButton->isEnabled());
    w.onComputeOutOfPlane();
    EXPECT_TRUE(h.boxes.isEmpty()) << h.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(h.status().section(QStringLiteral(" | Total time: "), 0, 0), QStringLiteral("Computation completed: 2 state(s) processed"));
    EXPECT_TRUE(h.status().contains(QStringLiteral(" | Total time: "))) << "the computation ends with its duration";
    h.expectRise(QStringLiteral("img_a"), 0.5f);
    h.expectRise(QStringLiteral("img_b"), 1.5f);
    // The last state is shown, at grid resolution, and its range is kept for the project.
    EXPECT_EQ(w.shownHeightIndex, 1);
    EXPECT_EQ(w.shownHeightGridWidth, kGrid);
    EXPECT_NEAR(w.heightDisplayMin, 1.5f, 1e-3);
    EXPECT_EQ(w.heightStepLabel->text(), QStringLiteral("State 2/2: h1_b \u2192 img_b"));
    EXPECT_EQ(h.saved().heightCache.size(), 2u);
    EXPECT_FALSE(w.outOfPlaneStale);
    EXPECT_EQ(w.busyCounter, 0);

    // The full map is written when asked for, at the height map's size.
    w.heightSaveFullImageCheck->setChecked(true);
    w.onComputeOutOfPlane();
    std::uint32_t width = 0, height = 0;
    h.readUz(QStringLiteral("img_a"), width, height);
    EXPECT_EQ(width, std::uint32_t(kImage));
}

HEIGHT_TEST(OutOfPlanePerState, AHeightMapAtHalfTheImageSizeGivesTheSameRise) {
    // Displacements and the rigid shift are in image pixels; taken as height
    // pixels they would add 0.2 * 1 + 0.1 * 0.5 to the rise.
    Heights h;
    h.setUpTwoStates(kImage / 2);
    h.w().onComputeOutOfPlane();
    EXPECT_TRUE(h.boxes.isEmpty()) << h.boxes.join(QLatin1Char('\n')).toStdString();
    h.expectRise(QStringLiteral("img_a"), 0.5f);
    h.expectRise(QStringLiteral("img_b"), 1.5f);
}

HEIGHT_TEST(OutOfPlanePerState, AReleasedFieldIsReadBackFromItsFiles) {
    Heights h;
    h.setUpTwoStates(kImage);
    MainWidget& w = h.w();
    const ComputationResult kept = w.results[1];
    QDir().mkpath(h.folder + QLatin1Char('/') + kDisplacementsFolder);
    for (const char* suffix : {"_ux", "_uy"}) {
        QString error;
        const std::vector<float>& field =
            QString::fromLatin1(suffix) == QStringLiteral("_ux") ? kept.displacements->dispX : kept.displacements->dispY;
        ASSERT_TRUE(writeFloatTiff(resultFilePath(h.folder, kDisplacementsFolder, QStringLiteral("img_b"),
                                                  QString::fromLatin1(suffix)),
                                   kGrid, kGrid, field, error, {}));
    }
    w.results[1].displacements = std::make_shared<PixelDisplacementResult>();
    w.onComputeOutOfPlane();
    EXPECT_TRUE(h.boxes.isEmpty()) << h.boxes.join(QLatin1Char('\n')).toStdString();
    h.expectRise(QStringLiteral("img_b"), 1.5f);
}

HEIGHT_TEST(OutOfPlanePerState, StopEndsTheComputationAndWritesNothing) {
    Heights h;
    h.setUpTwoStates(kImage);
    MainWidget& w = h.w();
    // A click on Stop once the work has begun: the computation's first event
    // pass posts it, the next one delivers it.
    QTimer::singleShot(0, &w, [&w] { QTimer::singleShot(0, &w, [&w] { w.onStopComputation(); }); });
    w.onComputeOutOfPlane();
    EXPECT_EQ(h.status(), QStringLiteral("Computation cancelled."));
    EXPECT_FALSE(QFileInfo::exists(h.folder + QLatin1Char('/') + kHeightFolder + QStringLiteral("/img_a_uz.tif")));
    EXPECT_EQ(w.busyCounter, 0);
    EXPECT_TRUE(w.computeOutOfPlaneButton->isEnabled());
    EXPECT_FALSE(w.stopButton->isEnabled());
}

// Abandoned, the save would go on writing beside whatever the window does
// next: a clean-up before a run, an overwrite of the project, a deletion of
// the map would see nothing of it, and the map would stand in the folder
// afterwards.
HEIGHT_TEST(OutOfPlanePerState, AStopDuringASaveLetsTheSaveEndBeforeAnythingElseTouchesTheFolder) {
    Heights h;
    MainWidget& w = h.w();
    w.heightSaveFullImageCheck->setChecked(true);
    // Large enough that its compression outlasts many looks at the Stop flag.
    constexpr int kSide = 3000;
    HeightCacheEntry entry;
    entry.width = entry.height = kSide;
    entry.values.resize(std::size_t(kSide) * kSide);
    for (std::size_t i = 0; i < entry.values.size(); ++i)
        entry.values[i] = float(i % 977) * 0.001f;
    entry.valid = true;
    const QString path = resultFilePath(h.folder, kHeightFolder, QStringLiteral("img_a"), QStringLiteral("_uz"));
    w.loadCancelFlag->store(true);
    const bool saved = w.saveHeightResult(path, entry, kGrid, kGrid, HeightGridPlacement{});
    const bool standing = QFileInfo::exists(path);
    const QStringList beside = QDir(h.folder + QLatin1Char('/') + kHeightFolder).entryList(QDir::Files | QDir::Hidden);
    // Only so that the folder outlives a writer left running.
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_TRUE(saved);
    EXPECT_TRUE(standing);
    EXPECT_EQ(beside, QStringList{QStringLiteral("img_a_uz.tif")});
}

HEIGHT_TEST(OutOfPlanePerTile, EachTileIsComputedFromItsFilesAndWrittenUnderItsName) {
    Heights h;
    MainWidget& w = h.w();
    // One state of two tiles; the intensity tiles are alike, so no rigid shift.
    const QString ref0 = h.image(QStringLiteral("ref_0.tif"), kImage, kImage, QImage::Format_Grayscale8, 7);
    const QString ref1 = h.image(QStringLiteral("ref_1.tif"), kImage, kImage, QImage::Format_Grayscale8, 8);
    const QString def0 = h.image(QStringLiteral("def_0.tif"), kImage, kImage, QImage::Format_Grayscale8, 7);
    const QString def1 = h.image(QStringLiteral("def_1.tif"), kImage, kImage, QImage::Format_Grayscale8, 8);
    w.mosaicSwitch->setChecked(true);
    w.perTileMode = true;
    w.mosaicRefTilePaths = {ref0, ref1};
    w.mosaicDefTilePaths = {QStringList{def0, def1}};
    w.windowSizeXSpin->setValue(21);
    w.windowSizeYSpin->setValue(21);
    // Only def_0 was correlated: def_1 forms no pair. The fields lie on the controls' grid, having no record of
    // their own.
    QDir().mkpath(h.folder + QLatin1Char('/') + kDisplacementsFolder);
    constexpr int grid = kControlsGrid;
    const std::vector<float> ux(size_t(grid) * grid, 2.0f), uy(size_t(grid) * grid, 1.0f);
    QString error;
    ASSERT_TRUE(writeFloatTiff(resultFilePath(h.folder, kDisplacementsFolder, QStringLiteral("def_0"),
                                              QStringLiteral("_ux")), grid, grid, ux, error, {}));
    ASSERT_TRUE(writeFloatTiff(resultFilePath(h.folder, kDisplacementsFolder, QStringLiteral("def_0"),
                                              QStringLiteral("_uy")), grid, grid, uy, error, {}));
    ASSERT_TRUE(writeFloatTiff(resultFilePath(h.folder, kDisplacementsFolder, QStringLiteral("def_1"),
                                              QStringLiteral("_ux")), grid, grid, ux, error, {}));
    raisedHeightTiles(h);
    w.heightSaveFullImageCheck->setChecked(true);
    w.onComputeOutOfPlane();
    EXPECT_TRUE(h.boxes.isEmpty()) << h.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(h.status().section(QStringLiteral(" | Total time: "), 0, 0), QStringLiteral("Batch height computation completed: 1/1 tiles"));
    EXPECT_TRUE(h.status().contains(QStringLiteral(" | Total time: ")));
    std::uint32_t width = 0, height = 0;
    const std::vector<float> uz = h.readUz(QStringLiteral("def_0"), width, height);
    ASSERT_EQ(width, std::uint32_t(kImage));
    // The grid starts at half a window plus the search margin: its middle is well inside.
    for (int y = 24; y < 40; ++y)
        for (int x = 24; x < 40; ++x)
            ASSERT_NEAR(uz[size_t(y) * kImage + x], 0.25f, 1e-3) << x << "," << y;
    EXPECT_FALSE(QFileInfo::exists(resultFilePath(h.folder, kHeightFolder, QStringLiteral("def_1"),
                                                  QStringLiteral("_uz"))));
    EXPECT_EQ(w.heightBatchNames, QStringList{QStringLiteral("def_0")});
    EXPECT_EQ(w.currentHeightTileIndex, 0);

    // A state whose height tile count differs from the reference's is skipped, said once.
    w.deformedHeightStates = {QStringList{w.deformedHeightStates.front().front()}};
    w.onComputeOutOfPlane();
    ASSERT_EQ(h.boxes.size(), 2);
    EXPECT_EQ(h.boxes[0], QStringLiteral("Warning: State 1: height tiles count (1) != ref tiles count (2). Skipping."));
    EXPECT_TRUE(h.boxes[1].startsWith(QStringLiteral("Error: No valid tile pairs found.")));
}

// A tile's field read back without its grid record lies on the controls' grid or is not used: a guessed grid
// would place every value elsewhere on the tile.
// A tile's displacements were read by their path: a link at a field's name gave the motion it leads to as the tile's.
HEIGHT_TEST(OutOfPlanePerTile, ATileIsComputedOnlyFromDisplacementsOfOursNeverThroughALink) {
    Heights h;
    MainWidget& w = h.w();
    twoTilePairs(h, kControlsGrid, false);
    const testing::TempDir elsewhere("tavro_heights_elsewhere");
    const QString outside = QString::fromStdString(elsewhere.file("other_ux.tif").string());
    QString error;
    ASSERT_TRUE(writeFloatTiff(outside, kControlsGrid, kControlsGrid,
                               std::vector<float>(size_t(kControlsGrid) * kControlsGrid, 5.0f), error, {}));
    const QString ux = resultFilePath(h.folder, kDisplacementsFolder, QStringLiteral("def_1"), QStringLiteral("_ux"));
    ASSERT_TRUE(QFile::remove(ux));
    ASSERT_TRUE(QFile::link(outside, ux));
    w.refreshHeightRefTilesList();
    w.refreshHeightDefTilesList();
    w.onComputeOutOfPlane();
    EXPECT_TRUE(uzOnDisk(h, "def_0"));
    EXPECT_FALSE(uzOnDisk(h, "def_1")) << "the field the link leads to was taken for the tile's motion";
    EXPECT_FALSE(w.heightBatchNames.contains(QStringLiteral("def_1")));
}

HEIGHT_TEST(OutOfPlanePerTile, ATileFieldOffTheControlsGridIsRefusedWithoutAGridRecord) {
    Heights h;
    twoTilePairs(h, 2 * kControlsGrid, false);
    h.w().onComputeOutOfPlane();
    EXPECT_EQ(h.status().section(QStringLiteral(" | Total time: "), 0, 0),
              QStringLiteral("Batch height computation completed: 1 of 2 tile pair(s) processed, 1 failed (no grid is "
                             "known for the displacements in def_1)"));
    ASSERT_EQ(h.boxes.size(), 1) << h.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(h.boxes[0], QStringLiteral("Out-of-plane: Out-of-plane displacement not computed for 1 tile pair(s):\n"
                                         "def_1: the project file holds no grid record for it, and its field "
                                         "(16\u00d716 points) is not on the grid of the current spacing (8\u00d78 "
                                         "points)"));
    EXPECT_TRUE(uzOnDisk(h, "def_0"));
    EXPECT_FALSE(uzOnDisk(h, "def_1"));
}

// Height tiles pair with the intensity tiles by row: a height tile moved or removed leaves every tile from its
// row on with other heights, and a map computed from the former ones, listed or read back from the folder after
// a reopening, would be shown as the rise of the new pairing.
HEIGHT_TEST(OutOfPlanePerTile, MapsOfPairsWhoseHeightTilesMovedOrWentLeaveThePageAndTheFolder) {
    Heights h;
    MainWidget& w = h.w();
    twoTilePairs(h, kControlsGrid, false);

    computeBothTileMaps(h, "computed");
    selectOnly(w.heightRefTiles.list, 0);
    w.onMoveDownHeightRefTile();
    EXPECT_TRUE(w.heightBatchNames.isEmpty());
    EXPECT_FALSE(w.heightResultShown);
    EXPECT_FALSE(uzOnDisk(h, "def_0"));
    EXPECT_FALSE(uzOnDisk(h, "def_1"));

    computeBothTileMaps(h, "after the reference tiles swapped");
    selectOnly(w.heightDefTiles.list, 1);
    w.onMoveUpHeightDefTile();
    EXPECT_TRUE(w.heightBatchNames.isEmpty());
    EXPECT_FALSE(uzOnDisk(h, "def_0"));
    EXPECT_FALSE(uzOnDisk(h, "def_1"));

    // A tile before the one removed keeps its heights, and its map.
    computeBothTileMaps(h, "after the deformed tiles swapped");
    selectOnly(w.heightDefTiles.list, 1);
    w.onRemoveHeightDefTiles();
    EXPECT_TRUE(uzOnDisk(h, "def_0"));
    EXPECT_FALSE(uzOnDisk(h, "def_1"));

    raisedHeightTiles(h);
    computeBothTileMaps(h, "with the deformed tile back");
    selectOnly(w.heightRefTiles.list, 1);
    w.onRemoveHeightRefTiles();
    EXPECT_EQ(w.heightBatchNames, QStringList{QStringLiteral("def_0")});
    EXPECT_TRUE(uzOnDisk(h, "def_0"));
    EXPECT_FALSE(uzOnDisk(h, "def_1"));
    w.onClearHeightRefTiles();
    EXPECT_TRUE(w.heightBatchNames.isEmpty());
    EXPECT_FALSE(w.heightResultShown);
    EXPECT_FALSE(uzOnDisk(h, "def_0"));
    EXPECT_TRUE(h.boxes.isEmpty()) << h.boxes.join(QLatin1Char('\n')).toStdString();

    // Clearing a state's height tiles asks before its maps go, as for a stitched state's map.
    raisedHeightTiles(h);
    computeBothTileMaps(h, "with every height tile back");
    w.onClearHeightDefTiles();
    ASSERT_EQ(h.boxes.size(), 1);
    EXPECT_TRUE(h.boxes[0].contains(QStringLiteral("delete the out-of-plane map"))) << h.boxes[0].toStdString();
    EXPECT_TRUE(w.heightBatchNames.isEmpty());
    EXPECT_FALSE(uzOnDisk(h, "def_0"));
    EXPECT_FALSE(uzOnDisk(h, "def_1"));
}

// The height tiles stay in their rows when the intensity tiles move: both intensity lists moved alike put each
// pair back together in another row, where the map computed from its former row's heights would pass for its rise.
HEIGHT_TEST(OutOfPlanePerTile, MapsOfTilesMovedOffTheRowOfTheirHeightTilesLeaveThePageAndTheFolder) {
    Heights h;
    MainWidget& w = h.w();
    twoTilePairs(h, kControlsGrid, false);
    MainWidget::fillTileNames(w.mosaicRefTileList, w.mosaicRefTilePaths);
    w.refreshMosaicDefTilesList();

    computeBothTileMaps(h, "computed", true);
    selectOnly(w.mosaicRefTileList, 0);
    w.onMoveDownMosaicRefTile();
    selectOnly(w.mosaicDefTileList, 0);
    w.onMoveDownMosaicDefTile();
    EXPECT_TRUE(w.heightBatchNames.isEmpty());
    EXPECT_FALSE(w.heightResultShown);
    EXPECT_FALSE(uzOnDisk(h, "def_0"));
    EXPECT_FALSE(uzOnDisk(h, "def_1"));

    // A tile before the one removed keeps its row, its heights and its map.
    computeBothTileMaps(h, "after both lists moved", true);
    selectOnly(w.mosaicRefTileList, 1);
    w.onRemoveMosaicRefTiles();
    EXPECT_EQ(w.heightBatchNames, QStringList{QStringLiteral("def_1")});
    EXPECT_TRUE(uzOnDisk(h, "def_1"));
    EXPECT_FALSE(uzOnDisk(h, "def_0"));

    // def_0 takes def_1's row and heights; def_1, taken out, could come back in any row.
    selectOnly(w.mosaicDefTileList, 0);
    w.onRemoveMosaicDefTiles();
    EXPECT_TRUE(w.heightBatchNames.isEmpty());
    EXPECT_FALSE(uzOnDisk(h, "def_1"));
    EXPECT_TRUE(h.boxes.filter(QStringLiteral("could not be deleted")).isEmpty())
        << h.boxes.join(QLatin1Char('\n')).toStdString();
}

// Stitch & Correlate sets the per-tile maps aside, to be read back from their files when Per-Tile DIC is chosen
// again: tiles moved meanwhile pair each map with the heights of another row just as they do in Per-Tile DIC.
HEIGHT_TEST(OutOfPlanePerTile, TileMapsSetAsideForStitchingGoWithTheRowsTheirHeightsLeft) {
    Heights h;
    MainWidget& w = h.w();
    twoTilePairs(h, kControlsGrid, false);
    MainWidget::fillTileNames(w.mosaicRefTileList, w.mosaicRefTilePaths);
    w.refreshMosaicDefTilesList();
    const auto perTileAgain = [&](const char* step) {
        w.onBatchTileModeToggled(true);
        EXPECT_TRUE(w.heightBatchNames.isEmpty()) << step << ": " << w.heightBatchNames.join(',').toStdString();
        EXPECT_FALSE(w.heightResultShown) << step;
        EXPECT_FALSE(uzOnDisk(h, "def_0")) << step;
        EXPECT_FALSE(uzOnDisk(h, "def_1")) << step;
    };

    computeBothTileMaps(h, "computed", true);
    w.onBatchTileModeToggled(false);
    selectOnly(w.mosaicRefTileList, 0);
    w.onMoveDownMosaicRefTile();
    selectOnly(w.mosaicDefTileList, 0);
    w.onMoveDownMosaicDefTile();
    perTileAgain("both intensity lists moved alike");

    computeBothTileMaps(h, "after both lists moved", true);
    w.onBatchTileModeToggled(false);
    selectOnly(w.heightRefTiles.list, 0);
    w.onMoveDownHeightRefTile();
    perTileAgain("a reference height tile moved");

    computeBothTileMaps(h, "after the height tiles moved", true);
    w.onBatchTileModeToggled(false);
    selectOnly(w.heightRefTiles.list, 0);
    w.onRemoveHeightRefTiles();
    perTileAgain("a reference height tile removed");
    EXPECT_TRUE(h.boxes.filter(QStringLiteral("could not be deleted")).isEmpty())
        << h.boxes.join(QLatin1Char('\n')).toStdString();
}

// Dropped tiles sort in among the others as chosen ones do: a tile sorted in before def_1 takes its row, and a
// reference tile dropped before ref_1 then brings the pair back together a row lower, beside other heights.
HEIGHT_TEST(OutOfPlanePerTile, MapsOfTilesADropMovesOffTheRowOfTheirHeightTilesLeaveThePageAndTheFolder) {
    Heights h;
    MainWidget& w = h.w();
    twoTilePairs(h, kControlsGrid, false);
    w.show();
    w.singleImagePage->hide();
    w.mosaicPage->show();
    MainWidget::fillTileNames(w.mosaicRefTileList, w.mosaicRefTilePaths);
    w.refreshMosaicDefTilesList();
    computeBothTileMaps(h, "computed");

    w.mosaicRefTilesBlock->hide();
    w.mosaicDefTilesBlock->show();
    drop(w, {h.image(QStringLiteral("def_00.tif"), kImage, kImage, QImage::Format_Grayscale8, 9)});
    ASSERT_EQ(w.mosaicDefTilePaths.front().size(), 3);
    w.mosaicDefTilesBlock->hide();
    w.mosaicRefTilesBlock->show();
    drop(w, {h.image(QStringLiteral("ref_00.tif"), kImage, kImage, QImage::Format_Grayscale8, 9)});
    ASSERT_EQ(w.mosaicRefTilePaths.size(), 3);
    EXPECT_EQ(w.heightBatchNames, QStringList{QStringLiteral("def_0")});
    EXPECT_TRUE(uzOnDisk(h, "def_0"));
    EXPECT_FALSE(uzOnDisk(h, "def_1"));
    EXPECT_TRUE(h.boxes.isEmpty()) << h.boxes.join(QLatin1Char('\n')).toStdString();
}

// The displacement pages stay on the state they showed when an earlier one goes; the 3D Maps page does the same,
// rather than move on to the state that took its number, or to none.
HEIGHT_TEST(OutOfPlanePerTile, TheTileMapShownStaysWithItsStateWhenAnEarlierStateIsDeleted) {
    Heights h;
    MainWidget& w = h.w();
    twoTilePairs(h, kControlsGrid, false);
    // A second state, e_0 and e_1, of the same pairs: its own fields and the same heights.
    QStringList second;
    for (int t = 0; t < 2; ++t) {
        second << h.image(QStringLiteral("e_%1.tif").arg(t), kImage, kImage, QImage::Format_Grayscale8,
                          std::uint32_t(7 + t));
        for (const char* suffix : {"_ux", "_uy"})
            ASSERT_TRUE(QFile::copy(resultFilePath(h.folder, kDisplacementsFolder, QStringLiteral("def_%1").arg(t),
                                                   QString::fromLatin1(suffix)),
                                    resultFilePath(h.folder, kDisplacementsFolder, QStringLiteral("e_%1").arg(t),
                                                   QString::fromLatin1(suffix))));
    }
    w.mosaicDefTilePaths.append(second);
    w.deformedHeightStates.append(w.deformedHeightStates.front());
    w.syncStateBars();
    w.refreshHeightRefTilesList();
    w.refreshHeightDefTilesList();
    w.onComputeOutOfPlane();
    ASSERT_EQ(w.heightBatchNames.size(), 4) << w.heightBatchNames.join(',').toStdString();
    w.onHeightSliderChanged(1);
    w.onHeightTileSliderChanged(1);
    ASSERT_TRUE(w.heightResultShown);
    ASSERT_EQ(w.heightBatchName(w.shownHeightIndex), QStringLiteral("e_1"));

    w.currentMosaicDefState = 0;
    w.onDeleteMosaicDefState();
    ASSERT_EQ(w.mosaicDefTilePaths.size(), 1);
    EXPECT_EQ(w.currentHeightBatchState, 0);
    EXPECT_TRUE(w.heightResultShown) << h.status().toStdString();
    EXPECT_EQ(w.heightBatchName(w.shownHeightIndex), QStringLiteral("e_1"));
    EXPECT_EQ(w.currentHeightTileIndex, 1);
}

// A zero shift in place of the one the registration could not find would be a guess.
HEIGHT_TEST(OutOfPlanePerTile, APairTheRegistrationRejectsIsCountedAsFailed) {
    Heights h;
    twoTilePairs(h, kControlsGrid, true);
    h.w().onComputeOutOfPlane();
    EXPECT_TRUE(h.boxes.isEmpty()) << h.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(h.status().section(QStringLiteral(" | Total time: "), 0, 0),
              QStringLiteral("Batch height computation completed: 1 of 2 tile pair(s) processed, 1 failed (the rigid "
                             "registration found no common shift in def_1)"));
    EXPECT_TRUE(uzOnDisk(h, "def_0"));
    EXPECT_FALSE(uzOnDisk(h, "def_1"));
}

// Tiles cut to x 8..63 are correlated on 56 px: the controls' grid of the cut has 6 columns from x = 16 there,
// which is x = 24 on the tile and its height maps. A rise climbing 0.05 per pixel tells the two apart by 0.4.
HEIGHT_TEST(OutOfPlanePerTile, ACutTileFieldWithoutGridRecordLiesOnTheControlsGridOfTheCut) {
    Heights h;
    MainWidget& w = h.w();
    twoTilePairs(h, kControlsGrid, false);
    w.tileCrop = QRect(8, 0, kImage - 8, kImage);
    constexpr int columns = 6;
    for (const auto& [suffix, value] : {std::pair{"_ux", 2.0f}, std::pair{"_uy", 1.0f}}) {
        QString error;
        ASSERT_TRUE(writeFloatTiff(resultFilePath(h.folder, kDisplacementsFolder, QStringLiteral("def_0"),
                                                  QString::fromLatin1(suffix)),
                                   columns, kControlsGrid,
                                   std::vector<float>(size_t(columns) * kControlsGrid, value), error, {}))
            << error.toStdString();
    }
    QFile::remove(resultFilePath(h.folder, kDisplacementsFolder, QStringLiteral("def_1"), QStringLiteral("_ux")));
    const Surface flat = [](double, double) { return 0.0; };
    const Surface climbing = [](double x, double) { return 0.05 * x; };
    w.referenceHeightPaths = {h.heightFile(QStringLiteral("r0.tif"), kImage, flat),
                              h.heightFile(QStringLiteral("r1.tif"), kImage, flat)};
    w.deformedHeightStates = {QStringList{h.heightFile(QStringLiteral("d0.tif"), kImage, climbing),
                                          h.heightFile(QStringLiteral("d1.tif"), kImage, climbing)}};
    w.onComputeOutOfPlane();
    EXPECT_TRUE(h.boxes.isEmpty()) << h.boxes.join(QLatin1Char('\n')).toStdString();
    std::uint32_t width = 0, height = 0;
    const std::vector<float> uz = h.readUz(QStringLiteral("def_0"), width, height);
    ASSERT_EQ(width, std::uint32_t(columns));
    ASSERT_EQ(height, std::uint32_t(kControlsGrid));
    // The map is of the deformed frame: over a flat h0, a point's rise is h1's where it stands.
    for (std::uint32_t i = 0; i < width; ++i)
        EXPECT_NEAR(uz[3 * width + i], 0.05 * (24 + kStep * i), 1e-3) << "grid column " << i;
}

HEIGHT_TEST(OutOfPlanePerState, AResultWithoutGridRecordUsesItsOwnGridOrIsRefused) {
    Heights h;
    h.setUpTwoStates(kImage);
    MainWidget& w = h.w();
    // As a project file without the record reads it back.
    w.results[1].geometry = ResultGeometry();
    // The 32 px that window 21 and search 6 leave hold 4 points a side at step 8, not the field's 16.
    w.windowSizeXSpin->setValue(21);
    w.windowSizeYSpin->setValue(21);
    w.spacingXSpin->setValue(8);
    w.spacingYSpin->setValue(8);
    w.onComputeOutOfPlane();
    ASSERT_EQ(h.boxes.size(), 1) << h.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(h.boxes[0], QStringLiteral("Error: Out-of-plane displacement not computed for state 2:\nimg_b: the "
                                         "project file holds no grid record for it, and its field (16\u00d716 "
                                         "points) is not on the grid of the current spacing (4\u00d74 points)"));
    EXPECT_FALSE(uzOnDisk(h, "img_b"));
    h.expectRise(QStringLiteral("img_a"), 0.5f);

    // At step 2 the controls' grid is the field's own: the map is computed on it.
    h.boxes.clear();
    w.spacingXSpin->setValue(2);
    w.spacingYSpin->setValue(2);
    w.onComputeOutOfPlane();
    EXPECT_TRUE(h.boxes.isEmpty()) << h.boxes.join(QLatin1Char('\n')).toStdString();
    h.expectRise(QStringLiteral("img_b"), 1.5f);
}

HEIGHT_TEST(HeightInputs, DuplicateNamesAreIgnoredAndStatesRenumberWhenOneIsDeleted) {
    Heights h;
    MainWidget& w = h.w();
    w.mosaicSwitch->setChecked(true);
    QDir().mkpath(h.folder + QStringLiteral("/other"));
    const Surface flat = [](double, double) { return 0.0; };
    const QString b = h.heightFile(QStringLiteral("b.tif"), 4, flat);
    const QString a = h.heightFile(QStringLiteral("a.tif"), 4, flat);
    const QString otherA = h.folder + QStringLiteral("/other/a.tif");
    ASSERT_TRUE(QFile::copy(a, otherA));
    h.chosen = {b, otherA, a};
    w.onAddHeightRefTiles();
    // The full paths sort ".../heights/a.tif" before ".../other/a.tif".
    EXPECT_EQ(w.referenceHeightPaths, (QStringList{a, b}));
    EXPECT_EQ(h.boxes, QStringList{QStringLiteral("Tiles ignored: The following height tiles were ignored because "
                                                  "their name already exists:\na.tif")});
    EXPECT_EQ(h.status(), QStringLiteral("2 height tile(s) (reference) added"));
    EXPECT_EQ(w.heightRefTiles.list->count(), 2);
    EXPECT_EQ(w.heightRefTiles.countLabel->text(), QStringLiteral("2 tiles"));

    // Deleting the only state does nothing; deleting state 2 of 3 renumbers state 3.
    w.onDeleteHeightDefState();
    EXPECT_EQ(w.deformedHeightStates.size(), 1);
    w.onAddHeightDefState();
    w.onAddHeightDefState();
    h.chosen = {b};
    w.onAddHeightDefTiles();
    ASSERT_EQ(w.deformedHeightStates.size(), 3);
    w.onHeightTabChanged(2);
    w.onDeleteHeightDefState();
    ASSERT_EQ(w.heightStateButtons.size(), 2);
    EXPECT_EQ(w.heightStateButtons[1]->text(), QStringLiteral("Deformed 2"));
    EXPECT_EQ(w.heightTabGroup->id(w.heightStateButtons[1]), 2);
    EXPECT_EQ(w.deformedHeightStates[1], QStringList{b});
    EXPECT_EQ(h.saved().heightFields->deformedStates.size(), 2);

    // Moves need exactly one selected row with a neighbour that way.
    w.onHeightTabChanged(0);
    w.heightRefTiles.list->item(0)->setSelected(true);
    w.onMoveUpHeightRefTile();
    EXPECT_EQ(w.referenceHeightPaths.front(), a);
    w.outOfPlaneStale = false;
    w.onMoveDownHeightRefTile();
    EXPECT_EQ(w.referenceHeightPaths, (QStringList{b, a}));
    EXPECT_TRUE(w.outOfPlaneStale) << "tiles are assembled by their row";
}

HEIGHT_TEST(HeightInputs, SummaryNamesWhatIsMissing) {
    Heights h;
    MainWidget& w = h.w();
    h.addDeformed({h.image(QStringLiteral("i1.tif"), 16, 16, QImage::Format_Grayscale8, 1),
                   h.image(QStringLiteral("i2.tif"), 16, 16, QImage::Format_Grayscale8, 2),
                   h.image(QStringLiteral("i3.tif"), 16, 16, QImage::Format_Grayscale8, 3)});
    const Surface flat = [](double, double) { return 0.0; };
    h.chosen = {h.heightFile(QStringLiteral("d1.tif"), 4, flat), h.heightFile(QStringLiteral("d2.tif"), 4, flat)};
    w.onAddHeightDefTiles();
    EXPECT_EQ(w.heightSummaryLabel->text(), QStringLiteral("2/4 height maps \u2014 missing reference, 1 deformed"));
    EXPECT_EQ(w.heightFileCountLabel->text(), QStringLiteral("2 files"));
    EXPECT_FALSE(w.computeOutOfPlaneButton->isEnabled());
}

HEIGHT_TEST(HeightMaps, AFailedH1LeavesBothMapsAsTheyWere) {
    Heights h;
    MainWidget& w = h.w();
    const Surface flat = [](double, double) { return 1.0; };
    w.referenceHeightPaths = {h.heightFile(QStringLiteral("h0.tif"), 8, flat)};
    w.deformedHeightStates = {QStringList{h.heightFile(QStringLiteral("h1.tif"), 8, flat)}};
    w.onAssembleHeights();
    ASSERT_EQ(w.heightMapWidth, 8);
    EXPECT_EQ(h.status(), QStringLiteral("Heights loaded: 8 x 8 pixels"));
    EXPECT_TRUE(QFileInfo::exists(h.folder + QStringLiteral("/mosaic_height_deformed_001.tif")));

    // A new, larger h0 with an h1 that cannot be read: the old pair stays whole.
    w.referenceHeightPaths = {h.heightFile(QStringLiteral("big.tif"), 16, flat)};
    w.deformedHeightStates = {QStringList{h.folder + QStringLiteral("/missing.tif")}};
    w.onAssembleHeights();
    EXPECT_EQ(h.status(), QStringLiteral("Loading error"));
    EXPECT_EQ(w.heightMapWidth, 8);
    EXPECT_EQ(w.heightH0.size(), 64u);
    EXPECT_EQ(w.heightH1.size(), 64u);
    EXPECT_EQ(w.busyCounter, 0);
}

HEIGHT_TEST(HeightMaps, StatesWithoutAFileNameAreNamedByNumber) {
    Heights h;
    MainWidget& w = h.w();
    w.deformedImages.emplace_back();
    EXPECT_EQ(w.heightStateBaseName(0), QStringLiteral("state_001"));
    EXPECT_EQ(w.heightStateBaseName(4), QStringLiteral("state_005"));
}

// A height file listed past the last image pairs with none and has no map, though its number is a name an image
// may have: the map of an image called state_003 is that image's, not the third file's.
HEIGHT_TEST(HeightMaps, AHeightFileWithoutAnImageShowsNoImagesMapNamedLikeItsNumber) {
    Heights h;
    MainWidget& w = h.w();
    h.loadReference(h.image(QStringLiteral("reference.tif"), kImage, kImage, QImage::Format_Grayscale8, 1));
    h.addDeformed({h.image(QStringLiteral("state_003.tif"), kImage, kImage, QImage::Format_Grayscale8, 2),
                   h.image(QStringLiteral("img_b.tif"), kImage, kImage, QImage::Format_Grayscale8, 3)});
    w.results = {Heights::uniformResult(1.0f, 0.0f, 0.0f, 0.0f), Heights::uniformResult(2.0f, 0.0f, 0.0f, 0.0f)};
    w.shownDisplacements = w.results[0].displacements;
    w.shownResultGeometry = w.results[0].geometry;
    h.chosen = {h.heightFile(QStringLiteral("h0.tif"), kImage, [](double, double) { return 0.0; })};
    w.onAddHeightRefTiles();
    h.chosen.clear();
    for (int i = 0; i < 3; ++i)
        h.chosen << h.heightFile(QStringLiteral("h1_%1.tif").arg(QChar('a' + i)), kImage,
                                 [i](double, double) { return 0.5 + i; });
    w.onAddHeightDefTiles();
    ASSERT_EQ(w.deformedHeightStates.front().size(), 3);
    w.onComputeOutOfPlane();
    ASSERT_TRUE(QFileInfo::exists(resultFilePath(h.folder, kHeightFolder, QStringLiteral("state_003"),
                                                 QStringLiteral("_uz"))));

    EXPECT_TRUE(std::isnan(shownRise(w, 2))) << "the third file has no image, and no map";
    EXPECT_NEAR(shownRise(w, 0), 0.5, 1e-3);
    std::unique_ptr<MainWidget> again = h.reopen();
    EXPECT_NE(again->shownHeightIndex, 2) << "reopened, the map shown is an image's";
    EXPECT_TRUE(std::isnan(shownRise(*again, 2)));
}

HEIGHT_TEST(HeightResults, StatesAreShownFromTheCacheWithTheirEditedRangeOrReadFromTheirFile) {
    Heights h;
    h.setUpTwoStates(kImage);
    MainWidget& w = h.w();
    w.onComputeOutOfPlane();
    ASSERT_EQ(w.shownHeightIndex, 1);
    w.onHeightHistogramRangeEdited(1.0f, 2.0f);
    w.onHeightSliderChanged(0);
    EXPECT_EQ(w.shownHeightIndex, 0);
    EXPECT_NEAR(w.heightDisplayMin, 0.5f, 1e-3);
    w.onHeightSliderChanged(1);
    EXPECT_EQ(w.heightDisplayMin, 1.0f);
    EXPECT_EQ(w.heightDisplayMax, 2.0f);
    EXPECT_EQ(w.heightRangeLabel->text(), QStringLiteral("Min : 1.0000   Max : 2.0000"));
    const std::optional<ImageViewWidget::InspectValue> value = w.heightInspectValue(QPoint(5, 6));
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->label.startsWith(QStringLiteral("w(5, 6) = 1.5"))) << value->label.toStdString();

    // Without the cache the state is read from its file, at the file's size.
    w.heightResultCache.clear();
    w.onHeightSliderChanged(0);
    EXPECT_EQ(w.shownHeightIndex, 0);
    EXPECT_EQ(w.shownHeightWidth, kGrid);
    EXPECT_NEAR(w.heightAutoMin, 0.5f, 1e-3);
    w.heightSlider->setValue(0);
    QFile::remove(resultFilePath(h.folder, kHeightFolder, QStringLiteral("img_b"), QStringLiteral("_uz")));
    w.heightSlider->setValue(1);
    EXPECT_EQ(h.status(), QStringLiteral("Result not available for state 2"));
    EXPECT_EQ(w.shownHeightIndex, 0);
    EXPECT_EQ(w.heightSlider->value(), 0) << "the slider stays with the map and caption of state 1";
    EXPECT_TRUE(w.heightStepLabel->text().startsWith(QStringLiteral("State 1 / 2")))
        << w.heightStepLabel->text().toStdString();
}

// A state's map was read back by its path: a link at its name showed the map it leads to as the state's.
HEIGHT_TEST(HeightResults, AMapIsReadBackOnlyFromAFileOfOursNeverThroughALink) {
    Heights h;
    h.setUpTwoStates(kImage);
    MainWidget& w = h.w();
    w.onComputeOutOfPlane();
    const testing::TempDir elsewhere("tavro_heights_elsewhere");
    const QString outside = QString::fromStdString(elsewhere.file("other_uz.tif").string());
    QString error;
    ASSERT_TRUE(writeFloatTiff(outside, kGrid, kGrid, std::vector<float>(kGrid * kGrid, 7.0f), error, {}));
    const QString second = resultFilePath(h.folder, kHeightFolder, QStringLiteral("img_b"), QStringLiteral("_uz"));
    ASSERT_TRUE(QFile::remove(second));
    ASSERT_TRUE(QFile::link(outside, second));
    w.heightResultCache.clear();
    w.heightSlider->setValue(0);
    ASSERT_EQ(w.shownHeightIndex, 0);
    w.heightSlider->setValue(1);
    EXPECT_EQ(h.status(), QStringLiteral("Result not available for state 2"));
    EXPECT_EQ(w.shownHeightIndex, 0) << "the map the link leads to would be shown as state 2's";
}

// A map is current only for the inputs it was computed from: after a change
// it waits to be computed again, in a reopened project too, and a run that
// cannot compute a state leaves it no map of the inputs replaced. A map is
// numbered by its image: held for the second image alone, it is a map held
// all the same, or it reopens as the rise of the new reference.
HEIGHT_TEST(HeightResults, MapsOfFormerInputsNeverPassForCurrentOnes) {
    for (const bool laterImageOnly : {false, true}) {
        SCOPED_TRACE(laterImageOnly ? "a map held for the second image alone" : "both maps held");
        Heights h;
        h.setUpTwoStates(kImage);
        MainWidget& w = h.w();
        w.onComputeOutOfPlane();
        ASSERT_TRUE(uzOnDisk(h, "img_a") && uzOnDisk(h, "img_b"));
        if (laterImageOnly) {
            ASSERT_TRUE(w.deformedHeightStates.front().front().endsWith(QStringLiteral("h1_a.tif")));
            w.heightDefFileList->clearSelection();
            w.heightDefFileList->item(0)->setSelected(true);
            w.onRemoveHeightClassicDefTiles();
            ASSERT_FALSE(uzOnDisk(h, "img_a"));
            ASSERT_TRUE(uzOnDisk(h, "img_b"));
        } else {
            EXPECT_FALSE(h.saved().heightFields->resultsOutOfDate);
            EXPECT_FALSE(h.reopen()->outOfPlaneStale);
        }

        h.chosen = {twoLevelFile(h, QStringLiteral("other.tif"), 40, 24, -2.5f, 7.25f)};
        w.onAddHeightRefTiles();
        ASSERT_TRUE(w.referenceHeightPaths.front().endsWith(QStringLiteral("other.tif")));
        ASSERT_TRUE(w.outOfPlaneStale);
        w.saveParametersToProject();
        EXPECT_TRUE(h.saved().heightFields->resultsOutOfDate);
        EXPECT_TRUE(h.reopen()->outOfPlaneStale) << "the maps on disk were computed from the former reference";
        if (laterImageOnly)
            continue;

        // The new reference is of another size than the deformed maps: no state can be computed.
        h.boxes.clear();
        w.onComputeOutOfPlane();
        EXPECT_FALSE(h.boxes.isEmpty()) << "each state says why it was not computed";
        EXPECT_FALSE(uzOnDisk(h, "img_a"));
        EXPECT_FALSE(uzOnDisk(h, "img_b"));
        EXPECT_TRUE(std::isnan(shownRise(w, 0)));
        EXPECT_TRUE(std::isnan(shownRise(w, 1)));
    }
}

// A run that cannot compute a state deletes the map it had; when the folder keeps that map, the run has not made
// the maps current, or the project saved after it reopens the former map as the state's rise.
HEIGHT_TEST(HeightResults, AFormerMapTheFolderKeepsLeavesTheMapsOutOfDate) {
    const auto keepInTheFolder = [](Heights& h, const char* base) {
        const QString map = resultFilePath(h.folder, kHeightFolder, QString::fromLatin1(base), QStringLiteral("_uz"));
        ASSERT_TRUE(QFile::remove(map));
        ASSERT_TRUE(QDir().mkpath(map));
    };
    const auto expectOutOfDate = [](Heights& h, const char* base) {
        MainWidget& w = h.w();
        EXPECT_FALSE(h.boxes.filter(QStringLiteral("could not be deleted")).filter(QString::fromLatin1(base)).isEmpty())
            << h.boxes.join(QStringLiteral(" | ")).toStdString();
        EXPECT_TRUE(w.outOfPlaneStale);
        w.saveParametersToProject();
        EXPECT_TRUE(h.saved().heightFields->resultsOutOfDate);
        EXPECT_TRUE(h.reopen()->outOfPlaneStale) << "reopened, the map left passes for the current one";
    };
    {
        SCOPED_TRACE("a map per image");
        Heights h;
        h.setUpTwoStates(kImage);
        MainWidget& w = h.w();
        w.onComputeOutOfPlane();
        ASSERT_TRUE(uzOnDisk(h, "img_a") && uzOnDisk(h, "img_b"));
        ASSERT_NO_FATAL_FAILURE(keepInTheFolder(h, "img_b"));
        // The second image's displacements are gone: its state cannot be computed again.
        w.results[1].displacements.reset();
        w.outOfPlaneStale = true;
        h.boxes.clear();
        w.onComputeOutOfPlane();
        ASSERT_TRUE(uzOnDisk(h, "img_a"));
        expectOutOfDate(h, "img_b");
    }
    {
        SCOPED_TRACE("a map per tile");
        Heights h;
        MainWidget& w = h.w();
        twoTilePairs(h, kControlsGrid, false);
        computeBothTileMaps(h, "computed");
        ASSERT_NO_FATAL_FAILURE(keepInTheFolder(h, "def_1"));
        // The second pair's height tile no longer reads: the pair cannot be computed again.
        QFile tile(w.deformedHeightStates.front()[1]);
        ASSERT_TRUE(tile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        tile.write("not heights");
        tile.close();
        w.outOfPlaneStale = true;
        h.boxes.clear();
        w.onComputeOutOfPlane();
        ASSERT_TRUE(uzOnDisk(h, "def_0"));
        expectOutOfDate(h, "def_1");
    }
}

// The maps of ours that a run could neither replace nor delete stay in the folder and are read back on reopening:
// the project must say they are out of date, whether the run wrote the state's new map or could not compute it,
// and even when no map of the run is left to hold a range.
HEIGHT_TEST(HeightResults, AFormerMapTheFolderWillNotLetGoNeverReopensAsCurrent) {
    const auto expectOutOfDate = [](Heights& h) {
        EXPECT_TRUE(h.w().outOfPlaneStale);
        h.w().saveParametersToProject();
        EXPECT_TRUE(h.saved().heightFields->resultsOutOfDate);
        EXPECT_TRUE(h.reopen()->outOfPlaneStale) << "reopened, the map left passes for the current one";
    };
    const auto mapOf = [](Heights& h, const char* base) {
        return resultFilePath(h.folder, kHeightFolder, QString::fromLatin1(base), QStringLiteral("_uz"));
    };
    {
        SCOPED_TRACE("the new map could not be written");
        Heights h;
        h.setUpTwoStates(kImage);
        MainWidget& w = h.w();
        w.onComputeOutOfPlane();
        ASSERT_TRUE(uzOnDisk(h, "img_a") && uzOnDisk(h, "img_b"));
        exportAgain(w.deformedHeightStates.front().front(), 0.75f);
        const testing::ScopedImmutableFile kept(mapOf(h, "img_a"));
        if (!kept.held())
            GTEST_SKIP() << "this file system keeps no file from root";
        h.boxes.clear();
        w.onComputeOutOfPlane();
        EXPECT_TRUE(h.boxes.join(QLatin1Char('\n')).contains(QStringLiteral("img_a_uz.tif")))
            << h.boxes.join(QStringLiteral(" | ")).toStdString();
        ASSERT_TRUE(uzOnDisk(h, "img_a"));
        expectOutOfDate(h);
    }
    {
        SCOPED_TRACE("no state could be computed");
        Heights h;
        h.setUpTwoStates(kImage);
        MainWidget& w = h.w();
        w.onComputeOutOfPlane();
        ASSERT_TRUE(uzOnDisk(h, "img_a") && uzOnDisk(h, "img_b"));
        for (const QString& path : w.deformedHeightStates.front()) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write("not heights");
        }
        const testing::ScopedImmutableFile keptA(mapOf(h, "img_a")), keptB(mapOf(h, "img_b"));
        ASSERT_TRUE(keptA.held() && keptB.held());
        w.outOfPlaneStale = true;
        w.onComputeOutOfPlane();
        ASSERT_TRUE(uzOnDisk(h, "img_a") && uzOnDisk(h, "img_b"));
        expectOutOfDate(h);
    }
}

HEIGHT_TEST(HeightResults, AWideMapIsReadProfiledAndDetailedOnOneScale) {
    Heights h;
    MainWidget& w = h.w();
    // 4096 columns are shown at half size; each cell holds its own column number.
    constexpr int kWidth = 4096;
    constexpr int kHeight = 8;
    w.shownHeightWidth = kWidth;
    w.shownHeightHeight = kHeight;
    w.shownHeightValues.resize(static_cast<std::size_t>(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            w.shownHeightValues[static_cast<std::size_t>(y) * kWidth + x] = static_cast<float>(x);
    w.heightResultShown = true;
    w.updateHeightPreview(true, true);
    ASSERT_EQ(w.heightView->image().width(), 2048);
    EXPECT_DOUBLE_EQ(w.heightPreviewScale, 0.5);

    // Image pixel 300 is cell 600 for the read-out and for the profile alike.
    const std::optional<ImageViewWidget::InspectValue> value = w.heightInspectValue(QPoint(300, 1));
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->label.startsWith(QStringLiteral("w(600, 2) = 600"))) << value->label.toStdString();
    const ImageViewWidget::LineProfile profile = w.heightLineProfile(QPointF(300, 1), QPointF(400, 1));
    ASSERT_TRUE(profile.valid);
    ASSERT_GE(profile.values.size(), 2u);
    EXPECT_NEAR(profile.values.front(), 600.0f, 1.0f);
    EXPECT_NEAR(profile.values.back(), 800.0f, 1.0f);
    EXPECT_NEAR(profile.length, 200.0, 1.0) << "in map cells";

    // Zoomed in, the detail tile shows the cells themselves.
    const ImageViewWidget::DetailTile tile =
        w.buildGridDetailTile(w.heightDisplayedField, w.shownHeightGridWidth, w.shownHeightGridHeight,
                              w.heightPreviewScale, QPoint(), w.heightDisplayMin, w.heightDisplayMax,
                              QRectF(300, 0, 40, 4), 4.0);
    ASSERT_FALSE(tile.image.isNull());
    EXPECT_GT(tile.image.width(), 40) << "more cells than the reduced image has pixels there";
    EXPECT_LE(tile.sceneRect.left(), 300.0);
    EXPECT_GE(tile.sceneRect.right(), 340.0);
}

// One shift line serves every page: on the 3D Maps page it tells the shift of
// the height state shown, elsewhere that of the displacement result shown.
HEIGHT_TEST(HeightResults, TheRigidShiftLineBelongsToTheStateOnThePageShown) {
    Heights h;
    h.setUpTwoStates(kImage);
    MainWidget& w = h.w();
    w.onComputeOutOfPlane();
    w.results[1].rigid.shiftX = -4.0f;
    w.results[1].rigid.shiftY = -2.0f;
    w.mainTabs->setCurrentWidget(w.heightResultPage);
    w.loadAndDisplayResult(1, true);
    const QString second = QStringLiteral("Rigid body shift: dx = 4 px, dy = 2 px");
    ASSERT_EQ(w.rigidShiftLabel->text(), second);
    const QString displacementCaption = w.displacementStepLabel->text();

    w.mainTabs->setCurrentWidget(w.heightResultPage);
    w.onHeightSliderChanged(0);
    EXPECT_EQ(w.rigidShiftLabel->text(), QStringLiteral("Rigid body shift: dx = -1 px, dy = 1 px"));
    w.onHeightSliderChanged(1);
    EXPECT_EQ(w.rigidShiftLabel->text(), second);
    w.onHeightSliderChanged(0);

    // The Input images page tells the shift of the deformed image it shows, whichever result the other pages show.
    w.mainTabs->setCurrentWidget(w.inputImagesPage);
    w.onDeformedSliderChanged(0);
    EXPECT_EQ(w.rigidShiftLabel->text(), QStringLiteral("Rigid body shift: dx = -1 px, dy = 1 px"));
    w.onDeformedSliderChanged(1);
    EXPECT_EQ(w.rigidShiftLabel->text(), second);
    w.onDeformedSliderChanged(0);
    w.updateRigidShiftLabel(w.shownResultIndex);
    EXPECT_EQ(w.rigidShiftLabel->text(), QStringLiteral("Rigid body shift: dx = -1 px, dy = 1 px"))
        << "the result page's shift on the Input images page";
    EXPECT_EQ(w.displacementStepLabel->text(), displacementCaption);
    w.mainTabs->setCurrentWidget(w.heightResultPage);
    w.onHeightSliderChanged(1);
    EXPECT_EQ(w.rigidShiftLabel->text(), second);
}

// The heights stay listed, so 3D Maps stays a tab; it is not what the user
// was looking at, the input images of the new project are.
HEIGHT_TEST(HeightResults, ANewEmptyProjectReturnsFromAResultPageToTheInputImages) {
    Heights h;
    h.setUpTwoStates(kImage);
    MainWidget& w = h.w();
    w.setDisplacementsTabVisible(true);
    w.setStrainsTabVisible(true);
    ASSERT_GE(w.mainTabs->indexOf(w.heightResultPage), 0);
    for (QWidget* page : {w.displacementsPage, w.strainResultPage}) {
        w.mainTabs->setCurrentWidget(page);
        testing::TempDir other{"tavro_window_other"};
        w.projectPathEdit->setText(session::qpath(other.path()));
        w.projectPathEdited = true;
        w.applyProjectFolder();
        EXPECT_LT(w.mainTabs->indexOf(page), 0);
        EXPECT_EQ(w.mainTabs->currentWidget(), w.inputImagesPage);
        w.setDisplacementsTabVisible(true);
        w.setStrainsTabVisible(true);
    }
}

HEIGHT_TEST(HeightResults, AnEmptiedMapShowsNoRangeOfTheMapBefore) {
    Heights h;
    MainWidget& w = h.w();
    const QString none = w.heightRangeLabel->text();
    h.setUpTwoStates(kImage);
    w.onComputeOutOfPlane();
    ASSERT_NE(w.heightRangeLabel->text(), none);
    w.forgetHeightResults();
    EXPECT_EQ(w.heightRangeLabel->text(), none);
}

HEIGHT_TEST(HeightInputs, AChosenReferenceMapIsShownUntilItIsRemoved) {
    Heights h;
    MainWidget& w = h.w();
    const QString none = w.heightRangeLabel->text();
    h.chosen = {twoLevelFile(h, QStringLiteral("h0.tif"), 40, 24, -2.5f, 7.25f)};
    w.onAddHeightRefTiles();
    EXPECT_EQ(w.heightView->image().size(), QSize(40, 24));
    EXPECT_EQ(w.heightRangeLabel->text(), QStringLiteral("Min : -2.5000   Max : 7.2500"));
    EXPECT_TRUE(w.heightHistogram->isEnabled());
    EXPECT_EQ(h.status(), QStringLiteral("Height file (reference) loaded: h0.tif"));
    // The deformed files leave the reference on show.
    h.chosen = {twoLevelFile(h, QStringLiteral("h1.tif"), 40, 24, 0.0f, 1.0f)};
    w.onAddHeightDefTiles();
    EXPECT_EQ(w.heightView->image().size(), QSize(40, 24));
    EXPECT_EQ(w.heightRangeLabel->text(), QStringLiteral("Min : -2.5000   Max : 7.2500"));

    w.heightRefRemoveButton->click();
    EXPECT_TRUE(w.referenceHeightPaths.isEmpty());
    EXPECT_TRUE(w.heightView->image().isNull());
    EXPECT_EQ(w.heightRangeLabel->text(), none);

    // Tiles: the first added shows, a selected one replaces it, and removing the
    // tile on show empties the view.
    w.mosaicSwitch->setChecked(true);
    h.chosen = {twoLevelFile(h, QStringLiteral("t1.tif"), 30, 20, 1.0f, 3.0f),
                twoLevelFile(h, QStringLiteral("t2.tif"), 16, 12, -1.0f, 0.5f)};
    w.onAddHeightRefTiles();
    EXPECT_EQ(w.heightView->image().size(), QSize(30, 20));
    w.heightRefTiles.list->item(1)->setSelected(true);
    EXPECT_EQ(w.heightView->image().size(), QSize(16, 12));
    EXPECT_EQ(w.heightRangeLabel->text(), QStringLiteral("Min : -1.0000   Max : 0.5000"));
    w.onRemoveHeightRefTiles();
    EXPECT_EQ(w.referenceHeightPaths.size(), 1);
    EXPECT_TRUE(w.heightView->image().isNull());
    EXPECT_EQ(w.heightRangeLabel->text(), none);
}

HEIGHT_TEST(HeightInputs, AReferenceMapNeverTakesAStatesPlaceAndIsOnShowAgainAfterReopening) {
    {
        // Before any result: the chosen map is on show, and again in the reopened project.
        Heights h;
        MainWidget& w = h.w();
        h.chosen = {twoLevelFile(h, QStringLiteral("h0.tif"), 40, 24, -2.5f, 7.25f)};
        w.onAddHeightRefTiles();
        ASSERT_EQ(w.heightView->image().size(), QSize(40, 24));
        MainWidget again;
        again.loadParametersFromFile(h.folder + QStringLiteral("/parameters.json"));
        EXPECT_EQ(again.referenceHeightPaths, w.referenceHeightPaths);
        EXPECT_EQ(again.heightView->image().size(), QSize(40, 24));
        EXPECT_EQ(again.heightRangeLabel->text(), QStringLiteral("Min : -2.5000   Max : 7.2500"));
        // A reset leaves nothing of it.
        again.resetAllData();
        EXPECT_TRUE(again.heightView->image().isNull());
        EXPECT_EQ(again.heightRangeLabel->text(), QStringLiteral("Min : \u2014    Max : \u2014"));
    }
    // With a state's result on show, choosing another reference keeps that result, its caption and its range.
    Heights h;
    h.setUpTwoStates(kImage);
    MainWidget& w = h.w();
    w.onComputeOutOfPlane();
    ASSERT_EQ(w.shownHeightIndex, 1);
    const QString caption = w.heightStepLabel->text(), range = w.heightRangeLabel->text();
    const QSize shown = w.heightView->image().size();
    h.chosen = {twoLevelFile(h, QStringLiteral("other.tif"), 40, 24, -2.5f, 7.25f)};
    w.onAddHeightRefTiles();
    EXPECT_EQ(w.shownHeightIndex, 1);
    EXPECT_EQ(w.heightStepLabel->text(), caption);
    EXPECT_EQ(w.heightRangeLabel->text(), range);
    EXPECT_EQ(w.heightView->image().size(), shown);
    EXPECT_TRUE(w.outOfPlaneStale) << "the results were computed from the other reference";
}

// A height file is its image's: a move carries it and its map along, a
// removal takes the image's own and leaves every other pair as computed, so
// that no map is ever shown under another image.
HEIGHT_TEST(SingleImageHeights, HeightFilesAndMapsFollowTheirImagesThroughMovesAndRemovals) {
    Heights h;
    threeStates(h);
    MainWidget& w = h.w();
    w.onComputeOutOfPlane();
    ASSERT_NEAR(shownRise(w, 0), 0.5, 1e-3);
    ASSERT_NEAR(shownRise(w, 1), 1.5, 1e-3);
    const QString fileA = w.deformedHeightStates.front()[0];
    const QString fileB = w.deformedHeightStates.front()[1];

    // Up on img_b: b takes h1_b and its map along; nothing is computed again.
    w.deformedList->setCurrentRow(1);
    w.onMoveUpDeformed();
    EXPECT_EQ(w.deformedHeightStates.front().mid(0, 2), (QStringList{fileB, fileA}));
    EXPECT_NEAR(shownRise(w, 0), 1.5, 1e-3) << "img_b's own map";
    EXPECT_NEAR(shownRise(w, 1), 0.5, 1e-3);
    EXPECT_NEAR(shownRise(w, 2), 2.5, 1e-3);
    EXPECT_TRUE(uzOnDisk(h, "img_a") && uzOnDisk(h, "img_b") && uzOnDisk(h, "img_c"));
    EXPECT_EQ(w.heightDefFileList->item(0)->text(), QFileInfo(fileB).fileName() + QStringLiteral(" \u2192 img_b"));

    // Removing img_a (row 1) takes h1_a and a's map; img_c keeps h1_c and its map, and takes a's place on show.
    ASSERT_NEAR(shownRise(w, 1), 0.5, 1e-3);
    h.selectRows({1});
    w.onRemoveDeformed();
    EXPECT_TRUE(w.heightResultShown) << "an empty page while maps are there";
    EXPECT_EQ(w.shownHeightIndex, 1);
    EXPECT_TRUE(w.heightStepLabel->text().endsWith(QStringLiteral("img_c"))) << w.heightStepLabel->text().toStdString();
    EXPECT_FALSE(uzOnDisk(h, "img_a")) << "the removed image's map stays on disk";
    EXPECT_TRUE(uzOnDisk(h, "img_b"));
    EXPECT_TRUE(uzOnDisk(h, "img_c"));
    ASSERT_EQ(w.deformedHeightStates.front().size(), 2);
    EXPECT_FALSE(w.deformedHeightStates.front().contains(fileA));
    EXPECT_NEAR(shownRise(w, 0), 1.5, 1e-3);
    EXPECT_NEAR(shownRise(w, 1), 2.5, 1e-3) << "img_c with h1_c, as computed";
    EXPECT_EQ(w.heightDefFileList->count(), 2) << "no file is left over to pair with another image";
    w.onComputeOutOfPlane();
    EXPECT_NEAR(shownRise(w, 1), 2.5, 1e-3) << "computed again, img_c from its own file";

    // Cleared and refilled, no old file or map passes for a new image's.
    h.answer = QMessageBox::Yes;
    w.onClearAllDeformed();
    EXPECT_FALSE(uzOnDisk(h, "img_b"));
    EXPECT_TRUE(w.deformedHeightStates.front().isEmpty()) << "height files left to pair with the next images";
    h.addDeformed({h.image(QStringLiteral("img_d.tif"), kImage, kImage, QImage::Format_Grayscale8, 8),
                   h.image(QStringLiteral("img_e.tif"), kImage, kImage, QImage::Format_Grayscale8, 9)});
    EXPECT_TRUE(std::isnan(shownRise(w, 0)));
    EXPECT_TRUE(std::isnan(shownRise(w, 1)));
}

// The same from the height list's side: a map whose pairing a drag, a removal
// or a clear undid is gone from disk too, so a reopened project neither shows
// it nor takes it as up to date.
HEIGHT_TEST(SingleImageHeights, MapsOfHeightFilesThatMoveOrGoLeaveTheHeightFolder) {
    Heights h;
    threeStates(h);
    MainWidget& w = h.w();
    w.onComputeOutOfPlane();
    ASSERT_TRUE(uzOnDisk(h, "img_a") && uzOnDisk(h, "img_b") && uzOnDisk(h, "img_c"));

    // h1_a dropped below h1_b: img_a and img_b change files, img_c keeps h1_c.
    w.onHeightClassicRowsMoved(0, 0, 2);
    EXPECT_FALSE(uzOnDisk(h, "img_a"));
    EXPECT_FALSE(uzOnDisk(h, "img_b"));
    EXPECT_TRUE(uzOnDisk(h, "img_c"));

    w.onComputeOutOfPlane();
    ASSERT_TRUE(uzOnDisk(h, "img_a") && uzOnDisk(h, "img_b"));
    // Removing img_b's file leaves img_b without one; img_c keeps h1_c and its map.
    w.heightDefFileList->clearSelection();
    w.heightDefFileList->item(1)->setSelected(true);
    w.onRemoveHeightClassicDefTiles();
    EXPECT_TRUE(uzOnDisk(h, "img_a"));
    EXPECT_FALSE(uzOnDisk(h, "img_b"));
    EXPECT_TRUE(uzOnDisk(h, "img_c")) << "img_c was paired with another file";
    EXPECT_EQ(w.heightDefFileList->item(1)->text(), QStringLiteral("(no height file) \u2192 img_b"));
    EXPECT_FALSE(w.computeOutOfPlaneButton->isEnabled()) << "an image without a height file";

    w.onClearHeightClassicDefTiles();
    EXPECT_FALSE(uzOnDisk(h, "img_a"));
}

// An image the reopened project cannot read waits beside the list with its
// height file and map range: no later image takes them by row, neither on
// screen nor in the file written next.
HEIGHT_TEST(SingleImageHeights, AnImageMissingOnReopeningKeepsItsHeightFileAndRangeAside) {
    Heights h;
    threeStates(h);
    MainWidget& w = h.w();
    w.onComputeOutOfPlane();
    const QStringList files = w.deformedHeightStates.front();
    ASSERT_EQ(files.size(), 3);
    w.saveParametersToProject();
    const QString imageB = w.deformedImages[1].path, away = imageB + QStringLiteral(".away");
    ASSERT_TRUE(QFile::rename(imageB, away));
    const auto rangeOf = [](const std::vector<HeightRangeEntry>& ranges, int index) {
        for (const HeightRangeEntry& entry : ranges)
            if (entry.index == index)
                return double(entry.minUz);
        return std::nan("");
    };
    {
        const std::unique_ptr<MainWidget> again = h.reopen();
        ASSERT_EQ(again->deformedImages.size(), 2u);
        EXPECT_EQ(again->deformedHeightStates.front(), (QStringList{files[0], files[2]}));
        EXPECT_EQ(again->heightDefFileList->item(1)->text(), QFileInfo(files[2]).fileName() + QStringLiteral(" \u2192 img_c"));
        EXPECT_NEAR(rangeOf(again->heightResultRanges, 1), 2.5, 1e-3) << "img_c's range, not img_b's";
        EXPECT_NEAR(shownRise(*again, 1), 2.5, 1e-3);
        // Saved unchanged, the file pairs as it did.
        again->saveParametersToProject();
        EXPECT_EQ(h.saved().heightFields->deformedStates.front(), files);
        EXPECT_NEAR(rangeOf(h.saved().heightCache, 1), 1.5, 1e-3);
        // img_a removed: the file lists img_b, still before img_c, each with its own height file and range.
        again->deformedList->clearSelection();
        again->deformedList->item(0)->setSelected(true);
        again->onRemoveDeformed();
        const ProjectParameters saved = h.saved();
        ASSERT_EQ(saved.deformedImages.size(), 2);
        EXPECT_TRUE(saved.deformedImages[0].endsWith(QStringLiteral("img_b.tif")));
        EXPECT_EQ(saved.heightFields->deformedStates.front(), (QStringList{files[1], files[2]}));
        EXPECT_NEAR(rangeOf(saved.heightCache, 0), 1.5, 1e-3);
        EXPECT_NEAR(rangeOf(saved.heightCache, 1), 2.5, 1e-3);
    }
    // Back on its drive, img_b comes back with its own height file.
    ASSERT_TRUE(QFile::rename(away, imageB));
    const std::unique_ptr<MainWidget> third = h.reopen();
    ASSERT_EQ(third->deformedImages.size(), 2u);
    EXPECT_EQ(third->deformedHeightStates.front(), (QStringList{files[1], files[2]}));
    EXPECT_NEAR(shownRise(*third, 0), 1.5, 1e-3) << "img_b's own map";
}

// An image away keeps its place among the images around it while the list is edited: the states after it keep their
// numbers, and its result range, height file and map range stay with it.
HEIGHT_TEST(SingleImageHeights, AnImageMissingOnReopeningKeepsItsPlaceBetweenItsNeighbours) {
    Heights h;
    threeStates(h);
    MainWidget& w = h.w();
    w.onComputeOutOfPlane();
    // The rigid shift kept in an entry tells whose result it is: 10 px for img_a, 11 for img_b, 12 for img_c.
    for (int i = 0; i < 3; ++i)
        w.results[std::size_t(i)].rigid.shiftX = float(10 + i);
    const QStringList files = w.deformedHeightStates.front();
    w.saveParametersToProject();
    const QString imageB = w.deformedImages[1].path, away = imageB + QStringLiteral(".away");
    ASSERT_TRUE(QFile::rename(imageB, away));
    const std::unique_ptr<MainWidget> again = h.reopen();
    ASSERT_EQ(again->deformedImages.size(), 2u);
    const auto names = [](const ProjectParameters& p) {
        QStringList bases;
        for (const QString& path : p.deformedImages)
            bases << QFileInfo(path).completeBaseName();
        return bases;
    };
    const auto shiftAt = [](const ProjectParameters& p, int index) {
        for (const ResultRangeEntry& entry : p.resultCache)
            if (entry.index == index && entry.rigidShift)
                return double((*entry.rigidShift)[0]);
        return std::nan("");
    };
    const auto heightAt = [](const ProjectParameters& p, int index) {
        for (const HeightRangeEntry& entry : p.heightCache)
            if (entry.index == index)
                return double(entry.minUz);
        return std::nan("");
    };

    // Up to now the file holds img_a, img_b, img_c; an image added goes after them.
    h.chosen = {h.image(QStringLiteral("img_d.tif"), kImage, kImage, QImage::Format_Grayscale8, 9)};
    again->onAddDeformed();
    ASSERT_EQ(again->deformedImages.size(), 3u);
    EXPECT_EQ(names(h.saved()), (QStringList{"img_a", "img_b", "img_c", "img_d"}));

    // Without img_a, img_b is still the one before img_c.
    again->deformedList->clearSelection();
    again->deformedList->item(0)->setSelected(true);
    again->onRemoveDeformed();
    ProjectParameters saved = h.saved();
    EXPECT_EQ(names(saved), (QStringList{"img_b", "img_c", "img_d"}));
    EXPECT_NEAR(shiftAt(saved, 0), 11.0, 1e-4);
    EXPECT_NEAR(shiftAt(saved, 1), 12.0, 1e-4);
    EXPECT_EQ(saved.heightFields->deformedStates.front(), (QStringList{files[1], files[2]}));
    EXPECT_NEAR(heightAt(saved, 0), 1.5, 1e-3);
    EXPECT_NEAR(heightAt(saved, 1), 2.5, 1e-3);

    // Without img_c as well, it stays ahead of the image added since.
    again->deformedList->clearSelection();
    again->deformedList->item(0)->setSelected(true);
    again->onRemoveDeformed();
    saved = h.saved();
    EXPECT_EQ(names(saved), (QStringList{"img_b", "img_d"}));
    EXPECT_NEAR(shiftAt(saved, 0), 11.0, 1e-4);
    EXPECT_EQ(saved.heightFields->deformedStates.front(), (QStringList{files[1]}));
    EXPECT_NEAR(heightAt(saved, 0), 1.5, 1e-3);
}

// A map read back from its file lets the window run meanwhile: an image
// removed before it hands its place, and its slot among the maps, to the
// next image, which must not take the map read for the first.
HEIGHT_TEST(SingleImageHeights, AMapReadFromItsFileStaysWithItsImageThroughARemoval) {
    Heights h;
    threeStates(h);
    MainWidget& w = h.w();
    // Maps large enough to be still on their way when the list is edited, each image's rise its own number.
    constexpr int kMap = 1800;
    for (int i = 0; i < 3; ++i) {
        const QString path = resultFilePath(h.folder, kHeightFolder, QStringLiteral("img_%1").arg(QChar('a' + i)),
                                            QStringLiteral("_uz"));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QString error;
        ASSERT_TRUE(writeFloatTiff(path, kMap, kMap, std::vector<float>(std::size_t(kMap) * kMap, 10.0f + i), error,
                                   {}))
            << error.toStdString();
    }
    w.forgetShownHeightMap();
    ASSERT_EQ(w.heightResultCount(), 3);

    // img_c's map is read for the third place while img_a leaves the list: img_c is now second.
    QTimer::singleShot(0, &w, [&] {
        h.selectRows({0});
        w.onRemoveDeformed();
    });
    w.loadHeightResult(2, true);
    ASSERT_EQ(w.heightResultCount(), 2);
    EXPECT_EQ(w.shownHeightIndex, 1);
    ASSERT_FALSE(w.shownHeightValues.empty());
    EXPECT_EQ(w.shownHeightValues.front(), 12.0f);
    for (std::size_t i = 0; i < w.heightResultCache.size(); ++i)
        if (w.heightResultCache[i].valid) {
            EXPECT_EQ(w.heightResultCache[i].values.front(), i == 0 ? 11.0f : 12.0f) << "map of another image at " << i;
        }
    EXPECT_NEAR(shownRise(w, 0), 11.0, 1e-6) << "img_b's own map";

    // img_b's map is read for the first place while it moves down, and the first place is asked for meanwhile: that
    // is img_c's now, whose map must follow, not be taken for the one just read.
    w.forgetShownHeightMap();
    w.heightResultCache.clear();
    QTimer::singleShot(0, &w, [&] {
        h.selectRows({0});
        w.onMoveDownDeformed();
        w.loadHeightResult(0, true);
    });
    w.loadHeightResult(0, true);
    EXPECT_EQ(w.shownHeightIndex, 0);
    ASSERT_FALSE(w.shownHeightValues.empty());
    EXPECT_EQ(w.shownHeightValues.front(), 12.0f) << "the place asked for shows its own image's map";
}

// The caption, the slider and the field are always of one image; a page whose
// field is gone says "No result".
HEIGHT_TEST(SingleImageResults, TheResultPagesFollowTheImageTheyShowThroughMovesAndRemovals) {
    Heights h;
    threeStates(h);
    MainWidget& w = h.w();
    const auto expectShown = [&w](int index, const QString& caption) {
        EXPECT_EQ(w.shownResultIndex, index);
        EXPECT_EQ(w.displacementSlider->value(), index);
        EXPECT_EQ(w.displacementStepLabel->text(), caption);
        ASSERT_TRUE(w.shownDisplacements);
        EXPECT_EQ(w.shownDisplacements, w.results[std::size_t(index)].displacements);
    };
    w.loadAndDisplayResult(1, true);
    w.updateResultSlider();
    expectShown(1, QStringLiteral("Step 2 / 3  \u2014  img_b"));

    w.deformedList->setCurrentRow(1);
    w.onMoveUpDeformed();
    expectShown(0, QStringLiteral("Step 1 / 3  \u2014  img_b"));
    w.deformedList->setCurrentRow(0);
    w.onMoveDownDeformed();
    expectShown(1, QStringLiteral("Step 2 / 3  \u2014  img_b"));

    // img_a goes: img_b, still shown, is step 1 of 2.
    h.selectRows({0});
    w.onRemoveDeformed();
    expectShown(0, QStringLiteral("Step 1 / 2  \u2014  img_b"));
    EXPECT_EQ(w.shownDisplacements->dispX.front(), 2.0f);

    // The image shown goes: its field goes with it, and the image now in its place is shown, never a page
    // that says "No result" while a result is there.
    h.selectRows({0});
    w.onRemoveDeformed();
    expectShown(0, QStringLiteral("Step 1 / 1  \u2014  img_c"));
    EXPECT_EQ(w.shownDisplacements->dispX.front(), 3.0f);
    EXPECT_EQ(w.strainStepLabel->text(), QStringLiteral("Step 1 / 1  \u2014  img_c"));
    EXPECT_FALSE(w.uxView->image().isNull());
    h.answer = QMessageBox::Yes;
    w.onClearAllDeformed();
    EXPECT_EQ(w.displacementStepLabel->text(), QStringLiteral("No result"));
    EXPECT_FALSE(w.shownDisplacements);
}

// A profilometer's export as grey in RGB gives the heights it holds (100 and
// 102, not 257 times that); colour and JPEG never pass for heights.
HEIGHT_TEST(HeightInputs, HeightFilesPassTheChecksOfAnImageAndAFullListCanBeCleared) {
    Heights h;
    MainWidget& w = h.w();
    EXPECT_FALSE(w.heightModeHintLabel->text().contains(QStringLiteral("JPG")));
    h.loadReference(h.image(QStringLiteral("reference.tif"), kImage, kImage, QImage::Format_Grayscale8, 1));
    h.addDeformed({h.image(QStringLiteral("img_a.tif"), kImage, kImage, QImage::Format_Grayscale8, 2)});
    w.results = {Heights::uniformResult(3.0f, 0.0f, 1.0f, -1.0f)};
    w.shownDisplacements = w.results[0].displacements;
    w.shownResultGeometry = w.results[0].geometry;
    const auto greyRgb = [&](const QString& name, int level) {
        QImage rgb(kImage, kImage, QImage::Format_RGB32);
        rgb.fill(qRgb(level, level, level));
        const QString path = h.folder + QLatin1Char('/') + name;
        EXPECT_TRUE(rgb.save(path));
        return path;
    };
    const QString jpeg = greyRgb(QStringLiteral("h1.jpg"), 102);

    h.chosen = {jpeg};
    w.onAddHeightRefTiles();
    EXPECT_TRUE(w.referenceHeightPaths.isEmpty());
    h.chosen = {greyRgb(QStringLiteral("h0.png"), 100)};
    w.onAddHeightRefTiles();
    EXPECT_FALSE(w.heightDefClearButton->isEnabled());
    h.chosen = {jpeg, greyRgb(QStringLiteral("h1.bmp"), 102)};
    w.onAddHeightDefTiles();
    ASSERT_EQ(h.boxes.size(), 2) << h.boxes.join(QLatin1Char('\n')).toStdString();
    for (const QString& box : h.boxes)
        EXPECT_TRUE(box.startsWith(QStringLiteral("Unsupported image format: h1.jpg uses JPEG compression")))
            << box.toStdString();
    ASSERT_EQ(w.deformedHeightStates.front().size(), 1);
    EXPECT_TRUE(w.deformedHeightStates.front().front().endsWith(QStringLiteral("h1.bmp")));
    EXPECT_TRUE(w.heightDefClearButton->isEnabled()) << "files are listed";

    ASSERT_TRUE(w.computeOutOfPlaneButton->isEnabled());
    w.onComputeOutOfPlane();
    EXPECT_EQ(h.boxes.size(), 2) << h.boxes.join(QLatin1Char('\n')).toStdString();
    h.expectRise(QStringLiteral("img_a"), 2.0f);

    w.heightDefClearButton->click();
    EXPECT_TRUE(w.deformedHeightStates.isEmpty() || w.deformedHeightStates.front().isEmpty());
    EXPECT_FALSE(w.heightDefClearButton->isEnabled());
}

// Height files pair with the deformed images by row: each row says with which
// image, whatever order the files were chosen in and whatever moves after.
HEIGHT_TEST(HeightPairing, EachHeightRowNamesItsImageThroughAddsMovesAndRemovals) {
    Heights h;
    MainWidget& w = h.w();
    h.loadReference(h.image(QStringLiteral("reference.tif"), kImage, kImage, QImage::Format_Grayscale8, 1));
    h.addDeformed({h.image(QStringLiteral("load_03.tif"), kImage, kImage, QImage::Format_Grayscale8, 2)});
    h.addDeformed({h.image(QStringLiteral("load_01.tif"), kImage, kImage, QImage::Format_Grayscale8, 3)});
    const Surface flat = [](double, double) { return 0.0; };
    h.chosen = {h.heightFile(QStringLiteral("h3.tif"), kImage, flat), h.heightFile(QStringLiteral("h1.tif"), kImage, flat)};
    w.onAddHeightDefTiles();
    EXPECT_EQ(h.status(), QStringLiteral("2 height file(s) (deformed) added \u2014 sorted by name; each file pairs "
                                         "with the image in the same row"));
    ASSERT_EQ(w.heightDefFileList->count(), 2);
    EXPECT_EQ(w.heightDefFileList->item(0)->text(), QStringLiteral("h1.tif \u2192 load_03"));
    EXPECT_EQ(w.heightDefFileList->item(1)->text(), QStringLiteral("h3.tif \u2192 load_01"));

    h.chosen = {h.heightFile(QStringLiteral("h5.tif"), kImage, flat)};
    w.onAddHeightDefTiles();
    EXPECT_EQ(h.status(), QStringLiteral("1 height file(s) (deformed) added")) << "nothing was reordered";
    EXPECT_EQ(w.heightDefFileList->item(2)->text(), QStringLiteral("h5.tif \u2192 (no image)"));

    // The image list moves and loses rows under the height files.
    h.addDeformed({h.image(QStringLiteral("load_05.tif"), kImage, kImage, QImage::Format_Grayscale8, 4)});
    EXPECT_EQ(w.heightDefFileList->item(2)->text(), QStringLiteral("h5.tif \u2192 load_05"));
    // Each image takes its file along through a move, and away with it when it goes.
    h.selectRows({0});
    w.deformedList->setCurrentRow(0);
    w.onMoveDownDeformed();
    EXPECT_EQ(w.heightDefFileList->item(0)->text(), QStringLiteral("h3.tif \u2192 load_01"));
    EXPECT_EQ(w.heightDefFileList->item(1)->text(), QStringLiteral("h1.tif \u2192 load_03"));
    h.selectRows({2});
    w.onRemoveDeformed();
    ASSERT_EQ(w.heightDefFileList->count(), 2) << "h5 left with load_05";

    // A drag of a row relabels every row it passes.
    ASSERT_TRUE(w.heightDefFileList->model()->moveRow(QModelIndex(), 1, QModelIndex(), 0));
    EXPECT_EQ(w.heightDefFileList->item(0)->text(), QStringLiteral("h1.tif \u2192 load_01"));
    EXPECT_EQ(w.heightDefFileList->item(1)->text(), QStringLiteral("h3.tif \u2192 load_03"));

    // A file removed leaves its image's row empty, and the next file added fills it.
    w.heightDefFileList->clearSelection();
    w.heightDefFileList->item(0)->setSelected(true);
    w.onRemoveHeightClassicDefTiles();
    EXPECT_EQ(w.heightDefFileList->item(0)->text(), QStringLiteral("(no height file) \u2192 load_01"));
    EXPECT_EQ(w.heightDefFileList->item(1)->text(), QStringLiteral("h3.tif \u2192 load_03"));
    EXPECT_EQ(w.heightFileCountLabel->text(), QStringLiteral("1 file"));
    h.chosen = {h.heightFile(QStringLiteral("h1.tif"), kImage, flat)};
    w.onAddHeightDefTiles();
    EXPECT_EQ(w.heightDefFileList->item(0)->text(), QStringLiteral("h1.tif \u2192 load_01"));
    ASSERT_EQ(w.heightDefFileList->count(), 2);

    // The caption over a map names the image beside the height file.
    w.results = {Heights::uniformResult(0.f, 0.f, 0.f, 0.f), Heights::uniformResult(0.f, 0.f, 0.f, 0.f)};
    w.heightResultCache.assign(2, HeightCacheEntry{});
    for (HeightCacheEntry& entry : w.heightResultCache) {
        entry.valid = true;
        entry.values.assign(std::size_t(kGrid) * kGrid, 1.0f);
        entry.width = entry.height = kGrid;
    }
    w.loadHeightResult(1, true);
    EXPECT_TRUE(w.heightStepLabel->text().endsWith(QStringLiteral("h3 \u2192 load_03")))
        << w.heightStepLabel->text().toStdString();
}

HEIGHT_TEST(HeightPairing, ArrowsMoveAHeightFileAndForgetTheMapsOfBothPairings) {
    Heights h;
    MainWidget& w = h.w();
    h.loadReference(h.image(QStringLiteral("reference.tif"), kImage, kImage, QImage::Format_Grayscale8, 1));
    h.addDeformed({h.image(QStringLiteral("img_a.tif"), kImage, kImage, QImage::Format_Grayscale8, 2),
                   h.image(QStringLiteral("img_b.tif"), kImage, kImage, QImage::Format_Grayscale8, 3),
                   h.image(QStringLiteral("img_c.tif"), kImage, kImage, QImage::Format_Grayscale8, 4)});
    const Surface flat = [](double, double) { return 0.0; };
    const QString a = h.heightFile(QStringLiteral("ha.tif"), kImage, flat);
    const QString b = h.heightFile(QStringLiteral("hb.tif"), kImage, flat);
    const QString c = h.heightFile(QStringLiteral("hc.tif"), kImage, flat);
    h.chosen = {a, b, c};
    w.onAddHeightDefTiles();
    ASSERT_NE(w.heightDefUpButton, nullptr);
    EXPECT_FALSE(w.heightDefUpButton->isEnabled()) << "nothing chosen";
    EXPECT_FALSE(w.heightDefDownButton->isEnabled());
    w.heightDefFileList->setCurrentRow(0);
    EXPECT_FALSE(w.heightDefUpButton->isEnabled()) << "the first row cannot go up";
    EXPECT_TRUE(w.heightDefDownButton->isEnabled());

    // Maps of every pairing, in memory and on disk.
    w.heightResultRanges = {HeightRangeEntry{0, 0.f, 1.f, 0.f, 1.f}, HeightRangeEntry{1, 0.f, 2.f, 0.f, 2.f},
                            HeightRangeEntry{2, 0.f, 3.f, 0.f, 3.f}};
    QDir().mkpath(h.folder + QLatin1Char('/') + kHeightFolder);
    for (const char* image : {"img_a", "img_b", "img_c"}) {
        QString error;
        ASSERT_TRUE(writeFloatTiff(resultFilePath(h.folder, kHeightFolder, QString::fromLatin1(image),
                                                  QStringLiteral("_uz")),
                                   2, 2, std::vector<float>(4, 1.0f), error, {}))
            << error.toStdString();
    }
    const auto uzExists = [&](const char* image) {
        return QFileInfo::exists(resultFilePath(h.folder, kHeightFolder, QString::fromLatin1(image), QStringLiteral("_uz")));
    };

    w.heightDefDownButton->click();
    EXPECT_EQ(w.deformedHeightStates[0], (QStringList{b, a, c}));
    EXPECT_EQ(h.saved().heightFields->deformedStates.value(0), (QStringList{b, a, c}));
    EXPECT_EQ(w.heightDefFileList->item(1)->text(), QStringLiteral("ha.tif \u2192 img_b"));
    EXPECT_EQ(w.heightDefFileList->currentRow(), 1) << "the moved file stays chosen";
    EXPECT_TRUE(w.heightDefUpButton->isEnabled());
    EXPECT_FALSE(uzExists("img_a"));
    EXPECT_FALSE(uzExists("img_b"));
    EXPECT_TRUE(uzExists("img_c")) << "a pairing the move left alone keeps its map";
    ASSERT_EQ(w.heightResultRanges.size(), 1u);
    EXPECT_EQ(w.heightResultRanges.front().index, 2);

    w.heightDefFileList->setCurrentRow(2);
    EXPECT_FALSE(w.heightDefDownButton->isEnabled()) << "the last row cannot go down";
    w.heightDefUpButton->click();
    EXPECT_EQ(w.deformedHeightStates[0], (QStringList{b, c, a}));
    EXPECT_FALSE(uzExists("img_c"));
    EXPECT_TRUE(w.heightResultRanges.empty());
    EXPECT_EQ(w.heightDefFileList->item(2)->text(), QStringLiteral("ha.tif \u2192 img_c"));
}

// A colour file cannot be a height map: said when it is chosen, with the words
// the computation would use, not when the computation reaches it.
HEIGHT_TEST(HeightInputs, AColourHeightFileIsRefusedWhenAddedWithTheComputationsReason) {
    Heights h;
    MainWidget& w = h.w();
    const QString colour = colourPng(h, QStringLiteral("c.png"));
    std::vector<float> values;
    int width = 0, height = 0;
    QString computeReason;
    ASSERT_FALSE(MainWidget::loadHeightImage(colour, values, width, height, computeReason));

    h.chosen = {colour};
    w.onAddHeightRefTiles();
    EXPECT_TRUE(w.referenceHeightPaths.isEmpty());
    ASSERT_EQ(h.boxes.size(), 1);
    EXPECT_EQ(h.boxes.front(), QStringLiteral("Height file: c.png was not added:\n") + computeReason);
    EXPECT_FALSE(h.status().startsWith(QStringLiteral("Height file (reference) loaded")));

    // Grey kept in RGB is still a height map; the colour file beside it is not.
    QImage greyRgb(kImage, kImage, QImage::Format_RGB32);
    greyRgb.fill(qRgb(100, 100, 100));
    const QString grey = h.folder + QStringLiteral("/g.png");
    ASSERT_TRUE(greyRgb.save(grey));
    h.chosen = {colour, grey};
    w.onAddHeightDefTiles();
    EXPECT_EQ(w.deformedHeightStates.value(0), QStringList{grey});
    EXPECT_EQ(h.boxes.size(), 2);

    // The same in the mosaic lists, reference and deformed.
    w.mosaicSwitch->setChecked(true);
    h.chosen = {colour};
    w.onAddHeightRefTiles();
    EXPECT_TRUE(w.referenceHeightPaths.isEmpty());
    w.onAddHeightDefState();
    h.chosen = {colour, grey};
    w.onAddHeightDefTiles();
    EXPECT_EQ(w.currentHeightDefTiles(), QStringList{grey});
    EXPECT_TRUE(h.boxes.last().startsWith(QStringLiteral("Height file: c.png was not added:"))) << h.boxes.join(QLatin1Char('|')).toStdString();

    // A JPEG height file is refused for what JPEG does to heights.
    const QString jpeg = h.folder + QStringLiteral("/h.jpg");
    ASSERT_TRUE(greyRgb.save(jpeg));
    h.chosen = {jpeg};
    const qsizetype before = h.boxes.size();
    w.onAddHeightRefTiles();
    ASSERT_EQ(h.boxes.size(), before + 1);
    EXPECT_TRUE(h.boxes.last().contains(QStringLiteral("heights"))) << h.boxes.last().toStdString();
    EXPECT_FALSE(h.boxes.last().contains(QStringLiteral("speckle"))) << h.boxes.last().toStdString();
    QString jpegReason;
    ASSERT_FALSE(MainWidget::loadHeightImage(jpeg, values, width, height, jpegReason));
    EXPECT_FALSE(jpegReason.contains(QStringLiteral("speckle")));
}

// A reference map that cannot be read when the computation starts ends the
// computation in the status line too, not only in its box.
HEIGHT_TEST(OutOfPlanePerState, AnUnreadableReferenceMapEndsTheComputationInTheStatus) {
    Heights h;
    h.setUpTwoStates(kImage);
    MainWidget& w = h.w();
    ASSERT_TRUE(QFile::remove(w.referenceHeightPaths.front()));
    w.onComputeOutOfPlane();
    ASSERT_EQ(h.boxes.size(), 1);
    EXPECT_TRUE(h.boxes.front().startsWith(QStringLiteral("Error: Failed to load h\u2080:")));
    EXPECT_TRUE(h.status().startsWith(QStringLiteral("Failed to load h\u2080:"))) << h.status().toStdString();
    EXPECT_TRUE(w.computeOutOfPlaneButton->isEnabled());
}

// The first reference tile is fitted to its view, as the ones chosen later are.
HEIGHT_TEST(HeightInputs, TheFirstReferenceTileAddedIsFittedToItsView) {
    Heights h;
    MainWidget& w = h.w();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    w.mosaicSwitch->setChecked(true);
    QCoreApplication::processEvents();
    h.chosen = {h.image(QStringLiteral("t1.tif"), 2000, 1500, QImage::Format_Grayscale8, 1),
                h.image(QStringLiteral("t2.tif"), 2000, 1500, QImage::Format_Grayscale8, 2)};
    w.onAddMosaicRefTiles();
    QCoreApplication::processEvents();
    EXPECT_TRUE(w.referenceView->isFitted());
}

// Before any map, and whenever the map changes, the page tells nothing it
// did not read from the map now drawn.
HEIGHT_TEST(HeightResults, TheReadOutAndRangeTellOnlyOfTheMapShown) {
    const QString noReading = QStringLiteral("w : \u2014");
    const QString noRange = QStringLiteral("Min : \u2014    Max : \u2014");
    {
        SCOPED_TRACE("a map without a single value");
        Heights h;
        MainWidget& w = h.w();
        EXPECT_EQ(w.heightValueLabel->text(), noReading);
        EXPECT_EQ(w.heightRangeLabel->text(), noRange);
        h.chosen = {h.heightFile(QStringLiteral("holes.tif"), 16, [](double, double) { return std::nan(""); })};
        w.onAddHeightRefTiles();
        ASSERT_FALSE(w.heightView->image().isNull()) << "the map is drawn, holes and all";
        EXPECT_EQ(w.heightStepLabel->text(), QStringLiteral("Reference height \u2014 holes"));
        EXPECT_EQ(w.heightRangeLabel->text(), noRange) << "no range is made up for it";
        EXPECT_FALSE(w.heightHistogram->isEnabled());
    }
    SCOPED_TRACE("a reading taken on another state's map");
    Heights h;
    threeStates(h);
    MainWidget& w = h.w();
    w.onComputeOutOfPlane();
    w.loadHeightResult(0, true);
    const QSize drawn = w.heightView->image().size();
    const auto reading = w.heightInspectValue(QPoint(drawn.width() / 2, drawn.height() / 2));
    ASSERT_TRUE(reading);
    emit w.heightView->hoverValueChanged(reading->status, true);
    ASSERT_TRUE(w.heightValueLabel->text().startsWith(QStringLiteral("w : 0.5 "))) << w.heightValueLabel->text().toStdString();
    w.loadHeightResult(2, true);
    ASSERT_EQ(w.shownHeightIndex, 2);
    EXPECT_EQ(w.heightValueLabel->text(), noReading) << "state 1's reading under state 3's map";
    emit w.heightView->hoverValueChanged(reading->status, true);
    w.forgetShownHeightMap();
    EXPECT_EQ(w.heightValueLabel->text(), noReading);
}

HEIGHT_TEST(HeightInputs, TheMosaicSummaryClaimsNoCompletenessWithoutTilesToExpect) {
    Heights h;
    MainWidget& w = h.w();
    w.mosaicSwitch->setChecked(true);
    const auto tile = [&](const char* name, std::uint32_t seed) {
        return h.image(QString::fromLatin1(name), kImage, kImage, QImage::Format_Grayscale8, seed);
    };
    w.mosaicRefTilePaths = {tile("r1.tif", 1), tile("r2.tif", 2)};
    w.mosaicDefTilePaths = {QStringList()};
    w.updateHeightTilesControls();
    EXPECT_EQ(w.heightSummaryLabel->text(), QStringLiteral("No deformed tiles in Input Images"));
    // The tiles a state is expected to have are those of a state that has some, wherever it stands.
    w.mosaicDefTilePaths = {QStringList(), QStringList{tile("d1.tif", 3), tile("d2.tif", 4)}};
    w.updateHeightTilesControls();
    EXPECT_EQ(w.heightSummaryLabel->text(), QStringLiteral("2 tiles/state expected \u2014 0/3 complete"));
}

HEIGHT_TEST(DisplacementExport, TheExportHoldsTheShiftThePageTellsAndSaysSo) {
    Heights h;
    MainWidget& w = h.w();
    h.loadReference(h.image(QStringLiteral("reference.tif"), kImage, kImage, QImage::Format_Grayscale8, 1));
    h.addDeformed({h.image(QStringLiteral("img_a.tif"), kImage, kImage, QImage::Format_Grayscale8, 2)});
    // Measured after a shift of (1, -1): the motion is (3 - 1, 0 + 1).
    w.results = {Heights::uniformResult(3.0f, 0.0f, 1.0f, -1.0f)};
    w.shownDisplacements = w.results[0].displacements;
    w.shownResultGeometry = w.results[0].geometry;
    w.shownResultIndex = 0;
    w.updateRigidShiftLabel(0);
    ASSERT_EQ(w.rigidShiftLabel->text(), QStringLiteral("Rigid body shift: dx = -1 px, dy = 1 px"));
    QDir().mkpath(h.folder + QStringLiteral("/exports"));
    h.chosen = {h.folder + QStringLiteral("/exports/step.tif")};

    const auto exported = [&](const char* suffix, float expected, QByteArray& description) {
        const QString path = h.folder + QStringLiteral("/exports/step_%1.tif").arg(QLatin1String(suffix));
        std::uint32_t width = 0, height = 0;
        std::vector<float> values;
        QString error;
        ASSERT_TRUE(readFloatTiff(path, width, height, values, error)) << error.toStdString();
        ASSERT_EQ(width, std::uint32_t(kGrid));
        for (float v : values)
            ASSERT_FLOAT_EQ(v, expected) << suffix;
        ASSERT_TRUE(readFloatTiffDescription(path, description));
    };
    w.onSaveDisplacements();
    QByteArray ux, uy;
    exported("ux", 2.0f, ux);
    exported("uy", 1.0f, uy);
    EXPECT_TRUE(h.status().endsWith(QStringLiteral(", rigid body shift included (dx = -1 px, dy = 1 px)")))
        << h.status().toStdString();
    // The shift is recorded as the project's files record it, marked as already in the values.
    const QJsonObject x = QJsonDocument::fromJson(ux).object(), y = QJsonDocument::fromJson(uy).object();
    EXPECT_EQ(x.value(QStringLiteral("rigidShiftX")).toDouble(), 1.0);
    EXPECT_EQ(y.value(QStringLiteral("rigidShiftY")).toDouble(), -1.0);
    EXPECT_TRUE(x.value(QStringLiteral("rigidShiftIncluded")).toBool());
    EXPECT_FALSE(rigidShiftFromDescription(0, ux)) << "a reader of results would add it a second time";

    // An unknown shift is not made up: the field as measured, and the message and file say so.
    w.results[0].display.rigidShiftUnknown = true;
    w.onSaveDisplacements();
    exported("ux", 3.0f, ux);
    exported("uy", 0.0f, uy);
    EXPECT_TRUE(h.status().endsWith(QStringLiteral(", rigid body shift unknown, not included")))
        << h.status().toStdString();
    EXPECT_FALSE(QJsonDocument::fromJson(ux).object().value(QStringLiteral("rigidShiftIncluded")).toBool(true));
    EXPECT_FALSE(QJsonDocument::fromJson(ux).object().contains(QStringLiteral("rigidShiftX")));
}



// Height tile t is the intensity tile of row t. An intensity tile added after the assembly sorts in before the
// tiles placed: the two height tiles are no longer those of the first two rows, and placing them anyway would put
// one tile's heights at another tile's place.
HEIGHT_TEST(HeightMosaicFiles, AnIntensityTileAddedAfterTheAssemblyLeavesNoHeightTileAtAnotherTilesPlace) {
    Heights h;
    MainWidget& w = h.w();
    twoHeightMosaicStates(h);
    assembleState(h, 0);
    h.boxes.clear();
    h.chosen = {h.image(QStringLiteral("a_first.tif"), 32, 32, QImage::Format_Grayscale8, 3)};
    w.onAddMosaicRefTiles();
    ASSERT_EQ(w.mosaicRefTilePaths.size(), 3);
    h.boxes.clear();
    w.heightTabGroup->button(1)->click();
    w.onAssembleHeights();
    ASSERT_EQ(h.boxes.size(), 1);
    EXPECT_TRUE(h.boxes[0].contains(QStringLiteral("Reference intensity: 3 tiles\nReference height: 2 tiles")))
        << h.boxes[0].toStdString();
    EXPECT_NE(h.status(), QStringLiteral("Heights assembled: 56 x 32 pixels"));
}

HEIGHT_TEST(HeightMosaicFiles, EachFileHoldsItsStatesCurrentAssemblyOrIsGone) {
    Heights h;
    MainWidget& w = h.w();
    twoHeightMosaicStates(h);
    assembleState(h, 0);
    assembleState(h, 1);
    EXPECT_EQ(heightIn(h, "mosaic_height_deformed_002.tif"), 6.0);
    // A tile taken from state 2: its file held the former assembly; the others still hold theirs.
    w.heightDefTiles.list->item(1)->setSelected(true);
    w.onRemoveHeightDefTiles();
    EXPECT_TRUE(std::isnan(heightIn(h, "mosaic_height_deformed_002.tif")));
    EXPECT_EQ(heightIn(h, "mosaic_height_deformed_001.tif"), 5.0);
    EXPECT_EQ(heightIn(h, "mosaic_height_reference.tif"), 1.0);

    // Deleting state 1 renumbers state 2 and drops the placement every map was assembled at.
    assembleState(h, 0);
    w.heightTabGroup->button(1)->click();
    w.onDeleteHeightDefState();
    ASSERT_EQ(w.deformedHeightStates.size(), 1);
    for (const char* name : {"mosaic_height_reference.tif", "mosaic_height_deformed_001.tif"})
        EXPECT_TRUE(std::isnan(heightIn(h, name))) << name;
}

HEIGHT_TEST(HeightMosaicFiles, NoFileOfAFormerReferenceOrProjectIsLeft) {
    Heights h;
    MainWidget& w = h.w();
    twoHeightMosaicStates(h);
    assembleState(h, 0);
    w.heightTabGroup->button(0)->click();
    w.heightRefTiles.list->item(0)->setSelected(true);
    w.onMoveDownHeightRefTile();
    for (const char* name : {"mosaic_height_reference.tif", "mosaic_height_deformed_001.tif"})
        EXPECT_TRUE(std::isnan(heightIn(h, name))) << name;

    assembleState(h, 0);
    ASSERT_TRUE(w.overwriteProject(h.folder));
    w.saveParametersToProject();
    EXPECT_TRUE(std::isnan(heightIn(h, "mosaic_height_deformed_001.tif")));

    // A file of ours that no record vouches for (an earlier version wrote it) holds what cannot be told and stays,
    // and so does an image of the user's under such a name.
    QString error;
    ASSERT_TRUE(writeFloatTiff(h.folder + QStringLiteral("/mosaic_height_reference.tif"), 4, 4,
                               std::vector<float>(16, 3.0f), error, {}));
    QImage own(4, 4, QImage::Format_Grayscale8);
    own.fill(9);
    ASSERT_TRUE(own.save(h.folder + QStringLiteral("/mosaic_height_deformed_001.tif")));
    w.autosaveParameters();
    EXPECT_EQ(heightIn(h, "mosaic_height_reference.tif"), 3.0);
    EXPECT_TRUE(QFileInfo::exists(h.folder + QStringLiteral("/mosaic_height_deformed_001.tif")));
}

// The file under the map's name is then not the map just assembled: told
// nothing, the user would take it for it.
HEIGHT_TEST(HeightMosaicFiles, AMapTheFolderRefusesIsReportedAndTheFileThereIsLeft) {
    Heights h;
    twoHeightMosaicStates(h);
    QImage own(4, 4, QImage::Format_Grayscale8);
    own.fill(9);
    const QString path = h.folder + QStringLiteral("/mosaic_height_deformed_001.tif");
    ASSERT_TRUE(own.save(path));
    assembleState(h, 0);
    EXPECT_EQ(heightIn(h, "mosaic_height_reference.tif"), 1.0);
    const QString said = h.boxes.join(QLatin1Char('\n'));
    EXPECT_TRUE(said.contains(QStringLiteral("mosaic_height_deformed_001.tif: not a file this program wrote")))
        << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("mosaic_height_reference.tif"))) << said.toStdString();
    EXPECT_TRUE(h.status().contains(QStringLiteral(". 1 height mosaic file(s) could not be written: ")))
        << h.status().toStdString();
    QImage kept;
    ASSERT_TRUE(kept.load(path));
    EXPECT_EQ(kept.convertToFormat(QImage::Format_Grayscale8), own);
}

HEIGHT_TEST(HeightMosaicFiles, AProjectFolderMovedWholeKeepsItsMaps) {
    Heights h;
    twoHeightMosaicStates(h);
    assembleState(h, 0);
    h.w().saveParametersToProject();
    ASSERT_EQ(heightIn(h, "mosaic_height_deformed_001.tif"), 5.0);
    const QString former = h.folder;
    ASSERT_TRUE(QDir().rename(former, former + QStringLiteral("_moved")));
    h.folder = former + QStringLiteral("_moved");
    {
        const std::unique_ptr<MainWidget> moved = h.reopen();
        ASSERT_EQ(moved->deformedHeightStates.value(0).size(), 2);
        moved->saveParametersToProject();
    }
    EXPECT_EQ(heightIn(h, "mosaic_height_reference.tif"), 1.0);
    EXPECT_EQ(heightIn(h, "mosaic_height_deformed_001.tif"), 5.0);
    ASSERT_TRUE(QDir().rename(h.folder, former));
    h.folder = former;
}

// A height tile exported again under its name holds another scan: a map assembled from the former one no longer
// holds what its name promises, and goes when the project is next opened. The same heights written again are the
// same tile; the reference's tiles stand under every state's map.
HEIGHT_TEST(HeightMosaicFiles, AMapOfATileExportedAgainWithOtherHeightsIsGoneOnReopening) {
    Heights h;
    MainWidget& w = h.w();
    twoHeightMosaicStates(h);
    assembleState(h, 1);
    assembleState(h, 0);
    w.saveParametersToProject();
    ASSERT_EQ(heightIn(h, "mosaic_height_deformed_001.tif"), 5.0);
    ASSERT_EQ(heightIn(h, "mosaic_height_deformed_002.tif"), 6.0);
    const QString reference = w.referenceHeightPaths[1], state1 = w.deformedHeightStates[0][1];

    exportAgain(state1, 0.0f);
    h.reopen();
    EXPECT_EQ(heightIn(h, "mosaic_height_reference.tif"), 1.0);
    EXPECT_EQ(heightIn(h, "mosaic_height_deformed_001.tif"), 5.0);
    EXPECT_EQ(heightIn(h, "mosaic_height_deformed_002.tif"), 6.0);

    exportAgain(state1, 0.5f);
    {
        const std::unique_ptr<MainWidget> again = h.reopen();
        ASSERT_EQ(again->deformedHeightStates.value(0).size(), 2);
        EXPECT_TRUE(std::isnan(heightIn(h, "mosaic_height_deformed_001.tif")));
        EXPECT_EQ(heightIn(h, "mosaic_height_deformed_002.tif"), 6.0);
        EXPECT_EQ(heightIn(h, "mosaic_height_reference.tif"), 1.0);
    }

    exportAgain(reference, 0.25f);
    h.reopen();
    for (const char* name : {"mosaic_height_reference.tif", "mosaic_height_deformed_002.tif"})
        EXPECT_TRUE(std::isnan(heightIn(h, name))) << name;
}

HEIGHT_TEST(HeightMaps, TheAssembledH1IsShownOnlyUnderItsStateAndItsTiles) {
    Heights h;
    MainWidget& w = h.w();
    twoHeightMosaicStates(h);
    assembleState(h, 0);
    const QString h0Caption = QStringLiteral("Assembled h\u2080 \u2014 Reference");
    ASSERT_EQ(w.shownHeightValues, w.heightH1);
    // State 2 has no assembled map: state 1's is not passed off as its.
    w.heightTabGroup->button(2)->click();
    EXPECT_EQ(w.shownHeightValues, w.heightH0);
    EXPECT_EQ(w.heightStepLabel->text(), h0Caption);
    w.heightTabGroup->button(1)->click();
    EXPECT_EQ(w.heightStepLabel->text(), QStringLiteral("Assembled h\u2081 \u2014 Deformed 1"));
    // Its tiles changed: what was assembled from them is no longer state 1's map.
    w.heightDefTiles.list->item(0)->setSelected(true);
    w.onRemoveHeightDefTiles();
    EXPECT_EQ(w.shownHeightValues, w.heightH0);
    EXPECT_EQ(w.heightStepLabel->text(), h0Caption);
}


// A height file exported again under its name holds another scan: the maps on disk were computed from the former
// heights, and a reopened project offers to compute them again and names the file. The same heights written again
// are the same input.
HEIGHT_TEST(HeightResults, MapsOfAHeightFileExportedAgainWithOtherHeightsAreOutOfDateOnReopening) {
    Heights h;
    h.setUpTwoStates(kImage);
    MainWidget& w = h.w();
    w.onComputeOutOfPlane();
    ASSERT_TRUE(uzOnDisk(h, "img_a") && uzOnDisk(h, "img_b"));
    QFile file(h.folder + QStringLiteral("/parameters.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray asComputed = file.readAll();
    file.close();
    const QString h0 = w.referenceHeightPaths.front();
    const QString h1a = w.deformedHeightStates.front().front();
    ASSERT_TRUE(h1a.endsWith(QStringLiteral("h1_a.tif")));
    const auto summary = [&h] { return h.boxes.join(QLatin1Char('\n')); };
    const QString changed = QString::fromLatin1(kHeightsChanged);

    exportAgain(h1a, 0.0f);
    exportAgain(h0, 0.0f);
    EXPECT_FALSE(h.reopen()->outOfPlaneStale);
    EXPECT_FALSE(summary().contains(changed)) << summary().toStdString();

    // h1_a from a later scan, 0.75 higher: img_a's map of a 0.5 rise is not its rise.
    exportAgain(h1a, 0.75f);
    {
        std::unique_ptr<MainWidget> again = h.reopen();
        EXPECT_TRUE(again->outOfPlaneStale);
        EXPECT_TRUE(summary().contains(changed + QStringLiteral(", maps out of date: h1_a.tif")))
            << summary().toStdString();
        again->saveParametersToProject();
        EXPECT_TRUE(h.saved().heightFields->resultsOutOfDate) << "saved again, the maps are still out of date";
    }

    // Computed again from the new scan, the maps are current.
    w.onComputeOutOfPlane();
    h.expectRise(QStringLiteral("img_a"), 1.25f);
    EXPECT_FALSE(h.reopen()->outOfPlaneStale);
    EXPECT_FALSE(summary().contains(changed)) << summary().toStdString();

    // The reference from another scan changes every map.
    exportAgain(h0, -0.5f);
    EXPECT_TRUE(h.reopen()->outOfPlaneStale);
    EXPECT_TRUE(summary().contains(changed + QStringLiteral(", maps out of date: h0.tif"))) << summary().toStdString();

    // A file of an earlier version stamps no height file: its maps open as they always have.
    QJsonObject root = QJsonDocument::fromJson(asComputed).object();
    QJsonObject heights = root.value(QStringLiteral("heightFields")).toObject();
    ASSERT_TRUE(heights.contains(QStringLiteral("inputStamps")));
    heights.remove(QStringLiteral("inputStamps"));
    root.insert(QStringLiteral("heightFields"), heights);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(root).toJson());
    file.close();
    EXPECT_FALSE(h.reopen()->outOfPlaneStale);
    EXPECT_FALSE(summary().contains(changed)) << summary().toStdString();
}

HEIGHT_TEST(OutOfPlanePerTile, TileMapsOfAHeightTileExportedAgainWithOtherHeightsAreOutOfDateOnReopening) {
    Heights h;
    MainWidget& w = h.w();
    twoTilePairs(h, kControlsGrid, false);
    computeBothTileMaps(h, "computed");
    const auto summary = [&h] { return h.boxes.join(QLatin1Char('\n')); };
    const QString changed = QString::fromLatin1(kHeightsChanged);
    EXPECT_FALSE(h.reopen()->outOfPlaneStale) << "nothing changed: the maps are current";
    EXPECT_FALSE(summary().contains(changed)) << summary().toStdString();

    exportAgain(w.deformedHeightStates.front()[1], 0.5f);
    EXPECT_TRUE(h.reopen()->outOfPlaneStale);
    EXPECT_TRUE(summary().contains(changed + QStringLiteral(", maps out of date: d1.tif"))) << summary().toStdString();

    // Stopped before it reached the pairs, a run leaves their maps of the former heights: still out of date, and
    // the computation stays offered.
    const std::unique_ptr<MainWidget> again = h.reopen();
    QTimer stopper;
    QObject::connect(&stopper, &QTimer::timeout, again.get(), [&again] {
        if (again->busyCounter > 0)
            again->onStopComputation();
    });
    stopper.start(0);
    again->onComputeOutOfPlane();
    stopper.stop();
    ASSERT_TRUE(again->statusLabel->fullText().startsWith(QStringLiteral("Batch height computation completed: 0/2")))
        << again->statusLabel->fullText().toStdString();
    again->updateHeightTilesControls();
    EXPECT_TRUE(again->outOfPlaneStale);
    EXPECT_TRUE(again->computeOutOfPlaneButton->isEnabled());
    again->saveParametersToProject();
    EXPECT_TRUE(h.saved().heightFields->resultsOutOfDate);
}

// A map computed again that could not be written must not leave the map of the former heights under its name: the
// project records the heights just read as those of the maps in the folder, so the former rise would reopen as the
// current one, and the run's line must not say it all went well.
HEIGHT_TEST(HeightResults, AMapThatCouldNotBeWrittenLeavesNoFormerMapToPassForIt) {
    Heights h;
    h.setUpTwoStates(kImage);
    MainWidget& w = h.w();
    w.onComputeOutOfPlane();
    ASSERT_NO_FATAL_FAILURE(h.expectRise(QStringLiteral("img_a"), 0.5f));
    const QString h1a = w.deformedHeightStates.front().front();
    ASSERT_TRUE(h1a.endsWith(QStringLiteral("h1_a.tif")));
    exportAgain(h1a, 0.75f);
    h.boxes.clear();
    {
        const testing::ScopedFileSizeLimit limit(0);
        w.onComputeOutOfPlane();
    }
    const QString said = h.boxes.join(QLatin1Char('\n'));
    EXPECT_TRUE(said.contains(QStringLiteral("img_a_uz.tif"))) << said.toStdString();
    EXPECT_TRUE(h.status().contains(QStringLiteral("2 map(s) could not be written"))) << h.status().toStdString();
    // Any later change saves the project with the heights of this run.
    w.saveParametersToProject();
    EXPECT_FALSE(uzOnDisk(h, "img_a")) << "the map of the former heights passes for the new one";
    const std::unique_ptr<MainWidget> again = h.reopen();
    EXPECT_TRUE(std::isnan(shownRise(*again, 0))) << "reopened, the former rise is shown as the current one";
}

HEIGHT_TEST(OutOfPlanePerTile, ATileMapThatCouldNotBeWrittenLeavesNoFormerMapToPassForIt) {
    Heights h;
    MainWidget& w = h.w();
    twoTilePairs(h, kControlsGrid, false);
    computeBothTileMaps(h, "computed");
    exportAgain(w.deformedHeightStates.front()[1], 0.5f);
    h.boxes.clear();
    {
        const testing::ScopedFileSizeLimit limit(0);
        w.onComputeOutOfPlane();
    }
    EXPECT_FALSE(h.status().startsWith(QStringLiteral("Batch height computation completed: 2/2")))
        << h.status().toStdString();
    w.saveParametersToProject();
    EXPECT_FALSE(uzOnDisk(h, "def_1")) << "the map of the former heights passes for the new one";
    EXPECT_FALSE(w.heightBatchNames.contains(QStringLiteral("def_1")));
    const std::unique_ptr<MainWidget> again = h.reopen();
    EXPECT_FALSE(again->heightBatchNames.contains(QStringLiteral("def_1")) && !again->outOfPlaneStale)
        << "reopened, the former rise is shown as the current one";
}

// The record of the height mosaics is what tells a map of heights exported again since from a current one: maps
// it could not record must not stay to pass for the current assembly, nor go unsaid.
HEIGHT_TEST(HeightMosaicFiles, MapsWhoseRecordCouldNotBeWrittenDoNotPassForCurrentOnes) {
    Heights h;
    h.setUpTwoStates(kImage);
    MainWidget& w = h.w();
    ASSERT_TRUE(QDir().mkpath(h.folder + QLatin1Char('/') + heightMosaicRecordName()));
    h.boxes.clear();
    w.onAssembleHeights();
    w.saveParametersToProject();
    EXPECT_TRUE(h.boxes.join(QLatin1Char('\n')).contains(heightMosaicRecordName()))
        << h.boxes.join(QStringLiteral(" | ")).toStdString();
    exportAgain(w.deformedHeightStates.front().front(), 0.5f);
    h.reopen();
    EXPECT_TRUE(std::isnan(heightIn(h, "mosaic_height_deformed_001.tif"))) << "the former heights pass as current";
}

// A write that fails for want of room gives a reason that names no file: the box must still say which of the maps
// was not written, or the other would pass for written too, and the line that says the heights were loaded must not
// read as if they were all in the folder.
HEIGHT_TEST(HeightMosaicFiles, EachHeightMosaicTheFolderRefusesIsNamed) {
    Heights h;
    h.setUpTwoStates(kImage);
    MainWidget& w = h.w();
    h.boxes.clear();
    {
        const testing::ScopedFileSizeLimit limit(600);
        w.onAssembleHeights();
    }
    const QString said = h.boxes.join(QLatin1Char('\n'));
    for (const int state : {kHeightReferenceState, 0})
        EXPECT_TRUE(said.contains(h.folder + QLatin1Char('/') + heightMosaicFileName(state) + QStringLiteral(": ")))
            << said.toStdString();
    EXPECT_TRUE(h.status().contains(QStringLiteral("2 height mosaic file(s) could not be written: ")))
        << h.status().toStdString();
}

// Nothing reads the height mosaics back: a map that could not go when its state changed stays in the folder as
// that state's assembly, and a record not written no longer tells which maps are current. Neither went unsaid.
HEIGHT_TEST(HeightMosaicFiles, AnOutOfDateMapLeftInTheFolderOrARecordNotWrittenIsSaid) {
    const auto standInTheWay = [](Heights& h) {
        const QString path = h.folder + QStringLiteral("/mosaic_height_deformed_001.tif");
        QImage own(4, 4, QImage::Format_Grayscale8);
        own.fill(9);
        ASSERT_TRUE(QFile::remove(path));
        ASSERT_TRUE(own.save(path));
    };
    const QString leftThere = QStringLiteral("mosaic_height_deformed_001.tif: not a file this program wrote");
    {
        Heights h;
        MainWidget& w = h.w();
        twoHeightMosaicStates(h);
        assembleState(h, 0);
        ASSERT_NO_FATAL_FAILURE(standInTheWay(h));
        h.boxes.clear();
        w.heightDefTiles.list->item(1)->setSelected(true);
        w.onRemoveHeightDefTiles();
        const QString said = h.boxes.join(QLatin1Char('\n'));
        EXPECT_TRUE(said.contains(leftThere)) << said.toStdString();
        h.boxes.clear();
        w.saveParametersToProject();
        EXPECT_TRUE(h.boxes.isEmpty()) << "said once: " << h.boxes.join(QStringLiteral(" | ")).toStdString();
    }
    {
        // At opening, the map of a height file exported again since.
        Heights h;
        MainWidget& w = h.w();
        twoHeightMosaicStates(h);
        assembleState(h, 0);
        w.saveParametersToProject();
        ASSERT_NO_FATAL_FAILURE(standInTheWay(h));
        exportAgain(w.deformedHeightStates.front().front(), 0.5f);
        const std::unique_ptr<MainWidget> again = h.reopen();
        const QString said = h.boxes.join(QLatin1Char('\n'));
        EXPECT_TRUE(said.contains(leftThere)) << said.toStdString();
    }
    {
        // The map goes, but the record that it went cannot be written.
        Heights h;
        MainWidget& w = h.w();
        twoHeightMosaicStates(h);
        assembleState(h, 0);
        w.saveParametersToProject();
        h.boxes.clear();
        {
            const testing::ScopedFileSizeLimit limit(0);
            w.heightDefTiles.list->item(1)->setSelected(true);
            w.onRemoveHeightDefTiles();
        }
        EXPECT_TRUE(std::isnan(heightIn(h, "mosaic_height_deformed_001.tif")));
        const QString said = h.boxes.join(QLatin1Char('\n'));
        EXPECT_TRUE(said.contains(h.folder + QLatin1Char('/') + heightMosaicRecordName())) << said.toStdString();
    }
}

// Without mosaics, h0 and h1 are each one file, written to the project as they were read.
HEIGHT_TEST(HeightMosaicFiles, AMapOfAHeightFileLoadedAloneAndExportedAgainIsGoneOnReopening) {
    Heights h;
    h.setUpTwoStates(kImage);
    MainWidget& w = h.w();
    w.onAssembleHeights();
    w.saveParametersToProject();
    ASSERT_FALSE(std::isnan(heightIn(h, "mosaic_height_deformed_001.tif"))) << h.status().toStdString();
    ASSERT_FALSE(std::isnan(heightIn(h, "mosaic_height_reference.tif")));
    exportAgain(w.deformedHeightStates.front().front(), 0.0f);
    h.reopen();
    EXPECT_FALSE(std::isnan(heightIn(h, "mosaic_height_deformed_001.tif")));
    exportAgain(w.deformedHeightStates.front().front(), 0.5f);
    h.reopen();
    EXPECT_TRUE(std::isnan(heightIn(h, "mosaic_height_deformed_001.tif")));
    EXPECT_FALSE(std::isnan(heightIn(h, "mosaic_height_reference.tif")));
}

}  // namespace tavro::gui
