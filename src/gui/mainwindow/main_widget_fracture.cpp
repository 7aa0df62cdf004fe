// Crack lines of the shown fracture result, the derived maps measured along
// them, and their "Save all" beside the raw maps.
#include "gui/mainwindow/main_widget.h"

#include "compute/crack_detection.h"
#include "compute/crack_lines.h"
#include "compute/worker_conversions.h"
#include "gui/foundation/elided_label.h"
#include "images/field_rendering.h"
#include "images/image_write.h"
#include "gui/foundation/message_boxes.h"
#include "gui/mainwindow/run_async.h"

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QProgressBar>

#include <array>

namespace tavro::gui {

namespace {

// The map of the fit's crack angle among the displayed ones.
constexpr int kCrackAngleMap = 3;
static_assert(kFractureRangeFields[kCrackAngleMap] == FractureResult::CrackAngle);

bool hasCrackData(const ComputationResult& result) {
    return result.hasFracture && !result.fracture->fields[FractureResult::OpeningIntensity].empty();
}

}  // namespace

CrackLineParameters MainWidget::crackLineParameters() const {
    CrackLineParameters p;
    p.stepX = shownResultGeometry.stepX < 2 ? 1 : shownResultGeometry.stepX;
    p.windowSize = shownResultGeometry.windowSizeX < 1 ? 41 : shownResultGeometry.windowSizeX;
    p.minOpening = static_cast<float>(fractureOpeningMin);
    // Without the engine's crack position the ridge is found on a smoothed map.
    p.smoothingSigma =
        current.fracture->fields[FractureResult::CrackPosition].empty() ? 4.0f / static_cast<float>(p.stepX) : 0.0f;
    p.lowThreshold = 2.0f;
    p.minLinePoints = 8;
    p.highThreshold = 8.0f;
    p.maxCentreOffset = 0.5f;
    p.maxLinkAngle = 90.0f;
    p.maxJoinAngle = 40.0f;
    return p;
}

bool MainWidget::holdsCrackField() const {
    const FractureResult& f = *current.fracture;
    const std::size_t points = static_cast<std::size_t>(std::max(f.gridWidth, 0)) *
                               static_cast<std::size_t>(std::max(f.gridHeight, 0));
    return hasCrackData(current) && points > 0 && shownDisplacements &&
           shownDisplacements->dispX.size() == points && shownDisplacements->dispY.size() == points;
}

const CrackLineSet* MainWidget::crackLineCache() {
    if (!holdsCrackField())
        return nullptr;
    const FractureResult& f = *current.fracture;
    const std::size_t points = static_cast<std::size_t>(f.gridWidth) * static_cast<std::size_t>(f.gridHeight);
    if (!crackLinesOwner.expired() && crackLinesOwner.lock() == current.fracture)
        return crackLines.empty() ? nullptr : &crackLines;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    CrackGridView grid;
    grid.gridWidth = f.gridWidth;
    grid.gridHeight = f.gridHeight;
    grid.dispX = shownDisplacements->dispX.data();
    grid.dispY = shownDisplacements->dispY.data();
    grid.openingIntensity = f.fields[FractureResult::OpeningIntensity].data();
    const std::vector<float>& angle = f.fields[FractureResult::CrackAngle];
    const std::vector<float>& position = f.fields[FractureResult::CrackPosition];
    grid.crackAngle = angle.size() == points ? angle.data() : nullptr;
    grid.crackPosition = position.size() == points ? position.data() : nullptr;
    const std::vector<float>& openingX = f.fields[FractureResult::OpeningX];
    const std::vector<float>& openingY = f.fields[FractureResult::OpeningY];
    if (openingX.size() == points && openingY.size() == points) {
        grid.openingX = openingX.data();
        grid.openingY = openingY.data();
    }
    // Every candidate is kept: "Min jump:" filters at display, so lowering it brings lines back.
    CrackLineParameters parameters = crackLineParameters();
    parameters.minOpening = 0.0f;
    crackLines = extractCrackLines(grid, parameters);
    crackLinesOwner = current.fracture;
    // The ranges were read along the former record's lines, and one set by
    // hand there is that record's, kept with it: the next would open in it.
    derivedRanges = {};
    QApplication::restoreOverrideCursor();
    return crackLines.empty() ? nullptr : &crackLines;
}

void MainWidget::clearCrackLineCache() {
    crackLines = CrackLineSet();
    crackLinesOwner.reset();
    preparedFractureField.clear();
    preparedFractureId = -1;
    derivedRanges = {};
}

std::vector<float> MainWidget::derivedFractureMap(int id) {
    const CrackLineSet* lines = crackLineCache();
    if (!lines || id < 0 || id >= kFractureRangeCount)
        return {};
    const CrackLineParameters parameters = crackLineParameters();
    const CrackLineSet points = extractCrackLines(*lines, parameters);
    const std::vector<float>& field = fractureField(id);
    const int width = lines->gridWidth, height = lines->gridHeight;
    if (field.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        return {};
    const std::vector<float> values = readAlongCrackLines(
        field, fractureField(kCrackAngleMap), kFractureRangeFields[static_cast<std::size_t>(id)], points);
    return makeNanField(points, values, width, height, static_cast<float>(fractureRidgeThickness), parameters);
}

void MainWidget::refreshDerivedFractureRanges() {
    const CrackLineSet* lines = crackLineCache();
    if (!lines)
        return;
    const CrackLineSet points = extractCrackLines(*lines, crackLineParameters());
    if (points.empty())
        return;
    const int width = lines->gridWidth, height = lines->gridHeight;
    for (int id = 0; id < kFractureRangeCount; ++id) {
        const std::vector<float>& field = fractureField(id);
        if (field.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
            continue;
        const std::vector<float> measured =
            readAlongCrackLines(field, fractureField(kCrackAngleMap), kFractureRangeFields[static_cast<std::size_t>(id)], points);
        DerivedRange& range = derivedRanges[static_cast<std::size_t>(id)];
        std::tie(range.dataMin, range.dataMax) = finiteMinMax(measured);
        std::tie(range.autoLow, range.autoHigh) = percentileRange(measured, range.dataMin, range.dataMax);
        if (!range.manual) {
            range.low = range.autoLow;
            range.high = range.autoHigh;
        }
    }
}

// Along a crack line the map reads the field where the crack is, within the
// range of those readings: the raw map's range would spend its colours on
// values off the line.
bool MainWidget::prepareDerivedFractureMap(int map) {
    preparedFractureField = derivedFractureMap(map);
    if (!holdsAValue(preparedFractureField))
        preparedFractureField.clear();
    preparedFractureId = preparedFractureField.empty() ? -1 : map;
    if (preparedFractureId < 0)
        return false;
    refreshDerivedFractureRanges();
    return true;
}

MainWidget::DerivedRange* MainWidget::shownDerivedRange(int map) {
    if (map < 0 || map >= kFractureRangeCount || preparedFractureId != map)
        return nullptr;
    DerivedRange& range = derivedRanges[static_cast<std::size_t>(map)];
    return range.high > range.low ? &range : nullptr;
}

// A range set by hand is the result's, kept in the project: it holds for the
// derived map as for the raw one.
std::pair<float, float> MainWidget::shownFractureRange(int map) {
    const auto m = static_cast<std::size_t>(std::clamp(map, 0, kFractureRangeCount - 1));
    const DerivedRange* range = shownDerivedRange(map);
    if (range && !current.display.fractureManual[m])
        return {range->low, range->high};
    return {current.fractureMin[m], current.fractureMax[m]};
}

void MainWidget::onSaveAllDerivedFractureMaps() {
    const QString title = QStringLiteral("Save all");
    if (!hasCrackData(current)) {
        showMessage(this, title, QStringLiteral("No fracture result available."));
        return;
    }
    if (appliedProjectFolder.isEmpty()) {
        showMessage(this, title,
                    QStringLiteral("No project folder is set.\n\nThe derived maps go into its Fracture subfolder, next "
                                   "to the raw ones."));
        return;
    }
    if (!crackLineCache()) {
        // Only a field that is there can tell that no crack crosses it.
        showMessage(this, title,
                    holdsCrackField() ? QStringLiteral("No crack line was detected for this result.\n\nNo crack crosses "
                                               "its field: there is no line to derive maps along.")
                              : QStringLiteral("No crack line was detected for this result.\n\nThe derived maps "
                                               "need the displacement field the line is built from; a fracture "
                                               "result reloaded from disk without it cannot produce one."));
        return;
    }
    QString error;
    const QString folder = kFractureFolder;
    const QString base = resultBaseName(shownResultIndex);
    const bool fullImage = saveFullImageCheck && saveFullImageCheck->isChecked();
    const ResultGeometry g = shownResultGeometry;
    // Taken before any event is let through: a run's next result arriving
    // meanwhile takes the page, and its maps would go under this one's name.
    std::array<std::vector<float>, kFractureRangeCount> maps;
    for (int id = 0; id < kFractureRangeCount; ++id)
        maps[static_cast<std::size_t>(id)] = derivedFractureMap(id);
    const int gridWidth = crackLines.gridWidth, gridHeight = crackLines.gridHeight;
    const BusyScope busy(this, false);
    if (progressBar) {
        progressBar->setRange(0, kFractureRangeCount);
        progressBar->setValue(0);
    }
    QCoreApplication::processEvents();
    int saved = 0, replaced = 0;
    QStringList failures;
    for (int id = 0; id < kFractureRangeCount; ++id) {
        setStatus(QStringLiteral("Saving derived map %1/%2...").arg(id + 1).arg(kFractureRangeCount));
        // Beside the raw map, never over it: the raw map is the measurement,
        // the derived one only its reading along the line.
        const QString path =
            folder + QLatin1Char('/') + base + QString::fromLatin1(kFractureSuffixes[static_cast<std::size_t>(id)]) +
            kDerivedSuffix + QStringLiteral(".tif");
        std::vector<float> values = std::move(maps[static_cast<std::size_t>(id)]);
        if (values.empty()) {
            // A map this reading cannot give: the one an earlier Save all
            // wrote under its name would lie beside these as of this reading.
            QStringList left;
            if (!door().removeFiles({path}, {}, left))
                failures << door().failureOf(path, left.join(QStringLiteral("; ")));
            if (progressBar)
                progressBar->setValue(id + 1);
            continue;
        }
        int width = gridWidth, height = gridHeight;
        if (fullImage && g.imageWidth > 0 && g.imageHeight > 0) {
            values = expandGridToImage(values, width, height, g.imageWidth, g.imageHeight, g.roi, g.stepX, g.stepY,
                                       g.windowSizeX, g.windowSizeY, g.marginY, g.marginX);
            width = g.imageWidth;
            height = g.imageHeight;
        }
        const bool existed = QFileInfo::exists(door().filePath(path));
        if (door().writeFloatTiff(path, width, height, values, error, guiWriteProgress())) {
            ++saved;
            replaced += existed ? 1 : 0;
        } else {
            failures << door().failureOf(path, error);
        }
        if (progressBar)
            progressBar->setValue(id + 1);
    }
    if (!failures.isEmpty()) {
        for (const QString& failure : failures)
            qWarning().noquote() << "[GUI] Derived map not written:" << failure;
        const QString text = QStringLiteral("Saved %1 derived maps to Fracture/; %2 could not be written: %3")
                                 .arg(saved)
                                 .arg(failures.size())
                                 .arg(failures.front());
        setStatus(text);
        showMessage(this, title,
                    QStringLiteral("%1 derived map(s) could not be written:\n\n%2")
                        .arg(failures.size())
                        .arg(failures.join(QLatin1Char('\n'))));
        return;
    }
    if (replaced > 0)
        setStatus(QStringLiteral("Saved %1 derived maps to Fracture/ (%2 earlier derived map%3 replaced)")
                      .arg(saved)
                      .arg(replaced)
                      .arg(replaced == 1 ? QString() : QStringLiteral("s")));
    else
        setStatus(QStringLiteral("Saved %1 derived maps to Fracture/").arg(saved));
}

}  // namespace tavro::gui
