/*
 * Pure helpers for panel widgets. They make a window size odd, build the GPU choice list, track a
 * row index through removals and moves, and work out which list buttons are enabled.
 */
#include "gui/mainwindow/panel_rules.h"

namespace tavro::gui {

int oddWindowSize(int value, int maximum) {
    if (value % 2 != 0)
        return value;
    // An even value goes up by one unless that passes the maximum: 8 with maximum 9 gives 9, and
    // 10 with maximum 10 gives 9.
    return value + 1 > maximum ? value - 1 : value + 1;
}

GpuChoices gpuChoices(const std::vector<GpuInfo>& devices) {
    GpuChoices choices;
    if (devices.empty()) {
        choices.items.push_back({QStringLiteral("No GPU detected"), kNoGpuChoice});
        return choices;
    }
    choices.usable = true;
    if (devices.size() >= 2)
        choices.items.push_back(
            {QStringLiteral("All GPUs (%1 devices)").arg(static_cast<qulonglong>(devices.size())), kAllGpusChoice});
    for (const GpuInfo& device : devices)
        choices.items.push_back({QStringLiteral("%1 (%2 MB)")
                                     .arg(QString::fromStdString(device.name))
                                     .arg(static_cast<qulonglong>(device.totalMB)),
                                 device.deviceId});
    // With two or more devices, index 0 is "All GPUs", so 1 selects the first device.
    choices.current = devices.size() >= 2 ? 1 : 0;
    return choices;
}

// Each removed row below index shifts it down by one; removing index itself gives -1. For example,
// index 5 with {7, 3, 1} removed gives 3.
int indexAfterRemoval(int index, const std::vector<int>& removedDescending) {
    int shifted = index;
    for (int removed : removedDescending) {
        if (index == removed)
            return -1;
        if (index > removed)
            --shifted;
    }
    return shifted;
}

// The destination counts rows before the move and the block lands before it, so a destination from
// first to last + 1 changes nothing. For example, moving rows 2–3 to 6 sends 2 to 4 and 4 to 2.
int rowAfterMove(int index, int first, int last, int destination) {
    if (destination >= first && destination <= last + 1)
        return index;
    const int moved = last - first + 1;
    if (index >= first && index <= last)
        return destination > last ? index + destination - last - 1 : destination + index - first;
    if (destination > last && index > last && index < destination)
        return index - moved;
    if (destination < first && index >= destination && index < first)
        return index + moved;
    return index;
}

}  // namespace tavro::gui

namespace tavro::gui {

// The flags follow ListButtonStates' member order. Up and down also need a valid current row, plus
// a selection when moveNeedsSelection is set.
ListButtonStates listButtonStates(int count, int currentRow, bool hasSelection, bool moveNeedsSelection) {
    const bool current = currentRow >= 0 && currentRow < count && (hasSelection || !moveNeedsSelection);
    return {hasSelection && count > 0, current && currentRow >= 1, current && currentRow < count - 1, count > 0};
}

}  // namespace tavro::gui
