/*
 * Turns the text of a project's parameters.json into a ProjectParameters record, applying the
 * defaults, bounds and older key names that the window relies on. readProjectParametersFile reads
 * at most kMaxParametersFileBytes from a regular file and passes the bytes to
 * parseProjectParameters. That function checks the JSON and has readDocument fill a fresh record
 * block by block, with one helper each for the mosaic, height, strain and cache blocks. A block of
 * the wrong shape throws ShapeError from objectAt or arrayAt, and parseProjectParameters catches
 * it, so the caller's record is assigned only when the whole document was read. Absent keys and
 * scalars of the wrong type fall back to defaults; values out of range are brought to bounds and
 * named in the record. Stored paths go through resolveStoredPath, which looks for each file in the
 * project folder first.
 */
#include "gui/project/project_parameters.h"

#include "gui/project/result_files.h"
#include "platform/regular_file.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>

namespace tavro::gui {

namespace {

// A document whose blocks have the wrong shape is refused whole; scalars of
// the wrong type read as their defaults, as older writers may have left them.
struct ShapeError {
    // The sentence parseProjectParameters hands back as its error, naming the key whose value had
    // the wrong shape.
    QString message;
};

// Unlike arrayAt, an absent key throws here too, so each caller tests has() first; a present value
// of any other type refuses the whole document.
QJsonObject objectAt(const QJsonObject& parent, const char* key) {
    const QJsonValue value = parent.value(QLatin1String(key));
    if (!value.isObject())
        throw ShapeError{QStringLiteral("\"%1\" is not an object").arg(QLatin1String(key))};
    return value.toObject();
}

// An absent list reads as empty, as older or hand-made files may leave one out; only a present
// value that is not an array throws. Elements are not checked here: each caller converts them, and
// an element of the wrong type reads as empty or zero.
QJsonArray arrayAt(const QJsonObject& parent, const char* key) {
    const QJsonValue value = parent.value(QLatin1String(key));
    if (value.isUndefined())
        return {};
    if (!value.isArray())
        throw ShapeError{QStringLiteral("\"%1\" is not an array").arg(QLatin1String(key))};
    return value.toArray();
}

bool has(const QJsonObject& object, const char* key) { return object.contains(QLatin1String(key)); }

// A missing key or a value that is not a number reads as `fallback`; no range is applied here,
// which is left to inRange and the clamps in readDocument.
int integer(const QJsonObject& object, const char* key, int fallback) {
    return object.value(QLatin1String(key)).toInt(fallback);
}

// Non-finite values (1e999 parses as infinity) read as the fallback.
double real(const QJsonValue& value, double fallback) {
    const double read = value.toDouble(fallback);
    return std::isfinite(read) ? read : fallback;
}

double real(const QJsonObject& object, const char* key, double fallback) {
    return real(object.value(QLatin1String(key)), fallback);
}

// For the record's single-precision fields: a magnitude above 3.0e38, near the largest float,
// would not fit, so it reads as 0, as an absent key or a non-number does.
float single(const QJsonObject& object, const char* key) {
    const double value = real(object, key, 0.0);
    return std::abs(value) <= 3.0e38 ? static_cast<float>(value) : 0.0f;
}

bool flag(const QJsonObject& object, const char* key, bool fallback) {
    return object.value(QLatin1String(key)).toBool(fallback);
}

// A value that is not a string reads as empty text, so a stored path of another type resolves as
// no path.
QString text(const QJsonObject& object, const char* key) { return object.value(QLatin1String(key)).toString(); }

// A stamp edited into something else is no stamp: the results load as those of a file without one.
QByteArray stamp(const QString& value) {
    // A stamp is kept only as lowercase hexadecimal text of 1 to 128 characters: "3fa0" is kept,
    // while "3FA0" or "xyz" reads as empty.
    if (value.isEmpty() || value.size() > 128)
        return {};
    for (const QChar c : value)
        if (!c.isDigit() && (c < QLatin1Char('a') || c > QLatin1Char('f')))
            return {};
    return value.toLatin1();
}

QByteArray stamp(const QJsonObject& object, const char* key) { return stamp(text(object, key)); }

// Hand-edited coordinates can be anything up to INT_MAX: bounded here, in 64
// bits, so that x + width never overflows once it is a QRect.
constexpr qint64 kLargestCoordinate = qint64(1) << 29;

// Clamps the coordinate into [low, 2^29] as a double before converting, so a huge value such as
// 1e12 becomes 2^29 and a negative width (low 0) becomes 0; a fraction is truncated and a
// non-number reads as 0.
qint64 bounded(const QJsonObject& object, const char* key, qint64 low) {
    const double read = real(object, key, 0.0);
    return static_cast<qint64>(std::clamp(read, static_cast<double>(low), static_cast<double>(kLargestCoordinate)));
}

// With each part within 2^29 in magnitude, the right and bottom edges stay below 2^30, well inside
// an int. `lowestCorner` is 0 for the ROI and the tile crop and -2^29 for tile bounds, which this
// reader lets be negative.
QRect boundedRect(const QJsonObject& object, const char* x, const char* y, const char* width, const char* height,
                  qint64 lowestCorner) {
    const qint64 left = bounded(object, x, lowestCorner);
    const qint64 top = bounded(object, y, lowestCorner);
    const qint64 w = bounded(object, width, 0);
    const qint64 h = bounded(object, height, 0);
    return QRect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(w), static_cast<int>(h));
}

// Each element passes the same finite and float-range checks as single: a string, null or 1e39
// becomes 0 at its place, so the vector keeps the array's length.
std::vector<float> floats(const QJsonArray& array) {
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(array.size()));
    for (const QJsonValue& value : array) {
        const double read = real(value, 0.0);
        values.push_back(std::abs(read) <= 3.0e38 ? static_cast<float>(read) : 0.0f);
    }
    return values;
}

// Each entry is resolved on its own; a non-string entry reads as empty text, which
// resolveStoredPath returns unchanged, so its slot stays in the list as an empty path.
QStringList resolvedPaths(const QJsonArray& array, const QDir& projectDir) {
    QStringList paths;
    for (const QJsonValue& value : array)
        paths << resolveStoredPath(projectDir, value.toString());
    return paths;
}

// A tile's place in its list is its index: a missing file keeps its slot, so
// that later tiles and their saved positions stay together.
QList<QStringList> resolvedStates(const QJsonArray& array, const QDir& projectDir) {
    QList<QStringList> states;
    for (const QJsonValue& state : array)
        states << resolvedPaths(state.toArray(), projectDir);
    return states;
}

// An element that is not an object reads as a kernel with an empty name and no coefficients; a
// present "coefficients" that is not an array throws and refuses the document.
std::vector<NamedKernel> kernels(const QJsonArray& array) {
    std::vector<NamedKernel> list;
    for (const QJsonValue& value : array) {
        const QJsonObject object = value.toObject();
        list.push_back({text(object, "name").toStdString(), floats(arrayAt(object, "coefficients"))});
    }
    return list;
}

// Earlier versions wrote the built-in criteria with other formulas. Only
// those are brought up to date: a criterion the user named and wrote, such as
// "Shear" = eI - eII, keeps the expression given.
std::string modernExpression(const std::string& name, const std::string& stored) {
    // Names are compared without case, so "von mises" counts as built-in, and "Cisaillement max"
    // is matched alongside the English names.
    static const std::array<const char*, 3> builtIn{"Von Mises", "Max Shear", "Cisaillement max"};
    if (std::none_of(builtIn.begin(), builtIn.end(), [&](const char* known) {
            return QString::fromStdString(name).compare(QLatin1String(known), Qt::CaseInsensitive) == 0;
        }))
        return stored;
    // Each pair is an earlier formula and its current form, matched on the exact stored text: "0.5
    // * (eI - eII)" becomes "(eI - eII)/2", but the same formula with other spacing stays as
    // stored.
    static const std::array<std::pair<const char*, const char*>, 4> legacy{{
        {"sqrt(2.0/3.0 * ((eI - eII)**2 + eII**2 + eI**2))", "sqrt(2/3 * (eI**2 + eII**2 - eI*eII))"},
        {"sqrt(2.0/3.0 * (eI**2 + eII**2 - eI*eII))", "sqrt(2/3 * (eI**2 + eII**2 - eI*eII))"},
        {"eI - eII", "(eI - eII)/2"},
        {"0.5 * (eI - eII)", "(eI - eII)/2"},
    }};
    for (const auto& [old, current] : legacy)
        if (stored == old)
            return current;
    return stored;
}

// Without a kernel list, the built-in one plus the old single custom kernel.
std::vector<NamedKernel> kernelList(const QJsonObject& strain, const char* key, const char* legacyKey,
                                    const std::vector<NamedKernel>& builtIn) {
    // A present list, even an empty one, replaces the built-ins whole, and the legacy custom key
    // is then not read.
    if (has(strain, key))
        return kernels(arrayAt(strain, key));
    // An older file: the built-ins from the defaults, then "Custom" appended last only when the
    // legacy key held coefficients; the legacy index mapping below relies on that last place.
    std::vector<NamedKernel> list = builtIn;
    std::vector<float> custom = floats(arrayAt(strain, legacyKey));
    if (!custom.empty())
        list.push_back({"Custom", std::move(custom)});
    return list;
}

// `updated` takes each criterion whose stored expression was rewritten: its name and the expression stored;
// `dropped` the name of each left out.
StrainParameters readStrain(const QJsonObject& strain, const ProjectReadDefaults& defaults,
                            std::vector<std::array<std::string, 2>>& updated, QStringList& dropped) {
    StrainParameters out;
    out.derivativeKernels =
        kernelList(strain, "derivativeKernels", "customDerivKernel", defaults.builtInDerivativeKernels);
    out.smoothingKernels =
        kernelList(strain, "smoothingKernels", "customSmoothKernel", defaults.builtInSmoothingKernels);
    const int lastDerivative = static_cast<int>(out.derivativeKernels.size()) - 1;
    const int lastSmoothing = static_cast<int>(out.smoothingKernels.size()) - 1;
    if (has(strain, "selectedDerivativeKernelIndex")) {
        out.selectedDerivativeKernelIndex = integer(strain, "selectedDerivativeKernelIndex", 0);
    } else {
        // The older derivative index 3 named the custom kernel, now the last of the list; other
        // values keep their number and are checked below.
        const int legacy = integer(strain, "derivKernelIndex", 0);
        out.selectedDerivativeKernelIndex = legacy == 3 ? lastDerivative : legacy;
    }
    if (has(strain, "selectedSmoothingKernelIndex")) {
        out.selectedSmoothingKernelIndex = integer(strain, "selectedSmoothingKernelIndex", 0);
    } else {
        // The older smoothing list had its second and third entries the other way round: legacy 1
        // becomes 2, 2 becomes 1, 0 stays 0, and 3, the custom kernel, becomes the last index.
        static constexpr std::array<int, 3> oldOrder{0, 2, 1};
        const int legacy = integer(strain, "smoothKernelIndex", 0);
        out.selectedSmoothingKernelIndex = legacy == 3                  ? lastSmoothing
                                           : legacy >= 0 && legacy < 3 ? oldOrder[static_cast<std::size_t>(legacy)]
                                                                       : legacy;
    }
    // An index outside the list read, whether stored that way or mapped from a legacy value,
    // selects the first kernel: a stored 7 with four derivative kernels becomes 0.
    if (out.selectedDerivativeKernelIndex < 0 || out.selectedDerivativeKernelIndex > lastDerivative)
        out.selectedDerivativeKernelIndex = 0;
    if (out.selectedSmoothingKernelIndex < 0 || out.selectedSmoothingKernelIndex > lastSmoothing)
        out.selectedSmoothingKernelIndex = 0;
    if (has(strain, "criteria")) {
        // A criterion's map is named by its slug: one empty, a fixed strain
        // field's or already taken would be written over another field's
        // map, and read back as it. The first of a slug is kept, as the
        // user's library keeps it.
        QStringList taken;
        // Each strain suffix without its first character seeds the taken slugs, so a criterion
        // whose slug equals a fixed strain field's name is dropped just as a duplicate is.
        for (const char* suffix : kStrainSuffixes)
            taken << QString::fromLatin1(suffix + 1);
        for (const QJsonValue& value : arrayAt(strain, "criteria")) {
            const QJsonObject object = value.toObject();
            const std::string name = text(object, "name").toStdString();
            const QString slug = criterionSlug(QString::fromStdString(name));
            // Example: with "Von Mises" kept, a later criterion whose name gives the same slug is
            // dropped and listed in `dropped`, and the first keeps its map file.
            if (slug.isEmpty() || taken.contains(slug)) {
                qWarning().noquote() << "[Project] Criterion" << QString::fromStdString('"' + name + '"')
                                     << "dropped: its result file name is empty or already taken";
                dropped << QString::fromStdString(name);
                continue;
            }
            taken << slug;
            const std::string stored = text(object, "expression").toStdString();
            // A missing "enabled" reads as true; when modernExpression changed the stored text,
            // the name and the stored formula go to `updated` so that the user can be told.
            out.criteria.push_back({name, modernExpression(name, stored), flag(object, "enabled", true)});
            if (out.criteria.back().expression != stored)
                updated.push_back({name, stored});
        }
    } else {
        // Without a criteria key the default criteria apply; a present but empty list leaves none.
        out.criteria = defaults.defaultCriteria;
    }
    return out;
}

ProjectTilePosition tilePosition(const QJsonObject& object) {
    ProjectTilePosition tile;
    tile.row = integer(object, "row", 0);
    tile.col = integer(object, "col", 0);
    tile.tileIndex = integer(object, "tileIndex", -1);
    tile.isPresent = flag(object, "isPresent", true);
    tile.tx = single(object, "tx");
    tile.ty = single(object, "ty");
    tile.rotation = single(object, "rotation");
    // Bounds are set only when stored; a present "bounds" that is not an object throws and refuses
    // the document.
    if (has(object, "bounds")) {
        tile.bounds = boundedRect(objectAt(object, "bounds"), "x", "y", "w", "h", -kLargestCoordinate);
    }
    return tile;
}

std::vector<ProjectTilePosition> tilePositions(const QJsonArray& array) {
    std::vector<ProjectTilePosition> tiles;
    for (const QJsonValue& value : array)
        tiles.push_back(tilePosition(value.toObject()));
    return tiles;
}

// The keys of values read outside their range, and each as "key: read → kept".
struct OutOfRange {
    // These refer to the record's own lists, so the notes of readMosaic and of the root keys land
    // in one list, the mosaic keys first because that block is read first.
    QStringList& keys;
    QStringList& changes;

    void note(const char* key, double read, double kept) const {
        keys << QLatin1String(key);
        // Example: a stored gridRows of 80 is noted as "gridRows: 80 → 50".
        changes << QStringLiteral("%1: %2 \u2192 %3").arg(QLatin1String(key)).arg(read).arg(kept);
    }
};

// Brings `value` into `range`, naming `key` when it had to.
template <typename T>
T inRange(T value, ValueRange range, const char* key, const OutOfRange& outOfRange) {
    // Comparing as double lets one template serve int and double fields; a value within bounds
    // comes back untouched and is not noted.
    const double read = static_cast<double>(value);
    if (read >= range.minimum && read <= range.maximum)
        return value;
    // Clamping happens in double and the result is cast back: epsilon 0 becomes 1e-9 and stepX 0
    // becomes 1, and the note keeps both the value read and the value kept.
    const T kept = static_cast<T>(std::clamp(read, range.minimum, range.maximum));
    outOfRange.note(key, read, static_cast<double>(kept));
    return kept;
}

// A choice among listed entries outside the list is no nearer to one entry
// than another: it takes the new project's choice, named like a bounded value.
int listedChoice(int value, ValueRange range, int fallback, const char* key, const OutOfRange& outOfRange) {
    // Example: dofIndex 7 lies outside 0..4 and becomes the new project's 1, noted as "dofIndex: 7
    // → 1", rather than the nearer bound 4.
    if (value >= range.minimum && value <= range.maximum)
        return value;
    outOfRange.note(key, value, fallback);
    return fallback;
}

// Every absent key reads as the record's own default, a new project's value.
// A tile pair record by result name; with `projectDir`, the values are paths stored relative to it.
// Entries that are not text, or empty, pair nothing.
std::map<QString, QString> namedTiles(const QJsonObject& parent, const char* key, const QDir* projectDir) {
    // Without the key the map stays empty, the older projects' case where the name alone pairs; a
    // present value that is not an object throws.
    std::map<QString, QString> out;
    if (!has(parent, key))
        return out;
    const QJsonObject entries = objectAt(parent, key);
    // Reference tiles are stored as base names and kept as written (no folder given); deformed
    // tiles are paths and are resolved like the other stored paths.
    for (auto it = entries.begin(); it != entries.end(); ++it)
        if (it.value().isString() && !it.value().toString().isEmpty())
            out[it.key()] = projectDir ? resolveStoredPath(*projectDir, it.value().toString()) : it.value().toString();
    return out;
}

MosaicParameters readMosaic(const QJsonObject& mosaic, const QDir& projectDir, const OutOfRange& outOfRange) {
    MosaicParameters out;
    out.enabled = flag(mosaic, "enabled", out.enabled);
    out.batchTileMode = flag(mosaic, "batchTileMode", out.batchTileMode);
    out.gridRows = inRange(integer(mosaic, "gridRows", out.gridRows), kGridCountRange, "gridRows", outOfRange);
    out.gridCols = inRange(integer(mosaic, "gridCols", out.gridCols), kGridCountRange, "gridCols", outOfRange);
    out.overlapX = inRange(integer(mosaic, "overlapX", out.overlapX), kOverlapRange, "overlapX", outOfRange);
    out.overlapY = inRange(integer(mosaic, "overlapY", out.overlapY), kOverlapRange, "overlapY", outOfRange);
    // The scan order is a list choice: a value outside 0..2 takes the default 1 (row by row)
    // instead of the nearest bound.
    out.scanOrderIndex = listedChoice(integer(mosaic, "scanOrderIndex", out.scanOrderIndex), kScanOrderRange,
                                      out.scanOrderIndex, "scanOrderIndex", outOfRange);
    out.usePhaseCorrelation = flag(mosaic, "usePhaseCorrelation", out.usePhaseCorrelation);
    out.allowMissingTiles = flag(mosaic, "allowMissingTiles", out.allowMissingTiles);
    // The current key holds the missing tiles as text; an older file held one position as an
    // integer, where -1 meant none: 4 reads as "4" and -1 as empty text.
    if (has(mosaic, "missingTilePositions")) {
        out.missingTilePositions = text(mosaic, "missingTilePositions");
    } else if (has(mosaic, "missingTilePosition")) {
        const int legacy = integer(mosaic, "missingTilePosition", -1);
        out.missingTilePositions = legacy < 0 ? QString() : QString::number(legacy);
    }
    out.refineNonRigid = flag(mosaic, "refineNonRigid", out.refineNonRigid);
    // The width alone decides whether there is a crop: a stored width of 0, a negative width or a
    // non-number leaves the crop null (no crop), and the other three values are not read.
    if (integer(mosaic, "tileCropWidth", 0) > 0)
        out.tileCrop = boundedRect(mosaic, "tileCropX", "tileCropY", "tileCropWidth", "tileCropHeight", 0);
    // Either key present marks an assembled mosaic; a missing or negative side reads as 0.
    if (has(mosaic, "finalWidth") || has(mosaic, "finalHeight"))
        out.finalSize =
            QSize(std::max(integer(mosaic, "finalWidth", 0), 0), std::max(integer(mosaic, "finalHeight", 0), 0));
    out.referenceTiles = resolvedPaths(arrayAt(mosaic, "referenceTiles"), projectDir);
    out.deformedStates = resolvedStates(arrayAt(mosaic, "deformedStates"), projectDir);
    out.refTilePositions = tilePositions(arrayAt(mosaic, "refTilePositions"));
    out.defTilePositions = tilePositions(arrayAt(mosaic, "defTilePositions"));
    // Each state's positions are read on their own; a state that is not an array gives an empty
    // list in its place, so later states keep their indices.
    for (const QJsonValue& state : arrayAt(mosaic, "defTilePositionsStates"))
        out.defTilePositionsStates.push_back(tilePositions(state.toArray()));
    out.tileResultReferences = namedTiles(mosaic, "tileResultReferences", nullptr);
    out.tileResultTiles = namedTiles(mosaic, "tileResultTiles", &projectDir);
    return out;
}

HeightParameters readHeights(const QJsonObject& heights, const QDir& projectDir) {
    HeightParameters out;
    out.referenceTiles = resolvedPaths(arrayAt(heights, "referenceTiles"), projectDir);
    out.deformedStates = resolvedStates(arrayAt(heights, "deformedStates"), projectDir);
    // After this the record has at least one state, as its default does, so state index 0 is valid
    // even when the file stored an empty list.
    if (out.deformedStates.isEmpty())
        out.deformedStates << QStringList();
    out.currentStateIndex = integer(heights, "currentStateIndex", 0);
    // A stored index beyond the states read, for example 3 with two states, falls back to the
    // first state.
    if (out.currentStateIndex < 0 || out.currentStateIndex >= out.deformedStates.size())
        out.currentStateIndex = 0;
    out.saveFullImage = flag(heights, "saveFullImage", out.saveFullImage);
    out.resultsOutOfDate = flag(heights, "resultsOutOfDate", out.resultsOutOfDate);
    out.tileMapReferences = namedTiles(heights, "tileMapReferences", nullptr);
    out.tileMapTiles = namedTiles(heights, "tileMapTiles", &projectDir);
    // Each key is a stored path, resolved like the tile lists; an entry with an empty key or an
    // invalid stamp is dropped, so that file counts as unstamped.
    if (has(heights, "inputStamps")) {
        const QJsonObject stamps = objectAt(heights, "inputStamps");
        for (auto it = stamps.begin(); it != stamps.end(); ++it)
            if (const QByteArray value = stamp(it.value().toString()); !it.key().isEmpty() && !value.isEmpty())
                out.inputStamps[resolveStoredPath(projectDir, it.key())] = value;
    }
    return out;
}

// Keys are entry indices written in decimal; anything else is not ours.
std::optional<int> entryIndex(const QString& key) {
    // Only ASCII digits pass, so "-1", " 2" and "+3" are refused before toInt sees them.
    if (key.isEmpty() || !std::all_of(key.begin(), key.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
        return std::nullopt;
    bool ok = false;
    // toInt fails on a digit string too large for an int, such as "99999999999", and that key is
    // skipped too.
    const int index = key.toInt(&ok);
    return ok ? std::optional<int>(index) : std::nullopt;
}

template <std::size_t N>
void readRanges(const QJsonObject& entry, const char* minKey, const char* maxKey, const char* autoMinKey,
                const char* autoMaxKey, std::array<float, N>& min, std::array<float, N>& max,
                std::array<float, N>& autoMin, std::array<float, N>& autoMax, int& count) {
    // The list of minimums alone sets the count, capped at N: with 8 minimums and N = 6 the count
    // is 6.
    const std::vector<float> mins = floats(arrayAt(entry, minKey));
    count = static_cast<int>(std::min(mins.size(), N));
    // The max and automatic lists fill only `count` slots: a shorter list leaves 0 in the
    // remaining slots, and extra elements are ignored.
    const auto fill = [count](const std::vector<float>& values, std::array<float, N>& out) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i)
            out[i] = i < values.size() ? values[i] : 0.0f;
    };
    fill(mins, min);
    fill(floats(arrayAt(entry, maxKey)), max);
    fill(floats(arrayAt(entry, autoMinKey)), autoMin);
    fill(floats(arrayAt(entry, autoMaxKey)), autoMax);
}

// ROI x, y, width, height, steps, windows, margins, image and grid sizes; a
// value outside what an image can have drops the whole record.
std::optional<ResultGeometry> readGeometry(const QJsonArray& array) {
    // Each value must lie in 0..2^24 (16777216); a non-number is read as -1 so that it fails the
    // check below.
    constexpr double kLargest = 1 << 24;
    // Exactly the 14 values named above, in that order; any other length drops the geometry.
    if (array.size() != 14)
        return std::nullopt;
    std::array<int, 14> v{};
    for (qsizetype i = 0; i < 14; ++i) {
        const double read = real(array.at(i), -1.0);
        if (!(read >= 0.0 && read <= kLargest))
            return std::nullopt;
        // A fractional value is truncated, so 12.9 becomes 12.
        v[static_cast<std::size_t>(i)] = static_cast<int>(read);
    }
    ResultGeometry g;
    g.roi = QRect(v[0], v[1], v[2], v[3]);
    g.stepX = v[4], g.stepY = v[5];
    g.windowSizeX = v[6], g.windowSizeY = v[7];
    g.marginX = v[8], g.marginY = v[9];
    g.imageWidth = v[10], g.imageHeight = v[11];
    g.gridWidth = v[12], g.gridHeight = v[13];
    // The record is kept only when ResultGeometry::isSet accepts it, and is stored as absent
    // otherwise.
    return g.isSet() ? std::optional<ResultGeometry>(g) : std::nullopt;
}

// A hand-set range is kept only when it can be drawn with: two finite bounds, low below high.
std::optional<std::array<float, 2>> manualRange(const QJsonArray& array) {
    // floats turns a non-number into 0, so ["a", 3] is kept as (0, 3); [5, 2], [4, 4] and a list
    // of any other length are dropped.
    const std::vector<float> bounds = floats(array);
    if (bounds.size() != 2 || !(bounds[0] < bounds[1]))
        return std::nullopt;
    return std::array<float, 2>{bounds[0], bounds[1]};
}

std::optional<std::array<float, 2>> manualRange(const QJsonObject& object, const char* key) {
    return has(object, key) ? manualRange(arrayAt(object, key)) : std::nullopt;
}

// Ranges keyed by component index; an index beyond the block's components is not ours.
template <std::size_t N>
void readManualRanges(const QJsonObject& entry, const char* key,
                      std::array<std::optional<std::array<float, 2>>, N>& out) {
    if (!has(entry, key))
        return;
    const QJsonObject ranges = objectAt(entry, key);
    for (auto it = ranges.begin(); it != ranges.end(); ++it)
        if (const std::optional<int> c = entryIndex(it.key()); c && *c < static_cast<int>(N))
            out[static_cast<std::size_t>(*c)] = manualRange(it.value().toArray());
}

std::map<std::string, std::array<float, 2>> readManualCriteria(const QJsonObject& entry) {
    std::map<std::string, std::array<float, 2>> out;
    if (!has(entry, "manualCriteria"))
        return out;
    const QJsonObject ranges = objectAt(entry, "manualCriteria");
    // Criteria ranges are keyed by name; an empty name or an unusable range leaves the entry out.
    for (auto it = ranges.begin(); it != ranges.end(); ++it)
        if (const std::optional<std::array<float, 2>> range = manualRange(it.value().toArray());
            range && !it.key().isEmpty())
            out[it.key().toStdString()] = *range;
    return out;
}

std::vector<ResultRangeEntry> readResultCache(const QJsonObject& cache) {
    std::vector<ResultRangeEntry> entries;
    // QJsonObject iterates its keys in sorted text order, so "10" comes before "2"; results are
    // told apart by the index field, not by their position.
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        const std::optional<int> index = entryIndex(it.key());
        if (!index)
            continue;
        // A value that is not an object reads as an empty one: the entry is still kept, with every
        // range 0.
        const QJsonObject object = it.value().toObject();
        ResultRangeEntry entry;
        entry.index = *index;
        entry.minUx = single(object, "minUx");
        entry.maxUx = single(object, "maxUx");
        entry.autoMinUx = single(object, "autoMinUx");
        entry.autoMaxUx = single(object, "autoMaxUx");
        entry.minUy = single(object, "minUy");
        entry.maxUy = single(object, "maxUy");
        entry.autoMinUy = single(object, "autoMinUy");
        entry.autoMaxUy = single(object, "autoMaxUy");
        // Either key present gives a shift, and the other key then reads as 0.
        if (has(object, "rigidShiftX") || has(object, "rigidShiftY"))
            entry.rigidShift = std::array<float, 2>{single(object, "rigidShiftX"), single(object, "rigidShiftY")};
        entry.manualUx = manualRange(object, "manualUx");
        entry.manualUy = manualRange(object, "manualUy");
        entry.hasStrain = flag(object, "hasStrain", false);
        // Strain ranges, hand-set ranges and the kernel record are read only for an entry flagged
        // as having strain; otherwise they keep their empty defaults, whatever the file holds.
        if (entry.hasStrain)
            readRanges(object, "strainMin", "strainMax", "strainAutoMin", "strainAutoMax", entry.strainMin,
                       entry.strainMax, entry.strainAutoMin, entry.strainAutoMax, entry.strainCount);
        if (entry.hasStrain) {
            readManualRanges(object, "manualStrain", entry.manualStrain);
            entry.manualCriteria = readManualCriteria(object);
            if (has(object, "strainKernel")) {
                const QJsonObject kernel = objectAt(object, "strainKernel");
                entry.strainKernel = StrainKernelRecord{floats(arrayAt(kernel, "derivative")),
                                                        floats(arrayAt(kernel, "smoothing"))};
            }
        }
        entry.hasFracture = flag(object, "hasFracture", false);
        if (entry.hasFracture)
            readRanges(object, "fractureMin", "fractureMax", "fractureAutoMin", "fractureAutoMax", entry.fractureMin,
                       entry.fractureMax, entry.fractureAutoMin, entry.fractureAutoMax, entry.fractureCount);
        if (entry.hasFracture)
            readManualRanges(object, "manualFracture", entry.manualFracture);
        // A geometry that readGeometry refuses leaves the entry without one, while a present value
        // that is not an array throws.
        if (has(object, "gridGeometry"))
            entry.geometry = readGeometry(arrayAt(object, "gridGeometry"));
        entry.imageStamp = stamp(object, "imageStamp");
        entry.tilesStamp = stamp(object, "tilesStamp");
        entries.push_back(entry);
    }
    return entries;
}

std::vector<HeightRangeEntry> readHeightCache(const QJsonObject& cache) {
    std::vector<HeightRangeEntry> entries;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        const std::optional<int> index = entryIndex(it.key());
        if (!index)
            continue;
        // Fields follow the order in which HeightRangeEntry declares them; a missing tile reads as
        // empty text, which marks a state's map.
        const QJsonObject object = it.value().toObject();
        entries.push_back({*index, single(object, "minUz"), single(object, "maxUz"), single(object, "autoMin"),
                           single(object, "autoMax"), manualRange(object, "manualUz"), text(object, "tile")});
    }
    return entries;
}

ProjectParameters readDocument(const QJsonObject& root, const QDir& projectDir, const ProjectReadDefaults& defaults) {
    ProjectParameters p;
    p.projectFolder = text(root, "projectFolder");
    // The mosaic block is read first because its `enabled` flag decides whether the single-image
    // paths are read at all.
    if (has(root, "mosaic"))
        p.mosaic = readMosaic(objectAt(root, "mosaic"), projectDir, OutOfRange{p.outOfRangeKeys, p.outOfRangeChanges});
    // With a mosaic enabled, the reference, the results reference, its stamp and the deformed
    // images stay empty, as in a new project, whatever the file holds.
    if (!p.mosaic || !p.mosaic->enabled) {
        p.referenceImage = resolveStoredPath(projectDir, text(root, "referenceImage"));
        if (has(root, "resultsReferenceImage"))
            p.resultsReferenceImage = resolveStoredPath(projectDir, text(root, "resultsReferenceImage"));
        p.resultsReferenceStamp = stamp(root, "resultsReferenceStamp");
        p.deformedImages = resolvedPaths(arrayAt(root, "deformedImages"), projectDir);
    }
    // The mask path is read only in a file that has the flag; a flag that is not a boolean reads
    // as false.
    if (has(root, "useMask")) {
        p.useMask = flag(root, "useMask", false);
        p.maskImage = resolveStoredPath(projectDir, text(root, "maskImage"));
    }
    if (has(root, "roi")) {
        p.roi = boundedRect(objectAt(root, "roi"), "x", "y", "width", "height", 0);
    } else {
        p.roi = QRect(0, 0, 0, 0);
    }
    // Each size falls back first to the older single key and then to the default: a file with only
    // "windowSize": 31 gives 31 for both, and one with neither gives 61.
    p.windowSizeX = integer(root, "windowSizeX", integer(root, "windowSize", p.windowSizeX));
    p.windowSizeY = integer(root, "windowSizeY", integer(root, "windowSize", p.windowSizeY));
    p.stepX = integer(root, "stepX", integer(root, "step", p.stepX));
    p.stepY = integer(root, "stepY", integer(root, "step", p.stepY));
    // Older files stored one search reach per axis, maxU for up and down and maxV for left and
    // right: "maxU": 10 with no searchUp gives searchUp = searchDown = 10.
    const int maxU = integer(root, "maxU", std::max(p.searchUp, p.searchDown));
    const int maxV = integer(root, "maxV", std::max(p.searchLeft, p.searchRight));
    p.searchUp = integer(root, "searchUp", maxU);
    p.searchDown = integer(root, "searchDown", maxU);
    p.searchLeft = integer(root, "searchLeft", maxV);
    p.searchRight = integer(root, "searchRight", maxV);
    // Bounds are applied only after the older keys have been read, so a legacy value out of range
    // is noted under its current key name.
    const OutOfRange bad{p.outOfRangeKeys, p.outOfRangeChanges};
    p.windowSizeX = inRange(p.windowSizeX, kWindowSizeRange, "windowSizeX", bad);
    p.windowSizeY = inRange(p.windowSizeY, kWindowSizeRange, "windowSizeY", bad);
    p.stepX = inRange(p.stepX, kStepRange, "stepX", bad);
    p.stepY = inRange(p.stepY, kStepRange, "stepY", bad);
    p.searchUp = inRange(p.searchUp, kSearchRange, "searchUp", bad);
    p.searchDown = inRange(p.searchDown, kSearchRange, "searchDown", bad);
    p.searchLeft = inRange(p.searchLeft, kSearchRange, "searchLeft", bad);
    p.searchRight = inRange(p.searchRight, kSearchRange, "searchRight", bad);
    p.dofIndex = listedChoice(integer(root, "dofIndex", p.dofIndex), kModeIndexRange, p.dofIndex, "dofIndex", bad);
    p.interpolationIndex = listedChoice(integer(root, "interpolationIndex", p.interpolationIndex),
                                        kInterpolationIndexRange, p.interpolationIndex, "interpolationIndex", bad);
    // An absent key (an older file, a hand-made one) means a new project's
    // value, never zero: a tolerance of 0 would never converge.
    p.epsilon = inRange(real(root, "epsilon", p.epsilon), kToleranceRange, "epsilon", bad);
    p.maxIterations = inRange(integer(root, "maxIterations", p.maxIterations), kMaxIterationsRange, "maxIterations", bad);
    // These two values are clamped, to 0..kMaxFractureOpening and 1..kMaxRidgeThickness, without a
    // note in outOfRangeKeys.
    p.fractureOpeningMin =
        std::clamp(real(root, "fractureOpeningMin", p.fractureOpeningMin), 0.0, kMaxFractureOpening);
    p.fractureRidgeThickness =
        std::clamp(integer(root, "fractureRidgeThickness", p.fractureRidgeThickness), 1, kMaxRidgeThickness);
    p.enableTwinning = flag(root, "enableTwinning", p.enableTwinning);
    p.maxJumpAmplitude =
        inRange(integer(root, "maxJumpAmplitude", p.maxJumpAmplitude), kMaxJumpRange, "maxJumpAmplitude", bad);
    p.enableNLC = flag(root, "enableNLC", p.enableNLC);
    p.saveFullImage = flag(root, "saveFullImage", p.saveFullImage);
    // An absent block stays null, which leaves the window's state as it is; a present block is
    // read whole, and any shape error in it refuses the document.
    if (has(root, "strain"))
        p.strain = readStrain(objectAt(root, "strain"), defaults, p.updatedCriteria, p.droppedCriteria);
    if (has(root, "heightFields"))
        p.heightFields = readHeights(objectAt(root, "heightFields"), projectDir);
    if (has(root, "resultCache"))
        p.resultCache = readResultCache(objectAt(root, "resultCache"));
    if (has(root, "otherAssemblyResultCache"))
        p.otherAssemblyResultCache = readResultCache(objectAt(root, "otherAssemblyResultCache"));
    if (has(root, "heightCache"))
        p.heightCache = readHeightCache(objectAt(root, "heightCache"));
    if (has(root, "otherAssemblyHeightCache"))
        p.otherAssemblyHeightCache = readHeightCache(objectAt(root, "otherAssemblyHeightCache"));
    return p;
}

bool separatorAt(QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); }

// Every stored path names an image: a folder (".", "..") never does.
bool isStoredFile(const QString& path) { return QFileInfo(path).isFile(); }

// Above the root is the root, as the system reads it; cleanPath keeps the
// "..".
QString cleanAbsolute(const QString& path) {
    QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    // Example: "/../../data/x.tif" loses one "/.." per pass and becomes "/data/x.tif".
    while (clean.startsWith(QLatin1String("/../")))
        clean.remove(0, 3);
    return clean == QLatin1String("/..") ? QStringLiteral("/") : clean;
}

}  // namespace

// A found file comes back as a clean absolute path; a name not found comes back as its place in
// the project folder, or as the stored text.
QString resolveStoredPath(const QDir& projectDir, const QString& stored) {
    // A name with a NUL would open the file its prefix names.
    if (stored.isEmpty() || stored.contains(QChar(0)))
        return stored;
    // Files written on Windows separate with backslashes; a name that really
    // holds one is tried first, unchanged.
    const QString text = QString(stored).replace(QLatin1Char('\\'), QLatin1Char('/'));
    // When the name holds no backslash, both candidates are the same text, and it is tried twice.
    for (const QString& candidate : {stored, text}) {
        // The project folder comes first: a relative path names a file of the
        // project, even when the working directory holds one of the same name.
        if (QFileInfo(candidate).isRelative()) {
            const QString joined = projectDir.filePath(candidate);
            if (isStoredFile(joined))
                return cleanAbsolute(joined);
        }
        if (isStoredFile(candidate))
            return cleanAbsolute(candidate);
    }
    // Not found: a relative path still names a place in the project folder,
    // never one under the working directory; other systems' absolute paths
    // stay as written, for the report of missing files.
    const bool drivePath = stored.size() > 1 && stored.at(1) == QLatin1Char(':');
    QString notFound =
        QFileInfo(stored).isRelative() && !drivePath ? cleanAbsolute(projectDir.filePath(stored)) : stored;
    // A folder (".", "..") is no image: the text stays as stored, for the
    // report of what could not be read.
    if (QFileInfo(notFound).isDir())
        notFound = stored;
    // Last try: leading components are dropped one at a time and the rest is looked for in the
    // project folder. Example: "C:\data\imgs\ref.tif" tries data/imgs/ref.tif, then imgs/ref.tif,
    // then ref.tif, so a project moved together with its images still finds them.
    QString rest = text;
    for (;;) {
        const auto separator = std::find_if(rest.begin(), rest.end(), separatorAt);
        if (separator == rest.end())
            return notFound;
        rest = rest.mid(separator - rest.begin() + 1);
        // A trailing separator leaves nothing more to try.
        if (rest.isEmpty())
            return notFound;
        const QString joined = projectDir.filePath(rest);
        if (isStoredFile(joined))
            return cleanAbsolute(joined);
    }
}

bool parseProjectParameters(const QByteArray& text, const QDir& projectDir, const ProjectReadDefaults& defaults,
                            ProjectParameters& out, QString& error) {
    // Text that is empty or only whitespace is reported as an empty file rather than as a JSON
    // syntax error.
    if (text.trimmed().isEmpty()) {
        error = QStringLiteral("the file is empty");
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = parseError.errorString();
        return false;
    }
    // Read as an object without keys, it would reset the window and then be
    // overwritten with defaults.
    if (!document.isObject()) {
        error = QStringLiteral("the document is not a JSON object");
        return false;
    }
    try {
        // `out` is assigned only after readDocument returns, so a ShapeError thrown midway leaves
        // the caller's record as it was.
        out = readDocument(document.object(), projectDir, defaults);
    } catch (const ShapeError& shape) {
        error = shape.message;
        return false;
    }
    return true;
}

bool readProjectParametersFile(const QString& path, const ProjectReadDefaults& defaults, ProjectParameters& out,
                               QString& error, ProjectReadFailure& failure) {
    std::string message;
    // The path is encoded in the file-system encoding that Qt uses and passed to the platform
    // helper.
    platform::FileDescriptor file = platform::openRegularFileForReading(QFile::encodeName(path).toStdString(), message);
    if (!file) {
        failure = ProjectReadFailure::Open;
        error = QString::fromStdString(message);
        return false;
    }
    std::string bytes;
    // A failure while reading, including a file over the size limit, is reported as a parse
    // failure rather than an open failure, with the file name put before the helper's message.
    if (!platform::readAtMost(file.get(), kMaxParametersFileBytes, bytes, message)) {
        failure = ProjectReadFailure::Parse;
        error = QStringLiteral("%1 is %2").arg(QFileInfo(path).fileName(), QString::fromStdString(message));
        return false;
    }
    // Stored relative paths resolve against the folder that holds the file, not against the
    // working directory.
    const QDir projectDir = QFileInfo(path).absoluteDir();
    if (!parseProjectParameters(QByteArray::fromStdString(bytes), projectDir, defaults, out, error)) {
        failure = ProjectReadFailure::Parse;
        return false;
    }
    // `failure` is set on every return path and is None only here, so the caller can tell an open
    // failure from a parse failure.
    failure = ProjectReadFailure::None;
    return true;
}

}  // namespace tavro::gui
