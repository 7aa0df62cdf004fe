/*
 * Tests reading 32-bit float TIFFs back exactly. writeFloatTiff or a fixture writer makes a file,
 * and readFloatTiff, probeFloatTiff, readFloatTiffDescription and loadFloatTiff must return its
 * size, bits or description. bitsOf turns floats into bit patterns, so NaN, -0, infinity and a
 * denormal compare exactly, and rasterWithSpecialValues plants these values in a ramp. The
 * descriptor overloads must read the file the descriptor was opened on, from its start, and refuse
 * anything but a regular file. A hand-built huge tile and a name holding a NUL check the readers'
 * limits and errors.
 */
#include "images/image_io.h"
#include "images/image_write.h"

#include "test_files.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace tavro::gui {
namespace {

using namespace fixtures;

// Bit patterns, so that NaN compares equal to itself and -0 differs from 0.
std::vector<std::uint32_t> bitsOf(const std::vector<float>& values)
{
    std::vector<std::uint32_t> bits(values.size());
    std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
    return bits;
}

// A ramp from -11 rising by 0.37 per sample. NaN, -0, infinity and the smallest denormal fill the
// first four samples, and NaN is set again at the middle and at the end. For a single sample, only
// index 0 is set, to NaN.
std::vector<float> rasterWithSpecialValues(int count)
{
    std::vector<float> values(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        values[std::size_t(i)] = float(i) * 0.37f - 11.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float specials[] = {nan, -0.0f, std::numeric_limits<float>::infinity(),
                              std::numeric_limits<float>::denorm_min()};
    for (std::size_t i = 0; i < std::min<std::size_t>(4, values.size()); ++i)
        values[i] = specials[i];
    values[std::size_t(count / 2)] = nan;
    values.back() = nan;
    return values;
}

TEST(FloatTiffReader, StripsAndTilesReadBackBitForBitWithNaN)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("u.tif"));
    // Our writer's strips (7x50 has RowsPerStrip 28: the last strip is short),
    // partial Deflate tiles, and RowsPerStrip above the height (one strip).
    const TiffLayout layouts[] = {
        {1, 1}, {7, 50}, {300, 200}, {40, 37, 32, 3, 1, 8, 0, 16, 16}, {9, 10, 32, 3, 1, 1, 1000, 0, 0}};
    for (const TiffLayout& layout : layouts) {
        // The widths are distinct, so the trace names the failing layout.
        SCOPED_TRACE(layout.width);
        const auto values = rasterWithSpecialValues(layout.width * layout.height);
        QString error;
        // Layouts with 32 bits per sample go through the fixture writer; the others use
        // writeFloatTiff with default options.
        if (layout.bitsPerSample == 32)
            ASSERT_TRUE(writeFloatTiffFixture(path, layout, values));
        else
            ASSERT_TRUE(writeFloatTiff(path, layout.width, layout.height, values, error, {})) << error.toStdString();
        std::uint32_t width = 0, height = 0;
        std::vector<float> read;
        ASSERT_TRUE(readFloatTiff(path, width, height, read, error)) << error.toStdString();
        EXPECT_EQ(width, std::uint32_t(layout.width));
        EXPECT_EQ(height, std::uint32_t(layout.height));
        EXPECT_EQ(bitsOf(read), bitsOf(values));
    }
}

// One 32768 x 32768 Deflate tile over a 16 x 16 image: only the image's rows of
// the tile are decoded (16 rows, not a gigabyte), and the file need hold no more.
// A descriptor is read from the start of its file whatever was read through it before, and only a regular file is.
TEST(FloatTiffReader, ADescriptorIsReadWholeFromItsStartAndOnlyAsARegularFile)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("u.tif"));
    const auto values = rasterWithSpecialValues(7 * 50);
    QString error;
    ASSERT_TRUE(writeFloatTiff(path, 7, 50, values, error, {})) << error.toStdString();
    platform::FileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    char header[16];
    // Reading 16 bytes moves the descriptor's offset past the header, yet the reader must still
    // start at byte 0.
    ASSERT_EQ(::read(fd.get(), header, sizeof header), ssize_t(sizeof header));
    std::uint32_t width = 0, height = 0;
    std::vector<float> read;
    ASSERT_TRUE(readFloatTiff(std::move(fd), path, width, height, read, error)) << error.toStdString();
    EXPECT_EQ(width, 7u);
    EXPECT_EQ(height, 50u);
    EXPECT_EQ(bitsOf(read), bitsOf(values));

    // A descriptor on a folder opens under O_RDONLY, but the reader must refuse it.
    platform::FileDescriptor folder(::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    read.clear();
    EXPECT_FALSE(readFloatTiff(std::move(folder), dir.path(), width, height, read, error));
    // On refusal the output vector stays empty.
    EXPECT_TRUE(read.empty());
}

// The header and the description come from the file the descriptor was opened on, whatever stands at its name now.
TEST(FloatTiffReader, AHeaderAndADescriptionAreReadFromTheDescriptorsFileNotFromItsName)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("u.tif"));
    QString error;
    ASSERT_TRUE(writeFloatTiff(path, 3, 2, std::vector<float>(6, 0.5f), error, {}, {}, QByteArrayLiteral("{\"a\":1}")))
        << error.toStdString();
    const auto opened = [&path] {
        return platform::FileDescriptor(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC));
    };
    // Both descriptors are opened before the name is removed and reused, so they hold the first 3
    // x 2 file with {"a":1}.
    platform::FileDescriptor probed = opened(), described = opened();
    ASSERT_TRUE(probed && described);
    ASSERT_TRUE(QFile::remove(path));
    // The new file under the same name is 5 x 4 with another description, and nothing read below
    // may come from it.
    ASSERT_TRUE(writeFloatTiff(path, 5, 4, std::vector<float>(20, 1.0f), error, {}, {}, QByteArrayLiteral("{\"b\":2}")))
        << error.toStdString();

    std::uint32_t width = 0, height = 0;
    ASSERT_TRUE(probeFloatTiff(std::move(probed), path, width, height, error)) << error.toStdString();
    EXPECT_EQ(width, 3u);
    EXPECT_EQ(height, 2u);
    QByteArray description;
    ASSERT_TRUE(readFloatTiffDescription(std::move(described), path, description));
    EXPECT_EQ(description, QByteArray("{\"a\":1}"));

    // No file, or one that is no regular file, gives nothing and leaves the outputs alone.
    EXPECT_FALSE(probeFloatTiff(platform::FileDescriptor(), path, width, height, error));
    platform::FileDescriptor folder(::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    EXPECT_FALSE(readFloatTiffDescription(std::move(folder), dir.path(), description));
    // width and description keep the values from the successful calls above.
    EXPECT_EQ(width, 3u);
    EXPECT_EQ(description, QByteArray("{\"a\":1}"));
}

TEST(TiffReaders, HugeTileOnATinyImageCostsOnlyTheImagesRows)
{
    QTemporaryDir dir;
    for (const int bytesPerSample : {1, 4}) {
        SCOPED_TRACE(bytesPerSample);
        // Sixteen rows of a 32768-sample tile row, all zero except the first 16 samples, whose
        // first byte is y * 16 + x.
        QByteArray rows(16 * 32768 * bytesPerSample, '\0');
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                rows[(y * 32768 + x) * bytesPerSample] = char(y * 16 + x);
        // qCompress puts a four-byte length before the zlib stream, and mid(4) keeps the stream
        // that Deflate compression stores.
        const QByteArray deflated = qCompress(rows).mid(4);
        // Standard TIFF tags: width and length 16, bits per sample, compression 8 (Deflate),
        // photometric 1, tile width and length 32768, and one tile offset and byte count. The
        // stream holds only 16 of the tile's rows.
        std::vector<TiffTag> tags = {{256, 4, 1, 16}, {257, 4, 1, 16}, {258, 3, 1, std::uint32_t(8 * bytesPerSample)},
                                     {259, 3, 1, 8}, {262, 3, 1, 1}, {322, 4, 1, 32768}, {323, 4, 1, 32768},
                                     {324, 4, 1, kTiffDataOffset}, {325, 4, 1, std::uint32_t(deflated.size())}};
        const QString path = dir.filePath(QStringLiteral("tile.tif"));
        QString error;
        if (bytesPerSample == 1) {
            ASSERT_TRUE(writeBytes(path, tiffBytes(tags, deflated)));
            QImage image;
            ASSERT_TRUE(readTiffGray(path, QRect(), 1, image, error)) << error.toStdString();
            // Pixel (15, 15) holds 15 * 16 + 15 = 255, and pixel (4, 3) holds 3 * 16 + 4 = 52.
            EXPECT_EQ(image.constScanLine(15)[15], 255);
            EXPECT_EQ(image.constScanLine(3)[4], 52);
        } else {
            // Tag 339 with value 3 marks the samples as IEEE floats.
            tags.push_back({339, 3, 1, 3});
            ASSERT_TRUE(writeBytes(path, tiffBytes(tags, deflated)));
            std::uint32_t width = 0, height = 0;
            std::vector<float> values;
            ASSERT_TRUE(readFloatTiff(path, width, height, values, error)) << error.toStdString();
            ASSERT_EQ(values.size(), 256u);
            std::uint32_t bits = 0;
            // Row 3, column 4. The bits are compared because the stored pattern is the byte 52
            // with zero bytes, not the float 52.0.
            std::memcpy(&bits, &values[3 * 16 + 4], 4);
            EXPECT_EQ(bits, 52u);
        }
    }
}

TEST(LoadFloatTiff, FillsTheRecordOrExplainsTheFailure)
{
    // A missing file fails with a fixed message.
    const LoadedTiffResult missing = loadFloatTiff(QStringLiteral("/nonexistent/h.tif"));
    EXPECT_FALSE(missing.success);
    EXPECT_EQ(missing.error, QStringLiteral("File does not exist"));

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("h.tif"));
    const auto values = rasterWithSpecialValues(6 * 5);
    QString error;
    ASSERT_TRUE(writeFloatTiff(path, 6, 5, values, error, {}));
    const LoadedTiffResult loaded = loadFloatTiff(path);
    EXPECT_TRUE(loaded.success);
    EXPECT_EQ(loaded.width, 6);
    EXPECT_EQ(loaded.height, 5);
    EXPECT_EQ(bitsOf(loaded.values), bitsOf(values));
    EXPECT_TRUE(loaded.error.isEmpty());

    // The system would open the name up to its NUL, which is h.tif itself:
    // the name is refused as such, not taken for a missing file.
    const QString withNul = path + QChar(0) + QStringLiteral("x");
    // The name is the path, a NUL, then x. It must not open h.tif, which exists.
    const LoadedTiffResult invalid = loadFloatTiff(withNul);
    EXPECT_FALSE(invalid.success);
    // The message shows the NUL escaped as \0.
    EXPECT_EQ(invalid.error, QStringLiteral("\"%1\\0x\" is no valid file name: it holds a NUL character").arg(path));
    std::uint32_t width = 0, height = 0;
    std::vector<float> read;
    EXPECT_FALSE(readFloatTiff(withNul, width, height, read, error));
    // readFloatTiff fails at opening, and the error quotes the name.
    EXPECT_TRUE(error.startsWith(QStringLiteral("Unable to open TIFF file. (\"%1").arg(path))) << error.toStdString();
}

}  // namespace
}  // namespace tavro::gui
