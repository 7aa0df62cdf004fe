/*
 * Checks two things about the height-mosaic file code. First, the digests that key a stitched
 * height map and its frame must change whenever any input the assembly reads changes. Second,
 * reading any of the three stored records must return at once, with no record, when a FIFO sits
 * under the record's name. The first test varies one input at a time against a base digest. The
 * second runs each read on its own thread with a time limit, so a blocked read fails the test
 * instead of hanging it.
 */
#include "gui/mainwindow/height_mosaic_files.h"
#include "gui/mainwindow/mosaic_file_record.h"
#include "support/temp_dir.h"

#include <QFile>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::gui {

TEST(HeightMosaicFiles, TheDigestChangesWithEveryInputTheAssemblyReads) {
    // at builds a present tile placement with only its tile index and x offset set, so each digest
    // below differs from the first in exactly one input.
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
    // The same two paths in swapped order must give another digest: the digest depends on the
    // tiles' order, not only on which files they are.
    EXPECT_NE(digest, heightMapDigest("base", {tiles[1], tiles[0]}, {at(0, 0.0f), at(1, 32.0f)}));
    EXPECT_NE(digest, heightMapDigest("base", tiles, {at(0, 0.0f), at(1, 31.5f)}));
    // The same offsets 0 and 32 with the tile indices swapped must still change the digest, so
    // each offset stays tied to its tile.
    EXPECT_NE(digest, heightMapDigest("base", tiles, {at(1, 0.0f), at(0, 32.0f)}));

    const HeightMosaicFrame frame{QSize(40, 30), QSize(72, 30), QRect(), QStringLiteral("/i/ref_0.tif")};
    // The copy differs from frame only by its crop, so any change in the digest below comes from
    // the crop alone.
    HeightMosaicFrame cropped = frame;
    cropped.crop = QRect(2, 2, 36, 26);
    EXPECT_NE(heightFrameDigest(true, frame), heightFrameDigest(true, cropped));
    // With the same frame, the boolean alone changes the digest.
    EXPECT_NE(heightFrameDigest(true, frame), heightFrameDigest(false, frame));
    // Single files are read whole, wherever the intensity mosaic stands.
    EXPECT_EQ(heightFrameDigest(false, frame), heightFrameDigest(false, cropped));
}

// The records are read at every save of the inputs: a FIFO under a record's
// name (a shared folder) must not hold the window until someone writes to it.
TEST(MosaicRecords, AFifoUnderARecordsNameIsNoRecordAndHoldsNothing) {
    const testing::TempDir dir("tavro_records");
    const QString folder = QString::fromStdString(dir.path().string());
    for (const QString& name : {heightMosaicRecordName(), mosaicFileRecordName(), mosaicResultsRecordName()})
        ASSERT_EQ(::mkfifo(QFile::encodeName(folder + QLatin1Char('/') + name).constData(), 0600), 0);
    const std::vector<std::function<bool()>> reads{
        [&] { return readHeightMosaicRecord(folder).has_value(); },
        [&] { return readMosaicFileRecord(folder).has_value(); },
        [&] { return readMosaicResultsRecord(folder).has_value(); }};
    const QString names[] = {heightMosaicRecordName(), mosaicFileRecordName(), mosaicResultsRecordName()};
    for (std::size_t i = 0; i < reads.size(); ++i) {
        // std::launch::async forces a separate thread, so wait_for can time out on a read that
        // blocks; a deferred launch would run only when get is called.
        std::future<bool> read = std::async(std::launch::async, reads[i]);
        const bool returned = read.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(returned) << names[i].toStdString() << " held the reader";
        if (!returned) {
            // A writer that comes and goes lets the blocked reader see the end.
            const int fd = ::open(QFile::encodeName(folder + QLatin1Char('/') + names[i]).constData(),
                                  O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        // get comes after the unblocking above, because it would otherwise wait for the hung read
        // for as long as the read blocks.
        EXPECT_FALSE(read.get()) << names[i].toStdString();
    }
}

}  // namespace tavro::gui
