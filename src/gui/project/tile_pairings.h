#pragma once
// The pair of tiles each per-tile result was computed from, by the name its
// files carry (its deformed tile's base name). Names repeat across states and
// folders and list places shift with every edit, so a place in the tile lists
// shows a result only while it holds the pair that made it.

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <map>

namespace tavro::gui {

class TilePairings {
public:
    void record(const QString& name, const QString& referenceTile, const QString& deformedTile);
    // Whether `name`'s result was computed from this pair. A result of an older project has no record: it
    // stands for the pair its name finds, as it did when it was written. Where another tile of `referenceTiles`
    // shares the reference tile's name, the name tells neither apart: only the path the run read holds.
    bool holds(const QString& name, const QString& referenceTile, const QString& deformedTile,
               const QStringList& referenceTiles = {}) const;
    // `name`'s result was computed from pixels its tiles no longer hold: it is no pair's until recorded again.
    void markChanged(const QString& name);
    bool changed(const QString& name) const { return changed_.contains(name); }
    void forget(const QString& name);
    void clear();
    bool isEmpty() const { return references_.isEmpty() && tiles_.isEmpty(); }

    // As the project file keeps them: the reference tile's base name and the deformed tile's path, by name.
    std::map<QString, QString> references() const;
    std::map<QString, QString> tiles() const;
    void restore(const std::map<QString, QString>& references, const std::map<QString, QString>& tiles);

private:
    // A reference tile is matched by its base name, as older projects recorded it; a deformed tile by its
    // absolute path, since its base name is the result's own.
    QHash<QString, QString> references_;
    // The reference tile's path as the run read it, for this session only: the project file keeps the name.
    QHash<QString, QString> referencePaths_;
    QHash<QString, QString> tiles_;
    QSet<QString> changed_;
};

}  // namespace tavro::gui
