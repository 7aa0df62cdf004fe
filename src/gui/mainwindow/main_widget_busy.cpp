// Busy state of the window while background tasks or a correlation run.
#include "gui/mainwindow/main_widget.h"

#include "gui/mainwindow/run_async.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>

#include "gui/style/switch_widget.h"

namespace tavro::gui {

namespace {

// Sees every dialog of the window as it opens: one centred on the window
// could sit on the action bar while a run shows its Stop button there.
class StopKeeper : public QObject {
public:
    explicit StopKeeper(MainWidget* window) : QObject(window), window_(window) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Show && watched->isWidgetType()) {
            auto* dialog = qobject_cast<QDialog*>(watched);
            if (dialog && dialog->parentWidget() && dialog->parentWidget()->window() == window_) {
                // Queued: the box takes its final size and place in its own show event, after this one.
                QTimer::singleShot(0, dialog, [window = QPointer<MainWidget>(window_), box = QPointer<QDialog>(dialog)] {
                    if (window && box)
                        window->keepStopUncovered(box);
                });
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    MainWidget* window_;
};

}  // namespace

void MainWidget::watchBoxesOverStop() {
    if (QCoreApplication* application = QCoreApplication::instance())
        application->installEventFilter(new StopKeeper(this));
}

void MainWidget::keepStopUncovered(QWidget* box) const {
    if (!box || !box->isVisible() || !stopButton || !stopButton->isVisible())
        return;
    // Stop with what tells the run's progress beside it.
    QRect bar(stopButton->mapToGlobal(QPoint(0, 0)), stopButton->size());
    for (const QWidget* part : {static_cast<const QWidget*>(progressBar), static_cast<const QWidget*>(timingLabel)})
        if (part && part->isVisible())
            bar = bar.united(QRect(part->mapToGlobal(QPoint(0, 0)), part->size()));
    const QRect frame = box->frameGeometry();
    if (!frame.intersects(bar))
        return;
    const QScreen* screen = box->screen() ? box->screen() : QGuiApplication::primaryScreen();
    const QRect room = screen ? screen->availableGeometry() : QRect();
    constexpr int kGap = 12;
    // Beside the bar keeps the box over the window's results; above it, where the window is too narrow.
    QRect beside = frame;
    beside.moveLeft(bar.right() + kGap);
    QRect above = frame;
    above.moveBottom(bar.top() - kGap);
    QRect chosen = frame;
    if (room.isNull() || room.contains(beside))
        chosen = beside;
    else if (room.contains(above))
        chosen = above;
    else
        chosen.moveLeft(std::max(bar.right() + kGap, room.right() - frame.width()));
    box->move(chosen.topLeft());
}

BusyScope::BusyScope(MainWidget* window, bool allowStop) : window_(window) {
    if (window_)
        window_->pushBusy(allowStop);
}

BusyScope::~BusyScope() {
    if (window_)
        window_->popBusy();
}

void MainWidget::pushBusy(bool allowStop) {
    if (++busyCounter != 1)
        return;
    setUiBusy(true);
    if (stopButton)
        stopButton->setEnabled(allowStop);
}

void MainWidget::popBusy() {
    if (busyCounter <= 0)
        return;
    if (--busyCounter != 0)
        return;
    const bool running = computationRunning || runInProgress;
    setUiBusy(running);
    if (stopButton)
        stopButton->setEnabled(running);
}

void MainWidget::setUiBusy(bool busy) {
    const auto enable = [busy](QWidget* widget) {
        if (widget)
            widget->setEnabled(!busy);
    };
    enable(controlScrollArea ? controlScrollArea->widget() : nullptr);
    enable(selectProjectFolderButton);
    enable(mosaicSwitch);
    for (QPushButton* button : mosaicDefStateButtons)
        enable(button);
    enable(mosaicReferenceTabButton);
    enable(mosaicAddStateButton);
    enable(mosaicDeleteStateButton);
    enable(alignMosaicButton);
    enable(referenceSegmentButton);
    enable(deformedSegmentButton);
    enable(computeButton);
    if (!busy && perTileMode)
        for (QWidget* block : {gridGeometryBlock, alignMosaicRow, maskBlock, roiBlock})
            if (block)
                block->hide();
}

}  // namespace tavro::gui
