/*
 * Writes single-channel TIFF rasters: 32-bit float data with Deflate compression, or 8- and 16-bit
 * grayscale QImages uncompressed. Each public writer checks its input and builds a RasterLayout
 * plus a row accessor through withFloatLayout or withGrayLayout. It then goes either through
 * writeRaster, which first resolves a path, or through writeRasterInto, which takes an already
 * resolved WriteTarget. Both reach writeRasterTo, which sets the tags on a ReplacementFile's
 * descriptor, writes scanlines while polling progress, finishes the file and commits it. The
 * helpers after that check the Software stamp or a written file's size, create folders and pick a
 * starting folder.
 */
#include "images/image_write.h"

#include "images/tiff_file.h"
#include "platform/replaced_file.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <unistd.h>


namespace tavro::gui {

namespace {

using detail::TiffFile;

// The defaults describe an uncompressed 8-bit unsigned raster; the float layout overrides them.
struct RasterLayout {
    int width = 0;
    int height = 0;
    int bitsPerSample = 8;
    int sampleFormat = SAMPLEFORMAT_UINT;
    int compression = COMPRESSION_NONE;
    bool predictorTag = false;
    // Progress is polled after rows whose index is a multiple of this value; the writers use 256
    // or 64.
    int progressEvery = 256;
    QByteArray description;

    // For example, width 1000 at 32 bits gives 1000 * 4 = 4000 bytes per row.
    std::uint64_t rowBytes() const { return std::uint64_t(width) * std::uint64_t(bitsPerSample / 8); }
};

bool abortWrite(QString& error)
{
    error = QStringLiteral("Écriture annulée.");
    return false;
}

enum class TagResult { Ok, MetadataFailed, StripLayoutFailed };

TagResult setTags(TIFF* tif, const RasterLayout& layout)
{
    // The && chain stops at the first TIFFSetField that fails, and the whole chain reports as a
    // metadata failure.
    const bool metadata =
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(layout.width)) == 1
        && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(layout.height)) == 1
        && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) == 1
        && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.bitsPerSample) == 1
        && TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, layout.sampleFormat) == 1
        && TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1
        && TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) == 1
        && TIFFSetField(tif, TIFFTAG_COMPRESSION, layout.compression) == 1
        && (!layout.predictorTag || TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_NONE) == 1)
        && TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) == 1
        && TIFFSetField(tif, TIFFTAG_SOFTWARE, kSoftwareStamp) == 1
        && (layout.description.isEmpty()
            || TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, layout.description.constData()) == 1);
    if (!metadata)
        return TagResult::MetadataFailed;
    // One row's byte count taken as a number of rows: most rasters fit one strip.
    const std::uint32_t request =
        std::uint32_t(std::clamp<std::uint64_t>(layout.rowBytes(), 1, std::uint64_t(UINT32_MAX)));
    // For example, width 1000 at 16 bits asks for 2000 rows per strip, so an image 1500 rows high
    // is written as one strip.
    if (TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, request)) != 1)
        return TagResult::StripLayoutFailed;
    return TagResult::Ok;
}

// Anything but a regular file (a FIFO, a device, a folder) is refused rather
// than replaced; a chain of links is written through to its end.
bool resolveTarget(const QString& path, const QString& within, QString& error, platform::WriteTarget& target)
{
    std::string reason;
    // An empty `within` passes an empty string.
    if (!platform::resolveWriteTarget(QFile::encodeName(path).toStdString(), target, reason,
                                      within.isEmpty() ? std::string() : QFile::encodeName(within).toStdString())) {
        error = QStringLiteral("Unable to create TIFF file. (%1: %2)").arg(path, QString::fromLocal8Bit(reason));
        return false;
    }
    return true;
}

template <typename RowAt>
bool writeRasterTo(platform::WriteTarget target, const RasterLayout& layout, RowAt rowAt, QString& error,
                   const WriteProgress& progress)
{
    // The pixel byte count decides between BigTIFF ("w8") and classic TIFF ("w") below.
    const std::uint64_t pixelBytes = layout.rowBytes() * std::uint64_t(layout.height);
    const QString path = QFile::decodeName(QByteArray::fromStdString(target.path));
    // The raster goes to the descriptor that temporary.create returns. Only commit at the end puts
    // it under the target's name.
    platform::ReplacementFile temporary(std::move(target));
    std::string reason;
    platform::FileDescriptor fd = temporary.create(reason);
    if (!fd) {
        error = QStringLiteral("Unable to create TIFF file. (%1: %2)").arg(path, QString::fromLocal8Bit(reason));
        return false;
    }
    TiffFile tif(std::move(fd), needsBigTiff(pixelBytes) ? "w8" : "w", path);
    if (!tif) {
        error = tif.failure(QStringLiteral("Unable to create TIFF file."));
        return false;
    }
    switch (setTags(tif.get(), layout)) {
    case TagResult::MetadataFailed:
        error = tif.failure(QStringLiteral("Unable to configure TIFF metadata."));
        return false;
    case TagResult::StripLayoutFailed:
        error = tif.failure(QStringLiteral("Unable to configure TIFF strip layout."));
        return false;
    case TagResult::Ok:
        break;
    }

    // A row copy keeps libtiff, whose writer takes a non-const buffer, away
    // from the caller's data.
    std::vector<unsigned char> row(std::size_t(layout.rowBytes()));
    for (int r = 0; r < layout.height; ++r) {
        std::memcpy(row.data(), rowAt(r), row.size());
        // The error handler names errno: only a failure of this call may set it.
        errno = 0;
        // A failed scanline is reported through tif.failure with the row's index.
        if (TIFFWriteScanline(tif.get(), row.data(), std::uint32_t(r), 0) != 1) {
            error = tif.failure(QStringLiteral("Failed to write line %1 to TIFF.").arg(r));
            return false;
        }
        // Progress is polled on row 0 and then every progressEvery rows, after the row is written.
        // For floats that is rows 0, 64, 128 and so on. A false return aborts without committing.
        if (r % layout.progressEvery == 0 && progress && !progress(r, layout.height)) {
            // The TIFF is closed before returning the abort message.
            tif.close();
            return abortWrite(error);
        }
    }
    // errno is cleared again so that only a failure of finishWriting can be reported through it.
    errno = 0;
    if (!tif.finishWriting()) {
        error = tif.failure(QStringLiteral("Failed to finish writing the TIFF file."));
        return false;
    }
    if (!temporary.commit(reason)) {
        error = QString::fromLocal8Bit(reason);
        return false;
    }
    return true;
}

template <typename RowAt>
bool writeRaster(const QString& path, const RasterLayout& layout, RowAt rowAt, QString& error,
                 const WriteProgress& progress, const QString& within)
{
    // A bad_alloc from resolving or writing, such as the row buffer, becomes a message instead of
    // escaping.
    try {
        platform::WriteTarget target;
        if (!resolveTarget(path, within, error, target))
            return false;
        platform::ignoreFileSizeSignal();
        return writeRasterTo(std::move(target), layout, rowAt, error, progress);
    } catch (const std::bad_alloc&) {
        error = QStringLiteral("Out of memory while writing %1").arg(path);
        return false;
    }
}

}  // namespace

namespace {

// The checks and layouts both the writers by path and those into a resolved
// target share; `write` takes the layout and the row reader.
template <typename Write>
bool withFloatLayout(int width, int height, const std::vector<float>& values, const QByteArray& description,
                     QString& error, Write write)
{
    if (width < 1 || height < 1) {
        error = QStringLiteral("Invalid dimensions for TIFF image.");
        return false;
    }
    // The comparison is made in 64 bits, so width * height cannot overflow int.
    if (std::uint64_t(values.size()) != std::uint64_t(width) * std::uint64_t(height)) {
        error = QStringLiteral("Data size inconsistent with dimensions.");
        return false;
    }
    RasterLayout layout;
    layout.width = width;
    layout.height = height;
    layout.bitsPerSample = 32;
    layout.sampleFormat = SAMPLEFORMAT_IEEEFP;
    // Float data is Deflate-compressed, with the Predictor tag written as none, and progress is
    // polled every 64 rows.
    layout.compression = COMPRESSION_ADOBE_DEFLATE;
    layout.predictorTag = true;
    layout.progressEvery = 64;
    layout.description = description;
    const float* data = values.data();
    // Rows are row-major: row r starts at data + r * width. `values` outlives the call because the
    // write runs within it.
    return write(layout, [data, width](int r) { return data + std::size_t(r) * std::size_t(width); });
}

template <typename Write>
bool withGrayLayout(const QImage& image, QString& error, Write write)
{
    if (image.isNull()) {
        error = QStringLiteral("Empty image.");
        return false;
    }
    if (image.format() != QImage::Format_Grayscale8 && image.format() != QImage::Format_Grayscale16) {
        error = QStringLiteral("Only 8/16-bit grayscale images can be written.");
        return false;
    }
    RasterLayout layout;
    layout.width = image.width();
    layout.height = image.height();
    // Grayscale16 gives 16 bits and Grayscale8 gives 8. Only rowBytes of each scan line is copied,
    // so any padding at the end of a line is left out.
    layout.bitsPerSample = image.format() == QImage::Format_Grayscale16 ? 16 : 8;
    return write(layout, [&image](int r) { return image.constScanLine(r); });
}

template <typename RowAt>
bool writeRasterInto(platform::WriteTarget target, const RasterLayout& layout, RowAt rowAt, QString& error,
                     const WriteProgress& progress)
{
    // The path is taken before the target is moved, so the out-of-memory message can still name
    // it.
    const QString path = QFile::decodeName(QByteArray::fromStdString(target.path));
    try {
        platform::ignoreFileSizeSignal();
        return writeRasterTo(std::move(target), layout, rowAt, error, progress);
    } catch (const std::bad_alloc&) {
        error = QStringLiteral("Out of memory while writing %1").arg(path);
        return false;
    }
}

}  // namespace

bool writeFloatTiff(const QString& path, int width, int height, const std::vector<float>& values, QString& error,
                    WriteProgress progress, const QString& projectFolder, const QByteArray& description)
{
    // Writers given a path pass projectFolder as the folder the target is resolved within.
    return withFloatLayout(width, height, values, description, error, [&](const RasterLayout& layout, auto rowAt) {
        return writeRaster(path, layout, rowAt, error, progress, projectFolder);
    });
}

bool writeFloatTiff(platform::WriteTarget target, int width, int height, const std::vector<float>& values,
                    QString& error, WriteProgress progress, const QByteArray& description)
{
    return withFloatLayout(width, height, values, description, error, [&](const RasterLayout& layout, auto rowAt) {
        return writeRasterInto(std::move(target), layout, rowAt, error, progress);
    });
}

bool writeGrayTiff(const QString& path, const QImage& image, QString& error, WriteProgress progress,
                   const QString& projectFolder)
{
    return withGrayLayout(image, error, [&](const RasterLayout& layout, auto rowAt) {
        return writeRaster(path, layout, rowAt, error, progress, projectFolder);
    });
}

bool writeGrayTiff(platform::WriteTarget target, const QImage& image, QString& error, WriteProgress progress)
{
    return withGrayLayout(image, error, [&](const RasterLayout& layout, auto rowAt) {
        return writeRasterInto(std::move(target), layout, rowAt, error, progress);
    });
}

bool writtenByThisProgram(platform::FileDescriptor fd)
{
    if (!fd)
        return false;
    // Silent: any file may be asked about, and most are not TIFFs of ours.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr)
        return false;
    // Both handlers swallow every message, so probing files that are not TIFFs prints nothing.
    TIFFOpenOptionsSetErrorHandlerExtR(options, [](TIFF*, void*, const char*, const char*, va_list) { return 1; },
                                       nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, [](TIFF*, void*, const char*, const char*, va_list) { return 1; },
                                         nullptr);
    // This caps any single libtiff allocation at 1 << 20 = 1048576 bytes while the header is read.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, 1 << 20);
    // The raw descriptor is now owned here: it is closed by hand if opening fails, and otherwise
    // by TIFFClose.
    const int raw = fd.release();
    TIFF* tif = TIFFFdOpenExt(raw, "stamp", "rm", options);
    TIFFOpenOptionsFree(options);
    if (tif == nullptr) {
        ::close(raw);
        return false;
    }
    const char* software = nullptr;
    // The Software tag must match kSoftwareStamp exactly.
    const bool ours = TIFFGetField(tif, TIFFTAG_SOFTWARE, &software) == 1 && software != nullptr &&
                      std::strcmp(software, kSoftwareStamp) == 0;
    TIFFClose(tif);
    return ours;
}

bool verifyWrittenTiff(const QString& path, const QImage& image)
{
    if (image.isNull() || !QFileInfo::exists(path))
        return false;
    TiffFile tif(path, "rm");
    if (!tif)
        return false;
    std::uint32_t width = 0, height = 0;
    std::uint16_t bits = 0;
    // A missing tag leaves 0, which never matches the image's size, since a non-null QImage has
    // positive dimensions.
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    const std::uint16_t expectedBits = image.format() == QImage::Format_Grayscale16 ? 16 : 8;
    return width == std::uint32_t(image.width()) && height == std::uint32_t(image.height()) && bits == expectedBits;
}

WriteProgress guiWriteProgress()
{
    // The UI keeps repainting during a write. The callback always returns true, so it never
    // cancels, and user input is held back until the write ends.
    return [](int, int) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        return true;
    };
}

bool ensureFolder(const QString& base, const QString& sub, QString& error)
{
    const QString folder = base + QLatin1Char('/') + sub;
    if (QDir(folder).exists())
        return true;
    // mkpath also creates any missing intermediate folders under `base`.
    if (QDir(base).mkpath(sub))
        return true;
    error = QStringLiteral("Unable to create folder %1").arg(folder);
    return false;
}

QString firstExistingFolder(const std::vector<QString>& paths)
{
    // Empty entries are skipped, and the first existing path gives the folder that holds it. An
    // empty string comes back when none exists.
    for (const QString& path : paths) {
        if (!path.isEmpty() && QFileInfo::exists(path))
            return QFileInfo(path).absolutePath();
    }
    return {};
}

}  // namespace tavro::gui
