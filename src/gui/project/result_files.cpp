/*
 * Derives, lists and removes a project's result TIFFs, and finds names that would collide.
 * resultFilesOf builds the relative paths that a base name owns. withCrackFolderVariants widens
 * those paths to crack folders whose names differ only by case. removeProjectFiles,
 * existingResultFiles and removeLeftoverTemporaryFiles each hold a ProjectFolder for the length of
 * the call and act through it. Collisions are found on lower-cased names, the way a case-blind
 * file system compares them, and fullImageGridLayout places a result grid on a canvas that covers
 * the whole image.
 */
#include "gui/project/result_files.h"

#include "gui/project/project_folder.h"
#include "platform/replaced_file.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <algorithm>

namespace tavro::gui {

const QStringList& resultFolderNames() {
    // The legacy crack folder is included, so results that older projects left there are listed
    // too.
    static const QStringList names{kDisplacementsFolder, kStrainsFolder, kFractureFolder, kLegacyFractureFolder,
                                   kHeightFolder};
    return names;
}

QString resultFilePath(const QString& projectFolder, const QString& sub, const QString& baseName,
                       const QString& suffix) {
    return projectFolder + QLatin1Char('/') + sub + QLatin1Char('/') + baseName + suffix + QStringLiteral(".tif");
}

QStringList resultFilesOf(const QString& baseName, const QStringList& criterionSlugs, ResultKinds kinds) {
    QStringList files;
    // An empty base name owns nothing; without this check the list would hold bare suffixes such
    // as "Displacements/_ux.tif".
    if (baseName.isEmpty())
        return files;
    const auto add = [&](const QString& folder, const QString& suffix) {
        files << folder + QLatin1Char('/') + baseName + suffix + QStringLiteral(".tif");
    };
    // ResultKinds is tested as bit flags: All (3) carries both Correlation (1) and Height (2). For
    // "load" with All and no slugs, the list holds 2 + 6 + 18 + 9 + 1 = 36 files.
    if ((static_cast<int>(kinds) & static_cast<int>(ResultKinds::Correlation)) != 0) {
        for (const char* suffix : kDisplacementSuffixes)
            add(kDisplacementsFolder, QString::fromLatin1(suffix));
        for (const char* suffix : kStrainSuffixes)
            add(kStrainsFolder, QString::fromLatin1(suffix));
        // Empty slugs are skipped, because each one would name "Strains/load_.tif".
        for (const QString& slug : criterionSlugs)
            if (!slug.isEmpty())
                add(kStrainsFolder, QLatin1Char('_') + slug);
        // Crack maps are listed under both the current and the legacy folder, so maps in either
        // folder count as this base name's.
        for (const QString& folder : {kFractureFolder, kLegacyFractureFolder})
            for (const char* suffix : kFractureSuffixes)
                add(folder, QString::fromLatin1(suffix));
        // The maps derived along the crack lines sit beside the raw ones.
        for (const char* suffix : kFractureSuffixes)
            add(kFractureFolder, QString::fromLatin1(suffix) + kDerivedSuffix);
    }
    if ((static_cast<int>(kinds) & static_cast<int>(ResultKinds::Height)) != 0)
        add(kHeightFolder, QStringLiteral("_uz"));
    // A criterion slug equal to a strain suffix, such as "exx", would list "Strains/load_exx.tif"
    // twice; after this call each path appears once.
    files.removeDuplicates();
    return files;
}

QStringList withCrackFolderVariants(const ProjectFolder& folder, const QStringList& files) {
    // Without a held folder the directory cannot be listed, so the files come back unchanged.
    if (!folder.isHeld())
        return files;
    const QStringList folders = QDir(folder.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QStringList variants;
    for (const QString& file : files) {
        // The first path segment is the folder. For "Fracture/load_cox.tif" and an entry
        // "fracture", the variant is "fracture/load_cox.tif". The exact-case folder is skipped
        // because it is already in `files`.
        const QString sub = file.section(QLatin1Char('/'), 0, 0);
        if (sub != kFractureFolder && sub != kLegacyFractureFolder)
            continue;
        for (const QString& entry : folders)
            if (entry != sub && entry.compare(sub, Qt::CaseInsensitive) == 0)
                variants << entry + QLatin1Char('/') + file.section(QLatin1Char('/'), 1);
    }
    // Only what the reader could take: a linked folder, or a user's file there, is none of ours to clear.
    QStringList all = files;
    all << folder.existingOwnFiles(variants);
    all.removeDuplicates();
    return all;
}

bool removeProjectFiles(const QString& projectFolder, const QStringList& gone, const QStringList& kept) {
    // No project folder means there is nothing to remove, and that counts as success.
    if (projectFolder.isEmpty())
        return true;
    QString error;
    const ProjectFolder folder = ProjectFolder::hold(projectFolder, error);
    QStringList left;
    // The files left behind are not passed back; only the overall outcome is returned.
    return folder.isHeld() && folder.removeFiles(gone, kept, left);
}

QStringList existingResultFiles(const QString& projectFolder) {
    QStringList files;
    QString error;
    const ProjectFolder folder = ProjectFolder::hold(projectFolder, error);
    if (!folder.isHeld())
        return files;
    QStringList ignored;
    // Only the last path segment, encoded as the file system sees it, is tested as a temporary
    // name. Paths come back through filePath rather than as relative names.
    for (const QString& name : resultFolderNames())
        for (const QString& file : folder.filesIn(name, ignored))
            if (!platform::isLeftoverTemporaryName(QFile::encodeName(file.section(QLatin1Char('/'), -1)).toStdString()))
                files << folder.filePath(file);
    return files;
}

int removeLeftoverTemporaryFiles(const QString& projectFolder) {
    QString error;
    const ProjectFolder folder = ProjectFolder::hold(projectFolder, error);
    // A folder that cannot be held is treated as having nothing to remove.
    return folder.isHeld() ? folder.removeLeftoverTemporaryFiles() : 0;
}

QStringList clashingResultNames(const QStringList& baseNames) {
    QHash<QString, int> count;
    // Counting lower-cased names groups "Load" with "load", and an exact repeat counts twice. For
    // {"Load", "load", "b"} the result is {"Load", "load"}: each spelling once, in input order.
    for (const QString& name : baseNames)
        ++count[name.toLower()];
    QStringList clashing;
    for (const QString& name : baseNames)
        if (count.value(name.toLower()) > 1 && !clashing.contains(name))
            clashing << name;
    return clashing;
}

QStringList sharedResultFiles(const QList<ResultOwner>& owners) {
    QHash<QString, QStringList> writers;
    QHash<QString, QString> shownName;
    QStringList order;
    for (const ResultOwner& owner : owners)
        for (const QString& file : owner.files) {
            // The same owner listing a file twice counts once, so a file is shared only between
            // distinct labels. The first spelling met is the one shown, and first appearance fixes
            // the order: A with "Strains/X_exx.tif" and B with "Strains/x_exx.tif" give
            // "Strains/X_exx.tif: A, B".
            const QString key = file.toLower();
            QStringList& labels = writers[key];
            if (labels.contains(owner.label))
                continue;
            if (labels.isEmpty()) {
                shownName.insert(key, file);
                order << key;
            }
            labels << owner.label;
        }
    QStringList shared;
    for (const QString& key : order)
        if (writers.value(key).size() > 1)
            shared << QStringLiteral("%1: %2").arg(shownName.value(key), writers.value(key).join(QStringLiteral(", ")));
    return shared;
}

bool fullImageGridLayout(int gridWidth, int gridHeight, const ResultGeometry& g, GridCanvas& canvas) {
    // Every size and step must be positive, since the steps divide below.
    if (gridWidth < 1 || gridHeight < 1 || g.imageWidth < 1 || g.imageHeight < 1 || g.stepX < 1 || g.stepY < 1)
        return false;
    // The first grid point lies half a window plus the margin inside the ROI, and dividing by the
    // step turns that pixel into a canvas column. With roi.x 10, window 31, margin 0 and step 5:
    // (10 + 15 + 0) / 5 = 5.
    const int offsetX = std::max(0, (g.roi.x() + g.windowSizeX / 2 + g.marginX) / g.stepX);
    const int offsetY = std::max(0, (g.roi.y() + g.windowSizeY / 2 + g.marginY) / g.stepY);
    canvas.offsetX = offsetX;
    canvas.offsetY = offsetY;
    // The canvas spans the image rounded up to whole steps, or the placed grid if that is wider.
    // An image 100 wide at step 5 gives (99 + 5) / 5 = 20; a 12-wide grid at offset 5 needs 17, so
    // the width is 20.
    canvas.width = std::max(offsetX + gridWidth, (g.imageWidth - 1 + g.stepX) / g.stepX);
    canvas.height = std::max(offsetY + gridHeight, (g.imageHeight - 1 + g.stepY) / g.stepY);
    // True only when the canvas adds room around the grid.
    return canvas.width > gridWidth || canvas.height > gridHeight;
}

}  // namespace tavro::gui
