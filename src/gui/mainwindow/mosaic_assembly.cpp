/*
 * Turns a mosaic configuration into stitching runs and turns their outcome into what the window
 * shows and compares. assembleMosaics first refreshes the tile stamps, then stitches the reference
 * mosaic, then stitches each deformed state that has tiles, one after another. It reports progress
 * through optional callbacks, checks the shared cancel flag between steps, and stops at the first
 * failure. placementWarning reads the finished result. The stamp helpers (restampedTiles,
 * mosaicTilesStamp, sameStateMosaic and operator==) decide whether a saved mosaic still matches a
 * configuration.
 */
#include "gui/mainwindow/mosaic_assembly.h"

#include "stitching/mosaic_stitcher.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QStringList>

#include <vector>

namespace tavro::gui {

namespace {

// GCC 12 at -O3 takes the copy of the options' QList initializer lists, once
// inlined here, for a read of uninitialised memory; the lists are constants.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Copies the job's choices field by field and forces the two remaining switches off. The crop is
// passed only when it is valid and non-empty; otherwise the options keep their own crop defaults.
stitching::StitchingOptions optionsFor(const MosaicAssemblyJob& job) {
    stitching::StitchingOptions options;
    options.gridRows = job.config.rows;
    options.gridCols = job.config.cols;
    options.overlapX = job.config.overlapX;
    options.overlapY = job.config.overlapY;
    options.scanOrder = job.config.scanOrder;
    options.allowMissingTiles = job.config.allowMissingTiles;
    options.missingTilePositions = job.config.missingTilePositions;
    options.usePhaseCorrelation = job.config.phaseCorrelation;
    options.nominalPositionsOnly = false;
    options.reservedSwitch = false;
    options.refineNonRigid = job.config.nonRigid;
    if (job.config.crop.isValid() && !job.config.crop.isEmpty()) {
        options.cropX = job.config.crop.x();
        options.cropY = job.config.crop.y();
        options.cropWidth = job.config.crop.width();
        options.cropHeight = job.config.crop.height();
    }
    return options;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::vector<QString> toVector(const QStringList& paths) { return std::vector<QString>(paths.begin(), paths.end()); }

}  // namespace

// The stitcher and its options are built once and reused for the reference and for every state, so
// all mosaics are stitched with the same settings.
StitchingResult assembleMosaics(const MosaicAssemblyJob& job, const MosaicAssemblyCallbacks& callbacks) {
    StitchingResult result;
    // A job without a cancel flag can never be cancelled.
    const auto cancelled = [&job] { return job.cancel && job.cancel->load(); };
    const auto stage = [&](int percent, const QString& text) {
        if (callbacks.stage)
            callbacks.stage(percent, text);
    };
    const auto status = [&](const QString& text) {
        if (callbacks.status)
            callbacks.status(text);
    };
    // Empty states are skipped, so n counts only the states that have tiles. filledStates maps the
    // j-th stitched state back to its real state index.
    std::vector<int> filledStates;
    for (int s = 0; s < job.config.stateTiles.size(); ++s)
        if (!job.config.stateTiles[s].isEmpty())
            filledStates.push_back(s);
    const int n = static_cast<int>(filledStates.size());
    // Progress runs in total equal steps: one for the reference and one for each filled state.
    // With n = 3, total = 4: the reference ends at 25, state j starts at 100*j/4, and state 3 ends
    // at 100.
    const int total = 1 + n;

    // Every tile's stamp is requested from the result's copy of the cache before any stitching
    // starts. After a cancel the loop still runs to its end but skips the remaining paths.
    result.tileStamps = job.stamps;
    for (const QString& path : job.config.allTiles())
        if (!cancelled())
            result.tileStamps.stampOf(path);

    stitching::MosaicStitcher stitcher;
    stitcher.options = optionsFor(job);
    if (cancelled()) {
        result.cancelled = true;
        return result;
    }

    const int referenceCount = static_cast<int>(job.config.referenceTiles.size());
    stage(0, job.forCorrelation ? QStringLiteral("Assembling reference mosaic...")
                                : QStringLiteral("Assembling reference (0/%1 tiles)...").arg(referenceCount));
    stitching::StitchOutput reference;
    const bool referenceOk = stitcher.stitch(toVector(job.config.referenceTiles), reference, cancelled, [&](int done, int all) {
        status(QStringLiteral("Assembling reference (%1/%2 tiles)...").arg(done).arg(all));
    });
    // When a failure and a cancel coincide, the run is reported as cancelled, not as an error.
    if (!referenceOk) {
        if (cancelled())
            result.cancelled = true;
        else
            result.errorMessage = QStringLiteral("Unable to assemble reference mosaic:\n%1").arg(reference.error);
        return result;
    }
    stage(100 / total, QStringLiteral("Reference completed (%1/%2)").arg(1).arg(total));
    if (cancelled()) {
        result.cancelled = true;
        return result;
    }
    // The reference's status text and refinement information become the result's. The states' own
    // texts are not kept.
    result.referenceMosaic = reference.mosaic;
    result.referencePositions = reference.positions;
    result.refinementInfo = reference.information;
    result.statusText = reference.status;
    result.detectedScanOrder = reference.detectedScanOrder;
    result.scanOrderAutoDetected = reference.scanOrderAutoDetected;
    // On the way to a correlation, a non-empty reference status gets a second stage message at the
    // same percentage.
    if (job.forCorrelation && !reference.status.isEmpty())
        stage(100 / total, QStringLiteral("Reference mosaic assembled"));
    qInfo() << "[Mosaic] Deformed states: independent alignment";
    // stateIndices keeps the real state of each deformed mosaic in stitching order;
    // placementWarning uses it to name states.
    for (int state : filledStates)
        result.stateIndices.append(static_cast<quint64>(state));

    for (int j = 1; j <= n; ++j) {
        if (cancelled()) {
            result.cancelled = true;
            return result;
        }
        // j is 1-based for the messages, so the state is looked up at j - 1.
        const int state = filledStates[static_cast<std::size_t>(j - 1)];
        const QStringList& tiles = job.config.stateTiles[state];
        const QString starting =
            job.forCorrelation ? QStringLiteral("Assembling deformed mosaic %1/%2...").arg(j).arg(n)
                               : QStringLiteral("Assembling state %1/%2 (0/%3 tiles)...").arg(j).arg(n).arg(tiles.size());
        stage(100 * j / total, starting);
        stitching::StitchOutput output;
        const bool ok = stitcher.stitch(toVector(tiles), output, cancelled, [&](int done, int all) {
            status(QStringLiteral("Assembling state %1/%2 (%3/%4 tiles)...").arg(j).arg(n).arg(done).arg(all));
        });
        if (!ok) {
            if (cancelled())
                result.cancelled = true;
            else
                result.errorMessage =
                    QStringLiteral("Unable to assemble deformed mosaic (state %1):\n%2").arg(state + 1).arg(output.error);
            return result;
        }
        result.deformedMosaics.append(output.mosaic);
        result.statePositions.append(output.positions);
        // deformedPositions holds only the first filled state's positions; every state's positions
        // are in statePositions.
        if (j == 1)
            result.deformedPositions = output.positions;
        stage(100 * (j + 1) / total, QStringLiteral("Deformed state %1 completed (%2/%3)").arg(j).arg(j + 1).arg(total));
    }
    // success is set only after every state has stitched; every early return leaves it unset.
    result.success = true;
    return result;
}

// For each mosaic, the count of tiles left at their nominal place is taken, for example "reference
// 2/9". Mosaics with none left are not listed. Mosaics where every tile stayed are also named in
// the warning box text.
PlacementWarning placementWarning(const StitchingResult& result) {
    QStringList partly, wholly;
    const auto check = [&](const QList<stitching::TilePosition>& positions, const QString& name) {
        const int kept = stitching::tilesKeptAtNominalPlace(positions);
        if (kept == 0)
            return;
        partly << QStringLiteral("%1 %2/%3").arg(name).arg(kept).arg(positions.size());
        if (kept == positions.size())
            wholly << name;
    };
    check(result.referencePositions, QStringLiteral("reference"));
    for (int i = 0; i < result.statePositions.size(); ++i) {
        // When stateIndices is shorter than statePositions, the position index itself stands in as
        // the state.
        const int state = i < result.stateIndices.size() ? static_cast<int>(result.stateIndices[i]) : i;
        check(result.statePositions[i], QStringLiteral("state %1").arg(state + 1));
    }
    PlacementWarning warning;
    if (!partly.isEmpty())
        warning.status = QStringLiteral(" [Warning: tiles kept at their nominal position: %1]")
                             .arg(partly.join(QStringLiteral(", ")));
    if (!wholly.isEmpty())
        warning.message = QStringLiteral("No tile could be registered with a neighbour in: %1.\n\nThose mosaics show "
                                         "every tile at its nominal grid position, not where it really lies. Check "
                                         "the grid, the overlaps and the scan order, or the tiles' texture.")
                              .arg(wholly.join(QStringLiteral(", ")));
    return warning;
}

namespace {

// Every choice and tile list, the stamps left out.
bool sameChoicesAndTiles(const MosaicConfiguration& a, const MosaicConfiguration& b) {
    return a.rows == b.rows && a.cols == b.cols && a.overlapX == b.overlapX && a.overlapY == b.overlapY &&
           a.scanOrder == b.scanOrder && a.crop == b.crop && a.nonRigid == b.nonRigid &&
           a.phaseCorrelation == b.phaseCorrelation && a.allowMissingTiles == b.allowMissingTiles &&
           a.missingTilePositions == b.missingTilePositions && a.referenceTiles == b.referenceTiles &&
           a.stateTiles == b.stateTiles;
}

}  // namespace

// A path counts only when both configurations hold a non-empty stamp for it and the two stamps
// differ. A missing or empty stamp on either side never counts. A path listed twice is reported
// once.
QStringList restampedTiles(const MosaicConfiguration& was, const MosaicConfiguration& now, const QStringList& paths) {
    QStringList changed;
    for (const QString& path : paths) {
        const auto before = was.tileStamps.find(path);
        const auto after = now.tileStamps.find(path);
        if (before != was.tileStamps.end() && after != now.tileStamps.end() && !before->second.isEmpty() &&
            !after->second.isEmpty() && before->second != after->second && !changed.contains(path))
            changed << path;
    }
    return changed;
}

// MD5 of a tag per side followed by each tile's stamp, in list order, so reordering tiles also
// changes the stamp. The result is empty when either list is empty or any tile has no non-empty
// stamp.
QByteArray mosaicTilesStamp(const MosaicConfiguration& config, int state) {
    const QStringList& own = config.stateTiles.value(state);
    if (config.referenceTiles.isEmpty() || own.isEmpty())
        return {};
    QCryptographicHash hash(QCryptographicHash::Md5);
    // The two sides are told apart: a tile moved from one list to the other changes the stamp.
    for (const QStringList* side : {&config.referenceTiles, &own}) {
        hash.addData(side == &own ? QByteArrayView("deformed") : QByteArrayView("reference"));
        for (const QString& path : *side) {
            const auto stamp = config.tileStamps.find(path);
            if (stamp == config.tileStamps.end() || stamp->second.isEmpty())
                return {};
            hash.addData(stamp->second);
        }
    }
    return hash.result().toHex();
}

// A path that appears in several lists appears that many times here.
QStringList MosaicConfiguration::allTiles() const {
    QStringList tiles = referenceTiles;
    for (const QStringList& state : stateTiles)
        tiles << state;
    return tiles;
}

// Choices and tile lists are compared first. Stamps are compared only over the tiles both
// configurations name.
bool MosaicConfiguration::operator==(const MosaicConfiguration& other) const {
    if (!sameChoicesAndTiles(*this, other))
        return false;
    return restampedTiles(*this, other, allTiles()).isEmpty();
}

bool sameStateMosaic(const MosaicConfiguration& was, const MosaicConfiguration& now, int state) {
    // Taking now's state lists makes changes in other states' tiles irrelevant. This state's own
    // list is then compared directly; value() yields an empty list for an index beyond either
    // list.
    MosaicConfiguration shared = was;
    shared.stateTiles = now.stateTiles;
    return sameChoicesAndTiles(shared, now) && was.stateTiles.value(state) == now.stateTiles.value(state) &&
           restampedTiles(was, now, was.referenceTiles + was.stateTiles.value(state)).isEmpty();
}

QString scanOrderName(int order) {
    switch (order) {
    case 0:
        return QStringLiteral("Snake");
    case 1:
        return QStringLiteral("Row by row");
    case 2:
        return QStringLiteral("Column by column");
    default:
        return QStringLiteral("Unknown");
    }
}

// The size and preview are taken before the image is moved into full, because the moved-from image
// is no longer usable.
LoadedImage loadedMosaic(QImage image) {
    LoadedImage loaded;
    loaded.originalSize = image.size();
    loaded.preview = makePreview(image);
    loaded.full = std::move(image);
    return loaded;
}

QString deformedMosaicFileName(int k) {
    // k is zero-padded to three digits: 7 gives mosaic_deformed_007.tiff, while 1234 keeps all
    // four digits.
    return QStringLiteral("mosaic_deformed_%1.tiff").arg(k, 3, 10, QLatin1Char('0'));
}

}  // namespace tavro::gui
