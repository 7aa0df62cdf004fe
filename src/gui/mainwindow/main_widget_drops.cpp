// Files dropped onto the window, the manual and the About box, and the export
// of the shown displacement field to files of the user's choosing.
#include "gui/mainwindow/main_widget.h"

#include "images/field_rendering.h"
#include "images/image_write.h"
#include "gui/foundation/message_boxes.h"
#include "gui/foundation/theme.h"
#include "gui/mainwindow/input_rules.h"
#include "gui/mainwindow/run_async.h"
#include "gui/mainwindow/stored_results.h"
#include "gui/style/switch_widget.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tavro::gui {

namespace {

// Null-tolerant visibility test, so a panel that has not been built yet counts as hidden in the
// drop and highlight logic instead of being dereferenced.
bool shown(const QWidget* widget) { return widget && widget->isVisible(); }

// Mosaic mode counts as off when the switch widget does not exist.
bool mosaicOn(const Switch* mosaicSwitch) { return mosaicSwitch && mosaicSwitch->isChecked(); }

// Keeps only dropped URLs that map to a local file whose name passes isDroppableImageName.
// Non-local URLs give an empty toLocalFile and are skipped. A null or URL-less mime gives an empty
// list.
QStringList droppedImageFiles(const QMimeData* mime) {
    QStringList files;
    if (!mime || !mime->hasUrls())
        return files;
    for (const QUrl& url : mime->urls()) {
        const QString file = url.toLocalFile();
        if (!file.isEmpty() && isDroppableImageName(file))
            files << file;
    }
    return files;
}

}  // namespace

// Uses the same test as droppedImageFiles, so a drag is accepted exactly when the drop will find
// at least one usable file. The first match accepts and lights the target. With no match the event
// stays unaccepted, and no highlight is set.
void MainWidget::dragEnterEvent(QDragEnterEvent* event) {
    const QMimeData* mime = event->mimeData();
    if (!mime || !mime->hasUrls())
        return;
    for (const QUrl& url : mime->urls()) {
        const QString file = url.toLocalFile();
        if (!file.isEmpty() && isDroppableImageName(file)) {
            event->acceptProposedAction();
            setDropHighlight(true);
            return;
        }
    }
}

// Undoes the highlight set on enter when the drag leaves without dropping.
void MainWidget::dragLeaveEvent(QDragLeaveEvent*) { setDropHighlight(false); }

void MainWidget::dropEvent(QDropEvent* event) {
    // Cleared before any early return, so every way out of the drop leaves the target unlit.
    setDropHighlight(false);
    const QStringList files = droppedImageFiles(event->mimeData());
    if (files.isEmpty())
        return;
    // A drop in the middle of a load or a run would change the inputs under it.
    if (inputsLocked()) {
        setStatus(QStringLiteral("Busy: dropped files ignored until the current task ends."));
        event->ignore();
        return;
    }
    // The height panel gets first claim on the files. When it takes them, neither the mosaic nor
    // the page handling below runs.
    if (dropOnHeightPanel(files)) {
        event->acceptProposedAction();
        return;
    }

    // In mosaic mode the files become tiles of whichever tile block is visible. The reference
    // block wins; otherwise they go to the deformed tiles of currentMosaicDefState.
    if (mosaicOn(mosaicSwitch)) {
        QStringList sorted = files;
        // Name order makes the tile order independent of the order the file manager listed the
        // files in.
        sortByFileName(sorted);
        const bool referenceTiles = shown(mosaicRefTilesBlock);
        // With neither tile block visible the files are discarded and the event is left
        // unaccepted.
        if (!referenceTiles && !shown(mosaicDefTilesBlock))
            return;
        if (!referenceTiles) {
            // Pads the per-state lists so currentMosaicDefState indexes a real entry. With two
            // lists and state 3, two empty lists are appended. This must happen before the
            // reference below is taken into the vector.
            while (static_cast<int>(mosaicDefTilePaths.size()) <= currentMosaicDefState)
                mosaicDefTilePaths.append(QStringList());
        }
        // Both filters act on the sorted candidates before mergeTiles, so files they remove are
        // neither merged nor counted in accepted.
        rejectLossyImages(sorted);
        if (!referenceTiles)
            rejectTilesSharingResults(sorted);
        // A reference to the member list, because mergeTiles edits it in place.
        QStringList& tiles = referenceTiles ? mosaicRefTilePaths : mosaicDefTilePaths[currentMosaicDefState];
        const bool wasEmpty = tiles.isEmpty();
        // Copy of the list before the merge. The place and height-map helpers compare against it
        // to tell which existing tiles moved.
        const QStringList before = tiles;
        int accepted = 0;
        // Returns the names refused as duplicates and sets accepted to the number actually added.
        const QStringList ignored = mergeTiles(tiles, sorted, accepted);
        keepTilePlacesThroughAddition(referenceTiles, before);
        forgetTileHeightMapsOfShiftedRows(referenceTiles, before);
        if (!ignored.isEmpty())
            showMessage(this, QStringLiteral("Tiles ignored"),
                        QStringLiteral("The following tiles were ignored because their name already exists:\n%1")
                            .arg(ignored.join(QStringLiteral(", "))));
        // List, controls and project are refreshed only when at least one tile was added. A drop
        // of duplicates only changes nothing.
        if (accepted > 0) {
            QListWidget* list = referenceTiles ? mosaicRefTileList : mosaicDefTileList;
            fillTileNames(list, tiles);
            keepShownTileThroughEdit(referenceTiles, before);
            if (referenceTiles) {
                updateMosaicRefTilesControls();
            } else {
                updateMosaicDefTilesControls();
                updateDeformedList();
            }
            // On the reference side this means neither a full nor a preview image is loaded. On
            // the deformed side it means no deformed image exists.
            const bool noImage = referenceTiles ? referenceImage.full.isNull() && referenceImage.preview.isNull()
                                                : deformedImages.empty();
            // Opens a tile automatically when the list was empty before the drop or nothing is
            // displayed, selecting row 0 if no row is current.
            if (list && list->count() > 0 && (wasEmpty || noImage)) {
                if (list->currentRow() < 0)
                    list->setCurrentRow(0);
                if (referenceTiles)
                    onMosaicRefTileDoubleClicked(list->currentItem());
                else
                    onMosaicDefTileDoubleClicked(list->currentItem());
                // Fits only on a first fill, so a zoom the user set is kept when tiles are
                // appended.
                if (ImageViewWidget* view = referenceTiles ? referenceView : deformedView; view && wasEmpty)
                    view->fitToWindow();
            }
            // The state is shown 1-based: currentMosaicDefState 0 reads "state 1".
            setStatus(referenceTiles ? QStringLiteral("%1 reference tile(s) added").arg(accepted)
                                     : QStringLiteral("%1 deformed tile(s) added to state %2")
                                           .arg(accepted)
                                           .arg(currentMosaicDefState + 1));
            // Reindexing follows the list change and precedes the project save, so the saved
            // parameters match the new tile lists.
            reindexTileResults();
            saveParametersToProject();
        }
        // Accepted even when nothing was added, since the tile branch consumed the drop.
        event->acceptProposedAction();
        return;
    }

    // Outside mosaic mode the reference page takes only the first file, and the deformed page adds
    // every file in drop order. With neither page shown the drop is accepted but nothing is
    // loaded.
    event->acceptProposedAction();
    if (shown(referencePage)) {
        loadImageFromPath(referencePathEdit, referenceImage, files.first());
    } else if (shown(deformedPage)) {
        for (const QString& file : files)
            addDeformedImageFromPath(file);
    }
}

// Called with false to restore the normal look: empty style sheets for list and line edit, and the
// plain info-box style for the hint.
void MainWidget::setDropHighlight(bool on) {
    const QString listStyle = on ? QStringLiteral("QListWidget { ") + selectionHighlightStyle() + QStringLiteral(" }")
                                 : QString();
    const QString& hintStyle = on ? highlightedInfoLabelStyle() : infoBoxLabelStyle();
    // Only visible widgets are restyled, so the target chosen below is the one the user can see.
    auto highlight = [&](QLabel* hint, QListWidget* list) {
        if (shown(hint))
            hint->setStyleSheet(hintStyle);
        if (shown(list))
            list->setStyleSheet(listStyle);
    };
    // Same priority as dropEvent (mosaic block, then reference page, then deformed page), so the
    // lit widget is the one that will receive the drop.
    if (mosaicOn(mosaicSwitch)) {
        if (shown(mosaicRefTilesBlock))
            highlight(mosaicRefPlaceholder, mosaicRefTileList);
        else if (shown(mosaicDefTilesBlock))
            highlight(mosaicDefPlaceholder, mosaicDefTileList);
    } else if (shown(referencePage)) {
        if (referencePathEdit)
            referencePathEdit->setStyleSheet(
                on ? QStringLiteral("QLineEdit { ") + selectionHighlightStyle() + QStringLiteral(" }") : QString());
    } else if (shown(deformedPage)) {
        highlight(deformedHintLabel, deformedList);
    }
}

void MainWidget::openDocumentation() {
    // The manual is looked for in a doc folder beside the executable, not in the project or
    // working directory.
    const QString path = QCoreApplication::applicationDirPath() + QStringLiteral("/doc/Tavro2D_Documentation.html");
    if (QFileInfo::exists(path)) {
        // Without a browser the manual is still there: say where.
        if (!openExternalUrl(QUrl::fromLocalFile(path)))
            showCopyableMessage(this, QStringLiteral("Documentation"),
                                QStringLiteral("No browser could be started. Open this file in a browser:\n") + path);
    } else
        showMessage(this, QStringLiteral("Documentation"), QStringLiteral("Documentation file not found:\n") + path);
}

// The layouts and buttons are parented to the stack-allocated dialog and destroyed with it when
// the method returns.
void MainWidget::showAboutDialog() {
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("About Tavro2D"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* header = new QLabel(
        QStringLiteral("<span style='font-size:19px; font-weight:600;'>Tavro2D</span>&nbsp;&nbsp;"
                       "<span style='color:%1;'>%2</span>")
            .arg(kTextMuted, QCoreApplication::applicationVersion().toHtmlEscaped()),
        &dialog);
    header->setTextFormat(Qt::RichText);
    header->setObjectName(QStringLiteral("aboutHeader"));
    layout->addWidget(header);
    auto* buttons = new QHBoxLayout;
    auto* contact = new QPushButton(QStringLiteral("Contact us"), &dialog);
    auto* close = new QPushButton(QStringLiteral("Close"), &dialog);
    close->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(contact);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    // Contact opens the link without closing the dialog. Only Close accepts it.
    connect(contact, &QPushButton::clicked, &dialog, [this] { openContactLink(); });
    connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    runModalDialog(dialog);
}

// An export into the project folder goes through its door like every other
// file there; elsewhere it replaces the very name chosen, never a link's target.
bool MainWidget::exportFloatTiff(const QString& path, int width, int height, const std::vector<float>& values,
                                 QString& error, const QByteArray& description) {
    // A non-empty relative path means the cleaned path lies inside the project folder. That write
    // goes through the folder with KeepsFormer on failure.
    const QString relative = door().relativeOf(QDir::cleanPath(path));
    if (!relative.isEmpty())
        return door().writeFloatTiff(relative, width, height, values, error, guiWriteProgress(), description,
                                     ProjectFolder::FailedWrite::KeepsFormer);
    // Outside the project the target is resolved first. A resolution failure returns false and
    // writes nothing.
    platform::WriteTarget target;
    std::string reason;
    if (!platform::resolveExportTarget(QFile::encodeName(path).toStdString(), target, reason)) {
        // The error starts with the path. onSaveDisplacements checks for that prefix so the file
        // is not named twice.
        error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(reason));
        return false;
    }
    return writeFloatTiff(std::move(target), width, height, values, error, guiWriteProgress(), description);
}

// Reads the result the page shows: the batch grid's selection when that grid is active, else
// shownResultIndex. It gives nullopt for an out-of-range index, a shift marked unknown, or a NaN
// or infinite component.
std::optional<std::array<float, 2>> MainWidget::shownRigidShift() const {
    const int index = batchGridActive() ? selectedBatchEntry() : shownResultIndex;
    if (index < 0 || index >= static_cast<int>(results.size()))
        return std::nullopt;
    const ComputationResult& shown = results[static_cast<std::size_t>(index)];
    if (shown.display.rigidShiftUnknown || !std::isfinite(shown.rigid.shiftX) || !std::isfinite(shown.rigid.shiftY))
        return std::nullopt;
    return std::array<float, 2>{shown.rigid.shiftX, shown.rigid.shiftY};
}

void MainWidget::onSaveDisplacements() {
    BusyScope busy(this, false);
    // Nothing is asked or written when no field is shown or its X component is empty.
    if (!shownDisplacements || shownDisplacements->dispX.empty())
        return;
    QString fileName = askSaveFileName(this, QStringLiteral("Save displacements"),
                                       QDir(defaultProjectDialogDir()).filePath(QStringLiteral("displacements.tif")),
                                       QStringLiteral("32-bit float TIFF (*.tif *.tiff)"));
    if (fileName.isEmpty())
        return;
    // Case-insensitive extension check: "out.TIFF" is kept, while "out" becomes "out.tif".
    const QString lower = fileName.toLower();
    if (!lower.endsWith(QLatin1String(".tif")) && !lower.endsWith(QLatin1String(".tiff")))
        fileName += QStringLiteral(".tif");

    // The chosen name itself is never written. Two files derived from it get the _ux and _uy
    // suffixes.
    const QString paths[2] = {suffixedExportPath(fileName, QStringLiteral("_ux")),
                              suffixedExportPath(fileName, QStringLiteral("_uy"))};
    // The dialog asked about the name the user typed, not about the two files
    // written beside it.
    QStringList existing;
    for (const QString& path : paths)
        if (QFileInfo::exists(path))
            existing << QFileInfo(path).fileName();
    // Only an explicit Yes proceeds. No, the default, or closing the box returns with nothing
    // written.
    if (!existing.isEmpty() &&
        askQuestion(this, QStringLiteral("Save displacements"),
                    QStringLiteral("These files already exist:\n%1\n\nReplace them?").arg(existing.join(QStringLiteral("\n"))),
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;

    // Held here: the saves below let events run, and the page may move to another result meanwhile.
    const auto held = shownDisplacements;
    // This reference stays valid through the event processing below because held keeps the result
    // alive.
    const PixelDisplacementResult& field = *held;
    // Copied by value so that a page change during the save cannot alter the size or grid used.
    const ResultGeometry g = shownResultGeometry;
    // The field is expanded only when the box is ticked and the geometry has a real image size.
    // Otherwise the grid dimensions are written.
    const bool expand = saveFullImageCheck && saveFullImageCheck->isChecked() && g.imageWidth >= 1 &&
                        g.imageHeight >= 1;
    const int width = expand ? g.imageWidth : field.gridWidth;
    const int height = expand ? g.imageHeight : field.gridHeight;
    // What the page tells: the measured field with the rigid shift it was measured after.
    const std::optional<std::array<float, 2>> shift = shownRigidShift();
    // The shift is added to copies. Without a known shift the raw components are copied unchanged.
    const std::vector<float> components[2] = {shift ? withRigidShift(field.dispX, (*shift)[0]) : field.dispX,
                                              shift ? withRigidShift(field.dispY, (*shift)[1]) : field.dispY};
    const QString names[2] = {QStringLiteral("Ux"), QStringLiteral("Uy")};

    // One step per component: 0 before, 1 after Ux, 2 after Uy.
    if (progressBar) {
        progressBar->setRange(0, 2);
        progressBar->setValue(0);
    }
    for (int c = 0; c < 2; ++c) {
        setStatus(QStringLiteral("Saving displacement %1...").arg(names[c]));
        // Lets the status repaint. This is also where another result may take the page.
        QCoreApplication::processEvents();
        std::vector<float> raster;
        if (expand)
            raster = expandGridToImage(components[c], field.gridWidth, field.gridHeight, g.imageWidth, g.imageHeight,
                                       g.roi, g.stepX, g.stepY, g.windowSizeX, g.windowSizeY, g.marginY, g.marginX);
        QString error;
        const std::optional<float> componentShift =
            shift ? std::optional<float>((*shift)[static_cast<std::size_t>(c)]) : std::nullopt;
        // An empty expansion counts as a failure without any write. The comma expression sets
        // error and yields false.
        const bool written = expand && raster.empty()
                                 ? (error = QStringLiteral("the field does not fit its grid"), false)
                                 : exportFloatTiff(paths[c], width, height, expand ? raster : components[c], error,
                                                   exportedDisplacementDescription(c, componentShift));
        if (!written) {
            // Some reasons do not name the file; each is said once.
            const QString failure = error.startsWith(paths[c]) ? error : paths[c] + QStringLiteral(": ") + error;
            // With Ux written the two files are not of one save: whatever stood under Uy's name stays beside it.
            const QString text =
                c == 0 ? QStringLiteral("Displacements not saved: %1").arg(failure)
                       : QStringLiteral("Ux was saved to %1, but Uy could not be: %2").arg(paths[0], failure);
            // The first failure stops the loop, so Uy is never attempted after Ux fails.
            setStatus(text);
            showMessage(this, QStringLiteral("Save"), text);
            return;
        }
        // The bar only advances after a successful write, so on failure it shows how many files
        // were written.
        if (progressBar)
            progressBar->setValue(c + 1);
    }
    // Told as the page tells it: dx, dy are the displacement the shift stands for.
    const QString rigid = shift ? QStringLiteral(", rigid body shift included (dx = %1 px, dy = %2 px)")
                                      .arg(QString::number(double(0.0f - (*shift)[0])),
                                           QString::number(double(0.0f - (*shift)[1])))
                                : QStringLiteral(", rigid body shift unknown, not included");
    // The reported dx, dy are the stored shift negated: a shiftX of -1.5 reads "dx = 1.5 px". The
    // size note tells whether the full image or the computation area was written, with its
    // width×height.
    setStatus(QStringLiteral("Displacements saved to %1 and %2%3%4")
                  .arg(paths[0], paths[1],
                       expand ? QStringLiteral(" (full image %1\u00d7%2)").arg(width).arg(height)
                              : QStringLiteral(" (computation area %1\u00d7%2)").arg(width).arg(height),
                       rigid));
}

}  // namespace tavro::gui
