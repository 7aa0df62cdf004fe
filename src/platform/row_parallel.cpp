/*
 * Splits a half-open row range into contiguous chunks and runs a body over each. planRowChunks
 * picks the split, and detail::parallelForRows gives one started thread to each chunk after the
 * first while the calling thread runs the first. It keeps the first exception any chunk throws,
 * joins every started thread and only then rethrows it on the caller. The public overload passes
 * in the hardware concurrency and a plain std::thread starter.
 */
#include "platform/row_parallel.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

namespace tavro::platform {
namespace {

constexpr int kSerialRows = 64;
constexpr unsigned kMaxThreads = 16;

// Joins on every way out, so that no running thread outlives the call.
class Joiner {
public:
    // Reserved up front: a thread that started must never be lost to a failed push_back.
    explicit Joiner(size_t capacity) { threads_.reserve(capacity); }
    // Runs when the block in parallelForRows closes, so every started thread is joined before a
    // captured failure is rethrown.
    ~Joiner() {
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
    }
    void add(std::thread t) { threads_.push_back(std::move(t)); }

private:
    std::vector<std::thread> threads_;
};

} // namespace

namespace detail {

std::vector<RowChunk> planRowChunks(int begin, int end, unsigned hardwareThreads) {
    const long long n = static_cast<long long>(end) - begin;
    if (n < 1) return {};
    // hardware_concurrency may report 0; the clamp turns that into 1, and the range then runs as
    // one chunk.
    const long long threads = std::min<long long>(n, std::clamp(hardwareThreads, 1u, kMaxThreads));
    if (n < kSerialRows || threads < 2) return {{begin, end}};
    // Ceiling division, for example 100 rows on 8 threads gives a chunk of 13, so the chunks start
    // at 0, 13, ..., 91 and the last covers 91 to 100. 65 rows on 16 threads gives a chunk of 5
    // and only 13 chunks.
    const long long chunk = (n - 1 + threads) / threads;
    std::vector<RowChunk> chunks;
    for (long long start = begin; start < end && static_cast<long long>(chunks.size()) < threads; start += chunk)
        chunks.push_back({static_cast<int>(start), static_cast<int>(std::min<long long>(start + chunk, end))});
    return chunks;
}

void parallelForRows(int begin, int end, const RowRangeBody& body, unsigned hardwareThreads,
                     const ThreadStarter& startThread) {
    const std::vector<RowChunk> chunks = planRowChunks(begin, end, hardwareThreads);
    if (chunks.empty()) return;
    if (chunks.size() == 1) {
        body(chunks[0].begin, chunks[0].end);
        return;
    }

    std::mutex failureMutex;
    std::exception_ptr failure;
    // Catches everything, so no exception leaves a thread. Only the first one is kept and later
    // ones are dropped.
    auto guarded = [&](const RowChunk& c) {
        try {
            body(c.begin, c.end);
        } catch (...) {
            const std::lock_guard<std::mutex> lock(failureMutex);
            if (!failure) failure = std::current_exception();
        }
    };

    // Chunk 0 is kept for the calling thread. After the loop, started indexes the first chunk that
    // got no thread.
    size_t started = 1;
    {
        Joiner joiner(chunks.size());
        for (; started < chunks.size(); ++started) {
            const RowChunk c = chunks[started];
            try {
                // guarded is captured by reference, which stays valid because the Joiner joins
                // before the block ends.
                joiner.add(startThread([&guarded, c] { guarded(c); }));
            } catch (...) {
                break;
            }
        }
        // Runs only after the threads are started, so the caller works alongside them.
        guarded(chunks[0]);
        for (size_t k = started; k < chunks.size(); ++k) guarded(chunks[k]);
    }
    if (failure) std::rethrow_exception(failure);
}

} // namespace detail

void parallelForRows(int begin, int end, const RowRangeBody& body) {
    detail::parallelForRows(begin, end, body, std::thread::hardware_concurrency(),
                            [](std::function<void()> run) { return std::thread(std::move(run)); });
}

} // namespace tavro::platform
