#include "gui/mainwindow/height_mosaic_files.h"

#include <gtest/gtest.h>

namespace tavro::gui {

TEST(HeightMosaicFiles, TheDigestChangesWithEveryInputTheAssemblyReads) {
    const auto at = [](int tile, float tx) {
        stitching::TilePosition p;
        p.tileIndex = tile;
        p.isPresent = true;
        p.tx = tx;
        return p;
    };
    const QStringList tiles{QStringLiteral("/h/a.tif"), QStringLiteral("/h/b.tif")};
    const QByteArray digest = heightMapDigest("base", tiles, {at(0, 0.0f), at(1, 32.0f)});
    EXPECT_NE(digest, heightMapDigest("other base", tiles, {at(0, 0.0f), at(1, 32.0f)}));
    EXPECT_NE(digest, heightMapDigest("base", {tiles[1], tiles[0]}, {at(0, 0.0f), at(1, 32.0f)}));
    EXPECT_NE(digest, heightMapDigest("base", tiles, {at(0, 0.0f), at(1, 31.5f)}));
    EXPECT_NE(digest, heightMapDigest("base", tiles, {at(1, 0.0f), at(0, 32.0f)}));

    const HeightMosaicFrame frame{QSize(40, 30), QSize(72, 30), QRect(), QStringLiteral("/i/ref_0.tif")};
    HeightMosaicFrame cropped = frame;
    cropped.crop = QRect(2, 2, 36, 26);
    EXPECT_NE(heightFrameDigest(true, frame), heightFrameDigest(true, cropped));
    EXPECT_NE(heightFrameDigest(true, frame), heightFrameDigest(false, frame));
    // Single files are read whole, wherever the intensity mosaic stands.
    EXPECT_EQ(heightFrameDigest(false, frame), heightFrameDigest(false, cropped));
}

}  // namespace tavro::gui
