// Random sequences of user actions through the window, checked after every
// action against a model of what each image, state, tile and height map holds
// (window_model.h). CI plays a fixed seed and fresh seeds, which it prints, each in four parts that ctest runs side
// by side.
//
// A longer run, for example 5,000 sequences from seed 7 (one command line):
//   TAVRO_MODEL_RUNS=5000 TAVRO_MODEL_SEED=7 build/default/tests/gui/mainwindow/gui_window_model_test
//       --gtest_filter='*RandomSequencesFromTheGivenSeed*'
// A failure prints its sequence shrunk to the fewest actions that still fail the same check; replay it with (one line)
//   TAVRO_MODEL_REPLAY='single: Add(1) Compute Reopen' build/default/tests/gui/mainwindow/gui_window_model_test
//       --gtest_filter='WindowModel.ReplayTheGivenSequence'
// and keep it below as a regression test. TAVRO_MODEL_MODE=single, mosaic or pertile (a mosaic project in Per-Tile
// DIC from the start) plays one mode only. TAVRO_MODEL_IGNORE='shown caption,u_z file' leaves out the checks of
// those tags (the text in brackets a failure starts with), to look past a fault known and not yet mended.
// TAVRO_MODEL_WITHOUT='Stitch,Strains' draws no action of those names. With TAVRO_MODEL_IGNORE unset, the random runs
// leave out the checks of faults still open (kOpenFaultChecks); set it, even to nothing, to check everything.
// TAVRO_MODEL_SHOTS=<folder> saves a picture of the window after every action of a replay.
// Besides what each input shows, every result file is checked by its exact name: "[stray result]" a file no input
// held writes, "[kept result]" a file of an input still held removed, renamed or rewritten by an action that computed
// nothing, "[clash refusal]" names alike but for case taken or refused other than the window says it does.
#include "window_model.h"

#include "gui/project/deformed_states.h"
#include "gui/project/project_parameters.h"
#include "gui/project/result_files.h"
#include "support/test_application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

namespace tavro::gui::model {
namespace {

constexpr int kLength = 30;
constexpr int kShrinkBudget = 150;

int environmentNumber(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// The kinds to draw from, less those TAVRO_MODEL_WITHOUT names (comma-separated), to look past a fault known and not
// yet mended by leaving out the actions that lead to it while keeping every check.
std::vector<ActionKind> drawnKinds(const std::vector<ActionKind>& kinds) {
    const char* without = std::getenv("TAVRO_MODEL_WITHOUT");
    if (!without)
        without = "";
    std::string list(",");
    list += without;
    list += ',';
    std::vector<ActionKind> drawn;
    for (const ActionKind& kind : kinds) {
        std::string item(",");
        item += kind.name;
        item += ',';
        if (list.find(item) == std::string::npos)
            drawn.push_back(kind);
    }
    return drawn;
}

// Checks that open faults still fail, left out of the random runs unless TAVRO_MODEL_IGNORE is set (even to
// nothing); their sequences are kept below as disabled regression tests.
constexpr const char* kOpenFaultChecks = "";

// A part's share of the sequences a seed draws: a whole run plays for two minutes and more.
constexpr int kParts = 4;

// Plays share `part` of the `runs` sequences from `seed`, a third in each mode, and fails with the first failure
// shrunk. Every part draws all the sequences before its own, so that the parts together play what one run would.
void playRandomSequences(std::uint64_t seed, int runs, int part) {
    test::testApplication();
    const std::string given = ignoredChecks();
    if (!std::getenv("TAVRO_MODEL_IGNORE"))
        ignoredChecks() = kOpenFaultChecks;
    std::mt19937_64 random(seed);
    for (int run = 0; run < runs; ++run) {
        static const char* const modes[] = {"single", "mosaic", "pertile"};
        const char* only = std::getenv("TAVRO_MODEL_MODE");
        const std::string mode = only && *only ? only : modes[run % 3];
        const Sequence sequence =
            generate(random, mode, kLength, drawnKinds(mode == "single" ? singleImageActions() : mosaicActions()));
        if (run < part * runs / kParts || run >= (part + 1) * runs / kParts)
            continue;
        const std::string failure = play(sequence);
        if (failure.empty())
            continue;
        const Shrunk shrunk = shrink(sequence, failure, play, kShrinkBudget);
        ignoredChecks() = given;
        FAIL() << "seed " << seed << ", sequence " << run + 1 << " of " << runs << " fails:\n  "
               << format(sequence) << "\nshrunk in " << shrunk.runs << " runs to:\n  " << format(shrunk.sequence)
               << "\n" << shrunk.failure;
    }
    ignoredChecks() = given;
}

// A failing replay is shrunk too, so that a sequence written by hand can be cut down before it is kept.
void replay(const std::string& text) {
    test::testApplication();
    const std::optional<Sequence> sequence = parse(text);
    ASSERT_TRUE(sequence.has_value()) << text;
    const std::string failure = play(*sequence);
    if (failure.empty())
        return;
    const Shrunk shrunk = shrink(*sequence, failure, play, kShrinkBudget);
    FAIL() << failure << "\nshrunk in " << shrunk.runs << " runs to:\n  " << format(shrunk.sequence) << "\n"
           << shrunk.failure;
}

// The names drawn stay those the window writes state results under, or names that others extend, whatever the
// window's naming becomes: else the model would draw tame names only and find nothing.
TEST(WindowModelNames, HostileNamesAreTheNamesStateResultsAndOtherInputsResultsAreWrittenUnder) {
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(hostileTileStem(0, k), DeformedStates::heightBaseName(k));
        EXPECT_EQ(hostileTileStem(1, k), DeformedStates::heightBaseName(k + 1));
        EXPECT_EQ(hostileTileStem(2, k), DeformedStates::mosaicBaseName(k));
        EXPECT_EQ(hostileTileStem(3, k), DeformedStates::mosaicBaseName(k + 1));
        EXPECT_NE(hostileTileStem(4, k), DeformedStates::heightBaseName(k));
        EXPECT_EQ(hostileTileStem(4, k).toLower(), DeformedStates::heightBaseName(k));
    }
    QStringList images;
    for (int choice = 0; choice < 6; ++choice)
        images << hostileImageName(choice);
    EXPECT_TRUE(images.contains(DeformedStates::heightBaseName(0)));
    EXPECT_TRUE(images.contains(DeformedStates::mosaicBaseName(1) + QStringLiteral("_t0")));
    EXPECT_TRUE(images.contains(QStringLiteral("load")) && images.contains(QStringLiteral("Load")));
    // "load"'s strain files and "load_max"'s share a prefix and never a name.
    QStringList suffixes;
    for (const char* suffix : kStrainSuffixes)
        suffixes << QString::fromLatin1(suffix);
    for (const StrainCriterion& criterion : defaultStrainCriteria())
        suffixes << QLatin1Char('_') + criterionSlug(QString::fromStdString(criterion.name));
    bool extended = false;
    for (const QString& suffix : suffixes) {
        extended = extended || (QStringLiteral("load") + suffix).startsWith(QStringLiteral("load_max_"));
        for (const QString& other : suffixes)
            EXPECT_NE(QStringLiteral("load") + suffix, QStringLiteral("load_max") + other);
    }
    EXPECT_TRUE(extended);
    EXPECT_TRUE(images.contains(QStringLiteral("load_max")));
}

struct Part {
    int index;
};

void PrintTo(const Part& part, std::ostream* out) { *out << "part" << part.index + 1 << "of" << kParts; }

class RandomSequences : public ::testing::TestWithParam<Part> {};

TEST_P(RandomSequences, RandomSequencesFromAFixedSeed) {
    playRandomSequences(20261208, environmentNumber("TAVRO_MODEL_RUNS", 80), GetParam().index);
}

// Each part draws its own fresh seed unless one is given.
TEST_P(RandomSequences, RandomSequencesFromTheGivenSeed) {
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    const std::uint64_t seed = static_cast<std::uint64_t>(environmentNumber("TAVRO_MODEL_SEED", int(now % 1000000007)));
    std::cout << "TAVRO_MODEL_SEED=" << seed << std::endl;
    playRandomSequences(seed, environmentNumber("TAVRO_MODEL_RUNS", 80), GetParam().index);
}

INSTANTIATE_TEST_SUITE_P(WindowModel, RandomSequences, ::testing::Values(Part{0}, Part{1}, Part{2}, Part{3}));

TEST(WindowModel, ReplayTheGivenSequence) {
    const char* text = std::getenv("TAVRO_MODEL_REPLAY");
    if (!text || !*text)
        GTEST_SKIP() << "TAVRO_MODEL_REPLAY names no sequence";
    replay(text);
}

// Sequences random runs found failing, shrunk, each kept as it was printed. Those marked DISABLED_ wait for their
// mends in the window; enable them with the mend.
void replayAll(std::initializer_list<const char*> sequences) {
    for (const char* sequence : sequences) {
        SCOPED_TRACE(sequence);
        replay(sequence);
    }
}

TEST(WindowModelRegression, AssemblyReturnsTheReadOutsToTheMosaicsItDraws) {
    replayAll({"mosaic: Tiles Align"});
}

TEST(WindowModelRegression, AMosaicRebuiltFromSavedPositionsIsTheOneAssembled) {
    replayAll({"mosaic: AddState Tiles AddState Tiles(2) Align DropMosaic Reopen"});
}

TEST(WindowModelRegression, PerTileResultsStayWithTheirTilesWhenAStateIsDeleted) {
    replayAll({"mosaic: PerTile Tiles AddState Compute Delete", "mosaic: PerTile AddState Tiles Compute Delete(1)",
               "mosaic: AddState Tiles PerTile Compute Delete(1)"});
}

TEST(WindowModelRegression, OutOfPlaneMapsGoWithTheirImagesWhenTheListChanges) {
    replayAll({"single: Add Add Height Compute OutOfPlane Down", "single: Add Add Height Compute OutOfPlane Up(1)",
               "single: Add Height Compute OutOfPlane Clear", "single: Add Height Compute OutOfPlane Remove"});
}

// A height file stays with its image through removals and moves of either list; a Clear with no image held
// leaves the height files to pair with the images added next.
TEST(WindowModelRegression, HeightFilesStayWithTheirImages) {
    replayAll({"single: AddHeights Clear AddNamed Compute OutOfPlane", "single: Add AddHeights Clear AddNamed Compute OutOfPlane",
               "single: Height Add Height Clear Add Compute OutOfPlane",
               "single: Add Add Height Height Compute OutOfPlane Remove OutOfPlane ShowHeight(1)",
               "single: Add Add Add AddHeights Compute OutOfPlane Up(2) DropHeight OutOfPlane Height OutOfPlane",
               // Reopened without the first image, the second took its height file.
               "single: Add Add Height Compute Unplug"});
}

TEST(WindowModelRegression, ANewStateShowsNoOtherStatesMosaic) {
    replayAll({"mosaic: Tiles Align AddState EnlargeRef ClickView"});
}

TEST(WindowModelRegression, AContrastEditKeepsTheEnlargedTileWhatTheReadOutReads) {
    replayAll({"mosaic: Tiles Align EnlargeRef Contrast"});
}

TEST(WindowModelRegression, EveryResultReopensWithItsRigidShift) {
    replayAll({"single: Add Compute Reopen", "mosaic: Tiles Compute Reopen", "mosaic: PerTile Tiles Compute Reopen"});
}

TEST(WindowModelRegression, TheResultCaptionFollowsTheImageShown) {
    replayAll({"single: Add Add Compute Remove", "single: Add Add Compute Up(1)"});
}

TEST(WindowModelRegression, TheResultCaptionCountsAnImageAddedAfterTheRun) {
    replayAll({"single: Add Compute Add"});
}

TEST(WindowModelRegression, TheResultCaptionFollowsRenumberedAndNewStates) {
    replayAll({"mosaic: AddState Tiles Busy Delete", "mosaic: Tiles Busy AddState Tiles Align"});
}

TEST(WindowModelRegression, StrainsPutOnThePagesAResultTheyName) {
    replayAll({"single: Add Compute Reference Strains", "single: Busy(2) Add Compute Reopen Remove Strains"});
}

TEST(WindowModelRegression, ARefilledStateHasNoResultOfItsFormerTiles) {
    replayAll({"mosaic: Tiles Compute Empty Tiles(2)", "mosaic: Tiles Busy Empty AddState Tiles Align Reopen"});
}

TEST(WindowModelRegression, AnEmptiedStateKeepsNoMapOfItsFormerTiles) {
    replayAll({"mosaic: Height Tiles Busy OutOfPlane Empty"});
}

TEST(WindowModelRegression, AStateWithoutAMosaicIsReadWhereItsTilesAreDrawn) {
    replayAll({"mosaic: Tiles Align AddState Tiles Select", "mosaic: Tiles Align Select EnlargeRef Select",
               "mosaic: Tiles Compute EnlargeDef Empty", "mosaic: Tiles Compute Empty Select Tiles Select",
               "mosaic: Tiles Align EnlargeRef AddState Select", "mosaic: Tiles Compute AddState Contrast(1)"});
}

TEST(WindowModelRegression, EmptyingAStateLeavesTheOthersMosaicsAsAssembled) {
    replayAll({"mosaic: Tiles AddState Tiles(2) Compute Select Empty Reopen",
               "mosaic: AddState Tiles AddState Tiles(4) AddState Busy Tiles Reopen",
               "mosaic: AddState Tiles AddState Tiles(2) Align AddState Tiles Reopen"});
}

TEST(WindowModelRegression, TheHeightCaptionNamesTheMapShownAfterAStateIsEmptied) {
    replayAll({"mosaic: AddState Height Tiles Busy OutOfPlane AddState Empty OutOfPlane"});
}

TEST(WindowModelRegression, PerTileCaptionsNameTheTileShown) {
    replayAll({"mosaic: Tiles PerTile Compute ShowTile(1) EnlargeRef"});
}

TEST(WindowModelRegression, TileResultsNeverPassForStateResults) {
    replayAll({"mosaic: PerTile Tiles Compute Stitch", "mosaic: PerTile Tiles Compute Stitch Align PerTile",
               "mosaic: Tiles Busy PerTile Reopen", "mosaic: AddState Tiles Compute PerTile Delete",
               "mosaic: Tiles Compute AddState Tiles Align PerTile Empty",
               "mosaic: Tiles AddState Tiles Compute PerTile ShowResult(3)",
               "pertile: Tiles Compute Stitch AddState Tiles Compute PerTile Delete Reopen"});
}

TEST(WindowModelRegression, SwitchingTheAssemblyLeavesNoTileEnlargedForTheReadOuts) {
    replayAll({"mosaic: Tiles Align EnlargeRef PerTile Stitch", "mosaic: Tiles Align PerTile ClickRef Stitch"});
}

TEST(WindowModelRegression, ARemovedImageTakesItsResultFilesWithIt) {
    replayAll({"single: Add Compute Remove", "single: Add Add Compute Clear"});
}

TEST(WindowModelRegression, AProjectStartedOverGivesItsNewStatesNoFormerStatesResults) {
    replayAll({"mosaic: Tiles Compute Reset Tiles Reopen",
               "mosaic: Tiles Height Compute OutOfPlane Reset Tiles Height Reopen"});
}

TEST(WindowModelRegression, TileHeightMapsNeverPassForStateMaps) {
    replayAll({"pertile: Tiles Height Compute OutOfPlane Stitch",
               "pertile: Tiles Height Compute OutOfPlane Stitch Compute OutOfPlane PerTile Reopen Stitch"});
}

TEST(WindowModelRegression, NamesThatLookLikeOtherResultsNeverLoseOrTakeAnotherInputsFiles) {
    replayAll({"pertile: AddState TilesNamed(0,1) Compute AddState Delete(2)", "pertile: AddState TilesNamed Compute Delete",
               "single: AddNamed Compute Reset", "mosaic: TilesNamed PerTile Compute Reset",
               "single: AddNamed(0,2) AddNamed(0,1) Compute Strains Remove",
               "single: AddNamed(0,1) AddNamed(0,2) Compute Up(1) Strains Remove(1)",
               "pertile: AddState Select Tiles Busy TileDown Delete"});
}

// Tiles of two states named alike write one file: a state that leaves takes it, whoever wrote it.
TEST(WindowModelRegression, AResultOfANameTwoStatesTilesShareGoesWithEither) {
    replayAll({"mosaic: PerTile TilesNamed(1) Compute AddState TilesNamed(0,5) Delete",
               "pertile: AddState Select TilesNamed(0,3) Select(3) Busy TilesNamed(0,2) Compute Empty",
               "mosaic: AddState AddState PerTile TilesNamed Select(1) Compute TilesNamed(0,1) Busy Strains",
               "mosaic: Busy(2) PerTile TilesNamed(0,4) Delete Compute AddState TilesNamed(0,4) Reopen",
               "pertile: AddState TilesNamed(0,5) Height Busy OutOfPlane Reopen TilesNamed"});
}

// A project started over takes its inputs' results with them: new inputs of the same names open without them.
TEST(WindowModelRegression, AProjectStartedOverLeavesNoResultForANewInputOfTheSameName) {
    replayAll({"pertile: TilesNamed Compute Reset TilesNamed Reopen",
               "pertile: TilesNamed Compute Reset TilesNamed Empty Compute Tiles",
               "single: AddNamed(0,4) Compute Reset AddNamed(5,4) Add ShowResult(1) Reopen"});
}

// A run refused for tiles named alike leaves the last run's results under their names; the
// assembly set aside and taken up again must find each where it was.
TEST(WindowModelRegression, ARefusedRunKeepsEachResultUnderTheNameItWasComputedFor) {
    replayAll({"pertile: AddState TilesNamed(0,5) Busy Reopen TilesNamed(0,4) Compute Stitch PerTile"});
}

// The height map shown when an earlier state goes is read and captioned by its new number.
TEST(WindowModelRegression, TheHeightMapShownKeepsItsCaptionWhenAStateBeforeItGoes) {
    replayAll({"mosaic: AddState Tiles Height Busy Reopen OutOfPlane Empty OutOfPlane Delete"});
}

TEST(WindowModelRegression, HeightFilesThatMoveOrGoTakeTheirMapsOffTheDisk) {
    replayAll({"single: AddHeights Add Compute OutOfPlane ClearHeights", "single: Add Height Compute OutOfPlane DropHeight",
               "single: Add Height Height Compute OutOfPlane DragHeight(0,2)"});
}

TEST(WindowModelRegression, MovedTilesKeepTheirOrderAndTheirResults) {
    replayAll({"mosaic: TileUp(1) Reopen", "mosaic: Tiles TileUp(3) Reopen", "pertile: Tiles Compute TileDown(2)",
               "mosaic: PerTile Tiles Compute TileDown(2)", "pertile: Tiles Busy TileUp(3) Reopen",
               "mosaic: TilesNamed PerTile Busy TileUp(3) Reopen", "pertile: Tiles Compute Stitch TileUp(3) Reopen"});
}

// The stitched result set aside keeps its rigid shift through two reopenings of a file whose entries lost their
// grid records: the first one's save dropped the entry that alone held it.
TEST(WindowModelRegression, AResultSetAsideKeepsItsRigidShiftThroughReopenings) {
    replayAll({"mosaic: TilesNamed Busy PerTile HandEdit HandEdit"});
}

}  // namespace
}  // namespace tavro::gui::model
