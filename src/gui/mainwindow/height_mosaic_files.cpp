#include "gui/mainwindow/height_mosaic_files.h"

#include "gui/mainwindow/mosaic_file_record.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QIODevice>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace tavro::gui {

namespace {

QByteArray digestOf(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

}  // namespace

QString heightMosaicFileName(int state) {
    if (state < 0)
        return QStringLiteral("mosaic_height_reference.tif");
    return QStringLiteral("mosaic_height_deformed_%1.tif").arg(state + 1, 3, 10, QLatin1Char('0'));
}

QString heightMosaicRecordName() { return QStringLiteral("mosaic_height_files.json"); }

QByteArray heightMapDigest(const QByteArray& base, const QStringList& heightFiles,
                           const QList<stitching::TilePosition>& positions) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << base << heightFiles << qint32(positions.size());
    // Every field the assembly reads; the engine's own values are not saved with the positions and place nothing.
    for (const stitching::TilePosition& p : positions)
        out << p.row << p.col << p.tileIndex << p.isPresent << p.tx << p.ty << p.rotation;
    return digestOf(bytes);
}

QByteArray heightFrameDigest(bool mosaic, const HeightMosaicFrame& frame) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << mosaic;
    // Single height files are read as they are: no frame places them. The
    // tile's size is read from its file, which a drive away for one session
    // would change: its path stands for it.
    if (mosaic)
        out << frame.intensityMosaic << frame.crop << frame.firstReferenceTile;
    return digestOf(bytes);
}

std::optional<std::vector<HeightMosaicFile>> readHeightMosaicRecord(const QString& folder) {
    const std::optional<QJsonObject> root = readRecordObject(folder + QLatin1Char('/') + heightMosaicRecordName());
    if (!root)
        return std::nullopt;
    std::vector<HeightMosaicFile> files;
    for (const QJsonValue& value : root->value(QStringLiteral("maps")).toArray()) {
        const QJsonObject map = value.toObject();
        const int state = map.value(QStringLiteral("state")).toInt(-2);
        // The file's name is made from its state: the record never names a file to take.
        if (state < kHeightReferenceState)
            continue;
        HeightMosaicFile file{state, map.value(QStringLiteral("inputs")).toString().toLatin1()};
        const QJsonObject tiles = map.value(QStringLiteral("tiles")).toObject();
        for (auto tile = tiles.begin(); tile != tiles.end(); ++tile)
            if (const QByteArray stamp = tile.value().toString().toLatin1(); !tile.key().isEmpty() && !stamp.isEmpty())
                file.tiles[tile.key()] = stamp;
        files.push_back(std::move(file));
    }
    return files;
}

bool writeHeightMosaicRecord(const ProjectFolder& folder, const std::vector<HeightMosaicFile>& files,
                             QString& error) {
    if (files.empty())
        return folder.removeFile(heightMosaicRecordName(), error);
    QJsonArray maps;
    for (const HeightMosaicFile& file : files) {
        QJsonObject map{{QStringLiteral("state"), file.state},
                        {QStringLiteral("inputs"), QString::fromLatin1(file.inputs)}};
        if (!file.tiles.empty()) {
            QJsonObject tiles;
            for (const auto& [path, stamp] : file.tiles)
                tiles.insert(path, QString::fromLatin1(stamp));
            map.insert(QStringLiteral("tiles"), tiles);
        }
        maps.append(map);
    }
    return folder.replaceContents(heightMosaicRecordName(), QJsonDocument(QJsonObject{{QStringLiteral("maps"), maps}}).toJson(),
                                  error);
}

std::vector<HeightMosaicFile> staleHeightMosaics(std::vector<HeightMosaicFile>& recorded, const QByteArray& reference,
                                                 const std::vector<QByteArray>& states) {
    const auto current = [&](int state) {
        if (state < 0)
            return reference;
        return state < static_cast<int>(states.size()) ? states[static_cast<std::size_t>(state)] : QByteArray();
    };
    std::vector<HeightMosaicFile> stale;
    std::vector<HeightMosaicFile> kept;
    std::vector<int> seen;
    for (const HeightMosaicFile& file : recorded) {
        if (std::find(seen.begin(), seen.end(), file.state) != seen.end())
            continue;
        seen.push_back(file.state);
        // After a deletion renumbered the states, the intensity placement is
        // gone too: no state's digest is a former one's, and nothing is renamed.
        if (!file.inputs.isEmpty() && file.inputs == current(file.state))
            kept.push_back(file);
        else
            stale.push_back(file);
    }
    recorded = std::move(kept);
    return stale;
}

}  // namespace tavro::gui
