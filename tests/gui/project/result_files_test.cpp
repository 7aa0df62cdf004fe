/*
 * Checks the naming and layout helpers behind result files, and the two helpers that walk a
 * project folder. criterionSlug turns a criterion name into a file-name part, and resultFilePath
 * joins a folder, stem and suffix into a .tif path. clashingResultNames and sharedResultFiles
 * report names or owners that would land on one file. existingResultFiles and
 * removeLeftoverTemporaryFiles work on real folders made under a TempDir, and fullImageGridLayout
 * places a region's grid inside a grid that covers the whole image. Each test builds its own
 * inputs.
 */
#include "gui/project/result_files.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace tavro::gui {

TEST(ResultFiles, CriterionNamesBecomeFileNameSlugs) {
    // Spaces become underscores and letters are lower-cased; on the next line, '#' and the
    // brackets leave nothing extra, so "Crit #1 (x)" gives crit_1_x.
    EXPECT_EQ(criterionSlug(QStringLiteral("Max Shear")), QStringLiteral("max_shear"));
    EXPECT_EQ(criterionSlug(QStringLiteral("Crit #1 (x)")), QStringLiteral("crit_1_x"));
    // A leading non-ASCII letter is dropped, not transliterated, so only the ASCII rest remains.
    EXPECT_EQ(criterionSlug(QStringLiteral("\u00c9quivalent")), QStringLiteral("quivalent"));
    // The folder constant gives "Displacements", and the stem keeps its own dot: only ".tif" is
    // appended after the suffix.
    EXPECT_EQ(resultFilePath(QStringLiteral("/p"), kDisplacementsFolder, QStringLiteral("specimen.run2"),
                             QStringLiteral("_ux")),
              QStringLiteral("/p/Displacements/specimen.run2_ux.tif"));
}

TEST(ResultFiles, NamesThatWouldShareFilesAreListedOnce) {
    EXPECT_TRUE(clashingResultNames({QStringLiteral("a"), QStringLiteral("b")}).isEmpty());
    // x and X clash because their slugs are alike. Each clashing name is listed once, in
    // first-seen order: the second "x" adds nothing, and "y", which stands alone, is absent.
    EXPECT_EQ(clashingResultNames({QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("X"), QStringLiteral("x")}),
              (QStringList{QStringLiteral("x"), QStringLiteral("X")}));
}

TEST(ResultFiles, OnlyFilesDirectlyInsideTheResultFoldersCount) {
    const testing::TempDir dir("tavro_results");
    const QString folder = QString::fromStdString(dir.path().string());
    // A folder with no result folders in it yields nothing.
    EXPECT_TRUE(existingResultFiles(folder).isEmpty());
    QDir root(folder);
    // Rupture and Strains count as result folders and Other does not. parameters.json sits at the
    // root, so none of the three files made below counts.
    ASSERT_TRUE(root.mkpath(QStringLiteral("Rupture/inner")));
    ASSERT_TRUE(root.mkpath(QStringLiteral("Other")));
    ASSERT_TRUE(root.mkpath(QStringLiteral("Strains")));
    for (const char* name : {"Rupture/inner/deep.tif", "Other/x.tif", "parameters.json"}) {
        QFile file(root.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    EXPECT_TRUE(existingResultFiles(folder).isEmpty()) << "sub-folders and other folders are not results";
    // A file directly in a result folder counts whatever its name, and the list holds its full
    // path.
    QFile legacy(root.filePath(QStringLiteral("Rupture/old_cox.tif")));
    ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
    EXPECT_EQ(existingResultFiles(folder), QStringList{root.filePath(QStringLiteral("Rupture/old_cox.tif"))});
}

// A kill during a write leaves its temporary file: it is no result, and the
// next opening or run removes it, and nothing else.
TEST(ResultFiles, TemporaryFilesOfInterruptedWritesAreNoResultsAndAreRemoved) {
    const testing::TempDir dir("tavro_results");
    const QString folder = QString::fromStdString(dir.path().string());
    QDir root(folder);
    ASSERT_TRUE(root.mkpath(QStringLiteral("Displacements")));
    // A leftover is a hidden name ending in a dot, sixteen hex digits and .tmp, in a result folder
    // or at the root. Each kept name misses one part of that pattern: the result has no .tmp,
    // .notes.tmp has no hex part, and other.…tmp has no leading dot.
    const QStringList leftovers{QStringLiteral("Displacements/.def_1_ux.tif.0123456789abcdef.tmp"),
                                QStringLiteral(".parameters.json.fedcba9876543210.tmp")};
    const QStringList kept{QStringLiteral("Displacements/def_1_ux.tif"), QStringLiteral("Displacements/.notes.tmp"),
                           QStringLiteral("other.0123456789abcdef.tmp")};
    for (const QString& name : leftovers + kept) {
        QFile file(root.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // A link under such a name is not ours to remove, nor what it names.
    const QString linked = root.filePath(QStringLiteral("Displacements/.x.tif.00000000000000aa.tmp"));
    ASSERT_TRUE(QFile::link(root.filePath(QStringLiteral("other.0123456789abcdef.tmp")), linked));
    // The leftovers and the link are not results, while the hidden .notes.tmp inside a result
    // folder is.
    EXPECT_EQ(existingResultFiles(folder).size(), 2) << "the real result and the notes";
    // Only the two leftovers are removed and counted; the link and the file it names stay.
    EXPECT_EQ(removeLeftoverTemporaryFiles(folder), 2);
    for (const QString& name : leftovers)
        EXPECT_FALSE(QFile::exists(root.filePath(name))) << name.toStdString();
    for (const QString& name : kept)
        EXPECT_TRUE(QFile::exists(root.filePath(name))) << name.toStdString();
    EXPECT_TRUE(QFileInfo(linked).isSymLink());
    // An empty folder path removes nothing and returns 0.
    EXPECT_EQ(removeLeftoverTemporaryFiles(QString()), 0);
}

TEST(ResultFiles, AGridIsPlacedInTheGridThatCoversTheWholeImage) {
    ResultGeometry g;
    g.roi = QRect(100, 60, 800, 600);
    g.stepX = g.stepY = 8;
    g.windowSizeX = g.windowSizeY = 21;
    g.marginX = 6;
    g.marginY = 4;
    g.imageWidth = 2000;
    g.imageHeight = 1500;
    GridCanvas canvas;
    // The grid has 97 x 71 points over the region. True means a canvas is needed and was filled
    // in.
    ASSERT_TRUE(fullImageGridLayout(97, 71, g, canvas));
    // The offset is in grid steps: (100 + 10 + 6) / 8 = 116 / 8 = 14 by integer division, where 10
    // equals 21 / 2. Vertically, (60 + 10 + 4) / 8 = 9.
    EXPECT_EQ(canvas.offsetX, (100 + 10 + 6) / 8);
    EXPECT_EQ(canvas.offsetY, (60 + 10 + 4) / 8);
    // The canvas size is the image size over the step, rounded up: (2000 - 1 + 8) / 8 = 250 and
    // (1500 - 1 + 8) / 8 = 188.
    EXPECT_EQ(canvas.width, (2000 - 1 + 8) / 8);
    EXPECT_EQ(canvas.height, (1500 - 1 + 8) / 8);
    // A grid that already spans the image needs no canvas.
    g.roi = QRect(0, 0, 32, 32);
    g.windowSizeX = g.windowSizeY = 5;
    g.marginX = g.marginY = 1;
    g.imageWidth = g.imageHeight = 32;
    // Four points at step 8 from the origin span the whole 32-pixel image, so the call gives
    // false.
    EXPECT_FALSE(fullImageGridLayout(4, 4, g, canvas));
    // A zero step is refused with false.
    g.stepX = 0;
    EXPECT_FALSE(fullImageGridLayout(97, 71, g, canvas));
}

}  // namespace tavro::gui

namespace tavro::gui {

// Two owners whose names and suffixes make one file would each show the
// other's result: every such file is named with both owners, once.
TEST(ResultFiles, FilesThatTwoOwnersWouldWriteAreNamedWithBoth) {
    const QStringList slugs{QStringLiteral("shear"), QStringLiteral("max_shear")};
    // load with max_shear and load_max with shear both give load_max_shear, so that Strains file
    // is the only one they share.
    const QList<ResultOwner> images{{QStringLiteral("the image load"), resultFilesOf(QStringLiteral("load"), slugs)},
                                    {QStringLiteral("the image load_max"),
                                     resultFilesOf(QStringLiteral("load_max"), slugs)}};
    // Each entry is the shared path, a colon, then the owners' labels in list order.
    EXPECT_EQ(sharedResultFiles(images),
              QStringList{QStringLiteral("Strains/load_max_shear.tif: the image load, the image load_max")});
    // A tile named like a state's stitched result, or like its height map, and names alike but for case.
    const QList<ResultOwner> mosaic{
        {QStringLiteral("state 2"), resultFilesOf(QStringLiteral("mosaic_state_2"), {}, ResultKinds::Correlation) +
                                        resultFilesOf(QStringLiteral("state_002"), {}, ResultKinds::Height)},
        {QStringLiteral("the tile Mosaic_State_2"), resultFilesOf(QStringLiteral("Mosaic_State_2"), {})},
        {QStringLiteral("the tile state_002"), resultFilesOf(QStringLiteral("state_002"), {})}};
    const QStringList shared = sharedResultFiles(mosaic);
    // Names that differ only by case share a file, and the entry spells the path as the first
    // owner wrote it.
    EXPECT_TRUE(shared.contains(QStringLiteral("Displacements/mosaic_state_2_ux.tif: state 2, the tile Mosaic_State_2")))
        << shared.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(shared.contains(QStringLiteral("Height/state_002_uz.tif: state 2, the tile state_002")));
    // One owner listing a file twice shares it with nobody.
    EXPECT_TRUE(sharedResultFiles({{QStringLiteral("a"), {QStringLiteral("x.tif"), QStringLiteral("X.tif")}}}).isEmpty());
}

}  // namespace tavro::gui
