#pragma once
// Rows of the images read a band at a time, and work spread over the cores on the caller's device.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/gpu_common.h"
#include "core/rupture/fit_record.h"
#include "gpu/runtime_base.h"
#include "platform/row_parallel.h"

namespace tavro::rupture {

// body over [begin, end) in chunks side by side, each thread on the calling
// thread's device: a streamed image's provider may filter its rows there, and
// a band of a multi-device run must not spill onto the first device. A thread
// that cannot take that device runs none of its rows, and the call answers
// false with `error` saying why: its rows would have been read elsewhere, or
// not at all, and the outputs they decide would be wrong.
template <class Body>
bool onTheCores(int begin, int end, const Body& body, std::string& error) {
    int device = 0;
    if (const cudaError_t known = cudaGetDevice(&device); known != cudaSuccess) {
        error = cudaErrorMessage(known, "rupture: cudaGetDevice");
        (void)cudaGetLastError();
        return false;
    }
    std::mutex mutex;
    std::string failure;
    platform::parallelForRows(begin, end, [&](int from, int to) {
        if (const cudaError_t set = cudaSetDevice(device); set != cudaSuccess) {
            (void)cudaGetLastError();
            const std::lock_guard lock(mutex);
            if (failure.empty()) failure = cudaErrorMessage(set, "rupture: cudaSetDevice on a helper thread");
            return;
        }
        body(from, to);
    });
    if (failure.empty()) return true;
    error = std::move(failure);
    return false;
}

// Rows of one image read a band at a time. The host's refits read strips
// point after point that overlap their neighbours' almost wholly, and a
// streamed image converts (the deformed one resamples) every row it is asked
// for again: read anew for each point, the strips cost more than the fits.
class BandReader {
public:
    BandReader() = default;
    // A copy starts empty: a band read by another belongs to it.
    BandReader(const BandReader&) {}
    BandReader& operator=(const BandReader&) = delete;

    // Rows [first, end) of `source` (size.width wide), good until the next call.
    const float* rows(const ImageSource& source, ImageSize size, int first, int end) {
        if (source.pixels || end <= first) return source.rows(first, end, size.width, band_);
        if (&source != source_ || first < first_ || end > end_) {
            // Room for the next points either way, unless the rows are so wide that it would hold much memory.
            const int span = end - first;
            const bool room = int64_t(size.width) * int64_t(3 * span) <= kMostFloats;
            source_ = &source;
            first_ = room ? std::max(0, first - span) : first;
            end_ = room ? std::min(size.height, end + span) : end;
            data_ = source.rows(first_, end_, size.width, band_);
        }
        return data_ ? data_ + size_t(first - first_) * size_t(size.width) : nullptr;
    }

private:
    static constexpr int64_t kMostFloats = int64_t(1) << 22;
    const ImageSource* source_ = nullptr;
    int first_ = 0, end_ = 0;
    const float* data_ = nullptr;
    std::vector<float> band_;
};

// Where a measurement keeps what it reads of the images.
struct OwnSideRows {
    BandReader reference, deformed;
    std::vector<float> patch;
};

} // namespace tavro::rupture
