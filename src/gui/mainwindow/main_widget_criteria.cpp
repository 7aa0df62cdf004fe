// The strain criteria: one row per criterion with its check box, formula,
// edit and delete buttons, and the new, edit and delete actions.
#include "gui/mainwindow/main_widget.h"

#include "gui/foundation/message_boxes.h"
#include "gui/foundation/theme.h"
#include "gui/mainwindow/criterion_edit_dialog.h"
#include "gui/project/result_files.h"
#include "gui/project/user_defaults.h"

#include <QDebug>

#include <map>
#include <memory>

#include <QCheckBox>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavro::gui {

void MainWidget::initCriteria() {
    if (strainSettings.criteria.empty())
        strainSettings.criteria = defaultStrainCriteria();
    userCriteria = strainSettings.criteria;
    rebuildCriteriaList();
}

void MainWidget::rebuildCriteriaList() {
    if (!criteriaRowsLayout)
        return;
    while (QLayoutItem* item = criteriaRowsLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (std::size_t i = 0; i < strainSettings.criteria.size(); ++i)
        criteriaRowsLayout->addWidget(createCriterionRow(static_cast<int>(i)));
    // The list is rebuilt with its signals held: the page follows by hand when
    // the criterion it showed left it, or it would show that map under another name.
    if (rebuildStrainComponentCombo())
        onStrainComponentChanged();
    updateKernelListHeights();
}

QWidget* MainWidget::createCriterionRow(int index) {
    const StrainCriterion& criterion = strainSettings.criteria[static_cast<std::size_t>(index)];
    auto* row = new QWidget(strainCriteriaGroup);
    auto* rowLayout = new QVBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);
    auto* layout = new QHBoxLayout;
    layout->setSpacing(4);
    auto* check = new QCheckBox(QString::fromStdString(criterion.name), row);
    check->setChecked(criterion.enabled);
    const QString expression = QString::fromStdString(criterion.expression);
    auto* formula = new QLabel(
        QStringLiteral("= ") + (expression.size() > 45 ? expression.left(42) + QStringLiteral("...") : expression),
        row);
    formula->setStyleSheet(QStringLiteral("color: %1; font-size: 9px;").arg(kTextMuted));
    formula->setToolTip(expression);
    // Under its name and wrapped where the column is narrow: beside it, the
    // formula would push the edit and delete buttons out of the column.
    formula->setWordWrap(true);
    formula->setContentsMargins(20, 0, 0, 0);
    auto* edit = new QToolButton(row);
    edit->setIcon(QIcon(QStringLiteral(":/icons/edit.svg")));
    edit->setIconSize(QSize(13, 13));
    edit->setToolTip(QStringLiteral("Edit criterion"));
    edit->setFixedSize(24, 20);
    edit->setStyleSheet(iconToolButtonStyle());
    auto* remove = new QToolButton(row);
    remove->setText(QStringLiteral("\u00d7"));
    remove->setToolTip(QStringLiteral("Delete criterion"));
    remove->setFixedSize(20, 20);
    remove->setStyleSheet(dangerToolButtonStyle());
    layout->addWidget(check, 1);
    layout->addWidget(edit);
    layout->addWidget(remove);
    rowLayout->addLayout(layout);
    rowLayout->addWidget(formula);
    // Rows are rebuilt after every change: the handlers hold an index and
    // check it against the list as it then is.
    connect(check, &QCheckBox::toggled, this, [this, index](bool checked) {
        if (index >= static_cast<int>(strainSettings.criteria.size()))
            return;
        strainSettings.criteria[static_cast<std::size_t>(index)].enabled = checked;
        markStrainSettingsChanged();
        if (rebuildStrainComponentCombo())
            onStrainComponentChanged();
        saveParametersToProject();
    });
    connect(edit, &QToolButton::clicked, this, [this, index] { onEditCriterion(index); });
    connect(remove, &QToolButton::clicked, this, [this, index] { onDeleteCriterion(index); });
    return row;
}

// A criterion's maps are named by its slug alone: left behind, they would pass
// for the maps of whatever criterion takes that name next. `stillDefined` is
// the index of the criterion now standing in its place (-1 for none): its
// maps were computed from the old definition and go too. Returns how many of
// its maps stood in the folder.
int MainWidget::removeCriterionFiles(const std::string& name, int stillDefined, QStringList* stayed) {
    const QString slug = criterionSlug(QString::fromStdString(name));
    if (!door().isHeld() || slug.isEmpty())
        return 0;
    QStringList bases = heldInputNames();
    for (int state = 0; state < deformedStates.count(); ++state)
        bases << DeformedStates::mosaicBaseName(state);
    QStringList gone;
    for (const QString& base : bases)
        gone << kStrainsFolder + QLatin1Char('/') + base + QLatin1Char('_') + slug + QStringLiteral(".tif");
    // What the inputs write with every other criterion is theirs to keep.
    QStringList otherSlugs;
    for (std::size_t i = 0; i < strainSettings.criteria.size(); ++i)
        if (static_cast<int>(i) != stillDefined)
            otherSlugs << criterionSlug(QString::fromStdString(strainSettings.criteria[i].name));
    otherSlugs.removeDuplicates();
    QStringList kept;
    for (const QString& base : heldInputNames())
        kept << resultFilesOf(base, otherSlugs);
    for (int state = 0; state < deformedStates.count(); ++state)
        kept << DeformedStates::stateResultFiles(state, otherSlugs);
    waitForResultWrites();
    for (const QString& file : kept)
        gone.removeAll(file);
    const int found = static_cast<int>(door().existingOwnFiles(gone).size());
    QStringList left;
    if (door().removeFiles(gone, kept, left))
        return found;
    reportFilesLeft(QStringLiteral("Criterion"),
                    QStringLiteral("These maps of the former criterion \"%1\" could not be deleted:")
                        .arg(QString::fromStdString(name)),
                    left);
    // A map left is read back as the map of whatever criterion now has its name: the strains of its result in the
    // folder are then of no kernel the project can name, and stay to be computed again, after a reopening too.
    const QStringList maps = door().existingOwnFiles(gone);
    forgetKernelOfStrainsBeside(maps, slug);
    if (stayed)
        *stayed << maps;
    return found;
}

void MainWidget::forgetKernelOfStrainsBeside(const QStringList& stayed, const QString& slug) {
    for (int i = 0; i < static_cast<int>(results.size()); ++i) {
        ComputationResult& result = results[static_cast<std::size_t>(i)];
        if (result.hasStrain && stayed.contains(kStrainsFolder + QLatin1Char('/') + resultBaseName(i) +
                                                QLatin1Char('_') + slug + QStringLiteral(".tif")))
            result.strainKernel = StrainKernelRecord{};
    }
}

// A formula brought up to date on reading leaves the maps computed with the
// stored one, which would be shown as the current formula's: they go, as when
// the user redefines the criterion, and the summary says so. The results are
// not read yet: the strains beside a map that stayed are the caller's to mark.
QStringList MainWidget::removeMapsOfUpdatedCriteria(const ProjectParameters& p, QStringList& stayed) {
    QStringList lines;
    for (const auto& [name, stored] : p.updatedCriteria) {
        const std::vector<StrainCriterion>& criteria = strainSettings.criteria;
        const auto at = std::find_if(criteria.begin(), criteria.end(),
                                     [&name](const StrainCriterion& c) { return c.name == name; });
        if (at == criteria.end())
            continue;
        QStringList left;
        const int found = removeCriterionFiles(name, static_cast<int>(at - criteria.begin()), &left);
        stayed << left;
        const int removed = found - static_cast<int>(left.size());
        QStringList told;
        if (removed > 0)
            told << QStringLiteral("its %1 map(s), computed with %2, were removed")
                        .arg(QString::number(removed), QString::fromStdString(stored));
        if (!left.isEmpty()) {
            QStringList names;
            for (const QString& map : left)
                names << QFileInfo(map).fileName();
            told << QStringLiteral("%1 map(s) computed with %2 could not be deleted (%3): their strains are to be "
                                   "computed again")
                        .arg(QString::number(left.size()), QString::fromStdString(stored),
                             names.join(QStringLiteral(", ")));
        }
        if (!told.isEmpty())
            lines << QStringLiteral("- Criterion \"%1\": %2, a formula earlier versions wrote, is read as %3; %4")
                         .arg(QString::fromStdString(name), QString::fromStdString(stored),
                              QString::fromStdString(at->expression), told.join(QStringLiteral("; ")));
    }
    return lines;
}

// The maps held in memory go with the files: kept, they would be shown, and
// written again when strains are next exported, under a name that now stands
// for another formula or for none. A strain record may be shared (the shown
// result holds the same one as its entry), so each is replaced, not changed,
// and replaced once.
bool MainWidget::forgetCriterionMaps(const std::string& name) {
    std::map<const StrainResult*, std::shared_ptr<StrainResult>> replaced;
    bool held = false;
    const auto forget = [&](ComputationResult& entry) {
        if (entry.strains && entry.strains->criteria.count(name)) {
            std::shared_ptr<StrainResult>& without = replaced[entry.strains.get()];
            if (!without) {
                without = std::make_shared<StrainResult>(*entry.strains);
                without->criteria.erase(name);
            }
            entry.strains = without;
            entry.display.strainImage = QImage();
            entry.display.strainImageComponent = -1;
            held = true;
        }
        entry.criterionMin.erase(name);
        entry.criterionMax.erase(name);
        entry.display.criterionDisplayMin.erase(name);
        entry.display.criterionDisplayMax.erase(name);
        entry.display.criterionManual.erase(name);
    };
    for (ComputationResult& entry : results)
        forget(entry);
    for (ComputationResult& entry : otherAssemblyResults)
        forget(entry);
    forget(current);
    criterionAutoRange.erase(name);
    return held;
}

void MainWidget::onNewCriterion() { editCriterion(-1); }
void MainWidget::onEditCriterion(int index) { editCriterion(index); }

void MainWidget::editCriterion(int index) {
    std::vector<StrainCriterion>& criteria = strainSettings.criteria;
    const bool adding = index < 0;
    if (!adding && index >= static_cast<int>(criteria.size()))
        return;
    CriterionEditDialog dialog(this);
    dialog.setWindowTitle(adding ? QStringLiteral("New Criterion") : QStringLiteral("Edit Criterion"));
    std::vector<std::string> others;
    for (std::size_t i = 0; i < criteria.size(); ++i)
        if (static_cast<int>(i) != index)
            others.push_back(criteria[i].name);
    dialog.setOtherCriterionNames(others);
    dialog.setCriterion(adding ? StrainCriterion{} : criteria[static_cast<std::size_t>(index)]);
    if (runModalDialog(dialog) != QDialog::Accepted)
        return;
    StrainCriterion edited = dialog.criterion();
    if (std::find(others.begin(), others.end(), edited.name) != others.end()) {
        showMessage(this, QStringLiteral("Name already used"),
                    QStringLiteral("A criterion with this name already exists. Please choose another name."));
        return;
    }
    // Its maps are named by image and slug: "Shear" on load_max and "Max Shear" on load make one file.
    QStringList slugs;
    for (std::size_t i = 0; i < criteria.size(); ++i)
        if (static_cast<int>(i) != index)
            slugs << criterionSlug(QString::fromStdString(criteria[i].name));
    slugs << criterionSlug(QString::fromStdString(edited.name));
    slugs.removeDuplicates();
    QStringList shared = sharedResultFiles(resultOwners(slugs));
    for (const QString& before : sharedResultFiles(resultOwners()))
        shared.removeAll(before);
    if (!shared.isEmpty()) {
        constexpr int kShown = 8;
        showMessage(this, QStringLiteral("Name already used"),
                    QStringLiteral("The criterion \"%1\" was not %2: its maps would be written to files another "
                                   "image's maps are written to, and each would be shown for the other:\n%3%4\n\n"
                                   "Please choose another name.")
                        .arg(QString::fromStdString(edited.name), adding ? QStringLiteral("added")
                                                                         : QStringLiteral("changed"),
                             shared.mid(0, kShown).join(QLatin1Char('\n')),
                             shared.size() > kShown ? QStringLiteral("\n\u2026 and %1 more").arg(shared.size() - kShown)
                                                    : QString()));
        return;
    }
    std::string oldName;
    bool redefined = false;
    if (adding) {
        edited.enabled = true;
        criteria.push_back(edited);
    } else {
        StrainCriterion& entry = criteria[static_cast<std::size_t>(index)];
        oldName = entry.name;
        redefined = entry.name != edited.name || entry.expression != edited.expression;
        edited.enabled = entry.enabled;
        entry = edited;
    }
    bool forgotten = false;
    if (redefined) {
        removeCriterionFiles(oldName, index);
        forgotten = forgetCriterionMaps(oldName);
    }
    // The user's library takes the change, not the rest of an opened project's list.
    const auto found = std::find_if(userCriteria.begin(), userCriteria.end(), [&](const StrainCriterion& c) {
        return c.name == (adding ? edited.name : oldName);
    });
    if (found != userCriteria.end())
        *found = edited;
    else
        userCriteria.push_back(edited);
    rebuildCriteriaList();
    if (forgotten)
        onStrainComponentChanged();
    markStrainSettingsChanged();
    // The project keeps its own copy of the list: a reopened project must not
    // bring back a definition whose maps were just deleted.
    saveParametersToProject();
    saveUserDefaults();
}

void MainWidget::onDeleteCriterion(int index) {
    std::vector<StrainCriterion>& criteria = strainSettings.criteria;
    if (index < 0 || index >= static_cast<int>(criteria.size()))
        return;
    const std::string name = criteria[static_cast<std::size_t>(index)].name;
    if (askQuestion(this, QStringLiteral("Delete criterion"),
                    QStringLiteral("Do you really want to delete criterion \"%1\"?").arg(QString::fromStdString(name)),
                    QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
        return;
    criteria.erase(criteria.begin() + index);
    removeCriterionFiles(name, -1);
    const bool forgotten = forgetCriterionMaps(name);
    std::erase_if(userCriteria, [&](const StrainCriterion& c) { return c.name == name; });
    rebuildCriteriaList();
    if (forgotten)
        onStrainComponentChanged();
    markStrainSettingsChanged();
    saveParametersToProject();
    saveUserDefaults();
}

}  // namespace tavro::gui
