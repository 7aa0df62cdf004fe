// The reference image and the full-resolution reads of the deformed images:
// prompts, background decoding, the views and histograms they feed.
#include "gui/mainwindow/main_widget.h"

#include "gui/foundation/contrast_histogram_widget.h"
#include "gui/foundation/elided_label.h"
#include "images/field_rendering.h"
#include "images/image_io.h"
#include "images/image_write.h"
#include "gui/foundation/message_boxes.h"
#include "gui/mainwindow/input_rules.h"
#include "gui/mainwindow/run_async.h"
#include "gui/style/switch_widget.h"

#include <QComboBox>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>

namespace tavro::gui {

namespace {

const QString kImageFilter = QStringLiteral("Images (*.png *.bmp *.tif *.tiff)");

// Fills one histogram widget from an image and keeps the shown display range in step with it. When
// manual is false the caller's low and high are reset to the full 0..255 range; when true they are
// kept and only applied again. A null image clears the histogram and disables every listed button
// instead. The label is written last, so it shows the range as it stands after any reset. Nothing
// at all is touched when the histogram widget is absent.
void setHistogram(ContrastHistogramWidget* histogram, QLabel* label, const QImage& image, float& low, float& high,
                  bool manual, std::initializer_list<QWidget*> buttons) {
    if (!histogram)
        return;
    const bool valid = !image.isNull();
    if (valid) {
        // The data domain is fixed at 0..255, whatever values the image actually holds.
        histogram->setData(histogramSamples(image), 0.0f, 255.0f);
        if (!manual) {
            low = 0.0f;
            high = 255.0f;
        }
        histogram->setRange(low, high);
    } else {
        histogram->clear();
    }
    for (QWidget* button : buttons)
        if (button)
            button->setEnabled(valid);
    if (label)
        label->setText(minMaxText(valid, low, high));
}

}  // namespace

// The folder of the last chosen image wins only while it still exists as a directory; otherwise
// the project's default dialog folder is used.
QString MainWidget::imageDialogFolder() const {
    if (!lastImageFolder.isEmpty() && QFileInfo(lastImageFolder).isDir())
        return lastImageFolder;
    return defaultProjectDialogDir();
}

// Opens where the listed files lie if any of their folders still exists; an empty list, or one
// whose folders are all gone, falls back to imageDialogFolder.
QString MainWidget::dialogFolderFor(const QStringList& paths) const {
    const QString listed = firstExistingFolder(std::vector<QString>(paths.begin(), paths.end()));
    return listed.isEmpty() ? imageDialogFolder() : listed;
}

// Keeps the folder holding the file, not the file; an empty path, as from a cancelled dialog,
// leaves the remembered folder unchanged.
void MainWidget::rememberImageFolder(const QString& path) {
    if (!path.isEmpty())
        lastImageFolder = QFileInfo(path).absolutePath();
}

// Once full has been released, the size recorded at loading is returned, so the answer does not
// depend on whether the pixels are currently held.
QSize MainWidget::referenceSize() const {
    return referenceImage.full.isNull() ? referenceImage.originalSize : referenceImage.full.size();
}

// Returns those paths that lie in the held project's result folders, or directly beside it under a
// mosaic name. With no project held nothing is returned. Every path is compared after
// canonicalFilePath, so a path that does not exist resolves to empty and is skipped, while links
// and ".." are seen through. The caller's own spelling of each path is what goes into the result.
QStringList MainWidget::inResultFolders(const QStringList& paths) const {
    QStringList inside;
    if (!door().isHeld())
        return inside;
    QStringList folders;
    for (const QString& name : resultFolderNames())
        if (const QString real = QFileInfo(door().filePath(name)).canonicalFilePath(); !real.isEmpty())
            folders << real + QLatin1Char('/');
    // The mosaics are written, replaced and deleted beside the project file under these names.
    static const QRegularExpression mosaics(QStringLiteral(
        "^mosaic_(reference\\.tiff|deformed_\\d{3}\\.tiff|height_reference\\.tif|height_deformed_\\d{3}\\.tif)$"));
    const QString root = QFileInfo(door().path()).canonicalFilePath();
    for (const QString& path : paths) {
        const QString real = QFileInfo(path).canonicalFilePath();
        if (real.isEmpty())
            continue;
        const QFileInfo reached(real);
        const bool inFolder =
            std::any_of(folders.begin(), folders.end(), [&](const QString& folder) { return real.startsWith(folder); });
        // Mosaic names count only when the file's folder equals root itself, not in any subfolder
        // of it.
        if (inFolder || (reached.absolutePath() == root && mosaics.match(reached.fileName()).hasMatch()))
            inside << path;
    }
    return inside;
}

// Removes from paths, in place, every entry inResultFolders returns, logs them and shows one
// message, then returns how many were refused. A zero return means paths was left untouched and no
// message was shown. Names are shown relative to the project where relativeOf gives one, otherwise
// as bare file names.
int MainWidget::rejectInputsInResultFolders(QStringList& paths) {
    const QStringList inside = inResultFolders(paths);
    if (inside.isEmpty())
        return 0;
    QStringList names;
    for (const QString& path : inside) {
        paths.removeAll(path);
        const QString relative = door().relativeOf(QFileInfo(path).absoluteFilePath());
        names << (relative.isEmpty() ? QFileInfo(path).fileName() : relative);
    }
    qWarning().noquote() << "[GUI] Input(s) in a result folder refused:" << names.join(QStringLiteral(", "));
    showMessage(this, QStringLiteral("Input in a result folder"),
                QStringLiteral("These files lie in the project's result folders, or stand under the name of a mosaic "
                               "the program writes, where it writes and deletes its results, and were not "
                               "added:\n%1\n\nAn input kept there could be overwritten by a result of the same name, "
                               "or deleted with it. Move them out of the result folders and add them again.")
                    .arg(names.join(QLatin1Char('\n'))));
    return static_cast<int>(inside.size());
}

// Gathers every input path the window holds: in plain mode the reference and deformed image files,
// and in every mode the mosaic reference tiles, the reference height files and each deformed
// step's tile and height lists. Empty entries are dropped; duplicates are kept.
QStringList MainWidget::heldInputPaths() const {
    QStringList paths;
    // In mosaic mode these are the assemblies, files of ours under the mosaics' names; the tiles are the inputs.
    if (!mosaicSwitch || !mosaicSwitch->isChecked()) {
        paths << referenceImage.path;
        for (const LoadedImage& image : deformedImages)
            paths << image.path;
    }
    paths << mosaicRefTilePaths << referenceHeightPaths;
    for (const QStringList& state : deformedStates.tiles)
        paths << state;
    for (const QStringList& state : deformedStates.heights)
        paths << state;
    paths.removeAll(QString());
    return paths;
}

// Applies the result-folder check first and the lossy-format split only to what survives it, so a
// file is never reported by both. Returns the total refused; any positive count tells the caller
// something was dropped. paths is replaced by the kept list only when a lossy file was found.
int MainWidget::rejectLossyImages(QStringList& paths) {
    const int inside = rejectInputsInResultFolders(paths);
    LossySplit split = splitLossyImages(paths);
    if (split.rejectedNames.isEmpty())
        return inside;
    paths = std::move(split.kept);
    qWarning().noquote() << "[GUI] Lossy image(s) rejected:" << split.rejectedNames.join(QStringLiteral(", "));
    showMessage(this, QStringLiteral("Unsupported image format"), lossyRejectionText(split.rejectedNames));
    return inside + static_cast<int>(split.rejectedNames.size());
}

// Cancelling the prompt changes nothing. The folder is remembered before loading, so it is kept
// even when the file is then refused or fails to read.
void MainWidget::selectAndLoadImage(QLineEdit* field, LoadedImage& image, const QString& title) {
    const QString path = askOpenFileName(this, title, imageDialogFolder(), kImageFilter);
    if (path.isEmpty())
        return;
    rememberImageFolder(path);
    loadImageFromPath(field, image, path);
}

// Loads one file into target; whether target is referenceImage, tested by address, decides every
// reference-only step. Each refusal, cancellation or read error returns before target is assigned,
// so the image held before stays in place. On success the result views are reset whichever image
// was loaded.
void MainWidget::loadImageFromPath(QLineEdit* field, LoadedImage& target, const QString& path) {
    QStringList one{path};
    // A one-element list goes through the same filters as multi-file additions; a positive count
    // means the refusal message has already been shown.
    if (rejectLossyImages(one) > 0)
        return;
    const BusyScope busy(this, true);
    const QString name = QFileInfo(path).fileName();
    std::optional<ImageLoadOutcome> outcome = loadImageInBackground(path, QStringLiteral("Loading %1...").arg(name));
    // An empty optional is reported as a cancellation only when the cancel flag is set; otherwise
    // the status line is left as it was.
    if (!outcome) {
        if (loadCancelFlag->load() && statusLabel)
            statusLabel->setText(QStringLiteral("Loading cancelled."));
        return;
    }
    if (!outcome->ok) {
        sayRefusal(QStringLiteral("Loading"), outcome->error);
        return;
    }
    // The reference size check runs before assignment, so a refused reference never replaces the
    // current one.
    if (&target == &referenceImage && refuseReferenceSize(outcome->image, path))
        return;
    target = std::move(outcome->image);
    if (field)
        field->setText(name);
    const QSize size = target.full.isNull() ? target.originalSize : target.full.size();
    if (statusLabel)
        statusLabel->setText(QStringLiteral("Loaded: %1 (%2 x %3)").arg(name).arg(size.width()).arg(size.height()));
    if (&target == &referenceImage) {
        referenceImage.path = path;
        carriedReferencePath.clear();
        if (referenceView) {
            // The ROI is read before setImage and set again afterwards when there was one, so a
            // new reference keeps the selection; onRoiChangedInView then gets whatever ROI the
            // view reports.
            const QRect kept = referenceView->roi();
            referenceView->setImage(referenceImage.displayImage(), true);
            referenceView->setRoiSelectionEnabled(!perTileMode);
            updateReferenceHistogram(referenceImage.full);
            if (!kept.isNull())
                referenceView->setRoi(kept);
            onRoiChangedInView(referenceView->roi());
        }
        // Showing a deformed image later copies the reference ROI back onto this view.
        if (deformedView && !deformedView->image().isNull())
            deformedView->clearRoi();
        if (clearReferenceButton)
            clearReferenceButton->setEnabled(true);
        // Runs before the overlay is redrawn and the parameters are saved, so neither reflects a
        // mask that this call drops.
        dropMismatchedMask();
        updateMaskOverlay();
        saveParametersToProject();
    }
    resetResultViews();
    if (&target == &referenceImage) {
        // Runs after resetResultViews, so whatever showResultsOfRestoredReference puts on show is
        // not wiped straight after.
        if (heightResultShown && !resultsOfChosenReference())
            forgetShownHeightMap();
        showResultsOfRestoredReference(path);
        // What may be computed from the results held depends on whether they are this reference's.
        updateComputeStrainsButton();
        updateHeightTilesControls();
    }
}

// Clears the cancel flag and reads the file through runAsyncWithUI, which shows message on the
// status label meanwhile. The lambda captures only path, by value, and touches no member of the
// window. A read error comes back inside the outcome with ok false; an empty optional means no
// outcome was delivered.
std::optional<MainWidget::ImageLoadOutcome> MainWidget::loadImageInBackground(const QString& path,
                                                                              const QString& message) {
    loadCancelFlag->store(false);
    return runAsyncWithUI(
        [path] {
            ImageLoadOutcome loaded;
            loaded.ok = loadImage(path, loaded.image, loaded.error);
            return loaded;
        },
        *loadCancelFlag, statusLabel, message);
}

// Makes the grey pixels of images[index] resident, reading them back from the entry's file if they
// were released. The full pixels of every other entry are released first, so afterwards at most
// this one entry holds them. Returns true at once when they are already held. On false, error says
// why, and the list entry is left unchanged.
bool MainWidget::ensureGrayLoaded(std::vector<LoadedImage>& images, int index, QString& error) {
    const int count = static_cast<int>(images.size());
    if (index < 0 || index >= count) {
        error = QStringLiteral("Invalid deformed image index");
        return false;
    }
    for (int i = 0; i < count; ++i)
        if (i != index)
            images[static_cast<std::size_t>(i)].releaseFullImage();
    // entry is a copy: path, recorded size and stamp are those from before the read, even if the
    // list changes while it waits.
    const LoadedImage entry = images[static_cast<std::size_t>(index)];
    if (!entry.full.isNull())
        return true;
    const QString path = entry.path;
    const QSize expected = entry.originalSize;
    if (path.isEmpty()) {
        error = QStringLiteral("Image has no source file to reload from");
        return false;
    }
    std::optional<PixelLoad> loaded = runAsyncWithUI(
        [path] {
            PixelLoad read;
            read.ok = readGrayImage(path, read.image, read.error);
            if (read.ok)
                read.stamp = imageContentStamp(read.image);
            return read;
        },
        *loadCancelFlag, statusLabel, QStringLiteral("Loading image %1/%2...").arg(index + 1).arg(count));
    if (!loaded) {
        error = QStringLiteral("Loading cancelled, or not enough memory");
        return false;
    }
    if (!loaded->ok) {
        error = loaded->error;
        return false;
    }
    // Slots run while the read waits: the row may now hold another image.
    if (index >= static_cast<int>(images.size()) || images[static_cast<std::size_t>(index)].path != path) {
        qWarning().noquote() << "[GUI] Image list changed while loading" << path;
        error = QStringLiteral("Image list changed while loading");
        return false;
    }
    // The preview on screen came from the file as it was when added; a file
    // replaced since would be correlated unseen.
    if (!expected.isEmpty() && loaded->image.size() != expected) {
        error = QStringLiteral("%1 changed on disk since it was added (%2x%3, was %4x%5).")
                    .arg(QDir::toNativeSeparators(path))
                    .arg(loaded->image.width())
                    .arg(loaded->image.height())
                    .arg(expected.width())
                    .arg(expected.height());
        return false;
    }
    // Nor one rewritten with other pixels of the same size: its results would carry the stamp of the pixels added,
    // and a reopened project would take them for those of the pixels it holds, or refuse them.
    if (!entry.contentStamp.isEmpty() && loaded->stamp != entry.contentStamp) {
        error = QStringLiteral("%1 changed on disk since it was added (other pixels of the same size).")
                    .arg(QDir::toNativeSeparators(path));
        return false;
    }
    // Written into the list by index, not into entry, which is only a copy; the index was checked
    // again above.
    images[static_cast<std::size_t>(index)].full = std::move(loaded->image);
    return true;
}

bool MainWidget::ensureDeformedGrayLoaded(int index, QString& error) {
    return ensureGrayLoaded(deformedImages, index, error);
}

// The run's own copy of the list: nothing done in the window meanwhile reaches it.
bool MainWidget::ensureRunImageLoaded(int index, QString& error) {
    // The window's deformed entries give up their full pixels before one is read into runImages,
    // so the two lists do not both hold one.
    for (LoadedImage& shown : deformedImages)
        shown.releaseFullImage();
    return ensureGrayLoaded(runImages, index, error);
}

// Full reference pixels are required, not just a recorded size. A true return from
// dropMismatchedMask, which may already have dropped the mask, makes the check fail.
bool MainWidget::checkInputImagesLoaded() {
    if (referenceImage.full.isNull()) {
        sayRefusal(QStringLiteral("Images"), QStringLiteral("Please load reference image first."));
        return false;
    }
    if (deformedImages.empty()) {
        sayRefusal(QStringLiteral("Images"), QStringLiteral("Please load at least one deformed image first."));
        return false;
    }
    // A computation must never run with a mask laid over the wrong pixels.
    return !dropMismatchedMask();
}

// Clears the reference and everything derived from it: path field, view image and ROI, histogram
// and its buttons, the mask, the ROI spin ranges and label, and the result views. The mask is
// cleared only after referenceImage has been emptied. The parameters are saved last, once every
// control reflects the empty reference.
void MainWidget::onClearReference() {
    referenceImage = LoadedImage();
    carriedReferencePath.clear();
    if (referencePathEdit)
        referencePathEdit->clear();
    if (referenceView) {
        referenceView->setImage(QImage(), false);
        referenceView->clearRoi();
    }
    updateReferenceHistogram(QImage());
    if (clearReferenceButton)
        clearReferenceButton->setEnabled(false);
    onClearMask();
    updateRoiSpinRanges(QSize());
    updateRoiLabel(QRect(), QSize());
    if (statusLabel)
        statusLabel->setText(QStringLiteral("Reference image deleted"));
    resetResultViews();
    // The results held wait for their reference to be chosen again, the out-of-plane map on show with them; nothing
    // is computed from them meanwhile.
    if (heightResultShown && !resultsOfChosenReference())
        forgetShownHeightMap();
    updateComputeStrainsButton();
    updateHeightTilesControls();
    saveParametersToProject();
}

// An out-of-range index returns with nothing changed. The contrast window is applied only when a
// range has been set and differs from 0..255; for example min 20 and max 200 remap the pixels,
// while min 0 and max 255 show the display image as it is. The histogram gets the unremapped
// image, so its samples are the pixels themselves.
void MainWidget::showCurrentDeformedImage() {
    if (shownDeformedIndex < 0 || shownDeformedIndex >= static_cast<int>(deformedImages.size()))
        return;
    const QImage& image = deformedImages[static_cast<std::size_t>(shownDeformedIndex)].displayImage();
    if (deformedView) {
        const bool windowed = deformedDisplayRangeSet && (deformedDisplayMin != 0.0f || deformedDisplayMax != 255.0f);
        deformedView->setImage(windowed ? grayToDisplayImage(image, deformedDisplayMin, deformedDisplayMax) : image,
                               true);
        if (referenceView && !referenceView->roi().isNull())
            deformedView->setRoi(referenceView->roi());
    }
    updateDeformedHistogram(image);
    updateRigidShiftForShownPage();
}

void MainWidget::updateReferenceHistogram(const QImage& image) {
    setHistogram(referenceHistogram, referenceMinMaxLabel, image, referenceDisplayMin, referenceDisplayMax,
                 referenceDisplayRangeSet, {referenceCropButton, referenceResetButton});
    if (!image.isNull())
        updateReferenceContrastButtons();
}

// The apply-all button appears only with more than one step, counted from the mosaic deformed
// tiles in mosaic mode and from the deformed images otherwise; a single deformed image hides and
// disables it.
void MainWidget::updateDeformedHistogram(const QImage& image) {
    setHistogram(deformedHistogram, deformedMinMaxLabel, image, deformedDisplayMin, deformedDisplayMax,
                 deformedDisplayRangeSet, {deformedCropButton, deformedResetButton});
    if (!image.isNull())
        updateDeformedContrastButtons();
    if (deformedApplyAllButton) {
        const bool mosaicMode = mosaicSwitch && mosaicSwitch->isChecked();
        const int steps = mosaicMode ? static_cast<int>(mosaicDefTilePaths.size())
                                     : static_cast<int>(deformedImages.size());
        deformedApplyAllButton->setVisible(steps > 1);
        deformedApplyAllButton->setEnabled(steps > 1);
    }
}

// Drops the current result together with every cache, pending fit request and applied-to-all state
// derived from it, blanks the five result views and hides their tabs. The range and label updates
// run last, once nothing is held any more.
void MainWidget::resetResultViews() {
    shownDisplacements.reset();
    clearCrackLineCache();
    current = ComputationResult();
    displacementAppliedToAll = {};
    fractureAppliedToAll = {};
    criterionAutoRange.clear();
    deferredFitPending = fitDisplacementViewsRequested = fitStrainViewRequested = false;
    renderedFractureField = -1;
    for (ImageViewWidget* view : {uxView, uyView, strainView, fractureView, heightView})
        if (view)
            view->setImage(QImage(), false);
    clearDisplacementHoverTexts();
    resetStrainHoverText();
    hideResultTabs();
    if (strainComponentCombo) {
        // Blocked so that returning to index 0 does not emit the combo's change signals to their
        // slots.
        const QSignalBlocker blocker(strainComponentCombo);
        strainComponentCombo->setCurrentIndex(0);
        strainComponentCombo->setEnabled(false);
    }
    updateRigidShiftLabel(-1);
    updateResultRangeControls();
    updateStrainRangeLabel();
}

}  // namespace tavro::gui
