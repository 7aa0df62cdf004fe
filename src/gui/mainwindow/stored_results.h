#pragma once
// Which results of a state a project folder holds in a form that can be read
// back: judged from the headers of its float files, before any pixel is read.

#include "compute/computation_types.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavro::gui {

class ProjectFolder;

struct StoredResultParts {
    bool displacements = false;
    bool strains = false;
    bool fracture = false;
    // The files of a group found without the rest of it, as a run stopped
    // between two of its files leaves them: file names, in writing order.
    QStringList incomplete;
};

// Ux and Uy of one size; the five strain fields of one size; the four crack
// maps of one size, in the crack folder or its older name. Strains and cracks
// count only beside displacements, as they are shown only with them.
StoredResultParts storedResultParts(const QString& projectFolder, const QString& baseName);
// The same through the held folder: only a file of ours reached without a
// link counts, as only such a file is read back when the result is shown.
StoredResultParts storedResultParts(const ProjectFolder& folder, const QString& baseName);

// Whether sub/baseName+suffix.tif is there for a result's readers: a file of
// ours reached without a link in the held folder, still at its path.
bool holdsResultFile(const ProjectFolder& folder, const QString& sub, const QString& baseName,
                     const QString& suffix);

// A result's float file at `path`, read only when the held folder has it as
// a file of ours reached without a link, and through the descriptor judged:
// by its path, a link or another file put under the name would be read as
// the result.
bool readOwnFloatTiff(const ProjectFolder& folder, const QString& path, std::uint32_t& width,
                      std::uint32_t& height, std::vector<float>& values, QString& error);

// A height map that would load: a float file with a header we accept.
bool readableHeightResult(const QString& projectFolder, const QString& baseName);
bool readableHeightResult(const ProjectFolder& folder, const QString& baseName);

// The Ux (component 0) and Uy (1) files carry their component of the rigid
// shift the search measured after, so that the pair keeps it even when the
// project file never recorded it.
QByteArray rigidShiftDescription(int component, float shift);
std::optional<float> rigidShiftFromDescription(int component, const QByteArray& description);
// An exported Ux or Uy holds the displacement the Displacements page tells:
// the field measured after the rigid shift, plus that shift (u = field - shift,
// holes kept). Its description carries the shift as the project's files do and
// says it is included, so that no reader adds it a second time; with the shift
// unknown the field is written as measured and the description says it lacks it.
std::vector<float> withRigidShift(const std::vector<float>& field, float shift);
QByteArray exportedDisplacementDescription(int component, std::optional<float> shift);
// Both components, from the displacement files of `baseName`; none when
// either file lacks its own.
std::optional<std::array<float, 2>> storedRigidShift(const QString& projectFolder, const QString& baseName);
std::optional<std::array<float, 2>> storedRigidShift(const ProjectFolder& folder, const QString& baseName);
// A result that no entry of the project file describes, as when the program
// ended between its files and the file's next save, takes the shift its
// files carry; one the project file describes keeps the file's.
void adoptStoredRigidShift(const QString& projectFolder, const QString& baseName, ComputationResult& result);
void adoptStoredRigidShift(const ProjectFolder& folder, const QString& baseName, ComputationResult& result);

}  // namespace tavro::gui
