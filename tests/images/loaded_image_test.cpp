/*
 * Tests how images are loaded into a LoadedImage record, how makePreview shrinks large images into
 * previews, how rects and sizes are scaled, and how FileStampCache stamps files. The full image
 * and its preview are checked against each other, and displayScale is checked before and after
 * releaseFullImage. Files are written with writeGrayTiff into temporary directories, then loaded
 * back or stamped.
 */
#include "images/loaded_image.h"

#include "images/image_write.h"

#include "test_files.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tavro::gui {
namespace {

using namespace fixtures;

// A 2048 by 1000 image needs no shrinking. It gets a null preview and a scale of 1, and releasing
// keeps the full image because it is the only copy. A null input also gives a null preview.
TEST(MakePreview, ImagesThatFitHaveNoPreviewAndAreNeverReleased)
{
    LoadedImage loaded;
    loaded.full = grayImage(2048, 1000, QImage::Format_Grayscale8, 1);
    loaded.preview = makePreview(loaded.full);
    loaded.path = QStringLiteral("/data/ref.tif");
    loaded.originalSize = loaded.full.size();
    EXPECT_TRUE(loaded.preview.isNull());
    EXPECT_DOUBLE_EQ(loaded.displayScale(), 1.0);
    loaded.releaseFullImage();
    EXPECT_FALSE(loaded.full.isNull());
    EXPECT_TRUE(makePreview(QImage()).isNull());
}

TEST(MakePreview, SixteenBitPreviewIsTheExactMeanOfEachTwoByTwoBlock)
{
    LoadedImage loaded;
    loaded.full = grayImage(4096, 3000, QImage::Format_Grayscale16, 2);
    loaded.preview = makePreview(loaded.full);
    loaded.path = QStringLiteral("/data/def.tif");
    loaded.originalSize = loaded.full.size();
    // Halving 4096 by 3000 gives 2048 by 1500, and the 16-bit format is kept.
    ASSERT_EQ(loaded.preview.size(), QSize(2048, 1500));
    ASSERT_EQ(loaded.preview.format(), QImage::Format_Grayscale16);
    for (int oy = 0; oy < 1500; oy += 7) {
        const auto* top = reinterpret_cast<const quint16*>(loaded.full.constScanLine(2 * oy));
        const auto* bottom = reinterpret_cast<const quint16*>(loaded.full.constScanLine(2 * oy + 1));
        const auto* out = reinterpret_cast<const quint16*>(loaded.preview.constScanLine(oy));
        for (int ox = 0; ox < 2048; ++ox) {
            // The four samples are summed in 64 bits so no sum can wrap. Dividing by 4 truncates,
            // so the expected mean is the floor of the block's average.
            const std::uint64_t sum = std::uint64_t(top[2 * ox]) + top[2 * ox + 1] + bottom[2 * ox] + bottom[2 * ox + 1];
            ASSERT_EQ(out[ox], sum / 4) << ox << "," << oy;
        }
    }
    EXPECT_DOUBLE_EQ(loaded.displayScale(), 2.0);
    EXPECT_EQ(&loaded.displayImage(), &loaded.preview);
    loaded.releaseFullImage();
    EXPECT_TRUE(loaded.full.isNull());
    // The scale stays at 2 after the full image is dropped, so it does not depend on the full
    // image still being held.
    EXPECT_DOUBLE_EQ(loaded.displayScale(), 2.0);
}

TEST(MakePreview, ThinImageKeepsAtLeastOneSourceRowPerPreviewRow)
{
    QImage image(6000, 10, QImage::Format_Grayscale8);
    for (int y = 0; y < 10; ++y)
        std::fill(image.scanLine(y), image.scanLine(y) + 6000, uchar(y * 20));
    const QImage preview = makePreview(image);
    // 10 rows times 2048 / 6000 is about 3.41, and only 3 preview rows result.
    ASSERT_EQ(preview.size(), QSize(2048, 3));
    // Rows split as [0, 3), [3, 6), [6, 10): means of 0,20,40 / 60,80,100 / 120..180.
    EXPECT_EQ(preview.constScanLine(0)[100], 20);
    // Rows 3 to 5 hold 60, 80 and 100, which average to 80.
    EXPECT_EQ(preview.constScanLine(1)[100], 80);
    // Rows 6 to 9 hold 120 to 180 in steps of 20, which average to 150. The last column is checked
    // to show the split reaches the right edge.
    EXPECT_EQ(preview.constScanLine(2)[2047], 150);
}

TEST(MakePreview, ColourImagesAreScaledKeepingTheAspectRatio)
{
    QImage colour(5000, 100, QImage::Format_RGB32);
    colour.fill(Qt::darkCyan);
    // Target 2048 x 40; a 50:1 aspect ratio fits it at 2000 x 40.
    const QImage preview = makePreview(colour);
    EXPECT_EQ(preview.size(), QSize(2000, 40));
    EXPECT_EQ(preview.pixel(1000, 20), QColor(Qt::darkCyan).rgb());
}

TEST(ScaledGeometry, RoundsHalfAwayFromZeroAndMapsBack)
{
    // 15 times 2.5 is 37.5, which becomes 38. Unscaling maps 25 and 38 back to 10 and 15.
    EXPECT_EQ(scaleRect(QRect(10, 10, 15, 15), 2.5), QRect(25, 25, 38, 38));
    EXPECT_EQ(unscaleRect(QRect(25, 25, 38, 38), 2.5), QRect(10, 10, 15, 15));
    // Halves round away from zero: -1.5 becomes -2, -0.5 becomes -1, 2.5 becomes 3 and 0.5 becomes
    // 1.
    EXPECT_EQ(scaleRect(QRect(-3, -1, 5, 1), 0.5), QRect(-2, -1, 3, 1));
    EXPECT_EQ(scaleSize(QSize(3, 5), 0.5), QSize(2, 3));
    EXPECT_TRUE(scaleRect(QRect(), 2.0).isNull());
    EXPECT_TRUE(unscaleRect(QRect(), 2.0).isNull());
    // A zero or negative scale gives a null rect.
    EXPECT_TRUE(unscaleRect(QRect(1, 1, 4, 4), 0.0).isNull());
    EXPECT_TRUE(unscaleRect(QRect(1, 1, 4, 4), -1.0).isNull());
}

TEST(LoadImage, FillsTheRecordOrLeavesItUntouched)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("big.tif"));
    const QImage image = grayImage(3000, 600, QImage::Format_Grayscale16, 4);
    QString error;
    ASSERT_TRUE(writeGrayTiff(path, image, error, {}));
    LoadedImage loaded;
    ASSERT_TRUE(loadImage(path, loaded, error)) << error.toStdString();
    EXPECT_EQ(loaded.full, image);
    // 600 times 2048 / 3000 is 409.6, and the preview keeps 409 rows.
    EXPECT_EQ(loaded.preview.size(), QSize(2048, 409));
    EXPECT_EQ(loaded.path, path);
    EXPECT_EQ(loaded.originalSize, QSize(3000, 600));

    // A failed load must set an error and leave every field of the earlier record as it was.
    const LoadedImage before = loaded;
    EXPECT_FALSE(loadImage(dir.filePath(QStringLiteral("missing.png")), loaded, error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(loaded.full, before.full);
    EXPECT_EQ(loaded.preview, before.preview);
    EXPECT_EQ(loaded.path, before.path);
    EXPECT_EQ(loaded.originalSize, before.originalSize);
}

// Each rewrite is dated a second later, as a tile shot again is: the cache
// goes by the file's size and modification time.
TEST(FileStampCache, ReadsAFileAgainOnlyOnceItMoved)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tile.tif"));
    QString error;
    const QImage first = grayImage(64, 48, QImage::Format_Grayscale8, 5);
    ASSERT_TRUE(writeGrayTiff(path, first, error, {}));
    FileStampCache cache;
    const QByteArray stamp = cache.stampOf(path);
    // The stamp is derived from the decoded pixels, and stampOf also records it as the last read.
    EXPECT_EQ(stamp, imageContentStamp(first));
    EXPECT_EQ(cache.lastRead(path), stamp);

    const QDateTime shot = QFileInfo(path).lastModified();
    const auto rewrite = [&](const QImage& image, int seconds) {
        ASSERT_TRUE(writeGrayTiff(path, image, error, {}));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(shot.addSecs(seconds), QFileDevice::FileModificationTime));
    };
    rewrite(grayImage(64, 48, QImage::Format_Grayscale8, 6), 1);
    EXPECT_EQ(cache.lastRead(path), stamp) << "what was read, until it is read again";
    EXPECT_NE(cache.stampOf(path), stamp);
    // Writing the first pixels back under a new time gives the first stamp again, because the
    // stamp follows content and not the file time.
    rewrite(first, 2);
    EXPECT_EQ(cache.stampOf(path), stamp);

    ASSERT_TRUE(QFile::remove(path));
    // A removed file stamps as empty and clears the last read as well.
    EXPECT_TRUE(cache.stampOf(path).isEmpty());
    EXPECT_TRUE(cache.lastRead(path).isEmpty());
    ASSERT_TRUE(QFile(path).open(QIODevice::WriteOnly));
    EXPECT_TRUE(cache.stampOf(path).isEmpty()) << "a file that cannot be read has no stamp";
}

}  // namespace
}  // namespace tavro::gui
