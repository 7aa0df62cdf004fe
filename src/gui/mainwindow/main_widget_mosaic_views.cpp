// Mosaic mode, assembly of the tiles into mosaics, and the mosaic views.
#include "gui/mainwindow/main_widget.h"
#include "gui/mainwindow/stored_results.h"
#include "gui/project/result_files.h"

#include "gui/foundation/elided_label.h"
#include "images/field_rendering.h"
#include "images/image_io.h"
#include "gui/foundation/message_boxes.h"
#include "gui/mainwindow/input_rules.h"
#include "gui/mainwindow/panel_rules.h"
#include "gui/mainwindow/run_async.h"
#include "gui/style/switch_widget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QtConcurrent>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace tavro::gui {

namespace {

bool mosaicModeOn(const Switch* mosaicSwitch) { return mosaicSwitch && mosaicSwitch->isChecked(); }

int spinValue(const QSpinBox* spin) { return spin ? spin->value() : 0; }

// Rows outside the list are ignored. The blocker keeps `setCurrentRow` from emitting the list's
// row-change signals, so code that moves the selection to match the views does not re-enter the
// handlers that changed the views.
void selectRowQuietly(QListWidget* list, int row) {
    if (!list || row < 0 || row >= list->count())
        return;
    const QSignalBlocker blocker(list);
    list->setCurrentRow(row);
}

// Pixels of `image` beyond `size` are dropped from the right and the bottom.
void cutToSize(QImage& image, const QSize& size) {
    if (!image.isNull() && (image.width() > size.width() || image.height() > size.height()))
        image = image.copy(0, 0, std::min(image.width(), size.width()), std::min(image.height(), size.height()));
}

// Grows the rectangle by a quarter of its width and height on each side, keeping its centre, so it
// becomes 1.5 times as wide and tall. It then multiplies or divides by `scale`, flooring the
// origin and ceiling the size. Example: (100,100,40,20) with scale 2, not dividing, becomes
// (90,95,60,30) and then QRect(180,190,120,60).
QRect widenedByQuarter(const QRectF& rect, double scale, bool divide) {
    const double left = rect.left() - rect.width() / 4.0;
    const double top = rect.top() - rect.height() / 4.0;
    const double width = rect.width() * 1.5;
    const double height = rect.height() * 1.5;
    const auto s = [&](double v) { return divide ? v / scale : v * scale; };
    return QRect(static_cast<int>(std::floor(s(left))), static_cast<int>(std::floor(s(top))),
                 static_cast<int>(std::ceil(s(width))), static_cast<int>(std::ceil(s(height))));
}

}  // namespace

void MainWidget::onMosaicModeToggled(bool checked) {
    // The question is asked only when data exists and no project is loading. Otherwise the switch
    // changes only the layout below.
    if (!projectLoading && hasAnyData()) {
        const QString mode = checked ? QStringLiteral("mosaic") : QStringLiteral("single image");
        // The project starts over in its folder without its inputs. Results named by state number would pass
        // for its new states', and those of its images and tiles for those of any new input of the same name,
        // which the window cannot tell from the old one: they go with the inputs, as a removed image's do.
        QStringList heldFiles = heldInputResultFiles(!checked);
        // The larger of the two counts is used, so a state known only to the images or only to the
        // state list still has its result files listed.
        const int states = std::max(deformedStates.count(), static_cast<int>(deformedImages.size()));
        for (int state = 0; state < states; ++state)
            heldFiles << DeformedStates::stateResultFiles(state, criterionSlugs());
        heldFiles = door().existingOwnFiles(heldFiles);
        // The file count in the question is taken after filtering against the project folder, so
        // it names only files that are found there.
        const QString deleting =
            heldFiles.isEmpty() ? QString()
                                : QStringLiteral(" and delete the %1 result file(s) computed so far").arg(heldFiles.size());
        const auto answer =
            askQuestion(this, QStringLiteral("Mode change"),
                        QStringLiteral("Data is present (images, results, project...).\nSwitching to %1 mode will "
                                       "reset your settings%2.\n\nDo you want to continue?")
                            .arg(mode, deleting),
                        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        // On refusal the switch is turned back with its signals blocked, so this slot does not run
        // again for the undo.
        if (answer != QMessageBox::Yes) {
            if (mosaicSwitch) {
                const QSignalBlocker blocker(mosaicSwitch);
                mosaicSwitch->setChecked(!checked);
            }
            return;
        }
        // The folder paths and the folder handle are taken before `resetAllData`. The files are
        // then removed through the held handle, and the folder is restored after the reset.
        const QString folder = projectFolderPath;
        const QString applied = appliedProjectFolder;
        const ProjectFolder held = door();
        resetAllData();
        // Result writes still under way are waited for before removal, so that deletion does not
        // race a write in flight.
        waitForResultWrites();
        QStringList left;
        // Files that cannot be removed collect in `left` and are reported once, after the folder
        // is restored.
        held.removeFiles(heldFiles, {}, left);
        // Only an applied folder is adopted again. The typed path is put back in every case.
        if (!applied.isEmpty())
            adoptProjectFolder(applied, held);
        projectFolderPath = folder;
        reportFilesLeft(QStringLiteral("Mode change"),
                        QStringLiteral("These result files of the former inputs could not be deleted:"), left);
    }
    // The page layout is applied whether or not the question was asked, so a toggle with no data
    // still swaps the pages.
    if (singleImagePage)
        singleImagePage->setVisible(!checked);
    for (QWidget* panel : {mosaicPage, alignMosaicBlock})
        if (panel)
            panel->setVisible(checked);
    if (checked) {
        // ROI selection stays off in mosaic mode until an assembly succeeds; `onStitchingFinished`
        // enables it again on the assembled mosaic.
        if (referenceView)
            referenceView->setRoiSelectionEnabled(false);
        setStatus(QStringLiteral("Mosaic Mode enabled"));
    } else {
        if (maskBlock)
            maskBlock->setVisible(true);
        if (referenceView)
            referenceView->setRoiSelectionEnabled(true);
        // Per-tile work exists only in mosaic mode: coming back starts from
        // Stitch & Correlate with every assembly control shown.
        perTileMode = false;
        // Both radios are blocked, since checking one may uncheck the other, and neither handler
        // may run for this forced choice.
        if (stitchAndCorrelateRadio) {
            const QSignalBlocker blocker(stitchAndCorrelateRadio);
            const QSignalBlocker perTile(perTileRadio);
            stitchAndCorrelateRadio->setChecked(true);
        }
        applyInputModeLayout();
        // The 3D maps tab state is updated only when no deformed image, height tile or shown
        // height value is left.
        const bool heightTiles = std::any_of(deformedHeightStates.begin(), deformedHeightStates.end(),
                                             [](const QStringList& state) { return !state.isEmpty(); });
        if (deformedImages.empty() && !heightTiles && shownHeightValues.empty())
            update3DMapsTabEnabled();
        setStatus(QStringLiteral("Mosaic Mode disabled"));
    }
    updateHeightModeHint();
}

void MainWidget::applyInputModeLayout() {
    // Per-tile mode counts only in mosaic mode: with the switch off, `perTileMode` is ignored and
    // every block is shown.
    const bool mosaic = mosaicModeOn(mosaicSwitch);
    const bool perTile = mosaic && perTileMode;
    if (singleImagePage)
        singleImagePage->setVisible(!mosaic);
    for (QWidget* panel : {mosaicPage, alignMosaicBlock})
        if (panel)
            panel->setVisible(mosaic);
    for (QWidget* block : {gridGeometryBlock, alignMosaicRow, maskBlock, roiBlock})
        if (block)
            block->setVisible(!perTile);
    // Per-tile work is done on tiles: the views show them, not the mosaics.
    if (perTile && !mosaicRefTilePaths.isEmpty()) {
        // Resetting the index makes `displayCurrentTilesInViews` clamp it to the first tile. It
        // also stops `previewTileAt` from skipping a row that matches a stale index.
        previewTileIndex = -1;
        displayCurrentTilesInViews();
    }
}

void MainWidget::onAlignMosaic() {
    // The checks run in order and only the first failing one is reported. `refuse` returns void,
    // which lets each check end the slot in one statement.
    const auto refuse = [this](const QString& title, const QString& text) { showMessage(this, title, text); };
    if (!mosaicModeOn(mosaicSwitch))
        return refuse(QStringLiteral("Mosaic mode required"),
                      QStringLiteral("This function is only available in mosaic mode."));
    if (mosaicRefTilePaths.isEmpty())
        return refuse(QStringLiteral("Missing tiles"), QStringLiteral("Please load reference tiles first."));
    if (appliedProjectFolder.isEmpty())
        return refuse(QStringLiteral("Project folder required"),
                      QStringLiteral("Please select a project folder first.\n\nMosaic assembly requires a project "
                                     "folder to save results."));
    if (stitchingInProgress)
        return refuse(QStringLiteral("Stitching in progress"),
                      QStringLiteral("An assembly is already in progress. Please wait."));
    // This check shows its own message, so the slot only returns.
    if (refuseMismatchedTileCounts())
        return;
    if (mosaicStatesWithTiles() == 0)
        return refuse(QStringLiteral("Missing tiles"), QStringLiteral("Please load deformed tiles for at least one state."));
    // Confirmation is asked only if an earlier assembly or result configuration is known and the
    // new configuration would replace a mosaic whose state has a computed result.
    if ((assembledMosaicConfig || resultsMosaicConfig) && assemblyTakesResults(currentMosaicConfig()) &&
        askQuestion(this, QStringLiteral("Confirmation"),
                    QStringLiteral("The mosaic settings have changed since the displacements were computed.\nThe "
                                   "results computed on the current mosaics will be deleted.\nContinue?"),
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    // Every check has passed; the assembly itself runs on the thread pool.
    beginMosaicAssembly();
}

bool MainWidget::stateResultComputed(int state) const {
    // Every assembled state has a place among the results; only a computed one holds a field, in memory or on disk.
    const int index = deformedStates.resultIndex(state);
    // In per-tile mode the mosaic results are kept in `otherAssemblyResults`, so the lookup reads
    // that list instead of `results`.
    const std::vector<ComputationResult>& stateResults = perTileMode ? otherAssemblyResults : results;
    if (index < 0)
        return false;
    // A result held in memory counts only if its x displacement field is non-empty. Otherwise the
    // `_ux` file in the displacements folder is looked for, and only when a project folder is
    // applied.
    if (index < static_cast<int>(stateResults.size())) {
        const ComputationResult& result = stateResults[static_cast<std::size_t>(index)];
        if (result.displacements && !result.displacements->dispX.empty())
            return true;
    }
    return !appliedProjectFolder.isEmpty() &&
           holdsResultFile(door(), kDisplacementsFolder, DeformedStates::mosaicBaseName(state), QStringLiteral("_ux"));
}

std::vector<bool> MainWidget::statesOfReplacedMosaics(const MosaicConfiguration& now) const {
    // The configuration of the mosaics on screen is preferred. The one the results were computed
    // on is the fallback.
    const std::optional<MosaicConfiguration>& was = assembledMosaicConfig ? assembledMosaicConfig : resultsMosaicConfig;
    // One flag per state, all false; `std::max` keeps a negative count from sizing the vector
    // hugely.
    std::vector<bool> replaced(static_cast<std::size_t>(std::max(0, deformedStates.count())), false);
    // Mosaics of an unknown assembly cannot be told apart from new ones: their results stay, as they always did.
    if (was)
        for (int state = 0; state < deformedStates.count(); ++state)
            replaced[static_cast<std::size_t>(state)] = !sameStateMosaic(*was, now, state) && stateResultComputed(state);
    return replaced;
}

bool MainWidget::assemblyTakesResults(const MosaicConfiguration& now) const {
    // True as soon as any state would lose results; used to decide whether to ask before
    // assembling.
    const std::vector<bool> replaced = statesOfReplacedMosaics(now);
    return std::find(replaced.begin(), replaced.end(), true) != replaced.end();
}

void MainWidget::forgetResultsOfReplacedMosaics(const MosaicConfiguration& now) {
    // The flags are worked out again here, against the configuration actually assembled, whose
    // scan order may have been updated by detection.
    const std::vector<bool> replaced = statesOfReplacedMosaics(now);
    if (std::find(replaced.begin(), replaced.end(), true) == replaced.end())
        return;
    forgetStateResultsWhere([&replaced](int state) { return replaced[static_cast<std::size_t>(state)]; });
}

bool MainWidget::refuseMismatchedTileCounts() {
    // States without tiles are skipped. Only the first mismatch is reported, for example a
    // reference of 9 tiles and a state of 6, and the assembly is refused.
    for (const QStringList& state : mosaicDefTilePaths) {
        if (state.isEmpty() || state.size() == mosaicRefTilePaths.size())
            continue;
        showMessage(this, QStringLiteral("Tile count mismatch"),
                    QStringLiteral("The deformed state has %1 tiles, but the reference has %2.\nThe number of "
                                   "tiles must be identical.")
                        .arg(state.size())
                        .arg(mosaicRefTilePaths.size()));
        return true;
    }
    return false;
}

int MainWidget::mosaicStatesWithTiles() const {
    // Counts states that have at least one tile path; empty placeholder states do not count.
    return static_cast<int>(std::count_if(mosaicDefTilePaths.begin(), mosaicDefTilePaths.end(),
                                          [](const QStringList& state) { return !state.isEmpty(); }));
}

MosaicConfiguration MainWidget::currentMosaicConfig(bool stamped) const {
    // A state added after the last one and still empty changes no mosaic.
    QList<QStringList> states = mosaicDefTilePaths;
    // Only trailing empty states are trimmed; empty states between filled ones stay so that state
    // indices keep their places. Example: [A, {}, B, {}, {}] becomes [A, {}, B].
    while (!states.isEmpty() && states.back().isEmpty())
        states.removeLast();
    // A missing control reads as 0, false or empty, except phase correlation, which counts as on
    // when its checkbox is absent.
    MosaicConfiguration config{spinValue(gridRowsSpin),
                               spinValue(gridColsSpin),
                               spinValue(overlapXSpin),
                               spinValue(overlapYSpin),
                               scanOrderCombo ? scanOrderCombo->currentData().toInt() : 0,
                               tileCrop,
                               nonRigidRefinementCheck && nonRigidRefinementCheck->isChecked(),
                               !phaseCorrelationCheck || phaseCorrelationCheck->isChecked(),
                               missingTilesCheck && missingTilesCheck->isChecked(),
                               missingPositionsEdit ? missingPositionsEdit->text() : QString(),
                               mosaicRefTilePaths,
                               states,
                               {}};
    if (!stamped)
        return config;
    // Stamps are added only when asked for, one per tile path of the reference and every state,
    // taken from the stamps already known.
    for (const QString& path : config.allTiles())
        config.tileStamps[path] = mosaicTileStamps.stampOf(path);
    return config;
}

void MainWidget::beginMosaicAssembly() {
    setUiBusy(true);
    // A fresh cancel flag for each run, shared with the job, so a stop request for an earlier run
    // cannot reach this one.
    stitchingInProgress = true;
    stitchingCancelFlag = std::make_shared<std::atomic<bool>>(false);
    setStatus(QStringLiteral("Assembling mosaics..."));
    // The assembly has no estimate of its own: a previous run's must not stand beside its bar.
    clearTiming();
    runTimer.start();
    if (progressBar) {
        progressBar->setRange(0, 100);
        progressBar->setValue(0);
    }
    if (stopButton)
        stopButton->setEnabled(true);

    // The job stamps the tiles on the pool: a first assembly reads every tile once more.
    MosaicAssemblyJob job;
    // The job takes an unstamped configuration and a copy of the known stamps. Stamping happens on
    // the pool, and `onStitchingFinished` writes the stamps into `pendingMosaicConfig`.
    job.config = currentMosaicConfig(false);
    job.stamps = mosaicTileStamps;
    // Records whether a correlation waits on this assembly, as set by the caller through
    // `correlateAfterAssembly`.
    job.forCorrelation = correlateAfterAssembly.has_value();
    pendingMosaicConfig = job.config;
    job.cancel = stitchingCancelFlag;

    // The task outlives nothing it does not own: the window may close while
    // it runs, so its effects reach the window only through queued calls
    // that look at the window again on the GUI thread.
    const QPointer<MainWidget> self(this);
    MosaicAssemblyCallbacks callbacks;
    // Progress and status texts are posted to the GUI thread as queued calls. Each call first
    // checks the guarded pointer, so a widget destroyed during the run is never touched.
    callbacks.stage = [self](int percent, const QString& text) {
        QMetaObject::invokeMethod(
            qApp,
            [self, percent, text] {
                if (!self)
                    return;
                if (self->progressBar)
                    self->progressBar->setValue(percent);
                self->setStatus(text);
            },
            Qt::QueuedConnection);
    };
    callbacks.status = [self](const QString& text) {
        QMetaObject::invokeMethod(
            qApp,
            [self, text] {
                if (self)
                    self->setStatus(text);
            },
            Qt::QueuedConnection);
    };
    // `job` and `callbacks` are captured by value; the task holds only copies and the shared
    // cancel flag.
    stitchWatcher->setFuture(QtConcurrent::run(QThreadPool::globalInstance(), [job, callbacks] {
        return assembleMosaics(job, callbacks);
    }));
}

void MainWidget::onStitchingFinished() {
    stitchingInProgress = false;
    // Taken now, so that no way out leaves a correlation pending for the next assembly.
    const std::optional<bool> correlation = std::exchange(correlateAfterAssembly, std::nullopt);
    if (stopButton)
        stopButton->setEnabled(false);
    StitchingResult result;
    // A future with no result is reported as a failed run with a generic message.
    if (stitchWatcher && stitchWatcher->future().resultCount() > 0)
        result = stitchWatcher->result();
    else
        result.errorMessage = QStringLiteral("Out of memory or error during the operation.");
    // Stamped before the tiles were read for the mosaics: a tile rewritten meanwhile leaves them stale, not current.
    mosaicTileStamps = std::move(result.tileStamps);
    if (pendingMosaicConfig) {
        MosaicConfiguration& assembled = *pendingMosaicConfig;
        for (const QString& path : assembled.allTiles())
            assembled.tileStamps[path] = mosaicTileStamps.lastRead(path);
    }
    // On cancel or error the progress bar is reset and the UI unlocked. The mosaics and results on
    // screen stay as they were.
    if (result.cancelled || !result.success) {
        if (result.cancelled) {
            setStatus(correlation ? QStringLiteral("Assembly cancelled.") : QStringLiteral("Assembly cancelled"));
        } else {
            showMessage(this, QStringLiteral("Stitching Error"), result.errorMessage);
            setStatus(QStringLiteral("Assembly error"));
        }
        if (progressBar)
            progressBar->setValue(0);
        setUiBusy(false);
        return;
    }
    if (progressBar)
        progressBar->setValue(100);
    if (!result.refinementInfo.isEmpty())
        showMessage(this, QStringLiteral("Non-rigid refinement"), result.refinementInfo);
    // The order the engine found is the one the mosaics were laid in.
    const bool detected = result.scanOrderAutoDetected && result.detectedScanOrder >= 0;
    // A detected order replaces the configured one in the pending configuration, so later
    // comparisons use the order the mosaics were laid in.
    if (detected && pendingMosaicConfig)
        pendingMosaicConfig->scanOrder = result.detectedScanOrder;
    // Results computed on the mosaics replaced go before the new mosaics take their states.
    if (pendingMosaicConfig)
        forgetResultsOfReplacedMosaics(*pendingMosaicConfig);
    adoptAssembledMosaics(result);

    // Read after `adoptAssembledMosaics`, so this is the common size every mosaic was cropped to.
    const QSize size = referenceImage.originalSize;
    QString status = QStringLiteral("Mosaics aligned (%1x%2 pixels, %3 state(s))")
                         .arg(size.width())
                         .arg(size.height())
                         .arg(result.deformedMosaics.size());
    if (detected) {
        const QString name = scanOrderName(result.detectedScanOrder);
        // An order the combo does not offer would leave it blank, and the
        // next assembly would quietly run in snake order.
        if (scanOrderCombo && result.detectedScanOrder < scanOrderCombo->count()) {
            const QSignalBlocker blocker(scanOrderCombo);
            scanOrderCombo->setCurrentIndex(result.detectedScanOrder);
        }
        // When a correlation follows, detection is only noted in the status bar, so no modal box
        // holds up the run.
        if (correlation)
            setStatus(QStringLiteral("Scan order \"%1\" automatically detected").arg(name));
        else
            showMessage(this, QStringLiteral("Scan order detected"),
                        QStringLiteral("Scan order \"%1\" was automatically detected.\n\nThe parameter has been "
                                       "updated in the interface.")
                            .arg(name));
        status += QStringLiteral(" [Scan: %1 (auto)]").arg(name);
    }
    // The placement note is added to the status line. A message, when there is one, also comes as
    // a warning box.
    const PlacementWarning placement = placementWarning(result);
    setMosaicStatusText(status + placement.status, withTotalTime(QString()));
    if (!placement.message.isEmpty())
        showWarning(this, QStringLiteral("Tiles not registered"), placement.message);
    mosaicFinalSize = size;
    // The ROI spin ranges follow the new mosaic size, and the ROI is cleared so that no rectangle
    // from the old mosaic is kept.
    setMosaicRoiBoxes(size);
    if (referenceView) {
        referenceView->clearRoi();
        referenceView->setRoiSelectionEnabled(true);
    }
    // Known before the files are written, which record it.
    assembledMosaicConfig = pendingMosaicConfig;
    // Results computed from now on belong to the assembled mosaics, so the configuration of
    // earlier results no longer applies.
    resultsMosaicConfig.reset();
    saveMosaicsToProject(true);
    if (!correlation) {
        setUiBusy(false);
        return;
    }
    QSize tile;
    // Diagnostic output only, written when the first reference tile's size can be read.
    if (!mosaicRefTilePaths.isEmpty() && probeImageSize(mosaicRefTilePaths.front(), tile)) {
        qDebug().noquote() << "[GUI] Tile dimensions:" << QStringLiteral("%1x%2").arg(tile.width()).arg(tile.height());
        qDebug().noquote() << "[GUI] Stored positions:" << referenceTilePositions.size() << "tiles";
    }
    const bool phaseCorrelation = !phaseCorrelationCheck || phaseCorrelationCheck->isChecked();
    setStatus(QStringLiteral("%1 deformed mosaic(s) assembled successfully! ").arg(deformedImages.size()) +
              (phaseCorrelation ? QStringLiteral("(Phase correlation enabled) ") : QString()) +
              QStringLiteral("Starting correlation..."));
    // Lets the status text be painted before the correlation starts.
    QCoreApplication::processEvents();
    // The busy state stays with the run, or ends with the scope when a check refuses it.
    const BusyScope busy(this, true);
    correlateLoadedImages(mosaicDeformedNames, *correlation);
}

void MainWidget::adoptAssembledMosaics(StitchingResult& result) {
    // The engine's positions are kept: reference tiles, the flat deformed list, and below a list
    // per state.
    mosaicRefinementSummary = result.statusText;
    referenceTilePositions = result.referencePositions;
    deformedTilePositions = result.deformedPositions;
    // Kept by state, so that a state without tiles shifts no other state's placement.
    deformedTilePositionsStates.clear();
    // Each result entry goes to the state named in `stateIndices`, or to its own index when no
    // state index is given. Example: indices [0, 2] grow the list to three, with state 1 left
    // empty.
    for (int i = 0; i < result.statePositions.size(); ++i) {
        const int state = i < result.stateIndices.size() ? static_cast<int>(result.stateIndices[i]) : i;
        while (deformedTilePositionsStates.size() <= state)
            deformedTilePositionsStates.append(QList<stitching::TilePosition>());
        deformedTilePositionsStates[state] = result.statePositions[i];
    }

    // The common size is the smallest width and height over all mosaics. Example: reference
    // 2000x1500 and a state of 1990x1510 give 1990x1500, and every mosaic is cut to it.
    QSize common = result.referenceMosaic.size();
    for (const QImage& mosaic : result.deformedMosaics)
        common = common.boundedTo(mosaic.size());
    if (result.referenceMosaic.size() != common)
        qDebug().noquote() << "[GUI] Cropping all mosaics to common size:"
                           << QStringLiteral("%1x%2").arg(common.width()).arg(common.height());
    cutToSize(result.referenceMosaic, common);
    for (QImage& mosaic : result.deformedMosaics)
        cutToSize(mosaic, common);

    // This call clears the deformed images, names and state map, so the loop below builds them
    // from empty.
    showReferenceMosaicAlone(result.referenceMosaic);
    for (int i = 0; i < result.deformedMosaics.size(); ++i) {
        const int state = i < result.stateIndices.size() ? static_cast<int>(result.stateIndices[i]) : i;
        deformedImages.push_back(loadedMosaic(result.deformedMosaics[i]));
        // Each state image carries a stamp of the tiles it was built from, taken from the pending
        // configuration.
        if (pendingMosaicConfig)
            deformedImages.back().tilesStamp = mosaicTilesStamp(*pendingMosaicConfig, state);
        // Names are one-based, while `mosaicStateImageIndex` maps the zero-based state to its
        // position in `deformedImages`.
        mosaicDeformedNames << QStringLiteral("mosaic_state_%1").arg(state + 1);
        mosaicStateImageIndex[state] = i;
    }
    adoptMosaicResults();
    if (!deformedImages.empty()) {
        showDeformedForCurrentState();
        updateDeformedList();
    }
    // Fitting is deferred to the next event loop turn, after the views have taken their new images
    // and layout.
    QTimer::singleShot(0, this, [this] {
        for (ImageViewWidget* view : {referenceView, deformedView})
            if (view)
                view->fitToWindow();
    });
}

// The new reference mosaic in its view; the state mosaics that went with the
// old one are dropped, for the caller to put the new ones in.
void MainWidget::showReferenceMosaicAlone(QImage mosaic) {
    // `enlargedTileIndex` is reset because the reference view now shows the whole mosaic, not a
    // tile.
    referenceImage = loadedMosaic(std::move(mosaic));
    // The view draws the mosaic now: no tile is enlarged, or the read-outs would read one.
    enlargedTileIndex = -1;
    if (referenceView)
        referenceView->setImage(referenceImage.displayImage(), false);
    updateReferenceHistogram(referenceImage.displayImage());
    deformedImages.clear();
    mosaicDeformedNames.clear();
    mosaicStateImageIndex.clear();
}

void MainWidget::setMosaicRoiBoxes(const QSize& size) {
    // The ranges are set first, so that the empty rectangle synced next is checked against the new
    // size.
    updateRoiSpinRanges(size);
    syncRoiSpinBoxes(QRect(), size);
}

bool MainWidget::showTilePreview(int row) {
    // Returns false when the row or view is missing or the tile cannot be read, so the caller can
    // fall back to the click handler.
    if (row < 0 || row >= mosaicRefTilePaths.size() || !referenceView)
        return false;
    QImage tile;
    QString error;
    if (!readDecimatedImage(mosaicRefTilePaths[row], tile, error))
        return false;
    referenceView->setImage(tile, true);
    updateReferenceHistogram(tile);
    // The deformed tile is found by matching index in the current state. If it is missing or
    // unreadable, the deformed view keeps what it showed, and the preview still counts as shown.
    const int matching = findMatchingDefTileIndex(row);
    const QStringList& state = currentMosaicDefTiles();
    QImage deformedTile;
    if (matching >= 0 && matching < state.size() && deformedView &&
        readDecimatedImage(state[matching], deformedTile, error)) {
        deformedView->setImage(deformedTile, true);
        updateDeformedHistogram(deformedTile);
    }
    return true;
}

void MainWidget::previewTileAt(int row) {
    // Only in per-tile mode. A row equal to the one already previewed is skipped, so repeated
    // slider values do not reload the tile.
    if (!perTileMode || !mosaicRefTileList || row < 0 || row >= mosaicRefTileList->count() ||
        row == previewTileIndex)
        return;
    previewTileIndex = row;
    // With tiles shown one by one, or a tile enlarged, the tile is drawn directly and the row
    // selected without signals. Otherwise the click handler does the work.
    if ((showsIndividualTiles() || enlargedTileIndex >= 0) && showTilePreview(row))
        selectRowQuietly(mosaicRefTileList, row);
    else
        onMosaicRefTileClicked(mosaicRefTileList->item(row), true);
    updateCurrentTileName();
}

void MainWidget::displayAssembledMosaicsInViews() {
    // Without an assembled reference mosaic nothing changes.
    if (referenceImage.displayImage().isNull())
        return;
    if (referenceView) {
        referenceView->hideTileHighlight();
        referenceView->setImage(referenceImage.displayImage(), false);
    }
    updateReferenceHistogram(referenceImage.displayImage());
    // A state without an assembled mosaic, or with a stale index, leaves the deformed view as it
    // was after the reference is shown.
    const auto found = mosaicStateImageIndex.find(currentMosaicDefState);
    if (found == mosaicStateImageIndex.end() || found->second < 0 ||
        found->second >= static_cast<int>(deformedImages.size()))
        return;
    const LoadedImage& mosaic = deformedImages[static_cast<std::size_t>(found->second)];
    // A mosaic with neither an original nor a display size counts as empty and is not shown.
    if (mosaic.originalSize.isEmpty() && mosaic.displayImage().size().isEmpty())
        return;
    if (deformedView) {
        deformedView->hideTileHighlight();
        deformedView->setImage(mosaic.displayImage(), false);
    }
    updateDeformedHistogram(mosaic.displayImage());
}

void MainWidget::displayCurrentTilesInViews() {
    const auto show = [](const QStringList& tiles, int index, ImageViewWidget* view, QListWidget* list,
                         const std::function<void(const QImage&)>& histogram) {
        // An empty list shows nothing, not the tile of the list shown before.
        if (tiles.isEmpty()) {
            if (view)
                view->setImage(QImage(), false);
            histogram(QImage());
            return;
        }
        // The shared preview index is clamped to each list: -1 shows the first tile, and 12 with
        // nine tiles shows the last.
        const int row = std::clamp(index, 0, static_cast<int>(tiles.size()) - 1);
        LoadedImage tile;
        QString error;
        // An unreadable tile leaves its view, histogram and list selection unchanged.
        if (!loadImage(tiles[row], tile, error))
            return;
        if (view) {
            view->hideTileHighlight();
            view->setImage(tile.displayImage(), false);
        }
        histogram(tile.displayImage());
        selectRowQuietly(list, row);
    };
    show(mosaicRefTilePaths, previewTileIndex, referenceView, mosaicRefTileList,
         [this](const QImage& image) { updateReferenceHistogram(image); });
    // The deformed side is drawn only for a valid current state, using the same index as the
    // reference tile.
    if (currentMosaicDefState >= 0 && currentMosaicDefState < mosaicDefTilePaths.size())
        show(mosaicDefTilePaths[currentMosaicDefState], previewTileIndex, deformedView, mosaicDefTileList,
             [this](const QImage& image) { updateDeformedHistogram(image); });
}

void MainWidget::clearMosaicViews() {
    for (ImageViewWidget* view : {uxView, uyView, strainView, fractureView})
        if (view)
            view->setImage(QImage(), false);
    // The current result and the shown displacements are replaced with empty ones. Pending fit
    // requests are dropped so that no later fit applies to a field already gone.
    current = ComputationResult();
    shownDisplacements = emptyPixelDisplacementResult();
    fitDisplacementViewsRequested = false;
    fitStrainViewRequested = false;
    // Nor may the ranges, histograms and readings of the field taken away stay under the empty views.
    clearDisplacementHoverTexts();
    resetStrainHoverText();
    resetFractureHoverText();
    updateResultRangeControls();
    updateStrainRangeLabel();
    updateFractureRangeControls();
}

void MainWidget::updateTileNavigator(TileNavigator& navigator, int index, int count, const QString& name) {
    if (!navigator.container)
        return;
    // The navigator is hidden outside per-tile mode and when there is no tile.
    if (!perTileMode || count < 1) {
        navigator.container->hide();
        return;
    }
    navigator.container->show();
    if (navigator.slider) {
        // The slider is set with signals blocked, so moving it here does not trigger a tile
        // change. With one tile, the slider and both buttons are disabled.
        const QSignalBlocker blocker(navigator.slider);
        navigator.slider->setMaximum(count - 1);
        navigator.slider->setValue(index);
        navigator.slider->setEnabled(count >= 2);
    }
    if (navigator.prevButton)
        navigator.prevButton->setEnabled(index >= 1);
    if (navigator.nextButton)
        navigator.nextButton->setEnabled(index < count - 1);
    if (navigator.label)
        navigator.label->setText(stateStepText(QStringLiteral("Tile"), index, count, name));
}

ImageViewWidget::DetailTile MainWidget::buildDetailTile(const QString& path, const QSize& displayedSize,
                                                        const QRectF& sceneRect, double zoom) const {
    // Only TIFF and BMP files are read region by region. Any other format, or an empty input,
    // gives an empty tile and the view keeps its image.
    if (path.isEmpty() || displayedSize.isEmpty() || sceneRect.isEmpty())
        return {};
    const QString lower = path.toLower();
    const bool tiff = lower.endsWith(QLatin1String(".tif")) || lower.endsWith(QLatin1String(".tiff"));
    if (!tiff && !lower.endsWith(QLatin1String(".bmp")))
        return {};
    QSize full;
    if (!probeImageSize(path, full) || full.isEmpty())
        return {};
    // Ratio of full-resolution to displayed width. At 1.0001 or below, the displayed image already
    // has full detail and nothing is built.
    const double ratio = static_cast<double>(full.width()) / displayedSize.width();
    if (ratio <= 1.0001)
        return {};
    // The visible scene area, widened by a quarter on each side, is scaled into full-resolution
    // pixels and clipped to the image.
    const QRect region = widenedByQuarter(sceneRect, ratio, false) & QRect(QPoint(0, 0), full);
    if (region.isEmpty())
        return {};
    // The sampling step keeps only the detail the zoom can show. Example: full width 8000 over
    // displayed 2000 gives a ratio of 4; at zoom 2 every second pixel is read, and at zoom 8 the
    // step floors to 1.
    const int step = std::max(1, static_cast<int>(std::floor(ratio / zoom)));
    QImage image;
    QString error;
    const bool read =
        tiff ? readTiffGray(path, region, step, image, error) : readBmpGray(path, region, step, image, error);
    if (!read || image.isNull())
        return {};
    ImageViewWidget::DetailTile tile;
    tile.image = image;
    // The region read is mapped back into scene coordinates by dividing by the ratio, so the tile
    // lies over the part of the image it replaces.
    tile.sceneRect = QRectF(region.x() / ratio, region.y() / ratio, region.width() / ratio, region.height() / ratio);
    return tile;
}

ImageViewWidget::DetailTile MainWidget::buildGridDetailTile(const std::vector<float>& values, int gridWidth,
                                                            int gridHeight, double displayScale,
                                                            const QPoint& paddingOffset, float minValue,
                                                            float maxValue, const QRectF& sceneRect,
                                                            double) const {
    // A display scale of 0.999 or more means the grid is already shown at full detail. The
    // trailing zoom argument is not used.
    if (values.empty() || gridWidth < 1 || gridHeight < 1 || sceneRect.isEmpty() || displayScale >= 0.999)
        return {};
    // Scene coordinates are divided by the display scale to give grid cells, then clipped to the
    // grid plus its padding offset.
    const QRect region =
        widenedByQuarter(sceneRect, displayScale, true) &
        QRect(0, 0, gridWidth + paddingOffset.x(), gridHeight + paddingOffset.y());
    // At most 8192 by 8192, about 67 million pixels, are rendered for one detail tile; a larger
    // region gives none.
    constexpr qint64 kMaxPixels = 8192ll * 8192ll;
    if (region.isEmpty() || static_cast<qint64>(region.width()) * region.height() > kMaxPixels)
        return {};
    QImage image =
        fieldToColorImageInRect(values, gridWidth, gridHeight, region, paddingOffset, minValue, maxValue, 0);
    if (image.isNull())
        return {};
    ImageViewWidget::DetailTile tile;
    tile.image = std::move(image);
    // The rendered region is mapped back into scene coordinates by multiplying by the display
    // scale.
    tile.sceneRect = QRectF(region.x() * displayScale, region.y() * displayScale, region.width() * displayScale,
                            region.height() * displayScale);
    return tile;
}

}  // namespace tavro::gui
