/*
 * Tests the project parameters file: formatProjectParameters writes a ProjectParameters model as
 * fixed-layout JSON, with input paths made relative to a project folder, and
 * parseProjectParameters reads such text back into a model, resolving paths against that folder.
 * readProjectParametersFile and writeProjectParametersFile wrap these for files on disk, and
 * resolveStoredPath turns a stored path back into a file path. The writer tests compare against a
 * byte-exact golden text built from a fully populated model. The reader tests feed round-tripped,
 * older and hand-edited documents, and check defaults, legacy keys, bounded values, dropped
 * entries and refusals. Some tests change the working directory or a file size limit, and restore
 * it before they end.
 */
#include "gui/project/project_parameters.h"

#include "support/file_size_limit.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <map>

namespace tavro::gui {

namespace {

// QString::fromStdString reads the bytes as UTF-8, so temporary folder names with non-ASCII
// characters keep their characters.
QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

// Makes a regular file with the given bytes, creating any missing parent folders first. A fatal
// assertion is allowed here because the function returns void; a failed open ends only this
// helper.
void touch(const QString& path, const QByteArray& content = "x") {
    // mkpath creates every missing level, so nested inputs such as tiles/r0.tif or
    // study/shared/ref.tif can be made in one call.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The QFile closes when it goes out of scope, so the bytes are on disk before the caller looks
    // the path up.
    file.write(content);
}

// Builds a tile in row 0 whose column and tile index are both col, present, with ty 3 and rotation
// 0. For example, tile(1, 123456.789f, …) is written in the golden as "row": 0, "col": 1,
// "tileIndex": 1, "ty": 3.
ProjectTilePosition tile(int col, float tx, QRect bounds) { return {0, col, col, true, tx, 3.0f, 0.0f, bounds}; }

// Every block and every optional key present, paths under `folder`.
ProjectParameters populated(const QString& folder) {
    ProjectParameters p;
    p.projectFolder = folder;
    p.referenceImage = folder + QStringLiteral("/images/ref.tif");
    // The first name holds a space, which is written as is. The second holds a quote and a
    // backslash, which the golden shows escaped as d\"e\\f.tif.
    p.deformedImages = {folder + QStringLiteral("/images/def 1.tif"), folder + QStringLiteral("/images/d\"e\\f.tif")};
    p.useMask = true;
    p.maskImage = folder + QStringLiteral("/mask.png");
    p.roi = QRect(120, 40, 800, 600);
    p.windowSizeX = 31;
    p.windowSizeY = 21;
    p.stepX = 8;
    p.stepY = 4;
    // Only searchDown and searchLeft are set here; searchUp and searchRight keep their defaults of
    // 6. The golden then shows maxU 9 and maxV 6, the larger value of each pair.
    p.searchDown = 9;
    p.searchLeft = 2;
    p.dofIndex = 2;
    // Written as 1e-05, in the exponent form the golden expects.
    p.epsilon = 1e-5;
    p.fractureOpeningMin = 0.25;
    p.fractureRidgeThickness = 7;
    p.enableNLC = true;
    // This sets two derivative and two smoothing kernels, selected indices 1 and 1, and two
    // criteria. The Order 4 fractions are floats, written with nine significant digits (1/12
    // becomes 0.0833333358) so they read back as the same floats. The tab in the second
    // criterion's name is written as \t.
    p.strain = StrainParameters{
        {{"Order 2", {-0.5f, 0.0f, 0.5f}}, {"Order 4", {1 / 12.0f, -2 / 3.0f, 0.0f, 2 / 3.0f, -1 / 12.0f}}},
        {{"None", {}}, {"Sobel", {1, 2, 1}}},
        1,
        1,
        {{"Von Mises", "sqrt(2/3 * (eI**2 + eII**2 - eI*eII))", true}, {"Tab\tname", "exx", false}}};
    // Flags left unset here appear in the golden with their default values, for example enabled
    // false and usePhaseCorrelation true.
    MosaicParameters mosaic;
    mosaic.gridRows = mosaic.gridCols = 2;
    mosaic.overlapX = mosaic.overlapY = 10;
    mosaic.scanOrderIndex = 0;
    mosaic.missingTilePositions = QStringLiteral("2, 5");
    mosaic.tileCrop = QRect(4, 6, 100, 80);
    mosaic.finalSize = QSize(1926, 771);
    mosaic.referenceTiles = {folder + QStringLiteral("/tiles/r0.tif")};
    // There are two deformed states and the second is empty. The golden writes both, the empty one
    // as [], and writes numberOfStates 2.
    mosaic.deformedStates = {{folder + QStringLiteral("/tiles/d0.tif"), folder + QStringLiteral("/tiles/d1.tif")}, {}};
    // The second tile's tx has a large magnitude. The golden prints it as 123456.789, and the
    // round-trip test checks that it reads back as the same float.
    mosaic.refTilePositions = {tile(0, 0.0f, QRect(0, 0, 1024, 768)), tile(1, 123456.789f, QRect(902, 3, 1024, 768))};
    // The golden also writes an empty "defTilePositions" array next to these per-state lists.
    mosaic.defTilePositionsStates = {{tile(0, 0.5f, QRect(0, 0, 8, 8))}, {}};
    p.mosaic = mosaic;
    // The first deformed state is empty and the second holds one map. With currentStateIndex 1,
    // the golden writes numberOfStates 2.
    HeightParameters heights;
    heights.referenceTiles = {folder + QStringLiteral("/h/h0.tif")};
    heights.deformedStates = {{}, {folder + QStringLiteral("/h/h1.tif")}};
    heights.currentStateIndex = 1;
    p.heightFields = heights;
    ResultRangeEntry first;
    // The comma operator sets the four displacement bounds in one statement. The minUy/maxUy
    // fields are not set, so they are written as 0.
    first.minUx = -1.25f, first.maxUx = 3.5f, first.autoMinUx = -1.1f, first.autoMaxUx = 3.3f;
    first.rigidShift = std::array<float, 2>{0.5f, -2.0f};
    first.hasStrain = true;
    // Only the minima of the six strain components are set. strainMax and both automatic arrays
    // are written as six zeros.
    first.strainMin = {-0.01f, -0.02f, -0.005f, -0.01f, -0.03f, -0.002f};
    // A whole-pixel move: a field of zeros, all its motion in the rigid shift.
    ResultRangeEntry unranged;
    // Every range of this entry stays zero. The golden still writes it, with rigidShiftX -3 and
    // rigidShiftY 0, and with no strain or fracture keys.
    unranged.index = 1;
    unranged.rigidShift = std::array<float, 2>{-3.0f, 0.0f};
    // This entry has no rigid shift, so its rigidShift keys are left out. Because it holds
    // fracture maps, its four nine-value fracture arrays are written.
    ResultRangeEntry third;
    third.index = 2;
    third.autoMaxUy = 0.6f;
    third.hasFracture = true;
    third.fractureAutoMax = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The entries are written under their own index as the key: "0" for first, whose index is the
    // default, then "1" and "2".
    p.resultCache = {first, unranged, third};
    // The fields are, in order: index 0, minUz -12.5, maxUz 40, autoMin -10 and autoMax 38, as the
    // golden's heightCache shows.
    p.heightCache = {{0, -12.5f, 40.0f, -10.0f, 38.0f}};
    return p;
}

// The exact text for populated("/p") written against the folder /p. It uses four-space indents,
// writes paths relative to /p, writes number lists and tile entries on one line, and ends with a
// newline after the closing brace. Whole floats are written with no fraction, so -2.0f becomes -2
// and 40.0f becomes 40.
const char* const kGolden = R"j({
    "projectFolder": "/p",
    "referenceImage": "images/ref.tif",
    "deformedImages": [
        "images/def 1.tif",
        "images/d\"e\\f.tif"
    ],
    "useMask": true,
    "maskImage": "mask.png",
    "roi": {
        "x": 120,
        "y": 40,
        "width": 800,
        "height": 600
    },
    "windowSizeX": 31,
    "windowSizeY": 21,
    "stepX": 8,
    "stepY": 4,
    "maxU": 9,
    "maxV": 6,
    "searchUp": 6,
    "searchDown": 9,
    "searchLeft": 2,
    "searchRight": 6,
    "dofIndex": 2,
    "interpolationIndex": 0,
    "epsilon": 1e-05,
    "maxIterations": 30,
    "fractureOpeningMin": 0.25,
    "fractureRidgeThickness": 7,
    "enableTwinning": false,
    "maxJumpAmplitude": 0,
    "enableNLC": true,
    "saveFullImage": false,
    "strain": {
        "derivativeKernels": [
            {"name": "Order 2", "coefficients": [-0.5, 0, 0.5]},
            {"name": "Order 4", "coefficients": [0.0833333358, -0.666666687, 0, 0.666666687, -0.0833333358]}
        ],
        "smoothingKernels": [
            {"name": "None", "coefficients": []},
            {"name": "Sobel", "coefficients": [1, 2, 1]}
        ],
        "selectedDerivativeKernelIndex": 1,
        "selectedSmoothingKernelIndex": 1,
        "criteria": [
            {"name": "Von Mises", "expression": "sqrt(2/3 * (eI**2 + eII**2 - eI*eII))", "enabled": true},
            {"name": "Tab\tname", "expression": "exx", "enabled": false}
        ]
    },
    "mosaic": {
        "enabled": false,
        "batchTileMode": false,
        "gridRows": 2,
        "gridCols": 2,
        "overlapX": 10,
        "overlapY": 10,
        "scanOrderIndex": 0,
        "usePhaseCorrelation": true,
        "allowMissingTiles": false,
        "missingTilePositions": "2, 5",
        "refineNonRigid": false,
        "tileCropX": 4,
        "tileCropY": 6,
        "tileCropWidth": 100,
        "tileCropHeight": 80,
        "finalWidth": 1926,
        "finalHeight": 771,
        "referenceTiles": [
            "tiles/r0.tif"
        ],
        "deformedStates": [
            [
                "tiles/d0.tif",
                "tiles/d1.tif"
            ],
            []
        ],
        "numberOfStates": 2,
        "tilesPerState": 2,
        "refTilePositions": [
            {"row": 0, "col": 0, "tileIndex": 0, "isPresent": true, "tx": 0, "ty": 3, "rotation": 0, "bounds": {"x": 0, "y": 0, "w": 1024, "h": 768}},
            {"row": 0, "col": 1, "tileIndex": 1, "isPresent": true, "tx": 123456.789, "ty": 3, "rotation": 0, "bounds": {"x": 902, "y": 3, "w": 1024, "h": 768}}
        ],
        "defTilePositions": [],
        "defTilePositionsStates": [
            [
                {"row": 0, "col": 0, "tileIndex": 0, "isPresent": true, "tx": 0.5, "ty": 3, "rotation": 0, "bounds": {"x": 0, "y": 0, "w": 8, "h": 8}}
            ],
            []
        ]
    },
    "heightFields": {
        "referenceTiles": [
            "h/h0.tif"
        ],
        "deformedStates": [
            [],
            [
                "h/h1.tif"
            ]
        ],
        "currentStateIndex": 1,
        "numberOfStates": 2,
        "hasResult": false,
        "saveFullImage": false
    },
    "resultCache": {
        "0": {
            "minUx": -1.25, "maxUx": 3.5,
            "autoMinUx": -1.1, "autoMaxUx": 3.3,
            "minUy": 0, "maxUy": 0,
            "autoMinUy": 0, "autoMaxUy": 0,
            "rigidShiftX": 0.5, "rigidShiftY": -2,
            "hasStrain": true,
            "strainMin": [-0.01, -0.02, -0.005, -0.01, -0.03, -0.002],
            "strainMax": [0, 0, 0, 0, 0, 0],
            "strainAutoMin": [0, 0, 0, 0, 0, 0],
            "strainAutoMax": [0, 0, 0, 0, 0, 0]
        },
        "1": {
            "minUx": 0, "maxUx": 0,
            "autoMinUx": 0, "autoMaxUx": 0,
            "minUy": 0, "maxUy": 0,
            "autoMinUy": 0, "autoMaxUy": 0,
            "rigidShiftX": -3, "rigidShiftY": 0
        },
        "2": {
            "minUx": 0, "maxUx": 0,
            "autoMinUx": 0, "autoMaxUx": 0,
            "minUy": 0, "maxUy": 0,
            "autoMinUy": 0, "autoMaxUy": 0.6,
            "hasFracture": true,
            "fractureMin": [0, 0, 0, 0, 0, 0, 0, 0, 0],
            "fractureMax": [0, 0, 0, 0, 0, 0, 0, 0, 0],
            "fractureAutoMin": [0, 0, 0, 0, 0, 0, 0, 0, 0],
            "fractureAutoMax": [1, 2, 3, 4, 5, 6, 7, 8, 9]
        }
    },
    "heightCache": {
        "0": {
            "minUz": -12.5, "maxUz": 40,
            "autoMin": -10, "autoMax": 38
        }
    }
}
)j";

// A parse failure is recorded with its message but does not end the test, and the result is then
// the default model. The default folder does not exist, so no stored relative path resolves to an
// existing file.
ProjectParameters parsed(const QByteArray& text, const QDir& dir = QDir(QStringLiteral("/nonexistent")),
                         const ProjectReadDefaults& defaults = {}) {
    ProjectParameters out;
    QString error;
    EXPECT_TRUE(parseProjectParameters(text, dir, defaults, out, error)) << error.toStdString();
    return out;
}

}  // namespace

// This compares the whole text, so any change to key order, spacing, escaping or number format
// fails here.
TEST(ProjectParametersWriter, WritesTheFixedLayoutKeyByKey) {
    EXPECT_EQ(formatProjectParameters(populated(QStringLiteral("/p")), QDir(QStringLiteral("/p"))).toStdString(),
              std::string(kGolden));
}

// For an empty model, the optional image keys are left out, while deformedImages, the roi and both
// caches are still written. An empty cache is written as braces around a blank line.
TEST(ProjectParametersWriter, AnEmptyWindowWritesNoImageKeysAndBlankCaches) {
    const QString text = QString::fromUtf8(formatProjectParameters(ProjectParameters(), QDir(QStringLiteral("/p"))));
    EXPECT_FALSE(text.contains(QStringLiteral("referenceImage")));
    EXPECT_FALSE(text.contains(QStringLiteral("maskImage")));
    EXPECT_TRUE(text.contains(QStringLiteral("    \"deformedImages\": [],\n    \"useMask\": false,\n")));
    // The roi block is written even for an empty rectangle, and its zero height is its last key.
    EXPECT_TRUE(text.contains(QStringLiteral("\"height\": 0\n    },")));
    EXPECT_TRUE(
        text.endsWith(QStringLiteral("    \"resultCache\": {\n\n    },\n    \"heightCache\": {\n\n    }\n}\n")));
}

// NaN and infinity have no JSON spelling. The reader gives the two scalars a new project's
// defaults and the tile's tx 0.
TEST(ProjectParametersWriter, NonFiniteValuesBecomeNullAndReadBackAsDefaults) {
    ProjectParameters p;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    p.epsilon = nan;
    p.fractureOpeningMin = std::numeric_limits<double>::infinity();
    MosaicParameters mosaic;
    mosaic.refTilePositions = {tile(0, static_cast<float>(nan), QRect(0, 0, 1, 1))};
    p.mosaic = mosaic;
    const QByteArray text = formatProjectParameters(p, QDir(QStringLiteral("/p")));
    EXPECT_FALSE(text.contains("nan") || text.contains("inf"));
    const ProjectParameters back = parsed(text);
    EXPECT_EQ(back.epsilon, ProjectParameters().epsilon);
    EXPECT_EQ(back.fractureOpeningMin, ProjectParameters().fractureOpeningMin);
    EXPECT_EQ(back.mosaic->refTilePositions.at(0).tx, 0.0f);
}

// The name holds a quote, a backslash, the short-escape controls, two bare control codes and a
// non-ASCII letter. Each of these must survive a write and a read.
TEST(ProjectParametersWriter, ControlCharactersAreEscapedAndEveryStringRoundTrips) {
    const QString name = QStringLiteral("a\"b\\c\nd\re\tf\x01g\x1fh é");
    EXPECT_EQ(escapeJson(QStringLiteral("\x01\x1f")), QStringLiteral("\\u0001\\u001f"));
    ProjectParameters p;
    // The same name is put in two places: a kernel's name and a criterion's expression.
    p.strain = StrainParameters{{{name.toStdString(), {1.0f}}}, {}, 0, 0, {{"c", name.toStdString(), true}}};
    const ProjectParameters back = parsed(formatProjectParameters(p, QDir(QStringLiteral("/p"))));
    EXPECT_EQ(QString::fromStdString(back.strain->derivativeKernels.at(0).name), name);
    EXPECT_EQ(QString::fromStdString(back.strain->criteria.at(0).expression), name);
}

// Uses a real folder so that stored relative paths resolve to files that exist. The second format
// compares the model read back against the first text.
TEST(ProjectParametersReader, AFullyPopulatedModelRoundTrips) {
    const testing::TempDir dir("tavro_project");
    const QString folder = qpath(dir.path());
    const ProjectParameters original = populated(folder);
    // Creates the reference tiles and the first state's tiles on disk, so that their stored paths
    // point at existing files when read.
    for (const QString& path : original.mosaic->referenceTiles + original.mosaic->deformedStates.front())
        touch(path);
    const QByteArray text = formatProjectParameters(original, QDir(folder));
    const ProjectParameters back = parsed(text, QDir(folder));
    // Writing the model read back gives the same bytes, so no field is lost or changed by one
    // read.
    EXPECT_EQ(formatProjectParameters(back, QDir(folder)), text);
    EXPECT_EQ(back.mosaic->refTilePositions.at(1).tx, 123456.789f);
    EXPECT_EQ(back.strain->derivativeKernels.at(1).coefficients, original.strain->derivativeKernels.at(1).coefficients);
    // An entry whose ranges are all zero is not treated as empty, because its rigid shift is data
    // of its own.
    ASSERT_EQ(back.resultCache.size(), 3u) << "an entry whose ranges are all zero keeps its rigid shift";
    EXPECT_EQ(back.resultCache[1].rigidShift, (std::array<float, 2>{-3.0f, 0.0f}));
}

// State mosaics and tile pairs each keep their results' rigid shifts, under their own numbers; a file with results
// of one assembly only is written as before.
TEST(ProjectParametersReader, TheAssemblyNotChosenKeepsItsOwnEntries) {
    const testing::TempDir dir("tavro_project");
    const QString folder = qpath(dir.path());
    ProjectParameters original = populated(folder);
    // With no entries of the other assembly, its key is not written at all, so such files stay as
    // before.
    EXPECT_FALSE(formatProjectParameters(original, QDir(folder)).contains("otherAssemblyResultCache"));
    ResultRangeEntry tile;
    // Index 4 is not used in resultCache, so reading it back shows that the two caches are kept
    // apart.
    tile.index = 4;
    tile.rigidShift = std::array<float, 2>{2.0f, -1.0f};
    original.otherAssemblyResultCache = {tile};
    const ProjectParameters back = parsed(formatProjectParameters(original, QDir(folder)), QDir(folder));
    ASSERT_EQ(back.otherAssemblyResultCache.size(), 1u);
    EXPECT_EQ(back.otherAssemblyResultCache[0].index, 4);
    EXPECT_EQ(back.otherAssemblyResultCache[0].rigidShift, tile.rigidShift);
    // The chosen assembly's three entries are neither merged with the other cache nor replaced by
    // it.
    EXPECT_EQ(back.resultCache.size(), 3u);
}

// Each per-tile result names the reference tile it was computed against; a file from before holds none and reads
// as such, and a hand-edited entry that is no name is dropped.
TEST(ProjectParametersReader, TheReferenceTileOfEachPerTileResultRoundTrips) {
    const testing::TempDir dir("tavro_project");
    const QString folder = qpath(dir.path());
    ProjectParameters original = populated(folder);
    // An empty map writes no key.
    EXPECT_FALSE(formatProjectParameters(original, QDir(folder)).contains("tileResultReferences"));
    // Names with a quote and a space check escaping in the keys and values of the written object.
    original.mosaic->tileResultReferences = {{QStringLiteral("pair_1"), QStringLiteral("tile_2")},
                                             {QStringLiteral("s\"1"), QStringLiteral("t 1")}};
    // The deformed tile by its path, kept relative to the project like every other input's.
    original.mosaic->tileResultTiles = {{QStringLiteral("pair_1"), folder + QStringLiteral("/b/pair_1.tif")},
                                        {QStringLiteral("s\"1"), QStringLiteral("/elsewhere/s\"1.tif")}};
    const QByteArray text = formatProjectParameters(original, QDir(folder));
    // The path under the project folder is written relative to it. The path under /elsewhere is
    // outside the folder and still reads back equal.
    EXPECT_TRUE(text.contains("\"b/pair_1.tif\"")) << text.toStdString();
    const ProjectParameters back = parsed(text, QDir(folder));
    ASSERT_TRUE(back.mosaic);
    EXPECT_EQ(back.mosaic->tileResultReferences, original.mosaic->tileResultReferences);
    EXPECT_EQ(back.mosaic->tileResultTiles, original.mosaic->tileResultTiles);
    // This document has only a mosaic block and no folder. A number value and an empty string are
    // dropped, and only "c" → "r" is kept.
    const ProjectParameters edited = parsed(R"j({"mosaic": {"tileResultReferences": {"a": 3, "b": "", "c": "r"}}})j");
    EXPECT_EQ(edited.mosaic->tileResultReferences,
              (std::map<QString, QString>{{QStringLiteral("c"), QStringLiteral("r")}}));
}

// The per-tile u_z maps keep their pairs as the correlation results do, under the height inputs; an older file
// holds none.
TEST(ProjectParametersReader, TheTilePairOfEachPerTileHeightMapRoundTrips) {
    const testing::TempDir dir("tavro_project");
    const QString folder = qpath(dir.path());
    ProjectParameters original = populated(folder);
    // A fresh HeightParameters has no tiles, so only the pair maps set below are written under the
    // height inputs.
    original.heightFields = HeightParameters();
    // The key check finds neither tileMapReferences nor tileMapTiles while the maps are empty.
    EXPECT_FALSE(formatProjectParameters(original, QDir(folder)).contains("tileMap"));
    original.heightFields->tileMapReferences = {{QStringLiteral("pair_1"), QStringLiteral("tile_2")}};
    original.heightFields->tileMapTiles = {{QStringLiteral("pair_1"), folder + QStringLiteral("/b/pair_1.tif")}};
    const QByteArray text = formatProjectParameters(original, QDir(folder));
    EXPECT_TRUE(text.contains("\"b/pair_1.tif\"")) << text.toStdString();
    const ProjectParameters back = parsed(text, QDir(folder));
    ASSERT_TRUE(back.heightFields);
    EXPECT_EQ(back.heightFields->tileMapReferences, original.heightFields->tileMapReferences);
    EXPECT_EQ(back.heightFields->tileMapTiles, original.heightFields->tileMapTiles);
    ASSERT_TRUE(back.mosaic);
    // The mosaic block is read but gets no pairs from the height maps.
    EXPECT_TRUE(back.mosaic->tileResultTiles.empty()) << "the maps' pairs are not the correlation results'";
}

// The height maps' ranges of the assembly not chosen, a range set by hand among them, travel under a key of their
// own, which a file without them lacks.
TEST(ProjectParametersReader, TheAssemblyNotChosenKeepsItsOwnHeightRanges) {
    const testing::TempDir dir("tavro_project");
    const QString folder = qpath(dir.path());
    ProjectParameters original = populated(folder);
    EXPECT_FALSE(formatProjectParameters(original, QDir(folder)).contains("otherAssemblyHeightCache"));
    // The aggregate order is index, minUz, maxUz, autoMin, autoMax. This is an entry of index 2
    // with data -1…3 and automatic -0.5…2.5.
    HeightRangeEntry aside{2, -1.0f, 3.0f, -0.5f, 2.5f};
    aside.manualUz = std::array<float, 2>{0.25f, 1.5f};
    original.otherAssemblyHeightCache = {aside};
    const ProjectParameters back = parsed(formatProjectParameters(original, QDir(folder)), QDir(folder));
    ASSERT_EQ(back.otherAssemblyHeightCache.size(), 1u);
    EXPECT_EQ(back.otherAssemblyHeightCache[0].index, 2);
    EXPECT_EQ(back.otherAssemblyHeightCache[0].minUz, -1.0f);
    EXPECT_EQ(back.otherAssemblyHeightCache[0].autoMax, 2.5f);
    EXPECT_EQ(back.otherAssemblyHeightCache[0].manualUz, aside.manualUz);
    ASSERT_EQ(back.heightCache.size(), original.heightCache.size());
    // The chosen assembly's entry had no hand-set range, and it still has none after the read.
    EXPECT_FALSE(back.heightCache[0].manualUz) << "the chosen assembly's entries are not mixed with them";
}

// A hand-made or older file says only what it changes: the rest is what a
// new project starts with, and is written back so.
TEST(ProjectParametersReader, AbsentKeysReadAsANewProjectsValues) {
    // Empty mosaic and heightFields blocks still create their parts of the model, with a new
    // project's values.
    const ProjectParameters p = parsed(R"j({"mosaic": {"enabled": false}, "heightFields": {}})j");
    // 61 px windows every 4 px, first-order gradients: what the panel shows.
    EXPECT_EQ(p.windowSizeX, 61);
    EXPECT_EQ(p.stepY, 4);
    EXPECT_EQ(p.dofIndex, 1);
    const QDir base(QStringLiteral("/p"));
    // Expected is a new model with both optional blocks present and an explicit empty roi.
    // Comparing the written texts checks every field at once.
    ProjectParameters expected;
    expected.roi = QRect(0, 0, 0, 0);
    expected.mosaic = MosaicParameters();
    expected.heightFields = HeightParameters();
    EXPECT_EQ(formatProjectParameters(p, base), formatProjectParameters(expected, base));
    // These are the defaults of a new mosaic, unlike the 2×2 grid, overlap 10 and scan order 0
    // that populated sets.
    EXPECT_EQ(p.mosaic->gridRows, 3);
    EXPECT_EQ(p.mosaic->overlapX, 20);
    EXPECT_EQ(p.mosaic->scanOrderIndex, 1);
    // Values filled in for absent keys are not reported as out of range.
    EXPECT_TRUE(p.outOfRangeKeys.isEmpty());
}

// An older `strain` block holds indices only: the lists are the built-in
// kernels and default criteria, never empty ones.
TEST(ProjectParametersReader, AnOlderStrainBlockTakesTheBuiltInKernelsAndDefaultCriteria) {
    // The old keys are derivKernelIndex and smoothKernelIndex. The derivative index stays 1, while
    // the smoothing index 1 becomes 2 in the new lists, which selects "Prewitt".
    const ProjectParameters p = parsed(R"j({"strain": {"derivKernelIndex": 1, "smoothKernelIndex": 1}})j");
    ASSERT_TRUE(p.strain);
    EXPECT_EQ(p.strain->derivativeKernels.size(), builtinDerivativeKernels().size());
    EXPECT_EQ(p.strain->smoothingKernels.size(), builtinSmoothingKernels().size());
    EXPECT_EQ(p.strain->criteria.size(), defaultStrainCriteria().size());
    EXPECT_EQ(p.strain->selectedDerivativeKernelIndex, 1);
    EXPECT_EQ(p.strain->selectedSmoothingKernelIndex, 2);
    EXPECT_EQ(p.strain->smoothingKernels.at(2).name, "Prewitt");
    EXPECT_EQ(p.strain->criteria.at(0).name, "Von Mises");
    // Saved so: the lists are in the file the next time it opens.
    const ProjectParameters back =
        parsed(formatProjectParameters(p, QDir(QStringLiteral("/p"))), QDir(QStringLiteral("/p")), {{}, {}, {}});
    EXPECT_EQ(back.strain->derivativeKernels.size(), builtinDerivativeKernels().size());
    EXPECT_EQ(back.strain->criteria.size(), defaultStrainCriteria().size());
}

TEST(ProjectParametersReader, LegacyKeysOfOlderFilesAreUnderstood) {
    ProjectReadDefaults defaults;
    // Three kernels of each kind make the counts clear: the three built-in derivative kernels plus
    // the appended "Custom" kernel give 4, and the index 3 selects that kernel.
    defaults.builtInDerivativeKernels = {{"A", {1}}, {"B", {2}}, {"C", {3}}};
    defaults.builtInSmoothingKernels = {{"N", {}}, {"S1", {1}}, {"S2", {2}}};
    defaults.defaultCriteria = {{"Default", "exx", true}};
    // The single windowSize, step, maxU and maxV keys each fill a pair of fields. maxU fills
    // searchUp and searchDown, and maxV fills searchLeft and searchRight.
    const ProjectParameters p = parsed(R"j({"windowSize": 33, "step": 5, "maxU": 7, "maxV": 3,
        "strain": {"customDerivKernel": [1, -1], "derivKernelIndex": 3, "smoothKernelIndex": 1,
                   "criteria": [{"name": "Max Shear", "expression": "eI - eII"},
                                {"name": "Von Mises", "expression": "sqrt(2.0/3.0 * ((eI - eII)**2 + eII**2 + eI**2))"},
                                {"name": "c", "expression": "eI  - eII", "enabled": false},
                                {"name": "Shear", "expression": "eI - eII"}]},
        "mosaic": {"missingTilePosition": 4}})j",
                                       QDir(QStringLiteral("/nonexistent")), defaults);
    EXPECT_EQ(p.windowSizeX, 33);
    EXPECT_EQ(p.windowSizeY, 33);
    EXPECT_EQ(p.stepX, 5);
    EXPECT_EQ(p.stepY, 5);
    EXPECT_EQ(p.searchUp, 7);
    EXPECT_EQ(p.searchDown, 7);
    EXPECT_EQ(p.searchLeft, 3);
    EXPECT_EQ(p.searchRight, 3);
    ASSERT_EQ(p.strain->derivativeKernels.size(), 4u);
    EXPECT_EQ(p.strain->derivativeKernels.back().name, "Custom");
    EXPECT_EQ(p.strain->selectedDerivativeKernelIndex, 3);
    EXPECT_EQ(p.strain->smoothingKernels.size(), 3u);
    // As with the built-in lists, the old smoothing index 1 reads as 2 among the three kernels
    // given.
    EXPECT_EQ(p.strain->selectedSmoothingKernelIndex, 2);
    // Max Shear and Von Mises, with these older expressions, are replaced by the current ones. "c"
    // has a different spacing and "Shear" has a different name, so both keep their text: both the
    // name and the expression must match.
    EXPECT_EQ(p.strain->criteria.at(0).expression, "(eI - eII)/2");
    EXPECT_EQ(p.strain->criteria.at(1).expression, "sqrt(2/3 * (eI**2 + eII**2 - eI*eII))");
    EXPECT_EQ(p.strain->criteria.at(2).expression, "eI  - eII");
    EXPECT_EQ(p.strain->criteria.at(3).expression, "eI - eII") << "a criterion of the user's own, as written";
    // A criterion with no "enabled" key reads as enabled. An explicit false is kept.
    EXPECT_TRUE(p.strain->criteria.at(0).enabled);
    EXPECT_FALSE(p.strain->criteria.at(2).enabled);
    // The old single missingTilePosition becomes the text list; its -1 value becomes an empty
    // list.
    EXPECT_EQ(p.mosaic->missingTilePositions, QStringLiteral("4"));
    EXPECT_EQ(parsed(R"j({"mosaic": {"missingTilePosition": -1}})j").mosaic->missingTilePositions, QString());
    // An empty strain block takes its criteria from the read defaults given, not from the built-in
    // ones.
    EXPECT_EQ(parsed(R"j({"strain": {}})j", QDir(QStringLiteral("/nonexistent")), defaults).strain->criteria.at(0).name,
              "Default");
}

// A criterion's map is Strains/<image>_<slug>.tif: a hand-edited project
// naming one as a strain field, or two alike, would have one map written over
// another and shown as it.
TEST(ProjectParametersReader, CriteriaWhoseMapsWouldTakeAnotherFieldsFileAreDropped) {
    // Only whole names are compared: "e1 bis" is kept even though "e1" is dropped. "von mises"
    // differs from the first name only by case, and it is dropped.
    const ProjectParameters p = parsed(R"j({"strain": {"criteria": [
        {"name": "Von Mises", "expression": "1"}, {"name": "von mises", "expression": "2"},
        {"name": "EXX", "expression": "3"}, {"name": "Rotation", "expression": "4"},
        {"name": "e1", "expression": "5"}, {"name": "?!", "expression": "6"}, {"name": "", "expression": "7"},
        {"name": "Max Shear", "expression": "8"}, {"name": "e1 bis", "expression": "9"}]}})j");
    std::vector<std::string> names;
    for (const StrainCriterion& criterion : p.strain->criteria)
        names.push_back(criterion.name);
    // The order of the kept criteria follows the document.
    EXPECT_EQ(names, (std::vector<std::string>{"Von Mises", "Max Shear", "e1 bis"}));
    EXPECT_EQ(p.strain->criteria.front().expression, "1") << "the first of two alike is kept";
    // The opening's summary names them: a formula gone without a word is lost at the next save.
    EXPECT_EQ(p.droppedCriteria, (QStringList{"von mises", "EXX", "Rotation", "e1", "?!", ""}));
}

// When the mosaic is enabled, the single reference and deformed images are not read. Each
// out-of-range number is bounded in its own way.
TEST(ProjectParametersReader, MosaicModeIgnoresSingleImagesAndOutOfRangeValuesAreBounded) {
    const ProjectParameters p = parsed(R"j({"referenceImage": "r.tif", "deformedImages": ["d.tif"],
        "mosaic": {"enabled": true, "tileCropX": -5, "tileCropY": -1, "tileCropWidth": 10, "tileCropHeight": -3},
        "roi": {"x": -4, "y": 2, "width": 1e300, "height": 5},
        "fractureRidgeThickness": 1e12, "fractureOpeningMin": -1e300,
        "strain": {"derivativeKernels": [{"name": "k", "coefficients": [1e300]}], "selectedDerivativeKernelIndex": 9},
        "heightFields": {"currentStateIndex": 4}})j");
    EXPECT_TRUE(p.referenceImage.isEmpty());
    EXPECT_TRUE(p.deformedImages.isEmpty());
    // The negative crop x, y and height become 0, while the width of 10 is kept.
    EXPECT_EQ(p.mosaic->tileCrop, QRect(0, 0, 10, 0));
    // The negative x becomes 0, and the width of 1e300 is capped at 1 << 29.
    EXPECT_EQ(p.roi, QRect(0, 2, 1 << 29, 5));
    EXPECT_EQ(p.fractureRidgeThickness, ProjectParameters().fractureRidgeThickness) << "not an integer: the default";
    EXPECT_EQ(p.fractureOpeningMin, 0.0);
    // A coefficient of 1e300 is too large for a float, so it reads as 0.
    EXPECT_EQ(p.strain->derivativeKernels.at(0).coefficients, std::vector<float>{0.0f});
    // Index 9 points past the single kernel, so the first kernel is selected.
    EXPECT_EQ(p.strain->selectedDerivativeKernelIndex, 0);
    // The document gives no deformed height states. The reader holds one, and index 4 falls back
    // to 0.
    EXPECT_EQ(p.heightFields->deformedStates.size(), 1);
    EXPECT_EQ(p.heightFields->currentStateIndex, 0);
    // 500 is a whole number, so it is capped at kMaxRidgeThickness rather than replaced by the
    // default.
    EXPECT_EQ(parsed(R"j({"fractureRidgeThickness": 500})j").fractureRidgeThickness, kMaxRidgeThickness);
}

TEST(ProjectParametersReader, CacheKeysMustBeDecimalIndicesAndAllocateNothingByValue) {
    // "-1", "1a" and "01x" are not plain decimal indices, and 99999999999 does not fit in an int.
    // All of them are dropped. An index of 2000000000 is kept as a field of the entry and makes no
    // list of that size.
    const ProjectParameters p = parsed(R"j({
        "resultCache": {"-1": {}, "1a": {}, "01x": {}, "3": {"autoMaxUx": 2, "hasStrain": true,
                        "strainMin": [1, 2], "strainMax": [5], "strainAutoMin": [1, 2, 3, 4, 5, 6, 7, 8]}},
        "heightCache": {"2000000000": {"minUz": 1}, "99999999999": {}, "0": {"autoMax": 4}}})j");
    ASSERT_EQ(p.resultCache.size(), 1u);
    EXPECT_EQ(p.resultCache[0].index, 3);
    // The count follows strainMin's two values. strainMax's missing second value reads as 0, and
    // strainAutoMin's values beyond the count are not kept.
    EXPECT_EQ(p.resultCache[0].strainCount, 2);
    EXPECT_EQ(p.resultCache[0].strainMax[1], 0.0f);
    EXPECT_EQ(p.resultCache[0].strainAutoMin[2], 0.0f);
    ASSERT_EQ(p.heightCache.size(), 2u);
    // Here the height entries come out in ascending index order, though the document lists
    // 2000000000 first.
    EXPECT_EQ(p.heightCache[0].index, 0);
    EXPECT_EQ(p.heightCache[1].index, 2000000000);
}

// Ranges set by hand on the strain and fracture maps travel with their
// component or criterion, in the block of the maps they belong to.
TEST(ProjectParametersFile, StrainAndFractureRangesSetByHandRoundTrip) {
    using Range = std::array<float, 2>;
    ProjectParameters p;
    ResultRangeEntry entry;
    entry.autoMaxUx = 1.0f;
    entry.hasStrain = true;
    // Hand-set ranges are kept only for components 1 and 5 of the six; the other slots stay empty.
    entry.manualStrain[1] = Range{-0.02f, 0.01f};
    entry.manualStrain[5] = Range{-1e-5f, 2e-5f};
    // A criterion name holding quotes checks escaping in an object key.
    entry.manualCriteria["Von \"Mises\""] = Range{0.0f, 0.05f};
    entry.hasFracture = true;
    entry.manualFracture[8] = Range{-30.0f, 45.5f};
    p.resultCache = {entry};
    const QByteArray text = formatProjectParameters(p, QDir(QStringLiteral("/p")));
    // The hand-set ranges come after the four strain arrays, written as one-line objects holding
    // only the set components, keyed by their number.
    EXPECT_TRUE(text.contains("            \"strainAutoMax\": [0, 0, 0, 0, 0, 0],\n"
                              "            \"manualStrain\": {\"1\": [-0.02, 0.01], \"5\": [-1e-05, 2e-05]},\n"
                              "            \"manualCriteria\": {\"Von \\\"Mises\\\"\": [0, 0.05]},\n"
                              "            \"hasFracture\": true,\n"))
        << text.toStdString();
    // manualFracture is the entry's last key, so no comma follows it before the closing brace.
    EXPECT_TRUE(text.contains("            \"manualFracture\": {\"8\": [-30, 45.5]}\n        }\n"));

    const ProjectParameters back = parsed(text);
    ASSERT_EQ(back.resultCache.size(), 1u);
    const ResultRangeEntry& read = back.resultCache[0];
    EXPECT_EQ(read.manualStrain, entry.manualStrain);
    EXPECT_EQ(read.manualCriteria, entry.manualCriteria);
    EXPECT_EQ(read.manualFracture, entry.manualFracture);
    EXPECT_EQ(formatProjectParameters(back, QDir(QStringLiteral("/p"))), text);
}

// A height map's four numbers stay its data and automatic ranges; a range set
// by hand travels beside them, and files written before it read as automatic.
TEST(ProjectParametersFile, AHeightRangeSetByHandTravelsApartFromTheDataAndAutomaticRanges) {
    ProjectParameters p;
    // The hand-set range sits apart from the four data and automatic numbers, which keep their
    // meaning.
    HeightRangeEntry entry{3, -12.5f, 40.0f, -10.0f, 38.0f};
    entry.manualUz = std::array<float, 2>{-2.0f, 6.5f};
    // The first entry has no hand-set range, so its autoMax line ends the entry with no trailing
    // comma.
    p.heightCache = {{0, -1.0f, 1.0f, -0.5f, 0.5f}, entry};
    const QByteArray text = formatProjectParameters(p, QDir(QStringLiteral("/p")));
    EXPECT_TRUE(text.contains("        \"0\": {\n            \"minUz\": -1, \"maxUz\": 1,\n"
                              "            \"autoMin\": -0.5, \"autoMax\": 0.5\n        },\n"))
        << text.toStdString();
    EXPECT_TRUE(text.contains("            \"autoMin\": -10, \"autoMax\": 38,\n"
                              "            \"manualUz\": [-2, 6.5]\n        }\n"))
        << text.toStdString();

    const ProjectParameters back = parsed(text);
    ASSERT_EQ(back.heightCache.size(), 2u);
    // A file without manualUz reads as automatic, with the optional left empty.
    EXPECT_FALSE(back.heightCache[0].manualUz);
    EXPECT_EQ(back.heightCache[1].minUz, -12.5f);
    EXPECT_EQ(back.heightCache[1].autoMax, 38.0f);
    EXPECT_EQ(back.heightCache[1].manualUz, entry.manualUz);
    EXPECT_EQ(formatProjectParameters(back, QDir(QStringLiteral("/p"))), text);
}

TEST(ProjectParametersReader, AFileWithoutHandSetStrainOrFractureRangesReadsThemAllAutomatic) {
    const ProjectParameters p = parsed(kGolden);
    ASSERT_EQ(p.resultCache.size(), 3u);
    for (const ResultRangeEntry& entry : p.resultCache) {
        EXPECT_FALSE(entry.manualUx || entry.manualUy);
        EXPECT_EQ(entry.manualStrain, ResultRangeEntry().manualStrain);
        EXPECT_TRUE(entry.manualCriteria.empty());
        EXPECT_EQ(entry.manualFracture, ResultRangeEntry().manualFracture);
    }
}

// What a hand-edited file may say: only ranges that can be drawn, of maps the
// entry holds, at components that exist.
TEST(ProjectParametersReader, HandSetRangesThatCannotBeShownAreDropped) {
    // Entry 0 holds strains but no fracture maps, and entry 1 holds fracture maps but no strains.
    // In manualStrain, reversed, equal, three-number, non-array, out-of-range, non-numeric and
    // too-large ranges are all dropped; only "5" is kept.
    const ProjectParameters p = parsed(R"j({"resultCache": {
        "0": {"autoMaxUx": 1, "hasStrain": true, "strainMin": [0],
              "manualStrain": {"0": [2, 1], "1": [1, 1], "2": [1, 2, 3], "3": "x", "6": [0, 1], "x": [0, 1],
                               "4": [3e38, 4e38], "5": [-1, 1]},
              "manualCriteria": {"": [0, 1], "Max Shear": [0, 0.5], "Bad": [1]},
              "manualFracture": {"0": [0, 1]}},
        "1": {"autoMaxUx": 1, "manualStrain": {"0": [0, 1]}, "manualCriteria": {"A": [0, 1]},
              "hasFracture": true, "manualFracture": {"9": [0, 1], "8": [-1, 1]}}}})j");
    ASSERT_EQ(p.resultCache.size(), 2u);
    const ResultRangeEntry& strains = p.resultCache[0];
    const ResultRangeEntry& fracture = p.resultCache[1];
    // Component 4's upper bound of 4e38 is above the largest float, so that range is dropped along
    // with components 0 to 3.
    for (std::size_t c = 0; c < 5; ++c)
        EXPECT_FALSE(strains.manualStrain[c]) << c;
    EXPECT_EQ(strains.manualStrain[5], (std::array<float, 2>{-1.0f, 1.0f}));
    // An empty name and a one-number range are dropped, and only "Max Shear" is kept.
    EXPECT_EQ(strains.manualCriteria, (std::map<std::string, std::array<float, 2>>{{"Max Shear", {0.0f, 0.5f}}}));
    EXPECT_EQ(strains.manualFracture, ResultRangeEntry().manualFracture) << "the entry holds no fracture maps";
    EXPECT_EQ(fracture.manualStrain, ResultRangeEntry().manualStrain) << "the entry holds no strains";
    EXPECT_TRUE(fracture.manualCriteria.empty());
    // Fracture components are numbered 0 to 8, so "9" is dropped and only "8" is kept.
    for (std::size_t m = 0; m < 8; ++m)
        EXPECT_FALSE(fracture.manualFracture[m]) << m;
    EXPECT_EQ(fracture.manualFracture[8], (std::array<float, 2>{-1.0f, 1.0f}));
}

// Each value is a whole document that the reader must refuse.
class MalformedProjectDocument : public ::testing::TestWithParam<const char*> {};

TEST_P(MalformedProjectDocument, IsRefusedWithAMessageAndLeavesTheModelAlone) {
    ProjectParameters out;
    // Given a marker value before the parse. Some documents set windowSizeX to 3 before their
    // fault, so the output must be filled only after the whole document has been read.
    out.windowSizeX = 77;
    QString error;
    EXPECT_FALSE(parseProjectParameters(GetParam(), QDir(QStringLiteral("/nonexistent")), {}, out, error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(out.windowSizeX, 77);
}

// The cases are: no text, non-object roots, a NaN literal, a number too large for a double, a
// cut-off document, and blocks or fields of the wrong JSON type.
INSTANTIATE_TEST_SUITE_P(
    Documents, MalformedProjectDocument,
    ::testing::Values("", "[]", "[{\"windowSizeX\": 3}]", "3", "\"text\"", "null",
                      "{\"windowSizeX\": 3, \"epsilon\": NaN}", "{\"epsilon\": 1e999}",
                      "{\"windowSizeX\": 3, \"strain\": {\"derivativeKernels\": [", "{\"strain\": 4}",
                      "{\"mosaic\": []}", "{\"deformedImages\": {\"a\": 1}}", "{\"roi\": [1, 2]}",
                      "{\"resultCache\": {\"0\": {\"hasStrain\": true, \"strainMin\": 3}}}",
                      "{\"resultCache\": {\"0\": {\"hasStrain\": true, \"manualStrain\": [[0, 1]]}}}",
                      "{\"resultCache\": {\"0\": {\"hasFracture\": true, \"manualFracture\": 2}}}",
                      "{\"mosaic\": {\"refTilePositions\": [{\"bounds\": 5}]}}"));

TEST(ProjectParametersReader, FilesAreBoundedAndMustBeRegular) {
    const testing::TempDir dir("tavro_project");
    ProjectParameters out;
    QString error;
    ProjectReadFailure failure = ProjectReadFailure::None;
    // A missing file and a folder both fail at Open, before any parse.
    EXPECT_FALSE(readProjectParametersFile(qpath(dir.file("missing.json")), {}, out, error, failure));
    EXPECT_EQ(failure, ProjectReadFailure::Open);
    EXPECT_FALSE(readProjectParametersFile(qpath(dir.path()), {}, out, error, failure));
    EXPECT_EQ(failure, ProjectReadFailure::Open);
    const QString huge = qpath(dir.file("huge.json"));
    // The string alone is kMaxParametersFileBytes long, so with the braces and key the file is
    // just over the limit. The failure is reported as Parse, not Open.
    touch(huge, "{\"a\": \"" + QByteArray(static_cast<int>(kMaxParametersFileBytes), 'x') + "\"}");
    EXPECT_FALSE(readProjectParametersFile(huge, {}, out, error, failure));
    EXPECT_EQ(failure, ProjectReadFailure::Parse);
}

TEST(ProjectParametersFile, AFailedWriteLeavesTheOldFileByteForByte) {
    const testing::TempDir dir("tavro_project");
    const QString path = qpath(dir.file("parameters.json"));
    ProjectParameters p;
    QString error;
    // The first write, with no size limit, creates the file to compare against.
    ASSERT_TRUE(writeProjectParametersFile(path, p, error));
    QFile before(path);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray old = before.readAll();
    before.close();
    p.windowSizeX = 99;
    bool written = true;
    {
        // The limit applies only inside this block. A 64-byte cap is smaller than the text, so the
        // write fails with EFBIG and later reads are not affected.
        const testing::ScopedFileSizeLimit limit(64);
        written = writeProjectParametersFile(path, p, error);
    }
    EXPECT_FALSE(written);
    // The message is the system's text for EFBIG, as given by qt_error_string.
    EXPECT_EQ(error, qt_error_string(EFBIG)) << "the system's reason, not Qt's unknown error";
    QFile after(path);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), old);
    // The folder holds only the one file afterwards, so the failed write leaves nothing behind.
    EXPECT_EQ(QDir(qpath(dir.path())).entryList(QDir::Files), QStringList{QStringLiteral("parameters.json")});
}

TEST(ResolveStoredPath, TheProjectFolderComesFirstThenTrailingSubpathsOfForeignPaths) {
    const testing::TempDir dir("tavro_project");
    const QDir project(qpath(dir.path()));
    touch(project.filePath(QStringLiteral("images/ref.tif")));
    const QString expected = project.filePath(QStringLiteral("images/ref.tif"));
    // An empty stored path stays empty and is not turned into the project folder.
    EXPECT_EQ(resolveStoredPath(project, QString()), QString());
    EXPECT_EQ(resolveStoredPath(project, QStringLiteral("images/ref.tif")), expected);
    // A path from another machine, with either separator, is matched by its trailing subpath
    // images/ref.tif under the project folder.
    EXPECT_EQ(resolveStoredPath(project, QStringLiteral("D:/old/study/images/ref.tif")), expected);
    EXPECT_EQ(resolveStoredPath(project, QStringLiteral("D:\\old\\study\\images\\ref.tif")), expected);
    // An absolute path whose file can be found neither as stored nor under the project is returned
    // as stored.
    EXPECT_EQ(resolveStoredPath(project, QStringLiteral("/elsewhere/gone.tif")), QStringLiteral("/elsewhere/gone.tif"));
    // A file of the same relative name in the working directory loses.
    const QString saved = QDir::currentPath();
    const testing::TempDir other("tavro_cwd");
    QDir::setCurrent(qpath(other.path()));
    touch(QStringLiteral("images/ref.tif"));
    EXPECT_EQ(resolveStoredPath(project, QStringLiteral("images/ref.tif")), expected);
    QDir::setCurrent(saved);
}

// Each rectangle is near the edge of int, so its x plus its width would pass INT_MAX.
TEST(ProjectParametersReader, HandEditedRectanglesAbsentKeysAndMissingTilesAreReadSafely) {
    // Rectangles at the edge of int would overflow x + width in QRect.
    const ProjectParameters p = parsed(R"j({"roi": {"x": 2147483647, "y": 0, "width": 2147483647, "height": 1},
        "mosaic": {"tileCropX": 2147483647, "tileCropY": 5, "tileCropWidth": 2147483647, "tileCropHeight": 9,
                   "refTilePositions": [{"bounds": {"x": -2147483648, "y": 0, "w": 2147483647, "h": 3}}]}})j");
    ASSERT_TRUE(p.mosaic->refTilePositions.at(0).bounds);
    const QRect rects[] = {p.roi, p.mosaic->tileCrop, *p.mosaic->refTilePositions.at(0).bounds};
    for (const QRect& rect : rects) {
        EXPECT_GE(qint64(rect.x()) + rect.width(), qint64(rect.x())) << "no wrapped rectangle";
        // The right edge plus one may reach INT_MAX + 1, but never more.
        EXPECT_LE(qint64(rect.x()) + rect.width(), qint64(std::numeric_limits<int>::max()) + 1);
        EXPECT_GE(rect.width(), 0);
    }
    // As with the large roi above, the width is capped at 1 << 29.
    EXPECT_EQ(p.roi.width(), 1 << 29);

    // Absent keys take a new project's values; present ones keep theirs.
    const ProjectParameters fresh;
    const ProjectParameters empty = parsed("{}");
    EXPECT_EQ(empty.epsilon, fresh.epsilon);
    EXPECT_EQ(empty.maxIterations, fresh.maxIterations);
    EXPECT_EQ(empty.fractureOpeningMin, fresh.fractureOpeningMin);
    EXPECT_EQ(empty.fractureRidgeThickness, fresh.fractureRidgeThickness);
    // Zero is an explicit value, not an absent one, so fractureOpeningMin 0 is kept rather than
    // replaced by the default.
    const ProjectParameters given = parsed(R"j({"epsilon": 0.01, "maxIterations": 7, "fractureOpeningMin": 0,
                                                "fractureRidgeThickness": 2})j");
    EXPECT_EQ(given.epsilon, 0.01);
    EXPECT_EQ(given.maxIterations, 7);
    EXPECT_EQ(given.fractureOpeningMin, 0.0);
    EXPECT_EQ(given.fractureRidgeThickness, 2);

    // A missing tile keeps its slot; later tiles do not move into it.
    const testing::TempDir dir("tavro_project");
    const QDir project(qpath(dir.path()));
    touch(project.filePath(QStringLiteral("t1.tif")));
    touch(project.filePath(QStringLiteral("t3.tif")));
    // t2.tif and gone.tif do not exist. The three reference slots remain, and t3.tif stays at
    // index 2.
    const ProjectParameters tiles = parsed(R"j({"mosaic": {"referenceTiles": ["t1.tif", "t2.tif", "t3.tif"],
                                                "deformedStates": [["t3.tif", "gone.tif"]]}})j", project);
    ASSERT_EQ(tiles.mosaic->referenceTiles.size(), 3);
    EXPECT_EQ(tiles.mosaic->referenceTiles[2], project.filePath(QStringLiteral("t3.tif")));
    // The missing deformed tile keeps its place, so the state still holds two entries.
    EXPECT_EQ(tiles.mosaic->deformedStates.at(0).size(), 2);
}

TEST(ProjectParametersReader, HandEditedValuesOutOfRangeAreBroughtInAndNamed) {
    // Each value here is outside the range a field accepts. Only windowSizeY and gridCols are
    // valid and kept.
    const ProjectParameters p = parsed(R"j({"windowSizeX": -7, "windowSizeY": 31, "stepX": 100000,
        "maxIterations": 0, "interpolationIndex": 9, "dofIndex": -1, "epsilon": 5,
        "mosaic": {"gridRows": -2, "gridCols": 4}})j");
    // -7 is below the window size range, so it becomes the minimum, 5, as the change list shows.
    EXPECT_EQ(p.windowSizeX, int(kWindowSizeRange.minimum));
    EXPECT_EQ(p.windowSizeY, 31);
    EXPECT_EQ(p.stepX, int(kStepRange.maximum));
    EXPECT_EQ(p.maxIterations, 1);
    // An index with no matching choice takes the default instead of the nearest bound: 9 becomes 0
    // here, and dofIndex -1 becomes 1.
    EXPECT_EQ(p.interpolationIndex, ProjectParameters().interpolationIndex) << "a choice off the list: the default";
    EXPECT_EQ(p.dofIndex, ProjectParameters().dofIndex);
    EXPECT_EQ(p.epsilon, kToleranceRange.maximum);
    EXPECT_EQ(p.mosaic->gridRows, 1);
    EXPECT_EQ(p.mosaic->gridCols, 4);
    // The keys are listed in the reader's order, not the document's: gridRows comes first, though
    // its block comes last.
    EXPECT_EQ(p.outOfRangeKeys, (QStringList{QStringLiteral("gridRows"), QStringLiteral("windowSizeX"),
                                             QStringLiteral("stepX"), QStringLiteral("dofIndex"),
                                             QStringLiteral("interpolationIndex"), QStringLiteral("epsilon"),
                                             QStringLiteral("maxIterations")}));
    // Said to the user with the value read and the one kept.
    EXPECT_EQ(p.outOfRangeChanges,
              (QStringList{QStringLiteral("gridRows: -2 \u2192 1"), QStringLiteral("windowSizeX: -7 \u2192 5"),
                           QStringLiteral("stepX: 100000 \u2192 128"), QStringLiteral("dofIndex: -1 \u2192 1"),
                           QStringLiteral("interpolationIndex: 9 \u2192 0"), QStringLiteral("epsilon: 5 \u2192 0.1"),
                           QStringLiteral("maxIterations: 0 \u2192 1")}));
    EXPECT_TRUE(parsed("{}").outOfRangeKeys.isEmpty()) << "a new project's values are all in range";
    EXPECT_TRUE(parsed("{}").outOfRangeChanges.isEmpty());
}

TEST(ProjectParametersReader, AnEmptyFileAndAnOversizedOneSayWhatIsWrong) {
    const testing::TempDir dir("tavro_project");
    ProjectParameters out;
    QString error;
    ProjectReadFailure failure = ProjectReadFailure::None;
    const QString empty = qpath(dir.file("parameters.json"));
    // Whitespace alone is reported as an empty file, not as a parse error.
    touch(empty, "  \n");
    EXPECT_FALSE(readProjectParametersFile(empty, {}, out, error, failure));
    EXPECT_EQ(error, QStringLiteral("the file is empty"));
    const QString huge = qpath(dir.file("big.json"));
    // Ten bytes over the limit are enough to make the message name the file and the size it
    // passed.
    touch(huge, QByteArray(static_cast<int>(kMaxParametersFileBytes) + 10, ' '));
    EXPECT_FALSE(readProjectParametersFile(huge, {}, out, error, failure));
    EXPECT_TRUE(error.startsWith(QStringLiteral("big.json is larger than"))) << error.toStdString();
}

TEST(ResolveStoredPath, RelativePathsAreCleanedAndAFolderIsNeverAnImage) {
    const testing::TempDir dir("tavro_project");
    // run is never created, so only the shared file exists under study.
    const QDir project(qpath(dir.path()) + QStringLiteral("/study/run"));
    touch(qpath(dir.path()) + QStringLiteral("/study/shared/ref.tif"));
    // The .. is resolved against the project folder, and the result is cleaned to one absolute
    // path.
    EXPECT_EQ(resolveStoredPath(project, QStringLiteral("../shared/ref.tif")),
              qpath(dir.path()) + QStringLiteral("/study/shared/ref.tif"));
    // Missing relative paths are named in the project folder, cleaned; a
    // folder is not taken for the image.
    EXPECT_EQ(resolveStoredPath(project, QStringLiteral("../../x.tif")), qpath(dir.path()) + QStringLiteral("/x.tif"));
    EXPECT_FALSE(QFileInfo(resolveStoredPath(project, QStringLiteral("."))).isFile());
    EXPECT_NE(resolveStoredPath(project, QStringLiteral("..")), qpath(dir.path()) + QStringLiteral("/study"));
    // A Windows path whose file cannot be found is returned unchanged.
    EXPECT_EQ(resolveStoredPath(project, QStringLiteral("D:\\old\\gone.tif")), QStringLiteral("D:\\old\\gone.tif"));
}

TEST(ResolveStoredPath, NoStoredTextNamesAFolderAPrefixOrAPlaceAboveTheRoot) {
    const testing::TempDir dir("tavro_project");
    const QDir project(qpath(dir.path()));
    touch(project.filePath(QStringLiteral("ref.tif")));
    // Climbing past the root stays at the root, cleaned.
    const QString climbed = resolveStoredPath(project, QStringLiteral("../../../../../../../../../../x.tif"));
    EXPECT_EQ(climbed, QStringLiteral("/x.tif"));
    // A relative name of a folder is not made into the folder's path: it
    // stays as stored, to be reported as no image.
    for (const QString& folder : {QStringLiteral("."), QStringLiteral(".."), QStringLiteral("./")})
        EXPECT_EQ(resolveStoredPath(project, folder), folder);
    // A NUL would cut the name to a file that exists: nothing is opened by it.
    const QString cut = QStringLiteral("ref.tif") + QChar(0) + QStringLiteral("x");
    // The path holds a NUL followed by more text. It must not resolve to ref.tif, which exists up
    // to the NUL.
    const QString resolved = resolveStoredPath(project, cut);
    EXPECT_NE(resolved, project.filePath(QStringLiteral("ref.tif")));
    EXPECT_FALSE(QFileInfo::exists(project.filePath(resolved)));
    ProjectParameters read;
    QString error;
    ProjectReadFailure failure = ProjectReadFailure::None;
    // Reading through such a path fails at Open and does not reach ref.tif.
    EXPECT_FALSE(readProjectParametersFile(project.filePath(cut), ProjectReadDefaults(), read, error, failure));
    EXPECT_EQ(failure, ProjectReadFailure::Open);
}

}  // namespace tavro::gui
