// The GPU group of the displacement page and the GRADIENT COMPUTATION and
// STRAIN CRITERIA groups of the strain page.
#include "gui/mainwindow/main_widget.h"

#include "core/gpu_discovery.h"
#include "gui/foundation/flow_layout.h"
#include "gui/foundation/kernel_preview_widget.h"
#include "gui/foundation/long_name_combo_box.h"
#include "gui/foundation/message_boxes.h"
#include "gui/foundation/theme.h"
#include "gui/mainwindow/panel_rules.h"
#include "gui/mainwindow/panel_wiring.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tavro::gui {

void MainWidget::buildGpuPanel() {
    gpuGroup = new QGroupBox(QStringLiteral("GPU"), this);
    gpuGroup->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* form = new QFormLayout(gpuGroup);
    form->setContentsMargins(12, 12, 12, 8);
    form->setSpacing(4);
    // A device name is long: the box takes the row's whole width under its label.
    form->setRowWrapPolicy(QFormLayout::WrapAllRows);
    gpuDeviceCombo = new LongNameComboBox(this);
    gpuDeviceCombo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A long device name must not widen the control column.
    gpuDeviceCombo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    gpuDeviceCombo->setMinimumContentsLength(16);
    form->addRow(QStringLiteral("Device"), gpuDeviceCombo);

    // The device list comes from enumeration, and gpuChoices gives each entry's text, its id data
    // and the entry to select first.
    const GpuChoices choices = gpuChoices(enumerateGpus());
    for (const GpuChoice& choice : choices.items)
        gpuDeviceCombo->addItem(choice.text, choice.data);
    gpuDeviceCombo->setCurrentIndex(choices.current);
    // When no device is usable, the box is disabled. The CUDA check's message becomes its tooltip
    // and a deferred dialog, but only if that message is not empty.
    if (!choices.usable) {
        gpuDeviceCombo->setEnabled(false);
        const QString message = QString::fromStdString(checkCudaAvailability());
        if (!message.isEmpty()) {
            gpuDeviceCombo->setToolTip(message);
            // The box waits for the event loop, so it appears over the shown window.
            QTimer::singleShot(0, this, [this, message] { showGpuUnavailableMessage(message); });
        }
    }
    // Connected after the list is filled: building it selects no device.
    connect(gpuDeviceCombo, &QComboBox::currentIndexChanged, this, [this](int index) { applyGpuSelection(index); });
    // The inputs page's layout is taken to be a vertical box. The group gets no stretch, so it
    // keeps its fixed height.
    static_cast<QVBoxLayout*>(inputsPage->layout())->addWidget(gpuGroup, 0);
}

void MainWidget::applyGpuSelection(int index) {
    if (index < 0 || !gpuDeviceCombo)
        return;
    // The device id is kept in the item's user data.
    const int id = gpuDeviceCombo->itemData(index, Qt::UserRole).toInt();
    // A negative id selects no device.
    if (id < 0)
        return;
    std::string error;
    // A failed selection is only reported; the box keeps the entry the user chose.
    if (!selectCudaDevice(id, error))
        showMessage(this, QStringLiteral("GPU selection failed"), QString::fromStdString(error));
}

void MainWidget::buildStrainPanels() {
    auto* pageLayout = static_cast<QVBoxLayout*>(strainsPage->layout());
    // The page already ends with its stretch; the groups go above it.
    const int stretchAt = pageLayout->count() - 1;

    gradientGroup = new QGroupBox(QStringLiteral("GRADIENT COMPUTATION"), strainsPage);
    gradientGroup->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* gradientLayout = new QVBoxLayout(gradientGroup);
    gradientLayout->setSpacing(6);
    kernelListsWidget = new QWidget(this);
    kernelListsWidget->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // Side by side where the column has room for both, else one under the other.
    auto* columns = new FlowLayout(kernelListsWidget, FlowLayout::RowPlacement::Fill, 12);
    // Builds a titled column holding a rows container and a "+ New" button. It hands both back
    // through the reference parameters so the member pointers are set for later use.
    const auto makeColumn = [this, columns](const char* text, QWidget*& rows, QPushButton*& addButton) {
        auto* column = new QWidget(this);
        auto* columnLayout = new QVBoxLayout(column);
        columnLayout->setContentsMargins(0, 0, 0, 0);
        columnLayout->setSpacing(2);
        auto* title = new QLabel(QString::fromUtf8(text), this);
        title->setAlignment(Qt::AlignCenter);
        title->setStyleSheet(QStringLiteral("font-weight: bold; font-size: 11px;"));
        rows = new QWidget(this);
        rows->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        auto* rowsLayout = new QVBoxLayout(rows);
        rowsLayout->setContentsMargins(0, 0, 0, 0);
        rowsLayout->setSpacing(2);
        addButton = new QPushButton(QStringLiteral("+ New"), this);
        addButton->setStyleSheet(smallOutlineButtonStyle());
        columnLayout->addWidget(title);
        columnLayout->addSpacing(4);
        columnLayout->addWidget(rows);
        columnLayout->addWidget(addButton);
        columnLayout->addStretch();
        columns->addWidget(column);
    };
    makeColumn("Derivative kernel", derivativeKernelRows, addDerivativeKernelButton);
    makeColumn("Smoothing kernel", smoothingKernelRows, addSmoothingKernelButton);
    // Exclusive groups let one derivative and one smoothing kernel be checked at a time.
    derivativeKernelGroup = new QButtonGroup(this);
    derivativeKernelGroup->setExclusive(true);
    smoothingKernelGroup = new QButtonGroup(this);
    smoothingKernelGroup->setExclusive(true);
    gradientLayout->addWidget(kernelListsWidget);

    auto* formula = new QLabel(
        QStringLiteral("<span style='color: %1; font-size: 10px;'>").arg(QStringLiteral("#9ca3af")) +
            QStringLiteral("2D Kernel = Smoothing <span style='font-family: Segoe UI Symbol, DejaVu Sans, sans-serif; "
                           "font-size: 14px;'>\u2297</span> Derivative</span>"),
        this);
    formula->setTextFormat(Qt::RichText);
    formula->setAlignment(Qt::AlignCenter);
    gradientLayout->addWidget(formula);
    kernelPreviewLabel = new QLabel(QStringLiteral("Kernel preview \u2202/\u2202x"), this);
    kernelPreviewLabel->setAlignment(Qt::AlignCenter);
    kernelPreviewLabel->setStyleSheet(QStringLiteral("color: %1; font-size: 10px;").arg(QStringLiteral("#8b93ab")));
    gradientLayout->addWidget(kernelPreviewLabel);
    kernelPreview = new KernelPreviewWidget(this);
    gradientLayout->addWidget(kernelPreview);
    // The gradient group goes at the stretch's index and the criteria group one place after it.
    // Both end up above the stretch, in that order.
    pageLayout->insertWidget(stretchAt, gradientGroup);

    strainCriteriaGroup = new QGroupBox(QStringLiteral("STRAIN CRITERIA"), strainsPage);
    strainCriteriaGroup->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    auto* criteriaLayout = new QVBoxLayout(strainCriteriaGroup);
    criteriaLayout->setSpacing(4);
    criteriaRowsLayout = new QVBoxLayout;
    criteriaRowsLayout->setSpacing(2);
    criteriaLayout->addLayout(criteriaRowsLayout);
    newCriterionButton = new QPushButton(QStringLiteral("+ New criterion"), this);
    newCriterionButton->setStyleSheet(outlineListButtonStyle());
    criteriaLayout->addWidget(newCriterionButton);
    pageLayout->insertWidget(stretchAt + 1, strainCriteriaGroup);

    // Called only once the kernel rows, button groups and criteria layout exist.
    loadUserDefaults();
    initKernels();
    initCriteria();
    // Created disabled and hidden, and added to no layout here, yet still connected below.
    computeCriteriaButton = new QPushButton(QStringLiteral("Compute"), this);
    computeCriteriaButton->setEnabled(false);
    computeCriteriaButton->hide();

    connect(addDerivativeKernelButton, &QPushButton::clicked, this, [this] { TAVRO_REACH(onAddDerivativeKernel()); });
    connect(addSmoothingKernelButton, &QPushButton::clicked, this, [this] { TAVRO_REACH(onAddSmoothingKernel()); });
    // idToggled fires for the button that is unchecked as well as for the one that is checked.
    // onKernelToggled keeps only the checked one.
    connect(derivativeKernelGroup, &QButtonGroup::idToggled, this,
            [this](int id, bool checked) { onKernelToggled(true, id, checked); });
    connect(smoothingKernelGroup, &QButtonGroup::idToggled, this,
            [this](int id, bool checked) { onKernelToggled(false, id, checked); });
    connect(newCriterionButton, &QPushButton::clicked, this, [this] { TAVRO_REACH(onNewCriterion()); });
    connect(computeCriteriaButton, &QPushButton::clicked, this, [this] { TAVRO_REACH(onComputeStrainFields()); });
}

void MainWidget::onKernelToggled(bool derivative, int id, bool checked) {
    // The unchecking half of a radio switch is ignored: one change applies once.
    const std::size_t count = derivative ? derivativeKernels.size() : smoothingKernels.size();
    // An id outside the current kernel list is ignored, as is the unchecking signal.
    if (!checked || id < 0 || static_cast<std::size_t>(id) >= count)
        return;
    (derivative ? selectedDerivativeKernel : selectedSmoothingKernel) = id;
    TAVRO_REACH(applySelectedKernels());
    // Saved at once, as every other setting: the choice would otherwise reach the file only with the next change,
    // and an unrelated edit of the kernel list would save it then.
    saveParametersToProject();
}

}  // namespace tavro::gui
