// A result stands for the inputs it was computed from: a per-tile result for
// its pair of tiles, a mosaic result for the tiles in their order, strains for
// the grid its displacements lie on; a pair in which no point could be
// measured is a failure, and the window says so.
#include "gui/mainwindow/main_widget.h"

#include "compute/compute_worker.h"
#include "gui/foundation/contrast_histogram_widget.h"
#include "gui/foundation/elided_label.h"
#include "gui/foundation/message_boxes.h"
#include "gui/mainwindow/input_rules.h"
#include "gui/mainwindow/stored_results.h"
#include "gui/project/result_files.h"
#include "gui/style/switch_widget.h"
#include "images/image_io.h"
#include "images/image_write.h"
#include "support/synthetic_images.h"
#include "window_session.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>

namespace tavro::gui {

namespace {

constexpr int kSize = 160;

testing::SpeckleOptions speckleOptions(std::uint32_t seed) {
    testing::SpeckleOptions options;
    options.width = options.height = kSize;
    options.supersampling = 2;
    options.seed = seed;
    return options;
}

QString writeImage(const QString& path, const QImage& image) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    EXPECT_TRUE(session::writeImage(path, image)) << path.toStdString();
    return path;
}

// A speckle of its own seed: two of them have nothing in common for any window to follow.
QImage unrelated(std::uint32_t seed) {
    return session::toImage(testing::makeFourierShiftedPair(speckleOptions(seed), 0.0, 0.0).reference);
}

double meanFinite(const std::vector<float>& values) {
    double sum = 0.0;
    int count = 0;
    for (float v : values)
        if (std::isfinite(v)) {
            sum += v;
            ++count;
        }
    return count > 0 ? sum / count : std::nan("");
}

double fileMedian(const QString& path) {
    std::uint32_t width = 0, height = 0;
    std::vector<float> values;
    QString error;
    if (!readFloatTiff(path, width, height, values, error))
        return std::nan("");
    std::erase_if(values, [](float v) { return !std::isfinite(v); });
    if (values.empty())
        return std::nan("");
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

void selectRow(QListWidget* list, int row) {
    list->setCurrentRow(row);
    list->clearSelection();
    list->item(row)->setSelected(true);
}

}  // namespace

struct MainWidgetResultIdentityTestAccess {
    using Session = WindowTestSession;

    static bool waitForRun(MainWidget& w) {
        const bool done = QTest::qWaitFor(
            [&] { return !w.stitchingInProgress && !w.runInProgress && !w.computationRunning; }, 120000);
        w.waitForResultWrites();
        QCoreApplication::processEvents();
        return done;
    }

    static void tileMode(MainWidget& w, bool perTile) {
        w.mosaicSwitch->setChecked(true);
        (perTile ? w.perTileRadio : w.stitchAndCorrelateRadio)->setChecked(true);
        w.windowSizeXSpin->setValue(21);
        w.windowSizeYSpin->setValue(21);
        w.spacingXSpin->setValue(8);
        w.spacingYSpin->setValue(8);
        w.interpolationCombo->setCurrentIndex(2);
    }

    static void addTiles(Session& s, bool reference, const QStringList& paths) {
        s.chosen = paths;
        if (reference)
            s.w().onAddMosaicRefTiles();
        else
            s.w().onAddMosaicDefTiles();
    }

    // Reference tiles r/tile_1, r/tile_2 and deformed tiles d/pair_1, d/pair_2, pair k moved by shifts[k - 1].
    static void addTilePairs(Session& s, std::uint32_t seed, const std::array<double, 2>& shifts) {
        QStringList reference, deformed;
        for (int t = 0; t < 2; ++t) {
            const testing::ImagePair pair =
                testing::makeFourierShiftedPair(speckleOptions(seed + t), shifts[std::size_t(t)], 0.0);
            reference << writeImage(s.folder + QStringLiteral("/r/tile_%1.tif").arg(t + 1),
                                    session::toImage(pair.reference));
            deformed << writeImage(s.folder + QStringLiteral("/d/pair_%1.tif").arg(t + 1),
                                   session::toImage(pair.deformed));
        }
        addTiles(s, true, reference);
        addTiles(s, false, deformed);
    }

    // The per-tile result page at (state, tile): the field's mean, NaN when the page shows none.
    static double shownTileMean(MainWidget& w, int state, int tile) {
        w.displacementSlider->setValue(state);
        w.displacementTileNavigator.slider->setValue(tile);
        w.selectedBatchState = state;
        w.selectedBatchTile = tile;
        w.applyBatchResultSelection(true);
        return w.shownDisplacements ? meanFinite(w.shownDisplacements->dispX) : std::nan("");
    }

    // A 1 x 2 mosaic cut from one speckle image: tiles <name>_t0 and <name>_t1, 96 px wide, 32 px shared.
    static QStringList mosaicCuts(Session& s, const QString& name, double ux, bool reference) {
        const testing::ImagePair pair = testing::makeFourierShiftedPair(speckleOptions(7u), ux, 0.0);
        const QImage whole = session::toImage(reference ? pair.reference : pair.deformed);
        QStringList paths;
        for (int col = 0; col < 2; ++col)
            paths << writeImage(s.folder + QStringLiteral("/tiles/%1_t%2.tif").arg(name).arg(col),
                                whole.copy(QRect(col * 64, 0, 96, kSize)));
        return paths;
    }

    // Flat height tiles h/r_k (0) and h/d_k (rises[k - 1]) beside the tile pairs: each pair's u_z map holds its rise.
    static void addFlatHeights(Session& s, const std::array<float, 2>& rises) {
        QDir().mkpath(s.folder + QStringLiteral("/h"));
        const auto write = [&](const QString& name, float value) {
            const QString path = s.folder + QStringLiteral("/h/") + name;
            QString error;
            EXPECT_TRUE(writeFloatTiff(path, kSize, kSize, std::vector<float>(std::size_t(kSize) * kSize, value),
                                       error, {}))
                << error.toStdString();
            return path;
        };
        MainWidget& w = s.w();
        w.referenceHeightPaths = {write(QStringLiteral("r_1.tif"), 0.0f), write(QStringLiteral("r_2.tif"), 0.0f)};
        w.deformedHeightStates = {QStringList{write(QStringLiteral("d_1.tif"), rises[0]),
                                              write(QStringLiteral("d_2.tif"), rises[1])}};
    }

    // Two tile pairs correlated one by one, with flat height tiles rising 0.25 and 0.75.
    static void correlatedPairsWithFlatHeights(Session& s) {
        tileMode(s.w(), true);
        addTilePairs(s, 41u, {0.3, 1.4});
        s.computeAndWait();
        ASSERT_TRUE(s.w().batchGridActive());
        addFlatHeights(s, {0.25f, 0.75f});
    }

    // The first deformed height tile rewritten at half its size: its h0 no longer matches it.
    static void shrinkFirstDeformedHeight(MainWidget& w) {
        QString error;
        const int half = kSize / 2;
        ASSERT_TRUE(writeFloatTiff(w.deformedHeightStates[0][0], half, half,
                                   std::vector<float>(std::size_t(half) * half, 0.5f), error, {}))
            << error.toStdString();
    }

    // One load stretched by exx = 0.008 and moved 0.4 px, correlated at 21 px every 8 px.
    static void stretchedLoadComputed(Session& s) {
        MainWidget& w = s.w();
        const testing::ImagePair pair = testing::makeRenderedPair(
            speckleOptions(3u), testing::affineField({0.008, 0.0, 0.0, 0.0}, {kSize / 2.0, kSize / 2.0}, {0.4, 0.0}));
        s.loadReference(writeImage(s.folder + QStringLiteral("/ref.tif"), session::toImage(pair.reference)));
        s.addDeformed({writeImage(s.folder + QStringLiteral("/load.tif"), session::toImage(pair.deformed))});
        w.windowSizeXSpin->setValue(21);
        w.windowSizeYSpin->setValue(21);
        w.spacingXSpin->setValue(8);
        w.spacingYSpin->setValue(8);
        w.interpolationCombo->setCurrentIndex(2);
        s.computeAndWait();
        ASSERT_EQ(w.results.size(), 1u);
    }

    // The per-tile u_z map shown at (state, tile): its mean, NaN when the page shows none.
    static double shownTileRise(MainWidget& w, int state, int tile) {
        w.forgetShownHeightMap();
        w.currentHeightBatchState = state;
        w.currentHeightTileIndex = tile;
        w.applyBatchHeightSelection(true);
        return w.heightResultShown ? meanFinite(w.shownHeightValues) : std::nan("");
    }

    static void rewriteParameters(const QString& folder, const std::function<void(QJsonObject&)>& edit) {
        QFile file(folder + QStringLiteral("/parameters.json"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        edit(root);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(root).toJson());
    }

    // One or two states of a 1 x 2 mosaic stitched at 33 % overlap, "a" moved by 1.3 px and "b" by -0.6 px.
    static void stitchedStates(Session& s, int states) {
        MainWidget& w = s.w();
        tileMode(w, false);
        w.gridRowsSpin->setValue(1);
        w.gridColsSpin->setValue(2);
        w.overlapXSpin->setValue(33);
        addTiles(s, true, mosaicCuts(s, QStringLiteral("ref"), 0.0, true));
        addTiles(s, false, mosaicCuts(s, QStringLiteral("a"), 1.3, false));
        if (states < 2)
            return;
        w.onAddMosaicDefState();
        addTiles(s, false, mosaicCuts(s, QStringLiteral("b"), -0.6, false));
    }

    // The tiles cut to `crop` through the crop dialog, every question answered Yes.
    static void cropTiles(Session& s, const QRect& crop) {
        const ScopedDialogResponder cropping(DialogResponder{[&](QDialog& dialog) {
                                                                 if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
                                                                     s.boxes << box->text();
                                                                     box->button(QMessageBox::Yes)->click();
                                                                     return;
                                                                 }
                                                                 // The origin first: the dialog narrows the size to it.
                                                                 for (const auto& [name, value] :
                                                                      {std::pair{"cropX", crop.x()}, {"cropY", crop.y()},
                                                                       {"cropWidth", crop.width()},
                                                                       {"cropHeight", crop.height()}})
                                                                     dialog.findChild<QSpinBox*>(name)->setValue(value);
                                                                 dialog.accept();
                                                             },
                                                             [](const FileDialogRequest&) { return QStringList(); }});
        s.boxes.clear();
        s.w().onCropTiles();
    }

    // The tiles cut to their top `height` rows.
    static void cropTiles(Session& s, int height) { cropTiles(s, QRect(0, 0, kSize, height)); }

    static void APlaceShowsOnlyTheResultOfThePairItHolds();
    static void ATileResultGoesWithTheCropItWasComputedUnder();
    static void AddedTilesMoveNoResultToAnotherPlace();
    static void APageOnARemovedPlaceShowsThePlaceItsNavigatorNames();
    static void ATileAddedAgainWithOtherPixelsTakesNoResultOfItsFormerOnes();
    static void AReferenceTileNamedLikeAnotherTakesNoResultOfIt();
    static void APerTileRunCountsItsPairsAndItsLinesGoWithItsAssembly();
    static void AnEditedTileListTakesTheMosaicResultsComputedFromIt();
    static void AMosaicAssembledAnotherWayTakesTheResultsComputedOnTheFormerOne();
    static void ResultsKeptThroughAStateDeletionGoWithTheirMosaicsSettings();
    static void APlaceShowsOnlyTheHeightMapOfThePairItHolds();
    static void ARiseIsReadWhereTheMotionOfACutTileWasMeasured();
    static void APairWhoseMapIsNotComputedAgainKeepsNoEarlierMap();
    static void AMapOfAPairSetAsideInTheSessionIsOutOfDateAsOnReopening();
    static void ARangeSetOnAMapStaysWithItWhenAnEarlierPairHasNone();
    static void ARangeStaysWithItsMapWhenAnEarlierMapIsGoneFromTheFolder();
    static void APairWithNoMeasuredPointIsCountedAsFailed();
    static void APairTheRegistrationRejectsIsCountedAsFailedAndTheBatchGoesOn();
    static void ARunWithNoMeasuredPointSaysSo();
    static void StrainsOfAResultWithoutGridRecordUseItsOwnGridOrAreRefused();
    static void AMapOfACriterionSwitchedOffGoesWhenTheStrainsAreComputedAgain();
    static void AMapOfACriterionSwitchedOffThatCannotGoIsSaid();
    static void AFieldReadFromItsFilesStaysWithItsImageThroughAnEditOfTheList();
    static void ResultsOfAnImageRewrittenWithOtherPixelsAreNotShownAsItsOwn();
};

#define IDENTITY_TEST(Suite, Name)                   \
    TEST(Suite, Name) {                              \
        MainWidgetResultIdentityTestAccess::Name();  \
    }                                                \
    void MainWidgetResultIdentityTestAccess::Name()

IDENTITY_TEST(PerTileResults, APlaceShowsOnlyTheResultOfThePairItHolds) {
    Session s;
    MainWidget& w = s.w();
    tileMode(w, true);
    // tile_1 / pair_1 move by 0.3 px, tile_2 / pair_2 by 2.4 px (0.4 once the rigid shift of 2 is out).
    addTilePairs(s, 41u, {0.3, 2.4});
    s.computeAndWait();
    ASSERT_TRUE(w.batchGridActive());
    EXPECT_NEAR(shownTileMean(w, 0, 1), 0.4, 0.02);

    // pair_2 moves up alone: it now pairs with tile_1, and pair_1 with tile_2; nothing was computed for either pair.
    selectRow(w.mosaicDefTileList, 1);
    w.onMoveUpMosaicDefTile();
    const auto expectNoResults = [](MainWidget& window) {
        for (int tile = 0; tile < 2; ++tile) {
            SCOPED_TRACE(tile);
            EXPECT_TRUE(std::isnan(shownTileMean(window, 0, tile)));
            EXPECT_EQ(window.statusLabel->fullText(), QStringLiteral("No result for state 1, tile %1").arg(tile + 1));
            // The empty views tell no range of the field shown before them.
            for (int component = 0; component < 2; ++component) {
                EXPECT_EQ(window.displacementMinMaxLabels[component]->text(), minMaxText(false, 0.0f, 0.0f));
                EXPECT_FALSE(window.displacementHistograms[component]->isEnabled());
            }
        }
    };
    expectNoResults(w);
    const std::unique_ptr<MainWidget> again = s.reopen();
    expectNoResults(*again);

    // Its reference tile follows: each place holds one of the pairs computed again, and shows that pair's field.
    selectRow(again->mosaicRefTileList, 1);
    again->onMoveUpMosaicRefTile();
    EXPECT_NEAR(shownTileMean(*again, 0, 0), 0.4, 0.02);
    EXPECT_EQ(again->displacementTileNavigator.label->text(), QStringLiteral("Tile 1 / 2  \u2014  pair_2"));
    EXPECT_NEAR(shownTileMean(*again, 0, 1), 0.3, 0.02);
}

// A pair's field measured on whole tiles is not the field of the tiles cut shorter.
IDENTITY_TEST(PerTileResults, ATileResultGoesWithTheCropItWasComputedUnder) {
    Session s;
    MainWidget& w = s.w();
    tileMode(w, true);
    addTilePairs(s, 71u, {0.4, 0.4});
    s.computeAndWait();
    ASSERT_NEAR(shownTileMean(w, 0, 0), 0.4, 0.02);
    const QString stored = resultFilePath(s.folder, kDisplacementsFolder, QStringLiteral("pair_1"), QStringLiteral("_ux"));
    ASSERT_TRUE(QFileInfo::exists(stored));

    cropTiles(s, kSize - 10);
    EXPECT_EQ(s.boxes.size(), 1);
    EXPECT_TRUE(s.boxes.value(0).contains(QStringLiteral("results"))) << s.boxes.value(0).toStdString();
    EXPECT_EQ(w.tileCrop, QRect(0, 0, kSize, kSize - 10));
    EXPECT_TRUE(std::isnan(shownTileMean(w, 0, 0)));
    EXPECT_FALSE(QFileInfo::exists(stored));
    const std::unique_ptr<MainWidget> again = s.reopen();
    EXPECT_EQ(again->tileCrop, QRect(0, 0, kSize, kSize - 10));
    EXPECT_TRUE(std::isnan(shownTileMean(*again, 0, 0)));
}

// The u_z maps are the pairs' as the correlation results are: found by both tiles, kept so in the project, and by
// name alone from a project that kept no record.
IDENTITY_TEST(PerTileHeights, APlaceShowsOnlyTheHeightMapOfThePairItHolds) {
    Session s;
    MainWidget& w = s.w();
    tileMode(w, true);
    addTilePairs(s, 41u, {0.3, 1.4});
    s.computeAndWait();
    ASSERT_TRUE(w.batchGridActive());
    addFlatHeights(s, {0.25f, 0.75f});
    w.onComputeOutOfPlane();
    ASSERT_TRUE(w.heightBatchNavigation()) << s.status().toStdString();
    EXPECT_NEAR(shownTileRise(w, 0, 0), 0.25, 1e-3);
    EXPECT_NEAR(shownTileRise(w, 0, 1), 0.75, 1e-3);

    // A project written before the maps kept their pairs finds them by name, as it always did.
    rewriteParameters(s.folder, [](QJsonObject& root) {
        QJsonObject heights = root.value(QStringLiteral("heightFields")).toObject();
        ASSERT_TRUE(heights.contains(QStringLiteral("tileMapTiles")));
        heights.remove(QStringLiteral("tileMapReferences"));
        heights.remove(QStringLiteral("tileMapTiles"));
        root.insert(QStringLiteral("heightFields"), heights);
    });
    {
        const std::unique_ptr<MainWidget> older = s.reopen();
        EXPECT_NEAR(shownTileRise(*older, 0, 0), 0.25, 1e-3);
        EXPECT_NEAR(shownTileRise(*older, 0, 1), 0.75, 1e-3);
    }

    // pair_2 moves up alone: neither place holds a pair whose map was computed.
    selectRow(w.mosaicDefTileList, 1);
    w.onMoveUpMosaicDefTile();
    // Chosen on the page, such a place draws nothing and tells no range: the map drawn before was another pair's.
    for (int tile : {1, 0}) {
        w.heightTileNavigator.slider->setValue(tile);
        EXPECT_TRUE(w.heightView->image().isNull()) << tile;
        EXPECT_EQ(w.heightRangeLabel->text(), QStringLiteral("Min : \u2014    Max : \u2014")) << tile;
    }
    const auto expectNoMaps = [](MainWidget& window) {
        for (int tile = 0; tile < 2; ++tile) {
            SCOPED_TRACE(tile);
            EXPECT_TRUE(std::isnan(shownTileRise(window, 0, tile)));
            EXPECT_EQ(window.statusLabel->fullText(),
                      QStringLiteral("No height map for state 1, tile %1").arg(tile + 1));
        }
    };
    expectNoMaps(w);
    expectNoMaps(*s.reopen());

    // Its reference tile follows: each place holds a correlated pair again, but with the height tiles of the
    // other row, which its former map was not computed from; computed anew, it rises as its row's heights.
    selectRow(w.mosaicRefTileList, 1);
    w.onMoveUpMosaicRefTile();
    expectNoMaps(w);
    w.onComputeOutOfPlane();
    EXPECT_NEAR(shownTileRise(w, 0, 0), 0.25, 1e-3);
    EXPECT_EQ(w.heightTileNavigator.label->text(), QStringLiteral("Tile 1 / 2  \u2014  pair_2"));
    EXPECT_NEAR(shownTileRise(w, 0, 1), 0.75, 1e-3);
    // Chosen on the page after a place without one, a map is not left under that place's line.
    w.setStatus(QStringLiteral("No height map for state 1, tile 2"));
    w.heightTileNavigator.slider->setValue(0);
    EXPECT_EQ(w.statusLabel->fullText(), QStringLiteral("Height map loaded: pair_2 (1/2)"));
}

// An added tile sorts in among the others: every place after it holds another pair than before.
// The correlation measures a cut tile in the cut's own pixels: a grid point at x there sits at x + 8 on a tile cut
// from x = 8, and on its height maps at (x + 8) times their scale. A rise that climbs 0.05 per image pixel across the
// tile tells the two places apart by 0.4.
IDENTITY_TEST(PerTileHeights, ARiseIsReadWhereTheMotionOfACutTileWasMeasured) {
    Session s;
    MainWidget& w = s.w();
    tileMode(w, true);
    addTilePairs(s, 41u, {0.3, 0.3});
    const QRect crop(8, 0, kSize - 16, kSize);
    cropTiles(s, crop);
    ASSERT_EQ(w.tileCrop, crop);
    s.computeAndWait();
    ASSERT_TRUE(w.batchGridActive());
    const ResultGeometry grid = w.tileResultGeometry(0, 0);
    ASSERT_EQ(grid.imageWidth, crop.width()) << "the correlation ran on the cut tile";
    constexpr double kClimb = 0.05;
    // Height maps of the whole tile at the images' resolution and at half of it: a flat h0, and an h1 risen by
    // kClimb per image pixel of the tile. The map is of the deformed frame: over a flat h0, a point's rise is
    // h1's where it stands.
    for (const int size : {kSize, kSize / 2}) {
        SCOPED_TRACE(size);
        const double pixels = double(kSize) / size;  // image pixels per height pixel
        QDir().mkpath(s.folder + QStringLiteral("/h"));
        const auto write = [&](const QString& name, double climb) {
            std::vector<float> values;
            for (int y = 0; y < size; ++y)
                for (int x = 0; x < size; ++x)
                    values.push_back(float(climb * x * pixels));
            const QString path = s.folder + QStringLiteral("/h/%1_%2.tif").arg(name).arg(size);
            QString error;
            EXPECT_TRUE(writeFloatTiff(path, size, size, values, error, {})) << error.toStdString();
            return path;
        };
        w.referenceHeightPaths = {write(QStringLiteral("r_1"), 0.0), write(QStringLiteral("r_2"), 0.0)};
        w.deformedHeightStates = {QStringList{write(QStringLiteral("d_1"), kClimb), write(QStringLiteral("d_2"), kClimb)}};
        w.onComputeOutOfPlane();
        ASSERT_TRUE(s.boxes.isEmpty()) << s.boxes.join(QLatin1Char('\n')).toStdString();
        std::uint32_t width = 0, height = 0;
        std::vector<float> uz;
        QString error;
        ASSERT_TRUE(readFloatTiff(resultFilePath(s.folder, kHeightFolder, QStringLiteral("pair_1"), QStringLiteral("_uz")),
                                  width, height, uz, error))
            << error.toStdString();
        ASSERT_EQ(int(width), grid.gridWidth);
        ASSERT_EQ(int(height), grid.gridHeight);
        const double firstX = grid.roi.x() + grid.marginX + grid.windowSizeX / 2;
        const std::uint32_t row = height / 2;
        for (std::uint32_t i = 0; i < width; ++i) {
            const double onTile = crop.x() + firstX + double(i) * grid.stepX;
            EXPECT_NEAR(uz[row * width + i], kClimb * onTile, 1e-3) << "grid column " << i;
        }
    }
}

// A pair whose map a later run cannot compute has no map: the one an earlier run wrote came from the height
// files that run read, and would pass for this run's. Its neighbour's map stays its own, on reopening too.
IDENTITY_TEST(PerTileHeights, APairWhoseMapIsNotComputedAgainKeepsNoEarlierMap) {
    Session s;
    MainWidget& w = s.w();
    correlatedPairsWithFlatHeights(s);
    w.onComputeOutOfPlane();
    ASSERT_NEAR(shownTileRise(w, 0, 0), 0.25, 1e-3);
    ASSERT_NEAR(shownTileRise(w, 0, 1), 0.75, 1e-3);
    const QString first = resultFilePath(s.folder, kHeightFolder, QStringLiteral("pair_1"), QStringLiteral("_uz"));
    ASSERT_TRUE(QFileInfo::exists(first));

    // pair_1's h1 is replaced on disk by a map of another size: h0 and h1 no longer match.
    shrinkFirstDeformedHeight(w);
    w.onComputeOutOfPlane();
    EXPECT_TRUE(s.status().contains(QStringLiteral("1 failed"))) << s.status().toStdString();
    EXPECT_FALSE(QFileInfo::exists(first));
    const auto expectOnlySecond = [](MainWidget& window) {
        EXPECT_TRUE(std::isnan(shownTileRise(window, 0, 0)));
        EXPECT_NEAR(shownTileRise(window, 0, 1), 0.75, 1e-3);
    };
    {
        SCOPED_TRACE("in the session");
        expectOnlySecond(w);
    }
    SCOPED_TRACE("reopened");
    expectOnlySecond(*s.reopen());
}

// A tile shot again in place is found out at the next edit of the lists, which sets its pair's result aside: the
// u_z map computed from that result is out of date then, as reopening finds it. A run of the maps passes over that
// pair and leaves its map, which is out of date again when Per-Tile DIC, chosen anew, reads it back.
IDENTITY_TEST(PerTileHeights, AMapOfAPairSetAsideInTheSessionIsOutOfDateAsOnReopening) {
    Session s;
    MainWidget& w = s.w();
    correlatedPairsWithFlatHeights(s);
    w.onComputeOutOfPlane();
    ASSERT_NEAR(shownTileRise(w, 0, 1), 0.75, 1e-3);
    ASSERT_FALSE(w.outOfPlaneStale);

    // pair_2 shot again; a tile added after it moves no pair, but has the pairs judged again.
    writeImage(w.mosaicDefTilePaths[0][1], unrelated(11u));
    addTiles(s, false, {writeImage(s.folder + QStringLiteral("/d/pair_3.tif"), unrelated(12u))});
    ASSERT_TRUE(std::isnan(shownTileMean(w, 0, 1))) << "its result is set aside";
    EXPECT_TRUE(w.outOfPlaneStale);
    ASSERT_TRUE(s.saved().heightFields);
    EXPECT_TRUE(s.saved().heightFields->resultsOutOfDate);
    EXPECT_TRUE(s.reopen()->outOfPlaneStale);

    selectRow(w.mosaicDefTileList, 2);
    w.onRemoveMosaicDefTiles();
    w.onComputeOutOfPlane();
    ASSERT_FALSE(w.outOfPlaneStale) << s.status().toStdString();
    w.stitchAndCorrelateRadio->setChecked(true);
    w.perTileRadio->setChecked(true);
    ASSERT_NEAR(shownTileRise(w, 0, 1), 0.75, 1e-3) << "the map the run left";
    EXPECT_TRUE(w.outOfPlaneStale);
    EXPECT_TRUE(s.reopen()->outOfPlaneStale);
}

// The maps read back from the project (on reopening, or when the assembly is chosen again) are those on disk: a
// range set on one stays with it when a pair before it has none.
IDENTITY_TEST(PerTileHeights, ARangeSetOnAMapStaysWithItWhenAnEarlierPairHasNone) {
    Session s;
    MainWidget& w = s.w();
    correlatedPairsWithFlatHeights(s);
    // pair_1's h1 does not match its h0: only pair_2 gets a map.
    shrinkFirstDeformedHeight(w);
    w.onComputeOutOfPlane();
    ASSERT_NEAR(shownTileRise(w, 0, 1), 0.75, 1e-3);
    w.setHeightDisplayRange(0.5f, 1.0f, true);
    const auto expectRangeOnSecond = [](MainWidget& window) {
        EXPECT_TRUE(std::isnan(shownTileRise(window, 0, 0)));
        EXPECT_NEAR(shownTileRise(window, 0, 1), 0.75, 1e-3);
        EXPECT_FLOAT_EQ(window.heightDisplayMin, 0.5f);
        EXPECT_FLOAT_EQ(window.heightDisplayMax, 1.0f);
    };
    {
        SCOPED_TRACE("in the session");
        expectRangeOnSecond(w);
    }
    {
        SCOPED_TRACE("the assembly chosen again");
        w.stitchAndCorrelateRadio->setChecked(true);
        w.perTileRadio->setChecked(true);
        expectRangeOnSecond(w);
    }
    SCOPED_TRACE("reopened");
    expectRangeOnSecond(*s.reopen());
}

// A map gone from the folder between sessions moves the later maps up the list; a range goes with its own map,
// in a file of an earlier version too, where the ranges are numbered by the maps listed when it was written.
IDENTITY_TEST(PerTileHeights, ARangeStaysWithItsMapWhenAnEarlierMapIsGoneFromTheFolder) {
    Session s;
    MainWidget& w = s.w();
    correlatedPairsWithFlatHeights(s);
    w.onComputeOutOfPlane();
    ASSERT_NEAR(shownTileRise(w, 0, 1), 0.75, 1e-3);
    w.setHeightDisplayRange(0.5f, 1.0f, true);
    const auto expectRangeOnSecond = [](MainWidget& window) {
        EXPECT_NEAR(shownTileRise(window, 0, 1), 0.75, 1e-3);
        EXPECT_FLOAT_EQ(window.heightDisplayMin, 0.5f);
        EXPECT_FLOAT_EQ(window.heightDisplayMax, 1.0f);
    };
    {
        SCOPED_TRACE("reopened with both maps");
        expectRangeOnSecond(*s.reopen());
    }
    ASSERT_TRUE(QFile::remove(resultFilePath(s.folder, kHeightFolder, QStringLiteral("pair_1"), QStringLiteral("_uz"))));
    {
        SCOPED_TRACE("reopened without the first map");
        const std::unique_ptr<MainWidget> again = s.reopen();
        EXPECT_TRUE(std::isnan(shownTileRise(*again, 0, 0)));
        expectRangeOnSecond(*again);
    }
    SCOPED_TRACE("a file that names no map, written while only the second map was listed");
    rewriteParameters(s.folder, [](QJsonObject& root) {
        const QJsonObject cache = root.value(QStringLiteral("heightCache")).toObject();
        const auto second = std::find_if(cache.begin(), cache.end(), [](const QJsonValue& entry) {
            return entry.toObject().value(QStringLiteral("tile")).toString() == QStringLiteral("pair_2");
        });
        ASSERT_NE(second, cache.end());
        QJsonObject entry = second.value().toObject();
        entry.remove(QStringLiteral("tile"));
        root[QStringLiteral("heightCache")] = QJsonObject{{QStringLiteral("0"), entry}};
    });
    expectRangeOnSecond(*s.reopen());
}

IDENTITY_TEST(PerTileResults, AddedTilesMoveNoResultToAnotherPlace) {
    Session s;
    MainWidget& w = s.w();
    tileMode(w, true);
    addTilePairs(s, 61u, {0.3, 1.3});
    s.computeAndWait();
    ASSERT_TRUE(w.batchGridActive());
    ASSERT_NEAR(shownTileMean(w, 0, 0), 0.3, 0.02);

    // pair_0 sorts first: pair_1 now stands beside tile_2, pair_2 beyond the last reference tile.
    addTiles(s, false, {writeImage(s.folder + QStringLiteral("/d/pair_0.tif"), unrelated(5u))});
    for (int tile = 0; tile < 2; ++tile)
        EXPECT_TRUE(std::isnan(shownTileMean(w, 0, tile))) << tile;
    // tile_0 sorts first on the other side too: each computed pair is back together, one place further on.
    addTiles(s, true, {writeImage(s.folder + QStringLiteral("/r/tile_0.tif"), unrelated(6u))});
    EXPECT_TRUE(std::isnan(shownTileMean(w, 0, 0)));
    EXPECT_NEAR(shownTileMean(w, 0, 1), 0.3, 0.02);
    EXPECT_NEAR(shownTileMean(w, 0, 2), 0.3, 0.02) << "the second pair moves by 1.3, 1 of it rigid";
}

// A page on the last place, once that place is gone, shows and names one place: the navigator's caption was the
// result of the place before it, over empty views, and stepping to that place was refused as a step to itself.
IDENTITY_TEST(PerTileResults, APageOnARemovedPlaceShowsThePlaceItsNavigatorNames) {
    Session s;
    MainWidget& w = s.w();
    tileMode(w, true);
    addTilePairs(s, 61u, {0.3, 2.4});
    s.computeAndWait();
    ASSERT_TRUE(w.batchGridActive());
    w.displacementTileNavigator.slider->setValue(1);
    ASSERT_NEAR(meanFinite(w.shownDisplacements->dispX), 0.4, 0.02);

    selectRow(w.mosaicRefTileList, 1);
    w.onRemoveMosaicRefTiles();
    EXPECT_EQ(w.displacementTileNavigator.label->text(), QStringLiteral("Tile 1 / 1  \u2014  pair_1"));
    ASSERT_TRUE(w.shownDisplacements);
    EXPECT_NEAR(meanFinite(w.shownDisplacements->dispX), 0.3, 0.02);
}

// A tile taken out of its list, shot again under its name and put back is the same path with other pixels: the
// field measured on its former pixels is no measure of it, in this session as on reopening.
IDENTITY_TEST(PerTileResults, ATileAddedAgainWithOtherPixelsTakesNoResultOfItsFormerOnes) {
    Session s;
    MainWidget& w = s.w();
    tileMode(w, true);
    addTilePairs(s, 61u, {0.3, 2.4});
    s.computeAndWait();
    ASSERT_NEAR(shownTileMean(w, 0, 0), 0.3, 0.02);
    ASSERT_NEAR(shownTileMean(w, 0, 1), 0.4, 0.02);

    const QString first = w.mosaicDefTilePaths[0][0];
    selectRow(w.mosaicDefTileList, 0);
    w.onRemoveMosaicDefTiles();
    writeImage(first, unrelated(9u));
    addTiles(s, false, {first});
    ASSERT_EQ(w.mosaicDefTilePaths[0].value(0), first);
    EXPECT_TRUE(std::isnan(shownTileMean(w, 0, 0)));
    EXPECT_NEAR(shownTileMean(w, 0, 1), 0.4, 0.02) << "the pair left as it was keeps its result";
    EXPECT_TRUE(std::isnan(shownTileMean(*s.reopen(), 0, 0)));

    // Its reference tile, put back with the pixels it had, is the tile its pair was computed with.
    const QString reference = w.mosaicRefTilePaths[1];
    selectRow(w.mosaicRefTileList, 1);
    w.onRemoveMosaicRefTiles();
    addTiles(s, true, {reference});
    EXPECT_NEAR(shownTileMean(w, 0, 1), 0.4, 0.02);

    // Shot again in place, a tile moved away and back makes its computed pair again: no edit of the lists lets
    // the former field pass for it.
    const QString second = w.mosaicDefTilePaths[0][1];
    writeImage(second, unrelated(11u));
    selectRow(w.mosaicDefTileList, 1);
    w.onMoveUpMosaicDefTile();
    ASSERT_EQ(w.mosaicDefTilePaths[0].value(0), second);
    selectRow(w.mosaicDefTileList, 0);
    w.onMoveDownMosaicDefTile();
    ASSERT_EQ(w.mosaicDefTilePaths[0].value(1), second);
    EXPECT_TRUE(std::isnan(shownTileMean(w, 0, 1)));
}

// Two reference tiles of one name (another folder, another suffix) are two inputs: the name alone does not say
// which of them a pair's result was computed with.
IDENTITY_TEST(PerTileResults, AReferenceTileNamedLikeAnotherTakesNoResultOfIt) {
    Session s;
    MainWidget& w = s.w();
    tileMode(w, true);
    addTilePairs(s, 61u, {0.3, 1.3});
    s.computeAndWait();
    ASSERT_TRUE(w.batchGridActive());
    ASSERT_NEAR(shownTileMean(w, 0, 0), 0.3, 0.02);

    // q/tile_1.png sorts before r/tile_1.tif: it stands beside pair_1, with which nothing was computed.
    addTiles(s, true, {writeImage(s.folder + QStringLiteral("/q/tile_1.png"), unrelated(6u))});
    ASSERT_EQ(w.mosaicRefTilePaths.size(), 3);
    EXPECT_TRUE(std::isnan(shownTileMean(w, 0, 0)));
    // pair_0 sorts first: pair_1 is back beside the tile it was computed with.
    addTiles(s, false, {writeImage(s.folder + QStringLiteral("/d/pair_0.tif"), unrelated(5u))});
    EXPECT_TRUE(std::isnan(shownTileMean(w, 0, 0)));
    EXPECT_NEAR(shownTileMean(w, 0, 1), 0.3, 0.02);
    EXPECT_NEAR(shownTileMean(w, 0, 2), 0.3, 0.02) << "tile_2 and pair_2 are together again too, 1 px of it rigid";
}

// The worker's lines count what the run goes through, tile pairs here; a line
// naming a pair's result does not stay once the other assembly is chosen.
IDENTITY_TEST(PerTileResults, APerTileRunCountsItsPairsAndItsLinesGoWithItsAssembly) {
    Session s;
    MainWidget& w = s.w();
    tileMode(w, true);
    addTilePairs(s, 61u, {0.5, 0.5});
    QStringList lines;
    QObject receiver;
    QObject::connect(w.worker.data(), &ComputeWorker::progress, &receiver,
                     [&lines](int, const QString& message) { lines << message; });
    s.computeAndWait();
    ASSERT_TRUE(w.batchGridActive());
    ASSERT_FALSE(lines.isEmpty());
    for (int pair = 1; pair <= 2; ++pair)
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [pair](const QString& line) {
            return line.startsWith(QStringLiteral("Tile pair %1/2 - ").arg(pair));
        })) << pair;
    for (const QString& line : lines)
        EXPECT_FALSE(line.startsWith(QStringLiteral("Image "))) << line.toStdString();

    w.selectedBatchTile = 1;
    w.applyBatchResultSelection(false);
    ASSERT_EQ(s.status(), QStringLiteral("Result loaded from cache for pair_2"));
    w.stitchAndCorrelateRadio->setChecked(true);
    EXPECT_FALSE(s.status().contains(QStringLiteral("pair_2"))) << s.status().toStdString();
    w.perTileRadio->setChecked(true);
    EXPECT_FALSE(s.status().contains(QStringLiteral("pair_2"))) << s.status().toStdString();
}

IDENTITY_TEST(MosaicResults, AnEditedTileListTakesTheMosaicResultsComputedFromIt) {
    Session s;
    MainWidget& w = s.w();
    stitchedStates(s, 2);
    QStringList lines;
    QObject receiver;
    QObject::connect(w.worker.data(), &ComputeWorker::progress, &receiver,
                     [&lines](int, const QString& message) { lines << message; });
    w.onCompute();
    ASSERT_TRUE(waitForRun(w));
    ASSERT_EQ(w.resultCount(), 2);
    // The run's items are the two states' mosaics, not the four tiles it was given.
    for (int state = 1; state <= 2; ++state)
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [state](const QString& line) {
            return line.startsWith(QStringLiteral("Mosaic %1/2 - ").arg(state));
        })) << state;
    for (const QString& line : lines)
        EXPECT_FALSE(line.startsWith(QStringLiteral("Image "))) << line.toStdString();
    const auto stored = [&](int state) {
        return QFileInfo::exists(resultFilePath(s.folder, kDisplacementsFolder, DeformedStates::mosaicBaseName(state),
                                                QStringLiteral("_ux")));
    };
    ASSERT_TRUE(stored(0) && stored(1));

    // A tile of state 1 moves: the mosaic it made is gone, and so is its result, asked first; state 2 keeps its own.
    w.mosaicStateGroup->button(1)->click();
    s.boxes.clear();
    selectRow(w.mosaicDefTileList, 0);
    w.onMoveDownMosaicDefTile();
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_TRUE(s.boxes[0].contains(QStringLiteral("The displacement results computed from these tiles will be deleted.")))
        << s.boxes[0].toStdString();
    EXPECT_EQ(w.resultCount(), 1);
    EXPECT_EQ(w.resultBaseName(0), QStringLiteral("mosaic_state_2"));
    EXPECT_FALSE(stored(0));
    EXPECT_TRUE(stored(1));
    EXPECT_NE(w.shownDisplacements, nullptr);
    EXPECT_EQ(w.shownResultIndex, 0);
    EXPECT_TRUE(w.displacementStepLabel->text().endsWith(QStringLiteral("mosaic_state_2")))
        << w.displacementStepLabel->text().toStdString();
    {
        const std::unique_ptr<MainWidget> again = s.reopen();
        ASSERT_EQ(again->resultCount(), 1) << "the moved tile's state has no result to reopen";
        EXPECT_EQ(again->resultBaseName(0), QStringLiteral("mosaic_state_2"));
    }

    // A reference tile moves: every state's mosaic lays it elsewhere, and no result is left.
    s.boxes.clear();
    selectRow(w.mosaicRefTileList, 1);
    w.onMoveUpMosaicRefTile();
    EXPECT_EQ(s.boxes.size(), 1);
    EXPECT_EQ(w.resultCount(), 0);
    EXPECT_FALSE(stored(1));
    EXPECT_TRUE(!w.shownDisplacements || w.shownDisplacements->dispX.empty());
    EXPECT_EQ(s.reopen()->resultCount(), 0);
}

// A deleted state renumbers the others and drops the assembly, not their
// results: the next assembly under other settings still takes them.
IDENTITY_TEST(MosaicResults, ResultsKeptThroughAStateDeletionGoWithTheirMosaicsSettings) {
    Session s;
    MainWidget& w = s.w();
    stitchedStates(s, 2);
    // Aligned only, the states have places among the results but no field: a tile edit warns of none going.
    w.onAlignMosaic();
    ASSERT_TRUE(waitForRun(w));
    s.boxes.clear();
    selectRow(w.mosaicDefTileList, 0);
    w.onMoveDownMosaicDefTile();
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_FALSE(s.boxes[0].contains(QStringLiteral("results"))) << s.boxes[0].toStdString();
    selectRow(w.mosaicDefTileList, 1);
    w.onMoveUpMosaicDefTile();
    w.onCompute();
    ASSERT_TRUE(waitForRun(w));
    ASSERT_EQ(w.resultCount(), 2);
    w.mosaicStateGroup->button(1)->click();
    w.onDeleteMosaicDefState();
    ASSERT_EQ(w.mosaicDefTilePaths.size(), 1);
    ASSERT_TRUE(w.resultHasDisplacement(0)) << "b's result, now state 1's, stays";
    const auto stored = [&] {
        return QFileInfo::exists(
            resultFilePath(s.folder, kDisplacementsFolder, DeformedStates::mosaicBaseName(0), QStringLiteral("_ux")));
    };
    ASSERT_TRUE(stored());

    w.overlapXSpin->setValue(30);
    s.answer = QMessageBox::Yes;
    s.boxes.clear();
    w.onAlignMosaic();
    ASSERT_TRUE(waitForRun(w));
    EXPECT_TRUE(std::any_of(s.boxes.begin(), s.boxes.end(),
                            [](const QString& box) { return box.contains(QStringLiteral("will be deleted")); }))
        << s.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(w.resultHasDisplacement(0));
    EXPECT_FALSE(stored());
    EXPECT_FALSE(s.reopen()->resultHasDisplacement(0));
}

// The field of one mosaic laid over another would read as displacements the
// specimen never had: after another overlap or crop, the former mosaic's
// result is neither shown nor kept, in the session or in the project.
IDENTITY_TEST(MosaicResults, AMosaicAssembledAnotherWayTakesTheResultsComputedOnTheFormerOne) {
    Session s;
    MainWidget& w = s.w();
    stitchedStates(s, 1);
    const auto stored = [&] {
        return QFileInfo::exists(
            resultFilePath(s.folder, kDisplacementsFolder, DeformedStates::mosaicBaseName(0), QStringLiteral("_ux")));
    };
    // The new mosaic keeps its state's place among the results, empty until it is computed.
    const auto holdsAField = [](MainWidget& window) {
        return window.resultHasDisplacement(0) || (!window.results.empty() && window.results[0].rigid.shiftX != 0.0f);
    };
    const auto align = [&] {
        s.boxes.clear();
        w.onAlignMosaic();
        EXPECT_TRUE(waitForRun(w));
    };
    w.onCompute();
    ASSERT_TRUE(waitForRun(w));
    ASSERT_EQ(w.resultCount(), 1);
    ASSERT_TRUE(stored());

    // Aligned again as it was: the same mosaic, the same result.
    align();
    EXPECT_TRUE(s.boxes.isEmpty()) << s.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(holdsAField(w));
    EXPECT_TRUE(stored());
    EXPECT_TRUE(holdsAField(*s.reopen()));

    // Another overlap lays the tiles elsewhere: refused, the result stays; accepted, it goes.
    w.overlapXSpin->setValue(30);
    s.answer = QMessageBox::No;
    align();
    EXPECT_EQ(s.boxes.size(), 1);
    EXPECT_TRUE(s.boxes.value(0).contains(QStringLiteral("will be deleted"))) << s.boxes.value(0).toStdString();
    EXPECT_TRUE(holdsAField(w));
    s.answer = QMessageBox::Yes;
    align();
    ASSERT_TRUE(w.assembledMosaicConfig.has_value());
    ASSERT_EQ(w.assembledMosaicConfig->overlapX, 30) << "the new mosaic is in place";
    EXPECT_FALSE(holdsAField(w));
    EXPECT_FALSE(stored());
    EXPECT_TRUE(!w.shownDisplacements || w.shownDisplacements->dispX.empty());
    EXPECT_TRUE(w.uxView->image().isNull()) << "the former field is still drawn";
    EXPECT_FALSE(holdsAField(*s.reopen()));

    // Tiles cut otherwise make other mosaics: the crop, asked, takes the result computed from the former cut.
    w.onCompute();
    ASSERT_TRUE(waitForRun(w));
    ASSERT_TRUE(holdsAField(w));
    const QRect crop(0, 0, 96, 150);
    cropTiles(s, crop.height());
    EXPECT_EQ(s.boxes.size(), 1);
    EXPECT_TRUE(s.boxes.value(0).contains(QStringLiteral("results"))) << s.boxes.value(0).toStdString();
    EXPECT_EQ(w.tileCrop, crop);
    EXPECT_EQ(w.resultCount(), 0);
    EXPECT_FALSE(stored());
    EXPECT_TRUE(!w.shownDisplacements || w.shownDisplacements->dispX.empty());
    const std::unique_ptr<MainWidget> again = s.reopen();
    EXPECT_EQ(again->tileCrop, crop) << "the crop is the project's at once";
    EXPECT_FALSE(holdsAField(*again));
}

IDENTITY_TEST(FailedPairs, APairWithNoMeasuredPointIsCountedAsFailed) {
    Session s;
    MainWidget& w = s.w();
    tileMode(w, true);
    const testing::ImagePair pair = testing::makeFourierShiftedPair(speckleOptions(5u), 0.3, 0.0);
    addTiles(s, true,
             {writeImage(s.folder + QStringLiteral("/r/tile_1.tif"), session::toImage(pair.reference)),
              writeImage(s.folder + QStringLiteral("/r/tile_2.tif"), unrelated(11u))});
    addTiles(s, false,
             {writeImage(s.folder + QStringLiteral("/d/pair_1.tif"), session::toImage(pair.deformed)),
              writeImage(s.folder + QStringLiteral("/d/pair_2.tif"), unrelated(12u))});
    s.computeAndWait();
    EXPECT_TRUE(s.status().startsWith(QStringLiteral("Batch per-tile DIC completed: 1 of 2 tile pair(s) processed, "
                                                     "1 failed (no point could be measured in pair_2) | Total time: ")))
        << s.status().toStdString();
    // The registration's peak of images with nothing in common is no shift: none is kept for it.
    EXPECT_FALSE(storedRigidShift(s.folder, QStringLiteral("pair_2")));
    EXPECT_TRUE(storedRigidShift(s.folder, QStringLiteral("pair_1")));
    shownTileMean(w, 0, 1);
    EXPECT_EQ(w.rigidShiftLabel->text(), QStringLiteral("Rigid body shift: unknown"));
}

// The pairs' rigid registration: a flat tile has no phase to follow, and its pair has no shift to find.
IDENTITY_TEST(FailedPairs, APairTheRegistrationRejectsIsCountedAsFailedAndTheBatchGoesOn) {
    Session s;
    MainWidget& w = s.w();
    tileMode(w, true);
    QImage flat(kSize, kSize, QImage::Format_Grayscale8);
    flat.fill(128);
    const testing::ImagePair pair = testing::makeFourierShiftedPair(speckleOptions(5u), 0.3, 0.0);
    addTiles(s, true,
             {writeImage(s.folder + QStringLiteral("/r/tile_1.tif"), unrelated(11u)),
              writeImage(s.folder + QStringLiteral("/r/tile_2.tif"), session::toImage(pair.reference))});
    addTiles(s, false,
             {writeImage(s.folder + QStringLiteral("/d/pair_1.tif"), flat),
              writeImage(s.folder + QStringLiteral("/d/pair_2.tif"), session::toImage(pair.deformed))});
    s.boxes.clear();
    s.computeAndWait();
    EXPECT_TRUE(s.boxes.isEmpty()) << s.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(s.status().startsWith(QStringLiteral("Batch per-tile DIC completed: 1 of 2 tile pair(s) processed, 1 "
                                                     "failed (the rigid registration found no common shift in "
                                                     "pair_1) | Total time: ")))
        << s.status().toStdString();
    EXPECT_FALSE(QFileInfo::exists(
        resultFilePath(s.folder, kDisplacementsFolder, QStringLiteral("pair_1"), QStringLiteral("_ux"))));
    ASSERT_TRUE(w.batchGridActive());
    EXPECT_NEAR(shownTileMean(w, 0, 1), 0.3, 0.02);
    EXPECT_TRUE(std::isnan(shownTileMean(w, 0, 0)));
    EXPECT_TRUE(w.rigidShiftLabel->text().isEmpty()) << "no shift was found to tell";
}

IDENTITY_TEST(FailedPairs, ARunWithNoMeasuredPointSaysSo) {
    Session s;
    s.loadReference(writeImage(s.folder + QStringLiteral("/ref.tif"), unrelated(21u)));
    s.addDeformed({writeImage(s.folder + QStringLiteral("/load.tif"), unrelated(22u))});
    s.w().windowSizeXSpin->setValue(21);
    s.w().windowSizeYSpin->setValue(21);
    s.w().spacingXSpin->setValue(8);
    s.w().spacingYSpin->setValue(8);
    s.computeAndWait();
    EXPECT_TRUE(s.status().startsWith(QStringLiteral("Computation failed: no point could be measured in load | ")))
        << s.status().toStdString();
}

IDENTITY_TEST(StrainsWithoutGridRecord, StrainsOfAResultWithoutGridRecordUseItsOwnGridOrAreRefused) {
    Session s;
    // exx = 0.008 everywhere; on a grid read with twice its step it would read 0.004.
    stretchedLoadComputed(s);

    // The file loses its grid record and takes another spacing by hand, and a value out of range.
    rewriteParameters(s.folder, [](QJsonObject& root) {
        QJsonObject cache = root.value(QStringLiteral("resultCache")).toObject();
        for (const QString& key : cache.keys()) {
            QJsonObject entry = cache.value(key).toObject();
            entry.remove(QStringLiteral("gridGeometry"));
            cache.insert(key, entry);
        }
        root.insert(QStringLiteral("resultCache"), cache);
        root.insert(QStringLiteral("stepX"), 16);
        root.insert(QStringLiteral("stepY"), 16);
        root.insert(QStringLiteral("maxIterations"), 0);
    });
    const std::unique_ptr<MainWidget> again = s.reopen();
    const QString opened = s.boxes.join(QLatin1Char('\n'));
    EXPECT_TRUE(opened.contains(
        QStringLiteral("- Computation parameters: 1 value(s) out of range, brought into range:\n    maxIterations: 0 "
                       "\u2192 1\n")))
        << opened.toStdString();
    ASSERT_FALSE(again->results.front().geometry.isSet());

    const QString exx = resultFilePath(s.folder, kStrainsFolder, QStringLiteral("load"), QStringLiteral("_exx"));
    s.boxes.clear();
    again->onComputeStrainFields();
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_TRUE(s.boxes[0].contains(QStringLiteral("load: the project file holds no grid record for it")))
        << s.boxes[0].toStdString();
    EXPECT_FALSE(QFileInfo::exists(exx)) << "no strain of the wrong grid is written";
    EXPECT_FALSE(again->results.front().hasStrain);

    // Back on the spacing of its files, the result's grid is known again and its strains hold the stretch.
    again->spacingXSpin->setValue(8);
    again->spacingYSpin->setValue(8);
    s.boxes.clear();
    again->onComputeStrainFields();
    EXPECT_TRUE(s.boxes.isEmpty()) << s.boxes.join(QLatin1Char('\n')).toStdString();
    // A few thousandths of a pixel of displacement noise over the derivative's span.
    EXPECT_NEAR(fileMedian(exx), 0.008, 6e-4);
}

// A criterion switched off is left out of the next strains: its map of the
// former strains goes, or switched on again it would be read back from the
// folder beside strains it was not computed from.
IDENTITY_TEST(StrainCriteria, AMapOfACriterionSwitchedOffGoesWhenTheStrainsAreComputedAgain) {
    Session s;
    MainWidget& w = s.w();
    stretchedLoadComputed(s);
    const std::string name = "Von Mises";
    const QString map = resultFilePath(s.folder, kStrainsFolder, QStringLiteral("load"), QStringLiteral("_von_mises"));
    const QString exx = resultFilePath(s.folder, kStrainsFolder, QStringLiteral("load"), QStringLiteral("_exx"));
    w.onComputeStrainFields();
    ASSERT_TRUE(QFileInfo::exists(map));

    QCheckBox* box = nullptr;
    for (QCheckBox* check : w.strainCriteriaGroup->findChildren<QCheckBox*>())
        if (check->text() == QString::fromStdString(name))
            box = check;
    ASSERT_TRUE(box && box->isChecked());
    box->click();
    const int smoothing = w.selectedSmoothingKernel == 0 ? 1 : 0;
    w.smoothingKernelGroup->button(smoothing)->click();
    ASSERT_EQ(w.selectedSmoothingKernel, smoothing);
    w.onComputeStrainFields();
    ASSERT_TRUE(QFileInfo::exists(exx));
    EXPECT_FALSE(QFileInfo::exists(map)) << "computed from the strains just replaced";
    EXPECT_EQ(w.results[0].strains->criteria.count(name), 0u);

    box->click();
    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_TRUE(again->current.hasStrain) << "the new strains come back";
    EXPECT_EQ(again->current.strains->criteria.count(name), 0u) << "no map of the former strains beside them";
}

// One that cannot go stays under the criterion's name beside strains it was not computed from: the computation
// does not end as if every map in the folder were of these strains.
IDENTITY_TEST(StrainCriteria, AMapOfACriterionSwitchedOffThatCannotGoIsSaid) {
    Session s;
    MainWidget& w = s.w();
    stretchedLoadComputed(s);
    const QString map = resultFilePath(s.folder, kStrainsFolder, QStringLiteral("load"), QStringLiteral("_von_mises"));
    w.onComputeStrainFields();
    ASSERT_TRUE(QFileInfo::exists(map));
    for (QCheckBox* check : w.strainCriteriaGroup->findChildren<QCheckBox*>())
        if (check->text() == QStringLiteral("Von Mises"))
            check->click();
    ASSERT_TRUE(QFile::remove(map));
    {
        QFile own(map);
        ASSERT_TRUE(own.open(QIODevice::WriteOnly));
        own.write("notes");
    }

    s.boxes.clear();
    w.onComputeStrainFields();
    ASSERT_EQ(s.boxes.size(), 1) << s.boxes.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(s.boxes[0].contains(map + QStringLiteral(": not a file this program wrote")))
        << s.boxes[0].toStdString();
    EXPECT_TRUE(s.status().startsWith(QStringLiteral("1 result file(s) could not be written")))
        << s.status().toStdString();
    EXPECT_TRUE(w.strainSettingsChanged) << "computing again tries it again";
}

// A field read back from its files lets the window run meanwhile: an image
// removed or moved before it in the list hands its place to another image,
// whose entry and caption must not take the field read for the first.
IDENTITY_TEST(StoredResults, AFieldReadFromItsFilesStaysWithItsImageThroughAnEditOfTheList) {
    Session s;
    MainWidget& w = s.w();
    s.loadReference(s.image(QStringLiteral("reference.tif"), kSize, kSize, QImage::Format_Grayscale8, 1));
    const QStringList names{QStringLiteral("load_a"), QStringLiteral("load_b"), QStringLiteral("load_c"),
                            QStringLiteral("load_d")};
    QStringList images;
    for (int i = 0; i < names.size(); ++i)
        images << s.image(names[i] + QStringLiteral(".tif"), kSize, kSize, QImage::Format_Grayscale8, 2u + i);
    s.addDeformed(images);
    ASSERT_EQ(w.deformedImages.size(), 4u);
    // Fields large enough to be still on their way when the list is edited, each image's Ux its own number.
    constexpr int kGrid = 1400;
    for (int i = 0; i < names.size(); ++i)
        for (int c = 0; c < 2; ++c) {
            const QString path = resultFilePath(s.folder, kDisplacementsFolder, names[i],
                                                c == 0 ? QStringLiteral("_ux") : QStringLiteral("_uy"));
            QDir().mkpath(QFileInfo(path).absolutePath());
            QString error;
            const std::vector<float> values(std::size_t(kGrid) * kGrid, c == 0 ? i + 1.0f : 0.0f);
            ASSERT_TRUE(writeFloatTiff(path, kGrid, kGrid, values, error, {})) << error.toStdString();
        }
    w.results.assign(4, ComputationResult());
    w.emptyResultPages();
    const auto readDuring = [&](int index, const std::function<void()>& edit) {
        QTimer::singleShot(0, &w, edit);
        w.loadAndDisplayResult(index, true);
        w.updateResultSlider();
    };
    const auto expectShown = [&](int index, float ux) {
        ASSERT_EQ(w.shownResultIndex, index);
        ASSERT_TRUE(w.shownDisplacements && !w.shownDisplacements->dispX.empty());
        EXPECT_EQ(w.shownDisplacements->dispX.front(), ux);
        EXPECT_EQ(w.displacementStepLabel->text(), QStringLiteral("Step %1 / %2  \u2014  load_%3")
                                                       .arg(index + 1)
                                                       .arg(w.resultCount())
                                                       .arg(QChar('a' + int(ux) - 1)));
        for (int i = 0; i < w.resultCount(); ++i) {
            const std::vector<float>& held = w.results[std::size_t(i)].displacements->dispX;
            if (!held.empty()) {
                EXPECT_EQ(held.front(), float(names.indexOf(w.resultBaseName(i)) + 1))
                    << w.resultBaseName(i).toStdString() << " holds another image's field";
            }
        }
    };

    // load_c is read for the third place while load_a leaves the list: it is now second.
    readDuring(2, [&] {
        s.selectRows({0});
        w.onRemoveDeformed();
    });
    expectShown(1, 3.0f);

    // load_d is read for the third place while it moves to the top of the list.
    readDuring(2, [&] {
        w.deformedList->setCurrentRow(2);
        w.onMoveUpDeformed();
        w.deformedList->setCurrentRow(1);
        w.onMoveUpDeformed();
    });
    expectShown(0, 4.0f);
}

// The measured plates move 0.3 px and 0.4 px; each image is then written again under its own name.
IDENTITY_TEST(StoredResults, ResultsOfAnImageRewrittenWithOtherPixelsAreNotShownAsItsOwn) {
    Session s;
    MainWidget& w = s.w();
    const testing::ImagePair first = testing::makeFourierShiftedPair(speckleOptions(11u), 0.3, 0.0);
    const testing::ImagePair second = testing::makeFourierShiftedPair(speckleOptions(11u), 0.4, 0.0);
    const QString reference = writeImage(s.folder + QStringLiteral("/reference.tif"), session::toImage(first.reference));
    const QString load1 = writeImage(s.folder + QStringLiteral("/load_1.tif"), session::toImage(first.deformed));
    const QString load2 = writeImage(s.folder + QStringLiteral("/load_2.tif"), session::toImage(second.deformed));
    s.loadReference(reference);
    s.addDeformed({load1, load2});
    s.computeAndWait();
    ASSERT_EQ(w.results.size(), 2u);
    const QString parameters = s.folder + QStringLiteral("/parameters.json");
    QFile file(parameters);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray asComputed = file.readAll();
    file.close();
    EXPECT_TRUE(asComputed.contains("\"resultsReferenceStamp\""));

    // Whether result `index` is on show with the mean Ux it was computed with; NaN when none is.
    const auto shownMean = [](MainWidget& window, int index) {
        window.loadAndDisplayResult(index, true);
        return window.shownResultIndex == index && window.shownDisplacements &&
                       !window.shownDisplacements->dispX.empty()
                   ? meanFinite(window.shownDisplacements->dispX)
                   : std::nan("");
    };
    const auto summaryOf = [&] { return s.boxes.join(QLatin1Char('\n')); };
    const QString changedLine = QStringLiteral("Changed since their results were computed");

    // The same pixels written again, at another time: the results are still theirs.
    writeImage(load1, session::toImage(first.deformed));
    writeImage(reference, session::toImage(first.reference));
    {
        std::unique_ptr<MainWidget> again = s.reopen();
        EXPECT_FALSE(summaryOf().contains(changedLine)) << summaryOf().toStdString();
        EXPECT_NEAR(shownMean(*again, 0), 0.3, 0.05);
        EXPECT_NEAR(shownMean(*again, 1), 0.4, 0.05);
        EXPECT_FALSE(again->outOfPlaneStale);
    }

    // load_2 re-shot with the plate at 1.2 px: the 0.4 px field is no measure of it, nor are strains made from it.
    const testing::ImagePair reshot = testing::makeFourierShiftedPair(speckleOptions(11u), 1.2, 0.0);
    writeImage(load2, session::toImage(reshot.deformed));
    {
        std::unique_ptr<MainWidget> again = s.reopen();
        EXPECT_TRUE(summaryOf().contains(changedLine + QStringLiteral(", results not shown: load_2.tif")))
            << summaryOf().toStdString();
        EXPECT_NEAR(shownMean(*again, 0), 0.3, 0.05) << "the image left as it was keeps its result";
        EXPECT_TRUE(std::isnan(shownMean(*again, 1)));
        PixelDisplacementResult read;
        EXPECT_FALSE(again->loadDisplacementFromFiles(1, read));
        EXPECT_FALSE(again->resultHasDisplacement(1));
        EXPECT_TRUE(again->outOfPlaneStale) << "out-of-plane maps made from its former displacements are out of date";
        // Nor is the shift measured on its former pixels told for it on the Input images page.
        again->mainTabs->setCurrentWidget(again->inputImagesPage);
        const auto shiftLineOf = [&again](int row) {
            again->deformedList->setCurrentRow(row);
            again->updateRigidShiftLabel(-1);
            return again->rigidShiftLabel->text();
        };
        EXPECT_FALSE(shiftLineOf(0).isEmpty());
        EXPECT_TRUE(shiftLineOf(1).isEmpty()) << shiftLineOf(1).toStdString();
        // Saved again, the project still knows that result for another image.
        again->saveParametersToProject();
    }
    {
        std::unique_ptr<MainWidget> again = s.reopen();
        EXPECT_TRUE(summaryOf().contains(changedLine)) << summaryOf().toStdString();
        EXPECT_TRUE(std::isnan(shownMean(*again, 1)));
    }

    // A file of an earlier version records no stamps: its results open as they always have.
    {
        QJsonObject root = QJsonDocument::fromJson(asComputed).object();
        root.remove(QStringLiteral("resultsReferenceStamp"));
        QJsonObject cache = root.value(QStringLiteral("resultCache")).toObject();
        for (auto entry = cache.begin(); entry != cache.end(); ++entry) {
            QJsonObject fields = entry.value().toObject();
            EXPECT_TRUE(fields.contains(QStringLiteral("imageStamp")));
            fields.remove(QStringLiteral("imageStamp"));
            entry.value() = fields;
        }
        root.insert(QStringLiteral("resultCache"), cache);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(root).toJson());
        file.close();
        std::unique_ptr<MainWidget> again = s.reopen();
        EXPECT_FALSE(summaryOf().contains(changedLine)) << summaryOf().toStdString();
        EXPECT_NEAR(shownMean(*again, 1), 0.4, 0.05);
    }

    // The reference re-shot: no result of the images is measured against it, and nothing is computed from them.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(asComputed);
    file.close();
    writeImage(load2, session::toImage(second.deformed));
    writeImage(reference, unrelated(12u));
    {
        std::unique_ptr<MainWidget> again = s.reopen();
        EXPECT_TRUE(summaryOf().contains(changedLine + QStringLiteral(", results not shown: reference.tif")))
            << summaryOf().toStdString();
        EXPECT_FALSE(summaryOf().contains(QStringLiteral("not the reference chosen"))) << summaryOf().toStdString();
        EXPECT_FALSE(again->resultsOfChosenReference());
        EXPECT_FALSE(again->shownDisplacements && !again->shownDisplacements->dispX.empty());
        s.boxes.clear();
        EXPECT_TRUE(again->refuseResultsOfOtherReference(QStringLiteral("Error")));
        ASSERT_EQ(s.boxes.size(), 1);
        EXPECT_TRUE(s.boxes.front().contains(QStringLiteral("before it changed"))) << s.boxes.front().toStdString();
    }
}

}  // namespace tavro::gui
