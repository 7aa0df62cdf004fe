#include "gui/project/project_folder.h"

#include "gui/project/project_parameters.h"
#include "gui/project/result_files.h"
#include "images/image_io.h"
#include "images/image_write.h"
#include "platform/held_folder.h"
#include "platform/replaced_file.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavro::gui {

namespace {

namespace fs = std::filesystem;

QString qpath(const fs::path& path) { return QString::fromStdString(path.string()); }

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void plain(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A result as this program writes it: a TIFF with its stamp.
void ours(const QString& path, float value = 1.0f) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QString error;
    ASSERT_TRUE(writeFloatTiff(path, 1, 1, {value}, error, {})) << error.toStdString();
}

// Every file below `root` with its bytes: what must stay as it was.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_symlink() || !entry.is_regular_file())
            continue;
        const QByteArray bytes = contents(qpath(entry.path()));
        files[fs::relative(entry.path(), root).string()] = bytes.toStdString();
    }
    return files;
}

ProjectFolder held(const QString& path) {
    QString error;
    ProjectFolder door = ProjectFolder::hold(path, error);
    EXPECT_TRUE(door.isHeld()) << error.toStdString();
    return door;
}

}  // namespace

TEST(ProjectFolderDoor, RemovesOnlyFilesItWroteAndNeverEntersALinkedFolder) {
    const testing::TempDir dir("tavro_door");
    const QString project = qpath(dir.file("project"));
    const QString other = qpath(dir.file("other"));
    plain(other + QStringLiteral("/thesis.txt"), "thesis");
    plain(other + QStringLiteral("/photos/data.csv"), "1,2");
    ours(other + QStringLiteral("/load_exx.tif"));
    QDir().mkpath(project);
    ASSERT_TRUE(QFile::link(other, project + QStringLiteral("/Strains")));
    ours(project + QStringLiteral("/Displacements/load_ux.tif"));
    // An input kept under a result's name, and a note of the user's.
    plain(project + QStringLiteral("/Displacements/load_uy.tif"), "camera image");
    plain(project + QStringLiteral("/Displacements/notes.txt"), "mine");
    const auto outside = snapshot(dir.file("other"));
    const ProjectFolder door = held(project);

    QStringList left;
    EXPECT_FALSE(door.removeFiles(resultFilesOf(QStringLiteral("load"), {}), {}, left));
    EXPECT_FALSE(QFile::exists(project + QStringLiteral("/Displacements/load_ux.tif")));
    EXPECT_EQ(contents(project + QStringLiteral("/Displacements/load_uy.tif")), "camera image");
    EXPECT_TRUE(left.join(QLatin1Char('\n')).contains(QStringLiteral("load_uy.tif: not a file this program wrote")));
    EXPECT_TRUE(left.join(QLatin1Char('\n')).contains(QStringLiteral("Strains: a link or a file")));

    // What an overwrite sees of each result folder: a linked one is not entered.
    QStringList seen;
    EXPECT_TRUE(door.filesIn(QStringLiteral("Strains"), seen).isEmpty());
    EXPECT_EQ(seen.size(), 1);
    QString error;
    EXPECT_FALSE(door.removeFile(QStringLiteral("Displacements/notes.txt"), error));
    EXPECT_EQ(contents(project + QStringLiteral("/Displacements/notes.txt")), "mine");
    door.removeEmptyFolder(QStringLiteral("Strains"));
    EXPECT_TRUE(QFileInfo(project + QStringLiteral("/Strains")).isSymLink());
    EXPECT_EQ(snapshot(dir.file("other")), outside);
    EXPECT_EQ(door.existingOwnFiles(resultFilesOf(QStringLiteral("load"), {})), QStringList());
}

TEST(ProjectFolderDoor, NeverReplacesAFileItDidNotWriteUnderAResultsName) {
    const testing::TempDir dir("tavro_door");
    const QString project = qpath(dir.path());
    plain(project + QStringLiteral("/Height/load_uz.tif"), "profilometer heights");
    ours(project + QStringLiteral("/Height/other_uz.tif"));
    const ProjectFolder door = held(project);
    QString error;
    EXPECT_FALSE(door.writeFloatTiff(QStringLiteral("Height/load_uz.tif"), 1, 1, {0.5f}, error));
    EXPECT_TRUE(error.contains(QStringLiteral("not a file this program wrote"))) << error.toStdString();
    EXPECT_EQ(contents(project + QStringLiteral("/Height/load_uz.tif")), "profilometer heights");
    EXPECT_TRUE(door.writeFloatTiff(QStringLiteral("Height/other_uz.tif"), 1, 1, {0.5f}, error)) << error.toStdString();
    // Folders are made as needed, never through a link.
    EXPECT_TRUE(door.writeFloatTiff(QStringLiteral("Fracture/load_cox.tif"), 1, 1, {0.5f}, error));
    // A result folder linked elsewhere is never written through.
    const testing::TempDir other("tavro_door_other");
    ASSERT_TRUE(QFile::link(qpath(other.path()), project + QStringLiteral("/Strains")));
    EXPECT_FALSE(door.writeFloatTiff(QStringLiteral("Strains/load_exx.tif"), 1, 1, {0.5f}, error));
    EXPECT_TRUE(QDir(qpath(other.path())).isEmpty());
    // A link at a result's name is not written through, even to a result of the project: one state's result
    // would replace another's.
    ours(project + QStringLiteral("/Displacements/s1_ux.tif"), 7.0f);
    const QByteArray second = contents(project + QStringLiteral("/Displacements/s1_ux.tif"));
    ASSERT_TRUE(QFile::link(QStringLiteral("s1_ux.tif"), project + QStringLiteral("/Displacements/s0_ux.tif")));
    EXPECT_FALSE(door.writeFloatTiff(QStringLiteral("Displacements/s0_ux.tif"), 1, 1, {0.5f}, error));
    EXPECT_TRUE(error.contains(QStringLiteral("s0_ux.tif: a link"))) << error.toStdString();
    EXPECT_EQ(contents(project + QStringLiteral("/Displacements/s1_ux.tif")), second);
    EXPECT_TRUE(QFileInfo(project + QStringLiteral("/Displacements/s0_ux.tif")).isSymLink());
    // A name outside the folder is no file of it.
    EXPECT_TRUE(door.relativeOf(project + QStringLiteral("/../x.tif")).isEmpty());
    EXPECT_EQ(door.relativeOf(project + QStringLiteral("/Strains/a.tif")), QStringLiteral("Strains/a.tif"));
}

// The project's own files are known by their names. A link planted under one
// of them may lead its save to a file of that name elsewhere in the project,
// never to an image of the user's or a result, which the save would replace.
TEST(ProjectFolderDoor, ALinkUnderAProjectFilesNameLeadsItsSaveOnlyToAFileOfThatName) {
    const testing::TempDir dir("tavro_door");
    const QString project = qpath(dir.path());
    plain(project + QStringLiteral("/images/camera_001.png"), "camera image");
    plain(project + QStringLiteral("/Strains/parameters.json"), "the user's own");
    ours(project + QStringLiteral("/Displacements/load_ux.tif"), 7.0f);
    const auto before = snapshot(dir.path());
    const ProjectFolder door = held(project);
    const QString parameters = project + QStringLiteral("/parameters.json");
    const QString record = project + QStringLiteral("/mosaic_files.json");
    QString error;
    for (const char* target : {"images/camera_001.png", "Displacements/load_ux.tif", "Strains/parameters.json",
                               "images/created.json"}) {
        for (const QString& link : {parameters, record}) {
            QFile::remove(link);
            ASSERT_TRUE(QFile::link(QString::fromLatin1(target), link));
        }
        error.clear();
        EXPECT_FALSE(writeProjectParameters(door, ProjectParameters(), error)) << target;
        EXPECT_TRUE(error.contains(QStringLiteral("parameters.json: "))) << error.toStdString();
        EXPECT_FALSE(door.replaceContents(QStringLiteral("mosaic_files.json"), "{}", error)) << target;
        EXPECT_EQ(snapshot(dir.path()), before) << target;
        EXPECT_TRUE(QFileInfo(parameters).isSymLink());
    }

    // To a file of its own name outside the result folders, the save goes on as before.
    plain(project + QStringLiteral("/shared/parameters.json"), "{}");
    QFile::remove(parameters);
    ASSERT_TRUE(QFile::link(QStringLiteral("shared/parameters.json"), parameters));
    EXPECT_TRUE(writeProjectParameters(door, ProjectParameters(), error)) << error.toStdString();
    EXPECT_TRUE(QFileInfo(parameters).isSymLink());
    EXPECT_TRUE(contents(project + QStringLiteral("/shared/parameters.json")).contains("\"windowSizeX\""));
}

// A result is recorded as computed before its file is written: a failed write
// that left the former file would have it read back as the new result.
TEST(ProjectFolderDoor, AFailedResultWriteTakesTheFormerFileOfItsNameWhereAnExportKeepsIt) {
    const testing::TempDir dir("tavro_door");
    const QString project = qpath(dir.file("project"));
    const testing::TempDir other("tavro_door_other");
    ours(project + QStringLiteral("/Strains/load_exx.tif"));
    ours(project + QStringLiteral("/Strains/load_eyy.tif"));
    plain(project + QStringLiteral("/Strains/load_exy.tif"), "the user's own");
    ours(qpath(other.file("load_e1.tif")));
    QDir().mkpath(project + QStringLiteral("/Height"));
    ASSERT_TRUE(QFile::link(qpath(other.path()), project + QStringLiteral("/Fracture")));
    const ProjectFolder door = held(project);
    QImage small(8, 8, QImage::Format_Grayscale8);
    small.fill(7);
    QString error;
    ASSERT_TRUE(door.writeGrayTiff(QStringLiteral("reference_mosaic.tif"), small, error)) << error.toStdString();
    const QByteArray keptExport = contents(project + QStringLiteral("/Strains/load_eyy.tif"));
    const auto outside = snapshot(other.path());

    // Values that do not compress, so that the file outgrows the limit.
    std::vector<float> large(128 * 128);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<float>((i * 2654435761u) % 100003) / 7.0f;
    QImage big(512, 512, QImage::Format_Grayscale8);
    for (int y = 0; y < big.height(); ++y)
        for (int x = 0; x < big.width(); ++x)
            big.scanLine(y)[x] = static_cast<uchar>((x * 131 + y * 71 + x * y) % 251);
    {
        const testing::ScopedFileSizeLimit limit(4096);
        error.clear();
        EXPECT_FALSE(door.writeFloatTiff(QStringLiteral("Strains/load_exx.tif"), 128, 128, large, error));
        EXPECT_FALSE(error.isEmpty());
        EXPECT_FALSE(door.writeFloatTiff(QStringLiteral("Strains/load_eyy.tif"), 128, 128, large, error, {}, {},
                                         ProjectFolder::FailedWrite::KeepsFormer));
        EXPECT_FALSE(door.writeFloatTiff(QStringLiteral("Strains/load_exy.tif"), 128, 128, large, error));
        EXPECT_FALSE(door.writeFloatTiff(QStringLiteral("Fracture/load_e1.tif"), 128, 128, large, error));
        EXPECT_FALSE(door.writeFloatTiff(QStringLiteral("Height/load_uz.tif"), 128, 128, large, error));
        EXPECT_FALSE(door.writeGrayTiff(QStringLiteral("reference_mosaic.tif"), big, error));
    }
    EXPECT_FALSE(QFile::exists(project + QStringLiteral("/Strains/load_exx.tif")));
    EXPECT_EQ(contents(project + QStringLiteral("/Strains/load_eyy.tif")), keptExport);
    EXPECT_EQ(contents(project + QStringLiteral("/Strains/load_exy.tif")), "the user's own");
    EXPECT_FALSE(QFile::exists(project + QStringLiteral("/reference_mosaic.tif")));
    EXPECT_FALSE(QFile::exists(project + QStringLiteral("/Height/load_uz.tif")));
    EXPECT_EQ(snapshot(other.path()), outside);
    // No partial file of a failed write stays behind either.
    EXPECT_EQ(QDir(project + QStringLiteral("/Strains")).entryList(QDir::Files).size(), 2);
}

// A result takes a while to write: a file of the user's that comes under its
// name meanwhile is not the one judged when the write began.
TEST(ProjectFolderDoor, AFileOfTheUsersThatComesUnderAResultsNameWhileItIsWrittenStays) {
    const testing::TempDir dir("tavro_door");
    const QString project = qpath(dir.file("project"));
    ours(project + QStringLiteral("/Height/load_uz.tif"));
    plain(project + QStringLiteral("/copied/load_uz.tif"), "profilometer heights");
    plain(project + QStringLiteral("/copied/reference_mosaic.tif"), "camera image");
    ours(project + QStringLiteral("/copied/load_exx.tif"), 7.0f);
    const ProjectFolder door = held(project);
    // Moves `from` over `to` once, while the write is under way.
    const auto arrives = [](const QString& from, const QString& to) -> WriteProgress {
        return [from, to, moved = false](int, int) mutable {
            const QByteArray source = QFile::encodeName(from), target = QFile::encodeName(to);
            moved = moved || ::rename(source.constData(), target.constData()) == 0;
            return true;
        };
    };
    QString error;
    // Over the former result, and under a name nothing stood at.
    EXPECT_FALSE(door.writeFloatTiff(QStringLiteral("Height/load_uz.tif"), 1, 1, {0.5f}, error,
                                     arrives(project + QStringLiteral("/copied/load_uz.tif"),
                                             project + QStringLiteral("/Height/load_uz.tif"))));
    EXPECT_TRUE(error.contains(QStringLiteral("not a file this program wrote"))) << error.toStdString();
    EXPECT_EQ(contents(project + QStringLiteral("/Height/load_uz.tif")), "profilometer heights");
    QImage image(4, 4, QImage::Format_Grayscale8);
    image.fill(3);
    EXPECT_FALSE(door.writeGrayTiff(QStringLiteral("reference_mosaic.tif"), image, error,
                                    arrives(project + QStringLiteral("/copied/reference_mosaic.tif"),
                                            project + QStringLiteral("/reference_mosaic.tif"))));
    EXPECT_EQ(contents(project + QStringLiteral("/reference_mosaic.tif")), "camera image");
    EXPECT_EQ(QDir(project + QStringLiteral("/Height")).entryList(QDir::Files | QDir::Hidden).size(), 1);

    // A result of ours that lands meanwhile (another window's) is replaced as any is.
    error.clear();
    EXPECT_TRUE(door.writeFloatTiff(QStringLiteral("Strains/load_exx.tif"), 1, 1, {0.5f}, error,
                                    arrives(project + QStringLiteral("/copied/load_exx.tif"),
                                            project + QStringLiteral("/Strains/load_exx.tif"))))
        << error.toStdString();
    EXPECT_FALSE(QFile::exists(project + QStringLiteral("/copied/load_exx.tif")));
}

// A removal, or a rename over a result, checks the file by its name, then
// takes the name: a file swapped in between must not be the one that goes.
TEST(ProjectFolderDoor, ARemovalTakesOnlyTheFileItJudgedOursWhateverIsSwappedUnderItsName) {
    const testing::TempDir dir("tavro_door");
    const fs::path strains = dir.file("project") / "Strains";
    const QString result = qpath(strains / "load_exx.tif");
    const QString notes = qpath(strains / "notes.tif");
    const QString former = qpath(dir.file("former.tif"));
    ours(former);
    plain(notes, "the user's own");
    const ProjectFolder door = held(qpath(dir.file("project")));

    std::atomic<bool> done{false};
    std::thread swapper([&] {
        const QByteArray a = QFile::encodeName(result), b = QFile::encodeName(notes);
        while (!done.load())
            ::renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), RENAME_EXCHANGE);
    });
    const auto linkFormer = [&](const QString& to) {
        const QByteArray source = QFile::encodeName(former), target = QFile::encodeName(to);
        return QFile::exists(to) || ::link(source.constData(), target.constData()) == 0;
    };
    int taken = 0, refused = 0;
    for (int i = 0; i < 2000; ++i) {
        // The result again, with the user's file under either name; it goes
        // by removal, or by a rename of another result over it.
        if (!linkFormer(result))
            continue;
        QString error;
        const bool ok = i % 2 == 0 ? door.removeFile(QStringLiteral("Strains/load_exx.tif"), error)
                                   : linkFormer(qpath(strains / "load_eyy.tif")) &&
                                         door.renameFile(QStringLiteral("Strains/load_eyy.tif"),
                                                         QStringLiteral("Strains/load_exx.tif"), error);
        (ok ? taken : refused) += 1;
    }
    done = true;
    swapper.join();
    EXPECT_TRUE(contents(notes) == "the user's own" || contents(result) == "the user's own");
    EXPECT_GT(taken, 0);
    EXPECT_GT(refused, 0) << "the user's file stood under the result's name at times";
    // Nothing is left aside under another name.
    EXPECT_LE(QDir(qpath(strains)).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

// Checked and then read by its path, a result could be another file by the time it is read: a link to another
// state's result, or a file of the user's, put under its name in between would be shown as the result.
TEST(ProjectFolderDoor, AResultIsReadFromTheVeryFileJudgedOursWhateverComesUnderItsNameAfter) {
    const testing::TempDir dir("tavro_door");
    const QString project = qpath(dir.path());
    const QString first = project + QStringLiteral("/Displacements/s0_ux.tif");
    ours(first, 1.0f);
    ours(project + QStringLiteral("/Displacements/s1_ux.tif"), 7.0f);
    plain(project + QStringLiteral("/Displacements/s2_ux.tif"), "camera image");
    ASSERT_TRUE(QFile::link(QStringLiteral("s1_ux.tif"), project + QStringLiteral("/Displacements/s3_ux.tif")));
    const ProjectFolder door = held(project);
    EXPECT_FALSE(door.openOwnFile(QStringLiteral("Displacements/s2_ux.tif"))) << "a file of the user's";
    EXPECT_FALSE(door.openOwnFile(QStringLiteral("Displacements/s3_ux.tif"))) << "a link to another result";
    EXPECT_FALSE(door.openOwnFile(QStringLiteral("Displacements/s4_ux.tif"))) << "no file";

    platform::FileDescriptor judged = door.openOwnFile(QStringLiteral("Displacements/s0_ux.tif"));
    ASSERT_TRUE(judged);
    ASSERT_TRUE(QFile::remove(first));
    ASSERT_TRUE(QFile::link(QStringLiteral("s1_ux.tif"), first));
    std::uint32_t width = 0, height = 0;
    std::vector<float> values;
    QString error;
    ASSERT_TRUE(readFloatTiff(first, width, height, values, error));
    ASSERT_EQ(values, std::vector<float>{7.0f}) << "by its path, the name now leads to the other result";
    ASSERT_TRUE(readFloatTiff(std::move(judged), first, width, height, values, error)) << error.toStdString();
    EXPECT_EQ(values, std::vector<float>{1.0f});
}

TEST(ProjectFolderDoor, WritesNothingOnceTheFolderIsGoneOrAnotherStandsAtItsPath) {
    const testing::TempDir dir("tavro_door");
    const QString project = qpath(dir.file("project"));
    const QString outside = qpath(dir.file("outside"));
    QDir().mkpath(project);
    QDir().mkpath(outside);
    const ProjectFolder door = held(project);
    ProjectParameters parameters;
    QString error;
    ASSERT_TRUE(writeProjectParameters(door, parameters, error)) << error.toStdString();

    ASSERT_EQ(::rename(project.toLocal8Bit().constData(), (project + QStringLiteral(".moved")).toLocal8Bit().constData()),
              0);
    ASSERT_TRUE(QFile::link(outside, project));
    EXPECT_FALSE(door.intact(error));
    EXPECT_TRUE(error.contains(QStringLiteral("Another folder, or a link to one"))) << error.toStdString();
    EXPECT_FALSE(writeProjectParameters(door, parameters, error));
    EXPECT_FALSE(door.writeFloatTiff(QStringLiteral("Strains/a_exx.tif"), 1, 1, {0.0f}, error));
    EXPECT_FALSE(door.removeFile(QStringLiteral("parameters.json"), error));
    EXPECT_TRUE(QDir(outside).isEmpty());
    EXPECT_TRUE(QFile::exists(project + QStringLiteral(".moved/parameters.json")));

    QFile::remove(project);
    ASSERT_TRUE(QDir(project + QStringLiteral(".moved")).removeRecursively());
    EXPECT_FALSE(door.intact(error));
    EXPECT_TRUE(error.contains(QStringLiteral("was deleted"))) << error.toStdString();
}

// The project folder and a result folder are swapped for links to another
// folder, back and forth, while saves, writes, overwrites and removals
// repeat: nothing outside the project may change.
TEST(ProjectFolderDoor, ACampaignOfSwappedFoldersNeverReachesOutside) {
    const testing::TempDir dir("tavro_door");
    const fs::path project = dir.file("project");
    const fs::path outside = dir.file("outside");
    fs::create_directories(project / "Displacements");
    fs::create_directories(project / "Strains");
    // The outside folder holds the very names the project writes, some of them stamped as ours.
    plain(qpath(outside / "parameters.json"), "someone else's");
    ours(qpath(outside / "Displacements" / "load_ux.tif"), 7.0f);
    ours(qpath(outside / "Strains" / "load_exx.tif"), 7.0f);
    plain(qpath(outside / "Strains" / "notes.txt"), "notes");
    const auto before = snapshot(outside);
    fs::create_symlink(outside, dir.file("project_link"));
    fs::create_symlink(outside / "Strains", project / "Strains_link");
    const ProjectFolder door = held(qpath(project));

    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const std::string a = project.string(), b = dir.file("project_link").string();
        const std::string s = (project / "Strains").string(), t = (project / "Strains_link").string();
        while (!done.load()) {
            // Each exchange is atomic: the path names the folder or the link, never nothing.
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
            ::renameat2(AT_FDCWD, s.c_str(), AT_FDCWD, t.c_str(), RENAME_EXCHANGE);
            swaps.fetch_add(1);
        }
    });
    const QStringList record = resultFilesOf(QStringLiteral("load"), {});
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
        QString error;
        ProjectParameters parameters;
        refused += writeProjectParameters(door, parameters, error) ? 0 : 1;
        refused += door.writeFloatTiff(QStringLiteral("Displacements/load_ux.tif"), 1, 1, {float(i)}, error) ? 0 : 1;
        refused += door.writeFloatTiff(QStringLiteral("Strains/load_exx.tif"), 1, 1, {float(i)}, error) ? 0 : 1;
        QStringList left;
        door.removeFiles(record, {}, left);
        for (const QString& sub : resultFolderNames())
            for (const QString& file : door.filesIn(sub, left))
                door.removeFile(file, error);
        door.removeFile(QStringLiteral("parameters.json"), error);
        door.renameFile(QStringLiteral("Displacements/load_ux.tif"), QStringLiteral("Displacements/load_uy.tif"),
                        error);
    }
    done = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 100);
    EXPECT_GT(refused, 0) << "some saves met a swapped folder";
    EXPECT_EQ(snapshot(outside), before);
}

TEST(ProjectFolderDoor, LeftoverTemporaryFilesAreTakenOnlyFromTheProjectsOwnFolders) {
    const testing::TempDir dir("tavro_door");
    const QString project = qpath(dir.file("project"));
    const QString other = qpath(dir.file("other"));
    plain(other + QStringLiteral("/.notes.0123456789abcdef.tmp"), "outside");
    plain(project + QStringLiteral("/Strains/.a_exx.tif.0123456789abcdef.tmp"), "");
    plain(project + QStringLiteral("/.parameters.json.0123456789abcdef.tmp"), "");
    ASSERT_TRUE(QFile::link(other, project + QStringLiteral("/Displacements")));
    EXPECT_EQ(held(project).removeLeftoverTemporaryFiles(), 2);
    EXPECT_TRUE(QFile::exists(other + QStringLiteral("/.notes.0123456789abcdef.tmp")));
}

// A second window opening the project, or starting a run in it, clears the
// temporary files of killed writers; one still being written by the first
// window is not such a file, and its result must still land.
// A removal holds the file it judges under a name of its own: killed there,
// it left a result that was going, or a user's file it was about to put back.
TEST(ProjectFolderDoor, AFileAKilledRemovalLeftAsideGoesWhenOursAndComesBackOtherwise) {
    const testing::TempDir dir("tavro_door");
    const QString project = qpath(dir.path());
    const QString strains = project + QStringLiteral("/Strains/");
    ours(strains + QStringLiteral(".a_exx.tif.0123456789abcdef.aside"));
    plain(strains + QStringLiteral(".a_eyy.tif.0123456789abcdef.aside"), "the user's");
    plain(strains + QStringLiteral(".a_exy.tif.0123456789abcdef.aside"), "the user's too");
    plain(strains + QStringLiteral("a_exy.tif"), "come since");
    plain(strains + QStringLiteral(".a_e1.tif.0123456789abcdef.aside"), "still being judged");
    QFile judged(strains + QStringLiteral(".a_e1.tif.0123456789abcdef.aside"));
    ASSERT_TRUE(judged.open(QIODevice::ReadOnly));
    ASSERT_EQ(::flock(judged.handle(), LOCK_EX | LOCK_NB), 0);
    // No removal of ours judges, and so takes aside, a file under these names: named so, they are the user's.
    plain(project + QStringLiteral("/.notes.txt.0123456789abcdef.aside"), "the user's notes");
    ours(project + QStringLiteral("/.parameters.json.0123456789abcdef.aside"));

    EXPECT_EQ(held(project).removeLeftoverTemporaryFiles(), 1);
    EXPECT_EQ(contents(project + QStringLiteral("/.notes.txt.0123456789abcdef.aside")), "the user's notes");
    EXPECT_FALSE(QFile::exists(project + QStringLiteral("/notes.txt")));
    EXPECT_TRUE(QFile::exists(project + QStringLiteral("/.parameters.json.0123456789abcdef.aside")));
    EXPECT_FALSE(QFile::exists(strains + QStringLiteral(".a_exx.tif.0123456789abcdef.aside")));
    EXPECT_EQ(contents(strains + QStringLiteral("a_eyy.tif")), "the user's");
    // Its name taken meanwhile, it stays where it is rather than replace the newcomer.
    EXPECT_EQ(contents(strains + QStringLiteral("a_exy.tif")), "come since");
    EXPECT_EQ(contents(strains + QStringLiteral(".a_exy.tif.0123456789abcdef.aside")), "the user's too");
    EXPECT_TRUE(QFile::exists(strains + QStringLiteral(".a_e1.tif.0123456789abcdef.aside")));
    EXPECT_FALSE(QFile::exists(strains + QStringLiteral("a_e1.tif")));
}

TEST(ProjectFolderDoor, ATemporaryFileStillBeingWrittenIsNoLeftover) {
    const testing::TempDir dir("tavro_door");
    const QString project = qpath(dir.file("project"));
    ASSERT_TRUE(QDir().mkpath(project + QStringLiteral("/Displacements")));
    const ProjectFolder writer = held(project);
    const std::vector<float> field(200 * 130, 0.25f);
    int taken = -1;
    const WriteProgress secondWindowOpens = [&](int, int) {
        if (taken < 0)
            taken = held(project).removeLeftoverTemporaryFiles();
        return true;
    };
    QString error;
    EXPECT_TRUE(writer.writeFloatTiff(QStringLiteral("Displacements/load_ux.tif"), 200, 130, field, error,
                                      secondWindowOpens))
        << error.toStdString();
    EXPECT_EQ(taken, 0);
    EXPECT_TRUE(QFile::exists(project + QStringLiteral("/Displacements/load_ux.tif")));

    // The same for a file written whole at once, as parameters.json is.
    platform::WriteTarget target;
    std::string reason;
    ASSERT_TRUE(platform::resolveWriteTargetBeneath(
        platform::FileDescriptor(::open(QFile::encodeName(project).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
        project.toStdString(), "parameters.json", target, reason))
        << reason;
    platform::ReplacementFile temporary(std::move(target));
    ASSERT_TRUE(platform::fillReplacement(temporary, "{}", reason)) << reason;
    EXPECT_EQ(held(project).removeLeftoverTemporaryFiles(), 0);
    EXPECT_TRUE(temporary.commit(reason)) << reason;
    EXPECT_EQ(contents(project + QStringLiteral("/parameters.json")), "{}");

    // Once its writer is gone, whatever it left is a leftover again.
    {
        platform::ReplacementFile abandoned(project.toStdString() + "/Displacements/load_uy.tif");
        ASSERT_TRUE(abandoned.create(reason)) << reason;
        ASSERT_TRUE(::link(abandoned.path().c_str(), (project.toStdString() + "/.kept.0123456789abcdef.tmp").c_str()) ==
                    0);
    }
    EXPECT_EQ(held(project).removeLeftoverTemporaryFiles(), 1);
}

TEST(ReplacedFiles, AnExportReplacesTheChosenNameNeverWhatALinkThereNames) {
    const testing::TempDir dir("tavro_door");
    plain(qpath(dir.file("elsewhere/.profile")), "profile");
    fs::create_symlink(dir.file("elsewhere/.profile"), dir.file("displacements_ux.tif"));
    platform::WriteTarget target;
    std::string error;
    EXPECT_FALSE(platform::resolveExportTarget(dir.file("displacements_ux.tif").string(), target, error));
    EXPECT_NE(error.find("it is a link"), std::string::npos) << error;
    EXPECT_EQ(contents(qpath(dir.file("elsewhere/.profile"))), "profile");
    EXPECT_TRUE(platform::resolveExportTarget(dir.file("new_ux.tif").string(), target, error)) << error;
}

TEST(ReplacedFiles, AReplacementCarriesNoSetIdBitAndANameAlreadyTakenIsNeverOpened) {
    const testing::TempDir dir("tavro_door");
    const std::string path = dir.file("tool").string();
    plain(qpath(dir.file("tool")), "old");
    ASSERT_EQ(::chmod(path.c_str(), 04755), 0);
    std::string error;
    ASSERT_TRUE(platform::replaceFileContents(path, "new", error)) << error;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);

    // A planted file under the first temporary name: another one is drawn.
    platform::ReplacementFile temporary(path);
    plain(QString::fromStdString(temporary.path()), "planted");
    const std::string planted = temporary.path();
    ASSERT_TRUE(platform::fillReplacement(temporary, "newer", error)) << error;
    EXPECT_NE(temporary.path(), planted);
    ASSERT_TRUE(temporary.commit(error)) << error;
    EXPECT_EQ(contents(QString::fromStdString(path)), "newer");
    EXPECT_EQ(contents(QString::fromStdString(planted)), "planted");
}

}  // namespace tavro::gui
