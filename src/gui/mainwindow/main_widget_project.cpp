// The project folder and its parameters.json: values move between the
// window's controls and the project model, which owns the file format.
#include "gui/mainwindow/main_widget.h"

#include "gui/mainwindow/input_rules.h"
#include "gui/mainwindow/mosaic_file_record.h"

#include "gui/foundation/contrast_histogram_widget.h"
#include "gui/foundation/elided_label.h"
#include "images/image_io.h"
#include "gui/foundation/message_boxes.h"
#include "gui/foundation/scientific_double_spin_box.h"
#include "gui/mainwindow/result_cache.h"
#include "gui/mainwindow/result_page_parts.h"
#include "gui/project/folder_write_check.h"
#include "gui/project/result_files.h"
#include "gui/style/switch_widget.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <numeric>
#include <cmath>

namespace tavro::gui {

namespace {

// Far beyond any series of height states a project can hold.
constexpr int kMaxHeightStateIndex = 100000;

// Ranges of states that are not listed (yet) are kept and written back:
// opening a project never loses a cached result. Only keys no state could
// ever have are dropped.
std::vector<HeightRangeEntry> keptHeightRanges(const std::vector<HeightRangeEntry>& cache) {
    std::vector<HeightRangeEntry> kept;
    for (const HeightRangeEntry& entry : cache) {
        if (entry.index < 0 || entry.index > kMaxHeightStateIndex) {
            qWarning().noquote() << "[Project] Height cache entry" << entry.index << "ignored";
            continue;
        }
        kept.push_back(entry);
    }
    return kept;
}

const QString kOrganisation = QStringLiteral("Quillmar");
const QString kApplication = QStringLiteral("Tavro2D");
const QString kLastProjectKey = QStringLiteral("lastProjectFolder");
const QString kParametersFile = QStringLiteral("parameters.json");
const QString kOverwritten = QStringLiteral("Project overwritten - ready to restart");
// Which file, and why: a size limit or a read-only file is no unwritable folder.
const QString kNotSaved = QStringLiteral("Changes are not saved: %1 cannot be written (%2).");

std::function<void(const QString&, int)>& projectLogMover() {
    static std::function<void(const QString&, int)> mover;
    return mover;
}

enum class ExistingProjectChoice { Load, Overwrite, Cancel };

ExistingProjectChoice askExistingProject(QWidget* parent, const QString& text) {
    QMessageBox box(parent);
    box.setWindowTitle(QStringLiteral("Existing project detected"));
    box.setText(text);
    box.setInformativeText(QStringLiteral("What would you like to do?"));
    box.setIcon(QMessageBox::Question);
    QAbstractButton* load = box.addButton(QStringLiteral("Load project"), QMessageBox::AcceptRole);
    QAbstractButton* overwrite = box.addButton(QStringLiteral("Overwrite"), QMessageBox::DestructiveRole);
    box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    runModalDialog(box);
    if (box.clickedButton() == load)
        return ExistingProjectChoice::Load;
    if (box.clickedButton() == overwrite)
        return ExistingProjectChoice::Overwrite;
    return ExistingProjectChoice::Cancel;
}

int spinValue(const QSpinBox* spin, int unset) { return spin ? spin->value() : unset; }
bool checked(const QAbstractButton* button) { return button && button->isChecked(); }

// Values restored or reset must not trigger autosaves or recomputations.
void setSpin(QSpinBox* spin, int value) {
    if (!spin)
        return;
    const QSignalBlocker blocker(spin);
    spin->setValue(value);
}

void setCheck(QAbstractButton* button, bool on) {
    if (!button)
        return;
    const QSignalBlocker blocker(button);
    button->setChecked(on);
}

// An index the combo does not have selects its first entry.
void setComboIndex(QComboBox* combo, int index) {
    if (!combo)
        return;
    const QSignalBlocker blocker(combo);
    combo->setCurrentIndex(index >= 0 && index < combo->count() ? index : 0);
}

// A range that is not finite would be written as null and read back as 0.
float finite(float value) { return std::isfinite(value) ? value : 0.0f; }

ProjectTilePosition toProject(const stitching::TilePosition& tile) {
    return {tile.row, tile.col, tile.tileIndex, tile.isPresent, tile.tx, tile.ty, tile.rotation, tile.bounds};
}

stitching::TilePosition fromProject(const ProjectTilePosition& tile) {
    stitching::TilePosition out;
    out.row = tile.row;
    out.col = tile.col;
    out.tileIndex = tile.tileIndex;
    out.isPresent = tile.isPresent;
    out.tx = tile.tx;
    out.ty = tile.ty;
    out.rotation = tile.rotation;
    if (tile.bounds)
        out.bounds = *tile.bounds;
    return out;
}

std::vector<ProjectTilePosition> toProject(const QList<stitching::TilePosition>& tiles) {
    std::vector<ProjectTilePosition> out;
    for (const stitching::TilePosition& tile : tiles)
        out.push_back(toProject(tile));
    return out;
}

QList<stitching::TilePosition> fromProject(const std::vector<ProjectTilePosition>& tiles) {
    QList<stitching::TilePosition> out;
    for (const ProjectTilePosition& tile : tiles)
        out << fromProject(tile);
    return out;
}

// Runs an action once, after the next mouse release has reached its widget.
class AfterMouseRelease : public QObject {
public:
    AfterMouseRelease(QObject* owner, std::function<void()> action) : QObject(owner), action_(std::move(action)) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonRelease && !done_) {
            done_ = true;
            qApp->removeEventFilter(this);
            QTimer::singleShot(0, parent(), [this] {
                action_();
                deleteLater();
            });
        }
        return false;
    }

private:
    std::function<void()> action_;
    bool done_ = false;
};

}  // namespace

void setProjectLogMover(std::function<void(const QString& folder, int folderDescriptor)> mover) {
    projectLogMover() = std::move(mover);
}

void MainWidget::saveParametersToProject() {
    if (autosaveSuppressed || appliedProjectFolder.isEmpty())
        return;
    saveParametersToFile(appliedProjectFolder + QLatin1Char('/') + kParametersFile);
    // Every change of the inputs is saved here: the height mosaics follow them.
    settleHeightMosaicFiles();
}

bool MainWidget::saveParametersToFile(const QString& path) {
    QString error;
    if (saveParametersQuietly(path, error))
        return true;
    // Every failed save is said, in a box and in the status line: a change
    // that is silently not saved is lost when the window closes.
    const QString text = QStringLiteral("Unable to create parameters file.\n\n") + error;
    if (QGuiApplication::mouseButtons() == Qt::NoButton) {
        showMessage(this, QStringLiteral("Save"), text);
        return false;
    }
    // Inside a press (a spin box's arrow) the box waits for the release: a
    // box shown at once would take the release, and the spin box would step
    // again, and fail again, each time the box is closed. The steps of one
    // held press get one box.
    if (!saveBoxAfterRelease) {
        saveBoxAfterRelease = true;
        qApp->installEventFilter(new AfterMouseRelease(this, [this, text] {
            saveBoxAfterRelease = false;
            showMessage(this, QStringLiteral("Save"), text);
        }));
    }
    return false;
}

bool MainWidget::saveParametersQuietly(const QString& path, QString& error) {
    // Every save goes into the folder held since it was chosen, whatever
    // stands at its path now.
    if (writeProjectParameters(door(), collectProjectParameters(), error))
        return true;
    qWarning().noquote() << "[Project] Could not write" << path << ":" << error;
    setStatus(kNotSaved.arg(path, error));
    return false;
}

QString MainWidget::saveOpenedProject() {
    if (autosaveSuppressed || appliedProjectFolder.isEmpty())
        return {};
    QString error;
    const QString path = appliedProjectFolder + QLatin1Char('/') + kParametersFile;
    if (saveParametersQuietly(path, error))
        return {};
    return kNotSaved.arg(path, error);
}

ProjectParameters MainWidget::collectProjectParameters() const {
    ProjectParameters p;
    const ProjectParameters fresh;
    const MosaicParameters freshMosaic;
    p.projectFolder = appliedProjectFolder;
    if (!referenceImage.displayImage().isNull())
        p.referenceImage = referenceImage.path;
    else
        p.referenceImage = carriedReferencePath;
    const bool mosaicMode = checked(mosaicSwitch);
    if (!mosaicMode)
        collectDeformedEntries(p);
    else
        collectMosaicResultEntries(p);
    // Named only while results are held: without any, no reference has results to wait for. With the reference
    // cleared it is named too, or the results reopened would pass for those of any reference chosen next.
    if (!mosaicMode && !p.resultCache.empty() && !resultsReferencePath.isEmpty() &&
        (p.referenceImage.isEmpty() || !sameFile(resultsReferencePath, p.referenceImage)))
        p.resultsReferenceImage = resultsReferencePath;
    if (!mosaicMode && !p.resultCache.empty())
        p.resultsReferenceStamp = resultsReferenceStamp;
    p.useMask = checked(useMaskCheck);
    p.maskImage = maskPath.isEmpty() ? carriedMaskPath : maskPath;
    const QRect roi = referenceView ? scaleRect(referenceView->roi(), referenceImage.displayScale()) : QRect();
    p.roi = roi.isNull() ? QRect(0, 0, 0, 0) : roi;
    p.windowSizeX = windowSettingsSaved ? savedWindowSettings[0] : spinValue(windowSizeXSpin, fresh.windowSizeX);
    p.windowSizeY = windowSettingsSaved ? savedWindowSettings[1] : spinValue(windowSizeYSpin, fresh.windowSizeY);
    p.stepX = windowSettingsSaved ? savedWindowSettings[2] : spinValue(spacingXSpin, fresh.stepX);
    p.stepY = windowSettingsSaved ? savedWindowSettings[3] : spinValue(spacingYSpin, fresh.stepY);
    p.searchUp = spinValue(searchUpSpin, fresh.searchUp);
    p.searchDown = spinValue(searchDownSpin, fresh.searchDown);
    p.searchLeft = spinValue(searchLeftSpin, fresh.searchLeft);
    p.searchRight = spinValue(searchRightSpin, fresh.searchRight);
    p.dofIndex = computationModeCombo ? std::max(computationModeCombo->currentIndex(), 0) : fresh.dofIndex;
    p.interpolationIndex =
        interpolationCombo ? std::max(interpolationCombo->currentIndex(), 0) : fresh.interpolationIndex;
    p.epsilon = toleranceSpin ? toleranceSpin->value() : fresh.epsilon;
    p.maxIterations = spinValue(maxIterationsSpin, fresh.maxIterations);
    p.fractureOpeningMin = std::isfinite(fractureOpeningMin) ? fractureOpeningMin : 0.0;
    p.fractureRidgeThickness = fractureRidgeThickness;
    p.enableTwinning = checked(twinningCheck);
    p.maxJumpAmplitude = spinValue(maxJumpInitSpin, fresh.maxJumpAmplitude);
    p.enableNLC = checked(nlcFilterCheck);
    p.saveFullImage = checked(saveFullImageCheck);
    p.strain = StrainParameters{derivativeKernels, smoothingKernels, selectedDerivativeKernel, selectedSmoothingKernel,
                                strainSettings.criteria};

    MosaicParameters mosaic;
    mosaic.enabled = mosaicMode;
    mosaic.batchTileMode = perTileMode;
    mosaic.gridRows = spinValue(gridRowsSpin, freshMosaic.gridRows);
    mosaic.gridCols = spinValue(gridColsSpin, freshMosaic.gridCols);
    mosaic.overlapX = spinValue(overlapXSpin, freshMosaic.overlapX);
    mosaic.overlapY = spinValue(overlapYSpin, freshMosaic.overlapY);
    mosaic.scanOrderIndex = scanOrderCombo ? std::max(scanOrderCombo->currentIndex(), 0) : freshMosaic.scanOrderIndex;
    mosaic.usePhaseCorrelation = checked(phaseCorrelationCheck);
    mosaic.allowMissingTiles = checked(missingTilesCheck);
    if (missingPositionsEdit)
        mosaic.missingTilePositions = missingPositionsEdit->text();
    mosaic.refineNonRigid = checked(nonRigidRefinementCheck);
    mosaic.tileCrop = tileCrop;
    mosaic.finalSize = mosaicFinalSize;
    mosaic.referenceTiles = mosaicRefTilePaths;
    mosaic.deformedStates = mosaicDefTilePaths;
    mosaic.refTilePositions = toProject(referenceTilePositions);
    mosaic.defTilePositions = toProject(deformedTilePositions);
    for (const auto& state : deformedTilePositionsStates)
        mosaic.defTilePositionsStates.push_back(toProject(state));
    // Only the pairs of results still held: a record outliving its result would pair a later one.
    for (const auto& [name, reference] : batchPairings.references())
        if (batchNames.contains(name))
            mosaic.tileResultReferences[name] = reference;
    for (const auto& [name, tile] : batchPairings.tiles())
        if (batchNames.contains(name))
            mosaic.tileResultTiles[name] = tile;
    p.mosaic = mosaic;

    HeightParameters heights;
    heights.referenceTiles = referenceHeightPaths;
    heights.deformedStates = deformedHeightStates;
    std::vector<HeightRangeEntry> heightRanges = heightResultRanges;
    if (!mosaicMode && !heights.deformedStates.isEmpty())
        writeCarriedHeights(heights.deformedStates.front(), heightRanges);
    heights.currentStateIndex = currentDeformedHeightState;
    // Outside the mosaics a map is numbered by its image, the files of the one height state: a map held only for a
    // later image is a map held all the same.
    const qsizetype heightStates = mosaicMode || heights.deformedStates.isEmpty()
                                       ? heights.deformedStates.size()
                                       : heights.deformedStates.front().size();
    heights.hasResult = std::any_of(heightRanges.begin(), heightRanges.end(),
                                    [&](const HeightRangeEntry& entry) { return entry.index < heightStates; });
    // A map the folder would not let go has no range held, and reopening reads it back all the same.
    const auto mapsInFolder = [this] {
        QStringList unlisted;
        return !door().existingOwnFiles(door().filesIn(kHeightFolder, unlisted)).isEmpty();
    };
    heights.resultsOutOfDate = outOfPlaneStale && (heights.hasResult || mapsInFolder());
    heights.saveFullImage = checked(heightSaveFullImageCheck);
    heights.tileMapReferences = heightPairings.references();
    heights.tileMapTiles = heightPairings.tiles();
    // A file gone from the lists makes no map: its stamp would only grow the file.
    for (const auto& [path, stamp] : heightInputStamps)
        if (heights.referenceTiles.contains(path) ||
            std::any_of(heights.deformedStates.begin(), heights.deformedStates.end(),
                        [&path](const QStringList& state) { return state.contains(path); }))
            heights.inputStamps[path] = stamp;
    p.heightFields = heights;

    const auto cached = [&](const HeightRangeEntry& entry) -> HeightRangeEntry {
        return {entry.index, finite(entry.minUz), finite(entry.maxUz), finite(entry.autoMin), finite(entry.autoMax),
                entry.manualUz, entry.tile};
    };
    for (const HeightRangeEntry& entry : heightRanges)
        p.heightCache.push_back(cached(entry));
    for (const HeightRangeEntry& entry : otherAssemblyHeightRanges)
        p.otherAssemblyHeightCache.push_back(cached(entry));
    return p;
}

std::vector<int> MainWidget::writtenDeformedOrder() const {
    // The loaded images in list order, with each entry that could not be read put back among the images it stood
    // between: a row number would hand its place, and the state number after it, to another image once the list
    // is edited.
    std::vector<int> order(deformedImages.size());
    std::iota(order.begin(), order.end(), 0);
    const auto placeOf = [&](const QString& path) -> std::optional<std::size_t> {
        for (std::size_t at = 0; at < order.size(); ++at)
            if (order[at] >= 0 && deformedImages[static_cast<std::size_t>(order[at])].path == path)
                return at;
        return std::nullopt;
    };
    for (std::size_t c = 0; c < carriedDeformed.size(); ++c) {
        const CarriedDeformed& carried = carriedDeformed[c];
        std::optional<std::size_t> at;
        for (const QString& path : carried.loadedAfter) {
            at = placeOf(path);
            if (at)
                break;
        }
        if (!at) {
            // After the image before it, and after the entries away already put there, which the file listed
            // first; with neither neighbour left, ahead of the images added since.
            std::size_t after = 0;
            for (const QString& path : carried.loadedBefore)
                if (const std::optional<std::size_t> before = placeOf(path)) {
                    after = *before + 1;
                    break;
                }
            while (after < order.size() && order[after] < 0)
                ++after;
            at = after;
        }
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(*at), -1 - static_cast<int>(c));
    }
    return order;
}

void MainWidget::collectDeformedEntries(ProjectParameters& p) const {
    // The result cache follows the written order.
    const std::vector<int> order = writtenDeformedOrder();
    for (std::size_t i = 0; i < order.size(); ++i) {
        std::optional<ResultRangeEntry> cache;
        if (const int row = order[i]; row >= 0) {
            p.deformedImages << deformedImages[static_cast<std::size_t>(row)].path;
            if (static_cast<std::size_t>(row) < results.size() && resultWorthAnEntry(results[static_cast<std::size_t>(row)]))
                cache = resultCacheEntry(0, results[static_cast<std::size_t>(row)]);
        } else {
            const CarriedDeformed& carried = carriedDeformed[static_cast<std::size_t>(-1 - row)];
            p.deformedImages << carried.path;
            cache = carried.cache;
        }
        if (!cache)
            continue;
        ResultRangeEntry entry = *cache;
        entry.index = static_cast<int>(i);
        p.resultCache.push_back(entry);
    }
}

void MainWidget::writeCarriedHeights(QStringList& files, std::vector<HeightRangeEntry>& ranges) const {
    if (carriedDeformed.empty())
        return;
    const std::vector<int> order = writtenDeformedOrder();
    const int live = static_cast<int>(deformedImages.size());
    std::vector<int> writtenRow(static_cast<std::size_t>(live));
    QStringList written;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (const int row = order[i]; row >= 0) {
            writtenRow[static_cast<std::size_t>(row)] = static_cast<int>(i);
            written << files.value(row);
        } else {
            written << carriedDeformed[static_cast<std::size_t>(-1 - row)].heightFile;
        }
    }
    // Files beyond the last image wait for images still to be added.
    written << files.mid(live);
    while (!written.isEmpty() && written.back().isEmpty())
        written.removeLast();
    files = written;
    std::vector<HeightRangeEntry> kept;
    for (HeightRangeEntry entry : ranges)
        if (entry.index >= 0 && entry.index < live) {
            entry.index = writtenRow[static_cast<std::size_t>(entry.index)];
            kept.push_back(entry);
        }
    for (std::size_t i = 0; i < order.size(); ++i)
        if (const int row = order[i]; row < 0)
            if (std::optional<HeightRangeEntry> entry = carriedDeformed[static_cast<std::size_t>(-1 - row)].heightRange) {
                entry->index = static_cast<int>(i);
                kept.push_back(*entry);
            }
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    ranges = std::move(kept);
}

void MainWidget::setCarriedHeightsAside() {
    if (carriedDeformed.empty() || deformedHeightStates.isEmpty())
        return;
    // The stored rows of the images that were read, in their order; a carried image's row holds its own file.
    const int listed = static_cast<int>(deformedImages.size() + carriedDeformed.size());
    const auto carriedAt = [this](int row) {
        return std::find_if(carriedDeformed.begin(), carriedDeformed.end(),
                            [row](const CarriedDeformed& c) { return c.storedIndex == row; });
    };
    std::vector<int> liveRow(static_cast<std::size_t>(listed), -1);
    for (int row = 0, next = 0; row < listed; ++row)
        if (carriedAt(row) == carriedDeformed.end())
            liveRow[static_cast<std::size_t>(row)] = next++;
    const QStringList stored = deformedHeightStates.front();
    QStringList live;
    for (int row = 0; row < stored.size(); ++row) {
        if (row >= listed)
            live << stored[row];
        else if (liveRow[static_cast<std::size_t>(row)] >= 0)
            live << stored[row];
        else
            carriedAt(row)->heightFile = stored[row];
    }
    deformedHeightStates.front() = live;
    std::vector<HeightRangeEntry> ranges;
    for (HeightRangeEntry entry : heightResultRanges) {
        if (entry.index < 0 || entry.index >= listed)
            continue;
        if (const int row = liveRow[static_cast<std::size_t>(entry.index)]; row >= 0) {
            entry.index = row;
            ranges.push_back(entry);
        } else {
            carriedAt(entry.index)->heightRange = entry;
        }
    }
    heightResultRanges = std::move(ranges);
}

// The state mosaics have no list of their own in the file: their result
// entries are numbered by state, which a state without tiles does not shift.
// Without them a reopened mosaic result would lose its rigid shift, which its
// files leave out.
// Per-tile results are numbered by their place in the whole queue, which the
// tile lists give again when the project reopens, whichever files are gone.
// The assembly not chosen keeps its results aside, and its entries with them.
void MainWidget::collectMosaicResultEntries(ProjectParameters& p) const {
    p.resultCache = mosaicResultEntries(perTileMode, results);
    p.otherAssemblyResultCache = mosaicResultEntries(!perTileMode, otherAssemblyResults);
}

std::vector<ResultRangeEntry> MainWidget::mosaicResultEntries(bool perTile,
                                                              const std::vector<ComputationResult>& held) const {
    const QStringList queue = perTile ? batchQueueNames() : QStringList();
    std::vector<ResultRangeEntry> entries;
    for (std::size_t i = 0; i < held.size(); ++i) {
        const int index = !perTile ? deformedStates.stateOfResult(static_cast<int>(i))
                          : i < static_cast<std::size_t>(batchNames.size())
                              ? static_cast<int>(queue.indexOf(batchNames[static_cast<int>(i)]))
                              : -1;
        if (index >= 0 && resultWorthAnEntry(held[i]))
            entries.push_back(resultCacheEntry(index, held[i]));
    }
    return entries;
}

void MainWidget::restoreProjectSettings(const ProjectParameters& p) {
    if (p.mosaic) {
        const MosaicParameters& mosaic = *p.mosaic;
        setCheck(mosaicSwitch, mosaic.enabled);
        setCheck(stitchAndCorrelateRadio, !mosaic.batchTileMode);
        setCheck(perTileRadio, mosaic.batchTileMode);
        perTileMode = mosaic.batchTileMode;
        setSpin(gridRowsSpin, mosaic.gridRows);
        setSpin(gridColsSpin, mosaic.gridCols);
        setSpin(overlapXSpin, mosaic.overlapX);
        setSpin(overlapYSpin, mosaic.overlapY);
        setComboIndex(scanOrderCombo, mosaic.scanOrderIndex);
        setCheck(phaseCorrelationCheck, mosaic.usePhaseCorrelation);
        setCheck(missingTilesCheck, mosaic.allowMissingTiles);
        if (missingPositionsEdit) {
            const QSignalBlocker blocker(missingPositionsEdit);
            missingPositionsEdit->setText(mosaic.missingTilePositions);
            // What the check box's own signal would have done.
            missingPositionsEdit->setEnabled(mosaic.allowMissingTiles);
        }
        setCheck(nonRigidRefinementCheck, mosaic.refineNonRigid);
        tileCrop = mosaic.tileCrop;
        mosaicFinalSize = mosaic.finalSize;
        mosaicRefTilePaths = mosaic.referenceTiles;
        mosaicDefTilePaths =
            mosaic.deformedStates.isEmpty() ? QList<QStringList>{QStringList()} : mosaic.deformedStates;
        referenceTilePositions = fromProject(mosaic.refTilePositions);
        deformedTilePositions = fromProject(mosaic.defTilePositions);
        QList<QList<stitching::TilePosition>> statePositions;
        for (const auto& state : mosaic.defTilePositionsStates)
            statePositions << fromProject(state);
        deformedTilePositionsStates = DeformedStates::entriesByState(statePositions, mosaicDefTilePaths);
        showRestoredMosaicLists();
        // The reset left the reference tiles shown: their button is the one lit.
        if (mosaicRefTilesBlock && !mosaicRefTilesBlock->isHidden())
            setCheck(mosaicReferenceTabButton, true);
        const int placed = static_cast<int>(
            std::count_if(referenceTilePositions.begin(), referenceTilePositions.end(),
                          [](const stitching::TilePosition& tile) { return tile.tileIndex >= 0; }));
        if (mosaic.enabled && !referenceTilePositions.isEmpty() && placed == mosaicRefTilePaths.size())
            reconstructMosaicsFromPositions();
        // Mosaics not shown again (a tile added since they were assembled has no
        // place yet) still have their record, and results left without mosaics
        // theirs: the next assembly takes the results whose mosaic it changes.
        if (!assembledMosaicConfig && !appliedProjectFolder.isEmpty()) {
            if (const std::optional<MosaicFileRecord> record = readMosaicFileRecord(appliedProjectFolder))
                resultsMosaicConfig = record->config;
            else
                resultsMosaicConfig = readMosaicResultsRecord(appliedProjectFolder);
        }
        // Without mosaics to show, the views show the first tile of each side,
        // as choosing those tiles by hand would (per-tile mode shows its tiles
        // with the layout below).
        if (mosaic.enabled && !perTileMode && showsIndividualTiles()) {
            previewTileIndex = -1;
            enlargedTileIndex = -1;
            displayCurrentTilesInViews();
        }
    }
    // The switch and the radio buttons were set without their signals.
    applyInputModeLayout();
    updateHeightModeHint();
    // (0, 0, 0, 0) in the file is no region: the whole image.
    const QRect roi = p.roi.isEmpty() ? QRect() : p.roi;
    updateRoiSpinRanges(referenceSize());
    if (referenceView && !roi.isNull() && !referenceImage.displayImage().isNull())
        referenceView->setRoi(unscaleRect(roi, referenceImage.displayScale()));
    if (!referenceSize().isEmpty())
        syncRoiSpinBoxes(roi, referenceSize());

    setSpin(windowSizeXSpin, p.windowSizeX);
    setSpin(windowSizeYSpin, p.windowSizeY);
    setSpin(spacingXSpin, p.stepX);
    setSpin(spacingYSpin, p.stepY);
    setSpin(searchUpSpin, p.searchUp);
    setSpin(searchDownSpin, p.searchDown);
    setSpin(searchLeftSpin, p.searchLeft);
    setSpin(searchRightSpin, p.searchRight);
    setComboIndex(computationModeCombo, p.dofIndex);
    // The file holds the user's window and step; a neural model puts them
    // aside and shows its presets, as choosing it by hand does.
    windowSettingsSaved = false;
    if (computationModeCombo)
        onDegreeOfFreedomChanged(computationModeCombo->currentIndex());
    setComboIndex(interpolationCombo, p.interpolationIndex);
    if (toleranceSpin) {
        const QSignalBlocker blocker(toleranceSpin);
        toleranceSpin->setValue(p.epsilon);
    }
    setSpin(maxIterationsSpin, p.maxIterations);
    setCheck(twinningCheck, p.enableTwinning);
    setSpin(maxJumpInitSpin, p.maxJumpAmplitude);
    setCheck(nlcFilterCheck, p.enableNLC);
    setCheck(saveFullImageCheck, p.saveFullImage);
    fractureOpeningMin = p.fractureOpeningMin;
    fractureRidgeThickness = p.fractureRidgeThickness;
    if (fractureMinJumpSlider) {
        fractureOpeningMin = std::clamp(fractureOpeningMin, 0.0, fractureMinJumpSlider->maximum() / 100.0);
        const QSignalBlocker blocker(fractureMinJumpSlider);
        fractureMinJumpSlider->setValue(minJumpSliderPosition(fractureOpeningMin));
    }
    if (fractureJumpValueLabel)
        fractureJumpValueLabel->setText(minJumpText(fractureOpeningMin));
    if (fractureLineWidthSpin) {
        fractureRidgeThickness = std::clamp(fractureRidgeThickness, fractureLineWidthSpin->minimum(),
                                            fractureLineWidthSpin->maximum());
        setSpin(fractureLineWidthSpin, fractureRidgeThickness);
    }

    if (p.strain) {
        derivativeKernels = p.strain->derivativeKernels;
        smoothingKernels = p.strain->smoothingKernels;
        selectedDerivativeKernel = p.strain->selectedDerivativeKernelIndex;
        selectedSmoothingKernel = p.strain->selectedSmoothingKernelIndex;
        strainSettings.criteria = p.strain->criteria;
        rebuildKernelList(true);
        rebuildKernelList(false);
        applySelectedKernels();
        rebuildCriteriaList();
    }
    heightPairings.clear();
    heightResultRanges = keptHeightRanges(p.heightCache);
    heightInputStamps = p.heightFields ? p.heightFields->inputStamps : std::map<QString, QByteArray>();
    if (p.heightFields) {
        referenceHeightPaths = p.heightFields->referenceTiles;
        deformedHeightStates = p.heightFields->deformedStates;
        // The height list pairs files with images by row: an image that could not be read takes its file and range
        // aside.
        if (!(p.mosaic && p.mosaic->enabled))
            setCarriedHeightsAside();
        currentDeformedHeightState = p.heightFields->currentStateIndex;
        heightPairings.restore(p.heightFields->tileMapReferences, p.heightFields->tileMapTiles);
        setCheck(heightSaveFullImageCheck, p.heightFields->saveFullImage);
        outOfPlaneStale = !referenceHeightPaths.isEmpty() && hasAnyHeightDefTiles() && shownHeightValues.empty();
        showRestoredHeightLists();
        // The height inputs are on the 3D Maps page: it is there for them without any result.
        update3DMapsTabEnabled();
    }
    // The assembly set aside keeps its ranges for when it is chosen again.
    otherAssemblyHeightRanges = keptHeightRanges(p.otherAssemblyHeightCache);
    updateDeformedList();
}

QString MainWidget::defaultProjectDialogDir() const {
    if (!appliedProjectFolder.isEmpty())
        return appliedProjectFolder;
    const QString last = QSettings(kOrganisation, kApplication).value(kLastProjectKey).toString();
    if (!last.isEmpty() && QFileInfo(last).isDir())
        return last;
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

void MainWidget::persistLastProjectFolder(const QString& folder) {
    if (!folder.isEmpty())
        QSettings(kOrganisation, kApplication).setValue(kLastProjectKey, folder);
}

void MainWidget::setProjectControlsEnabled(bool enabled) {
    for (QWidget* widget : {static_cast<QWidget*>(inputImagesGroup), static_cast<QWidget*>(parametersGroup),
                            static_cast<QWidget*>(computeButton)})
        if (widget)
            widget->setEnabled(enabled);
    if (progressBar) {
        progressBar->setEnabled(enabled);
        progressBar->setVisible(enabled);
    }
    for (QWidget* widget : {static_cast<QWidget*>(gpuGroup), static_cast<QWidget*>(inputViewsGroup)})
        if (widget)
            widget->setEnabled(enabled);
}

void MainWidget::refreshProjectControls() { setProjectControlsEnabled(!appliedProjectFolder.isEmpty()); }

bool MainWidget::adoptProjectFolder(const QString& folder, const ProjectFolder& door) {
    waitForResultWrites();
    QString error;
    ProjectFolder held = door.isHeld() ? door : ProjectFolder::hold(folder, error);
    // One held since a question was asked about it is refused once another stands at its path.
    if (!held.isHeld() || !held.intact(error)) {
        refuseProjectFolder(folder, error);
        return false;
    }
    projectDoor = std::move(held);
    projectFolderPath = folder;
    appliedProjectFolder = folder;
    // Another project's image folder is no start for this one's dialogs.
    lastImageFolder.clear();
    // The log goes into the folder held, not into whatever stands at its
    // path by the time it is opened.
    if (const platform::FileDescriptor held = projectDoor.descriptor(error); held && projectLogMover())
        projectLogMover()(folder, held.get());
    persistLastProjectFolder(folder);
    if (projectPathEdit) {
        const QSignalBlocker blocker(projectPathEdit);
        projectPathEdit->setText(folder);
    }
    setProjectControlsEnabled(true);
    return true;
}

const ProjectFolder& MainWidget::door() const {
    if (!appliedProjectFolder.isEmpty() && projectDoor.path() != appliedProjectFolder)
        projectDoor = ProjectFolder::hold(appliedProjectFolder);
    else if (appliedProjectFolder.isEmpty() && projectDoor.isHeld())
        projectDoor = ProjectFolder();
    return projectDoor;
}

void MainWidget::reportFilesLeft(const QString& title, const QString& lead, const QStringList& left) {
    if (left.isEmpty())
        return;
    constexpr int kShown = 12;
    QStringList shown = left.mid(0, kShown);
    if (left.size() > kShown)
        shown << QStringLiteral("… and %1 more (see the log)").arg(left.size() - kShown);
    setStatus(QStringLiteral("%1: %2 file(s) left").arg(title).arg(left.size()));
    showMessage(this, title, lead + QStringLiteral("\n\n") + shown.join(QLatin1Char('\n')));
}

bool MainWidget::overwriteProject(const QString& folder, const ProjectFolder& asked) {
    // No writer of the old project may recreate a file after the wipe.
    waitForResultWrites();
    if (!adoptProjectFolder(folder, asked))
        return false;
    // Only what the old project wrote goes: its project file and the result
    // files that carry this program's stamp, each reached without a link. A
    // result folder that is a link, and a file of the user's or an input kept
    // in a result folder, stay, and are named.
    QStringList left;
    QString error;
    door().removeLeftoverTemporaryFiles();
    if (!door().removeFile(kParametersFile, error))
        left << error;
    for (const QString& sub : resultFolderNames()) {
        QStringList kept;
        const QStringList files = door().filesIn(sub, left);
        for (const QString& file : files)
            if (!door().removeFile(file, error))
                kept << error;
        left << kept;
        door().removeEmptyFolder(sub);
    }
    const ProjectFolder wiped = door();
    resetAllData();
    adoptProjectFolder(folder, wiped);
    if (left.isEmpty())
        return true;
    reportFilesLeft(QStringLiteral("Project folder"),
                    QStringLiteral("The old results were deleted. These files were not written by this program, "
                                   "or could not be deleted, and are still in the project folder:"),
                    left);
    return false;
}

void MainWidget::onSelectProjectFolder() {
    const QString folder =
        askExistingDirectory(this, QStringLiteral("Select project folder"), defaultProjectDialogDir());
    if (folder.isEmpty())
        return;
    const QString file = QDir(folder).filePath(kParametersFile);
    if (QFileInfo::exists(file)) {
        // Held while the question is open: the answer is about this folder.
        const ProjectFolder asked = ProjectFolder::hold(folder);
        switch (askExistingProject(this, QStringLiteral("The selected folder already contains a project "
                                                        "(parameters.json)."))) {
        case ExistingProjectChoice::Load:
            loadParametersFromFile(file);
            refreshProjectControls();
            break;
        case ExistingProjectChoice::Overwrite: {
            if (!folderTakesOverwrite(folder, asked))
                break;
            const bool whole = overwriteProject(folder, asked);
            saveParametersToProject();
            if (whole && statusLabel)
                statusLabel->setText(kOverwritten);
            break;
        }
        case ExistingProjectChoice::Cancel:
            break;
        }
        return;
    }
    ProjectFolder door;
    if (!folderTakesProjectFile(folder, door))
        return;
    clearAllResults();
    resetKernelSelection();
    adoptProjectFolder(folder, door);
    saveParametersToProject();
}

bool MainWidget::folderTakesProjectFile(const QString& folder, ProjectFolder& door) {
    // A folder that cannot hold the project file is not taken at all.
    QString error;
    door = ProjectFolder::hold(folder, error);
    if (door.isHeld() && writeProjectParameters(door, collectProjectParameters(), error))
        return true;
    qWarning().noquote() << "[Project] Could not write" << QDir(folder).filePath(kParametersFile) << ":" << error;
    refuseProjectFolder(folder, error);
    return false;
}

// Tested before anything is wiped: an overwrite that could not save the new
// project would leave the old one deleted and the window on a folder it
// cannot write. A folder held since the question was asked is refused once
// another stands at its path: the answer was not about that one.
bool MainWidget::folderTakesOverwrite(const QString& folder, const ProjectFolder& asked) {
    QString error;
    const ProjectFolder door = asked.isHeld() ? asked : ProjectFolder::hold(folder, error);
    if (door.isHeld() && door.probeWritable({}, error))
        return true;
    qWarning().noquote() << "[Project] Overwrite refused, the folder cannot be written:" << error;
    refuseProjectFolder(folder, error);
    return false;
}

void MainWidget::refuseProjectFolder(const QString& folder, const QString& error) {
    showMessage(this, QStringLiteral("Save"), QStringLiteral("Unable to create parameters file.\n\n") + error);
    setStatus(QStringLiteral("Project folder not changed: ") + folder);
}

bool MainWidget::refuseUnwritableProject() {
    QString error;
    if (door().probeWritable(resultFolderNames(), error))
        return false;
    qWarning().noquote() << "[Project] Run refused, the project folder cannot be written:" << error;
    setStatus(QStringLiteral("The project folder cannot be written: nothing was computed (%1).").arg(error));
    showMessage(this, QStringLiteral("Project folder"),
                QStringLiteral("The project folder cannot be written, so the results of a computation could not "
                               "be saved:\n\n%1\n\nChoose a project folder you can write to.")
                    .arg(error));
    return true;
}

void MainWidget::applyProjectFolder() {
    if (!projectPathEdited)
        return;
    projectPathEdited = false;
    if (projectLoading || !projectPathEdit)
        return;
    // The field shows the folder in use again whenever the typed one is not
    // taken, so that it never names a folder autosave does not write into.
    const auto restoreField = [this] {
        projectFolderPath = appliedProjectFolder;
        const QSignalBlocker blocker(projectPathEdit);
        projectPathEdit->setText(appliedProjectFolder);
    };
    const QString typed = projectPathEdit->text().trimmed();
    if (typed.isEmpty()) {
        restoreField();
        return;
    }
    const QString path = QDir::cleanPath(QFileInfo(typed).absoluteFilePath());
    if (path == appliedProjectFolder)
        return;
    if (!QFileInfo(path).isDir()) {
        if (!QDir().mkpath(path)) {
            if (statusLabel)
                statusLabel->setText(QStringLiteral("Unable to create folder: ") + path);
            restoreField();
            return;
        }
        if (statusLabel)
            statusLabel->setText(QStringLiteral("Project folder created: ") + path);
    }
    const QString file = QDir(path).filePath(kParametersFile);
    if (!QFileInfo::exists(file)) {
        ProjectFolder door;
        if (!folderTakesProjectFile(path, door)) {
            restoreField();
            return;
        }
        clearAllResults();
        adoptProjectFolder(path, door);
        saveParametersToProject();
        return;
    }
    const ProjectFolder asked = ProjectFolder::hold(path);
    switch (askExistingProject(this, QStringLiteral("The folder already contains a project (parameters.json)."))) {
    case ExistingProjectChoice::Load:
        loadParametersFromFile(file);
        refreshProjectControls();
        if (appliedProjectFolder != path)
            restoreField();
        break;
    case ExistingProjectChoice::Overwrite:
        if (!folderTakesOverwrite(path, asked)) {
            restoreField();
            break;
        }
        {
            // The new project's file, as when the folder is chosen in the dialog.
            const bool whole = overwriteProject(path, asked);
            saveParametersToProject();
            if (whole && statusLabel)
                statusLabel->setText(kOverwritten);
        }
        break;
    case ExistingProjectChoice::Cancel:
        restoreField();
        break;
    }
}

void MainWidget::onLoadParameters() {
    const QString file = askOpenFileName(this, QStringLiteral("Load parameter file"), defaultProjectDialogDir(),
                                         QStringLiteral("Parameter files (*.json);;All files (*)"));
    if (file.isEmpty())
        return;
    loadParametersFromFile(file);
    refreshProjectControls();
}

}  // namespace tavro::gui
