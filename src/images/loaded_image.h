#pragma once

#include <QDateTime>
#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>

#include <map>

namespace tavro::gui {

// A grayscale image as the main window keeps it: full resolution for the
// computation, a reduced copy for display, and what is needed to read the full
// image again once it has been released.
struct LoadedImage {
    QImage full;
    QImage preview;  // longer side at most 2048 pixels; null when the image already fits
    QString path;
    QSize originalSize;
    // Digest of the pixels as read: a file rewritten under the same name with other pixels is told apart from
    // the one results were computed from, wherever the project folder has been copied since.
    QByteArray contentStamp;
    // A mosaic's: the stamp of the tiles it was assembled from, which a tile shot again under its own name changes
    // though the mosaic's file does not.
    QByteArray tilesStamp;

    const QImage& displayImage() const { return preview.isNull() ? full : preview; }
    // Full-resolution pixels per displayed pixel, the same on both axes.
    double displayScale() const;
    // Drops `full` only when it can be read again and a preview stands in for it.
    void releaseFullImage();
};

bool loadImage(const QString& path, LoadedImage& image, QString& error);

QByteArray imageContentStamp(const QImage& image);

// The content stamps of files that are asked for again and again (the tiles of
// a mosaic each time the window checks whether its mosaics are current): a file
// is read again only once its size or modification time moved. Empty for a
// file that cannot be read.
class FileStampCache {
public:
    QByteArray stampOf(const QString& path);
    // The stamp last read, whether or not the file moved since; empty when none was.
    QByteArray lastRead(const QString& path) const;

private:
    struct Entry {
        qint64 size = -1;
        QDateTime modified;
        QByteArray stamp;
    };
    std::map<QString, Entry> entries_;
};

// Box-averaged for grayscale formats, so that 16-bit data stays exact; null when
// no preview is needed or it cannot be allocated.
QImage makePreview(const QImage& image);

QSize scaleSize(const QSize& size, double factor);
QRect scaleRect(const QRect& rect, double factor);
QRect unscaleRect(const QRect& rect, double factor);

}  // namespace tavro::gui
