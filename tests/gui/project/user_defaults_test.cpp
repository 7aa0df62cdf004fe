/*
 * Tests the per-user defaults file, which holds the built-in derivative and smoothing kernels and
 * the strain criteria. The file is written as sorted, indented JSON and read back into a
 * UserDefaults whose three optional lists stay unset when the file gives nothing for them. Reading
 * reports Read, Missing or Malformed, translates legacy names and drops criteria whose files would
 * collide. A failed write leaves the old bytes, and a malformed file is first kept under the next
 * free .bak name. The later tests use a platform::ReplacementFile, a scoped file size limit and a
 * thread that swaps the configuration folder for a link, to reproduce another window's save, a
 * full disk and a moving folder.
 */
#include "gui/project/user_defaults.h"

#include "platform/replaced_file.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <stdio.h>

namespace tavro::gui {

// Internal linkage, so that another test of the same binary may compare these too.
static bool operator==(const NamedKernel& a, const NamedKernel& b) {
    // Name and coefficients are compared exactly, so float coefficients must read back equal to
    // what was written.
    return a.name == b.name && a.coefficients == b.coefficients;
}

static bool operator==(const StrainCriterion& a, const StrainCriterion& b) {
    // All three fields count, so a criterion read with the default flag differs from one stored
    // with false.
    return a.name == b.name && a.expression == b.expression && a.enabled == b.enabled;
}

namespace {

QString qpath(const std::filesystem::path& path) { return QString::fromStdString(path.string()); }

void put(const QString& path, const QByteArray& content) {
    QFile file(path);
    // An ASSERT in a void helper only returns from the helper, so the calling test carries on
    // after a failed write here.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
}

QByteArray contentOf(const QString& path) {
    QFile file(path);
    // A missing or unreadable file reads as empty bytes, not as an error.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::vector<std::string> namesOf(const std::vector<StrainCriterion>& criteria) {
    std::vector<std::string> names;
    for (const StrainCriterion& criterion : criteria)
        names.push_back(criterion.name);
    return names;
}

}  // namespace

// Applied at x = 0 to samples of x^k, an "Order n" central difference gives
// d/dx x^k at 0 (1 for k = 1, else 0) exactly for every k <= n.
TEST(BuiltinKernels, DerivativeKernelsAreExactForPolynomialsUpToTheirOrder) {
    const std::vector<NamedKernel> kernels = builtinDerivativeKernels();
    ASSERT_EQ(kernels.size(), 3u);
    for (std::size_t n = 0; n < kernels.size(); ++n) {
        const NamedKernel& kernel = kernels[n];
        // n = 0, 1, 2 gives orders 2, 4 and 6. Each kernel holds order + 1 taps centred on index a
        // = order / 2.
        const int order = 2 * static_cast<int>(n + 1);
        EXPECT_EQ(kernel.name, "Order " + std::to_string(order));
        ASSERT_EQ(kernel.coefficients.size(), static_cast<std::size_t>(order + 1));
        const int a = order / 2;
        for (int k = 0; k <= order; ++k) {
            double sum = 0.0, scale = 0.0;
            for (int i = 0; i <= order; ++i) {
                // Tap i samples x at offset i - a. With k = 0, std::pow gives 1 for every offset,
                // so that row checks that the taps sum to 0.
                const double term = kernel.coefficients[i] * std::pow(i - a, k);
                sum += term;
                // scale sums the magnitudes, so the tolerance grows where large terms cancel, for
                // example the order 6 taps raised to k = 6.
                scale += std::abs(term);
            }
            // Float coefficients are good to half an ulp each.
            EXPECT_NEAR(sum, k == 1 ? 1.0 : 0.0, 1e-6 * scale + 1e-7) << kernel.name << ", x^" << k;
        }
    }
    // Only the count and the first, empty "None" kernel are fixed here; the other two smoothing
    // kernels are not checked.
    const std::vector<NamedKernel> smoothing = builtinSmoothingKernels();
    ASSERT_EQ(smoothing.size(), 3u);
    EXPECT_EQ(smoothing[0].name, "None");
    EXPECT_TRUE(smoothing[0].coefficients.empty());
}

TEST(UserDefaults, TheFileLivesInTheConfigurationFolderWhichIsCreated) {
    const testing::TempDir dir("tavro_defaults");
    // The old value is kept so the variable can be restored, or unset if it had no value, before
    // any expectation runs.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    const bool had = qEnvironmentVariableIsSet("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(qpath(dir.file("deep/config"))));
    // On Linux, Qt finds the application config folder through XDG_CONFIG_HOME, so both calls must
    // run while it points into the temporary folder.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    const QString path = userDefaultsFilePath();
    had ? qputenv("XDG_CONFIG_HOME", saved) : qunsetenv("XDG_CONFIG_HOME");
    EXPECT_TRUE(folder.startsWith(qpath(dir.file("deep/config")))) << folder.toStdString();
    EXPECT_EQ(path, folder + QStringLiteral("/user_defaults.json"));
    // userDefaultsFilePath made the deep folder but wrote no file into it.
    EXPECT_TRUE(QFileInfo(folder).isDir());
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST(UserDefaults, AllThreeListsComeBackInOrderWithFloatsWrittenAsDoubles) {
    const testing::TempDir dir("tavro_defaults");
    const QString path = qpath(dir.file("user_defaults.json"));
    std::vector<NamedKernel> derivative = builtinDerivativeKernels();
    // A name with quotes and a non-ASCII letter, a tiny float and a zero check escaping and float
    // widening.
    derivative.push_back({"Mine \"quoted\" é", {0.1f, -3.5e-7f, 0.0f}});
    std::vector<NamedKernel> smoothing = builtinSmoothingKernels();
    std::vector<StrainCriterion> criteria = defaultStrainCriteria();
    criteria.push_back({"Trace", "exx + eyy", true});
    QString error;
    ASSERT_TRUE(writeUserDefaults(path, derivative, smoothing, criteria, error)) << error.toStdString();

    const QByteArray text = contentOf(path);
    // 0.1f widened to double prints as 0.10000000149011612, so floats are written as their exact
    // double value, not rounded back to 0.1.
    EXPECT_TRUE(text.contains("0.10000000149011612")) << text.toStdString();
    // A four-space indent, with "criteria" first: the sorted keys put it ahead of
    // derivativeKernels and smoothingKernels.
    EXPECT_TRUE(text.startsWith("{\n    \"criteria\": [\n")) << "indented, keys sorted";

    UserDefaults read;
    ASSERT_EQ(readUserDefaults(path, read), UserDefaultsRead::Read);
    ASSERT_TRUE(read.derivativeKernels && read.smoothingKernels && read.criteria);
    EXPECT_EQ(*read.derivativeKernels, derivative);
    EXPECT_EQ(*read.smoothingKernels, smoothing);
    EXPECT_EQ(*read.criteria, criteria);
    EXPECT_EQ(QDir(qpath(dir.path())).entryList(QDir::Files), QStringList{QStringLiteral("user_defaults.json")})
        << "no backup of a sound file, no temporary left";
}

TEST(UserDefaults, LegacyNamesInTheFileAreTranslatedOnRead) {
    const testing::TempDir dir("tavro_defaults");
    const QString path = qpath(dir.file("user_defaults.json"));
    // Legacy kernel and criterion names sit beside near misses that differ by case or by an extra
    // word.
    put(path, R"({"derivativeKernels": [{"name": "Ordre 4", "coefficients": [1, -8, 0, 8, -1]},
                                       {"name": "ordre 2"}, {"name": "Ordre 6 bis"}],
                 "smoothingKernels": [{"name": "Aucun", "coefficients": []}, {"name": "Sobel", "coefficients": [1, 2, 1]}],
                 "criteria": [{"name": "Cisaillement max", "expression": "eI - eII", "enabled": true}]})");
    UserDefaults read;
    ASSERT_EQ(readUserDefaults(path, read), UserDefaultsRead::Read);
    // "Ordre 4" becomes "Order 4". "ordre 2" differs by case and "Ordre 6 bis" by a suffix, so
    // both keep their names, and kernels without coefficients read with none.
    EXPECT_EQ(*read.derivativeKernels,
              (std::vector<NamedKernel>{{"Order 4", {1, -8, 0, 8, -1}}, {"ordre 2", {}}, {"Ordre 6 bis", {}}}))
        << "only exact whole names are translated";
    // The translator is called directly for the orders absent from the file.
    EXPECT_EQ(translateLegacyKernelName("Ordre 2"), "Order 2");
    EXPECT_EQ(translateLegacyKernelName("Ordre 6"), "Order 6");
    // "Aucun" maps to "None"; "Sobel" is no legacy name and is kept as written.
    EXPECT_EQ(*read.smoothingKernels, (std::vector<NamedKernel>{{"None", {}}, {"Sobel", {1, 2, 1}}}));
    EXPECT_EQ(*read.criteria, (std::vector<StrainCriterion>{{"Max Shear", "eI - eII", true}}))
        << "expression and flag stay as read";
}

TEST(UserDefaults, ElementsMissingFieldsReadAsEmptyOrDefault) {
    const testing::TempDir dir("tavro_defaults");
    const QString path = qpath(dir.file("user_defaults.json"));
    // The second kernel has no name, and its coefficients mix a number, a string, null and a value
    // beyond float range. The third element is a bare number.
    put(path, R"({"derivativeKernels": [{"name": "Bare"}, {"coefficients": [0.25, "x", null, 1e300]}, 7],
                 "criteria": [{"name": "A", "expression": "exx"}, {"name": "B", "enabled": "no"},
                              {"name": "C", "expression": 3, "enabled": false}]})");
    UserDefaults read;
    ASSERT_EQ(readUserDefaults(path, read), UserDefaultsRead::Read);
    // Nothing is skipped: a non-object element is a kernel with neither name
    // nor coefficients, and out-of-range or non-numeric coefficients read as 0.
    EXPECT_EQ(*read.derivativeKernels,
              (std::vector<NamedKernel>{{"Bare", {}}, {"", {0.25f, 0.0f, 0.0f, 0.0f}}, {"", {}}}));
    // A missing or non-string expression reads as empty. A missing or non-boolean enabled reads as
    // true, and only a real false stays false.
    EXPECT_EQ(*read.criteria,
              (std::vector<StrainCriterion>{{"A", "exx", true}, {"B", "", true}, {"C", "", false}}));
}

TEST(UserDefaults, AnEmptyArrayEmptiesItsListWhileAbsentOrMisshapenKeysLeaveTheirs) {
    const testing::TempDir dir("tavro_defaults");
    const QString path = qpath(dir.file("user_defaults.json"));
    // criteria holds an object instead of an array, and smoothingKernels is absent.
    put(path, R"({"derivativeKernels": [], "criteria": {"name": "Von Mises"}})");
    UserDefaults read;
    ASSERT_EQ(readUserDefaults(path, read), UserDefaultsRead::Read);
    // An empty array still sets its list, to empty, which differs from leaving the list unset.
    ASSERT_TRUE(read.derivativeKernels.has_value());
    EXPECT_TRUE(read.derivativeKernels->empty());
    EXPECT_FALSE(read.smoothingKernels.has_value());
    EXPECT_FALSE(read.criteria.has_value());
}

TEST(UserDefaults, WhatIsNotAJsonObjectIsMalformedAndNothingAtThePathIsMissing) {
    const testing::TempDir dir("tavro_defaults");
    const QString path = qpath(dir.file("user_defaults.json"));
    UserDefaults read;
    // criteria is preset so that the last check can show that refused reads keep what was there.
    read.criteria = defaultStrainCriteria();
    EXPECT_EQ(readUserDefaults(path, read), UserDefaultsRead::Missing);
    // A missing parent folder also reads as Missing, not as an error.
    EXPECT_EQ(readUserDefaults(qpath(dir.file("no_folder/user_defaults.json")), read), UserDefaultsRead::Missing);

    // Valid JSON whose top level is an array is still Malformed.
    put(path, R"([{"derivativeKernels": []}])");
    EXPECT_EQ(readUserDefaults(path, read), UserDefaultsRead::Malformed);
    put(path, "{\"derivativeKernels\": [");
    EXPECT_EQ(readUserDefaults(path, read), UserDefaultsRead::Malformed);
    // The folder itself, read as a file, is Malformed rather than Missing.
    EXPECT_EQ(readUserDefaults(qpath(dir.path()), read), UserDefaultsRead::Malformed);

    // Trailing blanks keep it a valid object: only its size refuses it.
    put(path, "{}" + QByteArray(static_cast<qsizetype>(kMaxParametersFileBytes), ' '));
    // "{}" plus kMaxParametersFileBytes spaces is two bytes over the limit, so size alone refuses
    // the file.
    EXPECT_EQ(readUserDefaults(path, read), UserDefaultsRead::Malformed);

    EXPECT_FALSE(read.derivativeKernels.has_value()) << "a refused file assigns nothing";
    // criteria still equals its preset after every refused or missing read.
    EXPECT_EQ(read.criteria, defaultStrainCriteria());
}

TEST(UserDefaults, CriteriaWhoseResultFilesWouldCollideAreDropped) {
    const testing::TempDir dir("tavro_defaults");
    const QString path = qpath(dir.file("user_defaults.json"));
    // Ten criteria in order. Only the first of each colliding group survives, and none whose name
    // leaves nothing to name a file.
    put(path, R"({"criteria": [{"name": "Von Mises", "expression": "1"}, {"name": "von mises", "expression": "2"},
                               {"name": "EXX", "expression": "3"}, {"name": "Rotation", "expression": "4"},
                               {"name": "e1", "expression": "5"}, {"name": "?!", "expression": "6"},
                               {"name": "", "expression": "7"}, {"name": "Max Shear", "expression": "8"},
                               {"name": "Cisaillement max", "expression": "9"}, {"name": "e1 bis", "expression": "10"}]})");
    UserDefaults read;
    ASSERT_EQ(readUserDefaults(path, read), UserDefaultsRead::Read);
    // "von mises" clashes with "Von Mises" by case. "?!" and "" leave nothing, and "Cisaillement
    // max" is read as "Max Shear" and clashes with it. EXX, Rotation and e1 are dropped as well,
    // while "e1 bis" keeps a distinct slug.
    EXPECT_EQ(namesOf(*read.criteria), (std::vector<std::string>{"Von Mises", "Max Shear", "e1 bis"}));
    EXPECT_EQ(read.criteria->front().expression, "1") << "the first of two colliding names is kept";
}

// Every hand edit gone wrong is kept: a backup made earlier is never
// replaced by a later one.
TEST(UserDefaults, AMalformedFileIsKeptAsBackupThenReplaced) {
    const testing::TempDir dir("tavro_defaults");
    const QString path = qpath(dir.file("user_defaults.json"));
    const QString backup = path + QStringLiteral(".bak");
    // Truncated JSON, as a hand edit cut short would leave it.
    const QByteArray broken = "{\"derivativeKernels\": [{\"name\": \"Hand edited\",";
    put(path, broken);
    // A .bak that is already taken pushes the new backup to .bak.1.
    put(backup, "an older backup");
    QString error;
    // Writing over a malformed file first keeps it as a backup. The smoothing and criteria lists
    // are written empty here.
    ASSERT_TRUE(writeUserDefaults(path, builtinDerivativeKernels(), {}, {}, error)) << error.toStdString();
    EXPECT_EQ(contentOf(backup), QByteArray("an older backup"));
    EXPECT_EQ(contentOf(backup + QStringLiteral(".1")), broken);
    UserDefaults read;
    ASSERT_EQ(readUserDefaults(path, read), UserDefaultsRead::Read);
    EXPECT_EQ(*read.derivativeKernels, builtinDerivativeKernels());

    // Once the file is sound again, later writes leave the backups alone.
    ASSERT_TRUE(writeUserDefaults(path, {}, {}, {}, error));
    EXPECT_EQ(contentOf(backup + QStringLiteral(".1")), broken);

    // A second edit gone wrong takes the next free name.
    put(path, "second edit");
    ASSERT_TRUE(writeUserDefaults(path, {}, {}, {}, error)) << error.toStdString();
    EXPECT_EQ(contentOf(backup), QByteArray("an older backup"));
    EXPECT_EQ(contentOf(backup + QStringLiteral(".1")), broken);
    // After .bak and .bak.1, the next free name is .bak.2.
    EXPECT_EQ(contentOf(backup + QStringLiteral(".2")), QByteArray("second edit"));
    // Hidden files are included: four files, the defaults and three backups, and no hidden
    // temporary.
    EXPECT_EQ(QDir(qpath(dir.path())).entryList(QDir::Files | QDir::Hidden).size(), 4);
}

// A name too long for any backup name beside it: the malformed file stays.
TEST(UserDefaults, ABackupThatCannotBeMadeLeavesTheMalformedFileInPlace) {
    const testing::TempDir dir("tavro_defaults");
    // A name of NAME_MAX - 3 characters leaves room for at most three more, and ".bak" needs four,
    // so no backup name fits beside it.
    const QString path = qpath(dir.file(std::string(NAME_MAX - 3, 'u')));
    const QByteArray broken = "not json";
    put(path, broken);
    QString error;
    // The write stops rather than replace a file it could not keep.
    EXPECT_FALSE(writeUserDefaults(path, builtinDerivativeKernels(), {}, {}, error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot keep %1 as %1.bak: ").arg(path))) << error.toStdString();
    EXPECT_EQ(contentOf(path), broken);
    // The malformed file is the only file left in the folder: no backup and no temporary.
    EXPECT_EQ(QDir(qpath(dir.path())).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// A full disk fails the write before the malformed file is moved: the user's
// edit is found where it was, and the error says nothing was kept elsewhere.
TEST(UserDefaults, AFailedWriteLeavesAMalformedFileWhereItWas) {
    const testing::TempDir dir("tavro_defaults");
    const QString path = qpath(dir.file("user_defaults.json"));
    const QByteArray broken = "{ hand edit";
    put(path, broken);
    QString error;
    bool written = true;
    {
        // A 64-byte file size limit, active within this scope only, makes the new file's write
        // fail.
        const testing::ScopedFileSizeLimit limit(64);
        written = writeUserDefaults(path, builtinDerivativeKernels(), builtinSmoothingKernels(),
                                    defaultStrainCriteria(), error);
    }
    EXPECT_FALSE(written);
    // The error names the write and not a backup, so the broken file was never moved.
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot write %1: ").arg(path))) << error.toStdString();
    EXPECT_EQ(contentOf(path), broken);
    // The broken file stands alone: no .bak and no temporary.
    EXPECT_EQ(QDir(qpath(dir.path())).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("user_defaults.json")});
}

TEST(UserDefaults, AnUnwritableLocationReportsAnError) {
    const testing::TempDir dir("tavro_defaults");
    // Root ignores permissions: a file where the folder should be, and a
    // folder where the file should be, stop it all the same.
    const QString notAFolder = qpath(dir.file("config"));
    put(notAFolder, "x");
    QString error;
    // Here "config" is a file, so no folder under it can hold the defaults.
    EXPECT_FALSE(writeUserDefaults(notAFolder + QStringLiteral("/user_defaults.json"), {}, {}, {}, error));
    EXPECT_FALSE(error.isEmpty());

    const QString folder = qpath(dir.file("user_defaults.json"));
    // A folder now stands at the file's name.
    ASSERT_TRUE(QDir().mkdir(folder));
    error.clear();
    EXPECT_FALSE(writeUserDefaults(folder, {}, {}, {}, error));
    EXPECT_FALSE(error.isEmpty());
    // The folder is neither removed nor replaced.
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST(UserDefaults, AFailedWriteLeavesTheOldFileByteForByte) {
    const testing::TempDir dir("tavro_defaults");
    const QString path = qpath(dir.file("user_defaults.json"));
    QString error;
    // A first file holding only the default criteria, small enough to fit under the limit set
    // below.
    ASSERT_TRUE(writeUserDefaults(path, {}, {}, defaultStrainCriteria(), error));
    const QByteArray old = contentOf(path);
    // A file size limit fails the write as a full disk would, even for root;
    // the old file is smaller than the limit, the new one is not.
    bool written = true;
    {
        // The limit is the old size plus 16 bytes. The new file also holds all the built-in
        // kernels, so it is larger and its write fails.
        const testing::ScopedFileSizeLimit limit(static_cast<rlim_t>(old.size()) + 16);
        written = writeUserDefaults(path, builtinDerivativeKernels(), builtinSmoothingKernels(),
                                    defaultStrainCriteria(), error);
    }
    EXPECT_FALSE(written);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(contentOf(path), old);
    EXPECT_EQ(QDir(qpath(dir.path())).entryList(QDir::Files), QStringList{QStringLiteral("user_defaults.json")});
}

// Each window reads the defaults when it starts: a save another window is
// making at that moment is no interrupted one to finish or clear, whether a
// file is already under the name or this is the first save.
TEST(UserDefaults, ASaveInProgressInAnotherWindowIsLeftToIt) {
    const testing::TempDir dir("tavro_defaults");
    const QString path = qpath(dir.file("user_defaults.json"));
    const std::vector<StrainCriterion> former = defaultStrainCriteria();
    const std::vector<StrainCriterion> next{{"Trace", "exx + eyy", true}};
    QString error;
    // saved holds the content that the other window will commit.
    ASSERT_TRUE(writeUserDefaults(path, {}, {}, next, error)) << error.toStdString();
    const QByteArray saved = contentOf(path);
    // With false, a file holding former stands at the name; with true, there is no file at all, as
    // for a first save.
    for (const bool first : {false, true}) {
        SCOPED_TRACE(first ? "first save" : "a file under the name");
        if (first)
            ASSERT_TRUE(QFile::remove(path));
        else
            ASSERT_TRUE(writeUserDefaults(path, {}, {}, former, error)) << error.toStdString();
        // The other window's replacement is filled but not yet committed while this window reads.
        platform::ReplacementFile otherWindow(path.toStdString());
        std::string reason;
        ASSERT_TRUE(platform::fillReplacement(otherWindow, saved.toStdString(), reason)) << reason;
        UserDefaults read;
        // The reader sees the former file, or Missing, and must leave the other window's
        // unfinished replacement alone.
        EXPECT_EQ(readUserDefaults(path, read), first ? UserDefaultsRead::Missing : UserDefaultsRead::Read);
        if (!first) {
            ASSERT_TRUE(read.criteria);
            EXPECT_EQ(*read.criteria, former);
        }
        // The commit still succeeds afterwards and puts saved in place, so the read removed
        // nothing of it.
        EXPECT_TRUE(otherWindow.commit(reason)) << reason;
        EXPECT_EQ(contentOf(path), saved);
    }
}

// The configuration folder is held from its first use: swapped for a link to
// another folder between saves, again and again, it never sends the user's
// settings there nor takes a file from there.
TEST(UserDefaults, ACampaignOfSwappedConfigurationFoldersNeverReachesOutside) {
    namespace fs = std::filesystem;
    const testing::TempDir dir("tavro_config");
    const fs::path config = dir.file("config");
    const fs::path outside = dir.file("outside");
    fs::create_directories(config);
    fs::create_directories(outside);
    put(qpath(outside / "user_defaults.json"), "someone else's");
    // config_link points at outside, so each swap with config makes the configuration path lead
    // outside.
    fs::create_symlink(outside, dir.file("config_link"));
    const QString path = qpath(config / "user_defaults.json");
    QString error;
    // The folder is first used here, before any swap starts.
    ASSERT_TRUE(writeUserDefaults(path, {}, {}, {}, error)) << error.toStdString();

    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const std::string a = config.string(), b = dir.file("config_link").string();
        while (!done.load()) {
            ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
            swaps.fetch_add(1);
        }
    });
    int written = 0;
    for (int i = 0; i < 1000; ++i) {
        StrainCriterion criterion;
        // Formatted by Qt: "c" + std::to_string trips g++ 12's -Wrestrict at -O3.
        criterion.name = QStringLiteral("c%1").arg(i).toStdString();
        criterion.expression = "eI";
        // A write may fail while the link stands at config; only the count of successes is
        // checked.
        written += writeUserDefaults(path, {}, {}, {criterion}, error) ? 1 : 0;
        UserDefaults read;
        // The result is ignored. The check is that no read takes a file from outside.
        readUserDefaults(path, read);
    }
    done = true;
    swapper.join();
    // More than 100 swap tries make sure writes overlapped the swaps, and at least one write must
    // still have succeeded.
    EXPECT_GT(swaps.load(), 100);
    EXPECT_GT(written, 0);
    // outside keeps its file unchanged and gains no other entry, not even a temporary.
    EXPECT_EQ(contentOf(qpath(outside / "user_defaults.json")), QByteArray("someone else's"));
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

}  // namespace tavro::gui
