// Opening a project: its file read and checked before anything changes, its
// inputs read in the background, its settings restored, its results found in
// the folder, and a summary of what could and could not be loaded.
#include "gui/mainwindow/main_widget.h"

#include "gui/mainwindow/input_rules.h"
#include "gui/mainwindow/mosaic_file_record.h"

#include "compute/kinematic_models.h"
#include "gui/foundation/elided_label.h"
#include "images/image_io.h"
#include "gui/foundation/message_boxes.h"
#include "gui/mainwindow/result_cache.h"
#include "gui/mainwindow/run_async.h"
#include "gui/mainwindow/stored_results.h"
#include "gui/style/switch_widget.h"

#include <QCheckBox>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

namespace tavro::gui {

namespace {

const QString kUnreadable = QStringLiteral(" (\u00e9chec de lecture, pas un chemin manquant)");

bool anyTiles(const QList<QStringList>& states) {
    return std::any_of(states.begin(), states.end(), [](const QStringList& state) { return !state.isEmpty(); });
}

// "- Incomplete results: state_2_ux.tif, ...", or nothing when every group found is whole.
QString incompleteResultsLine(const QStringList& files) {
    return files.isEmpty() ? QString() : QStringLiteral("\n- Incomplete results: ") + files.join(QStringLiteral(", "));
}

// "- Displacement results: 2/3" and the lines of the other kinds found.
QString restoredResultLines(int displacements, int of, int strains, int fractures, int heights) {
    QString text;
    if (displacements > 0)
        text += QStringLiteral("\n- Displacement results: %1/%2").arg(displacements).arg(of);
    if (strains > 0)
        text += QStringLiteral("\n- Strain results: %1").arg(strains);
    if (fractures > 0)
        text += QStringLiteral("\n- Fracture results: %1").arg(fractures);
    if (heights > 0)
        text += QStringLiteral("\n- Height results: %1").arg(heights);
    return text;
}

int countMissing(const QStringList& paths) {
    return static_cast<int>(std::count_if(paths.begin(), paths.end(),
                                          [](const QString& path) { return !QFileInfo::exists(path); }));
}

}  // namespace

void MainWidget::loadParametersFromFile(const QString& path) {
    std::optional<ProjectMessage> told;
    {
        const BusyScope busy(this, true);
        told = openProjectFile(path);
    }
    // Shown once the busy scope is over: under the box Stop is gone and the
    // controls are back, as they will be when it closes.
    if (told)
        showMessage(this, told->title, told->text);
}

std::optional<MainWidget::ProjectMessage> MainWidget::openProjectFile(const QString& path) {
    if (projectLoading)
        return std::nullopt;
    ProjectParameters parameters;
    QString error;
    ProjectReadFailure failure = ProjectReadFailure::None;
    // Refused before anything is reset: a bad file leaves the window and the
    // current project as they are.
    if (!readProjectParametersFile(path, ProjectReadDefaults(), parameters, error, failure)) {
        qWarning().noquote() << "[Project] Could not read" << path << ":" << error;
        return ProjectMessage{QStringLiteral("Loading"),
                              failure == ProjectReadFailure::Open
                                  ? QStringLiteral("Unable to open parameter file.")
                                  : QStringLiteral("Error reading JSON file: %1").arg(error)};
    }
    const QFileInfo file(path);
    const QString folder = file.absolutePath();
    const QString own = folder + QStringLiteral("/parameters.json");
    // Another file of the folder would become its parameters.json at the
    // first change: the folder's own file is not replaced unasked.
    const bool foreign = QFileInfo(own).absoluteFilePath() != file.absoluteFilePath();
    // Held while the question is open: the answer is about this folder's parameters.json.
    const ProjectFolder asked = ProjectFolder::hold(folder);
    if (foreign && QFileInfo::exists(own) &&
        askQuestion(this, QStringLiteral("Load project"),
                    QStringLiteral("This folder already holds a parameters.json. Opening %1 makes its parameters "
                                   "the project's, and parameters.json will be rewritten with them.\n\nOpen %1?")
                        .arg(file.fileName()),
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return std::nullopt;

    waitForResultWrites();
    projectLoading = true;
    autosaveSuppressed = true;
    loadCancelFlag->store(false);
    if (progressBar) {
        progressBar->setRange(0, 100);
        progressBar->setValue(0);
    }
    setStatus(QStringLiteral("Loading project..."));
    QCoreApplication::processEvents();
    if (stopButton)
        stopButton->setEnabled(true);

    resetAllData();
    if (!adoptProjectFolder(folder, asked)) {
        projectLoading = false;
        autosaveSuppressed = false;
        if (stopButton)
            stopButton->setEnabled(false);
        return std::nullopt;
    }
    door().removeLeftoverTemporaryFiles();
    // Adopting a folder enables the project's controls: nothing may start
    // from them while the load runs.
    setUiBusy(true);
    ProjectLoadReport report;
    report.clampedValues = parameters.outOfRangeChanges;
    const bool mosaicMode = parameters.mosaic && parameters.mosaic->enabled;
    if (!mosaicMode)
        restoreProjectInputs(parameters, report);
    if (!report.cancelled) {
        restoreProjectSettings(parameters);
        if (mosaicMode)
            restoreProjectMask(parameters, report);
        if (mosaicMode && !mosaicRefTilePaths.isEmpty())
            qDebug().noquote() << "[GUI] Mode mosaïque chargé:" << mosaicRefTilePaths.size() << "tuiles ref,"
                               << mosaicDefTilePaths.size() << "états déformés," << referenceTilePositions.size()
                               << "positions ref";
        if (parameters.mosaic)
            report.missingTiles = countMissing(parameters.mosaic->referenceTiles);
        if (parameters.mosaic)
            for (const QStringList& state : parameters.mosaic->deformedStates)
                report.missingTiles += countMissing(state);
        QStringList criterionMapsLeft;
        report.updatedCriteria = removeMapsOfUpdatedCriteria(parameters, criterionMapsLeft);
        restoreProjectResults(parameters, report);
        // Read back with the results, a map of the earlier formula would pass for the current one's.
        if (!criterionMapsLeft.isEmpty()) {
            for (const auto& [name, stored] : parameters.updatedCriteria)
                forgetKernelOfStrainsBeside(criterionMapsLeft, criterionSlug(QString::fromStdString(name)));
            updateComputeStrainsButton();
        }
        if (parameters.heightFields && !report.cancelled && !removeHeightMosaicsOfChangedFiles())
            report.cancelled = true;
        if (parameters.heightFields && !report.cancelled && report.resultsOfOtherReference.isEmpty()) {
            restoreHeightResults(report);
            if (report.heightResults > 0)
                report.heightsChangedSinceMaps = heightFilesChangedSinceMaps();
            // Maps read back are current unless their inputs changed after they were computed; an image or a
            // height file rewritten since changed the displacements or heights they were made from.
            if ((parameters.heightFields->resultsOutOfDate || !report.changedSinceResults.isEmpty() ||
                 !report.heightsChangedSinceMaps.isEmpty()) &&
                !outOfPlaneStale) {
                outOfPlaneStale = true;
                updateHeightTilesControls();
            }
        }
        // Without a height result to show, the chosen reference map is on show, as it was before the project closed.
        if (!report.cancelled && !heightResultShown && !referenceHeightPaths.isEmpty())
            showReferenceHeightPreview(referenceHeightPaths.front());
    }

    std::optional<ProjectMessage> summary;
    if (report.cancelled) {
        resetAllData();
        setStatus(QStringLiteral("Loading cancelled \u2014 nothing was loaded. The project on disk is unchanged."));
    } else {
        // The summary box stays up over the results: they are laid out and
        // fitted first, as they will be shown once it closes.
        QCoreApplication::processEvents();
        fitCurrentTabViews();
        summary = projectLoadSummary(report, mosaicMode);
        if (summary && !report.updatedCriteria.isEmpty())
            summary->text += QLatin1Char('\n') + report.updatedCriteria.join(QLatin1Char('\n'));
        for (const QString& name : parameters.droppedCriteria)
            if (summary)
                summary->text += QStringLiteral("\n- Criterion \"%1\" was left out: its maps would have been "
                                                "written over another map's files")
                                     .arg(name);
        // A reference tile shot again is every state's.
        report.changedSinceResults.removeDuplicates();
        if (summary && !report.changedSinceResults.isEmpty())
            summary->text += QStringLiteral("\n- Changed since their results were computed, results not shown: %1")
                                 .arg(report.changedSinceResults.join(QStringLiteral(", ")));
        if (summary && !report.heightsChangedSinceMaps.isEmpty())
            summary->text += QStringLiteral("\n- Changed since their out-of-plane maps were computed, maps out of "
                                            "date: %1")
                                 .arg(report.heightsChangedSinceMaps.join(QStringLiteral(", ")));
        if (summary && !report.resultsOfOtherReference.isEmpty() && !referenceChangedSinceResults())
            summary->text += QStringLiteral("\n- The results were computed against %1, %2: they are shown again "
                                            "when it is.")
                                 .arg(QFileInfo(report.resultsOfOtherReference).fileName(),
                                      referenceImage.path.isEmpty() && carriedReferencePath.isEmpty()
                                          ? QStringLiteral("and no reference is chosen")
                                          : QStringLiteral("not the reference chosen"));
        // A run stopped between two files of a group leaves the first alone.
        if (!report.incompleteResults.isEmpty()) {
            const QString note = QStringLiteral("Incomplete results: %1.")
                                     .arg(report.incompleteResults.join(QStringLiteral(", ")));
            qWarning().noquote() << "[Project]" << note;
            setStatus(statusLabel ? statusLabel->fullText() + QLatin1Char(' ') + note : note);
        }
        // The controls would bring such values into range without a word, and
        // the next save would keep them: said once, here.
        if (!parameters.outOfRangeKeys.isEmpty()) {
            const QString note = QStringLiteral("Out-of-range values brought into range: %1.")
                                     .arg(parameters.outOfRangeKeys.join(QStringLiteral(", ")));
            qWarning().noquote() << "[Project]" << note;
            setStatus(statusLabel ? statusLabel->fullText() + QLatin1Char(' ') + note : note);
        }
    }
    if (stopButton)
        stopButton->setEnabled(false);
    autosaveSuppressed = false;
    if (progressBar)
        progressBar->setValue(report.cancelled ? 0 : 100);
    const bool complete = report.missing.isEmpty() && report.missingTiles == 0 &&
                          report.loadedDeformed == report.listedDeformed;
    // After an incomplete load the file keeps what it held: the missing
    // inputs are carried, but nothing is written until the user changes
    // something. A folder that cannot be written is told in the summary, not
    // in a second box right after it.
    if (!report.cancelled && complete)
        if (const QString notSaved = saveOpenedProject(); !notSaved.isEmpty() && summary)
            summary->text += QStringLiteral("\n\n") + notSaved;
    QTimer::singleShot(100, this, [this] {
        projectLoading = false;
        if (mainTabs)
            emit mainTabs->currentChanged(mainTabs->currentIndex());
    });
    QTimer::singleShot(0, this, [this] { fitCurrentTabViews(); });
    return summary;
}

bool MainWidget::readImageForProject(const QString& path, LoadedImage& image, ProjectLoadReport& report) {
    std::optional<ImageLoadOutcome> outcome = runAsyncWithUI(
        [path] {
            ImageLoadOutcome loaded;
            loaded.ok = loadImage(path, loaded.image, loaded.error);
            return loaded;
        },
        *loadCancelFlag, static_cast<ElidedLabel*>(nullptr), QString());
    if (loadCancelFlag->load()) {
        report.cancelled = true;
        return false;
    }
    if (!outcome || !outcome->ok) {
        report.missing << path + kUnreadable;
        return false;
    }
    image = std::move(outcome->image);
    image.path = path;
    return true;
}

void MainWidget::restoreProjectInputs(const ProjectParameters& p, ProjectLoadReport& report) {
    resultsReferencePath = p.resultsReferenceImage.isEmpty() ? p.referenceImage : p.resultsReferenceImage;
    resultsReferenceStamp = p.resultsReferenceStamp;
    if (!p.referenceImage.isEmpty()) {
        if (!QFileInfo::exists(p.referenceImage)) {
            report.missing << p.referenceImage;
            carriedReferencePath = p.referenceImage;
        } else {
            setStatus(QStringLiteral("Loading reference image..."));
            if (progressBar)
                progressBar->setValue(5);
            LoadedImage loaded;
            if (readImageForProject(p.referenceImage, loaded, report)) {
                referenceImage = std::move(loaded);
                report.referenceLoaded = true;
                if (referencePathEdit)
                    referencePathEdit->setText(QFileInfo(p.referenceImage).fileName());
                if (clearReferenceButton)
                    clearReferenceButton->setEnabled(true);
                if (referenceView) {
                    referenceView->setImage(referenceImage.displayImage(), true);
                    referenceView->setRoiSelectionEnabled(true);
                }
                updateRoiSpinRanges(referenceSize());
                updateReferenceHistogram(referenceImage.full);
            } else if (!report.cancelled) {
                carriedReferencePath = p.referenceImage;
            }
            if (report.cancelled)
                return;
        }
    }

    report.listedDeformed = static_cast<int>(p.deformedImages.size());
    for (int i = 0; i < report.listedDeformed; ++i) {
        const QString& path = p.deformedImages[i];
        QCoreApplication::processEvents();
        if (loadCancelFlag->load()) {
            report.cancelled = true;
            return;
        }
        LoadedImage loaded;
        if (!QFileInfo::exists(path)) {
            report.missing << path;
            carriedDeformed.push_back({i, path, std::nullopt, QString(), std::nullopt, {}, {}});
            continue;
        }
        if (!readImageForProject(path, loaded, report)) {
            if (report.cancelled)
                return;
            carriedDeformed.push_back({i, path, std::nullopt, QString(), std::nullopt, {}, {}});
            continue;
        }
        appendDeformedImage(std::move(loaded));
        report.storedIndex.push_back(i);
        ++report.loadedDeformed;
        setStatus(QStringLiteral("Loading images... %1/%2").arg(report.loadedDeformed).arg(report.listedDeformed));
        if (progressBar)
            progressBar->setValue(10 + (40 * (i + 1)) / std::max(report.listedDeformed, 1));
    }
    for (CarriedDeformed& carried : carriedDeformed)
        for (std::size_t k = 0; k < report.storedIndex.size() && k < deformedImages.size(); ++k) {
            if (report.storedIndex[k] < carried.storedIndex)
                carried.loadedBefore.prepend(deformedImages[k].path);
            else
                carried.loadedAfter << deformedImages[k].path;
        }
    if (report.loadedDeformed > 0) {
        shownDeformedIndex = 0;
        if (deformedList) {
            const QSignalBlocker blocker(deformedList);
            deformedList->setCurrentRow(0);
        }
        showCurrentDeformedImage();
        if (deformedView)
            deformedView->fitToWindow();
    }
    updateDeformedList();
    restoreProjectMask(p, report);
}

// A mosaic project reaches here once its mosaics are shown.
void MainWidget::restoreProjectMask(const ProjectParameters& p, ProjectLoadReport& report) {
    if (!p.useMask)
        return;
    if (useMaskCheck) {
        const QSignalBlocker blocker(useMaskCheck);
        useMaskCheck->setChecked(*p.useMask);
    }
    if (maskFieldBlock)
        maskFieldBlock->setVisible(*p.useMask);
    if (p.maskImage.isEmpty())
        return;
    if (!QFileInfo::exists(p.maskImage)) {
        report.missing << p.maskImage;
        carriedMaskPath = p.maskImage;
        return;
    }
    setStatus(QStringLiteral("Loading mask image..."));
    if (progressBar)
        progressBar->setValue(52);
    const QString maskFile = p.maskImage;
    std::optional<PixelLoad> mask = runAsyncWithUI(
        [maskFile] {
            PixelLoad read;
            read.ok = readGrayImage(maskFile, read.image, read.error);
            return read;
        },
        *loadCancelFlag, static_cast<ElidedLabel*>(nullptr), QString());
    if (loadCancelFlag->load()) {
        report.cancelled = true;
        return;
    }
    if (!mask || !mask->ok || mask->image.isNull()) {
        report.missing << p.maskImage + kUnreadable;
        carriedMaskPath = p.maskImage;
        return;
    }
    if (const QSize expected = expectedProjectMaskSize(); !expected.isEmpty() && mask->image.size() != expected) {
        report.missing << p.maskImage + QStringLiteral(" (taille incorrecte)");
        return;
    }
    maskImage = std::move(mask->image);
    maskPath = p.maskImage;
    maskActive = *p.useMask;
    if (maskPathEdit) {
        maskPathEdit->setText(QFileInfo(maskPath).fileName());
        maskPathEdit->setToolTip(maskPath);
    }
    if (clearMaskButton)
        clearMaskButton->setEnabled(true);
    if (maskOverlayButton) {
        const QSignalBlocker blocker(maskOverlayButton);
        maskOverlayButton->setChecked(true);
        maskOverlayButton->setVisible(maskActive);
    }
    updateMaskOverlay();
}

// A mosaic's mask is checked against the size the project gives the mosaic,
// so that one of another size is refused before any assembly as after it.
QSize MainWidget::expectedProjectMaskSize() const {
    if (mosaicSwitch && mosaicSwitch->isChecked() && mosaicFinalSize && mosaicFinalSize->width() >= 1 &&
        mosaicFinalSize->height() >= 1)
        return *mosaicFinalSize;
    return referenceSize();
}

// Results of mosaic states were once named deformed_mosaic_state_N; a file
// already under the new name is never replaced. Only the names the states
// held now would have written are looked at, never a pattern. A file that
// could not be renamed goes into `failed`: its group is no longer whole under
// either name, so the state's result is not read back and the user must know
// why.
static int renameLegacyMosaicResults(const ProjectFolder& folder, int stateCount, const QStringList& slugs,
                                     QStringList& failed) {
    int renamed = 0;
    for (int state = 0; state < stateCount; ++state) {
        const QString base = DeformedStates::mosaicBaseName(state);
        const QString legacyBase = QStringLiteral("deformed_") + base;
        const QStringList current = resultFilesOf(base, slugs, ResultKinds::Correlation);
        const QStringList legacy = resultFilesOf(legacyBase, slugs, ResultKinds::Correlation);
        for (qsizetype i = 0; i < current.size() && i < legacy.size(); ++i) {
            QString error;
            if (folder.existingOwnFiles({legacy[i]}).isEmpty() || !folder.existingOwnFiles({current[i]}).isEmpty())
                continue;
            if (folder.renameFile(legacy[i], current[i], error)) {
                ++renamed;
            } else {
                qWarning().noquote() << "[Project]" << error;
                failed << QStringLiteral("%1 not renamed to %2: %3")
                              .arg(QFileInfo(legacy[i]).fileName(), QFileInfo(current[i]).fileName(), error);
            }
        }
    }
    if (renamed > 0)
        qDebug() << "[Project]" << renamed << "result file(s) recovered from the legacy mosaic naming";
    return renamed;
}

// State mosaics and tile pairs each keep their own results: those of the
// assembly not chosen wait aside, as they did before the project closed.
void MainWidget::restoreMosaicResults(const ProjectParameters& p, QStringList& incomplete) {
    // A state's result files are its own whether or not its mosaic is assembled now.
    deformedStates.adoptStoredResults([this](int state) {
        return !appliedProjectFolder.isEmpty() &&
               storedResultParts(door(), DeformedStates::mosaicBaseName(state)).displacements;
    });
    std::vector<ComputationResult> stateResults(static_cast<std::size_t>(deformedStates.resultCount()));
    for (ComputationResult& result : stateResults)
        result.display.rigidShiftUnknown = true;
    for (const ResultRangeEntry& entry : perTileMode ? p.otherAssemblyResultCache : p.resultCache) {
        const int r = deformedStates.resultIndex(entry.index);
        if (r >= 0 && static_cast<std::size_t>(r) < stateResults.size())
            applyResultCacheEntry(entry, stateResults[static_cast<std::size_t>(r)]);
    }
    // A result without an entry keeps the shift its files carry, shown or set aside alike.
    for (std::size_t r = 0; !appliedProjectFolder.isEmpty() && r < stateResults.size(); ++r)
        adoptStoredRigidShift(door(),
                              DeformedStates::mosaicBaseName(deformedStates.stateOfResult(static_cast<int>(r))),
                              stateResults[r]);
    std::vector<ComputationResult> tileResults;
    batchPairings.clear();
    if (p.mosaic)
        batchPairings.restore(p.mosaic->tileResultReferences, p.mosaic->tileResultTiles);
    if (!appliedProjectFolder.isEmpty())
        tileResults = restoreTileResults(perTileMode ? p.resultCache : p.otherAssemblyResultCache,
                                         perTileMode ? &incomplete : nullptr);
    else
        batchNames.clear();
    results = perTileMode ? std::move(tileResults) : std::move(stateResults);
    otherAssemblyResults = perTileMode ? std::move(stateResults) : std::move(tileResults);
}

void MainWidget::restoreProjectResults(const ProjectParameters& p, ProjectLoadReport& report) {
    // Cache entries name the file's rows; an image that did not load leaves
    // its entry with it, and every later image keeps its own.
    renameLegacyMosaicResults(door(), deformedStates.count(), criterionSlugs(), report.incompleteResults);
    const bool mosaicResults = mosaicSwitch && mosaicSwitch->isChecked();
    if (mosaicResults) {
        restoreMosaicResults(p, report.incompleteResults);
    } else {
        results.assign(deformedImages.size(), ComputationResult());
        for (ComputationResult& result : results)
            result.display.rigidShiftUnknown = true;
        for (const ResultRangeEntry& entry : p.resultCache) {
            const auto loaded = std::find(report.storedIndex.begin(), report.storedIndex.end(), entry.index);
            if (loaded != report.storedIndex.end()) {
                applyResultCacheEntry(entry, results[static_cast<std::size_t>(loaded - report.storedIndex.begin())]);
                continue;
            }
            for (CarriedDeformed& carried : carriedDeformed)
                if (carried.storedIndex == entry.index)
                    carried.cache = entry;
        }
    }
    if (appliedProjectFolder.isEmpty())
        return;
    // The tile pairs' results wait aside while the tiles are stitched: Per-Tile DIC chosen again shows them as
    // they are read now, so a pair shot again since is set aside with them.
    if (mosaicResults && !perTileMode && !batchNames.isEmpty()) {
        setAsideTileResultsOfChangedTiles();
        if (loadCancelFlag->load()) {
            report.cancelled = true;
            return;
        }
    }
    if (perTileMode && mosaicResults) {
        if (batchNames.isEmpty())
            return;
        report.changedSinceResults << setAsideTileResultsOfChangedTiles();
        if (loadCancelFlag->load()) {
            report.cancelled = true;
            return;
        }
        showRestoredBatchResults();
        // A result set aside is not shown: the count says what is.
        report.displacementResults = static_cast<int>(std::count_if(
            batchNames.begin(), batchNames.end(), [this](const QString& name) { return !batchPairings.changed(name); }));
        if (mainTabs && displacementsPage)
            mainTabs->setCurrentWidget(displacementsPage);
        return;
    }
    // Results of another reference wait for it, as they do when the reference is changed in the window.
    if (!mosaicResults && !resultsOfChosenReference()) {
        if (!p.resultCache.empty())
            report.resultsOfOtherReference = resultsReferencePath;
        if (!p.resultCache.empty() && referenceChangedSinceResults())
            report.changedSinceResults << QFileInfo(referenceImage.path).fileName();
        return;
    }
    if (!showStoredResults(report))
        return;
    // Strains on disk for every result are those of the restored settings.
    strainSettingsChanged = report.strainResults < report.displacementResults;
    updateComputeStrainsButton();
}

bool MainWidget::showStoredResults(ProjectLoadReport& report) {
    const int count = static_cast<int>(results.size());
    if (count == 0)
        return false;
    for (int i = 0; i < count; ++i) {
        setStatus(QStringLiteral("Loading results... %1/%2").arg(i + 1).arg(count));
        if (progressBar)
            progressBar->setValue(60 + (35 * (i + 1)) / count);
        // Only what can be read back is counted; the pixels are read when shown.
        const QString base = resultBaseName(i);
        if (resultImageChanged(i)) {
            report.changedSinceResults << changedInputsOfResult(i);
            continue;
        }
        const StoredResultParts parts = storedResultParts(door(), base);
        report.incompleteResults << parts.incomplete;
        if (parts.displacements)
            adoptStoredRigidShift(door(), base, results[static_cast<std::size_t>(i)]);
        report.displacementResults += parts.displacements ? 1 : 0;
        report.strainResults += parts.strains ? 1 : 0;
        report.fractureResults += parts.fracture ? 1 : 0;
    }
    if (report.displacementResults == 0)
        return false;
    // The first state is read now; the others when the user steps to them.
    shownResultIndex = 0;
    updateResultSlider();
    loadAndDisplayResult(0, true);
    if (loadCancelFlag->load()) {
        report.cancelled = true;
        return false;
    }
    setDisplacementsTabVisible(true);
    setStrainsTabVisible(true);
    setFractureTabVisible(report.fractureResults > 0);
    update3DMapsTabEnabled();
    if (mainTabs && displacementsPage)
        mainTabs->setCurrentWidget(displacementsPage);
    return true;
}

bool MainWidget::resultsOfChosenReference() const {
    if (heightMosaicMode() || resultsReferencePath.isEmpty())
        return true;
    // A reference the reopened project could not read is still the one chosen; a reference cleared leaves none,
    // and displacements measured against one are no motion against none.
    const QString chosen = referenceImage.path.isEmpty() ? carriedReferencePath : referenceImage.path;
    return !chosen.isEmpty() && sameFile(resultsReferencePath, chosen) && !referenceChangedSinceResults();
}

// A stamp missing on either side (an older project file, a reference not read) leaves the results as the name says.
bool MainWidget::referenceChangedSinceResults() const {
    return !heightMosaicMode() && !resultsReferenceStamp.isEmpty() && !referenceImage.contentStamp.isEmpty() &&
           !resultsReferencePath.isEmpty() && sameFile(resultsReferencePath, referenceImage.path) &&
           referenceImage.contentStamp != resultsReferenceStamp;
}

// A mosaic's result names the tiles shot again since it was assembled, an image's result its image.
QStringList MainWidget::changedInputsOfResult(int index) const {
    if (!(mosaicSwitch && mosaicSwitch->isChecked()))
        return {QFileInfo(deformedImages[static_cast<std::size_t>(index)].path).fileName()};
    const int state = deformedStates.stateOfResult(index);
    const std::optional<MosaicFileRecord> record =
        appliedProjectFolder.isEmpty() ? std::nullopt : readMosaicFileRecord(appliedProjectFolder);
    const MosaicConfiguration now = currentMosaicConfig();
    QStringList names;
    const QStringList tiles = now.referenceTiles + now.stateTiles.value(state);
    if (record)
        for (const QString& path : restampedTiles(record->config, now, tiles))
            names << QFileInfo(path).fileName();
    // Without the record to compare with, the state is all that can be named.
    return names.isEmpty() ? QStringList{QStringLiteral("mosaic_state_%1").arg(state + 1)} : names;
}

bool MainWidget::resultImageChanged(int index) const {
    if (batchGridActive())
        return index >= 0 && index < batchNames.size() && batchPairings.changed(batchNames[index]);
    if (index < 0 || static_cast<std::size_t>(index) >= results.size())
        return false;
    // A state's result against the tiles of the mosaic now shown for that state.
    if (mosaicSwitch && mosaicSwitch->isChecked()) {
        const auto mosaic = mosaicStateImageIndex.find(deformedStates.stateOfResult(index));
        if (perTileMode || mosaic == mosaicStateImageIndex.end() || mosaic->second < 0 ||
            static_cast<std::size_t>(mosaic->second) >= deformedImages.size())
            return false;
        const QByteArray& computed = results[static_cast<std::size_t>(index)].tilesStamp;
        const QByteArray& now = deformedImages[static_cast<std::size_t>(mosaic->second)].tilesStamp;
        return !computed.isEmpty() && !now.isEmpty() && computed != now;
    }
    if (static_cast<std::size_t>(index) >= deformedImages.size())
        return false;
    const QByteArray& computed = results[static_cast<std::size_t>(index)].inputStamp;
    const QByteArray& now = deformedImages[static_cast<std::size_t>(index)].contentStamp;
    return !computed.isEmpty() && !now.isEmpty() && computed != now;
}

// The tiles are read again to be stamped: a result kept in its place is shown, and out-of-plane maps are computed
// from it, as the measure of the pixels there now.
QStringList MainWidget::setAsideTileResultsOfChangedTiles() {
    QStringList changed;
    const BatchResultIndex& grid = batchResultIndex;
    // Each file is read once, however many pairs it is part of, and off the window's thread: a large project's
    // tiles take a while. A load stopped meanwhile is cancelled as a whole.
    if (!stampMosaicTiles(*loadCancelFlag))
        return changed;
    const auto stampOf = [this](const QString& path) { return mosaicTileStamps.stampOf(path); };
    const std::vector<ComputationResult>& tileResults = perTileMode ? results : otherAssemblyResults;
    for (int s = 0; s < grid.stateCount && s < mosaicDefTilePaths.size(); ++s)
        for (int t = 0; t < grid.tilesPerState && t < mosaicDefTilePaths[s].size() && t < mosaicRefTilePaths.size();
             ++t) {
            const qsizetype at = static_cast<qsizetype>(s) * grid.tilesPerState + t;
            const int r = at < grid.table.size() ? grid.table[at] : -1;
            if (r < 0 || static_cast<std::size_t>(r) >= tileResults.size() || r >= batchNames.size() ||
                tileResults[static_cast<std::size_t>(r)].inputStamp.isEmpty())
                continue;
            const QByteArray reference = stampOf(mosaicRefTilePaths[t]);
            const QByteArray deformed = stampOf(mosaicDefTilePaths[s][t]);
            const QByteArray& computed = tileResults[static_cast<std::size_t>(r)].inputStamp;
            // A tile that cannot be read is reported as missing, not as changed.
            if (reference.isEmpty() || deformed.isEmpty() || reference + deformed == computed)
                continue;
            batchPairings.markChanged(batchNames[r]);
            // The summary names the tile that changed: the reference tile stands for all its states' pairs.
            const QString name = QFileInfo(computed.startsWith(reference) ? mosaicDefTilePaths[s][t]
                                                                          : mosaicRefTilePaths[t])
                                     .fileName();
            if (!changed.contains(name))
                changed << name;
        }
    if (!changed.isEmpty())
        tileNameIndex(batchResultIndex, batchNames, batchPairings);
    return changed;
}

// Strains or out-of-plane maps computed from them would be shown, and written, as the chosen reference's.
bool MainWidget::refuseResultsOfOtherReference(const QString& title) {
    if (resultsOfChosenReference())
        return false;
    const QString name = QFileInfo(resultsReferencePath).fileName();
    if (referenceChangedSinceResults())
        sayRefusal(title, QStringLiteral("The displacements were computed against %1 as it was before it changed: "
                                         "nothing is computed from them.\n\nCompute the displacements again.")
                              .arg(name));
    else if (referenceImage.path.isEmpty() && carriedReferencePath.isEmpty())
        sayRefusal(title, QStringLiteral("The displacements were computed against %1, and no reference is chosen: "
                                         "nothing is computed from them.\n\nChoose %1 again.")
                              .arg(name));
    else
        sayRefusal(title, QStringLiteral("The displacements were computed against %1, not the reference chosen: "
                                         "nothing is computed from them for it.\n\nChoose %1 again, or compute the "
                                         "displacements against this reference.")
                              .arg(name));
    return true;
}

// The results held were made against one reference file; put back, it makes
// them valid again, and they are found as a reopened project finds them.
void MainWidget::showResultsOfRestoredReference(const QString& path) {
    if (heightMosaicMode() || appliedProjectFolder.isEmpty() || resultsReferencePath.isEmpty())
        return;
    const QFileInfo chosen(path), computed(resultsReferencePath);
    if (chosen.canonicalFilePath().isEmpty() || chosen.canonicalFilePath() != computed.canonicalFilePath() ||
        referenceChangedSinceResults())
        return;
    // The reading steps through the status and bar as a reopening does; once shown, the load of the reference
    // they follow is what they tell, with what came back.
    const QString told = statusLabel ? statusLabel->fullText() : QString();
    const int progress = progressBar ? progressBar->value() : 0;
    ProjectLoadReport shown;
    const bool any = showStoredResults(shown);
    if (progressBar)
        progressBar->setValue(progress);
    setStatus(any ? QStringLiteral("%1 \u2014 %2 result(s) of this reference shown again")
                        .arg(told)
                        .arg(shown.displacementResults)
                  : told);
    if (!any)
        return;
    // The maps are shown again as they were; whether they are stale is not for them to say.
    const bool stale = outOfPlaneStale;
    restoreHeightResults(shown);
    outOfPlaneStale = stale;
}

QString MainWidget::parametersLine(const QStringList& clampedValues) {
    if (clampedValues.isEmpty())
        return QStringLiteral("- Computation parameters: OK");
    // The controls hold the values kept, and the next save writes them: each is named with the value it replaced.
    return QStringLiteral("- Computation parameters: %1 value(s) out of range, brought into range:\n    %2")
        .arg(clampedValues.size())
        .arg(clampedValues.join(QStringLiteral("\n    ")));
}

MainWidget::ProjectMessage MainWidget::projectLoadSummary(const ProjectLoadReport& r, bool mosaicMode) {
    if (mosaicMode) {
        const int referenceTiles = static_cast<int>(mosaicRefTilePaths.size());
        const int states = static_cast<int>(mosaicDefTilePaths.size());
        int tiles = 0;
        for (const QStringList& state : mosaicDefTilePaths)
            tiles += static_cast<int>(state.size());
        if (referenceTiles > 0 && anyTiles(mosaicDefTilePaths) && r.missingTiles == 0 && r.missing.isEmpty()) {
            setStatus(QStringLiteral("Mosaic project loaded: %1 ref tiles, %2 deformed states")
                          .arg(referenceTiles)
                          .arg(states));
            // Per-tile results are counted by tile pair, the others by state.
            return {QStringLiteral("Loading successful"),
                    QStringLiteral("Mosaic project loaded successfully!\n\n- Reference tiles: %1\n- Deformed "
                                   "states: %2\n- Total deformed tiles: %3\n")
                            .arg(referenceTiles)
                            .arg(states)
                            .arg(tiles) +
                        parametersLine(r.clampedValues) +
                        restoredResultLines(r.displacementResults, perTileMode ? tiles : states, r.strainResults,
                                            r.fractureResults, r.heightResults) +
                        incompleteResultsLine(r.incompleteResults)};
        }
        QString text = QStringLiteral("Mosaic project partially loaded:\n\n");
        if (referenceTiles == 0)
            text += QStringLiteral("- Missing reference tiles\n");
        if (!anyTiles(mosaicDefTilePaths))
            text += QStringLiteral("- Missing deformed states\n");
        if (r.missingTiles > 0)
            text += QStringLiteral("- %1 tile file(s) not found; they stay listed in the project file\n")
                        .arg(r.missingTiles);
        for (const QString& missing : r.missing)
            text += QStringLiteral("- ") + QFileInfo(missing).fileName() + QLatin1Char('\n');
        if (r.displacementResults > 0)
            text += QStringLiteral("\n%1 computation result(s) loaded.").arg(r.displacementResults);
        text += incompleteResultsLine(r.incompleteResults);
        setStatus(QStringLiteral("Mosaic project partially loaded"));
        return {QStringLiteral("Incomplete loading"), text};
    }
    if (r.missing.isEmpty() && r.loadedDeformed == r.listedDeformed) {
        QString text = QStringLiteral("Project loaded successfully!\n\n- Reference image: OK\n- Deformed images: "
                                      "%1\n")
                           .arg(r.loadedDeformed) +
                       parametersLine(r.clampedValues) +
                       restoredResultLines(r.displacementResults, r.loadedDeformed, r.strainResults,
                                           r.fractureResults, r.heightResults) +
                       incompleteResultsLine(r.incompleteResults);
        if (r.displacementResults == 0 && r.strainResults == 0 && r.fractureResults == 0 && r.heightResults == 0)
            setStatus(QStringLiteral("Project loaded successfully."));
        else
            setStatus(QStringLiteral("Project loaded with %1 result(s)%2%3.")
                          .arg(r.displacementResults)
                          .arg(r.fractureResults > 0 ? QStringLiteral(", %1 fracture").arg(r.fractureResults)
                                                     : QString())
                          .arg(r.heightResults > 0 ? QStringLiteral(", %1 3D map(s)").arg(r.heightResults)
                                                   : QString()));
        return {QStringLiteral("Loading successful"), text};
    }
    QString text = QStringLiteral("Some files could not be loaded:\n\n");
    if (!r.referenceLoaded)
        text += QStringLiteral("- Missing reference image\n");
    if (r.loadedDeformed < r.listedDeformed)
        text += QStringLiteral("- %1/%2 deformed image(s) loaded\n").arg(r.loadedDeformed).arg(r.listedDeformed);
    if (!r.missing.isEmpty()) {
        text += QStringLiteral("\nMissing files:\n");
        for (const QString& missing : r.missing)
            text += QStringLiteral("- ") + QFileInfo(missing).fileName() + QLatin1Char('\n');
    }
    if (r.displacementResults > 0)
        text += QStringLiteral("\n%1 computation result(s) loaded.").arg(r.displacementResults);
    text += incompleteResultsLine(r.incompleteResults);
    text += QStringLiteral("\n\nThe project file still lists the missing files; it is rewritten only when you "
                           "change the project.");
    setStatus(QStringLiteral("Project partially loaded: %1/%2 images, %3 results")
                  .arg(r.loadedDeformed)
                  .arg(r.listedDeformed)
                  .arg(r.displacementResults));
    return {QStringLiteral("Incomplete loading"), text};
}

}  // namespace tavro::gui
