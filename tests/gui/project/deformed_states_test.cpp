/*
 * Tests for DeformedStates bookkeeping: tile and height lists kept in step, mapping of states to
 * stored results named with one-based state numbers, renumbering after a delete, and moving or
 * removing result files on disk. The file tests plant stamped TIFFs in a temporary project folder.
 * Each file ends with its own path, so after a rename, reading a file shows which original it was.
 * The static helpers that read old per-state lists and pick the names that leave are checked with
 * plain values.
 */
#include "gui/project/deformed_states.h"
#include "gui/project/result_files.h"
#include "images/image_write.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace tavro::gui {

namespace {

// Fixture: state 0 has two tiles and states 1 and 2 have one each. Every state has one height
// entry, so both lists start with three entries.
DeformedStates threeStates() {
    DeformedStates states;
    states.tiles = {{QStringLiteral("a1"), QStringLiteral("a2")}, {QStringLiteral("b1")}, {QStringLiteral("c1")}};
    states.heights = {{QStringLiteral("ha")}, {QStringLiteral("hb")}, {QStringLiteral("hc")}};
    return states;
}

// A result as this program writes it, a stamped TIFF, followed by its own
// path so that a renaming shows in what a name holds.
void touch(const QString& path) {
    QString error;
    // A failed write stops this helper and reports the writer's error text.
    ASSERT_TRUE(writeFloatTiff(path, 1, 1, {0.0f}, error, {})) << error.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::Append));
    // The appended bytes follow the TIFF data, so a test can check the file's origin with
    // endsWith.
    file.write(path.toUtf8());
}

QString contents(const QString& path) {
    QFile file(path);
    // An unreadable file yields an empty string, so an endsWith check fails instead of throwing.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

ProjectFolder door(const QString& path) {
    QString error;
    // An empty path gives a default ProjectFolder, which stands for "no project folder". Any error
    // text from hold is dropped.
    return path.isEmpty() ? ProjectFolder() : ProjectFolder::hold(path, error);
}

}  // namespace

TEST(DeformedStates, TilesAndHeightsAreAddedAndDeletedTogether) {
    DeformedStates states;
    states.tiles = {{QStringLiteral("a1")}};
    // One tile state but no height states, so addState must first pad heights before it appends
    // the new state.
    states.heights.clear();
    // addState returns the new state's index. Here that is 1, and both lists end with two entries.
    EXPECT_EQ(states.addState(), 1);
    EXPECT_EQ(states.tiles.size(), 2);
    EXPECT_EQ(states.heights.size(), 2) << "the missing height state of the first state is made first";

    DeformedStates three = threeStates();
    three.deleteState(1);
    EXPECT_EQ(three.tiles, (QList<QStringList>{{QStringLiteral("a1"), QStringLiteral("a2")}, {QStringLiteral("c1")}}));
    EXPECT_EQ(three.heights, (QList<QStringList>{{QStringLiteral("ha")}, {QStringLiteral("hc")}}));
    // An index past the end returns -1 and leaves the count at 2.
    EXPECT_EQ(three.deleteState(5), -1);
    EXPECT_EQ(three.count(), 2);
}

TEST(DeformedStates, AStateWithoutTilesDoesNotShiftTheResultsOfLaterStates) {
    DeformedStates states = threeStates();
    states.tiles[1].clear();
    // Only states 0 and 2 have mosaics, so the run stores two results.
    states.mosaicOf = {{0, 0}, {2, 1}};
    states.adoptMosaicsAsResults();
    EXPECT_EQ(states.resultCount(), 2);
    // Base names use the state number plus one: result 1 belongs to state 2 and so is named
    // mosaic_state_3.
    EXPECT_EQ(states.resultBaseName(0), QStringLiteral("mosaic_state_1"));
    EXPECT_EQ(states.resultBaseName(1), QStringLiteral("mosaic_state_3"));
    // resultIndex maps a state to its result slot, and -1 means no result. stateOfResult(2) is -1
    // because only slots 0 and 1 exist.
    EXPECT_EQ(states.resultIndex(2), 1);
    EXPECT_EQ(states.resultIndex(1), -1);
    EXPECT_EQ(states.stateOfResult(2), -1);
    EXPECT_TRUE(states.resultBaseName(2).isEmpty());
}

TEST(DeformedStates, NewMosaicsCarryEachStatesResultOver) {
    DeformedStates states = threeStates();
    states.mosaicOf = {{0, 0}, {1, 1}, {2, 2}};
    states.adoptMosaicsAsResults();
    // State 1 lost its tiles: the new mosaics are those of states 0 and 2.
    states.mosaicOf = {{2, 1}, {0, 0}};
    EXPECT_EQ(states.adoptMosaicsAsResults(), (std::vector<int>{0, 2}));
    EXPECT_EQ(states.resultBaseName(1), QStringLiteral("mosaic_state_3"));
}

TEST(DeformedStates, DeletingAStateRenumbersTheLaterStatesMosaicsAndResults) {
    DeformedStates states = threeStates();
    states.mosaicOf = {{0, 0}, {1, 1}, {2, 2}};
    states.adoptMosaicsAsResults();
    // Deleting state 1 returns 1, unlike the out-of-range delete above.
    EXPECT_EQ(states.deleteState(1), 1);
    EXPECT_EQ(states.resultCount(), 2);
    EXPECT_EQ(states.resultBaseName(1), QStringLiteral("mosaic_state_2")) << "state 3 is now state 2";
    EXPECT_EQ(states.resultIndex(1), 1);
    // The key of old state 2 drops to 1, while its mosaic index stays 2.
    EXPECT_EQ(states.mosaicOf, (std::map<int, int>{{0, 0}, {1, 2}}));
    // keyAfterDelete keeps keys below the deleted one, returns -1 for the deleted key itself, and
    // shifts higher keys down by one (4 becomes 3).
    EXPECT_EQ(DeformedStates::keyAfterDelete(0, 1), 0);
    EXPECT_EQ(DeformedStates::keyAfterDelete(1, 1), -1);
    EXPECT_EQ(DeformedStates::keyAfterDelete(4, 1), 3);
}

TEST(DeformedStates, AnEmptiedStateLosesItsResultAndTheOthersKeepTheirNumbers) {
    DeformedStates states = threeStates();
    states.mosaicOf = {{0, 0}, {1, 1}, {2, 2}};
    states.adoptMosaicsAsResults();
    // Forgetting state 1's result returns 1. Slot 1 then belongs to state 2, which still reads
    // mosaic_state_3 because its state number is unchanged.
    EXPECT_EQ(states.forgetResult(1), 1);
    EXPECT_EQ(states.resultCount(), 2);
    EXPECT_EQ(states.resultIndex(1), -1);
    EXPECT_EQ(states.resultBaseName(1), QStringLiteral("mosaic_state_3")) << "state 3 keeps its number";
    EXPECT_EQ(states.forgetResult(1), -1) << "a state without a result has none to lose";
    EXPECT_EQ(states.resultCount(), 2);
}

TEST(DeformedStates, AReopenedProjectFindsResultsOfStatesWithoutMosaics) {
    DeformedStates states = threeStates();
    // No assembly left: states 0 and 2 have files on disk, state 1 has none.
    states.adoptStoredResults([](int state) { return state != 1; });
    EXPECT_EQ(states.resultCount(), 2);
    EXPECT_EQ(states.resultBaseName(0), QStringLiteral("mosaic_state_1"));
    EXPECT_EQ(states.resultBaseName(1), QStringLiteral("mosaic_state_3"));
    // With state 1 assembled too, its mosaic keeps its slot in state order.
    states.mosaicOf = {{1, 0}};
    states.adoptStoredResults([](int state) { return state == 2; });
    EXPECT_EQ(states.resultIndex(1), 0);
    EXPECT_EQ(states.resultIndex(2), 1);
    EXPECT_EQ(states.resultIndex(0), -1);
}

TEST(DeformedStates, DraggedHeightRowsMoveAsTheListShowsThem) {
    DeformedStates states;
    states.heights = {{QStringLiteral("h1"), QStringLiteral("h2"), QStringLiteral("h3"), QStringLiteral("h4")}};
    // A list widget reports the destination row in the list before the move.
    ASSERT_TRUE(states.moveHeights(0, 0, 0, 3));
    EXPECT_EQ(states.heights[0], (QStringList{QStringLiteral("h2"), QStringLiteral("h3"), QStringLiteral("h1"),
                                              QStringLiteral("h4")}));
    // Row 3 (h4) goes to the front.
    ASSERT_TRUE(states.moveHeights(0, 3, 3, 0));
    EXPECT_EQ(states.heights[0], (QStringList{QStringLiteral("h4"), QStringLiteral("h2"), QStringLiteral("h3"),
                                              QStringLiteral("h1")}));
    // Destination 2 lies right after row 1, so nothing changes and false is returned.
    EXPECT_FALSE(states.moveHeights(0, 1, 1, 2)) << "a drop on its own place moves nothing";
    // Rows up to 5 exceed the four entries, and state 3 does not exist in the next check; both
    // return false.
    EXPECT_FALSE(states.moveHeights(0, 2, 5, 0));
    EXPECT_FALSE(states.moveHeights(3, 0, 0, 1));
}

TEST(DeformedStates, ResultFilesFollowTheStatesWhenOneIsDeleted) {
    const testing::TempDir dir("tavro_states");
    const QString folder = QString::fromStdString(dir.path().string());
    QDir root(folder);
    ASSERT_TRUE(root.mkpath(QStringLiteral("Displacements")));
    ASSERT_TRUE(root.mkpath(QStringLiteral("Height")));
    // mosaic_state_12 shares the prefix mosaic_state_1 and must stay untouched. Height files use
    // three-digit, zero-padded state numbers.
    for (const char* name : {"Displacements/mosaic_state_1_ux.tif", "Displacements/mosaic_state_2_ux.tif",
                             "Displacements/mosaic_state_3_ux.tif", "Displacements/mosaic_state_12_ux.tif",
                             "Height/state_001_uz.tif", "Height/state_002_uz.tif", "Height/state_003_uz.tif"})
        touch(root.filePath(QString::fromLatin1(name)));

    // State index 1 (named 2) is deleted out of three states. State 3's files take the number 2,
    // and the deleted state's files are replaced.
    EXPECT_TRUE(renumberStateResultFiles(door(folder), 1, 3, {}, {}));

    // entryList sorts by name, and '2' sorts before '_', so mosaic_state_12 comes first. No
    // mosaic_state_3 file remains.
    EXPECT_EQ(QDir(root.filePath(QStringLiteral("Displacements"))).entryList(QDir::Files),
              (QStringList{QStringLiteral("mosaic_state_12_ux.tif"), QStringLiteral("mosaic_state_1_ux.tif"),
                           QStringLiteral("mosaic_state_2_ux.tif")}));
    EXPECT_TRUE(contents(root.filePath(QStringLiteral("Displacements/mosaic_state_2_ux.tif"))).endsWith(
        QStringLiteral("mosaic_state_3_ux.tif")))
        << "state 3's field now carries state 2's name";
    EXPECT_TRUE(
        contents(root.filePath(QStringLiteral("Height/state_002_uz.tif"))).endsWith(QStringLiteral("state_003_uz.tif")));
    EXPECT_FALSE(root.exists(QStringLiteral("Height/state_003_uz.tif")));
    // Without a project folder the call succeeds with nothing to move.
    EXPECT_TRUE(renumberStateResultFiles(door(QString()), 0, 2, {}, {})) << "no project folder, nothing to move";
}

// A stored list with one entry per filled state is spread back over all states. The empty state 0
// gets a default-constructed entry, which is 0 for int.
TEST(DeformedStates, ListsOfEarlierFilesAreSpreadOverTheStatesThatHadTiles) {
    const QList<QStringList> tiles{{}, {QStringLiteral("b")}, {QStringLiteral("c")}};
    // Kept for the filled states only, in their order: b's and c's entries go back to states 1 and 2.
    EXPECT_EQ(DeformedStates::entriesByState(QList<int>{7, 8}, tiles), (QList<int>{0, 7, 8}));
    // One entry per state already, or a list that fits neither reading: kept as it is.
    EXPECT_EQ(DeformedStates::entriesByState(QList<int>{0, 7, 8}, tiles), (QList<int>{0, 7, 8}));
    // One entry fits neither three states nor two filled states, so the list is returned
    // unchanged.
    EXPECT_EQ(DeformedStates::entriesByState(QList<int>{7}, tiles), (QList<int>{7}));
}

TEST(DeformedStates, ListsWithAnEmptyEntryAreByStateAlreadyWhenStatesWereAddedAfterThem) {
    // Placed [empty, b, c]; a fourth state got tiles after the file was written. Read as an earlier version's list,
    // b's placement would go to c and c's to d.
    const QList<QStringList> tiles{{}, {QStringLiteral("b")}, {QStringLiteral("c")}, {QStringLiteral("d")}};
    const QList<QStringList> stored{{}, {QStringLiteral("b@")}, {QStringLiteral("c@")}};
    // Three entries match the three filled states, which would suggest spreading. The empty first
    // entry shows the list is already one entry per state, so it is kept.
    EXPECT_EQ(DeformedStates::entriesByState(stored, tiles), stored);
    // Without an empty entry the list is still an earlier version's.
    const QList<QStringList> earlier{{QStringLiteral("b@")}, {QStringLiteral("c@")}, {QStringLiteral("d@")}};
    // Three entries with no empty entry match the filled states b, c and d, so an empty entry is
    // put in front for state 0.
    EXPECT_EQ(DeformedStates::entriesByState(earlier, tiles),
              (QList<QStringList>{{}, {QStringLiteral("b@")}, {QStringLiteral("c@")}, {QStringLiteral("d@")}}));
}

TEST(DeformedStates, ADeletedStatesTileResultsAreFoundByNameAndOnlyTheirFilesGo) {
    const QStringList names{QStringLiteral("b_t0"), QStringLiteral("c_t0"), QStringLiteral("c_t1"),
                            QStringLiteral("d_t0")};
    // Names are matched by the file's base name, and the directory is ignored. Indexes come back
    // highest first (2, 1), so erasing them one at a time leaves the remaining indexes valid.
    EXPECT_EQ(DeformedStates::namesLeaving(names, {QStringLiteral("/x/c_t0.tif"), QStringLiteral("/x/c_t1.tif")}),
              (std::vector<int>{2, 1}));
    // A kept state's tile of the same name writes the same file: whose field it holds cannot be told, so it goes.
    EXPECT_EQ(DeformedStates::namesLeaving(names, {QStringLiteral("/y/b_t0.tif")}), (std::vector<int>{0}));

    testing::TempDir dir("tavro_states");
    const QString root = QString::fromStdString(dir.path().string());
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("Displacements")));
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("Height")));
    // c_t1_x_ux belongs to the kept name c_t1_x, and c_t10 only shares a prefix. Only c_t1's own
    // files may be removed.
    for (const char* file : {"Displacements/c_t1_ux.tif", "Displacements/c_t1_x_ux.tif", "Height/c_t1_uz.tif",
                             "Displacements/c_t10_ux.tif"})
        touch(root + QLatin1Char('/') + QString::fromLatin1(file));
    // The arguments are the folder, the names leaving, the names staying, and criterion slugs used
    // to split names.
    EXPECT_TRUE(removeResultFilesOf(door(root), {QStringLiteral("c_t1")}, {QStringLiteral("c_t1_x")}, {}));
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/Displacements/c_t1_ux.tif")));
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/Height/c_t1_uz.tif")));
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/Displacements/c_t1_x_ux.tif"))) << "a kept longer name's";
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/Displacements/c_t10_ux.tif")));
}

namespace {

// Each file holds its own original name, so a renaming shows in what a name holds.
QStringList planted(const QString& root, const QStringList& files) {
    for (const QString& file : files) {
        QDir(root).mkpath(QFileInfo(file).path());
        touch(root + QLatin1Char('/') + file);
    }
    return files;
}

}  // namespace

TEST(DeformedStates, ADeletedStateMovesOnlyFilesItsNumberWrote) {
    const testing::TempDir dir("tavro_states");
    const QString root = QString::fromStdString(dir.path().string());
    // Tiles named like the states' result files hold results of their own.
    const QStringList inputs = planted(
        root, {QStringLiteral("Displacements/state_001_t0_ux.tif"), QStringLiteral("Displacements/state_002_t0_ux.tif"),
               QStringLiteral("Height/state_002_t0_uz.tif"), QStringLiteral("Strains/state_003_t1_exx.tif"),
               QStringLiteral("Displacements/mosaic_state_3_t1_ux.tif")});
    planted(root, {QStringLiteral("Displacements/mosaic_state_2_ux.tif"), QStringLiteral("Height/state_002_uz.tif"),
                   QStringLiteral("Displacements/mosaic_state_3_ux.tif"), QStringLiteral("Height/state_003_uz.tif")});
    QStringList kept;
    for (const QString& tile : {QStringLiteral("state_001_t0"), QStringLiteral("state_002_t0"),
                                QStringLiteral("state_003_t1"), QStringLiteral("mosaic_state_3_t1")})
        kept << resultFilesOf(tile, {});

    EXPECT_TRUE(renumberStateResultFiles(door(root), 1, 3, {}, kept));

    for (const QString& file : inputs)
        EXPECT_TRUE(contents(root + QLatin1Char('/') + file).endsWith(file)) << file.toStdString();
    EXPECT_TRUE(contents(root + QStringLiteral("/Displacements/mosaic_state_2_ux.tif")).endsWith(
        QStringLiteral("mosaic_state_3_ux.tif")));
    EXPECT_TRUE(contents(root + QStringLiteral("/Height/state_002_uz.tif")).endsWith(QStringLiteral("state_003_uz.tif")));
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/Height/state_003_uz.tif")));
    // Only files written for a state number move: state 3's mosaic and height files become state
    // 2's and the old names disappear.
    EXPECT_FALSE(QFile::exists(root + QStringLiteral("/Displacements/mosaic_state_3_ux.tif")));
}

TEST(DeformedStates, ARemovedInputTakesOnlyTheFilesItsOwnResultsWrote) {
    const testing::TempDir dir("tavro_states");
    const QString root = QString::fromStdString(dir.path().string());
    // "load"'s Max Shear criterion and "load_max"'s own maps share a prefix, not a name.
    const QStringList loads = planted(root, {QStringLiteral("Strains/load_max_shear.tif"),
                                             QStringLiteral("Strains/load_exx.tif"),
                                             QStringLiteral("Displacements/load_ux.tif")});
    const QStringList loadMax = planted(
        root, {QStringLiteral("Strains/load_max_exx.tif"), QStringLiteral("Strains/load_max_max_shear.tif"),
               QStringLiteral("Displacements/load_max_ux.tif"), QStringLiteral("Fracture/load_max_cox.tif"),
               QStringLiteral("Height/load_max_uz.tif")});
    const QStringList slugs{QStringLiteral("max_shear")};

    // Only load_max's own files (Strains, Displacements, Fracture and Height) are removed.
    EXPECT_TRUE(removeResultFilesOf(door(root), {QStringLiteral("load_max")}, {QStringLiteral("load")}, slugs));
    for (const QString& file : loads)
        EXPECT_TRUE(QFile::exists(root + QLatin1Char('/') + file)) << file.toStdString();
    for (const QString& file : loadMax)
        EXPECT_FALSE(QFile::exists(root + QLatin1Char('/') + file)) << file.toStdString();

    // A criterion "Shear" makes load_max_shear both inputs' name: the kept input keeps it.
    planted(root, {QStringLiteral("Strains/load_max_shear.tif")});
    // With slugs shear and max_shear, load_max_shear fits both inputs. When the owner is
    // ambiguous, the kept input keeps the file.
    EXPECT_TRUE(removeResultFilesOf(door(root), {QStringLiteral("load_max")}, {QStringLiteral("load")},
                                    {QStringLiteral("shear"), QStringLiteral("max_shear")}));
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/Strains/load_max_shear.tif")));
}

TEST(DeformedStates, ResultFilesOfAStateAreItsMosaicsAndItsHeightMapOnly) {
    // State 0 is numbered 1 in mosaic names and 001 in height names. Slug vm adds its Strains map.
    const QStringList files = DeformedStates::stateResultFiles(0, {QStringLiteral("vm")});
    EXPECT_TRUE(files.contains(QStringLiteral("Displacements/mosaic_state_1_ux.tif")));
    EXPECT_TRUE(files.contains(QStringLiteral("Strains/mosaic_state_1_vm.tif")));
    EXPECT_TRUE(files.contains(QStringLiteral("Fracture/mosaic_state_1_cristangle.tif")));
    EXPECT_TRUE(files.contains(QStringLiteral("Height/state_001_uz.tif")));
    // Image-style names such as state_001_ux and a mosaic-style height name are not among a
    // state's files.
    EXPECT_FALSE(files.contains(QStringLiteral("Displacements/state_001_ux.tif"))) << "an image's, never a state's";
    EXPECT_FALSE(files.contains(QStringLiteral("Height/mosaic_state_1_uz.tif")));
}

}  // namespace tavro::gui
