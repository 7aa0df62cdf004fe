// Out-of-plane displacement per tile in the per-tile batch mode: every input
// is read from files, one tile pair at a time.
#include "gui/mainwindow/main_widget.h"

#include "compute/compute_worker.h"
#include "compute/worker_conversions.h"
#include "core/global_registration.h"
#include "gui/foundation/elided_label.h"
#include "images/field_rendering.h"
#include "images/image_io.h"
#include "images/loaded_image.h"
#include "gui/foundation/message_boxes.h"
#include "gui/mainwindow/height_maps.h"
#include "gui/mainwindow/out_of_plane_task.h"
#include "gui/mainwindow/result_cache.h"
#include "gui/mainwindow/run_async.h"
#include "gui/mainwindow/stored_results.h"
#include "gui/project/project_folder.h"
#include "gui/project/result_files.h"

#include <QDir>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>

namespace tavro::gui {

namespace {

// Everything one tile pair needs, read off the UI thread by readTileInputs. The reads stop at the
// first input that fails, and every field after it keeps its default. width and height are the
// reference height map's own size.
struct TileInputs {
    QString error;  // "h0: ...", empty when every file was read
    // Set only once all four inputs were read: the deformed height map's size is not the reference
    // map's. The size of ux and uy is not compared here.
    bool sizesDiffer = false;
    LoadedTiffResult ux, uy;
    std::vector<float> h0, h1;
    int width = 0, height = 0;
    // Content stamps of the two height maps. computeHeightTilePair records them under each map's
    // path.
    QByteArray h0Stamp, h1Stamp;
};

// A tile's field, read only as a file of ours: by its path, a link at its name would give the motion of whatever it
// leads to as the tile's.
LoadedTiffResult loadTileField(const ProjectFolder& folder, const QString& path) {
    LoadedTiffResult field;
    std::uint32_t width = 0, height = 0;
    // On failure success is false, error holds the reason, and width and height stay 0 as
    // initialised above.
    field.success = readOwnFloatTiff(folder, path, width, height, field.values, field.error);
    field.width = static_cast<std::int32_t>(width);
    field.height = static_cast<std::int32_t>(height);
    return field;
}

// Reads in a fixed order: h0, h1, ux, then uy. Each failure returns at once, with the input's name
// put before the reason, for example "ux: " plus the field's error. The caller hands in a by-value
// copy of the folder, so this can run on a worker thread.
TileInputs readTileInputs(const MainWidget::HeightTilePair& pair, const ProjectFolder& folder) {
    TileInputs in;
    int w1 = 0, h1 = 0;
    QString error;
    if (!MainWidget::loadHeightImage(pair.referenceHeight, in.h0, in.width, in.height, error)) {
        in.error = QStringLiteral("h0: ") + error;
        return in;
    }
    if (!MainWidget::loadHeightImage(pair.deformedHeight, in.h1, w1, h1, error)) {
        in.error = QStringLiteral("h1: ") + error;
        return in;
    }
    in.ux = loadTileField(folder, pair.uxPath);
    if (!in.ux.success) {
        in.error = QStringLiteral("ux: ") + in.ux.error;
        return in;
    }
    in.uy = loadTileField(folder, pair.uyPath);
    if (!in.uy.success) {
        in.error = QStringLiteral("uy: ") + in.uy.error;
        return in;
    }
    // This comparison is reached only when no read failed, so a size mismatch is reported only for
    // a pair whose files all loaded.
    in.sizesDiffer = w1 != in.width || h1 != in.height;
    in.h0Stamp = heightContentStamp(in.h0, in.width, in.height);
    in.h1Stamp = heightContentStamp(in.h1, w1, h1);
    return in;
}

// The rigid shift between the cut reference and deformed intensity tiles, scaled by
// rigidShiftScale. The shift stays zero whenever it could not be measured.
struct TileAlignment {
    float shiftX = 0.0f;
    float shiftY = 0.0f;
    // The reference intensity tile's size before cutting. It stays invalid when either image
    // failed to load, and the caller then reads the size from the file.
    QSize intensitySize;
    // The registration found no shift the tiles have in common: a zero shift would be a guess.
    bool rejected = false;
};

// The shift is the one of the cut tiles, which the correlation measured.
TileAlignment alignTiles(const QString& referencePath, const QString& deformedPath, const QRect& crop) {
    TileAlignment alignment;
    LoadedImage reference, deformed;
    QString error;
    // A load failure gives a zero shift that is not rejected, so the pair still goes on with no
    // correction.
    if (!loadImage(referencePath, reference, error) || !loadImage(deformedPath, deformed, error))
        return alignment;
    // Taken before the cut: the caller needs the full size to place the same crop again.
    alignment.intensitySize = reference.full.size();
    // Each image is cut by the same crop, and croppedTileRect fits it to that image's own size.
    reference.full = reference.full.copy(MainWidget::croppedTileRect(crop, reference.full.size()));
    deformed.full = deformed.full.copy(MainWidget::croppedTileRect(crop, deformed.full.size()));
    int w0 = 0, h0 = 0, w1 = 0, h1 = 0;
    const std::vector<float> a = sampleImageValues(reference.full, w0, h0);
    const std::vector<float> b = sampleImageValues(deformed.full, w1, h1);
    RigidRegistrationResult rigid;
    std::string message;
    // An empty sample or cut tiles of different sizes give a zero, unrejected shift.
    if (a.empty() || w0 != w1 || h0 != h1)
        return alignment;
    if (!computeRigidRegistrationGpu(a.data(), b.data(), {w0, h0}, &rigid, message)) {
        // Only the rejection message marks the pair as failed. Any other GPU failure leaves a zero
        // shift and the pair goes on.
        alignment.rejected = message == kRigidRegistrationRejected;
        return alignment;
    }
    // The pixel count is formed in 64 bits: 50000 × 50000 would overflow an int.
    const float scale = float(rigidShiftScale(int64_t(deformed.full.width()) * deformed.full.height()));
    alignment.shiftX = rigid.shiftX * scale;
    alignment.shiftY = rigid.shiftY * scale;
    return alignment;
}

// The correlation measured the cut tile in its own pixels: the height maps are cut
// alike, at their scale, so that a grid point reads the heights where it was measured.
void cutHeightsToTile(OutOfPlaneInputs& in, const QRect& kept) {
    // heightCrop maps the kept intensity rectangle into height-map pixels through the scales. A
    // null result leaves the maps whole.
    const QRect keep = heightCrop(kept, in.scaleX, in.scaleY, in.heightWidth, in.heightHeight);
    if (keep.isNull())
        return;
    // cutTile uses the old heightWidth as the row stride, so both maps are cut before the width
    // and height are updated.
    in.h0 = cutTile(in.h0, in.heightWidth, keep);
    in.h1 = cutTile(in.h1, in.heightWidth, keep);
    in.heightWidth = keep.width();
    in.heightHeight = keep.height();
}

} // namespace

// Builds a pair for each state s and each tile t. The pair joins deformed intensity tile t with
// reference intensity tile t, reference height t and that state's height tile t. The inner loop
// stops at the shorter of the state's height and intensity lists.
QList<MainWidget::HeightTilePair> MainWidget::heightTilePairs() {
    QList<HeightTilePair> pairs;
    const QString displacements = appliedProjectFolder + QLatin1Char('/') + kDisplacementsFolder;
    for (int s = 0; s < mosaicDefTilePaths.size(); ++s) {
        const QStringList& intensity = mosaicDefTilePaths[s];
        // A state without intensity tiles or without loaded heights adds no pairs and raises no
        // warning.
        if (intensity.isEmpty() || s >= deformedHeightStates.size() || deformedHeightStates[s].isEmpty())
            continue;
        const QStringList& heights = deformedHeightStates[s];
        if (heights.size() != referenceHeightPaths.size()) {
            // Each mismatched state shows its own message box and then contributes no pairs.
            showMessage(this, QStringLiteral("Warning"),
                        QStringLiteral("State %1: height tiles count (%2) != ref tiles count (%3). Skipping.")
                            .arg(s + 1)
                            .arg(heights.size())
                            .arg(referenceHeightPaths.size()));
            continue;
        }
        for (int t = 0; t < heights.size() && t < intensity.size(); ++t) {
            HeightTilePair pair;
            pair.baseName = QFileInfo(intensity[t]).completeBaseName();
            // An index past the reference intensity list leaves the reference intensity empty.
            pair.referenceIntensity = t < mosaicRefTilePaths.size() ? mosaicRefTilePaths[t] : QString();
            pair.deformedIntensity = intensity[t];
            // A correlation result of that name computed from another pair is not this pair's motion.
            if (!batchPairings.holds(pair.baseName, pair.referenceIntensity, pair.deformedIntensity,
                                    mosaicRefTilePaths))
                continue;
            // Both fields live under the project's displacements folder, named from the deformed
            // tile's base name, for example tile_03_ux.tif and tile_03_uy.tif.
            pair.uxPath = displacements + QLatin1Char('/') + pair.baseName + QStringLiteral("_ux.tif");
            pair.uyPath = displacements + QLatin1Char('/') + pair.baseName + QStringLiteral("_uy.tif");
            // Both result files must be present through the project folder door, else the pair is
            // dropped.
            if (!holdsResultFile(door(), kDisplacementsFolder, pair.baseName, QStringLiteral("_ux")) ||
                !holdsResultFile(door(), kDisplacementsFolder, pair.baseName, QStringLiteral("_uy")))
                continue;
            pair.referenceHeight = referenceHeightPaths[t];
            pair.deformedHeight = heights[t];
            pair.tileIndex = t;
            pair.stateIndex = s;
            pairs << pair;
        }
    }
    return pairs;
}

void MainWidget::onComputeOutOfPlaneBatch() {
    // Every refusal re-enables the compute button, so the user can try again after fixing the
    // inputs.
    const auto refuse = [this](const QString& text) {
        showMessage(this, QStringLiteral("Error"), text);
        if (computeOutOfPlaneButton)
            computeOutOfPlaneButton->setEnabled(true);
    };
    if (referenceHeightPaths.isEmpty())
        return refuse(QStringLiteral("No reference height tile has been loaded."));
    if (appliedProjectFolder.isEmpty())
        return refuse(QStringLiteral("No project folder defined."));
    // Pairs join reference height t with reference intensity t, so the two lists must be equally
    // long.
    if (referenceHeightPaths.size() != mosaicRefTilePaths.size())
        return refuse(QStringLiteral("Number of height reference tiles (%1) does not match number of intensity "
                                     "reference tiles (%2).")
                          .arg(referenceHeightPaths.size())
                          .arg(mosaicRefTilePaths.size()));
    const QList<HeightTilePair> pairs = heightTilePairs();
    if (pairs.isEmpty())
        return refuse(QStringLiteral("No valid tile pairs found.\nMake sure DIC has been computed (Displacements "
                                     "folder) and height tiles are loaded for each state."));
    const QString folder = appliedProjectFolder + QLatin1Char('/') + kHeightFolder;
    runTimer.start();
    const int P = static_cast<int>(pairs.size());
    if (progressBar) {
        progressBar->setRange(0, P);
        progressBar->setValue(0);
    }
    pushBusy(true);
    // Cleared before the run, so a cancel left over from an earlier run does not stop this one at
    // once.
    loadCancelFlag->store(false);
    // One empty entry for each pair, indexed by k. computeHeightTilePair fills slot k.
    heightResultCache.assign(static_cast<size_t>(P), HeightCacheEntry{});
    int succeeded = 0;
    std::vector<PairFailure> failures;
    QStringList staleLeft;
    QStringList refusals;
    bool stopped = false;
    for (int k = 0; k < P; ++k) {
        // Each path in computeHeightTilePair that returns false records at most one failure.
        // Comparing the counts adds a generic reason for the paths that record none, so every
        // failed pair is counted once.
        const std::size_t before = failures.size();
        const std::optional<bool> done = computeHeightTilePair(pairs[k], k, P, folder, failures);
        // An empty result means the run was cancelled: the pairs after this one are not tried.
        if (!done) {
            stopped = true;
            break;
        }
        succeeded += *done ? 1 : 0;
        if (!*done && failures.size() == before)
            failures.push_back({pairs[k].baseName, QStringLiteral("the map could not be computed")});
        // The map a pair had came from the height files this run read anew: left, it would pass for this run's,
        // and its range would go with it.
        if (!*done) {
            std::erase_if(heightResultRanges,
                          [&name = pairs[k].baseName](const HeightRangeEntry& range) { return range.tile == name; });
            door().removeFiles(resultFilesOf(pairs[k].baseName, {}, ResultKinds::Height), {}, staleLeft);
        }
        if (progressBar)
            progressBar->setValue(k + 1);
    }
    // Runs after a cancel too, so the pairs done so far are shown.
    showBatchHeightResults(pairs);
    reportFilesLeft(QStringLiteral("Height maps"), QStringLiteral("These stale height maps could not be deleted:"),
                    staleLeft);
    // The pairs a stop left were computed, if at all, from what the run was started to replace; a former map the
    // folder kept would be read back on reopening as this run's.
    if (!stopped && staleLeft.isEmpty())
        outOfPlaneStale = false;
    saveParametersToProject();
    updateHeightTilesControls();
    endOutOfPlane();
    // After a cancel, tried is less than P and only the count is shown. For example, P = 5 with 3
    // done and 2 failed uses tilePairOutcomeText, while a cancel after 2 pairs shows "2/5 tiles".
    const int tried = succeeded + static_cast<int>(failures.size());
    setStatus(withTotalTime(failures.empty() || tried < P
                                ? QStringLiteral("Batch height computation completed: %1/%2 tiles").arg(succeeded).arg(P)
                                : QStringLiteral("Batch height computation completed: ") +
                                      tilePairOutcomeText(P, failures)));
    // Only failures that carry a detail reach the message box. Generic and rejection failures
    // appear only in the status text.
    for (const PairFailure& failure : failures)
        if (!failure.detail.isEmpty())
            refusals << QStringLiteral("%1: %2").arg(failure.pair, failure.detail);
    if (!refusals.isEmpty())
        showMessage(this, QStringLiteral("Out-of-plane"),
                    QStringLiteral("Out-of-plane displacement not computed for %1 tile pair(s):\n%2")
                        .arg(refusals.size())
                        .arg(refusals.join(QLatin1Char('\n'))));
}

// The batch index is laid out row by row, one row per state. With 4 tiles per state, state 2 tile
// 1 reads slot 9. An entry of -1, or one outside the results, gives a default geometry.
ResultGeometry MainWidget::tileResultGeometry(int state, int tile) const {
    const BatchResultIndex& grid = batchResultIndex;
    if (!batchGridActive() || state < 0 || state >= grid.stateCount || tile < 0 || tile >= grid.tilesPerState)
        return {};
    const qsizetype at = static_cast<qsizetype>(state) * grid.tilesPerState + tile;
    const int entry = at < grid.table.size() ? grid.table[at] : -1;
    return entry >= 0 && entry < static_cast<int>(results.size()) ? results[static_cast<size_t>(entry)].geometry
                                                                   : ResultGeometry();
}

// Returns nullopt on cancel, false when the pair failed and true once its map is saved. The steps
// run in order: read, alignment, grid, computation, save, and each one runs only if the one before
// it succeeded.
std::optional<bool> MainWidget::computeHeightTilePair(const HeightTilePair& pair, int k, int P, const QString& folder,
                                                      std::vector<PairFailure>& failures) {
    const std::optional<TileInputs> read = runAsyncWithUI(
        [pair, held = door()] { return readTileInputs(pair, held); }, *loadCancelFlag, statusLabel,
        QStringLiteral("Tile %1/%2 (tile %3, state %4): Loading height maps...")
            .arg(k + 1)
            .arg(P)
            .arg(pair.tileIndex + 1)
            .arg(pair.stateIndex + 1));
    if (!read)
        return std::nullopt;
    if (!read->error.isEmpty()) {
        setStatus(QStringLiteral("Tile %1: Load failed (%2)").arg(k + 1).arg(read->error));
        return false;
    }
    if (read->sizesDiffer) {
        setStatus(QStringLiteral("Tile %1: h0/h1 dimension mismatch").arg(k + 1));
        return false;
    }
    // Recorded before alignment and computation, so the stamps stay recorded even when a later
    // step fails.
    heightInputStamps[pair.referenceHeight] = read->h0Stamp;
    heightInputStamps[pair.deformedHeight] = read->h1Stamp;
    const std::optional<TileAlignment> aligned =
        runAsyncWithUI([reference = pair.referenceIntensity, deformed = pair.deformedIntensity, crop = tileCrop] {
            return alignTiles(reference, deformed, crop);
        }, *loadCancelFlag, statusLabel, QStringLiteral("Tile %1/%2: Computing FFT alignment...").arg(k + 1).arg(P));
    if (!aligned)
        return std::nullopt;
    if (aligned->rejected) {
        failures.push_back({pair.baseName, QStringLiteral("the rigid registration found no common shift")});
        return false;
    }

    // A tile's grid lies on the cut tile: the batch region on it, else the whole cut, as the run placed it.
    const QSize tile = aligned->intensitySize.isValid() ? aligned->intensitySize
                                                        : QImageReader(pair.referenceIntensity).size();
    const QRect kept = croppedTileRect(tileCrop, tile);
    ResultGeometry controls = currentResultGeometry();
    // The correlation grid is in cut-tile pixels, so the region is placed at the origin with the
    // cut's size.
    const QRect whole(QPoint(0, 0), kept.size());
    controls.roi = batchRoi.isNull() ? whole : batchRoi.intersected(whole);
    controls.imageWidth = whole.width();
    controls.imageHeight = whole.height();
    QString refusal;
    // Takes the geometry stored for this state and tile, or a default one, and checks it against
    // the ux field's size. When no grid fits, the refusal text becomes the failure's detail.
    const std::optional<ResultGeometry> grid = knownResultGrid(
        tileResultGeometry(pair.stateIndex, pair.tileIndex), read->ux.width, read->ux.height, controls, refusal);
    if (!grid) {
        failures.push_back({pair.baseName, QStringLiteral("no grid is known for the displacements"), refusal});
        return false;
    }
    OutOfPlaneInputs inputs;
    inputs.geometry = *grid;
    // The scales compare each height map with the full intensity tile, because heightCrop maps the
    // full-tile crop.
    inputs.scaleX = heightScale(read->width, tile.width());
    inputs.scaleY = heightScale(read->height, tile.height());
    inputs.h0 = read->h0;
    inputs.h1 = read->h1;
    inputs.ux = read->ux.values;
    inputs.uy = read->uy.values;
    inputs.gridWidth = read->ux.width;
    inputs.gridHeight = read->ux.height;
    inputs.heightWidth = read->width;
    inputs.heightHeight = read->height;
    inputs.shiftX = aligned->shiftX;
    inputs.shiftY = aligned->shiftY;
    // Done after the scales are set, because heightCrop reads them.
    cutHeightsToTile(inputs, kept);
    // The map size, placement and grid size are read here because inputs is moved into the worker
    // below.
    const int mapWidth = inputs.heightWidth, mapHeight = inputs.heightHeight;
    const HeightGridPlacement placement = heightGridPlacement(inputs.geometry, inputs.scaleX, inputs.scaleY);
    const int gridWidth = inputs.gridWidth, gridHeight = inputs.gridHeight;
    setStatus(QStringLiteral("Tile %1/%2: Computing out-of-plane...").arg(k + 1).arg(P));
    std::optional<GpuComputeResult> computed =
        runAsyncWithUI([inputs = std::move(inputs)] { return computeOutOfPlane(inputs); }, *loadCancelFlag,
                       statusLabel, QStringLiteral("Tile %1/%2: Computing...").arg(k + 1).arg(P));
    // An empty result counts as a cancel only when the flag is set; without the flag it is a
    // failed computation.
    if (!computed && loadCancelFlag->load())
        return std::nullopt;
    if (!computed || !computed->success) {
        setStatus(QStringLiteral("Tile %1: Computation failed").arg(k + 1));
        return false;
    }
    // Fills slot k of heightResultCache, and the save below writes that same slot.
    fillHeightEntry(k, computed->result, mapWidth, mapHeight, pair.baseName);
    // The pairs are listed by their maps in the folder: one not written there is a pair that failed.
    QString error;
    if (!saveHeightResult(folder + QLatin1Char('/') + pair.baseName + QStringLiteral("_uz.tif"),
                          heightResultCache[static_cast<size_t>(k)], gridWidth, gridHeight, placement, &error)) {
        failures.push_back({pair.baseName, QStringLiteral("the map could not be written"),
                            QStringLiteral("%1_uz.tif could not be written: %2").arg(pair.baseName, error)});
        return false;
    }
    return true;
}

void MainWidget::showBatchHeightResults(const QList<HeightTilePair>& pairs) {
    // The maps are listed as the project folder gives them back on reopening or when this assembly is chosen
    // again: a pair without a map on disk has no place.
    std::vector<HeightCacheEntry> cache;
    // Names, pairings and cache are rebuilt together, so index k means the same pair in all three.
    // For example, with four pairs where pair 1 has no map, the names and cache keep pairs 0, 2
    // and 3 in that order.
    heightBatchNames.clear();
    heightPairings.clear();
    for (int k = 0; k < static_cast<int>(pairs.size()); ++k) {
        const HeightTilePair& pair = pairs[k];
        if (!readableHeightResult(door(), pair.baseName))
            continue;
        heightBatchNames << pair.baseName;
        heightPairings.record(pair.baseName, pair.referenceIntensity, pair.deformedIntensity);
        const auto slot = static_cast<size_t>(k);
        // A slot past the cache's end yields an empty entry in that position.
        cache.push_back(slot < heightResultCache.size() ? std::move(heightResultCache[slot]) : HeightCacheEntry{});
    }
    heightResultCache = std::move(cache);
    placeTileHeightRanges();
    tileNameIndex(heightBatchIndex, heightBatchNames, heightPairings);
    const int P = static_cast<int>(heightBatchNames.size());
    int shown = -1;
    // The last valid entry is the one shown.
    for (int k = P - 1; k >= 0 && shown < 0; --k)
        if (heightResultCache[static_cast<size_t>(k)].valid)
            shown = k;
    // With no valid entry, the names and indexes are still updated but the view is left as it was.
    if (shown < 0)
        return;
    showHeightEntry(shown, heightResultCache[static_cast<size_t>(shown)]);
    updateHeightPreview(true, true);
    update3DMapsTabEnabled(true);
    const int T = heightBatchIndex.tilesPerState;
    // The shown entry's position in the table gives its state and tile. For example, with T = 4
    // and q = 6 it is state 1, tile 2.
    const qsizetype q = heightBatchIndex.table.indexOf(shown);
    if (heightBatchIndex.stateCount >= 1 && T >= 1 && q >= 0) {
        currentHeightBatchState = static_cast<int>(q / T);
        currentHeightTileIndex = static_cast<int>(q % T);
        updateHeightNavBars();
        return;
    }
    // Without a state-by-tile index, the single slider and step label show the entry instead.
    setHeightSliderPosition(shown, P);
    if (heightStepLabel)
        heightStepLabel->setText(QStringLiteral("Tile %1/%2: %3").arg(shown + 1).arg(P).arg(heightBatchNames[shown]));
}

}  // namespace tavro::gui
