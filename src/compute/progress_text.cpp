/*
 * Builds progress messages for a long computation and adds elapsed and remaining-time text to
 * them. ProgressReporter puts its prefix before each stage text, adds the timing and passes
 * percent and message to its emit callback; the point, tile, pixel-search and subpixel reporters
 * also return false once the cancel flag is set. After setPlan, estimates come from a
 * StageEstimate guarded by a mutex; without a plan, the remaining time is extrapolated linearly
 * from the percent. The free functions format durations and rewrite the durations inside a
 * finished message by parsing back what formatDuration wrote.
 */
#include "compute/progress_text.h"

#include "compute/stage_estimate.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

namespace tavro::gui {
namespace {

const QString kPixelSearchStage = QStringLiteral("Integer-pixel search");

// Clamped before rounding, so that a count far beyond its total never reaches
// lround outside the range of long.
int roundPercent(double percent) { return static_cast<int>(std::lround(std::clamp(percent, 0.0, 100.0))); }

// Every caller checks total against zero first, since a zero total would divide by zero here.
double fraction(uint64_t done, uint64_t total) { return static_cast<double>(done) / static_cast<double>(total); }

int pointPercent(uint64_t done, uint64_t total) {
    if (total == 0) return 0;
    return roundPercent(fraction(done, total) * 100.0);
}

int64_t readClock(const ProgressReporter::Clock& clock) { return clock ? clock() : 0; }

QString withCount(const QString& stage, uint64_t total, const char* unit) {
    return QStringLiteral("%1 (%2 %3)").arg(stage).arg(total).arg(QLatin1String(unit));
}

// Only between 1 and 99 percent: at 0 there is no rate to extrapolate from, and at 100 nothing
// remains.
bool estimating(int percent) { return percent >= 1 && percent <= 99; }

// Nothing is said of the time left until there is a rate to tell it from.
QString estimateText(int64_t elapsedMs, int64_t remainingMs) {
    if (remainingMs < 0) return {};
    return QStringLiteral("Elapsed: %1 | Remaining: %2").arg(formatDuration(elapsedMs), formatDuration(remainingMs));
}

// formatDuration's texts back to milliseconds; -1 for anything else.
int64_t parseDuration(const QString& text) {
    // Matches "42s", "3m 5s" and "2h 7m"; the optional space after m is what lets "3m 5s" match.
    // Groups that are absent convert to 0, so "2h 7m" gives 7200000 + 420000 = 7620000.
    static const QRegularExpression pattern(QStringLiteral("^(?:(\\d+)h )?(?:(\\d+)m ?)?(?:(\\d+)s)?$"));
    const QRegularExpressionMatch m = pattern.match(text.trimmed());
    // Every part of the pattern is optional, so an empty text would match and read as 0; it is
    // turned away here.
    if (!m.hasMatch() || text.trimmed().isEmpty()) return -1;
    return m.captured(1).toLongLong() * 3600000 + m.captured(2).toLongLong() * 60000 + m.captured(3).toLongLong() * 1000;
}

} // namespace

// names[i] is the stage that StageEstimate counts as index i. The mutex guards estimate through
// every report and finish.
struct ProgressReporter::Planned {
    Planned(std::vector<QString> stageNames, std::vector<double> work)
        : names(std::move(stageNames)), estimate(std::move(work)) {}
    std::vector<QString> names;
    std::mutex mutex;
    StageEstimate estimate;
};

// Units are truncated, not rounded, and seconds are dropped past an hour: 3725000 ms is 3725 s,
// which is 62 min and gives "1h 2m".
QString formatDuration(int64_t milliseconds) {
    if (milliseconds < 0) return {};
    const int64_t seconds = milliseconds / 1000;
    if (seconds < 60) return QStringLiteral("%1s").arg(seconds);
    const int64_t minutes = seconds / 60;
    if (minutes < 60) return QStringLiteral("%1m %2s").arg(minutes).arg(seconds - 60 * minutes);
    const int64_t hours = minutes / 60;
    return QStringLiteral("%1h %2m").arg(hours).arg(minutes - 60 * hours);
}

QString timingText(int percent, int64_t elapsedMs) {
    if (estimating(percent)) {
        // Linear extrapolation: 25 percent after 30000 ms gives a total of 120000, so the
        // remaining time is 90000, shown as "1m 30s".
        const int64_t total = elapsedMs * 100 / percent;
        return QStringLiteral("Elapsed: %1 | Remaining: %2")
            .arg(formatDuration(elapsedMs), formatDuration(total - elapsedMs));
    }
    if (percent == 100) return QStringLiteral("Duration: %1").arg(formatDuration(elapsedMs));
    return {};
}

namespace {

// `message` with the duration after `key` (up to the next " | ") replaced by
// what `change` makes of it in milliseconds; unchanged without the key or
// where `change` answers a negative time.
template <typename Change>
QString withDuration(const QString& message, const QString& key, Change change) {
    const qsizetype start = message.indexOf(key);
    if (start < 0) return message;
    const qsizetype from = start + key.size();
    qsizetype end = message.indexOf(QStringLiteral(" | "), from);
    if (end < 0) end = message.size();
    // Text that cannot be parsed reaches change as -1. The remaining-time changers return -1 for
    // it and leave the message alone, but withElapsed ignores the argument and still writes its
    // value.
    const int64_t changed = change(parseDuration(message.mid(from, end - from)));
    if (changed < 0) return message;
    QString out = message;
    return out.replace(from, end - from, formatDuration(changed));
}

} // namespace

QString withElapsed(const QString& message, int64_t elapsedMs) {
    return withDuration(message, QStringLiteral("Elapsed: "), [elapsedMs](int64_t) { return elapsedMs; });
}

// Turns the current image's remaining time into the run's remaining time. Each later image is
// costed at the average of the earlier ones; with none done yet, at this image's elapsed plus
// remaining time. With 60000 left, 300000 spent on 3 images and 2 after, the result is 60000 +
// 100000 * 2 = 260000.
QString withRunRemaining(const QString& message, int64_t imageElapsedMs, int64_t earlierImagesMs, int imagesDone,
                         int imagesAfter) {
    if (imagesAfter <= 0) return message;
    return withDuration(message, QStringLiteral("Remaining: "), [&](int64_t imageLeft) -> int64_t {
        if (imageLeft < 0) return -1;
        const int64_t perImage =
            imagesDone > 0 ? earlierImagesMs / imagesDone : std::max<int64_t>(0, imageElapsedMs) + imageLeft;
        return imageLeft + perImage * imagesAfter;
    });
}

QString withClockMovedOn(const QString& message, int64_t sentAtMs, int64_t nowMs) {
    // By the whole seconds the elapsed time shows: the two add up as they did.
    const int64_t countedMs = std::max<int64_t>(0, nowMs / 1000 - sentAtMs / 1000) * 1000;
    // Sent at 4900 and now 6100 counts 6 - 4 = 2 whole seconds, so the remaining time shrinks by
    // 2000, never below 0.
    const auto countDown = [countedMs](int64_t left) -> int64_t {
        return left < 0 ? -1 : std::max<int64_t>(0, left - countedMs);
    };
    return withDuration(withElapsed(message, nowMs), QStringLiteral("Remaining: "), countDown);
}

QString progressPrefix(int imageIndex, int imageCount, const QString& itemName) {
    // A single image gets no prefix at all.
    if (imageCount <= 1) return {};
    return QStringLiteral("%1 %2/%3 - ").arg(itemName).arg(imageIndex).arg(imageCount);
}

ProgressReporter::ProgressReporter(QString prefix, Clock elapsed, Emit emitProgress,
                                   const std::atomic<bool>* cancelFlag)
    : prefix_(std::move(prefix)),
      elapsed_(std::move(elapsed)),
      emit_(std::move(emitProgress)),
      cancelFlag_(cancelFlag) {}

// Without a flag the work is never cancelled.
bool ProgressReporter::cancelled() const { return cancelFlag_ && cancelFlag_->load(); }

bool ProgressReporter::emitAndContinue(int percent, const QString& message) const {
    if (emit_) emit_(percent, message);
    return !cancelled();
}

// An empty plan goes back to linear extrapolation. A new plan builds a fresh Planned, so reports
// made under the old plan are dropped.
void ProgressReporter::setPlan(const std::vector<PlannedStage>& plan) {
    if (plan.empty()) {
        plan_.reset();
        return;
    }
    std::vector<QString> names;
    std::vector<double> work;
    for (const PlannedStage& stage : plan) {
        names.push_back(stage.name);
        work.push_back(stage.work);
    }
    plan_ = std::make_shared<Planned>(std::move(names), std::move(work));
}

bool ProgressReporter::planned(const QString& stage, double fraction, QString& timing) const {
    if (!plan_) return false;
    const int64_t now = readClock(elapsed_);
    const std::lock_guard<std::mutex> lock(plan_->mutex);
    // A stage's text may carry more than its name ("Neural correlation on 2 GPUs").
    const auto named = std::find_if(plan_->names.begin(), plan_->names.end(),
                                    [&stage](const QString& name) { return stage.startsWith(name); });
    // Matching is by prefix in plan order, and the first matching name wins. A stage that matches
    // no name adds no report but still gets the estimate's current remaining time.
    if (named != plan_->names.end())
        plan_->estimate.report(static_cast<int>(named - plan_->names.begin()), fraction, now);
    timing = estimateText(now, plan_->estimate.remainingMs());
    return true;
}

void ProgressReporter::reportStage(int percent, const QString& stage) const {
    QString message = prefix_ + stage;
    QString timing;
    // percent / 100 serves as the stage's fraction done; without a plan, percent drives the linear
    // estimate instead.
    if (!planned(stage, percent / 100.0, timing)) timing = timingText(percent, readClock(elapsed_));
    if (!timing.isEmpty()) message += QStringLiteral("|||") + timing;
    if (emit_) emit_(percent, message);
}

void ProgressReporter::reportCompleted(const QString& text) const {
    const int64_t now = readClock(elapsed_);
    if (plan_) {
        const std::lock_guard<std::mutex> lock(plan_->mutex);
        plan_->estimate.finish(now);
    }
    // The final message always carries "Duration:" text from the run clock, whether or not a plan
    // was set.
    if (emit_) emit_(100, prefix_ + text + QStringLiteral("|||") + timingText(100, now));
}

bool ProgressReporter::pixelSearchProgress(uint64_t done, uint64_t total) const {
    const int percent = pointPercent(done, total);
    QString message = prefix_ + (total == 0 ? kPixelSearchStage : withCount(kPixelSearchStage, total, "points"));
    QString timing;
    if (!planned(kPixelSearchStage, total == 0 ? 0.0 : fraction(done, total), timing) && estimating(percent))
        timing = timingText(percent, readClock(elapsed_));
    // No "|||": the whole line belongs in the status label while the search runs.
    if (!timing.isEmpty()) message += QStringLiteral(" | ") + timing;
    return emitAndContinue(percent, message);
}

bool ProgressReporter::pointProgress(const QString& stage, uint64_t done, uint64_t total) const {
    const int percent = pointPercent(done, total);
    QString message = prefix_ + (total == 0 ? stage : withCount(stage, total, "points"));
    QString timing;
    if (!planned(stage, total == 0 ? 0.0 : fraction(done, total), timing) && estimating(percent))
        timing = timingText(percent, readClock(elapsed_));
    if (!timing.isEmpty()) message += QStringLiteral("|||") + timing;
    return emitAndContinue(percent, message);
}

bool ProgressReporter::subpixelProgress(int phase, uint64_t done, uint64_t total) const {
    int percent = 0;
    double share = 0.0;
    if (total != 0) {
        const double f = std::min(1.0, fraction(done, total));
        // Phase 1 covers the first 5 percent and every other phase covers the remaining 95. For
        // phase 2 with half the points done, share is 0.525 and percent is lround(47.5) + 5 = 53.
        share = phase == 1 ? 0.05 * f : 0.05 + 0.95 * f;
        percent = phase == 1 ? roundPercent(5.0 * f) : std::min(100, roundPercent(95.0 * f) + 5);
    }
    QString message = prefix_ + withCount(QStringLiteral("Subpixel refinement"), total, "points");
    QString timing;
    if (!planned(QStringLiteral("Subpixel refinement"), share, timing) && estimating(percent))
        timing = timingText(percent, readClock(elapsed_));
    if (!timing.isEmpty()) message += QStringLiteral("|||") + timing;
    return emitAndContinue(percent, message);
}

bool ProgressReporter::tileProgress(const QString& stage, const Clock& stageElapsed, int64_t done,
                                    int64_t total) const {
    int percent = 0;
    // done beyond total is clamped to 100 by roundPercent, and share is clamped the same way
    // below.
    if (total > 0) percent = roundPercent(static_cast<double>(done) * 100.0 / static_cast<double>(total));
    QString message = prefix_;
    message += total > 0 ? withCount(stage, static_cast<uint64_t>(total), "tiles") : stage;
    QString timing;
    const double share = total > 0 ? std::clamp(double(done) / double(total), 0.0, 1.0) : 0.0;
    if (!planned(stage, share, timing) && estimating(percent))
        timing = timingText(percent, readClock(stageElapsed));
    if (!timing.isEmpty()) message += QStringLiteral("|||") + timing;
    return emitAndContinue(percent, message);
}

} // namespace tavro::gui
