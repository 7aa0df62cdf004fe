/*
 * Loads grayscale images and keeps them as a full image plus a reduced preview. It also stamps
 * pixel content with an MD5 digest and converts sizes and rectangles between full and displayed
 * resolution. loadImage reads the file, builds the preview with makePreview and stamps the pixels
 * with imageContentStamp. makePreview box-averages 8- and 16-bit grayscale images and leaves other
 * formats to Qt's smooth scaling. FileStampCache keeps one stamp per path and hashes a file again
 * only when its size or modification time differs from the last read. displayScale gives the
 * factor that scaleRect and unscaleRect apply.
 */
#include "images/loaded_image.h"

#include "images/image_io.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

namespace tavro::gui {

namespace {

// Longest side of a preview. An image whose two sides are both at most this gets no preview and is
// shown at full size.
constexpr int kPreviewSide = 2048;

// std::round takes halves away from zero, so -2.5 gives -3 and 2.5 gives 3. NaN gives 0. Clamping
// first keeps the conversion to int defined for a huge product.
int roundAwayFromZero(double value)
{
    if (std::isnan(value))
        return 0;
    return int(std::clamp(std::round(value), double(INT_MIN), double(INT_MAX)));
}

// Box bounds along one axis: output index i covers [first, last) of the source.
struct Span {
    std::int64_t first;
    std::int64_t last;
};

// Integer division splits the source evenly. With source 5 and target 2, index 0 gets [0,2) and
// index 1 gets [2,5). The max keeps every span at least one pixel wide, so the divisor in
// boxReduce is never zero.
Span boxSpan(std::int64_t i, std::int64_t source, std::int64_t target)
{
    const std::int64_t first = i * source / target;
    return {first, std::max((i + 1) * source / target, first + 1)};
}

// Each output pixel is the truncated integer mean of its box, so two pixels of 1 and 2 give 1. T
// must match the width of both images' pixels. Sums are 64-bit, so even a large 16-bit box cannot
// overflow. Column spans are computed once and reused for every output row.
template <typename T>
void boxReduce(const QImage& source, QImage& target)
{
    const std::int64_t W = source.width(), H = source.height();
    const std::int64_t w = target.width(), h = target.height();
    std::vector<Span> columns(static_cast<std::size_t>(w));
    for (std::int64_t ox = 0; ox < w; ++ox)
        columns[std::size_t(ox)] = boxSpan(ox, W, w);
    // Running box sums for the output row being built, one per output column, cleared at the start
    // of each output row.
    std::vector<std::uint64_t> sums(static_cast<std::size_t>(w));
    for (std::int64_t oy = 0; oy < h; ++oy) {
        const Span rows = boxSpan(oy, H, h);
        std::fill(sums.begin(), sums.end(), 0);
        for (std::int64_t y = rows.first; y < rows.last; ++y) {
            const T* line = reinterpret_cast<const T*>(source.constScanLine(int(y)));
            for (std::int64_t ox = 0; ox < w; ++ox) {
                const Span span = columns[std::size_t(ox)];
                std::uint64_t sum = 0;
                for (std::int64_t x = span.first; x < span.last; ++x)
                    sum += line[x];
                sums[std::size_t(ox)] += sum;
            }
        }
        T* out = reinterpret_cast<T*>(target.scanLine(int(oy)));
        for (std::int64_t ox = 0; ox < w; ++ox) {
            const Span span = columns[std::size_t(ox)];
            const std::uint64_t count = std::uint64_t(span.last - span.first) * std::uint64_t(rows.last - rows.first);
            out[ox] = T(sums[std::size_t(ox)] / count);
        }
    }
}

}  // namespace

// For an original 8192 pixels wide shown through a 2048-wide preview this gives 4.0. An unknown
// original size or a missing display image gives 1.0.
double LoadedImage::displayScale() const
{
    const QImage& shown = displayImage();
    if (originalSize.width() <= 0 || originalSize.height() <= 0 || shown.isNull() || shown.width() == 0)
        return 1.0;
    return double(originalSize.width()) / double(shown.width());
}

// A full image is dropped only when its path allows reading it again and a preview exists to be
// displayed. Without a preview, displayImage returns `full` itself.
void LoadedImage::releaseFullImage()
{
    if (!path.isEmpty() && !full.isNull() && !preview.isNull())
        full = QImage();
}

// On a failed read `image` keeps every field it had and `error` holds the reason.
bool loadImage(const QString& path, LoadedImage& image, QString& error)
{
    QImage read;
    if (!readGrayImage(path, read, error))
        return false;
    image.full = read;
    image.preview = makePreview(read);
    image.path = path;
    image.originalSize = read.size();
    image.contentStamp = imageContentStamp(read);
    return true;
}

// The pixels already in memory are hashed rather than the file read again; row padding is left out, so the
// stamp depends on the pixels alone.
QByteArray imageContentStamp(const QImage& image)
{
    if (image.isNull())
        return {};
    QCryptographicHash hash(QCryptographicHash::Md5);
    // Width, height and format are hashed first, so identical bytes laid out in another shape or
    // format give another stamp.
    const std::int32_t header[3] = {image.width(), image.height(), static_cast<std::int32_t>(image.format())};
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(header), sizeof header));
    // Only the bytes that hold pixels are counted. A 3-pixel 16-bit row gives (48+7)/8 = 6 bytes,
    // and a 10-pixel 1-bit row gives 2.
    const qsizetype rowBytes = (static_cast<qsizetype>(image.width()) * image.depth() + 7) / 8;
    for (int y = 0; y < image.height(); ++y)
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(image.constScanLine(y)), rowBytes));
    return hash.result().toHex();
}

// A path that is no longer a regular file loses its entry and gives an empty stamp. An unreadable
// file is recorded with an empty stamp, so it is not read again until its size or time changes.
QByteArray FileStampCache::stampOf(const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile()) {
        entries_.erase(path);
        return {};
    }
    const auto known = entries_.find(path);
    if (known != entries_.end() && known->second.size == info.size() &&
        known->second.modified == info.lastModified())
        return known->second.stamp;
    QImage pixels;
    QString error;
    Entry entry{info.size(), info.lastModified(), {}};
    if (readGrayImage(path, pixels, error))
        entry.stamp = imageContentStamp(pixels);
    return (entries_[path] = std::move(entry)).stamp;
}

QByteArray FileStampCache::lastRead(const QString& path) const
{
    const auto known = entries_.find(path);
    return known == entries_.end() ? QByteArray() : known->second.stamp;
}

// The tighter axis sets the factor. For 8000x4000, s = 2048/8000 = 0.256, which gives 2048x1024.
// int() truncates both sides.
QImage makePreview(const QImage& image)
{
    if (image.isNull() || (image.width() <= kPreviewSide && image.height() <= kPreviewSide))
        return {};
    const double s = std::min(double(kPreviewSide) / image.height(), double(kPreviewSide) / image.width());
    const int width = int(s * image.width());
    const int height = int(s * image.height());
    if (width < 1 || height < 1)
        return {};
    const QImage::Format format = image.format();
    // Other formats fall back to Qt's smooth scaling with the aspect ratio kept.
    if (format != QImage::Format_Grayscale8 && format != QImage::Format_Grayscale16)
        return image.scaled(width, height, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage preview(width, height, format);
    if (preview.isNull())
        return {};
    if (format == QImage::Format_Grayscale16)
        boxReduce<std::uint16_t>(image, preview);
    else
        boxReduce<std::uint8_t>(image, preview);
    return preview;
}

QSize scaleSize(const QSize& size, double factor)
{
    return {roundAwayFromZero(size.width() * factor), roundAwayFromZero(size.height() * factor)};
}

QRect scaleRect(const QRect& rect, double factor)
{
    if (rect.isNull())
        return {};
    return {roundAwayFromZero(rect.x() * factor), roundAwayFromZero(rect.y() * factor),
            roundAwayFromZero(rect.width() * factor), roundAwayFromZero(rect.height() * factor)};
}

// !(factor > 0.0) refuses zero, negative and NaN factors alike, so no division by zero reaches the
// rounding.
QRect unscaleRect(const QRect& rect, double factor)
{
    if (rect.isNull() || !(factor > 0.0))
        return {};
    return {roundAwayFromZero(rect.x() / factor), roundAwayFromZero(rect.y() / factor),
            roundAwayFromZero(rect.width() / factor), roundAwayFromZero(rect.height() / factor)};
}

}  // namespace tavro::gui
