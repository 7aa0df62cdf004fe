// The compute command and the run over the deformed images: the checks before
// a run, the deletion of old results once nothing can stop the run any more,
// one request per deformed image, and the end of the run.
#include "gui/mainwindow/main_widget.h"

#include "compute/compute_worker.h"
#include "compute/kinematic_models.h"
#include "compute/progress_text.h"
#include "core/gpu_common.h"
#include "core/gpu_discovery.h"
#include "gui/foundation/elided_label.h"
#include "gui/foundation/message_boxes.h"
#include "gui/foundation/scientific_double_spin_box.h"
#include "gui/mainwindow/panel_rules.h"
#include "gui/mainwindow/run_async.h"
#include "gui/style/switch_widget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QThreadPool>

#include <algorithm>
#include <utility>

namespace tavro::gui {

namespace {

const QString kDriverPage = QStringLiteral("https://www.nvidia.com/Download/index.aspx");

int spinValue(const QSpinBox* spin, int unset) { return spin ? spin->value() : unset; }

void makeOdd(QSpinBox* spin) {
    if (!spin)
        return;
    const QSignalBlocker blocker(spin);
    spin->setValue(oddWindowSize(spin->value(), spin->maximum()));
}

}  // namespace

void MainWidget::onCompute() {
    if (computationRunning || computeStartGuard || stitchingInProgress)
        return;
    const QScopedValueRollback guard(computeStartGuard, true);
    const bool wasEnabled = computeButton && computeButton->isEnabled();
    if (computeButton)
        computeButton->setEnabled(false);
    const auto restoreButton = qScopeGuard([this, wasEnabled] {
        if (computeButton && !computationRunning && !runInProgress && !stitchingInProgress)
            computeButton->setEnabled(wasEnabled);
    });

    if (const std::string unavailable = checkCudaAvailability(); !unavailable.empty()) {
        sayRefusal(QStringLiteral("NVIDIA GPU unavailable"),
                    QString::fromStdString(unavailable) + QStringLiteral("\n\n") + kDriverPage);
        return;
    }
    rememberedResultTab = mainTabs ? mainTabs->currentWidget() : nullptr;
    resultsShownBeforeRun = shownDisplacements && !shownDisplacements->dispX.empty();
    resultTabRestored = false;
    if (appliedProjectFolder.isEmpty()) {
        sayRefusal(QStringLiteral("Project folder"),
                   QStringLiteral("Please select a project folder before starting computation."));
        return;
    }
    if (refuseUnwritableProject())
        return;
    const bool mosaicMode = mosaicSwitch && mosaicSwitch->isChecked();
    if (mosaicMode && perTileMode) {
        startBatchFromCompute();
        return;
    }
    if (mosaicMode) {
        startMosaicCorrelation();
        return;
    }
    QStringList names;
    for (const LoadedImage& image : deformedImages)
        names << QFileInfo(image.path).completeBaseName();
    bool deleteOld = false;
    if (!namesFreeAndDeletionConfirmed(names, deleteOld))
        return;

    const BusyScope busy(this, true);
    showPreparingComputation();
    QCoreApplication::processEvents();
    correlateLoadedImages(names, deleteOld);
}

// The road of single images, also taken by mosaics once they are assembled.
void MainWidget::correlateLoadedImages(const QStringList& names, bool deleteOld) {
    if (!checkInputImagesLoaded())
        return;
    saveParametersToFile(appliedProjectFolder + QStringLiteral("/parameters.json"));
    makeOdd(windowSizeXSpin);
    makeOdd(windowSizeYSpin);
    for (const LoadedImage& image : deformedImages)
        if (refuseDeformedSize(image))
            return;
    // Nothing can stop the run now: only here do old results make way.
    if (deleteOld)
        deleteOldResults();
    runNames = names;
    resultsReferencePath = referenceImage.path;
    resultsReferenceStamp = referenceImage.contentStamp;
    startClassicRun();
}

// Everything is checked before old results are deleted, as for single images.
void MainWidget::startBatchFromCompute() {
    QString error;
    if (!validateMosaicTileCounts(error)) {
        sayRefusal(QStringLiteral("Batch Tile DIC"), error);
        return;
    }
    // Tiles of two states named alike would write over each other's results.
    bool deleteOld = false;
    if (!namesFreeAndDeletionConfirmed(batchQueueNames(), deleteOld)) {
        // No run is under way: a queue left filled would pass for one.
        batchQueue.clear();
        return;
    }
    const BusyScope busy(this, true);
    showPreparingComputation();
    QCoreApplication::processEvents();
    const bool roiSet = roiXSpin && roiYSpin && roiWidthSpin && roiHeightSpin && roiWidthSpin->value() > 0 &&
                        roiHeightSpin->value() > 0;
    batchRoi = roiSet ? QRect(roiXSpin->value(), roiYSpin->value(), roiWidthSpin->value(), roiHeightSpin->value())
                      : QRect();
    saveParametersToFile(appliedProjectFolder + QStringLiteral("/parameters.json"));
    makeOdd(windowSizeXSpin);
    makeOdd(windowSizeYSpin);
    if (deleteOld)
        deleteOldResults();
    startBatchRun();
}

bool MainWidget::workerAvailable() {
    if (worker)
        return true;
    runInProgress = false;
    setComputationRunning(false);
    sayRefusal(QStringLiteral("Computation"), QStringLiteral("Computation cannot start (worker unavailable)."));
    return false;
}

void MainWidget::postComputationRequest(ComputationRequest request, const QString& status) {
    if (progressBar) {
        progressBar->setRange(0, 100);
        progressBar->setValue(0);
    }
    setStatus(status);
    setComputationRunning(true);
    ComputeWorker* target = worker.data();
    QMetaObject::invokeMethod(
        target, [target, request = std::move(request)] { target->startComputation(request); }, Qt::QueuedConnection);
}

bool MainWidget::namesFreeAndDeletionConfirmed(const QStringList& names, bool& deleteOld) {
    return !refuseClashingResultNames(names) && confirmResultDeletion(deleteOld);
}

void MainWidget::showPreparingComputation() {
    if (progressBar) {
        progressBar->setRange(0, 100);
        progressBar->setValue(0);
    }
    setStatus(QStringLiteral("Preparing computation..."));
}

bool MainWidget::refuseClashingResultNames(const QStringList& names) {
    // Held from before the folder was chosen, or from an older project: refused here, before anything is deleted.
    if (const QStringList inside = inResultFolders(heldInputPaths()); !inside.isEmpty()) {
        QStringList shown;
        for (const QString& path : inside)
            shown << QFileInfo(path).fileName();
        sayRefusal(QStringLiteral("Input in a result folder"),
                   QStringLiteral("These inputs lie in the project's result folders, or stand under the name of a "
                                  "mosaic the program writes, where a run writes and deletes its results:\n%1\n\nMove them out of the result folders and add them again.")
                       .arg(shown.join(QLatin1Char('\n'))));
        return true;
    }
    const QStringList clashing = clashingResultNames(names);
    if (!clashing.isEmpty()) {
        const bool tiles = heightMosaicMode();
        sayRefusal(tiles ? QStringLiteral("Tiles") : QStringLiteral("Images"),
                   QStringLiteral("Several %1 are named alike and would write their results to the same "
                                  "files:\n%2\n\nRename them so that each has a name of its own.")
                       .arg(tiles ? QStringLiteral("tiles") : QStringLiteral("deformed images"),
                            clashing.join(QStringLiteral(", "))));
        return true;
    }
    constexpr int kShown = 8;
    const QStringList shared = sharedResultFiles(resultOwners());
    if (shared.isEmpty())
        return false;
    sayRefusal(QStringLiteral("Result files"),
               QStringLiteral("Some results of different inputs would be written to the same file, and each would "
                              "be shown for the other:\n%1%2\n\nRename one of each pair (an image, a tile or a "
                              "criterion) so that every file has one owner.")
                   .arg(shared.mid(0, kShown).join(QLatin1Char('\n')),
                        shared.size() > kShown ? QStringLiteral("\n… and %1 more").arg(shared.size() - kShown)
                                               : QString()));
    return true;
}

QList<ResultOwner> MainWidget::resultOwners() const { return resultOwners(criterionSlugs()); }

QStringList MainWidget::filesSharedWith(const ResultOwner& candidate) const {
    // Inputs named alike but for case are another refusal's: tiles so named in two states clash only in a per-tile
    // run, which refuses them when it starts.
    QList<ResultOwner> owners;
    for (const ResultOwner& owner : resultOwners())
        if (owner.label.compare(candidate.label, Qt::CaseInsensitive) != 0)
            owners.append(owner);
    owners.append(candidate);
    QStringList shared;
    for (const QString& line : sharedResultFiles(owners))
        if (line.section(QStringLiteral(": "), -1).split(QStringLiteral(", ")).contains(candidate.label))
            shared << line;
    return shared;
}

bool MainWidget::refuseSharedResultFiles(const QString& path, const ResultOwner& candidate) {
    const QStringList shared = filesSharedWith(candidate);
    if (shared.isEmpty())
        return false;
    constexpr int kShown = 8;
    showMessage(this, QStringLiteral("Result files"),
                QStringLiteral("%1 was not added: its results would be written to files another input writes, and "
                               "each would be shown for the other:\n%2%3\n\nRename it to add it.")
                    .arg(QDir::toNativeSeparators(path), shared.mid(0, kShown).join(QLatin1Char('\n')),
                         shared.size() > kShown ? QStringLiteral("\n\u2026 and %1 more").arg(shared.size() - kShown)
                                                : QString()));
    return true;
}

QList<ResultOwner> MainWidget::resultOwners(const QStringList& slugs) const {
    QList<ResultOwner> owners;
    if (!heightMosaicMode()) {
        for (std::size_t i = 0; i < deformedImages.size(); ++i) {
            const QString name = QFileInfo(deformedImages[i].path).completeBaseName();
            owners.append({QStringLiteral("the image %1").arg(name),
                           resultFilesOf(name, slugs, ResultKinds::Correlation) +
                               resultFilesOf(heightStateBaseName(static_cast<int>(i)), slugs, ResultKinds::Height)});
        }
        for (const CarriedDeformed& image : carriedDeformed) {
            const QString name = QFileInfo(image.path).completeBaseName();
            owners.append({QStringLiteral("the image %1").arg(name), resultFilesOf(name, slugs)});
        }
        return owners;
    }
    // Every tile of every state writes its own results in a per-tile run, and
    // every state its own in a stitched one: either assembly's files may stand.
    for (int state = 0; state < mosaicDefTilePaths.size(); ++state) {
        owners.append({QStringLiteral("state %1").arg(state + 1), DeformedStates::stateResultFiles(state, slugs)});
        for (const QString& tile : mosaicDefTilePaths[state]) {
            // Tiles named alike in two states share files only in a per-tile run, which refuses them itself.
            const QString name = QFileInfo(tile).completeBaseName();
            owners.append({QStringLiteral("the tile %1").arg(name), resultFilesOf(name, slugs)});
        }
    }
    return owners;
}

bool MainWidget::confirmResultDeletion(bool& deleteOld) {
    waitForResultWrites();
    door().removeLeftoverTemporaryFiles();
    deleteOld = !door().existingOwnFiles(projectResultRecord()).isEmpty();
    if (!deleteOld)
        return true;
    return askQuestion(this, QStringLiteral("Existing results"),
                       QStringLiteral("Results already exist in this project.\nDo you want to overwrite them?"),
                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No) == QMessageBox::Yes;
}

void MainWidget::deleteOldResults() {
    waitForResultWrites();
    if (statusLabel)
        statusLabel->setText(QStringLiteral("Deleting old results..."));
    QCoreApplication::processEvents();
    // Exactly the files the inputs held now write: a file of the user's, an
    // input kept in a result folder and a linked folder's contents stay.
    QStringList left;
    door().removeFiles(projectResultRecord(), {}, left);
    reportFilesLeft(QStringLiteral("Existing results"),
                    QStringLiteral("These old results were not deleted; the new ones cannot replace them:"), left);
    results.clear();
    otherAssemblyResults.clear();
    // The tiles named for results no longer have any: a grid over them would read nothing, or the next run's.
    // A per-tile run has just named its own queue.
    if (!perTileMode)
        forgetBatchNames();
    clearTiming();
    // The pages drew one of the results just deleted: until the run's first
    // result, or for good when it is stopped or fails, they would show its
    // maps and read-outs, and a range applied to all would hold for the new ones.
    clearCrackLineCache();
    emptyResultPages();
    for (QSlider* slider : {displacementSlider, strainSlider, fractureSlider})
        if (slider) {
            const QSignalBlocker blocker(slider);
            slider->setMaximum(0);
            slider->setValue(0);
            slider->setEnabled(false);
        }
    for (QPushButton* button : {displacementPrevButton, displacementNextButton})
        if (button)
            button->setEnabled(false);
    // Height/*_uz.tif went with the others: their maps must not be shown or saved again.
    forgetHeightResults();
    updateHeightTilesControls();
    // The project file must not go on listing the results just deleted.
    saveParametersToProject();
}

void MainWidget::startClassicRun() {
    runImageIndex = 0;
    shownResultIndex = 0;
    runInProgress = true;
    runStopRequested = false;
    resultWriteFailures.clear();
    runUnmeasured.clear();
    loadCancelFlag->store(false);
    results.clear();
    fractureMode = hasHeavisideTerm(currentComputationModeId()) || isNeuralModel(currentComputationModeId());
    if (!fractureMode)
        setFractureTabVisible(false);
    runImages = deformedImages;
    takeRunInputs();
    clearTiming();
    runTimer.start();
    if (statusLabel)
        statusLabel->setText(
            QStringLiteral("Computing %1 deformed image(s)...").arg(static_cast<int>(runImages.size())));
    computeNextImage();
}

// Every request of the run starts from this copy: a control changed while
// the run goes on reaches none of its later images or tiles.
void MainWidget::takeRunInputs() {
    runGeometry = currentResultGeometry();
    runRequest = buildComputationRequest(-1);
}

ResultGeometry MainWidget::currentResultGeometry() const {
    ResultGeometry g;
    const QSize reference = referenceSize();
    const QRect whole(QPoint(0, 0), reference);
    const QRect drawn = referenceView ? scaleRect(referenceView->roi(), referenceImage.displayScale()) : QRect();
    g.roi = drawn.isNull() ? whole : drawn.intersected(whole);
    g.stepX = spinValue(spacingXSpin, 8);
    g.stepY = spinValue(spacingYSpin, 8);
    g.windowSizeX = spinValue(windowSizeXSpin, 0);
    g.windowSizeY = spinValue(windowSizeYSpin, 0);
    g.marginX = std::max(spinValue(searchLeftSpin, 0), spinValue(searchRightSpin, 0));
    g.marginY = std::max(spinValue(searchUpSpin, 0), spinValue(searchDownSpin, 0));
    g.imageWidth = reference.width();
    g.imageHeight = reference.height();
    return g;
}

ComputationRequest MainWidget::buildComputationRequest(int index) const {
    const int model = currentComputationModeId();
    const bool neural = isNeuralModel(model);
    const bool heaviside = hasHeavisideTerm(model);
    ComputationRequest r;
    r.reference = referenceImage.full;
    if (index >= 0 && index < static_cast<int>(deformedImages.size()))
        r.deformed = deformedImages[static_cast<std::size_t>(index)].full;
    r.mask = maskImage;
    r.useMask = maskActive && !maskImage.isNull();
    r.roi = runGeometry.roi;
    PixelSearchParams& p = r.pixelSearch;
    p.windowSizeX = runGeometry.windowSizeX;
    p.windowSizeY = runGeometry.windowSizeY;
    p.stepX = neural ? 48 : runGeometry.stepX;
    p.stepY = neural ? 48 : runGeometry.stepY;
    p.searchUp = spinValue(searchUpSpin, 0);
    p.searchDown = spinValue(searchDownSpin, 0);
    p.searchLeft = spinValue(searchLeftSpin, 0);
    p.searchRight = spinValue(searchRightSpin, 0);
    p.maxU = std::max(p.searchUp, p.searchDown);
    p.maxV = std::max(p.searchLeft, p.searchRight);
    p.hierarchical = !neural;
    SubpixelParams& s = r.subpixel;
    s.maxIterations = spinValue(maxIterationsSpin, 35);
    s.convergenceTolerance = toleranceSpin ? static_cast<float>(toleranceSpin->value()) : 1e-6f;
    s.interpolation = interpolationCombo && interpolationCombo->currentIndex() >= 0
                          ? interpolationCombo->currentData().toInt()
                          : 0;
    s.affine = hasGradientTerms(model);
    s.heaviside = heaviside;
    s.enableTwinning = heaviside && twinningCheck && twinningCheck->isChecked();
    s.engineOption = 1;
    s.maxJumpInit = maxJumpInitSpin ? static_cast<float>(maxJumpInitSpin->value()) : 0.0f;
    s.enableNLC = nlcFilterCheck && nlcFilterCheck->isChecked();
    r.shapeFunctionName = shapeFunctionName(model);
    r.interpolationName = interpolationCombo ? interpolationCombo->currentText() : QString();
    r.computeStrains = false;
    r.heavisideEnabled = heaviside;
    r.enableQ4Projection = heaviside && q4ProjectionCheck && q4ProjectionCheck->isChecked();
    r.q4Passes = spinValue(q4PassesSpin, 5);
    r.q4JumpThreshold = q4ThresholdSpin ? static_cast<float>(q4ThresholdSpin->value()) : 0.5f;
    r.imageIndex = index + 1;
    r.imageCount = static_cast<int>(deformedImages.size());
    // A stitched run correlates one assembled mosaic per state, not the images the user added.
    if (mosaicSwitch && mosaicSwitch->isChecked())
        r.itemName = QStringLiteral("Mosaic");
    r.neuralCorrelation = neural;
    r.userStepX = runGeometry.stepX;
    r.userStepY = runGeometry.stepY;
    const int gpu = gpuDeviceCombo ? gpuDeviceCombo->currentData().toInt() : kNoGpuChoice;
    r.multiGpu = gpu == kAllGpusChoice;
    r.gpuDevice = gpu;
    return r;
}

void MainWidget::computeNextImage() {
    const int count = static_cast<int>(runImages.size());
    if (runStopRequested) {
        endRun(QStringLiteral("Computation cancelled."));
        return;
    }
    if (runImageIndex < count) {
        QString error;
        if (!ensureRunImageLoaded(runImageIndex, error)) {
            if (runStopRequested) {
                endRun(QStringLiteral("Computation cancelled."));
                return;
            }
            const QString text =
                QStringLiteral("Unable to reload deformed image %1: %2").arg(runImageIndex + 1).arg(error);
            endRun(text);
            showMessage(this, QStringLiteral("Computation"), text);
            return;
        }
        if (!workerAvailable())
            return;
        ComputationRequest request = runRequest;
        request.deformed = runImages[static_cast<std::size_t>(runImageIndex)].full;
        request.imageIndex = runImageIndex + 1;
        runImageStartMs = runTimer.elapsed();
        postComputationRequest(std::move(request),
                               QStringLiteral("Computing image %1/%2...").arg(runImageIndex + 1).arg(count));
        return;
    }
    runInProgress = false;
    setComputationRunning(false);
    releaseWorkerResources();
    releaseRunInputs();
    shownResultIndex = count - 1;
    updateResultSlider();
    clearTiming();
    if (statusLabel)
        statusLabel->setText(runOutcomeText(count, QStringLiteral("image(s)")) +
                             QStringLiteral(" | Total time: %1").arg(formatDuration(runTimer.elapsed())));
    // The project file records the rigid shifts, which the fields on disk
    // are measured after.
    saveParametersToProject();
    reportResultWriteFailures();
}

QString MainWidget::runOutcomeText(int count, const QString& noun) const {
    const int failed = static_cast<int>(runUnmeasured.size());
    if (failed == 0)
        return QStringLiteral("All computations completed: %1 %2 processed").arg(count).arg(noun);
    const QString names = runUnmeasured.join(QStringLiteral(", "));
    if (failed >= count)
        return count == 1 ? QStringLiteral("Computation failed: no point could be measured in %1").arg(names)
                          : QStringLiteral("Computation failed: no point could be measured in any of the %1 %2 (%3)")
                                .arg(count)
                                .arg(noun, names);
    return QStringLiteral("Computations completed: %1 of %2 %3 processed, %4 failed (no point could be measured in %5)")
        .arg(count - failed)
        .arg(count)
        .arg(noun)
        .arg(failed)
        .arg(names);
}

void MainWidget::releaseWorkerResources() {
    DeviceBufferPool::instance().releaseAll();
    if (ComputeWorker* target = worker.data())
        QMetaObject::invokeMethod(target, [target] { target->releaseAiSession(); }, Qt::QueuedConnection);
}

void MainWidget::endRun(const QString& status) {
    runInProgress = false;
    runStopRequested = false;
    batchIndex = 0;
    batchQueue.clear();
    if (progressBar)
        progressBar->setValue(0);
    if (statusLabel)
        statusLabel->setText(status);
    setComputationRunning(false);
    // A run that ends before its time has no time left to tell.
    clearTiming();
    releaseWorkerResources();
    releaseRunInputs();
    saveParametersToProject();
    reportResultWriteFailures();
}

void MainWidget::releaseRunInputs() {
    runImages.clear();
    runRequest = ComputationRequest();
}

QString MainWidget::withTotalTime(const QString& status) const {
    return status + QStringLiteral(" | Total time: %1").arg(formatDuration(runTimer.elapsed()));
}

// The timing line speaks of one finished task: it goes with that task's results.
void MainWidget::clearTiming() {
    if (timingLabel)
        timingLabel->clear();
}

void MainWidget::sayRefusal(const QString& title, const QString& text) {
    setStatus(text.simplified());
    showMessage(this, title, text);
}

// The rule of refuseDeformedSize seen from the other side: a reference of
// another size would leave every held image uncorrelatable.
bool MainWidget::refuseReferenceSize(const LoadedImage& image, const QString& path) {
    if (mosaicSwitch && mosaicSwitch->isChecked())
        return false;
    const QSize size = image.full.isNull() ? image.originalSize : image.full.size();
    for (const LoadedImage& held : deformedImages) {
        const QSize other = held.full.isNull() ? held.originalSize : held.full.size();
        if (other.isEmpty() || other == size)
            continue;
        sayRefusal(QStringLiteral("Images"),
                   QStringLiteral("All images must have the same size: %1 is %2\u00d7%3, the deformed image %4 "
                                  "%5\u00d7%6.\n\nThe reference was not changed.")
                       .arg(QFileInfo(path).fileName())
                       .arg(size.width())
                       .arg(size.height())
                       .arg(QFileInfo(held.path).fileName())
                       .arg(other.width())
                       .arg(other.height()));
        return true;
    }
    return false;
}

bool MainWidget::refuseDeformedSize(const LoadedImage& image) {
    const QSize reference = referenceSize();
    const QSize size = image.full.isNull() ? image.originalSize : image.full.size();
    if (reference.isEmpty() || size == reference)
        return false;
    sayRefusal(QStringLiteral("Images"), QStringLiteral("All images must have the same size: %1 is %2\u00d7%3, the "
                                                        "reference %4\u00d7%5.")
                                             .arg(QFileInfo(image.path).fileName())
                                             .arg(size.width())
                                             .arg(size.height())
                                             .arg(reference.width())
                                             .arg(reference.height()));
    return true;
}

bool MainWidget::inputsLocked() const {
    return busyCounter > 0 || runInProgress || computationRunning || stitchingInProgress;
}

void MainWidget::startResultFilesJob(ResultFilesJob job, std::weak_ptr<const PixelDisplacementResult> owner) {
    if (!resultWriters) {
        resultWriters = new QThreadPool(this);
        // Two files at a time keep the disk busy without taking the cores the
        // next correlation runs on.
        resultWriters->setMaxThreadCount(2);
    }
    ++pendingResultWrites;
    resultWriters->start([window = this, job = std::move(job), owner = std::move(owner)] {
        bool formerKept = false;
        const QStringList failures = saveCorrelationResultFiles(job, &formerKept);
        // The window waits for its writers before it goes, so it is there to
        // be posted to; Qt drops the call if it is gone before delivery.
        QMetaObject::invokeMethod(
            window, [window, failures, owner, formerKept] { window->onResultFilesWritten(failures, owner, formerKept); },
            Qt::QueuedConnection);
    });
}

void MainWidget::onResultFilesWritten(const QStringList& failures,
                                      const std::weak_ptr<const PixelDisplacementResult>& owner, bool formerKept) {
    pendingResultWrites = std::max(pendingResultWrites - 1, 0);
    for (const QString& failure : failures)
        qWarning().noquote() << "[GUI] Result file not written:" << failure;
    resultWriteFailures << failures;
    // Found by its record: the list may have been cleared, or reordered, while the files were written.
    bool kept = false;
    if (const std::shared_ptr<const PixelDisplacementResult> record = owner.lock())
        for (ComputationResult& result : results)
            if (result.displacements == record) {
                result.display.filesPending = false;
                result.display.formerFilesKept = formerKept;
                kept = kept || formerKept;
            }
    // The project file gets the rigid shift as soon as the files are on
    // disk, so a run that never ends keeps its ranges too; and at once that
    // the files under a result's names are not its own.
    if (failures.isEmpty() || kept)
        saveParametersToProject();
    reportResultWriteFailures();
}

void MainWidget::reportResultWriteFailures() {
    if (runInProgress || pendingResultWrites > 0 || resultWriteFailures.isEmpty())
        return;
    const QStringList failures = std::exchange(resultWriteFailures, {});
    sayResultFilesNotWritten(failures);
}

// Every file is named in the box: the files are those of several results,
// and one left out would pass for written.
QString MainWidget::sayResultFilesNotWritten(const QStringList& failures, const QString& title, const QString& kind) {
    const QString text = QStringLiteral("%1 %2 file(s) could not be written: %3")
                             .arg(QString::number(failures.size()), kind, failures.front());
    constexpr int kShown = 12;
    QStringList lines{text};
    lines << failures.mid(1, kShown - 1);
    if (failures.size() > kShown)
        lines << QStringLiteral("\u2026 and %1 more (see the log)").arg(failures.size() - kShown);
    setStatus(text);
    showMessage(this, title, lines.join(QLatin1Char('\n')));
    return text;
}

void MainWidget::waitForResultWrites() {
    if (resultWriters)
        resultWriters->waitForDone();
}

bool MainWidget::fullImageGridLayout(int gridWidth, int gridHeight, int& canvasWidth, int& canvasHeight,
                                     int& offsetX, int& offsetY) const {
    if (!saveFullImageCheck || !saveFullImageCheck->isChecked())
        return false;
    GridCanvas canvas;
    if (!tavro::gui::fullImageGridLayout(gridWidth, gridHeight, shownResultGeometry, canvas))
        return false;
    canvasWidth = canvas.width;
    canvasHeight = canvas.height;
    offsetX = canvas.offsetX;
    offsetY = canvas.offsetY;
    return true;
}

}  // namespace tavro::gui
