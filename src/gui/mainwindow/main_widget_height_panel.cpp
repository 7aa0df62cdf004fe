// The "HEIGHT MAPS" panel of the control column and the wiring of the height
// inputs and of the "3D Maps" page.
#include "gui/mainwindow/main_widget.h"

#include "gui/foundation/flow_layout.h"

#include "gui/foundation/contrast_histogram_widget.h"
#include "gui/foundation/theme.h"
#include "gui/mainwindow/result_page_parts.h"
#include "gui/mainwindow/tile_list_block.h"
#include "gui/style/switch_widget.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tavro::gui {

namespace {

// Builds a vertical layout installed on `owner`, with no margins and the given spacing, so each
// nested column adds no inset of its own inside the group box.
QVBoxLayout* zeroMarginColumn(QWidget* owner, int spacing) {
    auto* layout = new QVBoxLayout(owner);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Centred, info-box-styled placeholder that fills the deformed-file box while the list beside it
// is hidden.
QLabel* dropZoneLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(infoBoxLabelStyle());
    return label;
}

// The paging arrows start hidden; layoutHeightStateTabs shows them only when the state tabs are
// wider than the strip, and enables each only when tabs lie beyond its side.
QToolButton* stateTabArrow(Qt::ArrowType arrow, const QString& toolTip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setArrowType(arrow);
    button->setToolTip(toolTip);
    button->setAutoRaise(true);
    button->setFixedHeight(36);
    button->hide();
    return button;
}

}  // namespace

// Expects heightsPage to already hold a QVBoxLayout (the cast is unchecked) that ends in a
// stretch. Builds two bodies in one group: a single-image body (a segmented control over a
// two-page stack) and a mosaic body (a state tab strip over two tile blocks), with the mosaic body
// starting hidden. Signals are wired later by connectHeightMapControls.
void MainWidget::buildHeightMapPanel() {
    auto* pageLayout = static_cast<QVBoxLayout*>(heightsPage->layout());
    pageLayout->setAlignment(Qt::AlignTop);
    heightMapsGroup = new QGroupBox(QStringLiteral("HEIGHT MAPS"), heightsPage);
    heightMapsGroup->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* groupLayout = new QVBoxLayout(heightMapsGroup);
    groupLayout->setSpacing(8);

    // No text is set here; updateHeightModeHint fills it at the end of connectHeightMapControls.
    heightModeHintLabel = new QLabel(heightMapsGroup);
    heightModeHintLabel->setWordWrap(true);
    heightModeHintLabel->setStyleSheet(QStringLiteral("font-size: 10px; color: #9ca3af;"));
    groupLayout->addWidget(heightModeHintLabel);

    // Single-image body: one reference file and the deformed files.
    heightSingleContainer = new QWidget(heightMapsGroup);
    QVBoxLayout* singleLayout = zeroMarginColumn(heightSingleContainer, 8);
    auto* segmented = new QWidget(heightSingleContainer);
    auto* segmentedRow = new QHBoxLayout(segmented);
    segmentedRow->setContentsMargins(0, 0, 0, 0);
    segmentedRow->setSpacing(0);
    segmented->setStyleSheet(segmentedControlStyle());
    // The button ids 0 and 1 are also the stack page indices: the idClicked handler passes the id
    // straight to heightSingleStack->setCurrentIndex.
    heightSegmentGroup = new QButtonGroup(this);
    heightSegmentGroup->setExclusive(true);
    const QString segmentNames[2] = {QStringLiteral("Reference"), QStringLiteral("Deformed")};
    // The object names tell the two ends of the control apart for the style sheet set on
    // `segmented`.
    const QString segmentObjects[2] = {QStringLiteral("segmentedLeft"), QStringLiteral("segmentedRight")};
    for (int id = 0; id < 2; ++id) {
        auto* button = new QPushButton(segmentNames[id], segmented);
        button->setObjectName(segmentObjects[id]);
        button->setCheckable(true);
        button->setChecked(id == 0);
        heightSegmentGroup->addButton(button, id);
        segmentedRow->addWidget(button);
    }
    // Stretches on both sides keep the segmented control at its natural width, centred in the
    // column.
    auto* centring = new QHBoxLayout;
    centring->addStretch();
    centring->addWidget(segmented);
    centring->addStretch();
    singleLayout->addLayout(centring);
    heightSingleStack = new QStackedWidget(heightSingleContainer);

    auto* referencePage = new QWidget(heightSingleStack);
    // Both stack pages accept drops, so files can be dropped on whichever page is showing.
    referencePage->setAcceptDrops(true);
    QVBoxLayout* referenceLayout = zeroMarginColumn(referencePage, 4);
    heightRefFileEdit = new QLineEdit(referencePage);
    // Read-only: the reference path changes only through the + and - buttons or a drop, never by
    // typing.
    heightRefFileEdit->setReadOnly(true);
    heightRefFileEdit->setPlaceholderText(QStringLiteral("Drag and drop or select a file..."));
    // Only the + buttons are passed true; the remove, move and clear buttons are all passed false.
    heightRefAddButton = listButton(QStringLiteral("+"), QStringLiteral("Choose the reference image"),
                                    accentSmallButtonStyle(), true, referencePage);
    heightRefRemoveButton = listButton(QStringLiteral("-"), QStringLiteral("Remove the reference image"),
                                       secondaryButtonStyle(), false, referencePage);
    auto* referenceButtons = new QHBoxLayout;
    referenceButtons->setSpacing(4);
    referenceButtons->addWidget(heightRefAddButton);
    referenceButtons->addWidget(heightRefRemoveButton);
    referenceButtons->addStretch();
    referenceLayout->addWidget(heightRefFileEdit);
    referenceLayout->addLayout(referenceButtons);
    referenceLayout->addStretch();

    auto* deformedPage = new QWidget(heightSingleStack);
    deformedPage->setAcceptDrops(true);
    QVBoxLayout* deformedLayout = zeroMarginColumn(deformedPage, 4);
    auto* listBox = new QWidget(deformedPage);
    // The empty label and the list share this one 80-pixel box, so the buttons below do not move
    // when one replaces the other.
    listBox->setFixedHeight(80);
    QVBoxLayout* listBoxLayout = zeroMarginColumn(listBox, 0);
    heightDefEmptyLabel = dropZoneLabel(QStringLiteral("Drag and drop or add files..."), listBox);
    heightDefEmptyLabel->setFixedHeight(80);
    heightDefFileList = new QListWidget(listBox);
    heightDefFileList->setMinimumHeight(80);
    heightDefFileList->setMaximumHeight(120);
    // Several rows can be selected at once for "-", and a drag only reorders rows inside this
    // list; the rowsMoved connection keeps the file paths in step with that order.
    heightDefFileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    heightDefFileList->setAcceptDrops(true);
    heightDefFileList->setDragEnabled(true);
    heightDefFileList->setDragDropMode(QAbstractItemView::InternalMove);
    heightDefFileList->setDefaultDropAction(Qt::MoveAction);
    // Starts hidden, leaving the empty-box label on show until files are listed.
    heightDefFileList->hide();
    listBoxLayout->addWidget(heightDefEmptyLabel);
    listBoxLayout->addWidget(heightDefFileList);
    heightDefAddButton = listButton(QStringLiteral("+"), QStringLiteral("Add files"), accentSmallButtonStyle(), true,
                                    deformedPage);
    heightDefRemoveButton = listButton(QStringLiteral("-"), QStringLiteral("Remove selected files"),
                                       secondaryButtonStyle(), false, deformedPage);
    heightDefUpButton = listButton(QStringLiteral("\u2191"), QStringLiteral("Move selected file up"),
                                   secondaryButtonStyle(), false, deformedPage);
    heightDefDownButton = listButton(QStringLiteral("\u2193"), QStringLiteral("Move selected file down"),
                                     secondaryButtonStyle(), false, deformedPage);
    heightDefClearButton = listButton(QStringLiteral("Clear all"), QStringLiteral("Remove all files"),
                                      dangerTextButtonStyle(), false, deformedPage);
    // A flow layout wraps the five buttons onto further centred rows when the column is too narrow
    // for one row. It has no parent until addLayout below takes it.
    auto* deformedButtons = new FlowLayout(nullptr, FlowLayout::RowPlacement::Centre);
    for (QPushButton* button :
         {heightDefAddButton, heightDefRemoveButton, heightDefUpButton, heightDefDownButton, heightDefClearButton})
        deformedButtons->addWidget(button);
    // Initial text only; switching to the Deformed segment calls updateHeightFileCountLabel.
    heightFileCountLabel = new QLabel(QStringLiteral("No file"), deformedPage);
    deformedLayout->addWidget(listBox);
    deformedLayout->addLayout(deformedButtons);
    deformedLayout->addWidget(heightFileCountLabel);

    heightSingleStack->addWidget(referencePage);
    heightSingleStack->addWidget(deformedPage);
    // Page 0 matches the "Reference" segment, which is the one checked at start. The order of the
    // two addWidget calls fixes the indices 0 and 1.
    heightSingleStack->setCurrentIndex(0);
    singleLayout->addWidget(heightSingleStack);
    groupLayout->addWidget(heightSingleContainer);

    // Mosaic body: a state tab bar over the tile list of the chosen state.
    heightMosaicContainer = new QWidget(heightMapsGroup);
    QVBoxLayout* mosaicLayout = zeroMarginColumn(heightMosaicContainer, 8);
    heightTabStrip = new QWidget(heightMosaicContainer);
    auto* stripRow = new QHBoxLayout(heightTabStrip);
    stripRow->setContentsMargins(0, 0, 0, 0);
    stripRow->setSpacing(2);
    // Neither scroll bar is shown and the bar is not resized to fit the viewport. Paging is done
    // by setting the horizontal scroll value and capping this area's width in
    // layoutHeightStateTabs. The Ignored horizontal policy keeps the tab bar's width from widening
    // the column.
    heightTabScroll = new QScrollArea(heightTabStrip);
    heightTabScroll->setWidgetResizable(false);
    heightTabScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    heightTabScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    heightTabScroll->setFixedHeight(46);
    heightTabScroll->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    heightTabScroll->setStyleSheet(scrollAreaStyle());
    // Created without a parent; setWidget further down reparents it into the scroll area.
    auto* tabBar = new QWidget;
    auto* tabRow = new QHBoxLayout(tabBar);
    tabRow->setContentsMargins(0, 0, 0, 0);
    tabRow->setSpacing(4);
    // SetMinimumSize makes the bar at least as wide as all its tabs; layoutHeightStateTabs
    // compares that width with the strip's to decide whether to page.
    tabRow->setSizeConstraint(QLayout::SetMinimumSize);
    tabBar->setStyleSheet(tabButtonBarStyle(QStringLiteral("heightAddTabButton")));
    heightTabGroup = new QButtonGroup(this);
    heightTabGroup->setExclusive(true);
    // Starts with the reference tab (id 0) and one deformed tab (id 1). Only the deformed tabs go
    // into heightStateButtons, so that list never holds the reference tab.
    const QString tabNames[2] = {QStringLiteral("Reference"), QStringLiteral("Deformed 1")};
    for (int id = 0; id < 2; ++id) {
        auto* button = new QPushButton(tabNames[id], tabBar);
        button->setCheckable(true);
        button->setChecked(id == 0);
        button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        heightTabGroup->addButton(button, id);
        tabRow->addWidget(button);
        if (id > 0)
            heightStateButtons.append(button);
    }
    // "+ Add state" stands on a line of its own above the strip, as on the tiles' page: at the strip's end it was
    // paged out of sight as soon as the column was narrower than the tabs.
    auto* addRow = new QWidget(heightMosaicContainer);
    // The same tab-bar sheet is applied here, keyed on the add button's object name set below, so
    // the button keeps the look it has on the tab bar.
    addRow->setStyleSheet(tabButtonBarStyle(QStringLiteral("heightAddTabButton")));
    auto* addRowLayout = new QHBoxLayout(addRow);
    addRowLayout->setContentsMargins(0, 0, 0, 0);
    // The leading stretch pushes "+ Add state" to the right edge of its line.
    addRowLayout->addStretch();
    heightAddStateButton = new QPushButton(QStringLiteral("+ Add state"), addRow);
    heightAddStateButton->setObjectName(QStringLiteral("heightAddTabButton"));
    heightAddStateButton->setToolTip(QStringLiteral("Add a deformed state"));
    addRowLayout->addWidget(heightAddStateButton);
    mosaicLayout->addWidget(addRow);
    // Kept so that layoutHeightStateTabs can enumerate the tabs in row order.
    heightTabRowLayout = tabRow;
    heightTabScroll->setWidget(tabBar);
    heightTabPrevButton = stateTabArrow(Qt::LeftArrow, QStringLiteral("Previous states"), heightTabStrip);
    heightTabNextButton = stateTabArrow(Qt::RightArrow, QStringLiteral("Next states"), heightTabStrip);
    // The scroll area takes the free width. When layoutHeightStateTabs caps its width to whole
    // tabs, the stretch after it takes up the rest, so the arrows stay at the right end.
    stripRow->addWidget(heightTabScroll, 1);
    stripRow->addStretch(0);
    stripRow->addWidget(heightTabPrevButton);
    stripRow->addWidget(heightTabNextButton);
    mosaicLayout->addWidget(heightTabStrip);
    // One look is shared by the reference and deformed tile blocks.
    const TileListLook look{80, QStringLiteral("Delete all tiles"), true, QStringLiteral("No tiles")};
    heightRefTiles = makeTileListBlock(heightMosaicContainer, look);
    heightDefTiles = makeTileListBlock(heightMosaicContainer, look);
    // Only the reference block shows at first, matching the reference tab, which starts checked.
    heightDefTiles.page->hide();
    mosaicLayout->addWidget(heightRefTiles.page);
    mosaicLayout->addWidget(heightDefTiles.page);
    // Placed inside the deformed block's page, so it shows only when that block does.
    heightDeleteStateButton = new QPushButton(QStringLiteral("Delete state"), heightDefTiles.page);
    heightDeleteStateButton->setToolTip(QStringLiteral("Delete this deformed state"));
    heightDeleteStateButton->setStyleSheet(dangerTextButtonStyle());
    heightDefTiles.page->layout()->addWidget(heightDeleteStateButton);
    heightSummaryLabel = new QLabel(heightMosaicContainer);
    heightSummaryLabel->setAlignment(Qt::AlignCenter);
    heightSummaryLabel->setStyleSheet(hintLabelStyle());
    mosaicLayout->addWidget(heightSummaryLabel);
    heightAssembleButton = new QPushButton(QStringLiteral("Assemble height maps"), heightMosaicContainer);
    heightAssembleButton->setToolTip(
        QStringLiteral("Assemble the reference height tiles and those of the current deformed state at the "
                       "positions of the intensity mosaics"));
    // Starts disabled; nothing in this file enables it.
    heightAssembleButton->setEnabled(false);
    mosaicLayout->addWidget(heightAssembleButton);
    // The mosaic body starts hidden, so the single-image body is what shows first.
    heightMosaicContainer->hide();
    groupLayout->addWidget(heightMosaicContainer);

    // Its parent is the page, not the group, so it stays outside the single-image and mosaic
    // bodies.
    heightSaveFullImageCheck = new QCheckBox(QStringLiteral("Save full image (with NaN)"), heightsPage);
    heightSaveFullImageCheck->setToolTip(QStringLiteral(
        "If checked, saves the full image with computed zone at correct coordinates.\nNon-computed zones are filled "
        "with NaN.\nIf unchecked, saves only the computed zone (ROI)."));
    // The frame already put the page's closing stretch in.
    pageLayout->insertWidget(0, heightMapsGroup);
    // Index 1 keeps the check box directly under the group and above the page's closing stretch.
    pageLayout->insertWidget(1, heightSaveFullImageCheck);
}

// A column too narrow for every state tab shows whole tabs only and pages
// through the others with the arrows: a cut label could be any state's.
void MainWidget::layoutHeightStateTabs() {
    // Does nothing until every part of the strip has been built.
    if (!heightTabStrip || !heightTabScroll || !heightTabRowLayout || !heightTabPrevButton || !heightTabNextButton)
        return;
    // Collects only the shown tabs, in row order. heightTabFirstShown and every index below refer
    // to this list, not to the layout.
    QList<const QWidget*> tabs;
    for (int i = 0; i < heightTabRowLayout->count(); ++i)
        if (const QWidget* tab = heightTabRowLayout->itemAt(i)->widget(); tab && !tab->isHidden())
            tabs << tab;
    // The scroll area's frame counts on both sides.
    const int frame = 2 * heightTabScroll->frameWidth();
    QScrollBar* scroll = heightTabScroll->horizontalScrollBar();
    // Paging is needed when the bar plus the frame is wider than the whole strip. For example, a
    // 420-pixel bar with a 2-pixel frame in a 400-pixel strip gives 422 > 400, so the strip is
    // paged.
    const bool paged = !tabs.isEmpty() && heightTabScroll->widget()->width() + frame > heightTabStrip->width();
    heightTabPrevButton->setVisible(paged);
    heightTabNextButton->setVisible(paged);
    // Everything fits: the strip is reset to its first tab, with no width cap, so it will not open
    // mid-way the next time it overflows.
    if (!paged) {
        heightTabFirstShown = 0;
        heightTabScroll->setMaximumWidth(QWIDGETSIZE_MAX);
        scroll->setValue(0);
        return;
    }
    // The max with 0 keeps a negative spacing from widening the room.
    const int spacing = std::max(heightTabStrip->layout()->spacing(), 0);
    // The width left for whole tabs. For example, a 400-pixel strip with a 2-pixel frame, two
    // 24-pixel arrows and 2-pixel spacing gives 400 - 2 - 48 - 4 = 346.
    const int room = heightTabStrip->width() - frame - heightTabPrevButton->sizeHint().width() -
                     heightTabNextButton->sizeHint().width() - 2 * spacing;
    // Starting from tab `first`, extends the run while the next tab's right edge, measured from
    // first's left edge, stays under room. It always returns at least `first`, even when that one
    // tab is wider than room. For example, with 80-pixel tabs every 84 pixels and room 346, the
    // right edges are 79, 163, 247, 331 and 415, so the run starting at 0 ends at index 3.
    const auto lastWhole = [&](int first) {
        int last = first;
        while (last + 1 < tabs.size() && tabs[last + 1]->geometry().right() - tabs[first]->x() < room)
            ++last;
        return last;
    };
    // The stored start is clamped because the arrows step it without bounds and tabs may have been
    // removed. The list is not empty, since `paged` requires tabs.
    int first = std::clamp(heightTabFirstShown, 0, static_cast<int>(tabs.size()) - 1);
    // The index is -1 when no tab is checked or the checked tab is hidden.
    const int checked = heightTabGroup ? static_cast<int>(tabs.indexOf(heightTabGroup->checkedButton())) : -1;
    // When following the checked tab, the start moves back to it if it lies to the left, or
    // forward one tab at a time until the run of whole tabs reaches it.
    if (heightTabsFollowChecked && checked >= 0) {
        first = std::min(first, checked);
        while (first < checked && lastWhole(first) < checked)
            ++first;
    }
    // No blank room after the last tab while earlier ones are hidden.
    while (first > 0 && lastWhole(first - 1) == tabs.size() - 1)
        --first;
    // The tab at the cap's right edge: no tab after it is partly shown.
    const int last = lastWhole(first);
    heightTabFirstShown = first;
    // The cap spans exactly the whole tabs from first to last, so the next tab is clipped entirely
    // rather than cut. In the example, 331 + 1 - 0 + 2 = 334 pixels.
    heightTabScroll->setMaximumWidth(tabs[last]->geometry().right() + 1 - tabs[first]->x() + frame);
    // Scrolls so that the first whole tab sits at the viewport's left edge.
    scroll->setValue(tabs[first]->x());
    heightTabPrevButton->setEnabled(first > 0);
    heightTabNextButton->setEnabled(last + 1 < tabs.size());
}

// The check box decides whether updateHeightPreview samples the map onto the displacement grid or
// draws it whole. So the computed maps are marked stale, the setting is saved, and the map is
// redrawn with a refit and a fresh histogram.
void MainWidget::onHeightSaveFullImageToggled() {
    outOfPlaneStale = true;
    autosaveParameters();
    updateHeightPreview(true, true);
    updateHeightTilesControls();
}

// Connects to widgets that are not checked for null here (the tab groups, sliders, heightView and
// the buttons), so it must run after buildHeightMapPanel and after the result page is built. Only
// the histogram and its log, crop and reset controls are optional.
void MainWidget::connectHeightMapControls() {
    // idClicked fires only on a user click. The buttonToggled connection below also catches checks
    // made from code, so the strip follows the checked tab whichever way it changes.
    connect(heightTabGroup, &QButtonGroup::idClicked, this, [this](int id) { onHeightTabChanged(id); });
    connect(heightTabGroup, &QButtonGroup::buttonToggled, this, [this](QAbstractButton*, bool on) {
        // The button that loses its check also emits; only the newly checked one relays out the
        // strip.
        if (!on)
            return;
        heightTabsFollowChecked = true;
        layoutHeightStateTabs();
    });
    // A page step moves the start by one tab and stops following the checked tab, so it can scroll
    // out of view; layoutHeightStateTabs clamps the start.
    const auto page = [this](int step) {
        heightTabFirstShown += step;
        heightTabsFollowChecked = false;
        layoutHeightStateTabs();
    };
    connect(heightTabPrevButton, &QToolButton::clicked, this, [page] { page(-1); });
    connect(heightTabNextButton, &QToolButton::clicked, this, [page] { page(1); });
    connect(heightAssembleButton, &QPushButton::clicked, this, [this] { onAssembleHeights(); });
    connect(heightAddStateButton, &QPushButton::clicked, this, [this] { onAddHeightDefState(); });
    connect(heightDeleteStateButton, &QPushButton::clicked, this, [this] { onDeleteHeightDefState(); });
    connect(heightRefTiles.addButton, &QPushButton::clicked, this, [this] { onAddHeightRefTiles(); });
    connect(heightRefTiles.removeButton, &QPushButton::clicked, this, [this] { onRemoveHeightRefTiles(); });
    connect(heightRefTiles.upButton, &QPushButton::clicked, this, [this] { onMoveUpHeightRefTile(); });
    connect(heightRefTiles.downButton, &QPushButton::clicked, this, [this] { onMoveDownHeightRefTile(); });
    connect(heightRefTiles.clearButton, &QPushButton::clicked, this, [this] { onClearHeightRefTiles(); });
    connect(heightRefTiles.list, &QListWidget::itemSelectionChanged, this, [this] {
        updateHeightTilesControls();
        const QList<QListWidgetItem*> selected = heightRefTiles.list->selectedItems();
        // With no selection or several rows selected there is no preview. The row indexes
        // referenceHeightPaths, and the bound check covers a list and path vector out of step.
        const int row = selected.size() == 1 ? heightRefTiles.list->row(selected.front()) : -1;
        if (row >= 0 && row < referenceHeightPaths.size())
            showReferenceHeightPreview(referenceHeightPaths[row]);
    });
    connect(heightDefTiles.addButton, &QPushButton::clicked, this, [this] { onAddHeightDefTiles(); });
    connect(heightDefTiles.removeButton, &QPushButton::clicked, this, [this] { onRemoveHeightDefTiles(); });
    connect(heightDefTiles.upButton, &QPushButton::clicked, this, [this] { onMoveUpHeightDefTile(); });
    connect(heightDefTiles.downButton, &QPushButton::clicked, this, [this] { onMoveDownHeightDefTile(); });
    connect(heightDefTiles.clearButton, &QPushButton::clicked, this, [this] { onClearHeightDefTiles(); });
    // Selecting deformed tiles only refreshes the buttons; no map is previewed.
    connect(heightDefTiles.list, &QListWidget::itemSelectionChanged, this, [this] { updateHeightTilesControls(); });
    connect(heightSegmentGroup, &QButtonGroup::idClicked, this, [this](int id) {
        // The segment id equals the stack index. The count label is refreshed on entering the
        // Deformed page, whose list may have changed meanwhile.
        heightSingleStack->setCurrentIndex(id);
        if (id == 1)
            updateHeightFileCountLabel();
    });
    connect(heightRefAddButton, &QPushButton::clicked, this, [this] { onAddHeightRefTiles(); });
    // With a single reference file, "-" clears it through the same handler as the mosaic's "Clear
    // all".
    connect(heightRefRemoveButton, &QPushButton::clicked, this, [this] { onClearHeightRefTiles(); });
    connect(heightDefAddButton, &QPushButton::clicked, this, [this] { onAddHeightDefTiles(); });
    // Adding shares the mosaic handler, but remove, move and clear use the flat-list handlers,
    // which work on the rows of heightDefFileList.
    connect(heightDefRemoveButton, &QPushButton::clicked, this, [this] { onRemoveHeightClassicDefTiles(); });
    connect(heightDefUpButton, &QPushButton::clicked, this, [this] { moveHeightClassicRow(-1); });
    connect(heightDefDownButton, &QPushButton::clicked, this, [this] { moveHeightClassicRow(1); });
    connect(heightDefClearButton, &QPushButton::clicked, this, [this] { onClearHeightClassicDefTiles(); });
    connect(heightDefFileList, &QListWidget::itemSelectionChanged, this, [this] { onHeightListSelectionChanged(); });
    // Both signals go to one handler, so a change of the current row without a change of selection
    // also refreshes the controls.
    connect(heightDefFileList, &QListWidget::currentRowChanged, this, [this] { onHeightListSelectionChanged(); });
    // A drag inside the list moves rows; the files behind them must follow, or "-" removes another file.
    connect(heightDefFileList->model(), &QAbstractItemModel::rowsMoved, this,
            [this](const QModelIndex&, int first, int last, const QModelIndex&, int destination) {
                // The paths are reordered first; the pair labels and the selection-driven controls
                // are then refreshed from the new order.
                onHeightClassicRowsMoved(first, last, destination);
                labelHeightPairings();
                onHeightListSelectionChanged();
            });
    connect(computeOutOfPlaneButton, &QPushButton::clicked, this, [this] { onComputeOutOfPlane(); });
    connect(heightSaveFullImageCheck, &QCheckBox::toggled, this, [this] { onHeightSaveFullImageToggled(); });

    // The one connection of the height state slider; the result-page block leaves it alone.
    connect(heightSlider, &QSlider::valueChanged, this, [this](int value) { onHeightSliderChanged(value); });
    // Slider moves and the arrows feed one handler. The arrows pass the current index ±1, and
    // onHeightTileSliderChanged ignores values out of range, the current index, and any call
    // outside batch navigation.
    connect(heightTileNavigator.slider, &QSlider::valueChanged, this,
            [this](int value) { onHeightTileSliderChanged(value); });
    connect(heightTileNavigator.prevButton, &QPushButton::clicked, this,
            [this] { onHeightTileSliderChanged(currentHeightTileIndex - 1); });
    connect(heightTileNavigator.nextButton, &QPushButton::clicked, this,
            [this] { onHeightTileSliderChanged(currentHeightTileIndex + 1); });
    connect(heightPrevButton, &QPushButton::clicked, this, [this] {
        // Only a value that steppedSliderValue returns is applied; setValue then emits
        // valueChanged, which loads through onHeightSliderChanged.
        if (const auto next = steppedSliderValue(heightSlider->value(), 0, heightSlider->maximum(), -1))
            heightSlider->setValue(*next);
    });
    connect(heightNextButton, &QPushButton::clicked, this, [this] {
        if (const auto next = steppedSliderValue(heightSlider->value(), 0, heightSlider->maximum(), 1))
            heightSlider->setValue(*next);
    });
    connect(heightView, &ImageViewWidget::hoverValueChanged, this,
            [this](const QString& value, bool hasValue) { updateHeightHoverText(value, hasValue); });
    connect(heightMarkersButton, &QToolButton::toggled, this, [this](bool on) {
        if (!heightView)
            return;
        // One toggle turns marker drawing and profile mode on or off together.
        heightView->setMarkersEnabled(on);
        heightView->setProfileMode(on);
    });
    connect(heightFitButton, &QToolButton::clicked, this, [this] {
        if (heightView)
            heightView->fitToWindow();
    });
    connect(heightOneToOneButton, &QToolButton::clicked, this, [this] {
        if (heightView)
            heightView->resetToOneToOne();
    });
    connect(heightView, &ImageViewWidget::viewModeChanged, this, [this](bool isFitted, bool isOneToOne) {
        // The fit and 1:1 buttons mirror the view's own mode rather than only their last click.
        heightFitButton->setChecked(isFitted);
        heightOneToOneButton->setChecked(isOneToOne);
    });
    // Both live edits and the end of an edit go to setHeightDisplayRange as a hand-set range. That
    // stores it in the shown map's cache entry and range list and saves the change.
    if (heightHistogram) {
        connect(heightHistogram, &ContrastHistogramWidget::rangeChanged, this,
                [this](float minValue, float maxValue) { onHeightHistogramRangeEdited(minValue, maxValue); });
        connect(heightHistogram, &ContrastHistogramWidget::rangeChangeFinished, this,
                [this](float minValue, float maxValue) { onHeightHistogramRangeEdited(minValue, maxValue); });
    }
    // Returns to the automatic range of the shown map and clears its hand-set flag.
    connect(heightAutoButton, &QToolButton::clicked, this, [this] { onHeightAutoScale(); });
    // The log switch and the crop and reset buttons are optional, and each handler checks the
    // histogram again before using it.
    if (heightLogSwitch)
        connect(heightLogSwitch, &Switch::toggled, this, [this](bool on) {
            if (heightHistogram)
                heightHistogram->setShowLogHistogram(on);
        });
    if (heightCropButton)
        connect(heightCropButton, &QToolButton::clicked, this, [this] {
            if (heightHistogram)
                heightHistogram->zoomToSelection();
        });
    if (heightResetButton)
        connect(heightResetButton, &QToolButton::clicked, this, [this] {
            if (heightHistogram)
                heightHistogram->resetZoom();
        });

    // Starts with an empty hover read-out and the hint for the current mode.
    updateHeightHoverText(QString(), false);
    updateHeightModeHint();
}

}  // namespace tavro::gui
