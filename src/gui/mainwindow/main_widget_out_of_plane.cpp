// Out-of-plane displacement: per deformed state from h0, h1 and the state's
// correlation, or per tile in the per-tile batch mode, written into the
// project's Height folder and shown on the "3D Maps" page.
#include "gui/mainwindow/main_widget.h"
#include "gui/mainwindow/stored_results.h"

#include "compute/compute_worker.h"
#include "compute/worker_conversions.h"
#include "core/global_registration.h"
#include "gui/foundation/elided_label.h"
#include "images/field_rendering.h"
#include "images/image_io.h"
#include "images/image_write.h"
#include "gui/foundation/message_boxes.h"
#include "gui/mainwindow/out_of_plane_task.h"
#include "gui/mainwindow/result_cache.h"
#include "gui/mainwindow/run_async.h"
#include "gui/project/result_files.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>

#include <cmath>

namespace tavro::gui {

namespace {

struct SaveResult {
    bool ok = false;
    QString error;
};

// The whole-image shift of `deformed` against `reference`, at full resolution.
std::optional<RigidRegistrationResult> registerImages(const QImage& reference, const QImage& deformed) {
    // sampleImageValues returns the samples and writes each image's sampled width and height into
    // these ints, so the two sizes can be compared before any registration is tried.
    int w0 = 0, h0 = 0, w1 = 0, h1 = 0;
    const std::vector<float> a = sampleImageValues(reference, w0, h0);
    const std::vector<float> b = sampleImageValues(deformed, w1, h1);
    // No samples, or sampled grids of different size, give no result, and the caller keeps
    // whatever shift it already had.
    if (a.empty() || w0 != w1 || h0 != h1)
        return std::nullopt;
    RigidRegistrationResult rigid;
    std::string error;
    // The GPU registration runs on the sampled grids, not the full images; on failure its error
    // text is dropped and only nullopt reaches the caller.
    if (!computeRigidRegistrationGpu(a.data(), b.data(), {w0, h0}, &rigid, error))
        return std::nullopt;
    // The shift comes out in sampled-grid units; the factor from rigidShiftScale, taken from the
    // deformed image's full pixel count, turns it back into full-resolution pixels.
    const float scale = float(rigidShiftScale(int64_t(deformed.width()) * deformed.height()));
    rigid.shiftX *= scale;
    rigid.shiftY *= scale;
    return rigid;
}

} // namespace

// A field counts if it is held in memory or if a "_ux" file exists for it in the Displacements
// folder; an out-of-range index or a result whose image changed gives false, whatever the files
// hold.
bool MainWidget::resultHasDisplacement(int index) const {
    if (index < 0 || index >= static_cast<int>(results.size()) || resultImageChanged(index))
        return false;
    const ComputationResult& result = results[static_cast<size_t>(index)];
    if (result.displacements && !result.displacements->dispX.empty())
        return true;
    // The file check needs both an applied project folder and a base name for the result; without
    // either, a field held only on disk is not found.
    const QString base = resultBaseName(index);
    return !appliedProjectFolder.isEmpty() && !base.isEmpty() &&
           holdsResultFile(door(), kDisplacementsFolder, base, QStringLiteral("_ux"));
}

// r is a result index. In range, the field comes from memory and then from its files. Out of
// range, only the single-image case with no results and one state falls back to the shown field.
// For example N=1, s=0 and no results give shownDisplacements, while N=2 gives nullopt.
std::optional<PixelDisplacementResult> MainWidget::displacementForHeights(int r, int s, int N) const {
    if (r >= 0 && r < static_cast<int>(results.size())) {
        const ComputationResult& result = results[static_cast<size_t>(r)];
        if (result.displacements && !result.displacements->dispX.empty())
            return *result.displacements;
        // Older results give their fields back to memory; their files still hold them.
        PixelDisplacementResult loaded;
        // A file load that succeeds but yields an empty dispX is treated as no field at all.
        if (loadDisplacementFromFiles(r, loaded) && !loaded.dispX.empty())
            return loaded;
        return std::nullopt;
    }
    if (!heightMosaicMode() && N == 1 && results.empty() && s == 0 && shownDisplacements &&
        !shownDisplacements->dispX.empty())
        return *shownDisplacements;
    return std::nullopt;
}

// Takes uz out of the engine result, so engine.uz is left moved-from. It masks the field, builds a
// cache entry with data and display ranges, stores it at index, records its range under tile, and
// shows it.
void MainWidget::fillHeightEntry(int index, HeightEngineResult& engine, int width, int height, const QString& tile) {
    std::vector<float> uz = std::move(engine.uz);
    float low = engine.minUz, high = engine.maxUz;
    // Masking changes values, so the range is taken again over the finite values that remain and
    // written back into engine for the caller.
    if (maskActive && !maskImage.isNull()) {
        applyMaskToField(uz, width, height, maskImage);
        std::tie(low, high) = finiteMinMax(uz);
        engine.minUz = low;
        engine.maxUz = high;
    }
    HeightCacheEntry entry;
    // The automatic display range is a percentile range inside [low, high]; both display bounds
    // start from it.
    const auto [autoLow, autoHigh] = percentileRange(uz, low, high);
    entry.values = std::move(uz);
    entry.width = width;
    entry.height = height;
    entry.dataMin = low;
    entry.dataMax = high;
    entry.autoMin = entry.displayMin = autoLow;
    entry.autoMax = entry.displayMax = autoHigh;
    entry.valid = true;
    entry.sizeDiffers = true;
    // The cache grows to reach index, for example from size 2 to 4 for index 3, and entry 2 is
    // then default-constructed.
    if (heightResultCache.size() <= static_cast<size_t>(index))
        heightResultCache.resize(static_cast<size_t>(index) + 1);
    heightResultCache[static_cast<size_t>(index)] = entry;
    storeHeightRange(index, entry, tile);
    // Shows the stored element rather than the local entry, since the entry was copied into the
    // cache.
    showHeightEntry(index, heightResultCache[static_cast<size_t>(index)]);
    heightSizeDiffers = true;
}

// Writes either the full map or the map sampled at the displacement grid through placement. The
// write runs off the UI thread. On failure the error goes to *failure if given; otherwise it is
// shown in a message box.
bool MainWidget::saveHeightResult(const QString& path, const HeightCacheEntry& entry, int gridWidth,
                                  int gridHeight, const HeightGridPlacement& placement, QString* failure) {
    const bool dense = heightSaveFullImageCheck && heightSaveFullImageCheck->isChecked();
    // The dense branch copies entry.values, because the cache entry must keep its own values.
    std::vector<float> values = dense ? entry.values
                                      : sampleHeightAtGrid(entry.values, entry.width, entry.height, gridWidth,
                                                           gridHeight, placement);
    const int w = dense ? entry.width : gridWidth;
    const int h = dense ? entry.height : gridHeight;
    // A save once begun ends before the window goes on: left to run after a
    // Stop, it would land in the folder after whatever removal or overwrite
    // came next. The Stop takes effect at the next state.
    const std::atomic<bool> unstoppable{false};
    const std::optional<SaveResult> saved = runAsyncWithUI(
        [relative = door().relativeOf(path), w, h, values = std::move(values), folder = door()] {
            SaveResult result;
            result.ok = folder.writeFloatTiff(relative, w, h, values, result.error);
            return result;
        },
        unstoppable, statusLabel, QString());
    if (saved && saved->ok)
        return true;
    // A nullopt from runAsyncWithUI means the task gave no result; it is reported with a fixed
    // text.
    const QString error = saved ? saved->error : QStringLiteral("the save did not end");
    if (failure)
        *failure = error;
    else
        showMessage(this, QStringLiteral("Error"),
                    QStringLiteral("Failed to save %1:\n%2").arg(QFileInfo(path).fileName(), error));
    return false;
}

// Closes the busy state opened by pushBusy in runOutOfPlaneStates; every exit of a run that got
// that far goes through here.
void MainWidget::endOutOfPlane() {
    popBusy();
    if (computeOutOfPlaneButton)
        computeOutOfPlaneButton->setEnabled(true);
}

// The value is capped at the maximum, so steps counted past the range cannot push the bar beyond
// its end.
void MainWidget::advanceHeightProgress(int steps) {
    if (progressBar)
        progressBar->setValue(std::min(progressBar->value() + steps, progressBar->maximum()));
}

// processEvents lets the disabled button repaint before the checks. A per-tile mosaic run goes to
// the batch path. Otherwise the inputs are checked, and the states run only if the checks pass.
void MainWidget::onComputeOutOfPlane() {
    if (computeOutOfPlaneButton)
        computeOutOfPlaneButton->setEnabled(false);
    QCoreApplication::processEvents();
    if (heightMosaicMode() && perTileMode) {
        onComputeOutOfPlaneBatch();
        return;
    }
    // Each refusal below re-enables the button, because no run will follow to do it.
    const auto refuse = [this](const QString& text) {
        showMessage(this, QStringLiteral("Error"), text);
        if (computeOutOfPlaneButton)
            computeOutOfPlaneButton->setEnabled(true);
    };
    if (refuseResultsOfOtherReference(QStringLiteral("Error"))) {
        updateHeightTilesControls();
        return;
    }
    // One displacement anywhere is enough to go on; each state's own field is checked later in
    // computeOutOfPlaneState.
    bool anyDisplacement = shownDisplacements && !shownDisplacements->dispX.empty();
    for (int r = 0; r < static_cast<int>(results.size()) && !anyDisplacement; ++r)
        anyDisplacement = resultHasDisplacement(r);
    if (!anyDisplacement)
        return refuse(QStringLiteral("DIC displacement fields are not available.\nPlease compute 2D correlation first."));
    if (referenceHeightPaths.isEmpty())
        return refuse(QStringLiteral("No reference height tile has been loaded."));
    const bool mosaic = heightMosaicMode();
    // In mosaic mode each deformed state is one entry; in single-image mode the states are the
    // entries of the first list.
    const int N = mosaic ? static_cast<int>(deformedHeightStates.size())
                         : (deformedHeightStates.isEmpty() ? 0 : static_cast<int>(deformedHeightStates.front().size()));
    if (N == 0)
        return refuse(QStringLiteral("No deformed state has been defined."));
    if (mosaic) {
        // States without an assembled mosaic only raise a warning; the run still starts
        // afterwards.
        int unmapped = 0;
        for (int s = 0; s < N; ++s)
            unmapped += mosaicStateImageIndex.count(s) == 0 ? 1 : 0;
        if (unmapped != 0)
            showMessage(this, QStringLiteral("Warning"),
                        QStringLiteral("%1 height state(s) do not have an assembled intensity mosaic.\nPlease assemble "
                                       "the mosaics before out-of-plane computation.")
                            .arg(unmapped));
    }
    // A count mismatch is also only a warning; each state later looks up its own displacement.
    if (!results.empty() && static_cast<int>(results.size()) != N)
        showMessage(this, QStringLiteral("Warning"),
                    QStringLiteral("The number of height states (%1) does not match the number of displacement states "
                                   "(%2).\nThe computation will use available displacements for each state.")
                        .arg(N)
                        .arg(results.size()));
    runOutOfPlaneStates(N);
}

// Progress runs from 0 to 3N+1: one step for h0, then three per state for load, compute and save.
// N=2 gives a range of 0 to 7.
void MainWidget::runOutOfPlaneStates(int N) {
    const bool mosaic = heightMosaicMode();
    const QString folder =
        appliedProjectFolder.isEmpty() ? QString() : appliedProjectFolder + QLatin1Char('/') + kHeightFolder;
    runTimer.start();
    if (progressBar) {
        progressBar->setRange(0, 3 * N + 1);
        progressBar->setValue(0);
    }
    pushBusy(true);
    // The flag is shared with every async wait in this run, so it must be cleared before any of
    // them starts.
    loadCancelFlag->store(false);
    const auto cancelled = [this] {
        setStatus(QStringLiteral("Computation cancelled."));
        endOutOfPlane();
    };

    std::vector<float> h0;
    int width = 0, height = 0;
    HeightMosaicCanvas canvas;
    std::optional<HeightLoadResult> loaded;
    // In mosaic mode the reference canvas is kept and passed to each deformed assembly, so every
    // state is laid out in h0's frame.
    if (mosaic) {
        const std::optional<HeightAssemblyResult> assembled = runHeightAssembly(
            referenceHeightPaths, referenceTilePositions, nullptr, QStringLiteral("Assembling reference heights..."));
        if (assembled)
            canvas = assembled->canvas;
        loaded = assembled;
    } else {
        loaded = runHeightLoad(referenceHeightPaths.front(), QStringLiteral("Loading reference height h\u2080..."));
    }
    // A missing load result means the load was stopped, which is handled like a cancellation.
    if (!loaded)
        return cancelled();
    if (!loaded->success) {
        const QString prefix =
            mosaic ? QStringLiteral("Height h\u2080 assembly failed:\n") : QStringLiteral("Failed to load h\u2080:\n");
        // The status still names the load under way: it must say the load's end.
        sayRefusal(QStringLiteral("Error"), prefix + loaded->error);
        if (progressBar)
            progressBar->setValue(0);
        return endOutOfPlane();
    }
    h0 = loaded->heights;
    width = loaded->width;
    height = loaded->height;
    // The heights each map is made from, for a reopened project to tell a file or tile exported again with others.
    if (mosaic)
        heightInputStamps = loaded->tileStamps;
    else
        heightInputStamps[referenceHeightPaths.front()] = loaded->stamp;
    logHeightStats("h0 assemble", h0, width, height);
    advanceHeightProgress(1);
    // The cache now holds states, no longer the tiles of a per-tile run.
    heightBatchNames.clear();
    heightBatchIndex = {};
    // The cache holds exactly one entry per state from here on.
    if (heightResultCache.size() != static_cast<size_t>(N))
        heightResultCache.resize(static_cast<size_t>(N));

    int processed = 0;
    int unsaved = 0;
    bool formerMapsLeft = false;
    for (int s = 0; s < N; ++s) {
        const OutOfPlaneStep step = computeOutOfPlaneState(s, N, h0, width, height, canvas, folder);
        if (step == OutOfPlaneStep::Cancelled)
            return cancelled();
        // A state whose map could not be written still counts as processed, but it is tallied for
        // the status text.
        unsaved += step == OutOfPlaneStep::Unsaved ? 1 : 0;
        // A map not written takes its former one with it, unless the folder kept that too.
        if (step == OutOfPlaneStep::Unsaved)
            formerMapsLeft |= holdsResultFile(door(), kHeightFolder, heightStateBaseName(s), QStringLiteral("_uz"));
        if (step == OutOfPlaneStep::Done || step == OutOfPlaneStep::Unsaved)
            ++processed;
        // The map a state had came from the inputs this run replaces: left, it would pass for this run's.
        else if (mosaic)
            formerMapsLeft |= !forgetStateHeightMap(s);
        else
            formerMapsLeft |= !forgetSingleImageHeightMaps(s, s + 1);
    }

    // The last state with a valid map is shown. With N=3 and only states 0 and 1 valid, state 1 is
    // shown.
    int shown = -1;
    for (int s = N - 1; s >= 0 && shown < 0; --s)
        if (static_cast<size_t>(s) < heightResultCache.size() && heightResultCache[static_cast<size_t>(s)].valid)
            shown = s;
    if (shown >= 0) {
        showHeightEntry(shown, heightResultCache[static_cast<size_t>(shown)]);
        updateHeightPreview(true, true);
        update3DMapsTabEnabled(true);
    }
    // A run that made no map leaves the one drawn before: the caption and slider go on naming it.
    const bool kept = shown < 0 && heightResultShown && shownHeightIndex >= 0 && shownHeightIndex < N;
    // With no new map and no kept map, the slider goes to state 0.
    const int at = kept ? shownHeightIndex : std::max(shown, 0);
    setHeightSliderPosition(at, N);
    QString name;
    if (mosaic)
        // The map drawn covers the state's whole mosaic, as the slider's caption says, not its first height tile.
        name = DeformedStates::mosaicBaseName(at);
    else if (!deformedHeightStates.isEmpty() && at < deformedHeightStates.front().size())
        name = singleHeightStateName(
            at, QFileInfo(deformedHeightStates.front()[at]).fileName().section(QLatin1Char('.'), 0, 0));
    if (heightStepLabel)
        heightStepLabel->setText(QStringLiteral("State %1/%2: %3").arg(at + 1).arg(N).arg(name));
    // A former map the folder kept would be read back on reopening as this run's.
    outOfPlaneStale = formerMapsLeft;
    saveParametersToProject();
    updateHeightTilesControls();
    if (progressBar)
        progressBar->setValue(progressBar->maximum());
    const QString done = QStringLiteral("Computation completed: %1 state(s) processed").arg(processed);
    // With 3 states processed and 1 unsaved, the status reads "Computation completed: 3 state(s)
    // processed; 1 map(s) could not be written to" followed by the folder, plus the total time.
    setStatus(withTotalTime(unsaved == 0 ? done
                                         : done + QStringLiteral("; %1 map(s) could not be written to %2")
                                                      .arg(unsaved)
                                                      .arg(folder)));
    endOutOfPlane();
}

// Handles one state and returns Skipped, Cancelled, Unsaved or Done. Skipped lets the run go on
// and Cancelled ends it. The load, compute and save steps each advance progress once; early exits
// advance less, and the run sets the bar to its maximum at the end.
MainWidget::OutOfPlaneStep MainWidget::computeOutOfPlaneState(int s, int N, const std::vector<float>& h0, int width,
                                                              int height, const HeightMosaicCanvas& canvas,
                                                              const QString& folder) {
    const bool mosaic = heightMosaicMode();
    const auto stateText = [s, N](const char* what) {
        return QStringLiteral("State %1/%2: ").arg(s + 1).arg(N) + QString::fromUtf8(what);
    };
    // Each refusal shows its own message box and lets the loop move on to the next state.
    const auto skip = [this](const QString& text) {
        showMessage(this, QStringLiteral("Error"), text);
        return OutOfPlaneStep::Skipped;
    };
    // The entry is cleared first, so a state that fails below shows no map from an earlier run.
    if (static_cast<size_t>(s) < heightResultCache.size())
        heightResultCache[static_cast<size_t>(s)].valid = false;
    // An image whose height file was removed has nothing to measure.
    if (!mosaic && deformedHeightStates.front()[s].isEmpty())
        return OutOfPlaneStep::Skipped;
    // The heights are placed by the state's mosaic, the displacement is the state's own result.
    const int r = heightStateResultIndex(s);
    if (mosaic) {
        if (r < 0)
            return skip(QStringLiteral("Height state %1 does not have an assembled displacement mosaic.\nPlease "
                                       "re-run the correlation computation.")
                            .arg(s + 1));
    }
    const std::optional<PixelDisplacementResult> displacement = displacementForHeights(r, s, N);
    if (!displacement)
        return skip(QStringLiteral("No displacements available for state %1").arg(s + 1));
    // The stop is checked before the costly deformed load starts.
    if (loadCancelFlag->load())
        return OutOfPlaneStep::Cancelled;

    std::optional<HeightLoadResult> loaded;
    if (mosaic)
        loaded = runHeightAssembly(deformedHeightStates[s], defTilePositionsForState(s), &canvas,
                                   stateText("Assembling deformed heights..."));
    else
        loaded = runHeightLoad(deformedHeightStates.front()[s], stateText("Loading deformed height h\u2081..."));
    if (!loaded)
        return OutOfPlaneStep::Cancelled;
    if (!loaded->success)
        return skip((mosaic ? QStringLiteral("Height h\u2081 assembly failed for state %1:\n%2")
                            : QStringLiteral("Failed to load h\u2081 for state %1:\n%2"))
                        .arg(s + 1)
                        .arg(loaded->error));
    // h1 must match h0's size, since both go into one computation on one grid.
    if (loaded->width != width || loaded->height != height)
        return skip(dimensionMismatchText(s, width, height, loaded->width, loaded->height));
    // Stamps gather across states, on top of the reference ones set by the run.
    if (mosaic)
        heightInputStamps.insert(loaded->tileStamps.begin(), loaded->tileStamps.end());
    else
        heightInputStamps[deformedHeightStates.front()[s]] = loaded->stamp;
    std::vector<float> h1 = std::move(loaded->heights);
    logHeightStats("h1 assemble", h1, width, height);
    logHeightStats("ux grille DIC", displacement->dispX, displacement->gridWidth, displacement->gridHeight);
    logHeightStats("uy grille DIC", displacement->dispY, displacement->gridWidth, displacement->gridHeight);
    // h0 and h1 change together, so that they always have one size.
    commitHeightMaps(h0, h1, width, height);
    advanceHeightProgress(1);

    setStatus(stateText("Preparing data..."));
    QCoreApplication::processEvents();
    const bool hasResult = r >= 0 && r < static_cast<int>(results.size());
    // Without a result for this state, the current alignment is used.
    RigidRegistrationResult rigid = hasResult ? results[static_cast<size_t>(r)].rigid : current.rigid;
    // A zero shift is taken as never measured, and it is measured again from the full images when
    // the reference and deformed images are present.
    if (rigid.shiftX == 0.0f && rigid.shiftY == 0.0f && !referenceImage.full.isNull() && !deformedImages.empty()) {
        // A result index is not a mosaic's position once results outlive their mosaics.
        const int image = mosaic ? mosaicStateImageIndex.at(s) : s;
        QString error;
        if (image >= 0 && image < static_cast<int>(deformedImages.size()) && ensureDeformedGrayLoaded(image, error)) {
            // The outer nullopt means the wait ended without a result, and the inner one means
            // registration failed; either way the zero shift stays. A stop here is only acted on
            // at the next cancel check.
            const std::optional<std::optional<RigidRegistrationResult>> measured = runAsyncWithUI(
                [reference = referenceImage.full, deformed = deformedImages[static_cast<size_t>(image)].full] {
                    return registerImages(reference, deformed);
                },
                *loadCancelFlag, statusLabel, stateText("Recomputing global FFT alignment..."));
            if (measured && *measured) {
                rigid = **measured;
                // Written back so that later runs find a measured shift for this result.
                if (hasResult)
                    results[static_cast<size_t>(r)].rigid = rigid;
            }
        }
    }

    // The grid the displacements were computed on, as for strains: the controls' only where the field lies on it.
    QString refusal;
    // knownResultGrid gives the grid the field was computed on, or nullopt with its reason in
    // refusal.
    const std::optional<ResultGeometry> grid =
        knownResultGrid(hasResult ? results[static_cast<size_t>(r)].geometry : ResultGeometry(),
                        displacement->gridWidth, displacement->gridHeight, currentResultGeometry(), refusal);
    if (!grid)
        return skip(QStringLiteral("Out-of-plane displacement not computed for state %1:\n%2: %3")
                        .arg(s + 1)
                        .arg(hasResult ? resultBaseName(r) : heightStateBaseName(s), refusal));
    OutOfPlaneInputs inputs;
    inputs.geometry = *grid;
    // The intensity size comes from the grid geometry when it has one, otherwise from the
    // reference image; heightScale relates the height map's size to it on each axis.
    const QSize intensity = inputs.geometry.imageWidth > 0
                                ? QSize(inputs.geometry.imageWidth, inputs.geometry.imageHeight)
                                : referenceSize();
    inputs.scaleX = heightScale(width, intensity.width());
    inputs.scaleY = heightScale(height, intensity.height());
    inputs.h0 = h0;
    inputs.h1 = std::move(h1);
    inputs.ux = displacement->dispX;
    inputs.uy = displacement->dispY;
    inputs.gridWidth = displacement->gridWidth;
    inputs.gridHeight = displacement->gridHeight;
    inputs.heightWidth = width;
    inputs.heightHeight = height;
    inputs.shiftX = rigid.shiftX;
    inputs.shiftY = rigid.shiftY;
    // The placement and grid size are read here because inputs is moved into the task on the next
    // step.
    const HeightGridPlacement placement = heightGridPlacement(inputs.geometry, inputs.scaleX, inputs.scaleY);
    const int gridWidth = inputs.gridWidth, gridHeight = inputs.gridHeight;
    std::optional<GpuComputeResult> computed = runAsyncWithUI(
        [inputs = std::move(inputs)] { return computeOutOfPlane(inputs); }, *loadCancelFlag, statusLabel,
        stateText("Computing out-of-plane displacement..."));
    // No result means either a stop or a failure; the cancel flag tells which.
    if (!computed)
        return loadCancelFlag->load() ? OutOfPlaneStep::Cancelled
                                      : skip(QStringLiteral("Computation failed for state %1:\n%2")
                                                 .arg(s + 1)
                                                 .arg(QStringLiteral("Out of memory or error during the operation.")));
    if (!computed->success)
        return skip(QStringLiteral("Computation failed for state %1:\n%2")
                        .arg(s + 1)
                        .arg(QString::fromStdString(computed->result.error)));
    advanceHeightProgress(1);
    logHeightStats("h0 deforme", computed->result.deformedH0, width, height);
    logHeightStats("u_z", computed->result.uz, width, height);
    // fillHeightEntry takes uz out of the computed result and shows the map before the save
    // begins.
    fillHeightEntry(s, computed->result, width, height);

    // Without a project folder nothing is written, and the state ends as Done.
    if (!folder.isEmpty()) {
        setStatus(stateText("Saving..."));
        const QString path = folder + QLatin1Char('/') + heightStateBaseName(s) + QStringLiteral("_uz.tif");
        // The saved values are the cached ones, masked when a mask is active. Because no failure
        // pointer is passed, a write error shows its own message box.
        if (!saveHeightResult(path, heightResultCache[static_cast<size_t>(s)], gridWidth, gridHeight, placement)) {
            advanceHeightProgress(1);
            return OutOfPlaneStep::Unsaved;
        }
    }
    advanceHeightProgress(1);
    return OutOfPlaneStep::Done;
}

// States are numbered from 1 in the text. s=0 with h0 100×80 and h1 100×82 gives "Dimension
// mismatch for state 1: h₀ is 100×80 but h₁ is 100×82."
QString MainWidget::dimensionMismatchText(int s, int w0, int h0, int w1, int h1) {
    return QStringLiteral("Dimension mismatch for state %1:\nh\u2080 is %2\u00d7%3 but h\u2081 is %4\u00d7%5.\nHeight "
                          "fields must have identical dimensions.")
        .arg(s + 1)
        .arg(w0)
        .arg(h0)
        .arg(w1)
        .arg(h1);
}

}  // namespace tavro::gui
