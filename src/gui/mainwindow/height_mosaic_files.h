#pragma once
// Which map each height mosaic file in the project folder holds. The files
// are named by state number, while a state's number, its height tiles and the
// intensity placement they are assembled at change after a file is written.
// A file is kept only while it holds what its name promises: the map that its
// state's current inputs assemble to.

#include "gui/mainwindow/height_maps.h"
#include "gui/project/project_folder.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <vector>

namespace tavro::gui {

inline constexpr int kHeightReferenceState = -1;

struct HeightMosaicFile {
    int state = kHeightReferenceState;  // 0-based deformed state, or the reference
    QByteArray inputs;                  // digest of what the map was assembled from
    // The content stamp of each height file the map was assembled from, by its path as the project file names it:
    // the digest names the files, and a file exported again under its name holds other heights. Empty in records
    // of earlier versions.
    std::map<QString, QByteArray> tiles = {};
};

// "mosaic_height_reference.tif", or "mosaic_height_deformed_%1.tif" with the
// 1-based state number on three digits.
QString heightMosaicFileName(int state);
QString heightMosaicRecordName();

// The digest of a map's inputs. `base` is the digest of what every map of the
// pair shares (the reference's, for a deformed map assembled on its canvas).
QByteArray heightMapDigest(const QByteArray& base, const QStringList& heightFiles,
                           const QList<stitching::TilePosition>& positions);
// What the reference map depends on beside its tiles: the mode and the frame
// of the intensity mosaic.
QByteArray heightFrameDigest(bool mosaic, const HeightMosaicFrame& frame);

// None when the record is missing or unreadable.
std::optional<std::vector<HeightMosaicFile>> readHeightMosaicRecord(const QString& folder);
// An empty record is no file at all.
bool writeHeightMosaicRecord(const ProjectFolder& folder, const std::vector<HeightMosaicFile>& files,
                             QString& error);

// Takes out of `recorded` and returns the files that no longer hold what the
// current inputs assemble to, given their digests (`states[s]` empty when
// state s cannot be assembled).
std::vector<HeightMosaicFile> staleHeightMosaics(std::vector<HeightMosaicFile>& recorded, const QByteArray& reference,
                                                 const std::vector<QByteArray>& states);

}  // namespace tavro::gui
