/*
 * Builds the project-parameters JSON text by hand and saves it to disk. Small helpers in the
 * anonymous namespace each format one piece: a number, a string, an array or an object, already
 * indented for a given nesting level. Builders for the strain, mosaic and height sections and for
 * the cache entries combine those pieces. formatProjectParameters assembles the top-level object,
 * writing file paths relative to a base directory. writeProjectParametersFile derives that
 * directory from the target path, rejects text over kMaxParametersFileBytes and then replaces the
 * file's contents.
 */
#include "gui/project/project_parameters.h"
#include "platform/replaced_file.h"

#include <QFile>

#include <cmath>

namespace tavro::gui {

namespace {

// Four spaces per nesting level, so level 2 gives eight spaces.
QString indent(int level) { return QString(level * 4, QLatin1Char(' ')); }

// JSON has no NaN or infinity; null reads back as the key's default.
QString number(double value, int digits = 6) {
    if (!std::isfinite(value))
        return QStringLiteral("null");
    // The 'g' format keeps `digits` significant digits, so 123456.789 becomes "123457" with the
    // default 6 and "123456.789" with 9.
    return QString::number(value, 'g', digits);
}

QString boolean(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Escaping goes through escapeJson, defined below, so quotes, backslashes and control characters
// in the text cannot end the JSON string early.
QString quoted(const QString& text) { return QLatin1Char('"') + escapeJson(text) + QLatin1Char('"'); }

QString quoted(const std::string& text) { return quoted(QString::fromStdString(text)); }

QString member(const char* key, const QString& value) {
    // The key is inserted without escaping, so callers must pass plain literals with no quote or
    // backslash, e.g. "gridRows" with "3" gives `"gridRows": 3`.
    return QLatin1Char('"') + QLatin1String(key) + QStringLiteral("\": ") + value;
}

// An array whose elements each start a line one level deeper; elements are
// already formatted for that level.
QString blockArray(const QStringList& elements, int level) {
    // An empty list stays on one line instead of opening a bracket on one line and closing it on
    // the next.
    if (elements.isEmpty())
        return QStringLiteral("[]");
    QString text = QStringLiteral("[");
    for (int i = 0; i < elements.size(); ++i) {
        if (i > 0)
            text += QLatin1Char(',');
        // Each comma goes before the next line break, so there is no trailing comma. Elements A
        // and B at level 1 give "[", then A and B each on a line indented by eight spaces, then
        // "]" indented by four.
        text += QLatin1Char('\n') + indent(level + 1) + elements[i];
    }
    return text + QLatin1Char('\n') + indent(level) + QLatin1Char(']');
}

QString pathArray(const QStringList& paths, const QDir& baseDir, int level);

QString relativePath(const QString& path, const QDir& baseDir) {
    // An empty path stays empty rather than being passed to relativeFilePath, so "no file" reads
    // back as an empty string.
    return path.isEmpty() ? path : baseDir.relativeFilePath(path);
}

QString pathArray(const QStringList& paths, const QDir& baseDir, int level) {
    QStringList elements;
    for (const QString& path : paths)
        elements << quoted(relativePath(path, baseDir));
    return blockArray(elements, level);
}

// Each state's path array is one level deeper than this outer array, so its elements and closing
// bracket line up inside it.
QString stateArray(const QList<QStringList>& states, const QDir& baseDir, int level) {
    QStringList elements;
    for (const QStringList& state : states)
        elements << pathArray(state, baseDir, level + 1);
    return blockArray(elements, level);
}

template <typename Values>
QString inlineArray(const Values& values, int digits = 6) {
    QStringList parts;
    for (const auto value : values)
        parts << number(static_cast<double>(value), digits);
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Kernel coefficients and tile placements keep nine digits: six would lose
// whole pixels beyond 1e5 px.
QString kernelObject(const NamedKernel& kernel) {
    return QStringLiteral("{\"name\": %1, \"coefficients\": %2}")
        .arg(quoted(kernel.name), inlineArray(kernel.coefficients, 9));
}

QString criterionObject(const StrainCriterion& criterion) {
    return QStringLiteral("{\"name\": %1, \"expression\": %2, \"enabled\": %3}")
        .arg(quoted(criterion.name), quoted(criterion.expression), boolean(criterion.enabled));
}

QString tilePositionObject(const ProjectTilePosition& tile) {
    // A tile without bounds is written as a default QRect, whose position, width and height are
    // all zero. Reading the file back cannot tell it apart from an empty rectangle at the origin.
    const QRect bounds = tile.bounds.value_or(QRect());
    // Each arg call fills the lowest-numbered markers that remain, so the call order decides the
    // mapping: row, col and tileIndex fill %1 to %3, the four-string call fills %4 to %7, and the
    // bounds fill %8 to %11.
    return QStringLiteral("{\"row\": %1, \"col\": %2, \"tileIndex\": %3, \"isPresent\": %4, \"tx\": %5, \"ty\": %6, "
                          "\"rotation\": %7, \"bounds\": {\"x\": %8, \"y\": %9, \"w\": %10, \"h\": %11}}")
        .arg(tile.row)
        .arg(tile.col)
        .arg(tile.tileIndex)
        .arg(boolean(tile.isPresent), number(tile.tx, 9), number(tile.ty, 9), number(tile.rotation, 9))
        .arg(bounds.x())
        .arg(bounds.y())
        .arg(bounds.width())
        .arg(bounds.height());
}

QString tilePositionArray(const std::vector<ProjectTilePosition>& tiles, int level) {
    QStringList elements;
    for (const ProjectTilePosition& tile : tiles)
        elements << tilePositionObject(tile);
    return blockArray(elements, level);
}

// Members of one object, one per line, commas between them.
QString objectBody(const QStringList& members, int level) {
    QString text;
    for (int i = 0; i < members.size(); ++i)
        text += indent(level) + members[i] + (i + 1 < members.size() ? QStringLiteral(",\n") : QStringLiteral("\n"));
    return text;
}

QString object(const QStringList& members, int level) {
    // The opening brace has no indent because it follows a key on the same line. Members go one
    // level deeper than `level`, and the closing brace sits at `level`.
    return QStringLiteral("{\n") + objectBody(members, level + 1) + indent(level) + QLatin1Char('}');
}

QString strainObject(const StrainParameters& strain) {
    QStringList derivative, smoothing, criteria;
    for (const NamedKernel& kernel : strain.derivativeKernels)
        derivative << kernelObject(kernel);
    for (const NamedKernel& kernel : strain.smoothingKernels)
        smoothing << kernelObject(kernel);
    for (const StrainCriterion& criterion : strain.criteria)
        criteria << criterionObject(criterion);
    // The levels are fixed at 1 and 2 because this object is always the value of the root's
    // "strain" key. Its kernel arrays are members at level 2.
    return object({member("derivativeKernels", blockArray(derivative, 2)),
                   member("smoothingKernels", blockArray(smoothing, 2)),
                   member("selectedDerivativeKernelIndex", QString::number(strain.selectedDerivativeKernelIndex)),
                   member("selectedSmoothingKernelIndex", QString::number(strain.selectedSmoothingKernelIndex)),
                   member("criteria", blockArray(criteria, 2))},
                  1);
}

// A tile pair record by result name; with `baseDir`, the values are paths kept relative to it. Empty without
// entries, so that the key is left out.
QString namedTileObject(const std::map<QString, QString>& byName, const QDir* baseDir) {
    QStringList entries;
    // std::map iterates in key order, so the same record always gives the same text.
    for (const auto& [name, value] : byName)
        entries << quoted(name) + QStringLiteral(": ") + quoted(baseDir ? relativePath(value, *baseDir) : value);
    return entries.isEmpty() ? QString() : object(entries, 2);
}

QString mosaicObject(const MosaicParameters& mosaic, const QDir& baseDir) {
    QStringList states;
    for (const auto& state : mosaic.defTilePositionsStates)
        states << tilePositionArray(state, 3);
    // A missing final size is written as 0 by 0.
    const QSize finalSize = mosaic.finalSize.value_or(QSize(0, 0));
    // References are written as they stand, with no base directory, while tile values become paths
    // relative to baseDir.
    const QString pairs = namedTileObject(mosaic.tileResultReferences, nullptr);
    const QString tiles = namedTileObject(mosaic.tileResultTiles, &baseDir);
    // numberOfStates and tilesPerState are derived here rather than stored: three states of four
    // tiles each give 3 and 4. tilesPerState counts only the first state.
    QStringList members{member("enabled", boolean(mosaic.enabled)),
                   member("batchTileMode", boolean(mosaic.batchTileMode)),
                   member("gridRows", QString::number(mosaic.gridRows)),
                   member("gridCols", QString::number(mosaic.gridCols)),
                   member("overlapX", QString::number(mosaic.overlapX)),
                   member("overlapY", QString::number(mosaic.overlapY)),
                   member("scanOrderIndex", QString::number(mosaic.scanOrderIndex)),
                   member("usePhaseCorrelation", boolean(mosaic.usePhaseCorrelation)),
                   member("allowMissingTiles", boolean(mosaic.allowMissingTiles)),
                   member("missingTilePositions", quoted(mosaic.missingTilePositions)),
                   member("refineNonRigid", boolean(mosaic.refineNonRigid)),
                   member("tileCropX", QString::number(mosaic.tileCrop.x())),
                   member("tileCropY", QString::number(mosaic.tileCrop.y())),
                   member("tileCropWidth", QString::number(mosaic.tileCrop.width())),
                   member("tileCropHeight", QString::number(mosaic.tileCrop.height())),
                   member("finalWidth", QString::number(finalSize.width())),
                   member("finalHeight", QString::number(finalSize.height())),
                   member("referenceTiles", pathArray(mosaic.referenceTiles, baseDir, 2)),
                   member("deformedStates", stateArray(mosaic.deformedStates, baseDir, 2)),
                   member("numberOfStates", QString::number(mosaic.deformedStates.size())),
                   member("tilesPerState",
                          QString::number(mosaic.deformedStates.isEmpty() ? 0 : mosaic.deformedStates.front().size())),
                   member("refTilePositions", tilePositionArray(mosaic.refTilePositions, 2)),
                   member("defTilePositions", tilePositionArray(mosaic.defTilePositions, 2)),
                   member("defTilePositionsStates", blockArray(states, 2))};
    // The optional keys are appended after the fixed members, so they always come last in the
    // object.
    if (!pairs.isEmpty())
        members << member("tileResultReferences", pairs);
    if (!tiles.isEmpty())
        members << member("tileResultTiles", tiles);
    return object(members, 1);
}

QString heightObject(const HeightParameters& heights, const QDir& baseDir) {
    QStringList members{member("referenceTiles", pathArray(heights.referenceTiles, baseDir, 2)),
                        member("deformedStates", stateArray(heights.deformedStates, baseDir, 2)),
                        member("currentStateIndex", QString::number(heights.currentStateIndex)),
                        member("numberOfStates", QString::number(heights.deformedStates.size())),
                        member("hasResult", boolean(heights.hasResult)),
                        member("saveFullImage", boolean(heights.saveFullImage))};
    // The flag is written only when it is set, so a file without the key means the results are
    // current.
    if (heights.resultsOutOfDate)
        members << member("resultsOutOfDate", boolean(true));
    if (const QString pairs = namedTileObject(heights.tileMapReferences, nullptr); !pairs.isEmpty())
        members << member("tileMapReferences", pairs);
    if (const QString tiles = namedTileObject(heights.tileMapTiles, &baseDir); !tiles.isEmpty())
        members << member("tileMapTiles", tiles);
    QStringList stamps;
    // Keys are input paths made relative to baseDir. The stamp bytes are read as Latin-1, one
    // character per byte.
    for (const auto& [path, stamp] : heights.inputStamps)
        stamps << quoted(relativePath(path, baseDir)) + QStringLiteral(": ") + quoted(QString::fromLatin1(stamp));
    if (!stamps.isEmpty())
        members << member("inputStamps", object(stamps, 2));
    return object(members, 1);
}

QString pair(const char* first, float a, const char* second, float b) {
    // Both members come back as one string, so objectBody puts them on the same line, e.g.
    // `"minUx": -1.5, "maxUx": 2`.
    return member(first, number(a)) + QStringLiteral(", ") + member(second, number(b));
}

using NamedRanges = std::vector<std::pair<QString, std::array<float, 2>>>;

// The hand-set ranges of a block on one line, keyed by component index or
// criterion name; nothing when every range is automatic.
void addManualRanges(QStringList& members, const char* key, const NamedRanges& ranges) {
    if (ranges.empty())
        return;
    QStringList ranged;
    for (const auto& [name, range] : ranges)
        ranged << quoted(name) + QStringLiteral(": ") + inlineArray(range);
    // Example: `"manualStrain": {"0": [-0.01, 0.02], "2": [0, 1]}`.
    members << member(key, QLatin1Char('{') + ranged.join(QStringLiteral(", ")) + QLatin1Char('}'));
}

template <std::size_t N>
NamedRanges byIndex(const std::array<std::optional<std::array<float, 2>>, N>& ranges) {
    NamedRanges out;
    for (std::size_t i = 0; i < N; ++i)
        if (ranges[i])
            out.emplace_back(QString::number(i), *ranges[i]);
    return out;
}

QString resultEntry(const ResultRangeEntry& entry) {
    QStringList members{pair("minUx", entry.minUx, "maxUx", entry.maxUx),
                        pair("autoMinUx", entry.autoMinUx, "autoMaxUx", entry.autoMaxUx),
                        pair("minUy", entry.minUy, "maxUy", entry.maxUy),
                        pair("autoMinUy", entry.autoMinUy, "autoMaxUy", entry.autoMaxUy)};
    if (entry.manualUx)
        members << member("manualUx", inlineArray(*entry.manualUx));
    if (entry.manualUy)
        members << member("manualUy", inlineArray(*entry.manualUy));
    // A shift that is present but (0, 0) in both components is not written, so it reads back the
    // same as no shift.
    if (entry.rigidShift && ((*entry.rigidShift)[0] != 0.0f || (*entry.rigidShift)[1] != 0.0f))
        members << pair("rigidShiftX", (*entry.rigidShift)[0], "rigidShiftY", (*entry.rigidShift)[1]);
    // Without hasStrain, none of the strain arrays, manual ranges or kernel are written, whatever
    // values they hold.
    if (entry.hasStrain) {
        members << member("hasStrain", boolean(true)) << member("strainMin", inlineArray(entry.strainMin))
                << member("strainMax", inlineArray(entry.strainMax))
                << member("strainAutoMin", inlineArray(entry.strainAutoMin))
                << member("strainAutoMax", inlineArray(entry.strainAutoMax));
        addManualRanges(members, "manualStrain", byIndex(entry.manualStrain));
        NamedRanges criteria;
        for (const auto& [name, range] : entry.manualCriteria)
            criteria.emplace_back(QString::fromStdString(name), range);
        addManualRanges(members, "manualCriteria", criteria);
        if (entry.strainKernel)
            members << member("strainKernel",
                              QStringLiteral("{\"derivative\": %1, \"smoothing\": %2}")
                                  .arg(inlineArray(entry.strainKernel->derivative, 9),
                                       inlineArray(entry.strainKernel->smoothing, 9)));
    }
    if (entry.hasFracture) {
        members << member("hasFracture", boolean(true)) << member("fractureMin", inlineArray(entry.fractureMin))
                << member("fractureMax", inlineArray(entry.fractureMax))
                << member("fractureAutoMin", inlineArray(entry.fractureAutoMin))
                << member("fractureAutoMax", inlineArray(entry.fractureAutoMax));
        addManualRanges(members, "manualFracture", byIndex(entry.manualFracture));
    }
    if (entry.geometry) {
        const ResultGeometry& g = *entry.geometry;
        // The grid geometry is flattened into a fixed order of 14 integers. Reading it back
        // depends on exactly this order. Ten digits keep any 32-bit int exact, since 2147483647
        // has ten digits.
        const std::array<int, 14> values{g.roi.x(),       g.roi.y(),       g.roi.width(), g.roi.height(), g.stepX,
                                         g.stepY,         g.windowSizeX,   g.windowSizeY, g.marginX,      g.marginY,
                                         g.imageWidth,    g.imageHeight,   g.gridWidth,   g.gridHeight};
        members << member("gridGeometry", inlineArray(values, 10));
    }
    if (!entry.imageStamp.isEmpty())
        members << member("imageStamp", quoted(QString::fromLatin1(entry.imageStamp)));
    if (!entry.tilesStamp.isEmpty())
        members << member("tilesStamp", quoted(QString::fromLatin1(entry.tilesStamp)));
    // The entry is keyed by its index as a string and indented to level 2, e.g. index 3 gives
    // `"3": {` after eight spaces. Its members go at level 3.
    return indent(2) + quoted(QString::number(entry.index)) + QStringLiteral(": ") + object(members, 2);
}

QString heightEntry(const HeightRangeEntry& entry) {
    QStringList members{pair("minUz", entry.minUz, "maxUz", entry.maxUz),
                        pair("autoMin", entry.autoMin, "autoMax", entry.autoMax)};
    if (entry.manualUz)
        members << member("manualUz", inlineArray(*entry.manualUz));
    if (!entry.tile.isEmpty())
        members << member("tile", quoted(entry.tile));
    return indent(2) + quoted(QString::number(entry.index)) + QStringLiteral(": ") + object(members, 2);
}

// A cache without entries still opens and closes on lines of its own.
QString cacheObject(const QStringList& entries) {
    // The entries arrive already indented by resultEntry or heightEntry. No entries give "{", an
    // empty line, then "}" at level 1.
    return QStringLiteral("{\n") + entries.join(QStringLiteral(",\n")) + QLatin1Char('\n') + indent(1) +
           QLatin1Char('}');
}

}  // namespace

QString escapeJson(const QString& text) {
    QString out;
    // The extra eight characters leave room for a few escapes before the string has to grow.
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\': out += QStringLiteral("\\\\"); break;
        case '"': out += QStringLiteral("\\\""); break;
        case '\n': out += QStringLiteral("\\n"); break;
        case '\r': out += QStringLiteral("\\r"); break;
        case '\t': out += QStringLiteral("\\t"); break;
        default:
            // Raw control characters are not valid inside a JSON string.
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
            else
                out += c;
        }
    }
    return out;
}

QByteArray formatProjectParameters(const ProjectParameters& p, const QDir& baseDir) {
    // The project folder is written as given, not relative to baseDir.
    QStringList members{member("projectFolder", quoted(p.projectFolder))};
    if (!p.referenceImage.isEmpty())
        members << member("referenceImage", quoted(relativePath(p.referenceImage, baseDir)));
    if (!p.resultsReferenceImage.isEmpty())
        members << member("resultsReferenceImage", quoted(relativePath(p.resultsReferenceImage, baseDir)));
    if (!p.resultsReferenceStamp.isEmpty())
        members << member("resultsReferenceStamp", quoted(QString::fromLatin1(p.resultsReferenceStamp)));
    const bool mosaicMode = p.mosaic && p.mosaic->enabled;
    // In mosaic mode the deformed images are written as an empty array, since the images come from
    // the mosaic section. A missing useMask is written as false.
    members << member("deformedImages", pathArray(mosaicMode ? QStringList() : p.deformedImages, baseDir, 1))
            << member("useMask", boolean(p.useMask.value_or(false)));
    if (!p.maskImage.isEmpty())
        members << member("maskImage", quoted(relativePath(p.maskImage, baseDir)));
    members << member("roi", object({member("x", QString::number(p.roi.x())), member("y", QString::number(p.roi.y())),
                                     member("width", QString::number(p.roi.width())),
                                     member("height", QString::number(p.roi.height()))},
                                    1))
            << member("windowSizeX", QString::number(p.windowSizeX))
            << member("windowSizeY", QString::number(p.windowSizeY)) << member("stepX", QString::number(p.stepX))
            << member("stepY", QString::number(p.stepY))
            << member("maxU", QString::number(std::max(p.searchUp, p.searchDown)))
            << member("maxV", QString::number(std::max(p.searchLeft, p.searchRight)))
            << member("searchUp", QString::number(p.searchUp)) << member("searchDown", QString::number(p.searchDown))
            << member("searchLeft", QString::number(p.searchLeft))
            << member("searchRight", QString::number(p.searchRight))
            << member("dofIndex", QString::number(p.dofIndex))
            << member("interpolationIndex", QString::number(p.interpolationIndex))
            << member("epsilon", number(p.epsilon)) << member("maxIterations", QString::number(p.maxIterations))
            << member("fractureOpeningMin", number(p.fractureOpeningMin))
            << member("fractureRidgeThickness", QString::number(p.fractureRidgeThickness))
            << member("enableTwinning", boolean(p.enableTwinning))
            << member("maxJumpAmplitude", QString::number(p.maxJumpAmplitude))
            << member("enableNLC", boolean(p.enableNLC)) << member("saveFullImage", boolean(p.saveFullImage))
            << member("strain", strainObject(p.strain.value_or(StrainParameters())))
            << member("mosaic", mosaicObject(p.mosaic.value_or(MosaicParameters()), baseDir))
            << member("heightFields", heightObject(p.heightFields.value_or(HeightParameters()), baseDir));
    QStringList results, otherResults, heights, otherHeights;
    // Every entry given is written: one whose ranges are all zero still holds a rigid shift.
    for (const ResultRangeEntry& entry : p.resultCache)
        results << resultEntry(entry);
    for (const ResultRangeEntry& entry : p.otherAssemblyResultCache)
        otherResults << resultEntry(entry);
    for (const HeightRangeEntry& entry : p.heightCache)
        heights << heightEntry(entry);
    for (const HeightRangeEntry& entry : p.otherAssemblyHeightCache)
        otherHeights << heightEntry(entry);
    // The primary result and height caches are always written, even without entries.
    members << member("resultCache", cacheObject(results));
    // Absent unless both assemblies hold results: files stay as they were otherwise.
    if (!otherResults.isEmpty())
        members << member("otherAssemblyResultCache", cacheObject(otherResults));
    members << member("heightCache", cacheObject(heights));
    if (!otherHeights.isEmpty())
        members << member("otherAssemblyHeightCache", cacheObject(otherHeights));
    // The root is written at level 0, with a final newline, and encoded as UTF-8.
    return (object(members, 0) + QLatin1Char('\n')).toUtf8();
}

bool writeProjectParametersFile(const QString& path, const ProjectParameters& parameters, QString& error) {
    // Relative paths are taken from the directory that will hold the file, so they resolve from
    // the file's own location when read back.
    const QByteArray text = formatProjectParameters(parameters, QFileInfo(path).absoluteDir());
    // A file the reader refuses would be a project saved for good that can
    // never be opened again; the last one that can stays.
    if (static_cast<std::size_t>(text.size()) > kMaxParametersFileBytes) {
        // The size check runs before anything touches the disk, so a too-large save leaves the
        // existing file as it is.
        error = QStringLiteral("%1 would be larger than %2 bytes, too large to be opened again")
                    .arg(QFileInfo(path).fileName())
                    .arg(kMaxParametersFileBytes);
        return false;
    }
    std::string reason;
    // The project folder is the file's own; a link planted there may not
    // lead the save out of it.
    if (!platform::replaceFileContents(QFile::encodeName(path).toStdString(),
                                       std::string_view(text.constData(), static_cast<std::size_t>(text.size())),
                                       reason, QFile::encodeName(QFileInfo(path).absolutePath()).toStdString())) {
        // The reason string from the platform layer is decoded with the local 8-bit encoding for
        // display.
        error = QString::fromLocal8Bit(reason);
        return false;
    }
    return true;
}

}  // namespace tavro::gui
