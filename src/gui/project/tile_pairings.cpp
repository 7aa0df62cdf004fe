/*
 * Records, for each result name, which reference and deformed tiles produced it, and answers
 * whether a given pair still matches that record. record fills all three maps and clears any
 * changed mark, while markChanged makes holds fail until the next record. references and tiles
 * export sorted copies for the project file. restore clears everything and loads those copies
 * back, without reference paths, which live for the session only.
 */
#include "gui/project/tile_pairings.h"

#include <QFileInfo>

#include <algorithm>

namespace tavro::gui {

namespace {

// completeBaseName drops only the last extension: "a.b.tif" gives "a.b".
QString referenceKey(const QString& path) { return QFileInfo(path).completeBaseName(); }
QString tileKey(const QString& path) { return QFileInfo(path).absoluteFilePath(); }

template <typename Hash>
std::map<QString, QString> sorted(const Hash& hash) {
    std::map<QString, QString> out;
    for (auto it = hash.constBegin(); it != hash.constEnd(); ++it)
        out[it.key()] = it.value();
    return out;
}

}  // namespace

void TilePairings::record(const QString& name, const QString& referenceTile, const QString& deformedTile) {
    references_.insert(name, referenceKey(referenceTile));
    referencePaths_.insert(name, tileKey(referenceTile));
    tiles_.insert(name, tileKey(deformedTile));
    changed_.remove(name);
}

bool TilePairings::holds(const QString& name, const QString& referenceTile, const QString& deformedTile,
                         const QStringList& referenceTiles) const {
    // A changed mark outweighs any record.
    if (changed_.contains(name))
        return false;
    const QString reference = references_.value(name);
    // An empty record, as an older project leaves, accepts any reference tile.
    if (!reference.isEmpty() && reference != referenceKey(referenceTile))
        return false;
    if (!reference.isEmpty()) {
        const QString path = tileKey(referenceTile);
        // Another listed tile with the same base name but a different path makes the name
        // ambiguous, and then only the recorded path matches. After restore no path is recorded,
        // so such a name holds no pair until it is recorded again.
        const bool nameShared = std::any_of(referenceTiles.begin(), referenceTiles.end(), [&](const QString& other) {
            return referenceKey(other) == reference && tileKey(other) != path;
        });
        if (nameShared && referencePaths_.value(name) != path)
            return false;
    }
    const QString tile = tiles_.value(name);
    // Stored tiles are already absolute, so both sides are compared as absolute paths.
    return tile.isEmpty() || tileKey(tile) == tileKey(deformedTile);
}

void TilePairings::markChanged(const QString& name) { changed_.insert(name); }

void TilePairings::forget(const QString& name) {
    // The changed mark is left in place, so only record clears it.
    references_.remove(name);
    referencePaths_.remove(name);
    tiles_.remove(name);
}

void TilePairings::clear() {
    references_.clear();
    referencePaths_.clear();
    tiles_.clear();
    changed_.clear();
}

std::map<QString, QString> TilePairings::references() const { return sorted(references_); }

std::map<QString, QString> TilePairings::tiles() const { return sorted(tiles_); }

void TilePairings::restore(const std::map<QString, QString>& references, const std::map<QString, QString>& tiles) {
    clear();
    // Empty values are dropped so they read as no record. Deformed tiles are made absolute, as
    // record does.
    for (const auto& [name, reference] : references)
        if (!reference.isEmpty())
            references_.insert(name, reference);
    for (const auto& [name, tile] : tiles)
        if (!tile.isEmpty())
            tiles_.insert(name, tileKey(tile));
}

}  // namespace tavro::gui
