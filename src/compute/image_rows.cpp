/*
 * Converts a rectangle of a QImage into grayscale floats in 0..1, one per pixel, stored row after
 * row in the caller's buffer. convertImageRows hands row ranges to platform::parallelForRows, and
 * each worker fills its rows through convertRow. Parts of the rectangle outside the image stay 0.
 */
#include "compute/image_rows.h"

#include <algorithm>
#include <cstdint>

#include "platform/row_parallel.h"
#include "images/image_io.h"

namespace tavro::gui {
namespace {

void convertRow(const QImage& image, int64_t row, int left, int width, float* out) {
    // The row is zeroed first, so any row or column that falls outside the image is left at 0 by
    // every early return below.
    std::fill(out, out + width, 0.0f);
    if (row < 0 || row >= image.height()) return;
    const int y = static_cast<int>(row);
    // from and to are the columns of out that land inside the image. With left = -3, width 10 and
    // an image 5 wide, from = 3 and to = 8, so out[3..7] take image columns 0..4.
    const int from = static_cast<int>(std::clamp<int64_t>(-int64_t(left), 0, width));
    const int to = static_cast<int>(std::clamp<int64_t>(int64_t(image.width()) - left, 0, width));
    if (from >= to) return;
    switch (image.format()) {
    case QImage::Format_Grayscale16: {
        const auto* line = reinterpret_cast<const quint16*>(image.constScanLine(y));
        for (int c = from; c < to; ++c) out[c] = static_cast<float>(line[left + c]) / 65535.0f;
        break;
    }
    case QImage::Format_Grayscale8: {
        const uchar* line = image.constScanLine(y);
        for (int c = from; c < to; ++c) out[c] = static_cast<float>(line[left + c]) / 255.0f;
        break;
    }
    default:
        for (int c = from; c < to; ++c) {
            const QRgb rgb = image.pixel(left + c, y);
            out[c] = static_cast<float>(grayFromRgb(qRed(rgb), qGreen(rgb), qBlue(rgb))) / 255.0f;
        }
        break;
    }
}

} // namespace

void convertImageRows(const QImage& image, const QRect& rect, float* dst, int firstRow, int endRow) {
    const int width = rect.width();
    if (width < 1 || endRow <= firstRow) return;
    // Row i goes to dst row i - firstRow, so dst needs room for (endRow - firstRow) * width
    // floats.
    platform::parallelForRows(firstRow, endRow, [&](int from, int to) {
        for (int i = from; i < to; ++i)
            convertRow(image, int64_t(rect.top()) + i, rect.left(),
                       width, dst + static_cast<size_t>(i - firstRow) * static_cast<size_t>(width));
    });
}

} // namespace tavro::gui
