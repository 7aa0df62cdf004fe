#include "gui/project/tile_pairings.h"

#include <gtest/gtest.h>

namespace tavro::gui {

namespace {

const QString kReference = QStringLiteral("/p/r/tile_1.tif");
const QString kTile = QStringLiteral("/p/a/pair_1.tif");

}  // namespace

// A result stands for its pair alone: the deformed tile by its path (a tile of the same name in another
// state's folder is another input), the reference tile by its name, whichever folder it is added from again.
TEST(TilePairings, AResultHoldsOnlyThePairItWasComputedFrom) {
    TilePairings pairings;
    pairings.record(QStringLiteral("pair_1"), kReference, kTile);
    EXPECT_TRUE(pairings.holds(QStringLiteral("pair_1"), kReference, kTile));
    EXPECT_TRUE(pairings.holds(QStringLiteral("pair_1"), QStringLiteral("/q/tile_1.png"), kTile));
    EXPECT_FALSE(pairings.holds(QStringLiteral("pair_1"), QStringLiteral("/p/r/tile_2.tif"), kTile));
    EXPECT_FALSE(pairings.holds(QStringLiteral("pair_1"), kReference, QStringLiteral("/p/b/pair_1.tif")));

    pairings.forget(QStringLiteral("pair_1"));
    EXPECT_TRUE(pairings.holds(QStringLiteral("pair_1"), QStringLiteral("/p/r/tile_2.tif"), kTile))
        << "without a record, as in an older project, the name alone pairs";
    EXPECT_TRUE(pairings.isEmpty());
}

// Beside another tile of its name, a reference tile is known by its path: the name would pair either of them.
TEST(TilePairings, AReferenceTileSharingItsNameWithAnotherIsKnownByItsPath) {
    const QStringList references{QStringLiteral("/q/tile_1.png"), kReference};
    TilePairings pairings;
    pairings.record(QStringLiteral("pair_1"), kReference, kTile);
    EXPECT_TRUE(pairings.holds(QStringLiteral("pair_1"), kReference, kTile, references));
    EXPECT_FALSE(pairings.holds(QStringLiteral("pair_1"), QStringLiteral("/q/tile_1.png"), kTile, references));
    EXPECT_TRUE(pairings.holds(QStringLiteral("pair_1"), QStringLiteral("/q/tile_1.png"), kTile,
                               {QStringLiteral("/q/tile_1.png"), QStringLiteral("/p/r/tile_2.tif")}))
        << "alone of its name, it is found by its name";

    // A record read back keeps no path: which of the two it was computed with is unknown.
    TilePairings read;
    read.restore(pairings.references(), pairings.tiles());
    EXPECT_FALSE(read.holds(QStringLiteral("pair_1"), kReference, kTile, references));
    EXPECT_TRUE(read.holds(QStringLiteral("pair_1"), kReference, kTile, {kReference}));
}

TEST(TilePairings, TheRecordReadBackPairsAsTheOneWritten) {
    TilePairings written;
    written.record(QStringLiteral("pair_1"), kReference, kTile);
    written.record(QStringLiteral("pair_2"), QStringLiteral("/p/r/tile_2.tif"), QStringLiteral("/p/a/pair_2.tif"));
    TilePairings read;
    read.record(QStringLiteral("stale"), kReference, kTile);
    read.restore(written.references(), written.tiles());
    EXPECT_EQ(read.references(), written.references());
    EXPECT_EQ(read.tiles(), written.tiles());
    EXPECT_FALSE(read.holds(QStringLiteral("pair_2"), kReference, QStringLiteral("/p/a/pair_2.tif")));
    EXPECT_TRUE(read.holds(QStringLiteral("stale"), QStringLiteral("/p/r/tile_9.tif"), kTile))
        << "what was recorded before is gone";

    // A file may hold the reference alone (as older versions wrote it) or an empty value, which pairs nothing.
    read.restore({{QStringLiteral("pair_1"), QStringLiteral("tile_1")}, {QStringLiteral("pair_2"), QString()}}, {});
    EXPECT_TRUE(read.holds(QStringLiteral("pair_1"), kReference, QStringLiteral("/anywhere/pair_1.tif")));
    EXPECT_FALSE(read.holds(QStringLiteral("pair_1"), QStringLiteral("/p/r/tile_2.tif"), kTile));
    EXPECT_TRUE(read.holds(QStringLiteral("pair_2"), QStringLiteral("/p/r/tile_7.tif"), kTile));
}

}  // namespace tavro::gui
