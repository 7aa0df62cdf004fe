#include "gui/mainwindow/stored_results.h"

#include "gui/project/project_folder.h"
#include "gui/project/result_files.h"
#include "images/image_io.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSize>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

namespace tavro::gui {

namespace {

// Where a state's result files are looked for: by path, or through the held
// project folder, where only a file of ours reached without a link counts, so
// that a link at a result's name, a user's file under it or another folder now
// at the project's path lists no result that would then be refused its load.
class ResultFiles {
public:
    explicit ResultFiles(const QString& projectFolder) : folder_(projectFolder) {}
    explicit ResultFiles(const ProjectFolder& door) : folder_(door.path()), door_(&door) {
        QString ignored;
        intact_ = door.intact(ignored);
    }

    QString path(const QString& sub, const QString& baseName, const QString& suffix) const {
        return resultFilePath(folder_, sub, baseName, suffix);
    }
    bool isFile(const QString& sub, const QString& baseName, const QString& suffix) const {
        return door_ ? ours(path(sub, baseName, suffix)) : QFileInfo(path(sub, baseName, suffix)).isFile();
    }
    // Any file at the name, ours or not: only what a stopped run may have left
    // behind is told by it, never what is read.
    bool anyFile(const QString& sub, const QString& baseName, const QString& suffix) const {
        return intact_ && QFileInfo(path(sub, baseName, suffix)).isFile();
    }
    bool exists(const QString& sub, const QString& baseName, const QString& suffix) const {
        return door_ ? ours(path(sub, baseName, suffix)) : QFileInfo::exists(path(sub, baseName, suffix));
    }
    // Headers read through the held folder come from the very file judged ours: by its path, a link or another
    // file put under the name in between would be read instead.
    bool probe(const QString& sub, const QString& baseName, const QString& suffix, std::uint32_t& width,
               std::uint32_t& height, QString& error) const {
        const QString at = path(sub, baseName, suffix);
        if (!door_)
            return QFileInfo(at).isFile() && probeFloatTiff(at, width, height, error);
        platform::FileDescriptor own = openOurs(at);
        return own && probeFloatTiff(std::move(own), at, width, height, error);
    }
    bool description(const QString& sub, const QString& baseName, const QString& suffix, QByteArray& text) const {
        const QString at = path(sub, baseName, suffix);
        if (!door_)
            return QFileInfo(at).isFile() && readFloatTiffDescription(at, text);
        platform::FileDescriptor own = openOurs(at);
        return own && readFloatTiffDescription(std::move(own), at, text);
    }

private:
    bool ours(const QString& path) const {
        return intact_ && door_->holdsOwnFile(door_->relativeOf(path));
    }
    platform::FileDescriptor openOurs(const QString& path) const {
        return intact_ ? door_->openOwnFile(door_->relativeOf(path)) : platform::FileDescriptor();
    }

    QString folder_;
    const ProjectFolder* door_ = nullptr;
    bool intact_ = true;
};

// The common size of a group of float files, or an empty size when one of
// them is missing, unreadable or of another size.
QSize groupSize(const ResultFiles& files, const QString& sub, const QString& baseName,
                std::initializer_list<const char*> suffixes) {
    QSize common;
    for (const char* name : suffixes) {
        const QString suffix = QString::fromLatin1(name);
        std::uint32_t width = 0, height = 0;
        QString error;
        if (!files.probe(sub, baseName, suffix, width, height, error))
            return {};
        const QSize size(static_cast<int>(width), static_cast<int>(height));
        if (common.isValid() && size != common)
            return {};
        common = size;
    }
    return common;
}

// A group some of whose files exist and some not: the existing ones.
QStringList partsWithoutTheirGroup(const ResultFiles& files, const QString& sub, const QString& baseName,
                                   std::initializer_list<const char*> suffixes) {
    QStringList present;
    for (const char* name : suffixes) {
        const QString suffix = QString::fromLatin1(name);
        // A folder under a file's name, where a write was refused, is none of the group.
        if (files.anyFile(sub, baseName, suffix))
            present << QFileInfo(files.path(sub, baseName, suffix)).fileName();
    }
    return present.size() < static_cast<qsizetype>(suffixes.size()) ? present : QStringList();
}

StoredResultParts partsOf(const ResultFiles& files, const QString& baseName) {
    StoredResultParts parts;
    parts.incomplete = partsWithoutTheirGroup(files, kDisplacementsFolder, baseName, {"_ux", "_uy"});
    parts.displacements = groupSize(files, kDisplacementsFolder, baseName, {"_ux", "_uy"}).isValid();
    if (!parts.displacements)
        return parts;
    parts.incomplete << partsWithoutTheirGroup(files, kStrainsFolder, baseName, {"_exx", "_eyy", "_exy", "_e1", "_e2"});
    parts.strains = groupSize(files, kStrainsFolder, baseName, {"_exx", "_eyy", "_exy", "_e1", "_e2"}).isValid();
    // Only the folder whose files are read: the crack folder, or the older
    // one when the crack folder holds no first map.
    const bool current = files.exists(kFractureFolder, baseName, QStringLiteral("_cox"));
    for (const QString& folder : {kFractureFolder, kLegacyFractureFolder}) {
        if (folder == kFractureFolder || !current)
            parts.incomplete << partsWithoutTheirGroup(files, folder, baseName, {"_cox", "_coy", "_alpha", "_beta"});
        parts.fracture =
            parts.fracture || groupSize(files, folder, baseName, {"_cox", "_coy", "_alpha", "_beta"}).isValid();
    }
    return parts;
}

std::optional<std::array<float, 2>> rigidShiftOf(const ResultFiles& files, const QString& baseName) {
    std::array<float, 2> shift{};
    for (int c = 0; c < 2; ++c) {
        const QString suffix = QString::fromLatin1(c == 0 ? "_ux" : "_uy");
        QByteArray description;
        if (!files.description(kDisplacementsFolder, baseName, suffix, description))
            return std::nullopt;
        const std::optional<float> component = rigidShiftFromDescription(c, description);
        if (!component)
            return std::nullopt;
        shift[static_cast<std::size_t>(c)] = *component;
    }
    return shift;
}

void adoptRigidShift(const ResultFiles& files, const QString& baseName, ComputationResult& result) {
    if (!result.display.rigidShiftUnknown)
        return;
    if (const std::optional<std::array<float, 2>> shift = rigidShiftOf(files, baseName)) {
        result.rigid.shiftX = (*shift)[0];
        result.rigid.shiftY = (*shift)[1];
        result.display.rigidShiftUnknown = false;
    }
}

const char* rigidShiftKey(int component) { return component == 0 ? "rigidShiftX" : "rigidShiftY"; }
const QLatin1String kRigidShiftIncluded("rigidShiftIncluded");

}  // namespace

StoredResultParts storedResultParts(const QString& projectFolder, const QString& baseName) {
    return partsOf(ResultFiles(projectFolder), baseName);
}

StoredResultParts storedResultParts(const ProjectFolder& folder, const QString& baseName) {
    return partsOf(ResultFiles(folder), baseName);
}

bool readOwnFloatTiff(const ProjectFolder& folder, const QString& path, std::uint32_t& width,
                      std::uint32_t& height, std::vector<float>& values, QString& error) {
    platform::FileDescriptor own = folder.openOwnFile(folder.relativeOf(path));
    if (!own) {
        error = QStringLiteral("not a file this program wrote in the project folder (a link, or a file of yours?); "
                               "it was not read");
        return false;
    }
    return readFloatTiff(std::move(own), path, width, height, values, error);
}

bool holdsResultFile(const ProjectFolder& folder, const QString& sub, const QString& baseName,
                     const QString& suffix) {
    return ResultFiles(folder).isFile(sub, baseName, suffix);
}

bool readableHeightResult(const QString& projectFolder, const QString& baseName) {
    return groupSize(ResultFiles(projectFolder), kHeightFolder, baseName, {"_uz"}).isValid();
}

bool readableHeightResult(const ProjectFolder& folder, const QString& baseName) {
    return groupSize(ResultFiles(folder), kHeightFolder, baseName, {"_uz"}).isValid();
}

QByteArray rigidShiftDescription(int component, float shift) {
    QJsonObject object;
    object.insert(QLatin1String(rigidShiftKey(component)), static_cast<double>(shift));
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<float> rigidShiftFromDescription(int component, const QByteArray& description) {
    const QJsonDocument document = QJsonDocument::fromJson(description);
    const QJsonValue value = document.object().value(QLatin1String(rigidShiftKey(component)));
    // An export's values hold the shift already: it is no shift still to add.
    if (!document.isObject() || !value.isDouble() || document.object().value(kRigidShiftIncluded).toBool())
        return std::nullopt;
    const double shift = value.toDouble();
    if (!(std::abs(shift) <= static_cast<double>(std::numeric_limits<float>::max())))
        return std::nullopt;
    return static_cast<float>(shift);
}

std::vector<float> withRigidShift(const std::vector<float>& field, float shift) {
    std::vector<float> total(field.size());
    std::transform(field.begin(), field.end(), total.begin(), [shift](float v) { return v - shift; });
    return total;
}

QByteArray exportedDisplacementDescription(int component, std::optional<float> shift) {
    QJsonObject object;
    if (shift)
        object.insert(QLatin1String(rigidShiftKey(component)), static_cast<double>(*shift));
    object.insert(kRigidShiftIncluded, shift.has_value());
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::optional<std::array<float, 2>> storedRigidShift(const QString& projectFolder, const QString& baseName) {
    return rigidShiftOf(ResultFiles(projectFolder), baseName);
}

std::optional<std::array<float, 2>> storedRigidShift(const ProjectFolder& folder, const QString& baseName) {
    return rigidShiftOf(ResultFiles(folder), baseName);
}

void adoptStoredRigidShift(const QString& projectFolder, const QString& baseName, ComputationResult& result) {
    adoptRigidShift(ResultFiles(projectFolder), baseName, result);
}

void adoptStoredRigidShift(const ProjectFolder& folder, const QString& baseName, ComputationResult& result) {
    adoptRigidShift(ResultFiles(folder), baseName, result);
}

}  // namespace tavro::gui
