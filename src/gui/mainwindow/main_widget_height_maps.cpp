// The two height maps of the out-of-plane computation: h0 and h1 assembled
// from height tiles at the intensity mosaic's positions, or read from one
// file each, and their copies in the project folder.
#include "gui/mainwindow/main_widget.h"

#include "gui/foundation/elided_label.h"
#include "images/image_write.h"
#include "gui/foundation/message_boxes.h"
#include "gui/mainwindow/height_mosaic_files.h"
#include "gui/mainwindow/run_async.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QPushButton>

#include <algorithm>
#include <map>
#include <optional>

namespace tavro::gui {

namespace {

std::vector<QString> toVector(const QStringList& list) { return std::vector<QString>(list.begin(), list.end()); }

std::vector<stitching::TilePosition> toVector(const QList<stitching::TilePosition>& list) {
    return std::vector<stitching::TilePosition>(list.begin(), list.end());
}

// The files as the project file names them, from its folder: a project folder moved whole, its tiles with it,
// assembles the same maps, and keeps them.
QStringList asStored(QStringList paths, const QString& folder) {
    const QDir project(folder);
    for (QString& path : paths)
        if (!path.isEmpty())
            path = project.relativeFilePath(path);
    return paths;
}

} // namespace

HeightMosaicFrame MainWidget::heightMosaicFrame() const {
    HeightMosaicFrame frame;
    if (!mosaicRefTilePaths.isEmpty()) {
        frame.firstReferenceTile = mosaicRefTilePaths.front();
        // Heights are measured on whole tiles; the crop applies to both alike.
        const QSize tile = QImageReader(frame.firstReferenceTile).size();
        frame.intensityTile = tile.isValid() ? croppedTileRect(tileCrop, tile).size() : QSize();
    }
    if (mosaicFinalSize)
        frame.intensityMosaic = *mosaicFinalSize;
    frame.crop = tileCrop;
    return frame;
}

bool MainWidget::assembleHeightMosaic(std::vector<QString> tilePaths,
                                      std::vector<stitching::TilePosition> positions, std::vector<float>& outHeight,
                                      int& outWidth, int& outHeightSize, QString& error,
                                      HeightMosaicCanvas* canvas) {
    return assembleHeightTiles(heightMosaicFrame(), tilePaths, positions, outHeight, outWidth, outHeightSize, error,
                               canvas);
}

std::optional<HeightAssemblyResult> MainWidget::runHeightAssembly(const QStringList& paths,
                                                                  const QList<stitching::TilePosition>& positions,
                                                                  const HeightMosaicCanvas* canvas,
                                                                  const QString& message) {
    HeightMosaicCanvas start = canvas ? *canvas : HeightMosaicCanvas{};
    return runAsyncWithUI(
        [frame = heightMosaicFrame(), tiles = toVector(paths), placed = toVector(positions), start]() {
            HeightAssemblyResult result;
            result.canvas = start;
            std::vector<QByteArray> stamps;
            result.success = assembleHeightTiles(frame, tiles, placed, result.heights, result.width, result.height,
                                                 result.error, &result.canvas, &stamps);
            for (std::size_t i = 0; i < stamps.size() && i < tiles.size(); ++i)
                result.tileStamps[tiles[i]] = stamps[i];
            return result;
        },
        *loadCancelFlag, statusLabel, message);
}

std::optional<HeightLoadResult> MainWidget::runHeightLoad(const QString& path, const QString& message) {
    return runAsyncWithUI(
        [path]() {
            HeightLoadResult result;
            result.success = loadHeightImage(path, result.heights, result.width, result.height, result.error);
            if (result.success)
                result.stamp = heightContentStamp(result.heights, result.width, result.height);
            return result;
        },
        *loadCancelFlag, statusLabel, message);
}

void MainWidget::commitHeightMaps(std::vector<float> h0, std::vector<float> h1, int width, int height) {
    heightH0 = std::move(h0);
    heightH1 = std::move(h1);
    heightMapWidth = width;
    heightMapHeight = height;
}

void MainWidget::onAssembleHeights() {
    if (heightMosaicMode())
        assembleMosaicHeights();
    else
        loadSingleHeights();
}

void MainWidget::finishHeightAssembly(bool success) {
    popBusy();
    if (!success)
        return;
    showAssembledHeightMap();
    updateHeightTilesControls();
    if (computeOutOfPlaneButton && shownDisplacements && !shownDisplacements->dispX.empty())
        computeOutOfPlaneButton->setEnabled(true);
}

void MainWidget::assembleMosaicHeights() {
    if (referenceTilePositions.isEmpty()) {
        showMessage(this, QStringLiteral("Error"),
                    QStringLiteral("Intensity tile positions are not available.\nPlease assemble the intensity mosaics "
                                   "first in Mosaic mode."));
        return;
    }
    const QStringList stateTiles = currentHeightDefTiles();
    const QList<stitching::TilePosition> statePositions = defTilePositionsForState(currentDeformedHeightState);
    // A height tile is the intensity tile of its row, and the saved places name intensity tiles by their row: a
    // list that gained tiles since its assembly holds rows that no height tile stands for.
    const qsizetype referenceIntensity = std::max(referenceTilePositions.size(), mosaicRefTilePaths.size());
    const qsizetype stateIntensity =
        std::max(statePositions.size(), mosaicDefTilePaths.value(currentDeformedHeightState).size());
    if (referenceHeightPaths.size() != referenceIntensity || stateTiles.size() != statePositions.size() ||
        stateTiles.size() != stateIntensity) {
        showMessage(this, QStringLiteral("Error"),
                    QStringLiteral("The number of height tiles must match the intensity tiles.\nReference intensity: "
                                   "%1 tiles\nReference height: %2 tiles\nDeformed intensity: %3 tiles\nDeformed "
                                   "height: %4 tiles")
                        .arg(referenceIntensity)
                        .arg(referenceHeightPaths.size())
                        .arg(stateIntensity)
                        .arg(stateTiles.size()));
        return;
    }
    const HeightMapsSource source = currentHeightMapsSource();
    pushBusy(true);
    loadCancelFlag->store(false);
    setStatus(QStringLiteral("Assembling height h\u2080..."));
    QCoreApplication::processEvents();
    const std::optional<HeightAssemblyResult> h0 = runHeightAssembly(
        referenceHeightPaths, referenceTilePositions, nullptr, QStringLiteral("Assembling reference height map..."));
    if (!h0 || !h0->success) {
        reportHeightFailure(h0 ? std::optional<QString>(h0->error) : std::nullopt,
                            QStringLiteral("Height h\u2080 assembly failed:\n"), QStringLiteral("Assembly"));
        finishHeightAssembly(false);
        return;
    }
    const std::optional<HeightAssemblyResult> h1 = runHeightAssembly(
        stateTiles, statePositions, &h0->canvas, QStringLiteral("Assembling deformed height map..."));
    if (!h1 || !h1->success) {
        reportHeightFailure(h1 ? std::optional<QString>(h1->error) : std::nullopt,
                            QStringLiteral("Height h\u2081 assembly failed:\n"), QStringLiteral("Assembly"));
        finishHeightAssembly(false);
        return;
    }
    // h0 and h1 change together: the out-of-plane computation reads both with one size.
    commitHeightMaps(h0->heights, h1->heights, h0->width, h0->height);
    heightMapsSource = source;
    heightMapsSource.referenceStamps = h0->tileStamps;
    heightMapsSource.deformedStamps = h1->tileStamps;
    const QString notWritten = saveHeightMosaicsToProject();
    // The line that follows the save must not read as if its maps were all in the folder.
    const QString assembled =
        QStringLiteral("Heights assembled: %1 x %2 pixels").arg(heightMapWidth).arg(heightMapHeight);
    setStatus(notWritten.isEmpty() ? assembled : assembled + QStringLiteral(". ") + notWritten);
    finishHeightAssembly(true);
}

// "Assembly" or "Loading": the status words of a cancelled or failed step.
void MainWidget::reportHeightFailure(const std::optional<QString>& error, const QString& prefix,
                                     const QString& action) {
    if (!error) {
        setStatus(QStringLiteral("%1 cancelled.").arg(action));
        return;
    }
    showMessage(this, QStringLiteral("Error"), prefix + *error);
    setStatus(QStringLiteral("%1 error").arg(action));
}

void MainWidget::loadSingleHeights() {
    const QStringList& state = currentHeightDefTiles();
    if (referenceHeightPaths.isEmpty() || state.isEmpty()) {
        showMessage(this, QStringLiteral("Error"), QStringLiteral("Please select height files h\u2080 and h\u2081."));
        return;
    }
    const QString deformedPath = state.front();
    const HeightMapsSource source = currentHeightMapsSource();
    pushBusy(true);
    loadCancelFlag->store(false);
    const std::optional<HeightLoadResult> h0 =
        runHeightLoad(referenceHeightPaths.front(), QStringLiteral("Loading reference height h\u2080..."));
    if (!h0 || !h0->success) {
        reportHeightFailure(h0 ? std::optional<QString>(h0->error) : std::nullopt,
                            QStringLiteral("Failed to load h\u2080:\n"), QStringLiteral("Loading"));
        finishHeightAssembly(false);
        return;
    }
    const std::optional<HeightLoadResult> h1 =
        runHeightLoad(deformedPath, QStringLiteral("Loading deformed height h\u2081..."));
    if (!h1 || !h1->success) {
        reportHeightFailure(h1 ? std::optional<QString>(h1->error) : std::nullopt,
                            QStringLiteral("Failed to load h\u2081:\n"), QStringLiteral("Loading"));
        finishHeightAssembly(false);
        return;
    }
    if (h0->width != h1->width || h0->height != h1->height) {
        showMessage(this, QStringLiteral("Error"),
                    QStringLiteral("Height file dimensions do not match.\nh\u2080: %1 x %2\nh\u2081: %3 x %4")
                        .arg(h0->width)
                        .arg(h0->height)
                        .arg(h1->width)
                        .arg(h1->height));
        heightH0.clear();
        setStatus(QStringLiteral("Error: incompatible dimensions"));
        finishHeightAssembly(false);
        return;
    }
    commitHeightMaps(h0->heights, h1->heights, h0->width, h0->height);
    heightMapsSource = source;
    heightMapsSource.referenceStamps = {{referenceHeightPaths.front(), h0->stamp}};
    heightMapsSource.deformedStamps = {{deformedPath, h1->stamp}};
    const QString notWritten = saveHeightMosaicsToProject();
    const QString loaded = QStringLiteral("Heights loaded: %1 x %2 pixels").arg(heightMapWidth).arg(heightMapHeight);
    setStatus(notWritten.isEmpty() ? loaded : loaded + QStringLiteral(". ") + notWritten);
    finishHeightAssembly(true);
}

QByteArray MainWidget::heightReferenceDigest() const {
    if (!heightMosaicMode())
        return heightMapDigest(heightFrameDigest(false, {}), asStored(referenceHeightPaths.mid(0, 1), appliedProjectFolder),
                               {});
    HeightMosaicFrame frame = heightMosaicFrame();
    frame.firstReferenceTile = asStored({frame.firstReferenceTile}, appliedProjectFolder).front();
    return heightMapDigest(heightFrameDigest(true, frame), asStored(referenceHeightPaths, appliedProjectFolder),
                           referenceTilePositions);
}

QByteArray MainWidget::heightStateDigest(int state, const QByteArray& reference) const {
    if (state < 0 || state >= deformedHeightStates.size() || deformedHeightStates[state].isEmpty())
        return {};
    if (!heightMosaicMode())
        return heightMapDigest(reference, asStored(deformedHeightStates[state].mid(0, 1), appliedProjectFolder), {});
    return heightMapDigest(reference, asStored(deformedHeightStates[state], appliedProjectFolder),
                           defTilePositionsForState(state));
}

MainWidget::HeightMapsSource MainWidget::currentHeightMapsSource() const {
    const int state = currentDeformedHeightState;
    const QByteArray reference = heightReferenceDigest();
    return {state, reference, heightStateDigest(state, reference)};
}

// Files written before their inputs were kept with them hold what cannot be
// told: they stay, as they always did, until a map is written in their place.
std::vector<HeightMosaicFile> MainWidget::recordedHeightMosaics() const {
    return readHeightMosaicRecord(appliedProjectFolder).value_or(std::vector<HeightMosaicFile>{});
}

// The files are named by state number and never read back: one whose state
// was deleted, renumbered or given other tiles, or assembled at another
// placement, would pass for the current assembly of the state it names.
void MainWidget::settleHeightMosaicFiles() {
    if (autosaveSuppressed || appliedProjectFolder.isEmpty() || !door().isHeld())
        return;
    std::vector<HeightMosaicFile> recorded = recordedHeightMosaics();
    if (recorded.empty())
        return;
    const QByteArray reference = heightReferenceDigest();
    std::vector<QByteArray> states;
    for (int state = 0; state < static_cast<int>(deformedHeightStates.size()); ++state)
        states.push_back(heightStateDigest(state, reference));
    const std::vector<HeightMosaicFile> stale = staleHeightMosaics(recorded, reference, states);
    if (stale.empty())
        return;
    // One recorded as stale before was told of when it stayed: every save
    // tries it again, and would say it again.
    QStringList names, known;
    for (const HeightMosaicFile& file : stale)
        (file.inputs.isEmpty() ? known : names) << heightMosaicFileName(file.state);
    QStringList left, leftKnown;
    door().removeFiles(names, {}, left);
    door().removeFiles(known, {}, leftKnown);
    for (const QString& failure : left + leftKnown)
        qWarning().noquote() << "[GUI] Stale height mosaic not removed:" << failure;
    // One that could not go stays recorded as stale, to go at the next change.
    const QStringList kept = door().existingOwnFiles(names + known);
    for (const HeightMosaicFile& file : stale)
        if (kept.contains(heightMosaicFileName(file.state)))
            recorded.push_back({file.state, {}});
    QString error;
    const bool recordWritten = writeHeightMosaicRecord(door(), recorded, error);
    if (!recordWritten)
        qWarning().noquote() << "[GUI] Height mosaic record not written:" << error;
    reportHeightMosaicUpkeep(left, recordWritten ? std::optional<QString>() : error);
}

// The files are never read back, so nothing else would tell that one was assembled from heights its tiles no longer
// hold. Each height file is read once, however many maps it is part of; one that cannot be read is left to the next
// assembly to report.
bool MainWidget::removeHeightMosaicsOfChangedFiles() {
    if (appliedProjectFolder.isEmpty() || !door().isHeld())
        return true;
    std::vector<HeightMosaicFile> recorded = recordedHeightMosaics();
    const QDir project(appliedProjectFolder);
    std::map<QString, std::optional<QByteArray>> read;
    QStringList stale;
    std::vector<HeightMosaicFile> kept;
    for (const HeightMosaicFile& file : recorded) {
        bool changed = false;
        for (const auto& [path, stamp] : file.tiles) {
            auto at = read.find(path);
            if (at == read.end()) {
                const QString absolute = QDir::cleanPath(project.absoluteFilePath(path));
                const std::optional<HeightLoadResult> loaded =
                    runHeightLoad(absolute, QStringLiteral("Checking %1...").arg(QFileInfo(absolute).fileName()));
                if (!loaded)
                    return false;
                at = read.emplace(path, loaded->success ? std::optional<QByteArray>(loaded->stamp) : std::nullopt)
                         .first;
            }
            if (at->second && *at->second != stamp) {
                changed = true;
                break;
            }
        }
        if (changed)
            stale << heightMosaicFileName(file.state);
        else
            kept.push_back(file);
    }
    if (stale.isEmpty())
        return true;
    qDebug().noquote() << "[GUI] Height mosaics assembled from height files changed since:"
                       << stale.join(QStringLiteral(", "));
    QStringList left;
    door().removeFiles(stale, {}, left);
    for (const QString& failure : left)
        qWarning().noquote() << "[GUI] Stale height mosaic not removed:" << failure;
    // One that could not go stays recorded as stale, to go at the next change.
    const QStringList remaining = door().existingOwnFiles(stale);
    for (const HeightMosaicFile& file : recorded)
        if (remaining.contains(heightMosaicFileName(file.state)) &&
            std::none_of(kept.begin(), kept.end(), [&](const HeightMosaicFile& k) { return k.state == file.state; }))
            kept.push_back({file.state, {}});
    QString error;
    const bool recordWritten = writeHeightMosaicRecord(door(), kept, error);
    if (!recordWritten)
        qWarning().noquote() << "[GUI] Height mosaic record not written:" << error;
    reportHeightMosaicUpkeep(left, recordWritten ? std::optional<QString>() : error);
    return true;
}

// Nothing reads these files back, so the folder is the only place the user
// meets them: one left there is taken for its state's current assembly.
void MainWidget::reportHeightMosaicUpkeep(const QStringList& left, const std::optional<QString>& recordError) {
    if (left.isEmpty() && !recordError)
        return;
    QStringList lines;
    if (!left.isEmpty())
        lines << QStringLiteral("%1 out-of-date height mosaic file(s) could not be deleted and no longer hold their "
                                "state's assembly:\n%2")
                     .arg(QString::number(left.size()), left.join(QLatin1Char('\n')));
    if (recordError)
        lines << QStringLiteral("The record of the height mosaic files could not be written:\n%1: %2")
                     .arg(door().filePath(heightMosaicRecordName()), *recordError);
    setStatus(left.isEmpty() ? QStringLiteral("Height mosaic record not written")
                             : QStringLiteral("Height mosaic files: %1 out-of-date file(s) left").arg(left.size()));
    showMessage(this, QStringLiteral("Height mosaic files"), lines.join(QStringLiteral("\n\n")));
}

QString MainWidget::saveHeightMosaicsToProject() {
    if (appliedProjectFolder.isEmpty() || heightMapWidth < 1 || heightMapHeight < 1)
        return {};
    std::vector<HeightMosaicFile> recorded = recordedHeightMosaics();
    // By the paths the digests name; h1 is placed on h0's canvas, and the reference's files stand under it too.
    const QDir project(appliedProjectFolder);
    std::map<QString, QByteArray> referenceFiles, stateFiles;
    for (const auto& [path, stamp] : heightMapsSource.referenceStamps)
        referenceFiles[project.relativeFilePath(path)] = stamp;
    stateFiles = referenceFiles;
    for (const auto& [path, stamp] : heightMapsSource.deformedStamps)
        stateFiles[project.relativeFilePath(path)] = stamp;
    // h1 is written under the number of the state it was assembled for.
    const std::pair<const std::vector<float>*, HeightMosaicFile> maps[2] = {
        {&heightH0, {kHeightReferenceState, heightMapsSource.reference, referenceFiles}},
        {&heightH1, {heightMapsSource.state, heightMapsSource.deformed, stateFiles}}};
    QStringList failures, written;
    for (const auto& [values, map] : maps) {
        if (values->empty())
            continue;
        const QString name = heightMosaicFileName(map.state);
        QString error;
        if (!door().writeFloatTiff(name, heightMapWidth, heightMapHeight, *values, error, guiWriteProgress())) {
            qWarning() << "[GUI] Height mosaic save failed:" << door().filePath(name) << error;
            failures << door().failureOf(name, error);
            continue;
        }
        std::erase_if(recorded, [&](const HeightMosaicFile& file) { return file.state == map.state; });
        recorded.push_back(map);
        written << name;
    }
    QString error;
    if (!writeHeightMosaicRecord(door(), recorded, error)) {
        qWarning().noquote() << "[GUI] Height mosaic record not written:" << error;
        // Unrecorded, nothing would tell these maps from ones of height files exported again since.
        QStringList left;
        door().removeFiles(written, {}, left);
        for (const QString& failure : left)
            qWarning().noquote() << "[GUI] Unrecorded height mosaic not removed:" << failure;
        failures << QStringLiteral("%1: %2 (the maps just assembled were not kept)")
                        .arg(door().filePath(heightMosaicRecordName()), error);
    }
    // A file of another state assembled on the former h0 no longer matches it.
    settleHeightMosaicFiles();
    // Whatever stands under a refused map's name is not the map just
    // assembled: the user must not take it for it.
    if (failures.isEmpty())
        return {};
    return sayResultFilesNotWritten(failures, QStringLiteral("Height mosaic files"), QStringLiteral("height mosaic"));
}

}  // namespace tavro::gui
