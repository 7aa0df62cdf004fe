/*
 * Checks the text helpers and ProgressReporter that turn elapsed milliseconds and done/total
 * counts into progress messages. The free functions build and rewrite timing strings:
 * formatDuration renders a span, timingText derives the time left from a percentage, and
 * withElapsed, withRunRemaining and withClockMovedOn edit the numbers inside an existing "Elapsed:
 * ... | Remaining: ..." text while leaving "Duration:" and untimed texts alone. A ProgressReporter
 * is built from a prefix, a clock, an emit callback and an optional cancel flag. Its progress
 * methods compute a percent, emit one (percent, message) pair per call and return false once the
 * flag is set.
 */
#include "compute/progress_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <utility>
#include <vector>

namespace tavro::gui {
namespace {

// Durations truncate rather than round, so 59999 ms is still 59s. 27 h plus 5 × 61 s is 97505000
// ms, which leaves 5m 5s past the hour and is shown as 27h 5m. A negative span gives an empty
// string.
TEST(FormatDuration, SecondsMinutesAndHoursWithoutPadding) {
    EXPECT_EQ(formatDuration(59999), QStringLiteral("59s"));
    EXPECT_EQ(formatDuration(60000), QStringLiteral("1m 0s"));
    EXPECT_EQ(formatDuration(3599000), QStringLiteral("59m 59s"));
    EXPECT_EQ(formatDuration(3600000), QStringLiteral("1h 0m"));
    EXPECT_EQ(formatDuration(3600000 * 27 + 61000 * 5), QStringLiteral("27h 5m")) << "no seconds with hours";
    EXPECT_EQ(formatDuration(-1), QString());
}

// A run names what it counts: its images, or the tile pairs of a per-tile run; one alone needs no count.
TEST(ProgressPrefix, CountsTheRunsImagesOrTilePairs) {
    EXPECT_EQ(progressPrefix(2, 3), QStringLiteral("Image 2/3 - "));
    EXPECT_EQ(progressPrefix(5, 27, QStringLiteral("Tile pair")), QStringLiteral("Tile pair 5/27 - "));
    EXPECT_EQ(progressPrefix(1, 1, QStringLiteral("Tile pair")), QString());
}

TEST(TimingText, RemainingTimeScalesTheElapsedTimeByThePercentage) {
    // Time left is elapsed × (100 − percent) / percent, so 30 s × 75 / 25 = 90 s. At 100 the text
    // becomes a single Duration, and at 0 no estimate can be made, so it is empty.
    EXPECT_EQ(timingText(25, 30000), QStringLiteral("Elapsed: 30s | Remaining: 1m 30s"));
    EXPECT_EQ(timingText(100, 65000), QStringLiteral("Duration: 1m 5s"));
    EXPECT_EQ(timingText(0, 5000), QString());
}

TEST(TimingText, ARunsElapsedTimeReplacesEachComputationsOwn) {
    // Only the value after "Elapsed: " is rewritten, wherever it sits and whatever follows, and
    // the Remaining part is kept as it was.
    EXPECT_EQ(withElapsed(QStringLiteral("Elapsed: 3s | Remaining: 9s"), 65000),
              QStringLiteral("Elapsed: 1m 5s | Remaining: 9s"));
    EXPECT_EQ(withElapsed(QStringLiteral("Image 2/3 - Integer-pixel search (100 points) | Elapsed: 1s | Remaining: 3s"),
                          42000),
              QStringLiteral("Image 2/3 - Integer-pixel search (100 points) | Elapsed: 42s | Remaining: 3s"));
    EXPECT_EQ(withElapsed(QStringLiteral("Elapsed: 59s"), 61000), QStringLiteral("Elapsed: 1m 1s")) << "at the end";
    // A Duration text and a negative elapsed time both leave the text untouched.
    EXPECT_EQ(withElapsed(QStringLiteral("Duration: 4s"), 61000), QStringLiteral("Duration: 4s"));
    EXPECT_EQ(withElapsed(QStringLiteral("Elapsed: 2s | Remaining: 1s"), -1),
              QStringLiteral("Elapsed: 2s | Remaining: 1s"));
}

// The run's time left is this image's remaining time plus the images to come times the average of
// those done: 30 s + 2 × 40 s = 1m 50s. With none done, this image's own total stands in for the
// average: 1 m + 2 m = 3 m, so 2 m + 2 × 3 m = 8 m.
TEST(TimingText, ARunsTimeLeftCountsTheImagesStillToCome) {
    // Image 2 of 4: the first took 40 s, this one has run 10 s and has 30 s left.
    EXPECT_EQ(withRunRemaining(QStringLiteral("Elapsed: 50s | Remaining: 30s"), 10000, 40000, 1, 2),
              QStringLiteral("Elapsed: 50s | Remaining: 1m 50s"));
    // Before any image is done, those to come are taken as long as this one.
    EXPECT_EQ(withRunRemaining(QStringLiteral("Image 1/3 - Integer-pixel search (9 points) | Elapsed: 1m 0s | "
                                              "Remaining: 2m 0s"),
                               60000, 0, 0, 2),
              QStringLiteral("Image 1/3 - Integer-pixel search (9 points) | Elapsed: 1m 0s | Remaining: 8m 0s"));
    // Two images done in 2 h average 1 h, so one image to come adds 1 h to the 1h 2m left.
    EXPECT_EQ(withRunRemaining(QStringLiteral("Elapsed: 1h 0m | Remaining: 1h 2m"), 0, 7200000, 2, 1),
              QStringLiteral("Elapsed: 1h 0m | Remaining: 2h 2m"));
    EXPECT_EQ(withRunRemaining(QStringLiteral("Elapsed: 5s | Remaining: 9s"), 5000, 0, 0, 0),
              QStringLiteral("Elapsed: 5s | Remaining: 9s"))
        << "the last image's time left is the run's";
    EXPECT_EQ(withRunRemaining(QStringLiteral("Duration: 4s"), 4000, 0, 0, 3), QStringLiteral("Duration: 4s"));
}

// Elapsed advances by the whole seconds its shown value has gained, floor(now/1000) −
// floor(sent/1000), and Remaining drops by the same amount. At 900 ms and 1950 ms the floors are 0
// and 1, so the text moves by 1 s.
TEST(TimingText, TheClockMovesOnBetweenTwoLinesOfAQuietStage) {
    // Sent at 1m 5s with 40 s left; read 12 s later.
    EXPECT_EQ(withClockMovedOn(QStringLiteral("Elapsed: 1m 5s | Remaining: 40s"), 65000, 77000),
              QStringLiteral("Elapsed: 1m 17s | Remaining: 28s"));
    // Both by the seconds the elapsed time shows: sent at 0.9 s, read at 1.1 s and at 1.95 s.
    EXPECT_EQ(withClockMovedOn(QStringLiteral("Elapsed: 0s | Remaining: 1m 0s"), 900, 1100),
              QStringLiteral("Elapsed: 1s | Remaining: 59s"));
    EXPECT_EQ(withClockMovedOn(QStringLiteral("Elapsed: 0s | Remaining: 1m 0s"), 900, 1950),
              QStringLiteral("Elapsed: 1s | Remaining: 59s"));
    EXPECT_EQ(withClockMovedOn(QStringLiteral("Image 1/2 - Integer-pixel search (9 points) | Elapsed: 3s | "
                                              "Remaining: 2m 0s"),
                               3000, 4000),
              QStringLiteral("Image 1/2 - Integer-pixel search (9 points) | Elapsed: 4s | Remaining: 1m 59s"));
    // Remaining stops at 0 s, so 5 s − 20 s is never shown as negative.
    EXPECT_EQ(withClockMovedOn(QStringLiteral("Elapsed: 10s | Remaining: 5s"), 10000, 30000),
              QStringLiteral("Elapsed: 30s | Remaining: 0s"))
        << "a stage that outruns its estimate";
    EXPECT_EQ(withClockMovedOn(QStringLiteral("Duration: 4s"), 4000, 9000), QStringLiteral("Duration: 4s"));
    // A text with no timing part is returned as it is.
    EXPECT_EQ(withClockMovedOn(QStringLiteral("Subpixel refinement (4 points)"), 4000, 9000),
              QStringLiteral("Subpixel refinement (4 points)"));
}

using Emitted = std::pair<int, QString>;

// A reporter whose clock and cancel flag the test sets.
class ReporterFixture : public ::testing::Test {
protected:
    // Each reporter reads elapsedMs at the moment of each call, so a test moves the clock by
    // assigning it. Every emitted pair is appended to emitted for last() to inspect.
    ProgressReporter reporter(const QString& prefix = {}) {
        return ProgressReporter(
            prefix, [this] { return elapsedMs; },
            [this](int percent, const QString& message) { emitted.emplace_back(percent, message); }, &cancel);
    }
    // Requires at least one emitted pair.
    const Emitted& last() const { return emitted.back(); }

    int64_t elapsedMs = 0;
    // Atomic because the reporter holds a pointer to it and reads it as its cancel flag.
    std::atomic<bool> cancel{false};
    std::vector<Emitted> emitted;
};

// Status and timing are joined by "|||" in the emitted message. At 0 % no timing is attached, and
// at 100 it becomes the run's Duration, with 65 s shown as 1m 5s.
TEST_F(ReporterFixture, StageMessagesCarryTimingOnlyWhileRunningOrAtTheEnd) {
    const ProgressReporter r = reporter(QStringLiteral("Image 2/3 - "));
    elapsedMs = 30000;
    r.reportStage(0, QStringLiteral("Global alignment (rigid)"));
    EXPECT_EQ(last(), Emitted(0, QStringLiteral("Image 2/3 - Global alignment (rigid)")));
    elapsedMs = 65000;
    r.reportStage(100, QStringLiteral("Computation completed."));
    EXPECT_EQ(last(), Emitted(100, QStringLiteral("Image 2/3 - Computation completed.|||Duration: 1m 5s")));
}

// Unlike the other stages, pixel search joins its timing with " | " inside the status itself. A
// zero total drops the point count, and a done count past the total is clamped to 100, where no
// timing is shown.
TEST_F(ReporterFixture, PixelSearchKeepsItsTimingInTheStatusText) {
    const ProgressReporter r = reporter();
    elapsedMs = 30000;
    EXPECT_TRUE(r.pixelSearchProgress(25, 100));
    EXPECT_EQ(last(), Emitted(25,
                              QStringLiteral("Integer-pixel search (100 points) | Elapsed: 30s | Remaining: 1m 30s")));
    r.pixelSearchProgress(0, 0);
    EXPECT_EQ(last(), Emitted(0, QStringLiteral("Integer-pixel search")));
    r.pixelSearchProgress(150, 100);
    EXPECT_EQ(last(), Emitted(100, QStringLiteral("Integer-pixel search (100 points)")));
}

// 600 of 1200 is 50 %, so the 10 s elapsed predicts 10 s more. The largest uint64_t done over a
// total of 1 must come out as 100 rather than wrap, and at 100 no timing follows.
TEST_F(ReporterFixture, PointProgressSplitsStatusAndTiming) {
    const ProgressReporter r = reporter(QStringLiteral("Image 2/3 - "));
    elapsedMs = 10000;
    r.pointProgress(QStringLiteral("Computing strains (ε)"), 600, 1200);
    EXPECT_EQ(last(), Emitted(50, QStringLiteral("Image 2/3 - Computing strains (ε) (1200 points)|||"
                                                 "Elapsed: 10s | Remaining: 10s")));
    r.pointProgress(QStringLiteral("Subpixel refinement"), 0, 0);
    EXPECT_EQ(last().second, QStringLiteral("Image 2/3 - Subpixel refinement"));
    r.pointProgress(QStringLiteral("Subpixel refinement"), std::numeric_limits<uint64_t>::max(), 1);
    EXPECT_EQ(last().first, 100) << "a count far past its total never wraps";
    EXPECT_EQ(last().second, QStringLiteral("Image 2/3 - Subpixel refinement (1 points)"));
}

// Phase 1 fills 0–5 % and phase 2 fills 5–100 %. Half of phase 1 is 2.5, reported as 3, and the
// time left uses that 3: 4 s × 97 / 3 ≈ 129 s, shown as 2m 9s. A zero total in phase 2 gives 0 %
// but still shows its count.
TEST_F(ReporterFixture, SubpixelPhasesShareOneBarFromZeroToFiveAndFiveToHundred) {
    const ProgressReporter r = reporter();
    elapsedMs = 4000;
    r.subpixelProgress(1, 50, 100);
    EXPECT_EQ(last(), Emitted(3, QStringLiteral("Subpixel refinement (100 points)|||Elapsed: 4s | Remaining: 2m 9s")));
    r.subpixelProgress(2, 0, 100);
    EXPECT_EQ(last().first, 5);
    r.subpixelProgress(2, 100, 100);
    EXPECT_EQ(last(), Emitted(100, QStringLiteral("Subpixel refinement (100 points)")));
    r.subpixelProgress(2, 7, 0);
    EXPECT_EQ(last(), Emitted(0, QStringLiteral("Subpixel refinement (0 points)")));
}

// Timing comes from the stage clock passed in (20 s), not the reporter's 500 s. At 3 of 4 tiles
// (75 %), 20 × 25 / 75 ≈ 6.7 s, shown as 6s. A negative total gives 0 % and no tile count.
TEST_F(ReporterFixture, TilesAreTimedWithTheNeuralStageClock) {
    const ProgressReporter r = reporter();
    elapsedMs = 500000;
    const ProgressReporter::Clock stageClock = [] { return int64_t(20000); };
    r.tileProgress(QStringLiteral("Neural correlation"), stageClock, 3, 4);
    EXPECT_EQ(last(), Emitted(75, QStringLiteral("Neural correlation (4 tiles)|||Elapsed: 20s | Remaining: 6s")));
    r.tileProgress(QStringLiteral("Neural correlation"), stageClock, 3, -1);
    EXPECT_EQ(last(), Emitted(0, QStringLiteral("Neural correlation")));
}

// Once cancel is set, every callback still emits its line but returns false. A null flag never
// cancels, and empty clock and emit functions are accepted.
TEST_F(ReporterFixture, CallbacksAnswerFalseOnceCancelled) {
    const ProgressReporter r = reporter();
    EXPECT_TRUE(r.pointProgress(QStringLiteral("Subpixel refinement"), 1, 2));
    cancel = true;
    EXPECT_FALSE(r.pixelSearchProgress(1, 2));
    EXPECT_FALSE(r.subpixelProgress(2, 1, 2));
    EXPECT_FALSE(r.tileProgress(QStringLiteral("Neural correlation"), {}, 1, 2));
    EXPECT_EQ(emitted.size(), 4u) << "progress is still reported when cancelled";
    const ProgressReporter uncancellable(QString(), {}, {}, nullptr);
    EXPECT_TRUE(uncancellable.pointProgress(QStringLiteral("x"), 1, 2));
}

} // namespace
} // namespace tavro::gui
