// What the window removes, renames and overwrites in a project folder: only
// the files it wrote, inside the folder the user chose, whatever links or
// files of the user's stand beside them.

#include "gui/mainwindow/criterion_edit_dialog.h"
#include "gui/mainwindow/input_rules.h"
#include "gui/mainwindow/named_kernel_edit_dialog.h"
#include "gui/project/result_files.h"
#include "gui/style/switch_widget.h"
#include "support/file_size_limit.h"
#include "support/immutable_file.h"
#include "support/synthetic_images.h"
#include "window_session.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QGroupBox>
#include <QTemporaryDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace tavro::gui {

namespace {

namespace fs = std::filesystem;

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

// A result as the program writes it.
void ours(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QString error;
    ASSERT_TRUE(writeFloatTiff(path, 2, 2, std::vector<float>(4, 0.25f), error, {})) << error.toStdString();
}

std::map<std::string, std::string> snapshot(const QString& root) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root.toStdString()))
        if (!entry.is_symlink() && entry.is_regular_file())
            files[entry.path().string()] = contents(QString::fromStdString(entry.path().string())).toStdString();
    return files;
}

constexpr int kSize = 96;

QImage shifted(double ux, double uy, bool reference) {
    testing::SpeckleOptions options;
    options.width = options.height = kSize;
    options.supersampling = 2;
    const testing::ImagePair pair = testing::makeFourierShiftedPair(options, ux, uy);
    return session::toImage(reference ? pair.reference : pair.deformed);
}

}  // namespace

struct MainWidgetProjectDoorTestAccess {
    static void rewriteCriteria(const QString& folder, const std::function<void(QJsonArray&)>& edit) {
        QFile file(folder + QStringLiteral("/parameters.json"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
        file.close();
        QJsonObject strain = root.value(QStringLiteral("strain")).toObject();
        QJsonArray criteria = strain.value(QStringLiteral("criteria")).toArray();
        edit(criteria);
        strain.insert(QStringLiteral("criteria"), criteria);
        root.insert(QStringLiteral("strain"), strain);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QJsonDocument(root).toJson());
    }

    struct Session : WindowTestSession {
        testing::TempDir beside{"tavro_other"};
        QString other = session::qpath(beside.path());

        // A reference and the deformed images `names`, each shifted by one pixel more than the one before.
        void inputs(const QStringList& names) {
            ASSERT_TRUE(session::writeImage(folder + QStringLiteral("/reference.tif"), shifted(0, 0, true)));
            QStringList paths;
            for (int i = 0; i < names.size(); ++i) {
                paths << folder + QLatin1Char('/') + names[i];
                QDir().mkpath(QFileInfo(paths.last()).absolutePath());
                ASSERT_TRUE(session::writeImage(paths.last(), shifted(1.0 + i, 0.5, false)));
            }
            loadReference(folder + QStringLiteral("/reference.tif"));
            addDeformed(paths);
            w().windowSizeXSpin->setValue(21);
            w().spacingXSpin->setValue(8);
        }

        // One deformed image, its displacements and its strains computed.
        void strainsOfOneLoad() {
            inputs({QStringLiteral("load.tif")});
            computeAndWait();
            ASSERT_EQ(w().results.size(), 1u);
            w().onComputeStrainFields();
            ASSERT_TRUE(w().results[0].hasStrain);
        }

        // Flat height maps, the deformed one raised by 0.5, for the one deformed image.
        void flatHeights() {
            for (const auto& [name, rise] : {std::pair{"h0.tif", 0.0f}, std::pair{"h1.tif", 0.5f}}) {
                QString error;
                ASSERT_TRUE(writeFloatTiff(other + QLatin1Char('/') + QString::fromLatin1(name), kSize, kSize,
                                           std::vector<float>(std::size_t(kSize) * kSize, rise), error, {}))
                    << error.toStdString();
            }
            chosen = {other + QStringLiteral("/h0.tif")};
            w().onAddHeightRefTiles();
            chosen = {other + QStringLiteral("/h1.tif")};
            w().onAddHeightDefTiles();
        }

        // One deformed image, its displacements and, from the flat height maps, its out-of-plane map on show.
        void outOfPlaneOfOneLoad() {
            inputs({QStringLiteral("load.tif")});
            computeAndWait();
            ASSERT_NO_FATAL_FAILURE(flatHeights());
            w().onComputeOutOfPlane();
            ASSERT_TRUE(w().heightResultShown);
        }

        // The selected derivative kernel given the central difference over two steps, which doubles every strain.
        void editSelectedDerivativeKernel() {
            const ScopedDialogResponder player({[](QDialog& dialog) {
                                                    if (auto* edit = dynamic_cast<NamedKernelEditDialog*>(&dialog)) {
                                                        edit->coefficientsEdit->setText(QStringLiteral("-1, 0, 1"));
                                                        edit->applyButton->click();
                                                    } else {
                                                        dialog.accept();
                                                    }
                                                },
                                                {}});
            w().onEditDerivativeKernel(w().selectedDerivativeKernel);
            ASSERT_EQ(w().strainSettings.derivativeCoefficients, (std::vector<float>{-1.0f, 0.0f, 1.0f}));
        }
    };

    static void OverwriteTakesOnlyTheOldProjectsFilesNeverALinkedFoldersTarget();
    static void OverwriteTakesNothingFromAFolderThatCameToItsPathWhileTheQuestionWasOpen();
    static void TheCleanUpBeforeARunTakesOnlyTheResultsOfTheInputsHeld();
    static void FormerDisplacementsTheFolderWillNotLetGoAreNotTakenForTheNewRuns();
    static void AnInputKeptUnderAResultsNameIsNeitherOverwrittenNorRemovedWithItsNamesake();
    static void ARedefinedCriterionTakesItsOldMapsWithIt();
    static void ARedefinedOrDeletedCriterionsMapIsNoLongerShownUnderItsName();
    static void EveryChangeOfTheCriteriaIsRecordedInTheProjectAtOnce();
    static void ACriterionLeavingTheComponentListTakesItsMapOffThePage();
    static void ACriterionSwitchedBackOnShowsItsMapReadFromTheFolder();
    static void ModeChangeAndDeletionsSayWhatTheyRemoveAndWhatTheyLeft();
    static void AnInputOrCriterionThatWouldShareAResultFileIsRefusedWhenAdded();
    static void StrainsOfAFormerKernelAreOfferedForComputingAgainAfterAReopen();
    static void AStoppedStrainRunLeavesTheResultsItDidNotReachToCompute();
    static void StrainsThatCouldNotBeWrittenLeaveNoFormerMapsToPassForThem();
    static void AFormerStrainMapTheFolderWillNotLetGoIsNotTakenForACurrentOne();
    static void AFormerCriterionMapTheFolderWillNotLetGoIsNotTakenForTheNewFormulas();
    static void AnEarlierFormulasMapTheFolderWillNotLetGoIsNotTakenForTheCurrentOnesAtOpening();
    static void AResultWhoseStrainsAreNotAllInTheFolderStaysInMemory();
    static void AnImageAwayKeepsItsResultsFromAnotherFileOfItsName();
    static void ResultsOfAReferenceReplacedWaitForItThroughAReopening();
    static void NothingIsComputedFromTheResultsOfAReferenceReplaced();
    static void ClearingAllImagesTakesTheResultsOfAnImageAwayAlong();
    static void TheOutOfPlaneMapsOfAReferenceReplacedWaitForIt();
    static void ResultsOfAReferenceClearedWaitForItAndNothingIsComputedFromThem();
};

#define DOOR_TEST(Suite, Name)                  \
    TEST(Suite, Name) {                         \
        MainWidgetProjectDoorTestAccess::Name(); \
    }                                           \
    void MainWidgetProjectDoorTestAccess::Name()

DOOR_TEST(ProjectDoor, OverwriteTakesOnlyTheOldProjectsFilesNeverALinkedFoldersTarget) {
    Session s;
    MainWidget& w = s.w();
    const testing::TempDir target("tavro_overwrite");
    const QString old = session::qpath(target.path());
    plain(old + QStringLiteral("/parameters.json"), "{}");
    plain(s.other + QStringLiteral("/thesis.txt"), "thesis");
    plain(s.other + QStringLiteral("/photos/data.csv"), "1,2");
    ours(s.other + QStringLiteral("/load_exx.tif"));
    ASSERT_TRUE(QFile::link(s.other, old + QStringLiteral("/Strains")));
    ours(old + QStringLiteral("/Displacements/load_ux.tif"));
    plain(old + QStringLiteral("/Displacements/notes.txt"), "mine");
    QDir().mkpath(old + QStringLiteral("/Fracture/empty"));
    const auto outside = snapshot(s.other);

    s.click = QStringLiteral("Overwrite");
    s.chosen = {old};
    w.onSelectProjectFolder();

    EXPECT_EQ(snapshot(s.other), outside) << "the linked folder's files are the user's";
    EXPECT_TRUE(QFileInfo(old + QStringLiteral("/Strains")).isSymLink());
    EXPECT_FALSE(QFileInfo::exists(old + QStringLiteral("/Displacements/load_ux.tif")));
    EXPECT_EQ(contents(old + QStringLiteral("/Displacements/notes.txt")), "mine");
    EXPECT_FALSE(QFileInfo::exists(old + QStringLiteral("/Fracture"))) << "nothing was left in it";
    EXPECT_EQ(w.appliedProjectFolder, old);
    // The box names what stayed, and why.
    const QString said = s.boxes.join(QLatin1Char('\n'));
    EXPECT_TRUE(said.contains(QStringLiteral("notes.txt: not a file this program wrote"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("Strains: a link or a file"))) << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("could not be deleted and are still"))) << said.toStdString();
}

// "Overwrite" answers for the folder the question was asked about. Moved away
// while the box was open, with a link to another project put at its path, the
// other project keeps every file, and the window stays on its own project and
// says why; the same when the folder was typed.
DOOR_TEST(ProjectDoor, OverwriteTakesNothingFromAFolderThatCameToItsPathWhileTheQuestionWasOpen) {
    Session s;
    MainWidget& w = s.w();
    const testing::TempDir parent("tavro_overwrite");
    const QString chosen = session::qpath(parent.path()) + QStringLiteral("/project");
    plain(chosen + QStringLiteral("/parameters.json"), "{}");
    ours(chosen + QStringLiteral("/Displacements/load_ux.tif"));
    plain(s.other + QStringLiteral("/parameters.json"), "{\"another\": \"project\"}");
    ours(s.other + QStringLiteral("/Displacements/load_ux.tif"));
    ours(s.other + QStringLiteral("/Strains/load_exx.tif"));
    const auto outside = snapshot(s.other);
    int swaps = 0;
    s.click = QStringLiteral("Overwrite");
    s.whileBoxOpen = [&] {
        if (!s.boxes.last().startsWith(QStringLiteral("Existing project detected")))
            return;
        const QString moved = chosen + QStringLiteral(".moved") + QString::number(++swaps);
        ASSERT_TRUE(QDir().rename(chosen, moved));
        ASSERT_TRUE(QFile::link(s.other, chosen));
    };
    for (const bool typed : {false, true}) {
        SCOPED_TRACE(typed ? "typed" : "chosen in the dialog");
        QFile::remove(chosen);
        ASSERT_TRUE(QDir().mkpath(chosen));
        plain(chosen + QStringLiteral("/parameters.json"), "{}");
        s.boxes.clear();
        if (typed) {
            w.projectPathEdit->setText(chosen);
            w.projectPathEdited = true;
            w.applyProjectFolder();
        } else {
            s.chosen = {chosen};
            w.onSelectProjectFolder();
        }
        EXPECT_EQ(snapshot(s.other), outside) << "another project's files";
        EXPECT_EQ(w.appliedProjectFolder, s.folder);
        const QString said = s.boxes.join(QLatin1Char('\n'));
        EXPECT_TRUE(said.contains(QStringLiteral("now stands at ") + chosen)) << said.toStdString();
    }
    EXPECT_EQ(swaps, 2);
    // The folder asked about was left as it was: nothing of it was deleted where it went.
    EXPECT_TRUE(QFileInfo::exists(chosen + QStringLiteral(".moved1/Displacements/load_ux.tif")));
    EXPECT_TRUE(QFileInfo::exists(chosen + QStringLiteral(".moved1/parameters.json")));

    // Another file of a project's folder opened in its place: the question is
    // about that folder's parameters.json, never the other project's.
    QFile::remove(chosen);
    ASSERT_TRUE(QDir().mkpath(chosen));
    QString error;
    for (const char* name : {"/parameters.json", "/copy.json"})
        ASSERT_TRUE(writeProjectParametersFile(chosen + QString::fromLatin1(name), ProjectParameters(), error))
            << error.toStdString();
    s.click = QStringLiteral("Yes");
    s.whileBoxOpen = [&] {
        if (!s.boxes.last().contains(QStringLiteral("This folder already holds a parameters.json")))
            return;
        ASSERT_TRUE(QDir().rename(chosen, chosen + QStringLiteral(".moved") + QString::number(++swaps)));
        ASSERT_TRUE(QFile::link(s.other, chosen));
    };
    s.boxes.clear();
    w.loadParametersFromFile(chosen + QStringLiteral("/copy.json"));
    EXPECT_EQ(swaps, 3);
    EXPECT_EQ(snapshot(s.other), outside) << "another project's files";
    EXPECT_NE(w.appliedProjectFolder, chosen);
    const QString said = s.boxes.join(QLatin1Char('\n'));
    EXPECT_TRUE(said.contains(QStringLiteral("now stands at ") + chosen)) << said.toStdString();
}

DOOR_TEST(ProjectDoor, TheCleanUpBeforeARunTakesOnlyTheResultsOfTheInputsHeld) {
    Session s;
    MainWidget& w = s.w();
    s.inputs({QStringLiteral("load.tif")});
    s.computeAndWait();
    ASSERT_EQ(w.results.size(), 1u) << s.boxes.join(QLatin1Char('\n')).toStdString();
    const QString ux = resultFilePath(s.folder, kDisplacementsFolder, QStringLiteral("load"), QStringLiteral("_ux"));
    ASSERT_TRUE(QFileInfo::exists(ux));
    // Beside the results: the user's notes and a result of an input no longer held.
    plain(s.folder + QStringLiteral("/Displacements/notes.txt"), "mine");
    ours(s.folder + QStringLiteral("/Displacements/gone_ux.tif"));
    const QByteArray before = contents(ux);

    s.boxes.clear();
    s.computeAndWait();
    EXPECT_EQ(s.boxes.size(), 1) << s.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(s.boxes.value(0).startsWith(QStringLiteral("Existing results:")));
    EXPECT_EQ(contents(s.folder + QStringLiteral("/Displacements/notes.txt")), "mine");
    EXPECT_TRUE(QFileInfo::exists(s.folder + QStringLiteral("/Displacements/gone_ux.tif")));
    EXPECT_TRUE(QFileInfo::exists(ux));

    // A result folder that is a link: the run is refused before anything is deleted.
    plain(s.other + QStringLiteral("/notes.txt"), "elsewhere");
    plain(s.other + QStringLiteral("/results_2025.csv"), "1");
    ours(s.other + QStringLiteral("/load_ux.tif"));
    const auto outside = snapshot(s.other);
    ASSERT_TRUE(QDir(s.folder + QStringLiteral("/Displacements")).removeRecursively());
    ASSERT_TRUE(QFile::link(s.other, s.folder + QStringLiteral("/Displacements")));
    s.boxes.clear();
    s.computeAndWait();
    EXPECT_EQ(snapshot(s.other), outside);
    EXPECT_TRUE(s.boxes.join(QLatin1Char('\n')).contains(QStringLiteral("outside the folder")))
        << s.boxes.join(QLatin1Char('\n')).toStdString();
}

// When the folder will neither let a state's former displacement files go nor take the new ones, the former files
// stay under the state's names: neither reopened nor read back after a release from memory may they pass for the
// new run's displacements.
DOOR_TEST(ProjectDoor, FormerDisplacementsTheFolderWillNotLetGoAreNotTakenForTheNewRuns) {
    Session s;
    MainWidget& w = s.w();
    QStringList loads;
    for (int i = 1; i <= 8; ++i)
        loads << QStringLiteral("load_%1.tif").arg(i);
    s.inputs(loads);
    s.computeAndWait();
    ASSERT_EQ(w.results.size(), 8u);
    // The former files told apart from what the next run measures: the same grid, every value off by 100.
    const QStringList former{
        resultFilePath(s.folder, kDisplacementsFolder, QStringLiteral("load_1"), QStringLiteral("_ux")),
        resultFilePath(s.folder, kDisplacementsFolder, QStringLiteral("load_1"), QStringLiteral("_uy"))};
    for (const QString& file : former) {
        std::uint32_t width = 0, height = 0;
        std::vector<float> values;
        QString error;
        ASSERT_TRUE(readFloatTiff(file, width, height, values, error)) << error.toStdString();
        for (float& value : values)
            value += 100.0f;
        ASSERT_TRUE(QFile::remove(file));
        ASSERT_TRUE(writeFloatTiff(file, static_cast<int>(width), static_cast<int>(height), values, error, {}))
            << error.toStdString();
    }
    const auto measured = [](const ComputationResult& result) {
        const std::vector<float>& ux = result.displacements->dispX;
        return !ux.empty() && std::all_of(ux.begin(), ux.end(), [](float v) { return !(v > 50.0f); });
    };
    {
        const testing::ScopedImmutableFile keptX(former[0]), keptY(former[1]);
        if (!keptX.held() || !keptY.held())
            GTEST_SKIP() << "this file system keeps no file from root";
        s.boxes.clear();
        s.computeAndWait();
    }
    ASSERT_EQ(w.results.size(), 8u);
    const QString said = s.boxes.join(QLatin1Char('\n'));
    EXPECT_TRUE(said.contains(QStringLiteral("These old results were not deleted"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("load_1_ux.tif"))) << said.toStdString();
    EXPECT_TRUE(measured(w.results[0])) << "released from memory for the former run's files";

    // Stepped through the others, the first state's displacements are released only when the folder holds them.
    for (int i = 0; i < 8; ++i)
        w.displacementSlider->setValue(i);
    w.displacementSlider->setValue(0);
    ASSERT_EQ(w.shownResultIndex, 0);
    EXPECT_TRUE(measured(w.current)) << "the former run's displacements were read back as the new run's";

    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_EQ(again->results.size(), 8u);
    EXPECT_FALSE(again->resultHasDisplacement(0)) << "the former run's displacements reopen as the new run's";
    EXPECT_TRUE(again->resultHasDisplacement(1));
    const QString opened = s.boxes.join(QLatin1Char('\n'));
    EXPECT_TRUE(opened.contains(QStringLiteral("results not shown: load_1.tif"))) << opened.toStdString();
}

DOOR_TEST(ProjectDoor, AnInputKeptUnderAResultsNameIsNeitherOverwrittenNorRemovedWithItsNamesake) {
    Session s;
    MainWidget& w = s.w();
    s.inputs({QStringLiteral("load.tif")});
    // `load`'s u_x map would be Displacements/load_ux.tif: a camera's image of the user's stands there.
    const QString kept = s.folder + QStringLiteral("/Displacements/load_ux.tif");
    QDir().mkpath(QFileInfo(kept).absolutePath());
    ASSERT_TRUE(shifted(2.0, 0.0, false).save(kept, "TIFF"));
    const QByteArray image = contents(kept);
    s.boxes.clear();
    s.addDeformed({kept});
    ASSERT_EQ(w.deformedImages.size(), 1u) << "an input in a result folder is refused";
    EXPECT_TRUE(s.boxes.value(0).startsWith(QStringLiteral("Input in a result folder:"))) << s.boxes.value(0).toStdString();

    s.boxes.clear();
    s.computeAndWait();
    EXPECT_EQ(contents(kept), image) << "a file of the user's was overwritten by a result";
    EXPECT_TRUE(s.boxes.join(QLatin1Char('\n')).contains(QStringLiteral("not a file this program wrote")))
        << s.boxes.join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(s.boxes.join(QLatin1Char('\n')).count(kept), 1) << "the refused file is named once";

    // Removing `load` takes its results, not the image under one of their names.
    s.selectRows({0});
    w.onRemoveDeformed();
    EXPECT_EQ(contents(kept), image);
    EXPECT_FALSE(QFileInfo::exists(
        resultFilePath(s.folder, kDisplacementsFolder, QStringLiteral("load"), QStringLiteral("_uy"))));

    // Held before the folder was its project's, an input there refuses the run before anything is deleted.
    const QString inside = s.folder + QStringLiteral("/Strains/late.tif");
    QDir().mkpath(s.folder + QStringLiteral("/Strains"));
    ASSERT_TRUE(session::writeImage(inside, shifted(1.0, 0.0, false)));
    w.deformedImages.push_back(LoadedImage{});
    w.deformedImages.back().path = inside;
    s.boxes.clear();
    w.onCompute();
    EXPECT_TRUE(s.boxes.value(0).startsWith(QStringLiteral("Input in a result folder:"))) << s.boxes.value(0).toStdString();
    EXPECT_TRUE(QFileInfo::exists(inside));

    // Nor under a mosaic's name beside the project file, which the next assembly replaces or a stale one deletes.
    w.deformedImages.pop_back();
    const QString mosaic = s.folder + QStringLiteral("/mosaic_deformed_001.tiff");
    ASSERT_TRUE(session::writeImage(mosaic, shifted(1.0, 0.0, false)));
    s.boxes.clear();
    s.addDeformed({mosaic});
    EXPECT_TRUE(w.deformedImages.empty());
    EXPECT_TRUE(s.boxes.value(0).startsWith(QStringLiteral("Input in a result folder:"))) << s.boxes.value(0).toStdString();
}

DOOR_TEST(ProjectDoor, ARedefinedCriterionTakesItsOldMapsWithIt) {
    // A configuration folder of its own: the edit reaches the user's library.
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    Session s;
    MainWidget& w = s.w();
    s.inputs({QStringLiteral("load.tif")});
    const auto found = std::find_if(w.strainSettings.criteria.begin(), w.strainSettings.criteria.end(),
                                    [](const StrainCriterion& c) { return c.name == "Max Shear"; });
    ASSERT_NE(found, w.strainSettings.criteria.end());
    const int index = static_cast<int>(found - w.strainSettings.criteria.begin());
    const QString map = s.folder + QStringLiteral("/Strains/load_max_shear.tif");
    ours(map);
    {
        const ScopedDialogResponder player({[](QDialog& dialog) {
                                                if (auto* edit = dynamic_cast<CriterionEditDialog*>(&dialog)) {
                                                    edit->expressionEdit->setText(QStringLiteral("eI - eII"));
                                                    edit->applyButton->click();
                                                } else {
                                                    dialog.accept();
                                                }
                                            },
                                            {}});
        w.onEditCriterion(index);
    }
    ASSERT_EQ(w.strainSettings.criteria[static_cast<std::size_t>(index)].expression, "eI - eII");
    EXPECT_FALSE(QFileInfo::exists(map)) << "the old definition's map would pass for the new one's";

    // "eI - eII" is what earlier versions wrote for Max Shear, and reads back as "(eI - eII)/2": the maps computed
    // with it, twice the formula's values, go then too, and the summary tells which.
    ours(map);
    const QString userMap = s.folder + QStringLiteral("/Strains/load_shear.tif");
    ours(userMap);
    rewriteCriteria(s.folder, [](QJsonArray& criteria) {
        criteria.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("Shear")},
                                    {QStringLiteral("expression"), QStringLiteral("eI - eII")},
                                    {QStringLiteral("enabled"), true}});
    });
    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_EQ(again->strainSettings.criteria[static_cast<std::size_t>(index)].expression, "(eI - eII)/2");
    EXPECT_FALSE(QFileInfo::exists(map));
    EXPECT_TRUE(QFileInfo::exists(userMap)) << "a criterion of the user's name keeps its formula and its maps";
    const QString opened = s.boxes.join(QLatin1Char('\n'));
    EXPECT_TRUE(opened.contains(QStringLiteral("- Criterion \"Max Shear\": eI - eII, a formula earlier versions "
                                               "wrote, is read as (eI - eII)/2; its 1 map(s), computed with eI - eII, "
                                               "were removed")))
        << opened.toStdString();
}

// The files go with the old definition, and so must what the window holds of
// it: shown under the criterion's name, it would pass for the new formula's
// map until strains are computed again, and be written back under that name.
DOOR_TEST(ProjectDoor, ARedefinedOrDeletedCriterionsMapIsNoLongerShownUnderItsName) {
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    Session s;
    MainWidget& w = s.w();
    ASSERT_NO_FATAL_FAILURE(s.strainsOfOneLoad());
    const std::string name = "Von Mises";
    const auto shownMap = [&w, &name]() -> const std::vector<float>& {
        const int component = w.strainComponentCombo->findText(QString::fromStdString(name));
        EXPECT_GE(component, 6);
        w.strainComponentCombo->setCurrentIndex(component);
        return w.strainField(component);
    };
    ASSERT_FALSE(shownMap().empty());
    const auto indexOf = [&w, &name] {
        const auto found = std::find_if(w.strainSettings.criteria.begin(), w.strainSettings.criteria.end(),
                                        [&name](const StrainCriterion& c) { return c.name == name; });
        return found == w.strainSettings.criteria.end() ? -1
                                                        : static_cast<int>(found - w.strainSettings.criteria.begin());
    };
    const auto define = [](const QString& criterion, const QString& expression) {
        return ScopedDialogResponder({[criterion, expression](QDialog& dialog) {
                                          if (auto* edit = dynamic_cast<CriterionEditDialog*>(&dialog)) {
                                              if (!criterion.isEmpty())
                                                  edit->nameEdit->setText(criterion);
                                              edit->expressionEdit->setText(expression);
                                              edit->applyButton->click();
                                          } else {
                                              dialog.accept();
                                          }
                                      },
                                      {}});
    };

    {
        const ScopedDialogResponder player = define({}, QStringLiteral("eI - eII"));
        w.onEditCriterion(indexOf());
    }
    ASSERT_EQ(w.strainSettings.criteria[static_cast<std::size_t>(indexOf())].expression, "eI - eII");
    EXPECT_TRUE(shownMap().empty()) << "the former formula's map is shown as the new one's";
    EXPECT_TRUE(w.strainView->image().isNull());
    EXPECT_EQ(w.strainRangeLabel->text(), minMaxText(false, 0.0f, 0.0f)) << "a range is told of no map";
    {
        // Closed before computing it, the project must still offer to.
        const std::unique_ptr<MainWidget> again = s.reopen();
        ASSERT_EQ(again->results.size(), 1u);
        ASSERT_TRUE(again->results[0].hasStrain);
        EXPECT_EQ(again->results[0].strains->criteria.count(name), 0u);
        EXPECT_TRUE(again->computeStrainsButton->isEnabled()) << "the redefined criterion could not be computed";
    }
    EXPECT_EQ(w.results[0].strains->criteria.count(name), 0u);
    EXPECT_EQ(w.results[0].display.criterionDisplayMin.count(name), 0u) << "its range would be kept for the next";

    // Deleted, then defined again under the same name.
    w.onComputeStrainFields();
    ASSERT_FALSE(shownMap().empty());
    w.onDeleteCriterion(indexOf());
    ASSERT_EQ(indexOf(), -1);
    EXPECT_EQ(w.results[0].strains->criteria.count(name), 0u);
    {
        const ScopedDialogResponder player = define(QString::fromStdString(name), QStringLiteral("exx"));
        w.onNewCriterion();
    }
    ASSERT_GE(indexOf(), 0);
    EXPECT_TRUE(shownMap().empty()) << "the deleted criterion's map is shown as the new one's";
}

// The project's file is what a reopened project goes by: a criterion whose
// maps were just deleted must not come back as it was defined before, nor a
// deleted one come back at all, because nothing else changed before closing.
DOOR_TEST(ProjectDoor, EveryChangeOfTheCriteriaIsRecordedInTheProjectAtOnce) {
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    Session s;
    MainWidget& w = s.w();
    s.inputs({QStringLiteral("load.tif")});
    const auto recorded = [&s](const std::string& name) -> std::optional<StrainCriterion> {
        const ProjectParameters parameters = s.saved();
        if (!parameters.strain)
            return std::nullopt;
        for (const StrainCriterion& criterion : parameters.strain->criteria)
            if (criterion.name == name)
                return criterion;
        return std::nullopt;
    };
    const auto indexOf = [&w](const std::string& name) {
        const auto& criteria = w.strainSettings.criteria;
        const auto found = std::find_if(criteria.begin(), criteria.end(),
                                        [&name](const StrainCriterion& c) { return c.name == name; });
        return found == criteria.end() ? -1 : static_cast<int>(found - criteria.begin());
    };
    ASSERT_TRUE(recorded("Max Shear"));
    {
        const ScopedDialogResponder player({[](QDialog& dialog) {
                                                if (auto* edit = dynamic_cast<CriterionEditDialog*>(&dialog)) {
                                                    edit->expressionEdit->setText(QStringLiteral("eI + eII"));
                                                    edit->applyButton->click();
                                                } else {
                                                    dialog.accept();
                                                }
                                            },
                                            {}});
        w.onEditCriterion(indexOf("Max Shear"));
    }
    ASSERT_TRUE(recorded("Max Shear"));
    EXPECT_EQ(recorded("Max Shear")->expression, "eI + eII");

    w.onDeleteCriterion(indexOf("Max Shear"));
    ASSERT_EQ(indexOf("Max Shear"), -1);
    EXPECT_FALSE(recorded("Max Shear"));

    auto* check = w.strainCriteriaGroup->findChild<QCheckBox*>();
    ASSERT_NE(check, nullptr);
    const std::string name = check->text().toStdString();
    ASSERT_TRUE(recorded(name));
    const bool enabled = recorded(name)->enabled;
    check->setChecked(!enabled);
    ASSERT_TRUE(recorded(name));
    EXPECT_NE(recorded(name)->enabled, enabled);
}

// The component list names what the page shows: when the criterion shown
// leaves it, switched off or deleted, the page shows the component that the
// list now names, not the criterion's map under another name.
DOOR_TEST(ProjectDoor, ACriterionLeavingTheComponentListTakesItsMapOffThePage) {
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    Session s;
    MainWidget& w = s.w();
    ASSERT_NO_FATAL_FAILURE(s.strainsOfOneLoad());
    const QString name = QStringLiteral("Von Mises");
    const auto showCriterion = [&] {
        w.strainComponentCombo->setCurrentIndex(w.strainComponentCombo->findText(name));
        ASSERT_EQ(w.strainComponentCombo->currentText(), name);
        ASSERT_FALSE(w.strainView->image().isNull());
        // The readout names the map shown, not the last of the built-in components.
        EXPECT_EQ(w.strainValueLabel->text(), name + QStringLiteral(" : \u2014"));
    };
    // What the page shows against what it shows once told the component anew.
    const auto agrees = [&w] {
        const QImage shown = w.strainView->image();
        w.onStrainComponentChanged();
        return shown == w.strainView->image();
    };

    showCriterion();
    QCheckBox* check = nullptr;
    for (QCheckBox* box : w.strainCriteriaGroup->findChildren<QCheckBox*>())
        if (box->text() == name)
            check = box;
    ASSERT_NE(check, nullptr);
    check->setChecked(false);
    ASSERT_NE(w.strainComponentCombo->currentText(), name);
    EXPECT_TRUE(agrees()) << "switched off, its map stays under " << w.strainComponentCombo->currentText().toStdString();

    for (QCheckBox* box : w.strainCriteriaGroup->findChildren<QCheckBox*>())
        if (box->text() == name)
            box->setChecked(true);
    showCriterion();
    const auto& criteria = w.strainSettings.criteria;
    const auto found = std::find_if(criteria.begin(), criteria.end(),
                                    [&name](const StrainCriterion& c) { return c.name == name.toStdString(); });
    ASSERT_NE(found, criteria.end());
    w.onDeleteCriterion(static_cast<int>(found - criteria.begin()));
    EXPECT_TRUE(agrees()) << "deleted, its map stays under " << w.strainComponentCombo->currentText().toStdString();
}

DOOR_TEST(ProjectDoor, ModeChangeAndDeletionsSayWhatTheyRemoveAndWhatTheyLeft) {
    Session s;
    MainWidget& w = s.w();
    s.inputs({QStringLiteral("load.tif")});
    ours(s.folder + QStringLiteral("/Displacements/load_ux.tif"));
    ours(s.folder + QStringLiteral("/Strains/load_exx.tif"));
    s.boxes.clear();
    w.mosaicSwitch->setChecked(true);
    ASSERT_FALSE(s.boxes.isEmpty());
    EXPECT_TRUE(s.boxes.value(0).contains(QStringLiteral("delete the 2 result file(s) computed so far")))
        << s.boxes.value(0).toStdString();
    EXPECT_FALSE(QFileInfo::exists(s.folder + QStringLiteral("/Strains/load_exx.tif")));
}

}  // namespace tavro::gui

namespace tavro::gui {

// "load" with "Max Shear" and "load_max" with "Shear" both write
// Strains/load_max_shear.tif: the second of them is refused as it comes,
// naming the file, and not only when a run starts.
DOOR_TEST(ProjectDoor, AnInputOrCriterionThatWouldShareAResultFileIsRefusedWhenAdded) {
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    // The boxes shown while the criterion dialog's responder plays, by their texts.
    QStringList said;
    const auto define = [&said](MainWidget& w, const QString& name) {
        const ScopedDialogResponder player({[name, &said](QDialog& dialog) {
                                                if (auto* edit = dynamic_cast<CriterionEditDialog*>(&dialog)) {
                                                    edit->nameEdit->setText(name);
                                                    edit->expressionEdit->setText(QStringLiteral("eI - eII"));
                                                    edit->applyButton->click();
                                                } else {
                                                    if (auto* box = dynamic_cast<QMessageBox*>(&dialog))
                                                        said << box->text();
                                                    dialog.accept();
                                                }
                                            },
                                            {}});
        w.onNewCriterion();
    };
    const auto defines = [](const MainWidget& w, const std::string& name) {
        return std::any_of(w.strainSettings.criteria.begin(), w.strainSettings.criteria.end(),
                           [&](const StrainCriterion& c) { return c.name == name; });
    };
    {
        Session s;
        MainWidget& w = s.w();
        s.inputs({QStringLiteral("load.tif")});
        ASSERT_TRUE(defines(w, "Max Shear"));
        define(w, QStringLiteral("Shear"));
        ASSERT_TRUE(defines(w, "Shear")) << "no image shares a file yet";
        s.boxes.clear();
        ASSERT_TRUE(session::writeImage(s.folder + QStringLiteral("/load_max.tif"), shifted(1.0, 0.5, false)));
        s.addDeformed({s.folder + QStringLiteral("/load_max.tif")});
        EXPECT_EQ(w.deformedImages.size(), 1u);
        ASSERT_EQ(s.boxes.size(), 1) << s.boxes.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(s.boxes[0].startsWith(QStringLiteral("Result files:"))) << s.boxes[0].toStdString();
        EXPECT_TRUE(s.boxes[0].contains(QStringLiteral("Strains/load_max_shear.tif: the image load, the image load_max")))
            << s.boxes[0].toStdString();
    }
    {
        Session s;
        MainWidget& w = s.w();
        define(w, QStringLiteral("Shear"));
        s.inputs({QStringLiteral("load.tif"), QStringLiteral("load_max.tif")});
        EXPECT_EQ(w.deformedImages.size(), 1u) << "refused by the image list as well";
    }
    {
        Session s;
        MainWidget& w = s.w();
        w.strainSettings.criteria.erase(std::remove_if(w.strainSettings.criteria.begin(),
                                                       w.strainSettings.criteria.end(),
                                                       [](const StrainCriterion& c) { return c.name == "Shear"; }),
                                        w.strainSettings.criteria.end());
        s.inputs({QStringLiteral("load.tif"), QStringLiteral("load_max.tif")});
        ASSERT_EQ(w.deformedImages.size(), 2u);
        said.clear();
        define(w, QStringLiteral("Shear"));
        EXPECT_FALSE(defines(w, "Shear"));
        ASSERT_EQ(said.size(), 1) << said.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(said[0].contains(QStringLiteral("Strains/load_max_shear.tif: the image load, the image load_max")))
            << said[0].toStdString();
    }
}

// A strain map is the kernel's that computed it: with the kernel edited or another one chosen and the project
// closed before computing again, the reopened project must still offer to, or the maps of the former kernel pass
// for the current one's.
DOOR_TEST(ProjectDoor, StrainsOfAFormerKernelAreOfferedForComputingAgainAfterAReopen) {
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    Session s;
    MainWidget& w = s.w();
    ASSERT_NO_FATAL_FAILURE(s.strainsOfOneLoad());
    ASSERT_FALSE(w.computeStrainsButton->isEnabled());
    ASSERT_NO_FATAL_FAILURE(s.editSelectedDerivativeKernel());
    ASSERT_TRUE(w.computeStrainsButton->isEnabled());
    {
        const std::unique_ptr<MainWidget> again = s.reopen();
        ASSERT_EQ(again->results.size(), 1u);
        ASSERT_TRUE(again->results[0].hasStrain);
        ASSERT_EQ(again->strainSettings.derivativeCoefficients, (std::vector<float>{-1.0f, 0.0f, 1.0f}));
        EXPECT_TRUE(again->computeStrainsButton->isEnabled()) << "the former kernel's strains pass as current";
        again->onComputeStrainFields();
        EXPECT_FALSE(again->computeStrainsButton->isEnabled());
    }
    {
        // Brought up to date in the reopened window, they are current at the next reopen.
        const std::unique_ptr<MainWidget> again = s.reopen();
        ASSERT_TRUE(again->results.at(0).hasStrain);
        EXPECT_FALSE(again->computeStrainsButton->isEnabled()) << "current strains are offered for computing";
    }

    // Chosen with its button, another kernel is in the project file at once, as every other setting is.
    const std::unique_ptr<MainWidget> chosen = s.reopen();
    ASSERT_FALSE(chosen->computeStrainsButton->isEnabled());
    QAbstractButton* order4 = chosen->derivativeKernelGroup->button(1);
    ASSERT_NE(order4, nullptr);
    order4->click();
    ASSERT_EQ(chosen->selectedDerivativeKernel, 1);
    ASSERT_TRUE(s.saved().strain);
    EXPECT_EQ(s.saved().strain->selectedDerivativeKernelIndex, 1) << "the choice is lost when the window closes";
    const std::unique_ptr<MainWidget> again = s.reopen();
    EXPECT_EQ(again->selectedDerivativeKernel, 1);
    EXPECT_TRUE(again->computeStrainsButton->isEnabled()) << "strains of the kernel chosen before pass as current";
}

// Stopped after its first result, a strain run leaves the other results with the former kernel's strains: they
// still need computing, in the window and after a reopen. Whether they do is told by what the results hold, in
// memory or on disk.
DOOR_TEST(ProjectDoor, AStoppedStrainRunLeavesTheResultsItDidNotReachToCompute) {
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    Session s;
    MainWidget& w = s.w();
    s.inputs({QStringLiteral("load_1.tif"), QStringLiteral("load_2.tif")});
    s.computeAndWait();
    ASSERT_EQ(w.results.size(), 2u);
    w.onComputeStrainFields();
    ASSERT_TRUE(w.results[0].hasStrain && w.results[1].hasStrain);
    // Reopened, the second result's strains and criterion maps are on disk only: current, they are not offered.
    const auto enabled = std::find_if(w.strainSettings.criteria.begin(), w.strainSettings.criteria.end(),
                                      [](const StrainCriterion& criterion) { return criterion.enabled; });
    ASSERT_NE(enabled, w.strainSettings.criteria.end());
    const QString secondMap = resultFilePath(s.folder, kStrainsFolder, QStringLiteral("load_2"),
                                             QLatin1Char('_') + criterionSlug(QString::fromStdString(enabled->name)));
    ASSERT_TRUE(QFileInfo::exists(secondMap));
    EXPECT_FALSE(s.reopen()->computeStrainsButton->isEnabled()) << "current strains are offered for computing";
    const QString aside = secondMap + QStringLiteral(".aside");
    ASSERT_TRUE(QFile::rename(secondMap, aside));
    EXPECT_TRUE(s.reopen()->computeStrainsButton->isEnabled()) << "a criterion map missing on disk is not offered";
    ASSERT_TRUE(QFile::rename(aside, secondMap));
    ASSERT_NO_FATAL_FAILURE(s.editSelectedDerivativeKernel());

    const std::shared_ptr<const StrainResult> former = w.results[0].strains;
    QTimer stopper;
    QObject::connect(&stopper, &QTimer::timeout, [&] {
        if (w.results[0].strains != former) {
            stopper.stop();
            w.onStopComputation();
        }
    });
    stopper.start(0);
    w.onComputeStrainFields();
    ASSERT_NE(w.results[0].strains, former);
    ASSERT_FALSE(stopper.isActive()) << "the run ended before the stop";
    EXPECT_TRUE(w.computeStrainsButton->isEnabled()) << "the second result keeps the former kernel's strains";
    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_EQ(again->results.size(), 2u);
    EXPECT_TRUE(again->computeStrainsButton->isEnabled()) << "reopened, the second result's strains pass as current";
}

// Strains computed again that could not be written must not leave the former kernel's maps under their names: the
// project file records the result's strains as those of the kernel now chosen, so reopened, or read back after a
// release from memory, the former maps would pass for current ones and no Compute strains would be offered.
DOOR_TEST(ProjectDoor, StrainsThatCouldNotBeWrittenLeaveNoFormerMapsToPassForThem) {
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    Session s;
    MainWidget& w = s.w();
    ASSERT_NO_FATAL_FAILURE(s.strainsOfOneLoad());
    const auto enabled = std::find_if(w.strainSettings.criteria.begin(), w.strainSettings.criteria.end(),
                                      [](const StrainCriterion& criterion) { return criterion.enabled; });
    ASSERT_NE(enabled, w.strainSettings.criteria.end());
    const QStringList maps{
        resultFilePath(s.folder, kStrainsFolder, QStringLiteral("load"), QStringLiteral("_exx")),
        resultFilePath(s.folder, kStrainsFolder, QStringLiteral("load"),
                       QLatin1Char('_') + criterionSlug(QString::fromStdString(enabled->name)))};
    std::vector<QByteArray> former;
    for (const QString& map : maps) {
        former.push_back(contents(map));
        ASSERT_FALSE(former.back().isEmpty()) << map.toStdString();
    }
    ASSERT_NO_FATAL_FAILURE(s.editSelectedDerivativeKernel());
    {
        const testing::ScopedFileSizeLimit limit(0);
        w.onComputeStrainFields();
    }
    ASSERT_TRUE(w.results[0].hasStrain);
    EXPECT_TRUE(std::any_of(s.boxes.begin(), s.boxes.end(),
                            [](const QString& box) { return box.startsWith(QStringLiteral("Result files: ")); }))
        << s.boxes.join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(w.computeStrainsButton->isEnabled()) << "strains not in the folder cannot be written again";
    // Any later change saves the project with the result as the window holds it.
    w.saveParametersToProject();
    for (qsizetype m = 0; m < maps.size(); ++m)
        EXPECT_TRUE(!QFileInfo::exists(maps[m]) || contents(maps[m]) != former[static_cast<std::size_t>(m)])
            << maps[m].toStdString() << " still holds the former kernel's map";
    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_EQ(again->results.size(), 1u);
    EXPECT_TRUE(again->computeStrainsButton->isEnabled()) << "the former kernel's strains pass as current";
}

// When the folder will neither take the new map nor let the former one go, the former kernel's map stays under the
// result's name: reopened, it must not pass for a map of the kernel now chosen.
DOOR_TEST(ProjectDoor, AFormerStrainMapTheFolderWillNotLetGoIsNotTakenForACurrentOne) {
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    Session s;
    MainWidget& w = s.w();
    ASSERT_NO_FATAL_FAILURE(s.strainsOfOneLoad());
    const QString exx = resultFilePath(s.folder, kStrainsFolder, QStringLiteral("load"), QStringLiteral("_exx"));
    const QByteArray former = contents(exx);
    ASSERT_FALSE(former.isEmpty());
    ASSERT_NO_FATAL_FAILURE(s.editSelectedDerivativeKernel());
    {
        const testing::ScopedImmutableFile kept(exx);
        if (!kept.held())
            GTEST_SKIP() << "this file system keeps no file from root";
        s.boxes.clear();
        w.onComputeStrainFields();
    }
    ASSERT_TRUE(w.results[0].hasStrain);
    EXPECT_TRUE(s.boxes.join(QLatin1Char('\n')).contains(QStringLiteral("load_exx.tif")))
        << s.boxes.join(QStringLiteral(" | ")).toStdString();
    ASSERT_EQ(contents(exx), former);
    EXPECT_TRUE(w.computeStrainsButton->isEnabled());
    w.saveParametersToProject();
    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_EQ(again->results.size(), 1u);
    EXPECT_TRUE(again->computeStrainsButton->isEnabled()) << "the former kernel's map passes as current";
}

// A redefined criterion's former map that the folder will not let go stays under the name its maps share: reopened,
// it must not pass for a map of the new formula.
DOOR_TEST(ProjectDoor, AFormerCriterionMapTheFolderWillNotLetGoIsNotTakenForTheNewFormulas) {
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    Session s;
    MainWidget& w = s.w();
    ASSERT_NO_FATAL_FAILURE(s.strainsOfOneLoad());
    const std::string name = "Von Mises";
    const auto found = std::find_if(w.strainSettings.criteria.begin(), w.strainSettings.criteria.end(),
                                    [&name](const StrainCriterion& c) { return c.name == name; });
    ASSERT_NE(found, w.strainSettings.criteria.end());
    const int index = static_cast<int>(found - w.strainSettings.criteria.begin());
    const QString map = resultFilePath(s.folder, kStrainsFolder, QStringLiteral("load"),
                                       QLatin1Char('_') + criterionSlug(QString::fromStdString(name)));
    ASSERT_TRUE(QFileInfo::exists(map));
    {
        const testing::ScopedImmutableFile kept(map);
        if (!kept.held())
            GTEST_SKIP() << "this file system keeps no file from root";
        const ScopedDialogResponder player({[](QDialog& dialog) {
                                                if (auto* edit = dynamic_cast<CriterionEditDialog*>(&dialog)) {
                                                    edit->expressionEdit->setText(QStringLiteral("exx + eyy"));
                                                    edit->applyButton->click();
                                                } else {
                                                    dialog.accept();
                                                }
                                            },
                                            {}});
        s.boxes.clear();
        w.onEditCriterion(index);
    }
    ASSERT_EQ(w.strainSettings.criteria[static_cast<std::size_t>(index)].expression, "exx + eyy");
    ASSERT_TRUE(QFileInfo::exists(map));
    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_EQ(again->results.size(), 1u);
    EXPECT_TRUE(again->computeStrainsButton->isEnabled()) << "the former formula's map passes for the new one's";
}

// A formula of an earlier version brought up to date as the project opens takes the maps computed with it; one the
// folder will not let go is read back with the results loaded afterwards, and must not pass for the current
// formula's map, in that opening or the next.
DOOR_TEST(ProjectDoor, AnEarlierFormulasMapTheFolderWillNotLetGoIsNotTakenForTheCurrentOnesAtOpening) {
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    Session s;
    ASSERT_NO_FATAL_FAILURE(s.strainsOfOneLoad());
    const QString map = resultFilePath(s.folder, kStrainsFolder, QStringLiteral("load"),
                                       QLatin1Char('_') + criterionSlug(QStringLiteral("Von Mises")));
    ASSERT_TRUE(QFileInfo::exists(map));
    const QString earlier = QStringLiteral("sqrt(2.0/3.0 * (eI**2 + eII**2 - eI*eII))");
    rewriteCriteria(s.folder, [&earlier](QJsonArray& criteria) {
        for (QJsonValueRef value : criteria) {
            QJsonObject criterion = value.toObject();
            if (criterion.value(QStringLiteral("name")).toString() == QStringLiteral("Von Mises"))
                criterion.insert(QStringLiteral("expression"), earlier);
            value = criterion;
        }
    });
    const testing::ScopedImmutableFile kept(map);
    if (!kept.held())
        GTEST_SKIP() << "this file system keeps no file from root";
    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_EQ(again->results.size(), 1u);
    ASSERT_TRUE(again->results[0].hasStrain);
    EXPECT_TRUE(again->computeStrainsButton->isEnabled()) << "the earlier formula's map passes for the current one's";
    const auto summary = std::find_if(s.boxes.begin(), s.boxes.end(), [](const QString& box) {
        return box.startsWith(QStringLiteral("Loading successful"));
    });
    ASSERT_NE(summary, s.boxes.end()) << s.boxes.join(QStringLiteral(" | ")).toStdString();
    EXPECT_FALSE(summary->contains(QStringLiteral("were removed"))) << summary->toStdString();
    EXPECT_TRUE(summary->contains(QStringLiteral("1 map(s) computed with %1 could not be deleted (load_von_mises.tif): "
                                                 "their strains are to be computed again")
                                      .arg(earlier)))
        << summary->toStdString();
    // The file now holds the current formula: only what the opening recorded tells the map is not its.
    const std::unique_ptr<MainWidget> third = s.reopen();
    ASSERT_EQ(third->results.size(), 1u);
    EXPECT_TRUE(third->computeStrainsButton->isEnabled()) << "reopened once more, the earlier formula's map passes";
}

// Only what can be read back leaves memory: a result one of whose strain maps could not be written, released as
// the user steps through the others, came back without its strains, which were in the folder in part only.
DOOR_TEST(ProjectDoor, AResultWhoseStrainsAreNotAllInTheFolderStaysInMemory) {
    Session s;
    MainWidget& w = s.w();
    QStringList loads;
    for (int i = 1; i <= 8; ++i)
        loads << QStringLiteral("load_%1.tif").arg(i);
    s.inputs(loads);
    s.computeAndWait();
    w.waitForResultWrites();
    QCoreApplication::processEvents();
    ASSERT_EQ(w.results.size(), 8u);
    const auto map = [&s](const char* suffix) {
        return resultFilePath(s.folder, kStrainsFolder, QStringLiteral("load_1"), QString::fromLatin1(suffix));
    };
    ASSERT_TRUE(QDir().mkpath(map("_eyy")));
    w.onComputeStrainFields();
    ASSERT_TRUE(w.results[0].hasStrain);
    ASSERT_TRUE(QFileInfo::exists(map("_exx")));
    for (int i = 0; i < 8; ++i)
        w.displacementSlider->setValue(i);
    w.displacementSlider->setValue(0);
    ASSERT_EQ(w.shownResultIndex, 0);
    EXPECT_FALSE(w.current.strains->epsYY.empty()) << "the strains not all in the folder were dropped from memory";
}

// An image the reopened project could not read still owns its results: another file of its name, added meanwhile,
// would open with them as its own.
DOOR_TEST(ProjectDoor, AnImageAwayKeepsItsResultsFromAnotherFileOfItsName) {
    Session s;
    s.inputs({QStringLiteral("A/img_01.tif")});
    s.computeAndWait();
    ASSERT_EQ(s.w().results.size(), 1u);
    ASSERT_TRUE(QDir().rename(s.folder + QStringLiteral("/A"), s.folder + QStringLiteral("/A_away")));
    const QString other = s.folder + QStringLiteral("/B/img_01.tif");
    QDir().mkpath(s.folder + QStringLiteral("/B"));
    ASSERT_TRUE(session::writeImage(other, shifted(3.0, 0.0, false)));
    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_TRUE(again->deformedImages.empty());
    s.boxes.clear();
    s.chosen = {other};
    again->onAddDeformed();
    EXPECT_TRUE(again->deformedImages.empty()) << "B/img_01.tif would show A/img_01.tif's field";
    ASSERT_EQ(s.boxes.size(), 1);
    EXPECT_TRUE(s.boxes[0].contains(QStringLiteral("could not read"))) << s.boxes[0].toStdString();
    // Back in place, the image opens with its own results.
    ASSERT_TRUE(QDir().rename(s.folder + QStringLiteral("/A_away"), s.folder + QStringLiteral("/A")));
    const std::unique_ptr<MainWidget> third = s.reopen();
    ASSERT_EQ(third->deformedImages.size(), 1u);
    EXPECT_TRUE(third->resultHasDisplacement(0));
}

// Clear all takes the images the reopened project could not read as well: their results go with them, or another
// file of their name, added afterwards, would open with them as its own.
DOOR_TEST(ProjectDoor, ClearingAllImagesTakesTheResultsOfAnImageAwayAlong) {
    Session s;
    s.inputs({QStringLiteral("A/img_01.tif"), QStringLiteral("load.tif")});
    s.computeAndWait();
    ASSERT_EQ(s.w().results.size(), 2u);
    ASSERT_TRUE(QDir().rename(s.folder + QStringLiteral("/A"), s.folder + QStringLiteral("/A_away")));
    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_EQ(again->deformedImages.size(), 1u);
    ASSERT_EQ(again->carriedDeformed.size(), 1u);
    s.answer = QMessageBox::Yes;
    again->onClearAllDeformed();
    ASSERT_TRUE(again->carriedDeformed.empty());
    for (const QString& base : {QStringLiteral("img_01"), QStringLiteral("load")})
        EXPECT_FALSE(QFileInfo::exists(resultFilePath(s.folder, kDisplacementsFolder, base, QStringLiteral("_ux"))))
            << base.toStdString();
    const QString other = s.folder + QStringLiteral("/B/img_01.tif");
    QDir().mkpath(s.folder + QStringLiteral("/B"));
    ASSERT_TRUE(session::writeImage(other, shifted(3.0, 0.0, false)));
    s.chosen = {other};
    again->onAddDeformed();
    ASSERT_EQ(again->deformedImages.size(), 1u);
    const std::unique_ptr<MainWidget> third = s.reopen();
    ASSERT_EQ(third->deformedImages.size(), 1u);
    EXPECT_FALSE(third->resultHasDisplacement(0)) << "B/img_01.tif opens with A/img_01.tif's field";
}

// Results are the reference's they were computed against: with another one chosen and the project reopened, they
// are not shown as its results, and the first one chosen again brings them back.
DOOR_TEST(ProjectDoor, ResultsOfAReferenceReplacedWaitForItThroughAReopening) {
    Session s;
    MainWidget& w = s.w();
    s.inputs({QStringLiteral("load.tif"), QStringLiteral("load_2.tif")});
    s.computeAndWait();
    ASSERT_TRUE(w.resultHasDisplacement(0));
    const QString first = w.referenceImage.path, second = s.folder + QStringLiteral("/reference_2.tif");
    ASSERT_TRUE(session::writeImage(second, shifted(5.0, 0.0, true)));
    s.loadReference(second);
    ASSERT_EQ(w.referenceImage.path, second);
    const auto shown = [](const MainWidget& window) {
        return window.shownDisplacements && !window.shownDisplacements->dispX.empty();
    };
    EXPECT_FALSE(shown(w));
    w.mainTabs->setCurrentWidget(w.inputImagesPage);
    w.updateRigidShiftLabel(-1);
    EXPECT_TRUE(w.rigidShiftLabel->text().isEmpty()) << "the shift measured against the first reference";
    // An image removed does not bring the first reference's results back on show.
    s.selectRows({0});
    w.onRemoveDeformed();
    EXPECT_FALSE(shown(w));
    {
        const std::unique_ptr<MainWidget> again = s.reopen();
        ASSERT_EQ(again->referenceImage.path, second);
        EXPECT_FALSE(shown(*again)) << "the first reference's field is shown as the second's";
        EXPECT_TRUE(std::any_of(s.boxes.begin(), s.boxes.end(), [](const QString& box) {
            return box.contains(QStringLiteral("computed against reference.tif"));
        })) << s.boxes.join(QLatin1Char('\n')).toStdString();
        s.chosen = {first};
        again->onSelectReference();
        EXPECT_TRUE(shown(*again)) << "the results of the reference chosen again";
    }
    // Saved with the first reference back, the file names no other.
    EXPECT_TRUE(s.saved().resultsReferenceImage.isEmpty());
    EXPECT_TRUE(shown(*s.reopen()));
    // Without results, a reference changed has none waiting for it: the file and the summary say nothing of one.
    s.answer = QMessageBox::Yes;
    w.onClearAllDeformed();
    s.loadReference(second);
    EXPECT_TRUE(s.saved().resultsReferenceImage.isEmpty());
    s.reopen();
    EXPECT_FALSE(s.boxes.join(QLatin1Char('\n')).contains(QStringLiteral("computed against")));
}

// Displacements measured against a reference replaced are no motion against the one chosen: strains or out-of-plane
// maps computed from them would be shown and written as its own, in the window as after a reopening.
DOOR_TEST(ProjectDoor, NothingIsComputedFromTheResultsOfAReferenceReplaced) {
    Session s;
    MainWidget& w = s.w();
    s.inputs({QStringLiteral("load.tif")});
    s.computeAndWait();
    ASSERT_TRUE(w.resultHasDisplacement(0));
    ASSERT_NO_FATAL_FAILURE(s.flatHeights());
    ASSERT_TRUE(w.computeStrainsButton->isEnabled());
    ASSERT_TRUE(w.computeOutOfPlaneButton->isEnabled());
    const QString first = w.referenceImage.path, second = s.folder + QStringLiteral("/reference_2.tif");
    ASSERT_TRUE(session::writeImage(second, shifted(5.0, 0.0, true)));
    s.loadReference(second);
    ASSERT_EQ(w.referenceImage.path, second);
    EXPECT_FALSE(w.computeStrainsButton->isEnabled()) << "strains of the first reference's displacements are offered";
    EXPECT_FALSE(w.computeOutOfPlaneButton->isEnabled()) << "u_z of the first reference's displacements is offered";

    const QString strains = resultFilePath(s.folder, kStrainsFolder, QStringLiteral("load"), QStringLiteral("_exx"));
    const QString uz = resultFilePath(s.folder, kHeightFolder, QStringLiteral("load"), QStringLiteral("_uz"));
    const auto refusedTwice = [&] {
        EXPECT_EQ(s.boxes.size(), 2) << s.boxes.join(QLatin1Char('\n')).toStdString();
        for (const QString& box : s.boxes)
            EXPECT_TRUE(box.contains(QStringLiteral("computed against reference.tif"))) << box.toStdString();
        EXPECT_FALSE(QFileInfo::exists(strains));
        EXPECT_FALSE(QFileInfo::exists(uz));
    };
    s.boxes.clear();
    w.onComputeStrainFields();
    w.onComputeOutOfPlane();
    refusedTwice();
    EXPECT_FALSE(w.results[0].hasStrain);
    EXPECT_EQ(w.mainTabs->indexOf(w.strainResultPage), -1) << "the first reference's strains shown under the second";
    EXPECT_FALSE(w.heightResultShown);
    {
        // Reopened, the results are read from their files: those wait as well.
        const std::unique_ptr<MainWidget> again = s.reopen();
        ASSERT_EQ(again->referenceImage.path, second);
        s.boxes.clear();
        again->onComputeStrainFields();
        again->onComputeOutOfPlane();
        refusedTwice();
    }
    // The first reference chosen again offers both once more.
    s.loadReference(first);
    EXPECT_TRUE(w.computeStrainsButton->isEnabled());
    EXPECT_TRUE(w.computeOutOfPlaneButton->isEnabled());
}

// An out-of-plane map is computed from displacements measured against one reference: with another chosen, it is no
// longer on show, nor read back from its file, until that reference is chosen again.
DOOR_TEST(ProjectDoor, TheOutOfPlaneMapsOfAReferenceReplacedWaitForIt) {
    Session s;
    MainWidget& w = s.w();
    ASSERT_NO_FATAL_FAILURE(s.outOfPlaneOfOneLoad());
    const QString first = w.referenceImage.path, second = s.folder + QStringLiteral("/reference_2.tif");
    ASSERT_TRUE(session::writeImage(second, shifted(5.0, 0.0, true)));
    s.loadReference(second);
    EXPECT_FALSE(w.heightResultShown) << "the map of the first reference's displacements stays on show";
    EXPECT_TRUE(w.shownHeightValues.empty());
    w.loadHeightResult(0, true);
    EXPECT_FALSE(w.heightResultShown) << "the map is shown again for the second reference";
    {
        const std::unique_ptr<MainWidget> again = s.reopen();
        ASSERT_EQ(again->referenceImage.path, second);
        again->loadHeightResult(0, true);
        EXPECT_FALSE(again->heightResultShown) << "reopened, the map is read back for the second reference";
    }
    s.loadReference(first);
    EXPECT_TRUE(w.heightResultShown) << "the first reference chosen again brings its map back";
}

// With the reference cleared, the displacements held are motion against no reference chosen: strains or out-of-plane
// maps computed from them, and the results reopened, would pass for those of whatever reference is chosen next.
DOOR_TEST(ProjectDoor, ResultsOfAReferenceClearedWaitForItAndNothingIsComputedFromThem) {
    Session s;
    MainWidget& w = s.w();
    ASSERT_NO_FATAL_FAILURE(s.outOfPlaneOfOneLoad());
    const QString first = w.referenceImage.path;
    const QString strains = resultFilePath(s.folder, kStrainsFolder, QStringLiteral("load"), QStringLiteral("_exx"));
    const auto shown = [](const MainWidget& window) {
        return window.shownDisplacements && !window.shownDisplacements->dispX.empty();
    };
    const auto refused = [&](MainWidget& window) {
        EXPECT_FALSE(window.computeStrainsButton->isEnabled()) << "strains offered from the cleared reference's field";
        s.boxes.clear();
        window.onComputeStrainFields();
        ASSERT_EQ(s.boxes.size(), 1);
        EXPECT_TRUE(s.boxes[0].contains(QStringLiteral("computed against reference.tif"))) << s.boxes[0].toStdString();
        EXPECT_FALSE(QFileInfo::exists(strains));
    };
    w.onClearReference();
    EXPECT_FALSE(w.heightResultShown) << "the map of the cleared reference's displacements stays on show";
    EXPECT_FALSE(w.computeOutOfPlaneButton->isEnabled());
    refused(w);
    {
        // Reopened, they are not shown, nor taken as the results of the next reference chosen.
        const std::unique_ptr<MainWidget> again = s.reopen();
        EXPECT_FALSE(shown(*again));
        const QString summary = s.boxes.join(QLatin1Char('\n'));
        EXPECT_TRUE(summary.contains(QStringLiteral("against reference.tif, and no reference is chosen: they are "
                                                    "shown again when it is")))
            << summary.toStdString();
        refused(*again);
        const QString second = s.folder + QStringLiteral("/reference_2.tif");
        ASSERT_TRUE(session::writeImage(second, shifted(5.0, 0.0, true)));
        s.chosen = {second};
        again->onSelectReference();
        EXPECT_FALSE(shown(*again)) << "the cleared reference's field is shown as the next one's";
        EXPECT_FALSE(again->computeStrainsButton->isEnabled()) << "strains offered for the next reference";
        s.chosen = {first};
        again->onSelectReference();
        EXPECT_TRUE(shown(*again)) << "the results of the reference chosen again";
    }
    s.loadReference(first);
    EXPECT_TRUE(w.heightResultShown);
    EXPECT_TRUE(w.computeStrainsButton->isEnabled());
}

// A criterion switched off keeps its map beside the strains it was computed from, on disk as in memory: switched on
// again after the result was read back, it showed no map and asked for the strains to be computed again.
DOOR_TEST(ProjectDoor, ACriterionSwitchedBackOnShowsItsMapReadFromTheFolder) {
    const QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    Session s;
    MainWidget& w = s.w();
    const QString name = QStringLiteral("Von Mises");
    ASSERT_NO_FATAL_FAILURE(s.strainsOfOneLoad());
    ASSERT_EQ(w.results[0].strains->criteria.count(name.toStdString()), 1u);
    const std::vector<float> computed = w.results[0].strains->criteria.at(name.toStdString());
    const auto switchTo = [&name](MainWidget& window, bool on) {
        for (QCheckBox* box : window.strainCriteriaGroup->findChildren<QCheckBox*>())
            if (box->text() == name)
                box->setChecked(on);
    };
    switchTo(w, false);

    const std::unique_ptr<MainWidget> again = s.reopen();
    ASSERT_TRUE(again->current.hasStrain);
    switchTo(*again, true);
    again->strainComponentCombo->setCurrentIndex(again->strainComponentCombo->findText(name));
    ASSERT_EQ(again->strainComponentCombo->currentText(), name);
    EXPECT_TRUE(session::sameField(again->strainField(again->currentStrainComponentIndex()), computed))
        << "the map computed with the strains is not shown";
    EXPECT_FALSE(again->strainView->image().isNull());

    // Computed again with another kernel while it is off, the strains take its map away: the map of the former
    // strains is not read back beside them.
    switchTo(*again, false);
    QAbstractButton* order4 = again->derivativeKernelGroup->button(1);
    ASSERT_NE(order4, nullptr);
    order4->click();
    again->onComputeStrainFields();
    ASSERT_EQ(again->results[0].strainKernel->derivative, again->strainSettings.derivativeCoefficients);
    const std::unique_ptr<MainWidget> last = s.reopen();
    switchTo(*last, true);
    EXPECT_EQ(last->current.strains->criteria.count(name.toStdString()), 0u);
}

}  // namespace tavro::gui
