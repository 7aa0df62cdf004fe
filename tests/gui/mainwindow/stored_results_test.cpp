/*
 * Checks how a run's rigid shift and the completeness of its result files are read back from the
 * project folder. Each test writes files with saveCorrelationResultFiles, whose empty return means
 * success, then asks storedRigidShift, adoptStoredRigidShift or storedResultParts about a base
 * name. The shift travels in the description text of the _ux and _uy TIFFs, one component per
 * file. The last test reads through a folder held with ProjectFolder::hold, where linked files and
 * a folder later put at the same path count for nothing.
 */
#include "gui/mainwindow/stored_results.h"

#include "gui/mainwindow/result_writer.h"
#include "gui/project/project_folder.h"
#include "gui/project/result_files.h"
#include "images/image_write.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tavro::gui {

namespace {

// A 3 x 2 result of `base` written as a run writes it.
ResultFilesJob job(const QString& folder, const QString& base) {
    // Six values per field match the 3 x 2 grid; no rigidShift is set, so the files carry no shift
    // text unless a test adds one.
    ResultFilesJob out;
    out.projectFolder = ProjectFolder::hold(folder);
    out.baseName = base;
    out.gridWidth = 3;
    out.gridHeight = 2;
    out.dispX = std::vector<float>(6, 0.3f);
    out.dispY = std::vector<float>(6, 0.4f);
    return out;
}

}  // namespace

TEST(StoredRigidShift, TheShiftOfARunComesBackExactlyFromItsDisplacementFiles) {
    QTemporaryDir dir;
    ResultFilesJob written = job(dir.path(), QStringLiteral("state_1"));
    // Values that a decimal text of fewer digits would not give back exactly.
    written.rigidShift = std::array<float, 2>{-12.0f, 0.1f + 1e-7f};
    ASSERT_TRUE(saveCorrelationResultFiles(written).isEmpty());
    const auto shift = storedRigidShift(dir.path(), QStringLiteral("state_1"));
    ASSERT_TRUE(shift);
    EXPECT_EQ((*shift)[0], -12.0f);
    EXPECT_EQ((*shift)[1], 0.1f + 1e-7f);

    // adoptStoredRigidShift fills a result flagged rigidShiftUnknown: the flag clears and shiftX
    // becomes the stored -12.
    ComputationResult unknown;
    unknown.display.rigidShiftUnknown = true;
    adoptStoredRigidShift(dir.path(), QStringLiteral("state_1"), unknown);
    EXPECT_FALSE(unknown.display.rigidShiftUnknown);
    EXPECT_EQ(unknown.rigid.shiftX, -12.0f);
    // A result the project file described keeps the file's shift.
    ComputationResult described;
    described.rigid.shiftX = 4.0f;
    adoptStoredRigidShift(dir.path(), QStringLiteral("state_1"), described);
    EXPECT_EQ(described.rigid.shiftX, 4.0f);
}

TEST(StoredRigidShift, FilesWithoutBothComponentsGiveNoShift) {
    QTemporaryDir dir;
    // An unknown shift, as for a pair whose every point failed, and files of older projects: no text.
    ASSERT_TRUE(saveCorrelationResultFiles(job(dir.path(), QStringLiteral("older"))).isEmpty());
    // Without both components storedRigidShift gives an empty optional, and the unknown flag stays
    // set.
    EXPECT_FALSE(storedRigidShift(dir.path(), QStringLiteral("older")));
    ComputationResult unknown;
    unknown.display.rigidShiftUnknown = true;
    adoptStoredRigidShift(dir.path(), QStringLiteral("older"), unknown);
    EXPECT_TRUE(unknown.display.rigidShiftUnknown);

    // Uy carrying Ux's component, or a text of another program.
    QString error;
    const std::vector<float> field(6, 0.0f);
    // Writes a 3 x 2 zero field as the named displacement file of base odd, varying only its
    // description.
    const auto write = [&](const char* suffix, const QByteArray& description) {
        ASSERT_TRUE(writeFloatTiff(resultFilePath(dir.path(), kDisplacementsFolder, QStringLiteral("odd"),
                                                  QString::fromLatin1(suffix)),
                                   3, 2, field, error, {}, {}, description))
            << error.toStdString();
    };
    write("_ux", rigidShiftDescription(0, 1.0f));
    // Both files claim component 0, so the _uy text does not count as Uy and the pair yields no
    // shift.
    write("_uy", rigidShiftDescription(0, 2.0f));
    EXPECT_FALSE(storedRigidShift(dir.path(), QStringLiteral("odd")));
    // Any other description in _uy, such as an image program's tag, yields none.
    write("_uy", QByteArrayLiteral("ImageJ=1.54f"));
    EXPECT_FALSE(storedRigidShift(dir.path(), QStringLiteral("odd")));
    // Component 0 in _ux with component 1 in _uy gives a shift again.
    write("_uy", rigidShiftDescription(1, 2.0f));
    EXPECT_TRUE(storedRigidShift(dir.path(), QStringLiteral("odd")));
    // Without the _uy file the shift is lost even though _ux still holds its component.
    QFile::remove(resultFilePath(dir.path(), kDisplacementsFolder, QStringLiteral("odd"), QStringLiteral("_uy")));
    EXPECT_FALSE(storedRigidShift(dir.path(), QStringLiteral("odd")));

    // The value must be a JSON number: a quoted one is refused, and 1e300, beyond float range, is
    // refused too.
    EXPECT_FALSE(rigidShiftFromDescription(0, QByteArrayLiteral("{\"rigidShiftX\":\"12\"}")));
    EXPECT_FALSE(rigidShiftFromDescription(0, QByteArrayLiteral("{\"rigidShiftX\":1e300}")));
    EXPECT_EQ(rigidShiftFromDescription(1, rigidShiftDescription(1, -7.0f)), -7.0f);
}

TEST(StoredResultParts, FilesOfAGroupWithoutTheRestAreNamedInWritingOrder) {
    QTemporaryDir dir;
    ASSERT_TRUE(saveCorrelationResultFiles(job(dir.path(), QStringLiteral("whole"))).isEmpty());
    // A complete group lists nothing as incomplete, and so does a base name with no files at all.
    EXPECT_TRUE(storedResultParts(dir.path(), QStringLiteral("whole")).incomplete.isEmpty());
    EXPECT_TRUE(storedResultParts(dir.path(), QStringLiteral("absent")).incomplete.isEmpty());

    ASSERT_TRUE(QFile::remove(resultFilePath(dir.path(), kDisplacementsFolder, QStringLiteral("whole"),
                                             QStringLiteral("_ux"))));
    // With _ux gone the displacements no longer count as present, and the surviving _uy is named
    // by its file name.
    const StoredResultParts half = storedResultParts(dir.path(), QStringLiteral("whole"));
    EXPECT_FALSE(half.displacements);
    EXPECT_EQ(half.incomplete, QStringList{QStringLiteral("whole_uy.tif")});
}

// Asked by path, a link at a result's name or another folder now at the
// project's path passed for the result and lent it the shift of the file it
// leads to; the held folder gives back only files of ours reached without a link.
TEST(StoredResultParts, ThroughTheHeldFolderOnlyItsOwnFilesMakeAResultAndItsShift) {
    QTemporaryDir dir;
    QTemporaryDir elsewhere;
    ResultFilesJob own = job(dir.path(), QStringLiteral("state_1"));
    own.rigidShift = std::array<float, 2>{1.0f, 2.0f};
    ASSERT_TRUE(saveCorrelationResultFiles(own).isEmpty());
    own.baseName = QStringLiteral("state_2");
    ASSERT_TRUE(saveCorrelationResultFiles(own).isEmpty());
    ResultFilesJob foreign = job(elsewhere.path(), QStringLiteral("other"));
    foreign.rigidShift = std::array<float, 2>{9.0f, 2.0f};
    ASSERT_TRUE(saveCorrelationResultFiles(foreign).isEmpty());
    const QString linked =
        resultFilePath(dir.path(), kDisplacementsFolder, QStringLiteral("state_2"), QStringLiteral("_ux"));
    ASSERT_TRUE(QFile::remove(linked));
    ASSERT_TRUE(QFile::link(
        resultFilePath(elsewhere.path(), kDisplacementsFolder, QStringLiteral("other"), QStringLiteral("_ux")),
        linked));

    // Read through the held folder, state_1 is found, but state_2, whose _ux is now a link into
    // the other folder, counts neither as a result, nor as an incomplete group, nor as a source of
    // its shift.
    const ProjectFolder door = ProjectFolder::hold(dir.path());
    EXPECT_TRUE(storedResultParts(door, QStringLiteral("state_1")).displacements);
    EXPECT_EQ(storedRigidShift(door, QStringLiteral("state_1")), (std::array<float, 2>{1.0f, 2.0f}));
    const StoredResultParts parts = storedResultParts(door, QStringLiteral("state_2"));
    EXPECT_FALSE(parts.displacements);
    EXPECT_TRUE(parts.incomplete.isEmpty()) << "no run stopped between the two files";
    EXPECT_FALSE(storedRigidShift(door, QStringLiteral("state_2"))) << "the shift would be read through the link";
    EXPECT_FALSE(holdsResultFile(door, kDisplacementsFolder, QStringLiteral("state_2"), QStringLiteral("_ux")));

    // The project moved away, and another folder with a result of that name put at its path.
    const QString moved = dir.path() + QStringLiteral("_moved");
    ASSERT_TRUE(QDir().rename(dir.path(), moved));
    ASSERT_TRUE(QDir().mkpath(dir.path()));
    // A new folder at the old path holds a foreign state_1 with shift 9, 2; the held folder must
    // not see it.
    foreign.projectFolder = ProjectFolder::hold(dir.path());
    foreign.baseName = QStringLiteral("state_1");
    ASSERT_TRUE(saveCorrelationResultFiles(foreign).isEmpty());
    EXPECT_FALSE(storedResultParts(door, QStringLiteral("state_1")).displacements);
    EXPECT_FALSE(storedRigidShift(door, QStringLiteral("state_1")));
    ASSERT_TRUE(QDir(dir.path()).removeRecursively());
    ASSERT_TRUE(QDir().rename(moved, dir.path()));
    // Once the project is back at its path, the held folder reads its own state_1 shift of 1, 2
    // again.
    EXPECT_EQ(storedRigidShift(door, QStringLiteral("state_1")), (std::array<float, 2>{1.0f, 2.0f}));
}

}  // namespace tavro::gui
