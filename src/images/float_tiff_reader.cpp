/*
 * Reads single-channel 32-bit float TIFFs into a row-major vector, and also reads just their size
 * or their ImageDescription text. Each public function wraps a path or a caller's descriptor in a
 * TiffFile. openFloatTiff checks that it opened, and readFloatHeader checks the dimensions, the
 * sample layout, the codec and the total size. readFloats then hands the file to readTiles or
 * readStrips according to TIFFIsTiled. Both readers first check every strip or tile with
 * holdsStrile before allocating anything, then decode into a local vector that reaches the caller
 * only on success.
 */
#include "images/image_io.h"
#include "images/image_limits.h"
#include "images/tiff_file.h"

#include <tiffio.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace tavro::gui {

namespace {

using detail::TiffFile;

// Lossless codecs whose expansion TiffFile::holdsStrile bounds.
// Names of the codecs a float file may come with, for messages.
const char* compressionName(std::uint16_t compression)
{
    // Unlisted codecs give nullptr, so the refusal message then carries only the codec's number.
    switch (compression) {
    case COMPRESSION_CCITTRLE: case COMPRESSION_CCITTFAX3: case COMPRESSION_CCITTFAX4: return "CCITT fax";
    case COMPRESSION_OJPEG: case COMPRESSION_JPEG: return "JPEG";
    case COMPRESSION_PACKBITS: return "PackBits";
    case COMPRESSION_LZW: return "LZW";
    case COMPRESSION_ADOBE_DEFLATE: case COMPRESSION_DEFLATE: return "Deflate";
    case COMPRESSION_JBIG: return "JBIG";
    case COMPRESSION_LZMA: return "LZMA";
    case COMPRESSION_ZSTD: return "ZSTD";
    case COMPRESSION_WEBP: return "WebP";
    case 34887: return "LERC";
    case 50002: return "JPEG XL";
    default: return nullptr;
    }
}

// The listed codecs still count only if this libtiff build has them configured: on a build without
// Deflate support, a Deflate file is refused with the same message as an unsupported codec.
bool decodesFloats(std::uint16_t compression)
{
    switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_LZW:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ZSTD:
        return TIFFIsCODECConfigured(compression) != 0;
    default:
        return false;
    }
}

bool readStrips(TiffFile& tif, std::uint64_t width, std::uint64_t height,
                std::vector<float>& out, QString& error)
{
    // TIFFGetField leaves the variable unchanged when the tag is absent, so a file without
    // RowsPerStrip is read as a single strip of `height` rows. A value of 0 would divide by zero
    // below.
    std::uint32_t rowsPerStrip = std::uint32_t(height);
    TIFFGetField(tif.get(), TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
    if (rowsPerStrip == 0) {
        error = QStringLiteral("TIFF file has an invalid RowsPerStrip (0).");
        return false;
    }
    // Clamping to the height makes a huge RowsPerStrip mean one strip. For example, height 100
    // with RowsPerStrip 4294967295 gives stripRows 100 and at most one strip.
    const std::uint64_t stripRows = std::min<std::uint64_t>(rowsPerStrip, height);
    // Strips that would start below the last row are ignored.
    const std::uint32_t strips =
        std::uint32_t(std::min<std::uint64_t>(TIFFNumberOfStrips(tif.get()), (height + stripRows - 1) / stripRows));
    // The last strip may hold fewer rows. For height 10, stripRows 4 and width 3, strips 0 and 1
    // need 48 bytes each and strip 2 needs min(10-8, 4) = 2 rows, which is 24 bytes.
    const auto stripBytes = [&](std::uint32_t s) {
        return std::min(height - s * stripRows, stripRows) * width * sizeof(float);
    };
    // This first pass checks every strip before anything is reserved, so a header that claims a
    // huge image over a tiny file fails without allocating.
    for (std::uint32_t s = 0; s < strips; ++s) {
        if (!tif.holdsStrile(s, stripBytes(s))) {
            error = QStringLiteral("Failed to read strip %1 from TIFF. (it lies outside the file or holds too few "
                                   "bytes for its %2 rows)")
                        .arg(s)
                        .arg(std::min(height - s * stripRows, stripRows));
            return false;
        }
    }
    out.reserve(std::size_t(width * height));
    for (std::uint32_t s = 0; s < strips; ++s) {
        const std::uint64_t firstRow = s * stripRows;
        const std::uint64_t rows = std::min(height - firstRow, stripRows);
        const std::uint64_t expected = stripBytes(s);
        // The vector grows strip by strip, so the destination of this strip exists before the
        // decode writes at row firstRow.
        out.resize(std::size_t((firstRow + rows) * width));
        // Passing `expected` as the size caps the decode at the rows inside the image, so a last
        // strip that the file stores in full cannot write past the vector.
        const tmsize_t got =
            TIFFReadEncodedStrip(tif.get(), s, out.data() + firstRow * width, tmsize_t(expected));
        if (got < 0) {
            error = tif.failure(QStringLiteral("Failed to read strip %1 from TIFF.").arg(s));
            return false;
        }
        // A short strip is refused rather than padded with zeros.
        if (std::uint64_t(got) < expected) {
            error = QStringLiteral("Strip %1: read %2 bytes, expected %3.").arg(s).arg(got).arg(expected);
            return false;
        }
    }
    return true;
}

bool readTiles(TiffFile& tif, std::uint64_t width, std::uint64_t height,
               std::vector<float>& out, QString& error)
{
    // Absent tile tags leave 0 here, and the check below refuses them.
    std::uint32_t tileWidth = 0, tileLength = 0;
    TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &tileWidth);
    TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &tileLength);
    // Only the tile rows inside the image are decoded, so the tile buffer is
    // bounded by the image's height as well as by the tile's size.
    const std::uint64_t tileRows = std::min<std::uint64_t>(tileLength, height);
    // The bound uses tileRows rather than tileLength. For tiles of 256 by 256 over an image 10
    // rows high, the buffer is 256 * 10 * 4 = 10240 bytes.
    if (tileWidth == 0 || tileLength == 0
        || std::uint64_t(tileWidth) * tileRows * sizeof(float) > detail::kMaxTileBytes) {
        error = QStringLiteral("Tiled TIFF with invalid tile dimensions.");
        return false;
    }
    const auto tileBytes = [&](std::uint64_t y) {
        return std::min(height - y, tileRows) * tileWidth * sizeof(float);
    };
    // The pre-check failure keeps the bare text. Only a failed decode goes through tif.failure.
    const auto tileFailure = [&](std::uint64_t x, std::uint64_t y, bool logDetail) {
        const QString text = QStringLiteral("Failed to read tile (%1,%2) from TIFF.").arg(x).arg(y);
        error = logDetail ? tif.failure(text) : text;
        return false;
    };
    for (std::uint64_t y = 0; y < height; y += tileLength) {
        for (std::uint64_t x = 0; x < width; x += tileWidth) {
            // Each tile is found by its upper-left pixel in plane 0, using the same stepping as
            // the decode loop below.
            if (!tif.holdsStrile(TIFFComputeTile(tif.get(), std::uint32_t(x), std::uint32_t(y), 0, 0), tileBytes(y)))
                return tileFailure(x, y, false);
        }
    }
    // No zeroing is needed: each successful decode fills the `bytes` that are copied out of this
    // buffer.
    const auto tile = std::make_unique_for_overwrite<float[]>(std::size_t(tileWidth * tileRows));
    out.reserve(std::size_t(width * height));
    for (std::uint64_t y = 0; y < height; y += tileLength) {
        const std::uint64_t rows = std::min<std::uint64_t>(height - y, tileLength);
        const tmsize_t bytes = tmsize_t(tileBytes(y));
        // The output grows one band of tile rows at a time, up to the band's last image row.
        out.resize(std::size_t((y + rows) * width));
        for (std::uint64_t x = 0; x < width; x += tileWidth) {
            const std::uint32_t index = TIFFComputeTile(tif.get(), std::uint32_t(x), std::uint32_t(y), 0, 0);
            // Any byte count other than the rows inside the image counts as a failure.
            if (TIFFReadEncodedTile(tif.get(), index, tile.get(), bytes) != bytes)
                return tileFailure(x, y, true);
            // The right-hand tile is clipped. For width 300 and tileWidth 256, the tile at x = 256
            // copies 44 columns, while the source row stride stays tileWidth.
            const std::uint64_t columns = std::min<std::uint64_t>(width - x, tileWidth);
            for (std::uint64_t r = 0; r < rows; ++r)
                std::memcpy(out.data() + (y + r) * width + x, tile.get() + r * tileWidth, columns * sizeof(float));
        }
    }
    return true;
}

// The header checks every float read makes: one 32-bit float sample per
// pixel, a codec we decode, and a size we would allocate.
bool readFloatHeader(TiffFile& tif, std::uint32_t& w, std::uint32_t& h, QString& error)
{
    // A zero width or height is refused along with missing tags.
    if (TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) != 1 || TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h) != 1
        || w == 0 || h == 0) {
        error = QStringLiteral("Unable to read TIFF image dimensions.");
        return false;
    }
    std::uint16_t samples = 0, bits = 0, format = 0;
    // Absent tags take the TIFF defaults of 1 sample, 1 bit and unsigned integer format, so a file
    // without BitsPerSample fails the 32-bit check.
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
    if (samples != 1 || bits != 32 || format != SAMPLEFORMAT_IEEEFP) {
        error = QStringLiteral("TIFF file is not in expected 32-bit float format. (%1 sample(s) of %2 bits, sample "
                               "format %3)")
                    .arg(samples)
                    .arg(bits)
                    .arg(format);
        return false;
    }
    // Codecs without a known expansion bound could claim any size from a few
    // bytes; they are refused before anything is allocated.
    std::uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    if (!decodesFloats(compression)) {
        error = QStringLiteral("TIFF compression %1 is not supported for float images.").arg(compression);
        if (const char* name = compressionName(compression))
            error += QStringLiteral(" (%1; float results are read uncompressed, PackBits, LZW, Deflate or ZSTD)")
                         .arg(QLatin1String(name));
        return false;
    }
    // The product is taken in 64 bits. Each side must also fit an int, and the pixel count must
    // stay within kMaxImageBytes of floats.
    const std::uint64_t pixels = std::uint64_t(w) * h;
    if (w > INT_MAX || h > INT_MAX || pixels > detail::kMaxImageBytes / sizeof(float)) {
        error = QStringLiteral("TIFF image too large (%1x%2).").arg(w).arg(h);
        return false;
    }
    return true;
}

bool openFloatTiff(TiffFile& tif, std::uint32_t& w, std::uint32_t& h, QString& error)
{
    // A TiffFile that failed to open tests false, and its failure text is reported.
    if (!tif) {
        error = tif.failure(QStringLiteral("Unable to open TIFF file."));
        return false;
    }
    return readFloatHeader(tif, w, h, error);
}

}  // namespace

namespace {

// The header goes into locals, so the caller's width and height change only on success.
bool probeHeader(TiffFile& tif, std::uint32_t& width, std::uint32_t& height, QString& error)
{
    std::uint32_t w = 0, h = 0;
    if (!openFloatTiff(tif, w, h, error))
        return false;
    width = w;
    height = h;
    return true;
}

bool readDescription(TiffFile& tif, QByteArray& description)
{
    std::uint32_t w = 0, h = 0;
    QString error;
    const char* text = nullptr;
    // The file must pass every header check readFloatTiff makes. A missing or null description
    // also gives false, and the error text is dropped.
    if (!openFloatTiff(tif, w, h, error) || TIFFGetField(tif.get(), TIFFTAG_IMAGEDESCRIPTION, &text) != 1 || !text)
        return false;
    // Ours are a line; a long text is someone else's and is not taken.
    const std::size_t length = ::strnlen(text, kMaxFloatTiffDescription + 1);
    // strnlen scans at most one byte past the limit, so a text longer than the limit is detected
    // without reading it to its end.
    if (length > kMaxFloatTiffDescription)
        return false;
    description = QByteArray(text, qsizetype(length));
    return true;
}

}  // namespace

bool probeFloatTiff(const QString& path, std::uint32_t& width, std::uint32_t& height, QString& error)
{
    // In the libtiff mode string, "r" reads and "m" turns off memory-mapping.
    TiffFile tif(path, "rm");
    return probeHeader(tif, width, height, error);
}

bool probeFloatTiff(platform::FileDescriptor fd, const QString& shownPath, std::uint32_t& width,
                    std::uint32_t& height, QString& error)
{
    // The descriptor moves into the TiffFile, so the bytes read come from the file the caller
    // opened, not from whatever now holds that name.
    TiffFile tif(std::move(fd), shownPath);
    return probeHeader(tif, width, height, error);
}

bool readFloatTiffDescription(const QString& path, QByteArray& description)
{
    TiffFile tif(path, "rm");
    return readDescription(tif, description);
}

bool readFloatTiffDescription(platform::FileDescriptor fd, const QString& shownPath, QByteArray& description)
{
    TiffFile tif(std::move(fd), shownPath);
    return readDescription(tif, description);
}

namespace {

bool readFloats(TiffFile& tif, std::uint32_t& width, std::uint32_t& height, std::vector<float>& values,
                QString& error)
{
    std::uint32_t w = 0, h = 0;
    if (!openFloatTiff(tif, w, h, error))
        return false;
    const std::uint64_t pixels = std::uint64_t(w) * h;

    // Decoded into a local vector, so that the caller's values stay untouched on
    // failure. Memory is reserved only once the file is known to store enough
    // data for the claimed size, and rows are zero-filled strip by strip.
    std::vector<float> decoded;
    try {
        const bool ok = TIFFIsTiled(tif.get()) ? readTiles(tif, w, h, decoded, error)
                                               : readStrips(tif, w, h, decoded, error);
        if (!ok)
            return false;
        // When the file holds fewer strips than the height needs, `strips` stops early, and this
        // resize leaves the missing rows as zeros.
        decoded.resize(std::size_t(pixels));
    } catch (const std::bad_alloc&) {
        error = QStringLiteral("Cannot allocate %1x%2 float image (out of memory)").arg(w).arg(h);
        return false;
    }
    // The outputs are assigned only here, after every check and decode has passed.
    width = w;
    height = h;
    values = std::move(decoded);
    return true;
}

}  // namespace

bool readFloatTiff(const QString& path, std::uint32_t& width, std::uint32_t& height, std::vector<float>& values,
                   QString& error)
{
    TiffFile tif(path, "rm");
    return readFloats(tif, width, height, values, error);
}

bool readFloatTiff(platform::FileDescriptor fd, const QString& shownPath, std::uint32_t& width,
                   std::uint32_t& height, std::vector<float>& values, QString& error)
{
    TiffFile tif(std::move(fd), shownPath);
    return readFloats(tif, width, height, values, error);
}

}  // namespace tavro::gui
