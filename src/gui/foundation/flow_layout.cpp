/*
 * Wraps the shown items into lines: each line takes items while their widths and the gaps between
 * them fit the width, then starts the next. arrange serves both measuring (heightForWidth, with
 * apply false) and placing (setGeometry), so the height reported is the height the placement uses.
 * Items whose isEmpty is true are skipped everywhere. The layout owns its items and deletes them
 * when it is destroyed.
 */
#include "gui/foundation/flow_layout.h"

#include <QWidget>

#include <algorithm>

namespace tavro::gui {

FlowLayout::FlowLayout(QWidget* parent, RowPlacement placement, int spacing) : QLayout(parent), placement_(placement) {
    setContentsMargins(0, 0, 0, 0);
    setSpacing(spacing);
}

FlowLayout::~FlowLayout() {
    // takeAt removes the first item until the list is empty and returns null, which ends the loop.
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

int FlowLayout::count() const { return static_cast<int>(items_.size()); }

QLayoutItem* FlowLayout::itemAt(int index) const { return index >= 0 && index < items_.size() ? items_[index] : nullptr; }

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

// The layout grows in neither direction; its height comes from heightForWidth.
Qt::Orientations FlowLayout::expandingDirections() const { return {}; }

bool FlowLayout::hasHeightForWidth() const { return true; }

// A zero-height rect with apply false measures only; no item is moved.
int FlowLayout::heightForWidth(int width) const { return arrange(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
    // The widest item alone on its line; the height is heightForWidth's to tell.
    QSize size;
    for (const QLayoutItem* item : items_)
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

QSize FlowLayout::sizeHint() const {
    int width = 0;
    int height = 0;
    int shown = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        // All shown items on one line: three items 50 wide with spacing 4 give 50 + 4 + 50 + 4 +
        // 50 = 158.
        width += hint.width() + (shown++ > 0 ? spacing() : 0);
        height = std::max(height, hint.height());
    }
    const QMargins margins = contentsMargins();
    return {width + margins.left() + margins.right(), height + margins.top() + margins.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    // A negative spacing counts as no gap.
    const int gap = std::max(spacing(), 0);
    QList<QLayoutItem*> shown;
    for (QLayoutItem* item : items_)
        if (!item->isEmpty())
            shown.append(item);
    // An item wider than the line takes the line alone, at the line's width.
    const auto widthOf = [&area](const QLayoutItem* item) {
        return std::max(std::min(item->sizeHint().width(), area.width()), item->minimumSize().width());
    };
    int y = area.top();
    qsizetype first = 0;
    while (first < shown.size()) {
        qsizetype end = first;
        int used = 0;
        int lineHeight = 0;
        while (end < shown.size()) {
            const int next = used + (end > first ? gap : 0) + widthOf(shown[end]);
            // A line's first item is always taken, even when too wide, so each pass advances.
            if (end > first && next > area.width())
                break;
            used = next;
            lineHeight = std::max(lineHeight, shown[end]->sizeHint().height());
            ++end;
        }
        if (apply) {
            const int spare = std::max(area.width() - used, 0);
            // With 40 px to spare, Centre starts the line at 20.
            int x = area.left() + (placement_ == RowPlacement::Centre ? spare / 2 : 0);
            const bool fill = placement_ == RowPlacement::Fill;
            const auto count = static_cast<int>(end - first);
            for (qsizetype i = first; i < end; ++i) {
                // Only the row's last item moves, and only when other items share its line.
                if (placement_ == RowPlacement::LastToRight && i == shown.size() - 1 && i > first)
                    x += spare;
                // The first items of a filled line take the remainder of the share, one pixel each.
                const int share = fill ? spare / count + (static_cast<int>(i - first) < spare % count ? 1 : 0) : 0;
                // In Fill with 7 px spare among 3 items the shares are 3, 2 and 2.
                const int width = std::min(widthOf(shown[i]) + share, area.width());
                const int height = shown[i]->sizeHint().height();
                shown[i]->setGeometry(QRect(x, y + (fill ? 0 : (lineHeight - height) / 2), width, height));
                x += width + gap;
            }
        }
        // The gap goes between lines, not after the last one.
        y += lineHeight + (end < shown.size() ? gap : 0);
        first = end;
    }
    // With no shown items the height is the top and bottom margins alone.
    return y - area.top() + contentsMargins().top() + contentsMargins().bottom();
}

}  // namespace tavro::gui
