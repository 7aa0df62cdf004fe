/*
 * Builds one height mosaic from the height tiles of one state. loadTiles reads every tile and
 * requires all of them to share the first tile's size. assembleHeightTiles then stamps each tile's
 * content and checks that size against the canvas. It scales the intensity crop and positions into
 * height pixels, cuts each tile with heightCrop and cutTile, and hands the placed tiles to
 * blendHeightTiles. A canvas left at -1 is filled by the first call and then pins later calls to
 * the same tile size and mosaic size, so the map assembled first sets the grid for the rest.
 */
#include "gui/mainwindow/height_maps.h"

#include "gui/mainwindow/main_widget.h"
#include "heights/height_blend.h"

#include <QCryptographicHash>
#include <QImageReader>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tavro::gui {

namespace {

// Tiles as read, each a row-major vector of width*height floats, all of the first tile's size.
struct LoadedTiles {
    std::vector<std::vector<float>> values;
    int width = 0;
    int height = 0;
};

// Stops at the first tile that fails to read or whose size differs from tile 0's, and names that
// tile's 0-based index in `error`. Tiles read before the failure stay in `tiles`.
bool loadTiles(const std::vector<QString>& paths, LoadedTiles& tiles, QString& error) {
    for (size_t i = 0; i < paths.size(); ++i) {
        std::vector<float> values;
        int w = 0, h = 0;
        QString message;
        if (!MainWidget::loadHeightImage(paths[i], values, w, h, message)) {
            error = QStringLiteral("Tuile %1: %2").arg(i).arg(message);
            return false;
        }
        if (i == 0) {
            tiles.width = w;
            tiles.height = h;
        } else if (w != tiles.width || h != tiles.height) {
            error = QStringLiteral("Inconsistent dimensions: tile %1 (%2x%3) vs first (%4x%5)")
                        .arg(i)
                        .arg(w)
                        .arg(h)
                        .arg(tiles.width)
                        .arg(tiles.height);
            return false;
        }
        tiles.values.push_back(std::move(values));
    }
    return true;
}

// Height pixels per intensity pixel: 512 height pixels over 2048 intensity pixels gives 0.25. An
// intensity size of 0 or less gives 1.0, so crop and positions pass unscaled.
double scaleFactor(int heightSize, int intensitySize) {
    return intensitySize > 0 ? double(heightSize) / double(intensitySize) : 1.0;
}

}  // namespace

// The int32 width and height are hashed ahead of the raw float bytes, so the same values laid out
// as 100x40 or 40x100 stamp differently. An empty vector gives an empty stamp, whatever the size
// passed.
QByteArray heightContentStamp(const std::vector<float>& values, int width, int height) {
    if (values.empty())
        return {};
    QCryptographicHash hash(QCryptographicHash::Md5);
    const std::int32_t header[2] = {width, height};
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(header), sizeof header));
    hash.addData(QByteArrayView(reinterpret_cast<const char*>(values.data()),
                                static_cast<qsizetype>(values.size() * sizeof(float))));
    return hash.result().toHex();
}

QRect heightCrop(const QRect& crop, double sx, double sy, int tileWidth, int tileHeight) {
    if (!crop.isValid() || crop.isEmpty())
        return {};
    // The origin is rounded to the nearest height pixel and kept inside the tile, and the size is
    // cut so the rect ends at the tile's edge. Example: crop (100, 50, 800, 600) at sx = sy = 0.5
    // on a 512x512 tile gives (50, 25, 400, 300).
    const int cx = std::clamp(int(std::lround(crop.x() * sx)), 0, tileWidth - 1);
    const int cy = std::clamp(int(std::lround(crop.y() * sy)), 0, tileHeight - 1);
    const int cw = std::min(tileWidth - cx, int(std::lround(crop.width() * sx)));
    const int ch = std::min(tileHeight - cy, int(std::lround(crop.height() * sy)));
    if (cw < 1 || ch < 1)
        return {};
    // A crop that covers the whole tile returns null as well, so the caller skips copying tiles
    // that would come out unchanged.
    if (cx < 1 && cy < 1 && cw >= tileWidth && ch >= tileHeight)
        return {};
    return QRect(cx, cy, cw, ch);
}

// Copies rows keep.top() through keep.bottom(), where QRect's bottom is inclusive, each
// keep.width() values long. `keep` must lie inside the tile, as heightCrop's result does, and the
// result is keep.width()*keep.height() row-major values.
std::vector<float> cutTile(const std::vector<float>& tile, int tileWidth, const QRect& keep) {
    std::vector<float> cut;
    cut.reserve(size_t(keep.width()) * size_t(keep.height()));
    for (int y = keep.top(); y <= keep.bottom(); ++y) {
        const float* row = tile.data() + size_t(y) * size_t(tileWidth) + size_t(keep.x());
        cut.insert(cut.end(), row, row + keep.width());
    }
    return cut;
}

bool assembleHeightTiles(const HeightMosaicFrame& frame, const std::vector<QString>& tilePaths,
                         const std::vector<stitching::TilePosition>& positions, std::vector<float>& outHeight,
                         int& outWidth, int& outHeightSize, QString& error, HeightMosaicCanvas* canvas,
                         std::vector<QByteArray>* tileStamps) {
    if (tilePaths.empty() || positions.empty()) {
        error = QStringLiteral("No tiles or position");
        return false;
    }
    LoadedTiles tiles;
    if (!loadTiles(tilePaths, tiles, error))
        return false;
    const int loadedWidth = tiles.width;
    const int loadedHeight = tiles.height;
    // Stamps are taken before any crop, so they describe each file as read, in the order of
    // `tilePaths`.
    if (tileStamps) {
        tileStamps->clear();
        for (const std::vector<float>& tile : tiles.values)
            tileStamps->push_back(heightContentStamp(tile, loadedWidth, loadedHeight));
    }
    // Only a canvas whose tile size is already set is checked. A fresh canvas at -1 passes here
    // and is filled at the end.
    if (canvas && canvas->tileWidth > 0 && (loadedWidth != canvas->tileWidth || loadedHeight != canvas->tileHeight)) {
        error = QStringLiteral("Height tile resolution differs from the reference set: %1x%2 here vs %3x%4 for "
                               "h\u2080.\nReference and deformed height maps must be acquired at the same resolution.")
                    .arg(loadedWidth)
                    .arg(loadedHeight)
                    .arg(canvas->tileWidth)
                    .arg(canvas->tileHeight);
        return false;
    }
    QSize intensityTile = frame.intensityTile;
    // With a crop, the size read from the first reference tile's header replaces the frame's tile
    // size when the header is valid. The crop's intensity pixels are then scaled against that
    // file's own size.
    if (frame.crop.isValid() && !frame.crop.isEmpty() && !frame.firstReferenceTile.isEmpty()) {
        const QSize header = QImageReader(frame.firstReferenceTile).size();
        if (header.isValid())
            intensityTile = header;
    }
    const double sx = scaleFactor(loadedWidth, intensityTile.width());
    const double sy = scaleFactor(loadedHeight, intensityTile.height());
    int tileWidth = loadedWidth;
    int tileHeight = loadedHeight;
    // Every tile is cut to `keep`, and the cut size, not the loaded one, is used for placement,
    // extent and blending.
    if (const QRect keep = heightCrop(frame.crop, sx, sy, loadedWidth, loadedHeight); !keep.isNull()) {
        for (std::vector<float>& tile : tiles.values)
            tile = cutTile(tile, loadedWidth, keep);
        tileWidth = keep.width();
        tileHeight = keep.height();
    }
    std::vector<std::vector<float>> placed;
    std::vector<std::pair<double, double>> points;
    double right = 0.0, bottom = 0.0;
    for (const stitching::TilePosition& position : positions) {
        // Positions naming no loaded tile are skipped. A tile named by two positions is placed
        // twice.
        if (position.tileIndex < 0 || position.tileIndex >= int(tiles.values.size()))
            continue;
        // Positions are in intensity pixels and are scaled into height pixels with the same sx, sy
        // as the crop.
        const double x = position.tx * sx;
        const double y = position.ty * sy;
        placed.push_back(tiles.values[size_t(position.tileIndex)]);
        points.emplace_back(x, y);
        right = std::max(right, x + tileWidth);
        bottom = std::max(bottom, y + tileHeight);
    }
    if (placed.empty()) {
        error = QStringLiteral("No height tile matches the stitching positions");
        return false;
    }
    // The size is chosen in this order: the canvas's mosaic, so a later map matches the first; the
    // intensity mosaic scaled by sx, sy (4000x3000 at 0.25 gives 1000x750); or else the extent of
    // the placed tiles rounded up.
    int W = 0, H = 0;
    if (canvas && canvas->mosaicWidth > 0 && canvas->mosaicHeight > 0) {
        W = canvas->mosaicWidth;
        H = canvas->mosaicHeight;
    } else if (frame.intensityMosaic.width() > 0 && frame.intensityMosaic.height() > 0) {
        W = int(std::lround(frame.intensityMosaic.width() * sx));
        H = int(std::lround(frame.intensityMosaic.height() * sy));
    } else {
        W = int(std::ceil(right));
        H = int(std::ceil(bottom));
    }
    if (W < 1 || H < 1) {
        error = QStringLiteral("Invalid mosaic dimensions (%1x%2). mosaicWidth_=%3, mosaicHeight_=%4, "
                               "mosaicTileWidth_=%5, mosaicTileHeight_=%6, tileW=%7, tileH=%8, positions=%9")
                    .arg(W)
                    .arg(H)
                    .arg(frame.intensityMosaic.width())
                    .arg(frame.intensityMosaic.height())
                    .arg(frame.intensityTile.width())
                    .arg(frame.intensityTile.height())
                    .arg(tileWidth)
                    .arg(tileHeight)
                    .arg(positions.size());
        return false;
    }
    // The blend band is a tenth of the tile width and at least 10 pixels: a tile 512 wide gives
    // 51, a tile 80 wide gives 10.
    const int blendWidth = std::max(tileWidth / 10, 10);
    HeightBlendResult blended;
    if (!blendHeightTiles(placed, tileWidth, tileHeight, points, W, H, blendWidth, blended)) {
        error = QString::fromStdString(blended.error);
        return false;
    }
    outHeight = std::move(blended.heights);
    outWidth = blended.width;
    outHeightSize = blended.height;
    if (canvas)
        *canvas = HeightMosaicCanvas{blended.width, blended.height, loadedWidth, loadedHeight};
    return true;
}

}  // namespace tavro::gui
