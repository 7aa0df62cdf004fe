/*
 * Saves and loads two JSON records in the project folder. One maps each deformed state to its
 * mosaic file, together with the configuration and mosaic size. The other holds only the
 * configuration the results were computed on. Writes replace the whole file through the project
 * folder. Reads go through readRecordObject, which opens only a regular file and reads a bounded
 * number of bytes; any parse failure gives no record. The small index helpers translate between
 * state numbers and positions in the window's mosaic list.
 */
#include "gui/mainwindow/mosaic_file_record.h"

#include "gui/project/project_parameters.h"
#include "platform/regular_file.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace tavro::gui {

namespace {

QJsonArray toArray(const QStringList& list) { return QJsonArray::fromStringList(list); }

// A value that is not an array gives an empty list, and a non-string item becomes an empty string.
QStringList toList(const QJsonValue& value) {
    QStringList list;
    for (const QJsonValue& item : value.toArray())
        list << item.toString();
    return list;
}

// Each stamp byte is written as one Latin-1 character, and configFromJson's toLatin1 turns it back
// into the same bytes.
QJsonObject toJson(const MosaicConfiguration& c) {
    QJsonArray states;
    for (const QStringList& tiles : c.stateTiles)
        states.append(toArray(tiles));
    QJsonObject stamps;
    for (const auto& [path, stamp] : c.tileStamps)
        stamps.insert(path, QString::fromLatin1(stamp));
    return {{QStringLiteral("rows"), c.rows},
            {QStringLiteral("cols"), c.cols},
            {QStringLiteral("overlapX"), c.overlapX},
            {QStringLiteral("overlapY"), c.overlapY},
            {QStringLiteral("scanOrder"), c.scanOrder},
            {QStringLiteral("crop"), QJsonArray{c.crop.x(), c.crop.y(), c.crop.width(), c.crop.height()}},
            {QStringLiteral("nonRigid"), c.nonRigid},
            {QStringLiteral("phaseCorrelation"), c.phaseCorrelation},
            {QStringLiteral("allowMissingTiles"), c.allowMissingTiles},
            {QStringLiteral("missingTilePositions"), c.missingTilePositions},
            {QStringLiteral("referenceTiles"), toArray(c.referenceTiles)},
            {QStringLiteral("stateTiles"), states},
            {QStringLiteral("tileStamps"), stamps}};
}

// Missing keys read as zero, false or empty, except phaseCorrelation, which defaults to true as in
// MosaicConfiguration itself.
MosaicConfiguration configFromJson(const QJsonObject& o) {
    MosaicConfiguration c;
    c.rows = o.value(QStringLiteral("rows")).toInt();
    c.cols = o.value(QStringLiteral("cols")).toInt();
    c.overlapX = o.value(QStringLiteral("overlapX")).toInt();
    c.overlapY = o.value(QStringLiteral("overlapY")).toInt();
    c.scanOrder = o.value(QStringLiteral("scanOrder")).toInt();
    const QJsonArray crop = o.value(QStringLiteral("crop")).toArray();
    // A null rectangle is written as 0, 0, 0, 0 and must read back null, not empty.
    if (crop.size() == 4 && (crop[2].toInt() != 0 || crop[3].toInt() != 0))
        c.crop = QRect(crop[0].toInt(), crop[1].toInt(), crop[2].toInt(), crop[3].toInt());
    c.nonRigid = o.value(QStringLiteral("nonRigid")).toBool();
    c.phaseCorrelation = o.value(QStringLiteral("phaseCorrelation")).toBool(true);
    c.allowMissingTiles = o.value(QStringLiteral("allowMissingTiles")).toBool();
    c.missingTilePositions = o.value(QStringLiteral("missingTilePositions")).toString();
    c.referenceTiles = toList(o.value(QStringLiteral("referenceTiles")));
    for (const QJsonValue& state : o.value(QStringLiteral("stateTiles")).toArray())
        c.stateTiles << toList(state);
    const QJsonObject stamps = o.value(QStringLiteral("tileStamps")).toObject();
    for (auto it = stamps.begin(); it != stamps.end(); ++it)
        c.tileStamps[it.key()] = it.value().toString().toLatin1();
    return c;
}

}  // namespace

QString mosaicFileRecordName() { return QStringLiteral("mosaic_files.json"); }

// Each state entry is written as {state, file}, next to the configuration and the mosaic width and
// height.
bool writeMosaicFileRecord(const ProjectFolder& folder, const MosaicFileRecord& record, QString& error) {
    QJsonArray states;
    for (const MosaicStateFile& state : record.states)
        states.append(QJsonObject{{QStringLiteral("state"), state.state}, {QStringLiteral("file"), state.file}});
    const QJsonObject root{{QStringLiteral("configuration"), toJson(record.config)},
                           {QStringLiteral("width"), record.size.width()},
                           {QStringLiteral("height"), record.size.height()},
                           {QStringLiteral("states"), states}};
    // As every file of the project: replaced whole, and never through a link
    // that leads out of the project folder.
    return folder.replaceContents(mosaicFileRecordName(), QJsonDocument(root).toJson(), error);
}

std::optional<QJsonObject> readRecordObject(const QString& path) {
    // A FIFO or a device under the name would hold the window, or fill its memory: no record.
    std::string error, text;
    const platform::FileDescriptor fd = platform::openRegularFileForReading(QFile::encodeName(path).toStdString(), error);
    // Reads at most kMaxParametersFileBytes. A failed open or read gives no object.
    if (!fd || !platform::readAtMost(fd.get(), kMaxParametersFileBytes, text, error))
        return std::nullopt;
    QJsonParseError parse;
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &parse);
    // Text that is not a JSON object is treated the same as a missing file.
    if (parse.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<MosaicFileRecord> readMosaicFileRecord(const QString& folder) {
    const std::optional<QJsonObject> read = readRecordObject(folder + QLatin1Char('/') + mosaicFileRecordName());
    if (!read)
        return std::nullopt;
    const QJsonObject& root = *read;
    MosaicFileRecord record;
    // A missing configuration reads as a default configuration here, whereas
    // readMosaicResultsRecord rejects it.
    record.config = configFromJson(root.value(QStringLiteral("configuration")).toObject());
    record.size = QSize(root.value(QStringLiteral("width")).toInt(), root.value(QStringLiteral("height")).toInt());
    for (const QJsonValue& value : root.value(QStringLiteral("states")).toArray()) {
        const QJsonObject state = value.toObject();
        const QString name = state.value(QStringLiteral("file")).toString();
        // Only a plain name inside the folder: the record never leads a read elsewhere. And only a
        // TIFF, as every mosaic is: a stale one is removed by its name, which then asks for our stamp.
        if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
            name.startsWith(QLatin1Char('.')) || !stampedName(name))
            return std::nullopt;
        // An entry without a state number gets -1, which matches no real state.
        record.states.push_back({state.value(QStringLiteral("state")).toInt(-1), name});
    }
    return record;
}

bool removeMosaicFileRecord(const ProjectFolder& folder) {
    QString error;
    // A folder that is not held counts as success and touches nothing; the removal error text is
    // discarded.
    return !folder.isHeld() || folder.removeFile(mosaicFileRecordName(), error);
}

QString mosaicResultsRecordName() { return QStringLiteral("mosaic_results.json"); }

bool writeMosaicResultsRecord(const ProjectFolder& folder, const MosaicConfiguration& config, QString& error) {
    const QJsonObject root{{QStringLiteral("configuration"), toJson(config)}};
    return folder.replaceContents(mosaicResultsRecordName(), QJsonDocument(root).toJson(), error);
}

std::optional<MosaicConfiguration> readMosaicResultsRecord(const QString& folder) {
    const std::optional<QJsonObject> read = readRecordObject(folder + QLatin1Char('/') + mosaicResultsRecordName());
    if (!read || !read->value(QStringLiteral("configuration")).isObject())
        return std::nullopt;
    return configFromJson(read->value(QStringLiteral("configuration")).toObject());
}

bool removeMosaicResultsRecord(const ProjectFolder& folder) {
    QString error;
    return !folder.isHeld() || folder.removeFile(mosaicResultsRecordName(), error);
}

// Scans in ascending state order, so when several states map to k, the lowest one is returned.
int stateOfMosaic(const std::map<int, int>& stateToMosaic, int k) {
    for (const auto& [state, mosaic] : stateToMosaic)
        if (mosaic == k)
            return state;
    return -1;
}

int mosaicOfState(const std::map<int, int>& stateToMosaic, int state, int count) {
    const auto found = stateToMosaic.find(state);
    // A mapped index outside [0, count) is treated as having no mosaic.
    return found != stateToMosaic.end() && found->second >= 0 && found->second < count ? found->second : -1;
}

// The first entry for the state wins.
QString mosaicFileOfState(const MosaicFileRecord& record, int state) {
    for (const MosaicStateFile& entry : record.states)
        if (entry.state == state)
            return entry.file;
    return {};
}

}  // namespace tavro::gui
