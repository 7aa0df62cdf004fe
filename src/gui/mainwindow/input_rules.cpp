/*
 * Helpers that the window calls for input checks and texts, none of which holds state. Suffix
 * tests refuse JPEG paths before anything is decoded and build the refusal messages. Path
 * comparisons catch two paths naming one file, or images whose result files would share a name.
 * The ROI helpers convert between the four box values and a rectangle held inside the image. The
 * rest format labels, sample pixels for a histogram, merge tile lists by file name, and build
 * export paths and the contact mail URL.
 */
#include "gui/mainwindow/input_rules.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QUrlQuery>

#include <algorithm>
#include <cmath>

namespace tavro::gui {

namespace {

// Gives the first name alone, or the first name with a count of the others: ["a.jpg", "b.jpg",
// "c.jpg"] gives "a.jpg and 2 other file(s)". The list must not be empty, and both callers return
// before calling it with an empty one.
QString rejectedNamesText(const QStringList& rejectedNames) {
    return rejectedNames.size() == 1 ? rejectedNames.front()
                                     : QStringLiteral("%1 and %2 other file(s)")
                                           .arg(rejectedNames.front())
                                           .arg(rejectedNames.size() - 1);
}

}  // namespace

// The suffix is lower-cased, so "IMG.JPG" matches. Only the last suffix counts, so "a.jpg.tif" is
// not lossy.
bool isLossyImagePath(const QString& path) {
    static const QStringList lossy{QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("jpe"),
                                   QStringLiteral("jfif")};
    return lossy.contains(QFileInfo(path).suffix().toLower());
}

// `kept` holds full paths in their order, while `rejectedNames` holds only file names, as the
// refusal texts show them.
LossySplit splitLossyImages(const QStringList& paths) {
    LossySplit split;
    for (const QString& path : paths) {
        if (isLossyImagePath(path))
            split.rejectedNames << QFileInfo(path).fileName();
        else
            split.kept << path;
    }
    return split;
}

QString lossyRejectionText(const QStringList& rejectedNames) {
    if (rejectedNames.isEmpty())
        return QString();
    const QString named = rejectedNamesText(rejectedNames);
    return QStringLiteral(
               "%1 uses JPEG compression and was not loaded.\n\nJPEG discards high-frequency detail \u2014 the "
               "speckle pattern that correlation relies on \u2014 so displacement fields computed from it would be "
               "silently degraded.\n\nUse TIFF, PNG or BMP.")
        .arg(named);
}

QString lossyHeightRejectionText(const QStringList& rejectedNames) {
    if (rejectedNames.isEmpty())
        return QString();
    const QString named = rejectedNamesText(rejectedNames);
    return QStringLiteral("%1 uses JPEG compression and was not loaded.\n\nJPEG alters the values it stores \u2014 "
                          "the heights read from it are not those that were measured \u2014 so out-of-plane "
                          "displacements computed from it would be silently wrong.\n\nUse TIFF, PNG or BMP.")
        .arg(named);
}

// canonicalFilePath resolves links but is empty for a missing file, so if either path is missing
// the cleaned absolute paths are compared instead, with relative paths taken from the current
// directory.
bool sameFile(const QString& a, const QString& b) {
    const QFileInfo first(a), second(b);
    if (first.exists() && second.exists())
        return first.canonicalFilePath() == second.canonicalFilePath();
    return QDir::cleanPath(first.absoluteFilePath()) == QDir::cleanPath(second.absoluteFilePath());
}

// completeBaseName drops only the last suffix, so "scan.01.tif" and "SCAN.01.png" clash. The first
// clashing path in `existing` is returned.
std::optional<QString> resultNameClash(const QString& path, const QStringList& existing) {
    const QString name = QFileInfo(path).completeBaseName();
    for (const QString& other : existing)
        if (QFileInfo(other).completeBaseName().compare(name, Qt::CaseInsensitive) == 0)
            return other;
    return std::nullopt;
}

// Each side is capped at the image's size and the origin is clamped so the rect ends inside the
// image. Example: x = 900 and width = 300 on a 1000-wide image give w = 300 and x = 700, while
// width = 1500 gives w = 1000 and x = 0.
QRect roiFromBoxes(int x, int y, int width, int height, const QSize& imageSize) {
    const int imageWidth = imageSize.width();
    const int imageHeight = imageSize.height();
    if (width < 1 || height < 1 || imageWidth < 1 || imageHeight < 1)
        return QRect();
    const int w = std::min(imageWidth, width);
    const int h = std::min(imageHeight, height);
    return QRect(std::clamp(x, 0, imageWidth - w), std::clamp(y, 0, imageHeight - h), w, h);
}

// A null ROI, or one whose part inside the image is empty, shows the whole image.
QRect roiForBoxes(const QRect& roi, const QSize& imageSize) {
    const QRect whole(QPoint(0, 0), imageSize);
    if (roi.isNull())
        return whole;
    const QRect inside = roi.intersected(whole);
    return inside.isEmpty() ? whole : inside;
}

// An empty image size gives the no-image label. A ROI that is null or falls outside the image is
// labelled as the full image with its size.
QString roiLabelText(const QRect& roi, const QSize& imageSize) {
    if (imageSize.isEmpty())
        return QStringLiteral("ROI : aucune image");
    const QRect inside = roi.isNull() ? QRect() : roi.intersected(QRect(QPoint(0, 0), imageSize));
    if (inside.isEmpty())
        return QStringLiteral("ROI : pleine image (%1, %2) %3 x %4")
            .arg(0)
            .arg(0)
            .arg(imageSize.width())
            .arg(imageSize.height());
    return QStringLiteral("ROI : (%1, %2) %3 x %4")
        .arg(inside.x())
        .arg(inside.y())
        .arg(inside.width())
        .arg(inside.height());
}

// `index` is 0-based and shown from 1, so index 0 of 3 reads "label 1 / 3". The name is appended
// only when it is not empty.
QString stateStepText(const QString& label, int index, int count, const QString& name) {
    if (count <= 0)
        return QStringLiteral("%1 \u2014 / \u2014").arg(label);
    const QString step = QStringLiteral("%1 %2 / %3").arg(label).arg(index + 1).arg(count);
    return name.isEmpty() ? step : QStringLiteral("%1  \u2014  %2").arg(step, name);
}

QString minMaxText(bool valid, float minValue, float maxValue) {
    if (!valid)
        return QStringLiteral("Min : \u2014    Max : \u2014");
    // Format 'g' with 5 significant digits keeps large and tiny values short, e.g. 0.000123456
    // shows as 0.00012346.
    return QStringLiteral("Min : %1    Max : %2").arg(minValue, 0, 'g', 5).arg(maxValue, 0, 'g', 5);
}

// The step is floor(sqrt(pixels / 1000)): 1000x1000 pixels give a step of 31, so about 33x33,
// roughly a thousand samples. Up to 1000 pixels, every pixel is taken.
int sampleStepForCount(int width, int height) {
    const qint64 pixelCount = static_cast<qint64>(width) * height;
    if (pixelCount <= 1000)
        return 1;
    return std::max(1, static_cast<int>(std::floor(std::sqrt(static_cast<double>(pixelCount) / 1000.0))));
}

std::vector<float> histogramSamples(const QImage& image) {
    std::vector<float> samples;
    if (image.isNull())
        return samples;
    // 8-bit and 16-bit grey images are used as they are; any other format is converted to 8-bit
    // grey first.
    const bool wide = image.format() == QImage::Format_Grayscale16;
    const QImage grey = wide || image.format() == QImage::Format_Grayscale8
                            ? image
                            : image.convertToFormat(QImage::Format_Grayscale8);
    const int step = sampleStepForCount(grey.width(), grey.height());
    // The reserve adds one per axis, so it covers the samples the loops take.
    samples.reserve(static_cast<std::size_t>((grey.width() / step + 1) * (grey.height() / step + 1)));
    for (int y = 0; y < grey.height(); y += step) {
        const uchar* line = grey.constScanLine(y);
        const auto* wideLine = reinterpret_cast<const quint16*>(line);
        for (int x = 0; x < grey.width(); x += step)
            samples.push_back(wide ? static_cast<float>(wideLine[x] >> 8) : static_cast<float>(line[x]));
    }
    return samples;
}

bool isDroppableImageName(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    return suffix == QLatin1String("png") || suffix == QLatin1String("tif") || suffix == QLatin1String("tiff") ||
           suffix == QLatin1String("bmp");
}

void sortByFileName(QStringList& paths) {
    std::stable_sort(paths.begin(), paths.end(), [](const QString& a, const QString& b) {
        return QFileInfo(a).fileName() < QFileInfo(b).fileName();
    });
}

// Names are compared by file name alone, so the same name from another folder is left out, and so
// is a name repeated within `files`.
QStringList mergeTiles(QStringList& tiles, const QStringList& files, int& accepted) {
    QSet<QString> names;
    for (const QString& tile : tiles)
        names.insert(QFileInfo(tile).fileName());
    QStringList ignored;
    accepted = 0;
    for (const QString& file : files) {
        const QString name = QFileInfo(file).fileName();
        if (names.contains(name)) {
            ignored << name;
            continue;
        }
        names.insert(name);
        tiles << file;
        ++accepted;
    }
    // The sort is stable, so paths with equal file names keep their order.
    sortByFileName(tiles);
    return ignored;
}

// "dir/a.b.tif" with "_ux" gives "dir/a.b_ux.tif", and "dir/a" with "_ux" gives "dir/a_ux". Only
// '/' is looked for as a separator, and a path without one returns the bare name.
QString suffixedExportPath(const QString& path, const QString& suffix) {
    const QFileInfo info(path);
    QString name = info.completeBaseName() + suffix;
    if (!info.suffix().isEmpty())
        name += QLatin1Char('.') + info.suffix();
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 ? path.left(slash) + QLatin1Char('/') + name : name;
}

// The address is appended to "mailto:" as given, while QUrlQuery encodes the subject.
QUrl contactMailUrl(const QString& address, const QString& version) {
    QUrl url(QStringLiteral("mailto:") + address);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("subject"), QStringLiteral("Contact - Tavro2D %1").arg(version));
    url.setQuery(query);
    return url;
}

}  // namespace tavro::gui
