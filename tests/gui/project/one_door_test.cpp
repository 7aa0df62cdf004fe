// Every change to a project folder goes through ProjectFolder: a removal,
// renaming or write by path elsewhere could follow a link out of the folder
// or take a file the program did not write. This reads the sources and fails
// on such a call outside the few files that may make one.

#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Files that change folders of their own, never a project's: the door
// itself and the platform layer under it, the image writers it calls, the
// log and crash files of the application, the configuration folder.
bool mayChangeFolders(const std::string& relative) {
    static const std::vector<std::string> allowed{
        "platform/",  "app/", "gui/project/project_folder.", "gui/project/user_defaults.cpp",
        "images/image_write.", "images/tiff_file.cpp", "core/multi_gpu_log.",
        // The parameters writer by path serves files chosen outside any project.
        "gui/project/project_parameters_writer.cpp"};
    for (const std::string& prefix : allowed)
        if (relative.starts_with(prefix))
            return true;
    return false;
}

TEST(OneDoor, NoSourceChangesAProjectFolderButTheDoor) {
    const fs::path root = fs::path(TAVRO_SOURCE_DIR) / "src";
    ASSERT_TRUE(fs::is_directory(root)) << root;
    // QRegularExpression rather than std::regex: the latter trips g++ 12's
    // maybe-uninitialized warning in the sanitizer build.
    const QRegularExpression call(QStringLiteral(
        R"(QFile::remove|QFile::rename|removeRecursively|QDir\([^)]*\)\.remove|\.removeRecursively|QSaveFile|)"
        R"(std::ofstream|replaceFileContents\(|removeFileBeneath\(|renameFileBeneath\(|::unlink|::rename|)"
        R"((^|[^.>\w])write(Float|Gray)Tiff\((?!std::move\(target\))|O_WRONLY|O_RDWR|)"
        R"(\.mkpath\(|QDir\(\)\.mkdir|\.rmdir\(|QFile::copy|QTemporaryFile|QImageWriter|fopen\(|O_CREAT|)"
        R"((fs|filesystem)::(remove|rename|copy|create_director)|)"
        // Qt's and libtiff's own ways to write, link, rename or make a folder by a path.
        R"(QFile::link|QFile::setPermissions|moveToTrash|\.mkdir\(|\.rename\(|TIFFOpen\(|)"
        R"(\.open\([^)]*(WriteOnly|ReadWrite|Append)|\.save\((?!\)))"));
    ASSERT_TRUE(call.isValid()) << call.errorString().toStdString();
    std::vector<std::string> found;
    int files = 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string ext = entry.path().extension().string();
        if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".cu"))
            continue;
        ++files;
        const std::string relative = fs::relative(entry.path(), root).string();
        if (mayChangeFolders(relative))
            continue;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number)
            if (call.match(QString::fromStdString(line)).hasMatch())
                found.push_back(relative + ":" + std::to_string(number) + ": " + line);
    }
    EXPECT_GT(files, 100);
    std::ostringstream text;
    for (const std::string& each : found)
        text << each << '\n';
    // The project folder itself is made where the user typed a new one.
    EXPECT_LE(found.size(), 1u) << text.str();
    for (const std::string& each : found)
        EXPECT_NE(each.find("main_widget_project.cpp"), std::string::npos) << each;
}

}  // namespace
