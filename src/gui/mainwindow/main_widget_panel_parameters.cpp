// The PARAMETERS group: region of interest, correlation window and grid,
// search area, kinematic model with its crack options, sub-pixel settings and
// the NLC filter, with the rules that keep them consistent while edited.
#include "gui/mainwindow/main_widget.h"

#include "compute/kinematic_models.h"
#include "gui/foundation/flow_layout.h"
#include "gui/foundation/long_name_combo_box.h"
#include "gui/foundation/scientific_double_spin_box.h"
#include "gui/foundation/theme.h"
#include "gui/mainwindow/panel_rules.h"
#include "gui/mainwindow/panel_wiring.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <array>

namespace tavro::gui {

namespace {

// Zero margins, so each form adds no inset of its own inside the group's layout and its rows line
// up with the other blocks of the panel.
QFormLayout* makeForm() {
    auto* form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    return form;
}

// The range is set before the value: a new QSpinBox allows only 0 to 99, so setting 101 first
// would clamp it to 99 and the later range would not undo that.
QSpinBox* makeSpin(QWidget* window, int minimum, int maximum, int value, int step = 1) {
    auto* spin = new QSpinBox(window);
    spin->setRange(minimum, maximum);
    spin->setSingleStep(step);
    spin->setValue(value);
    return spin;
}

// The range's bounds are narrowed with static_cast<int>, so a fractional bound is truncated toward
// zero.
QSpinBox* makeSpin(QWidget* window, ValueRange range, int value, int step = 1) {
    return makeSpin(window, static_cast<int>(range.minimum), static_cast<int>(range.maximum), value, step);
}

// Shows or hides a form field together with its (empty) label, so that a
// hidden option leaves no gap in the form.
void setFormRowVisible(QWidget* group, QWidget* field, bool shown) {
    // Each form under the group is asked, but labelForField finds the label only in the form that
    // holds the field; a field added without a label just changes its own visibility.
    field->setVisible(shown);
    for (QFormLayout* form : group->findChildren<QFormLayout*>())
        if (QWidget* label = form->labelForField(field))
            label->setVisible(shown);
}

QCheckBox* makeCheck(QWidget* window, const QString& text, const QString& tooltip) {
    auto* check = new QCheckBox(text, window);
    check->setToolTip(tooltip);
    return check;
}


}  // namespace

// The four boxes share kSearchRange and start at 6; the width cap keeps the cross of four boxes
// narrow enough for a thin column.
QSpinBox* MainWidget::createSearchAreaSpinBox() {
    QSpinBox* spin = makeSpin(this, kSearchRange, 6);
    spin->setMaximumWidth(72);
    return spin;
}

QFrame* MainWidget::createSeparatorLine() {
    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(separatorStyle());
    // A plain line is drawn in the text colour; the separator colour keeps it quiet on the dark theme.
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, QColor(kSeparator));
    line->setPalette(palette);
    return line;
}

// The group is appended to inputsPage's layout near the end, so inputsPage must already exist with
// a QVBoxLayout when this runs.
void MainWidget::buildParametersPanel() {
    parametersGroup = new QGroupBox(QStringLiteral("PARAMETERS"), this);
    parametersGroup->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    auto* groupLayout = new QVBoxLayout(parametersGroup);
    const auto label = [this](const char* text, Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter) {
        auto* made = new QLabel(QString::fromUtf8(text), this);
        made->setAlignment(alignment);
        return made;
    };
    constexpr Qt::Alignment kRight = Qt::AlignRight | Qt::AlignVCenter;

    roiBlock = new QWidget(this);
    auto* roiLayout = new QVBoxLayout(roiBlock);
    roiLayout->setContentsMargins(0, 0, 0, 0);
    roiLayout->setSpacing(0);
    // A range of 0 to 0 pins these boxes to 0 until the reference image's size gives them another
    // range; they are also disabled below, so the user cannot type into them here.
    roiXSpin = makeSpin(this, 0, 0, 0);
    roiYSpin = makeSpin(this, 0, 0, 0);
    roiWidthSpin = makeSpin(this, 0, 0, 0);
    roiHeightSpin = makeSpin(this, 0, 0, 0);
    // The boxes widen with the image's size: a narrow column stands the Y and
    // Height pair under the X and Width pair rather than scroll sideways.
    auto* roiFields = new QWidget(this);
    auto* roiFlow = new FlowLayout(roiFields, FlowLayout::RowPlacement::Fill, 6);
    roiFlow->setContentsMargins(6, 0, 0, 0);
    // The label column of both pairs takes the wider of the two names, so when the pairs stack the
    // Y and Height boxes start at the same x as the X and Width boxes.
    const int nameWidth = std::max({fontMetrics().horizontalAdvance(QStringLiteral("Width")),
                                    fontMetrics().horizontalAdvance(QStringLiteral("Height"))});
    // Each pair is one flow item, a 2 by 2 grid whose box column stretches, so X stays with Width
    // and Y with Height when the flow wraps.
    const auto roiPair = [&](const char* first, QSpinBox* firstSpin, const char* second, QSpinBox* secondSpin) {
        auto* pair = new QWidget(this);
        auto* grid = new QGridLayout(pair);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setHorizontalSpacing(6);
        grid->setVerticalSpacing(4);
        grid->setColumnMinimumWidth(0, nameWidth);
        grid->addWidget(label(first, kRight), 0, 0);
        grid->addWidget(firstSpin, 0, 1);
        grid->addWidget(label(second, kRight), 1, 0);
        grid->addWidget(secondSpin, 1, 1);
        grid->setColumnStretch(1, 1);
        roiFlow->addWidget(pair);
    };
    roiPair("X", roiXSpin, "Width", roiWidthSpin);
    roiPair("Y", roiYSpin, "Height", roiHeightSpin);
    for (QSpinBox* spin : {roiXSpin, roiYSpin, roiWidthSpin, roiHeightSpin})
        spin->setEnabled(false);
    QFormLayout* roiForm = makeForm();
    roiForm->addRow(QStringLiteral("ROI (px)"), roiFields);
    roiLayout->addLayout(roiForm);
    saveFullImageCheck = makeCheck(
        this, QStringLiteral("Save full image (with NaN)"),
        QStringLiteral("If checked, saves the full image with the computed ROI at correct coordinates.\nNon-computed "
                       "zones are filled with NaN.\nIf unchecked, saves only the computed zone (default behavior)."));
    roiLayout->addWidget(saveFullImageCheck);
    roiLayout->addWidget(createSeparatorLine());
    groupLayout->addWidget(roiBlock);

    auto* windowFields = new QWidget(this);
    auto* windowGrid = new QGridLayout(windowFields);
    windowGrid->setContentsMargins(0, 0, 0, 0);
    windowGrid->setHorizontalSpacing(6);
    windowGrid->setVerticalSpacing(4);
    // A default-constructed ProjectParameters supplies the starting window and step, the same
    // defaults the saved parameters fall back to when a box is absent.
    const ProjectParameters fresh;
    // A step of 2 keeps an odd size odd when the arrows are used, for example 31 to 33; typed
    // values are made odd when editing finishes.
    windowSizeXSpin = makeSpin(this, kWindowSizeRange, fresh.windowSizeX, 2);
    windowSizeYSpin = makeSpin(this, kWindowSizeRange, fresh.windowSizeY, 2);
    spacingXSpin = makeSpin(this, kStepRange, fresh.stepX);
    spacingYSpin = makeSpin(this, kStepRange, fresh.stepY);
    // Row 0 holds only the X and Y headers over columns 1 and 2; the names sit in column 0 of rows
    // 1 and 2.
    windowGrid->addWidget(label("X", Qt::AlignCenter), 0, 1);
    windowGrid->addWidget(label("Y", Qt::AlignCenter), 0, 2);
    // The names may take two lines in a narrow column; the fields keep their width.
    QLabel* windowName = label("Window size (px)");
    QLabel* spacingName = label("Spacing (px)");
    for (QLabel* name : {windowName, spacingName})
        name->setWordWrap(true);
    windowGrid->addWidget(windowName, 1, 0);
    windowGrid->addWidget(windowSizeXSpin, 1, 1);
    windowGrid->addWidget(windowSizeYSpin, 1, 2);
    windowGrid->addWidget(spacingName, 2, 0);
    windowGrid->addWidget(spacingXSpin, 2, 1);
    windowGrid->addWidget(spacingYSpin, 2, 2);
    QFormLayout* windowForm = makeForm();
    windowForm->addRow(windowFields);
    groupLayout->addLayout(windowForm);

    groupLayout->addWidget(label("Search area (px)"));
    // The cross is a 3 by 4 grid: Left and Right fill row 1 in columns 0 to 3, and Up and Down sit
    // in columns 1 and 2, between them; the stretches on both sides centre it.
    auto* crossRow = new QHBoxLayout;
    auto* cross = new QWidget(this);
    auto* crossGrid = new QGridLayout(cross);
    crossGrid->setContentsMargins(0, 2, 0, 2);
    // The widest row of the parameters: every pixel of it is the narrowest column's.
    crossGrid->setHorizontalSpacing(2);
    crossGrid->setVerticalSpacing(4);
    searchLeftSpin = createSearchAreaSpinBox();
    searchRightSpin = createSearchAreaSpinBox();
    searchUpSpin = createSearchAreaSpinBox();
    searchDownSpin = createSearchAreaSpinBox();
    crossGrid->addWidget(label("Up", kRight), 0, 1);
    crossGrid->addWidget(searchUpSpin, 0, 2);
    crossGrid->addWidget(label("Left", kRight), 1, 0);
    crossGrid->addWidget(searchLeftSpin, 1, 1);
    crossGrid->addWidget(label("Right", kRight), 1, 2);
    crossGrid->addWidget(searchRightSpin, 1, 3);
    crossGrid->addWidget(label("Down", kRight), 2, 1);
    crossGrid->addWidget(searchDownSpin, 2, 2);
    crossRow->addStretch();
    crossRow->addWidget(cross);
    crossRow->addStretch();
    groupLayout->addLayout(crossRow);
    groupLayout->addWidget(createSeparatorLine());

    QFormLayout* modeForm = makeForm();
    // With the maximum stored index at, say, 5, six listed modes are required, so every index in
    // kModeIndexRange selects an entry of the combo.
    static_assert(kComputationModeOrder.size() == static_cast<std::size_t>(kModeIndexRange.maximum) + 1,
                  "a stored mode index must name a listed mode");
    computationModeCombo = new LongNameComboBox(this);
    // Each item's data is the mode id, which need not equal its position; the id is read back from
    // the data, while the saved parameters keep the position.
    for (int id : kComputationModeOrder)
        computationModeCombo->addItem(shapeFunctionName(id), id);
    // When the default id is not listed, findData gives -1 and the combo keeps the first item,
    // which became current when it was added.
    if (const int current = computationModeCombo->findData(defaultComputationModeId(), Qt::UserRole, Qt::MatchExactly);
        current >= 0)
        computationModeCombo->setCurrentIndex(current);
    // The longest model name would set the column's minimum width.
    computationModeCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    computationModeCombo->setMinimumContentsLength(16);
    // Beside its label the box is too narrow for the names: it takes a row of its own.
    modeForm->addRow(new QLabel(QStringLiteral("Computation mode"), this));
    modeForm->addRow(computationModeCombo);
    interpolationCombo = new QComboBox(this);
    // The data values 0 to 2 equal the positions, and the position is what the saved parameters
    // store.
    interpolationCombo->addItem(QStringLiteral("Bilinear"), 0);
    interpolationCombo->addItem(QStringLiteral("Bicubic"), 1);
    interpolationCombo->addItem(QStringLiteral("Cubic B-Spline"), 2);
    // The range is set before the value, so 1e-4 is kept as long as the range holds it.
    toleranceSpin = new ScientificDoubleSpinBox(this);
    toleranceSpin->setRange(kToleranceRange.minimum, kToleranceRange.maximum);
    toleranceSpin->setValue(1e-4);
    maxIterationsSpin = makeSpin(this, kMaxIterationsRange, 30);
    maxJumpInitLabel = label("Max jump init");
    // 0 is the box's lowest use: per the tooltip it means automatic seeding.
    maxJumpInitSpin = makeSpin(this, kMaxJumpRange, 0);
    maxJumpInitSpin->setSuffix(QStringLiteral(" px"));
    maxJumpInitSpin->setToolTip(QStringLiteral(
        "Maximum crack opening/sliding amplitude for cold start initialization (pixels).\nThis is the TOTAL physical "
        "opening/sliding across the crack (= 2 x jumpU), in image pixels.\n0 = automatic (single zero seed). Set it "
        "close to the expected opening to seed convergence\nfor large cracks; too small misses large openings, too "
        "large slows the cold start.\nExample: a 4 px sliding -> set ~4-5 px."));
    twinningCheck = makeCheck(this, QStringLiteral("Enable twinning mode"),
                              QStringLiteral("Enables transition thickness (t) optimization for twinning and close "
                                             "slip bands"));
    q4ProjectionCheck = makeCheck(
        this, QStringLiteral("Enable Q4 projection"),
        QStringLiteral("Iterative Q4-element projection for continuous DDLs (u, v, gradients). Projects local results "
                       "onto a FE mesh between passes for better spatial consistency."));
    // 1 to 50 passes, starting at 5.
    q4PassesSpin = makeSpin(this, 1, 50, 5);
    q4PassesSpin->setToolTip(QStringLiteral("Number of Q4 projection passes (typically 5-10)"));
    q4ThresholdSpin = new QDoubleSpinBox(this);
    q4ThresholdSpin->setRange(0.01, 10.0);
    q4ThresholdSpin->setDecimals(2);
    q4ThresholdSpin->setSingleStep(0.1);
    q4ThresholdSpin->setValue(0.5);
    q4ThresholdSpin->setToolTip(
        QStringLiteral("Elements with |jumpU|+|jumpV| > threshold are excluded from projection (px)"));
    nlcFilterCheck = makeCheck(this, QStringLiteral("NLC filter"),
                               QStringLiteral("Normalized Local Contrast preprocessing.\nNormalizes local intensity: "
                                              "NLC = (I - mean) / stddev.\nImproves robustness against lighting "
                                              "gradients."));
    // An empty QLabel puts each crack option in the field column under the other fields, and gives
    // setFormRowVisible a label to hide along with it.
    modeForm->addRow(maxJumpInitLabel, maxJumpInitSpin);
    modeForm->addRow(new QLabel(this), twinningCheck);
    modeForm->addRow(new QLabel(this), q4ProjectionCheck);
    modeForm->addRow(new QLabel(this), q4PassesSpin);
    modeForm->addRow(new QLabel(this), q4ThresholdSpin);
    modeForm->addRow(QStringLiteral("Sub-pixel interpolation"), interpolationCombo);
    modeForm->addRow(QStringLiteral("Sub-pixel tolerance (\u03b5)"), toleranceSpin);
    modeForm->addRow(QStringLiteral("Max sub-pixel iterations"), maxIterationsSpin);
    // Added without a label, this check spans both columns and has no label to hide, so its
    // visibility is set on the check alone.
    modeForm->addRow(nlcFilterCheck);
    groupLayout->addLayout(modeForm);
    // The default model has no discontinuity: its options start hidden.
    for (QWidget* hidden : {static_cast<QWidget*>(maxJumpInitSpin), static_cast<QWidget*>(twinningCheck),
                            static_cast<QWidget*>(q4ProjectionCheck), static_cast<QWidget*>(q4PassesSpin),
                            static_cast<QWidget*>(q4ThresholdSpin)})
        setFormRowVisible(parametersGroup, hidden, false);
    // The stretch keeps the blocks at the top when the group is taller than its content.
    groupLayout->addStretch(1);
    // Focus follows the panel from top to bottom, not the form's row order.
    QWidget* previous = nullptr;
    // Each widget is chained after the one before it; the search boxes go Left, Right, Up, Down,
    // not in the cross's visual order.
    for (QWidget* each : std::initializer_list<QWidget*>{
             roiXSpin, roiYSpin, roiWidthSpin, roiHeightSpin, saveFullImageCheck, windowSizeXSpin, windowSizeYSpin,
             spacingXSpin, spacingYSpin, searchLeftSpin, searchRightSpin, searchUpSpin, searchDownSpin,
             computationModeCombo, interpolationCombo, toleranceSpin, maxIterationsSpin, maxJumpInitSpin,
             twinningCheck, q4ProjectionCheck, q4PassesSpin, q4ThresholdSpin, nlcFilterCheck}) {
        if (previous)
            setTabOrder(previous, each);
        previous = each;
    }
    // The static_cast assumes inputsPage's layout is a QVBoxLayout; stretch 1 lets the group take
    // the page's spare height.
    static_cast<QVBoxLayout*>(inputsPage->layout())->addWidget(parametersGroup, 1);

    // Only X's edits reach Y, never the reverse; the odd correction runs with X's signals blocked,
    // so the corrected value is not mirrored into Y.
    connect(windowSizeXSpin, &QSpinBox::editingFinished, this, [this] { makeWindowSizeOdd(windowSizeXSpin); });
    connect(windowSizeXSpin, &QSpinBox::valueChanged, this, [this](int value) {
        // Blocking Y keeps the mirrored value from firing Y's valueChanged, so listeners on Y
        // react only to the user's own edits.
        const QSignalBlocker blocker(windowSizeYSpin);
        windowSizeYSpin->setValue(value);
    });
    connect(windowSizeYSpin, &QSpinBox::editingFinished, this, [this] { makeWindowSizeOdd(windowSizeYSpin); });
    // The step is mirrored from X to Y in the same one-way, signal-blocked way as the window size.
    connect(spacingXSpin, &QSpinBox::valueChanged, this, [this](int value) {
        const QSignalBlocker blocker(spacingYSpin);
        spacingYSpin->setValue(value);
    });
    connect(twinningCheck, &QCheckBox::toggled, this, [this] { TAVRO_REACH(autosaveParameters()); });
    connect(q4ProjectionCheck, &QCheckBox::toggled, this, [this](bool checked) {
        // isVisibleTo tests visibility within the group, not on screen: while a mode hides the Q4
        // check, checking it never shows the passes and threshold rows.
        const bool shown = checked && q4ProjectionCheck->isVisibleTo(parametersGroup);
        setFormRowVisible(parametersGroup, q4PassesSpin, shown);
        setFormRowVisible(parametersGroup, q4ThresholdSpin, shown);
        TAVRO_REACH(autosaveParameters());
    });
    connect(q4PassesSpin, &QSpinBox::valueChanged, this, [this] { TAVRO_REACH(autosaveParameters()); });
    connect(q4ThresholdSpin, &QDoubleSpinBox::valueChanged, this, [this] { TAVRO_REACH(autosaveParameters()); });
    connect(maxJumpInitSpin, &QSpinBox::valueChanged, this, [this] { TAVRO_REACH(autosaveParameters()); });
    connect(nlcFilterCheck, &QCheckBox::toggled, this, [this] { TAVRO_REACH(autosaveParameters()); });
}

void MainWidget::makeWindowSizeOdd(QSpinBox* box) {
    // oddWindowSize gets the box's maximum as its bound; when it returns the value unchanged,
    // nothing is set and nothing is saved.
    const int value = box->value();
    const int odd = oddWindowSize(value, box->maximum());
    if (odd == value)
        return;
    {
        // Neither copied into y nor saved through the box's own autosave...
        const QSignalBlocker blocker(box);
        box->setValue(odd);
    }
    // ...so the corrected value is saved here, or the file would keep the even one.
    TAVRO_REACH(autosaveParameters());
}

int MainWidget::currentComputationModeId() const {
    // 1 is returned when the combo is not built yet, has no current item, or the item carries no
    // data.
    if (!computationModeCombo || computationModeCombo->currentIndex() < 0)
        return 1;
    const QVariant id = computationModeCombo->currentData(Qt::UserRole);
    return id.isValid() ? id.toInt() : 1;
}

void MainWidget::onDegreeOfFreedomChanged(int index) {
    // Neural or not is decided from the current item's id; index is only passed on to the crack
    // options.
    const bool neural = isNeuralModel(currentComputationModeId());
    // The neural model works on fixed windows and has no sub-pixel stage.
    for (QWidget* subpixel : {static_cast<QWidget*>(interpolationCombo), static_cast<QWidget*>(toleranceSpin),
                              static_cast<QWidget*>(maxIterationsSpin)})
        if (subpixel)
            setFormRowVisible(parametersGroup, subpixel, !neural);
    // This order, window X, window Y, step X, step Y, is the order of savedWindowSettings, and the
    // saved parameters read slots 0 to 3 in the same order.
    const std::array<QSpinBox*, 4> window{windowSizeXSpin, windowSizeYSpin, spacingXSpin, spacingYSpin};
    const bool haveWindow = std::all_of(window.begin(), window.end(), [](QSpinBox* spin) { return spin; });
    // Presets and restores are part of the one model change, which saves once
    // after this; the project file keeps the user's values meanwhile.
    if (neural && haveWindow) {
        // Only the switch from a non-neural model stores the user's values: moving from one neural
        // model to another keeps, for example, 31, 31, 5, 5 and does not overwrite them with 65,
        // 65, 1, 1.
        if (!windowSettingsSaved) {
            for (std::size_t i = 0; i < window.size(); ++i)
                savedWindowSettings[i] = window[i]->value();
            windowSettingsSaved = true;
        }
        // The presets are set with each box's signals blocked, so neither the X to Y mirrors nor
        // any autosave runs for them.
        const std::array<int, 4> presets{65, 65, 1, 1};
        for (std::size_t i = 0; i < window.size(); ++i) {
            const QSignalBlocker blocker(window[i]);
            window[i]->setValue(presets[i]);
        }
    } else if (!neural && windowSettingsSaved) {
        // The flag is cleared even when the boxes are missing, so a later neural switch stores
        // fresh values.
        if (haveWindow)
            for (std::size_t i = 0; i < window.size(); ++i) {
                const QSignalBlocker blocker(window[i]);
                window[i]->setValue(savedWindowSettings[i]);
            }
        windowSettingsSaved = false;
    }
    // The check has no form label, so setVisible alone hides it. It is unchecked silently for
    // neural models, and leaving the neural model does not check it again.
    if (nlcFilterCheck) {
        nlcFilterCheck->setVisible(!neural);
        if (neural) {
            const QSignalBlocker blocker(nlcFilterCheck);
            nlcFilterCheck->setChecked(false);
        }
    }
    updateCrackOptionsForMode(index);
}

void MainWidget::updateCrackOptionsForMode(int index) {
    if (!computationModeCombo || !twinningCheck)
        return;
    // The id comes from the item at the given index, not from the current item; an index with no
    // item gives an invalid QVariant, read as 0.
    const bool heaviside = hasHeavisideTerm(computationModeCombo->itemData(index, Qt::UserRole).toInt());
    setFormRowVisible(parametersGroup, twinningCheck, heaviside);
    {
        // Part of the mode change, which saves once after this; the Q4 rows
        // that the check's own body would hide are hidden below.
        const QSignalBlocker twinning(twinningCheck);
        const QSignalBlocker q4(q4ProjectionCheck);
        // Twinning survives only a change to another Heaviside mode. Q4 projection is cleared on
        // every change, and its check stays hidden afterwards, whether or not the new mode has a
        // Heaviside term.
        if (!heaviside)
            twinningCheck->setChecked(false);
        q4ProjectionCheck->setChecked(false);
    }
    // The toggled body that would hide the passes and threshold rows was blocked, so all three Q4
    // rows are hidden here explicitly.
    setFormRowVisible(parametersGroup, q4ProjectionCheck, false);
    setFormRowVisible(parametersGroup, q4PassesSpin, false);
    setFormRowVisible(parametersGroup, q4ThresholdSpin, false);
    setFormRowVisible(parametersGroup, maxJumpInitSpin, heaviside);
}

}  // namespace tavro::gui
