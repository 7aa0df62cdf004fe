/*
 * Builds reproducible synthetic test images: a speckle of Gaussian spots placed cell by cell from
 * a hash of the seed and the cell, rendered by averaging sub-samples that are mapped back to the
 * reference through the inverse of a displacement field. SpeckleModel's constructor draws and
 * caches the spots near the image, then fixes one grey offset and gain from the reference pixel
 * centres. Every render goes row-parallel through parallelRows, gathers the spots near each
 * pixel's mapped sub-samples with gatherSpots and sums them with spotSum. A mixed-radix FFT
 * (radix-2 or Bluestein) drives sub-pixel Fourier shifts, band-limited speckle and Gaussian random
 * fields. Further helpers add seeded noise, roll images and quantise them to 8 bits.
 */
#include "support/synthetic_images.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <exception>
#include <limits>
#include <mutex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace tavro::testing {

namespace {

using Complex = std::complex<double>;

// Spots are cut off where exp(-q) drops below 1.5e-8 of their peak, i.e. at six standard deviations; the step this
// leaves is far below float resolution of a grey level.
constexpr double kSpotCutoffExponent = 18.0;
// Cap for inverseMap's fixed-point iteration; once it is reached, inverseMap throws instead of
// returning.
constexpr int kMaxInverseMapIterations = 1000;

// Spots of a non-periodic pattern are precomputed this far around the image; samples further out stay correct,
// their spots are just generated on the fly.
constexpr double kCachedMarginPx = 64.0;

// Adds a fixed increment to the state and mixes the sum, so the output is a pure function of the
// starting state. cellSeed and generateCell use it as a counter-based generator.
std::uint64_t splitMix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// 53 random bits, so every value is exact and the result is the same on every platform.
double unitInterval(std::uint64_t bits) {
    // Keeps the top 53 bits and scales them by 2^-53, giving [0, 1) in steps of 2^-53; all-ones
    // bits give 1 - 2^-53, so 1 is never reached.
    return double(bits >> 11) * 0x1.0p-53;
}

// Rounds the quotient toward minus infinity where C++ division truncates toward zero: a = -1, b =
// 4 gives q = 0 with remainder -1 and opposite signs, so the result is -1. gatherSpots uses it to
// find the period tile of negative cell indices; b must not be zero.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Runs body(row) for every row on all hardware threads and rethrows the first exception once all have stopped.
void parallelRows(int rows, const std::function<void(int)>& body) {
    // hardware_concurrency may report 0, hence the floor of 1. Threads never outnumber rows; rows
    // <= 0 still gives one thread, whose first fetch fails the row test, so nothing runs.
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const int threadCount = int(std::min<unsigned>(hardware, unsigned(std::max(rows, 1))));
    // Each increment of `next` hands out a distinct row, so no row runs twice. `failed` only stops
    // new rows from being taken: rows already running finish.
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex errorMutex;
    auto worker = [&] {
        // The condition is checked before each fetch, so after a failure a thread stops at its
        // next row boundary.
        for (int row = next++; row < rows && !failed; row = next++) {
            try {
                body(row);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                // Only the first exception is kept; later ones from other threads are dropped,
                // though they still set `failed`.
                if (!error)
                    error = std::current_exception();
                failed = true;
            }
        }
    };
    // jthreads join when destroyed, so clearing the vector waits for every worker. Only then may
    // `error` be read without the mutex.
    std::vector<std::jthread> threads;
    for (int i = 1; i < threadCount; ++i)
        threads.emplace_back(worker);
    // The calling thread works as well, which is why the loop above starts only threadCount - 1
    // extra threads.
    worker();
    threads.clear();
    if (error)
        std::rethrow_exception(error);
}

// Written out because std::complex multiplication carries NaN/infinity recovery that the transforms never need.
inline Complex multiply(Complex a, Complex b) {
    // The plain complex product formula, with no special handling of infinite or NaN parts.
    return {a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real()};
}

bool isPowerOfTwo(std::size_t n) {
    // n & (n - 1) clears the lowest set bit, so it is zero only for a single set bit. Zero needs
    // its own test because 0 & (0 - 1) is also zero.
    return n != 0 && (n & (n - 1)) == 0;
}

// Iterative decimation-in-time transform, X_k = sum_j x_j exp(-2 pi i j k / n), for n a power of two.
class Radix2Fft {
public:
    // Holds n/2 twiddles exp(-2 pi i k / n) and the bit-reversal permutation of n indices; n must
    // be a power of two.
    explicit Radix2Fft(std::size_t n) : n_(n), twiddles_(n / 2), bitReverse_(n) {
        // Each twiddle is evaluated directly rather than by repeated multiplication, keeping them accurate to an ulp.
        for (std::size_t k = 0; k < n / 2; ++k) {
            const double angle = -2.0 * std::numbers::pi * double(k) / double(n);
            twiddles_[k] = {std::cos(angle), std::sin(angle)};
        }
        // levels is log2(n). For n = 8 it is 3, and index 1 (001) maps to 4 (100). For n = 1 it is
        // 0, and index 0 maps to itself.
        int levels = 0;
        while ((std::size_t(1) << levels) < n)
            ++levels;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t reversed = 0;
            for (int bit = 0; bit < levels; ++bit)
                reversed |= ((i >> bit) & 1u) << (levels - 1 - bit);
            bitReverse_[i] = reversed;
        }
    }

    void forward(Complex* data) const {
        // Swapping only when i is below its partner exchanges each pair once; a second swap would
        // undo the first.
        for (std::size_t i = 0; i < n_; ++i)
            if (i < bitReverse_[i])
                std::swap(data[i], data[bitReverse_[i]]);
        // Each stage merges blocks of size length/2 into blocks of size length. twiddles_[k *
        // stride] equals exp(-2 pi i k / length): with n = 8 and length 4, stride is 2 and k = 1
        // uses twiddles_[2] = exp(-i pi / 2).
        for (std::size_t length = 2; length <= n_; length <<= 1) {
            const std::size_t half = length / 2;
            const std::size_t stride = n_ / length;
            for (std::size_t start = 0; start < n_; start += length) {
                for (std::size_t k = 0; k < half; ++k) {
                    const Complex even = data[start + k];
                    const Complex odd = multiply(data[start + k + half], twiddles_[k * stride]);
                    data[start + k] = even + odd;
                    data[start + k + half] = even - odd;
                }
            }
        }
    }

private:
    std::size_t n_;
    std::vector<Complex> twiddles_;
    std::vector<std::size_t> bitReverse_;
};

// Unnormalised DFT of any length: radix-2 directly, otherwise Bluestein's chirp-z algorithm, which rewrites the
// DFT as a convolution evaluated with a power-of-two transform of at least 2n - 1 points.
class Fft {
public:
    // radix2_ has n points when n is a power of two, otherwise the padded size. An empty chirp_
    // marks the direct radix-2 path in forward.
    explicit Fft(std::size_t n) : n_(n), radix2_(paddedSize(n)) {
        if (isPowerOfTwo(n))
            return;
        const std::size_t m = paddedSize(n);
        chirp_.resize(n);
        for (std::size_t j = 0; j < n; ++j) {
            // j^2 is reduced modulo 2n first: the chirp has that period, and the angle stays small and precise.
            const std::size_t phase = (j * j) % (2 * n);
            const double angle = -std::numbers::pi * double(phase) / double(n);
            chirp_[j] = {std::cos(angle), std::sin(angle)};
        }
        // The filter conj(w_j) is placed at j and wrapped to m - j, so that a circular convolution
        // of length m equals the linear one for output indices 0..n-1. Because m >= 2n - 1, the
        // wrapped taps never overlap the data. The filter is transformed once here and reused on
        // every call.
        filterSpectrum_.assign(m, Complex{});
        filterSpectrum_[0] = std::conj(chirp_[0]);
        for (std::size_t j = 1; j < n; ++j) {
            filterSpectrum_[j] = std::conj(chirp_[j]);
            filterSpectrum_[m - j] = std::conj(chirp_[j]);
        }
        radix2_.forward(filterSpectrum_.data());
        // work_ is scratch that forward overwrites, so forward is not const and one Fft must not
        // run on two threads at once.
        work_.resize(m);
    }

    void forward(Complex* data) {
        if (chirp_.empty()) {
            radix2_.forward(data);
            return;
        }
        // Uses exp(-2 pi i j k / n) = w_j w_k conj(w_(k-j)). The data times the chirp is convolved
        // with the filter through a length-m transform, a spectral product and a
        // conjugate-forward-conjugate inverse scaled by 1/m, then multiplied by the chirp again.
        const std::size_t m = work_.size();
        // The padded tail must be zero on every call; the previous call left convolution results
        // in it.
        std::fill(work_.begin(), work_.end(), Complex{});
        for (std::size_t j = 0; j < n_; ++j)
            work_[j] = multiply(data[j], chirp_[j]);
        radix2_.forward(work_.data());
        for (std::size_t k = 0; k < m; ++k)
            work_[k] = std::conj(multiply(work_[k], filterSpectrum_[k]));
        radix2_.forward(work_.data());
        const double scale = 1.0 / double(m);
        for (std::size_t k = 0; k < n_; ++k)
            data[k] = multiply(std::conj(work_[k]), chirp_[k]) * scale;
    }

    // Unnormalised inverse, sum_k X_k exp(+2 pi i j k / n), through conj(DFT(conj(X))).
    void inverse(Complex* data) {
        // Unnormalised like forward. inverseTransform supplies the 1/(width * height) factor
        // afterwards.
        for (std::size_t i = 0; i < n_; ++i)
            data[i] = std::conj(data[i]);
        forward(data);
        for (std::size_t i = 0; i < n_; ++i)
            data[i] = std::conj(data[i]);
    }

private:
    // For example, n = 5 needs at least 2 * 5 - 1 = 9 points, so m = 16; n = 1 is a power of two
    // and stays 1.
    static std::size_t paddedSize(std::size_t n) {
        if (isPowerOfTwo(n))
            return n;
        std::size_t m = 1;
        while (m < 2 * n - 1)
            m <<= 1;
        return m;
    }

    std::size_t n_;
    Radix2Fft radix2_;
    std::vector<Complex> chirp_;
    std::vector<Complex> filterSpectrum_;
    std::vector<Complex> work_;
};

struct Spectrum {
    int width;
    int height;
    std::vector<Complex> values;

    // Row-major: kx indexes columns and ky rows.
    Complex& at(int kx, int ky) { return values[std::size_t(ky) * std::size_t(width) + std::size_t(kx)]; }
};

// The 2D transform is separable: rows first, then columns. Each direction gets its own Fft because
// width and height may differ. Columns are copied to a contiguous buffer because Fft works only on
// contiguous data.
void transform2d(Spectrum& s, bool inverse) {
    const std::size_t w = std::size_t(s.width);
    const std::size_t h = std::size_t(s.height);
    Fft rows(w);
    for (std::size_t y = 0; y < h; ++y) {
        Complex* row = s.values.data() + y * w;
        inverse ? rows.inverse(row) : rows.forward(row);
    }
    Fft columns(h);
    std::vector<Complex> column(h);
    for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t y = 0; y < h; ++y)
            column[y] = s.values[y * w + x];
        inverse ? columns.inverse(column.data()) : columns.forward(column.data());
        for (std::size_t y = 0; y < h; ++y)
            s.values[y * w + x] = column[y];
    }
}

Spectrum forwardTransform(const Image& image) {
    // The real pixels become complex values with a zero imaginary part.
    Spectrum s{image.width, image.height, std::vector<Complex>(image.pixels.size())};
    std::transform(image.pixels.begin(), image.pixels.end(), s.values.begin(),
                   [](float v) { return Complex(v, 0.0); });
    transform2d(s, false);
    return s;
}

// The imaginary part is rounding noise once the spectrum is conjugate-symmetric, which every caller preserves.
Image inverseTransform(Spectrum s) {
    // Both passes are unnormalised, so the real part is divided by the pixel count.
    transform2d(s, true);
    Image image(s.width, s.height);
    const double scale = 1.0 / (double(s.width) * double(s.height));
    for (std::size_t i = 0; i < s.values.size(); ++i)
        image.pixels[i] = float(s.values[i].real() * scale);
    return image;
}

// exp(-2 pi i k u / n) for each bin k, with k taken in [-n/2, n/2). The Nyquist bin of an even n stands for both
// +n/2 and -n/2; averaging their two phase factors gives the real cos(pi u), which keeps the image real.
std::vector<Complex> phaseRamp(int n, double shift) {
    // By the shift theorem, multiplying the spectrum by this ramp gives an image whose value at x
    // is the original's at x - shift, so content moves by +shift.
    std::vector<Complex> ramp(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
        if (n % 2 == 0 && k == n / 2) {
            // For an integer shift of 1 this gives cos(pi) = -1, exactly the Nyquist factor of a
            // whole-pixel shift. For a shift of 0.5 it gives 0, which zeroes the bin.
            ramp[std::size_t(k)] = {std::cos(std::numbers::pi * shift), 0.0};
            continue;
        }
        // For n = 5, bin 3 stands for frequency -2; for even n, the Nyquist bin was already
        // handled above.
        const int frequency = k <= (n - 1) / 2 ? k : k - n;
        const double angle = -2.0 * std::numbers::pi * double(frequency) * shift / double(n);
        ramp[std::size_t(k)] = {std::cos(angle), std::sin(angle)};
    }
    return ramp;
}

void requireSize(int width, int height, std::size_t count) {
    // The size_t product is formed only after both sizes are known to be positive, and it must
    // equal the pixel count.
    if (width <= 0 || height <= 0 || std::size_t(width) * std::size_t(height) != count)
        throw std::invalid_argument("image size does not match its pixel count");
}

} // namespace

// Negative sizes give an empty pixel vector, but width and height keep the values passed in.
Image::Image(int w, int h, float fill)
    : width(w), height(h), pixels(std::size_t(std::max(w, 0)) * std::size_t(std::max(h, 0)), fill) {}

DisplacementField translationField(double ux, double uy) {
    // The same displacement at every point.
    return [ux, uy](double, double) { return Vec2{ux, uy}; };
}

// u = G (p - centre) + offset, with the gradient row-major as [dux/dx, dux/dy, duy/dx, duy/dy].
// For example, {0.01, 0, 0, 0} about (256, 256) gives ux = 1 at x = 356.
DisplacementField affineField(const std::array<double, 4>& gradient, Vec2 centre, Vec2 offset) {
    return [gradient, centre, offset](double x, double y) {
        const double dx = x - centre[0];
        const double dy = y - centre[1];
        return Vec2{gradient[0] * dx + gradient[1] * dy + offset[0], gradient[2] * dx + gradient[3] * dy + offset[1]};
    };
}

// direction is taken in radians and both components share one sine. With period 64 and direction
// 0, u = amplitude * sin(2 pi x / 64): zero at x = 0 and at its peak at x = 16.
DisplacementField sinusoidField(Vec2 amplitude, double period, double direction) {
    const double kx = 2.0 * std::numbers::pi * std::cos(direction) / period;
    const double ky = 2.0 * std::numbers::pi * std::sin(direction) / period;
    return [amplitude, kx, ky](double x, double y) {
        const double s = std::sin(kx * x + ky * y);
        return Vec2{amplitude[0] * s, amplitude[1] * s};
    };
}

// Solves X + u(X) = (x, y) for the reference point X by iterating X <- (x, y) - u(X). The
// iteration contracts while the displacement gradient stays below 1. A translation by (2, 0)
// reaches X = x - 2 on the first step and returns on the second, whose step is zero.
Vec2 inverseMap(const DisplacementField& u, double x, double y) {
    Vec2 reference{x, y};
    for (int iteration = 0; iteration < kMaxInverseMapIterations; ++iteration) {
        const Vec2 d = u(reference[0], reference[1]);
        const double stepX = x - d[0] - reference[0];
        const double stepY = y - d[1] - reference[1];
        reference[0] += stepX;
        reference[1] += stepY;
        if (std::abs(stepX) <= kInverseMapTolerance && std::abs(stepY) <= kInverseMapTolerance)
            return reference;
    }
    throw std::runtime_error("inverse mapping did not converge at (" + std::to_string(x) + ", " + std::to_string(y) +
                             "); the displacement gradient must stay below 1");
}

SpeckleModel::SpeckleModel(const SpeckleOptions& options) : options_(options) {
    if (options.width <= 0 || options.height <= 0)
        throw std::invalid_argument("speckle image size must be positive");
    // The negated comparisons reject NaN as well as values outside the ranges.
    if (!(options.spotRadius > 0.0) || !(options.radiusSpread >= 0.0 && options.radiusSpread < 1.0) ||
        !(options.coverage > 0.0) || !(options.brightShare >= 0.0 && options.brightShare <= 1.0) ||
        options.supersampling < 1) {
        throw std::invalid_argument("speckle options out of range");
    }
    // A spot stores 1 / (2 r^2), so the test q < 18 means a distance below 6 r. The largest radius
    // is spotRadius (1 + radiusSpread): spotRadius 2 with spread 0.25 gives a cutoff of 15 px.
    cutoffRadius_ = std::sqrt(2.0 * kSpotCutoffExponent) * options.spotRadius * (1.0 + options.radiusSpread);
    if (options.periodic) {
        // A whole number of cells per period, so that cell indices wrap with the pattern.
        periodCellsX_ = std::max<std::int64_t>(1, std::int64_t(std::floor(options.width / cutoffRadius_)));
        periodCellsY_ = std::max<std::int64_t>(1, std::int64_t(std::floor(options.height / cutoffRadius_)));
        cellWidth_ = double(options.width) / double(periodCellsX_);
        cellHeight_ = double(options.height) / double(periodCellsY_);
        cacheCellsX_ = periodCellsX_;
        cacheCellsY_ = periodCellsY_;
    } else {
        // Square cells of the cutoff's size, cached from -margin to size + margin. With a cutoff
        // of 15 the margin is 79, so cacheX0_ = floor(-79 / 15) = -6 and cacheCellsX_ = floor(591
        // / 15) + 6 + 1 = 46.
        cellWidth_ = cutoffRadius_;
        cellHeight_ = cutoffRadius_;
        const double margin = kCachedMarginPx + cutoffRadius_;
        cacheX0_ = std::int64_t(std::floor(-margin / cellWidth_));
        cacheY0_ = std::int64_t(std::floor(-margin / cellHeight_));
        cacheCellsX_ = std::int64_t(std::floor((options.width + margin) / cellWidth_)) - cacheX0_ + 1;
        cacheCellsY_ = std::int64_t(std::floor((options.height + margin) / cellHeight_)) - cacheY0_ + 1;
    }

    // A compressed layout: cache cell c's spots are spots_[cellStart_[c]] up to
    // spots_[cellStart_[c + 1]], cells row by row, hence the single leading zero.
    cellStart_.reserve(std::size_t(cacheCellsX_ * cacheCellsY_ + 1));
    cellStart_.push_back(0);
    std::vector<Spot> cell;
    for (std::int64_t cy = 0; cy < cacheCellsY_; ++cy) {
        for (std::int64_t cx = 0; cx < cacheCellsX_; ++cx) {
            generateCell(cacheX0_ + cx, cacheY0_ + cy, cell);
            spots_.insert(spots_.end(), cell.begin(), cell.end());
            cellStart_.push_back(std::uint32_t(spots_.size()));
        }
    }

    // Grey scale fixed once from the reference pixel centres, so reference and deformed images share one mapping.
    const int w = options.width;
    std::vector<double> raw(std::size_t(w) * std::size_t(options.height));
    parallelRows(options.height, [&](int y) {
        std::vector<Spot> nearby;
        for (int x = 0; x < w; ++x) {
            gatherSpots(x, x, y, y, nearby);
            raw[std::size_t(y) * std::size_t(w) + std::size_t(x)] = spotSum(x, y, nearby);
        }
    });
    double sum = 0.0;
    for (double v : raw)
        sum += v;
    // offset_ is the mean raw sum at the reference pixel centres, and the gain maps the largest
    // deviation from it onto `contrast`. Deviations up to 2.0 with contrast 96 give a gain of 48.
    // A pattern with no deviation gets gain 0, so every value equals the mean.
    offset_ = sum / double(raw.size());
    double maxDeviation = 0.0;
    for (double v : raw)
        maxDeviation = std::max(maxDeviation, std::abs(v - offset_));
    gain_ = maxDeviation > 0.0 ? options.contrast / maxDeviation : 0.0;
}

// Chains three splitMix64 steps, folding in the seed, then cx, then cy, so neighbouring cells get
// unrelated streams. Negative indices convert to distinct unsigned values.
std::uint64_t SpeckleModel::cellSeed(std::int64_t cx, std::int64_t cy) const {
    std::uint64_t state = options_.seed;
    std::uint64_t h = splitMix64(state);
    state = h ^ std::uint64_t(cx);
    h = splitMix64(state);
    state = h ^ std::uint64_t(cy);
    return splitMix64(state);
}

// Spots are drawn per cell from a counter-based generator keyed on (seed, cell), so any cell of the unbounded
// plane can be produced on demand, identically, without generating the ones before it.
void SpeckleModel::generateCell(std::int64_t cx, std::int64_t cy, std::vector<Spot>& out) const {
    out.clear();
    std::uint64_t state = cellSeed(cx, cy);
    auto uniform = [&state] { return unitInterval(splitMix64(state)); };

    // Poisson count by Knuth's product method, split into portions of mean <= 100 so exp(-mean) cannot underflow.
    const double density = options_.coverage / (std::numbers::pi * options_.spotRadius * options_.spotRadius);
    double remaining = density * cellWidth_ * cellHeight_;
    int count = 0;
    // Knuth's method counts the uniforms multiplied in before the product falls to exp(-mean).
    // Poisson counts of the portions add up to a Poisson count of the whole mean: a mean of 250 is
    // drawn as 100, 100 and 50.
    while (remaining > 0.0) {
        const double portion = std::min(remaining, 100.0);
        remaining -= portion;
        const double limit = std::exp(-portion);
        double product = uniform();
        while (product > limit) {
            ++count;
            product *= uniform();
        }
    }

    const double originX = double(cx) * cellWidth_;
    const double originY = double(cy) * cellHeight_;
    for (int i = 0; i < count; ++i) {
        const double x = originX + uniform() * cellWidth_;
        const double y = originY + uniform() * cellHeight_;
        // The radius is uniform within plus or minus radiusSpread of spotRadius. It is stored as 1
        // / (2 r^2), so spotSum needs only one multiply per spot.
        const double radius = options_.spotRadius * (1.0 + options_.radiusSpread * (2.0 * uniform() - 1.0));
        // The magnitude lies in [0.5, 1). With brightShare 1 the sign test never holds, so every
        // spot is bright; with brightShare 0 it always holds, so every spot is dark.
        const double magnitude = 0.5 + 0.5 * uniform();
        const double amplitude = uniform() < 1.0 - options_.brightShare ? -magnitude : magnitude;
        out.push_back({x, y, 1.0 / (2.0 * radius * radius), amplitude});
    }
}

// Spots come out in a fixed order (cells row by row, then storage order), so two boxes holding the same sample
// point always sum its spots in the same order and give bit-identical values.
void SpeckleModel::gatherSpots(double x0, double x1, double y0, double y1, std::vector<Spot>& out) const {
    out.clear();
    // Scratch for cells outside the cache. Its spots are copied into `out` before the next
    // generateCell call reuses it.
    thread_local std::vector<Spot> generated;
    // Cells holding any spot within the cutoff of the box [x0, x1] x [y0, y1].
    const std::int64_t firstX = std::int64_t(std::floor((x0 - cutoffRadius_) / cellWidth_));
    const std::int64_t lastX = std::int64_t(std::floor((x1 + cutoffRadius_) / cellWidth_));
    const std::int64_t firstY = std::int64_t(std::floor((y0 - cutoffRadius_) / cellHeight_));
    const std::int64_t lastY = std::int64_t(std::floor((y1 + cutoffRadius_) / cellHeight_));
    for (std::int64_t cy = firstY; cy <= lastY; ++cy) {
        for (std::int64_t cx = firstX; cx <= lastX; ++cx) {
            double shiftX = 0.0;
            double shiftY = 0.0;
            std::int64_t cachedX = cx - cacheX0_;
            std::int64_t cachedY = cy - cacheY0_;
            // A periodic pattern wraps each cell into the cached period and shifts its spots by
            // whole periods. With 34 cells per period, cx = -1 gives tileX = -1 and cachedX = 33,
            // shifted by -width.
            if (options_.periodic) {
                const std::int64_t tileX = floorDiv(cx, periodCellsX_);
                const std::int64_t tileY = floorDiv(cy, periodCellsY_);
                cachedX = cx - tileX * periodCellsX_;
                cachedY = cy - tileY * periodCellsY_;
                shiftX = double(tileX) * options_.width;
                shiftY = double(tileY) * options_.height;
            }
            const Spot* first = nullptr;
            const Spot* last = nullptr;
            // A cell outside the cache is regenerated from its seed and matches what the cache
            // would hold; in periodic mode the wrapped index always falls inside the cache.
            if (cachedX >= 0 && cachedX < cacheCellsX_ && cachedY >= 0 && cachedY < cacheCellsY_) {
                const std::size_t cell = std::size_t(cachedY * cacheCellsX_ + cachedX);
                first = spots_.data() + cellStart_[cell];
                last = spots_.data() + cellStart_[cell + 1];
            } else {
                generateCell(cx, cy, generated);
                first = generated.data();
                last = first + generated.size();
            }
            for (const Spot* spot = first; spot != last; ++spot) {
                const double x = spot->x + shiftX;
                const double y = spot->y + shiftY;
                // The distance from the spot to the box, zero inside it. The same q < 18 test as
                // spotSum keeps a spot if it can reach any point in the box, so this pre-filter
                // drops no spot a sample there would use.
                const double dx = x < x0 ? x0 - x : (x > x1 ? x - x1 : 0.0);
                const double dy = y < y0 ? y0 - y : (y > y1 ? y - y1 : 0.0);
                if ((dx * dx + dy * dy) * spot->inverseTwoVariance < kSpotCutoffExponent) {
                    out.push_back({x, y, spot->inverseTwoVariance, spot->amplitude});
                }
            }
        }
    }
}

// Sums the truncated Gaussians of the gathered spots at one point; it depends on no model state.
double SpeckleModel::spotSum(double x, double y, const std::vector<Spot>& spots) {
    double sum = 0.0;
    for (const Spot& spot : spots) {
        const double dx = x - spot.x;
        const double dy = y - spot.y;
        const double q = (dx * dx + dy * dy) * spot.inverseTwoVariance;
        if (q < kSpotCutoffExponent)
            sum += spot.amplitude * std::exp(-q);
    }
    return sum;
}

double SpeckleModel::value(double x, double y) const {
    // Samples one point of the reference pattern, with no supersampling and no field, through the
    // same grey mapping as the renders.
    thread_local std::vector<Spot> nearby;
    gatherSpots(x, x, y, y, nearby);
    return options_.mean + gain_ * (spotSum(x, y, nearby) - offset_);
}

Vec2 StraightCrack::normal() const {
    // Converts degrees to radians. Angle 0 gives the normal (0, 1): the crack runs along x and the
    // plus side has larger y.
    const double a = angle * 3.14159265358979323846 / 180.0;
    return {std::sin(a), std::cos(a)};
}

double StraightCrack::distance(double x, double y) const {
    const Vec2 n = normal();
    return n[0] * (x - point[0]) + n[1] * (y - point[1]);
}

// The crack is copied into the lambda, so the field stays valid after *this is gone. A point
// exactly on the line takes the minus side.
DisplacementField StraightCrack::field() const {
    const StraightCrack crack = *this;
    return [crack](double x, double y) { return crack.distance(x, y) > 0.0 ? crack.plus(x, y) : crack.minus(x, y); };
}

Image renderCracked(const SpeckleModel& model, const StraightCrack& crack, double gapGrey) {
    const Image minusImage = model.render(crack.minus), plusImage = model.render(crack.plus);
    Image deformed(model.options().width, model.options().height);
    for (int y = 0; y < deformed.height; ++y)
        for (int x = 0; x < deformed.width; ++x) {
            // Each side's share from where its material at this pixel came from.
            const Vec2 up = crack.plus(x, y), um = crack.minus(x, y);
            // Each side's share is a one-pixel linear ramp of the distance from the line of the
            // point its material came from, with x - u taken at this pixel. For a crack opening by
            // 1 px, a pixel on the line gets a = 0.5 - 0.5 = 0 and b = 0, so it shows pure
            // gapGrey. Overlapping shares are normalised; shares summing below 1 leave the rest to
            // gapGrey.
            const double a = std::clamp(0.5 + crack.distance(x - up[0], y - up[1]), 0.0, 1.0);
            const double b = std::clamp(0.5 - crack.distance(x - um[0], y - um[1]), 0.0, 1.0);
            const double pa = plusImage.at(x, y), pb = minusImage.at(x, y);
            deformed.at(x, y) =
                float(a + b > 1.0 ? (a * pa + b * pb) / (a + b) : a * pa + b * pb + (1.0 - a - b) * gapGrey);
        }
    return deformed;
}

Image SpeckleModel::render() const {
    return renderWindow(0.0, 0.0, options_.width, options_.height);
}

Image SpeckleModel::render(const DisplacementField& u) const {
    return renderWindow(0.0, 0.0, options_.width, options_.height, &u);
}

Image SpeckleModel::render(const DisplacementField& u, const std::vector<std::uint8_t>& needed) const {
    if (needed.size() != std::size_t(options_.width) * std::size_t(options_.height))
        throw std::invalid_argument("the pixels to render must cover the image");
    // Only pixels with a nonzero mask entry are computed; the others keep the Image's initial
    // fill.
    return renderPixels(0.0, 0.0, options_.width, options_.height, &u, &needed);
}

Image SpeckleModel::renderWindow(double originX, double originY, int width, int height,
                                 const DisplacementField* u) const {
    return renderPixels(originX, originY, width, height, u, nullptr);
}

Image SpeckleModel::renderPixels(double originX, double originY, int width, int height, const DisplacementField* u,
                                 const std::vector<std::uint8_t>* needed) const {
    const int s = options_.supersampling;
    Image image(width, height);
    parallelRows(height, [&](int row) {
        std::vector<Vec2> samples(std::size_t(s) * std::size_t(s));
        std::vector<Spot> nearby;
        const double py = originY + row;
        for (int column = 0; column < width; ++column) {
            // The mask is read row-major with the window's width, which equals the image width in
            // the only masked caller.
            if (needed && !(*needed)[std::size_t(row) * std::size_t(width) + std::size_t(column)]) continue;
            const double px = originX + column;
            double x0 = std::numeric_limits<double>::infinity();
            double y0 = x0;
            double x1 = -x0;
            double y1 = -x0;
            for (int sy = 0; sy < s; ++sy) {
                // Sub-sample centres on an s x s grid over the pixel's unit square: s = 2 gives
                // offsets of -0.25 and +0.25.
                const double y = py - 0.5 + (sy + 0.5) / s;
                for (int sx = 0; sx < s; ++sx) {
                    const double x = px - 0.5 + (sx + 0.5) / s;
                    // Each sub-sample is traced back to the reference point whose material lands
                    // there, so the deformed value at x is the reference pattern at X, where X +
                    // u(X) = x.
                    const Vec2 point = u ? inverseMap(*u, x, y) : Vec2{x, y};
                    samples[std::size_t(sy) * std::size_t(s) + std::size_t(sx)] = point;
                    // The bounding box of the mapped sub-samples lets a single gatherSpots call
                    // serve every sub-sample of the pixel.
                    x0 = std::min(x0, point[0]);
                    x1 = std::max(x1, point[0]);
                    y0 = std::min(y0, point[1]);
                    y1 = std::max(y1, point[1]);
                }
            }
            gatherSpots(x0, x1, y0, y1, nearby);
            double sum = 0.0;
            for (const Vec2& point : samples)
                sum += spotSum(point[0], point[1], nearby);
            // The same offset and gain as the reference, so both images share one grey mapping.
            image.at(column, row) = float(options_.mean + gain_ * (sum / double(samples.size()) - offset_));
        }
    });
    return image;
}

ImagePair makeRenderedPair(const SpeckleOptions& options, const DisplacementField& u) {
    const SpeckleModel model(options);
    return {model.render(), model.render(u)};
}

Image fourierShift(const Image& image, double ux, double uy) {
    requireSize(image.width, image.height, image.pixels.size());
    Spectrum s = forwardTransform(image);
    const std::vector<Complex> rampX = phaseRamp(image.width, ux);
    const std::vector<Complex> rampY = phaseRamp(image.height, uy);
    for (int ky = 0; ky < image.height; ++ky)
        for (int kx = 0; kx < image.width; ++kx)
            s.at(kx, ky) = multiply(s.at(kx, ky), multiply(rampX[std::size_t(kx)], rampY[std::size_t(ky)]));
    return inverseTransform(std::move(s));
}

Image makeBandLimitedSpeckle(SpeckleOptions options) {
    // A periodic pattern tiles without seams, so its DFT has no edge leakage. Zeroing the
    // even-size Nyquist row and column removes the bins whose phase is ambiguous, which makes a
    // later fourierShift an exact sub-pixel shift of this image.
    options.periodic = true;
    const Image rendered = SpeckleModel(options).render();
    Spectrum s = forwardTransform(rendered);
    if (s.width % 2 == 0)
        for (int ky = 0; ky < s.height; ++ky)
            s.at(s.width / 2, ky) = {};
    if (s.height % 2 == 0)
        for (int kx = 0; kx < s.width; ++kx)
            s.at(kx, s.height / 2) = {};
    return inverseTransform(std::move(s));
}

ImagePair makeFourierShiftedPair(const SpeckleOptions& options, double ux, double uy) {
    Image reference = makeBandLimitedSpeckle(options);
    Image deformed = fourierShift(reference, ux, uy);
    return {std::move(reference), std::move(deformed)};
}

Image gaussianRandomField(int width, int height, double sigma, std::uint64_t seed) {
    requireSize(width, height, std::size_t(width) * std::size_t(height));
    // Unit white noise is filtered by exp(-2 pi^2 sigma^2 f^2), the transform of a Gaussian of
    // sigma px. With sigma = 4, f = 0.1 cycles/px is damped by exp(-3.16), about 0.042. Zeroing DC
    // and Nyquist leaves a real field with zero mean.
    Image noise = addGaussianNoise(Image(width, height), 1.0, seed);
    Spectrum s = forwardTransform(noise);
    const double damping = -2.0 * std::numbers::pi * std::numbers::pi * sigma * sigma;
    const auto frequency = [](int k, int n) {
        // Maps bin k to signed cycles per pixel: k up to n/2 stays, above that k - n.
        const int signedK = k <= n / 2 ? k : k - n;
        return double(signedK) / double(n);
    };
    for (int ky = 0; ky < height; ++ky)
        for (int kx = 0; kx < width; ++kx) {
            const bool nyquist = (width % 2 == 0 && kx == width / 2) || (height % 2 == 0 && ky == height / 2);
            const double fx = frequency(kx, width), fy = frequency(ky, height);
            s.at(kx, ky) *= nyquist || (kx == 0 && ky == 0) ? 0.0 : std::exp(damping * (fx * fx + fy * fy));
        }
    Image field = inverseTransform(std::move(s));
    double sumSquares = 0.0;
    for (float v : field.pixels)
        sumSquares += double(v) * double(v);
    // Scales the field to unit RMS; an all-zero field gets scale 0 and stays zero.
    const double scale = sumSquares > 0.0 ? 1.0 / std::sqrt(sumSquares / double(field.pixels.size())) : 0.0;
    for (float& v : field.pixels)
        v = float(double(v) * scale);
    return field;
}

Image tanhContrast(const Image& field, double mean, double amplitude, double gain) {
    Image out = field;
    // tanh keeps every value strictly inside mean plus or minus amplitude; gain sets how hard the
    // field saturates.
    for (float& v : out.pixels)
        v = float(mean + amplitude * std::tanh(gain * double(v)));
    return out;
}

Image addGaussianNoise(const Image& image, double sigma, std::uint64_t seed) {
    std::mt19937_64 engine(seed);
    Image noisy = image;
    // Box-Muller on the engine's raw output instead of std::normal_distribution, whose algorithm is left to
    // the standard library and would change the noise between toolchains.
    for (std::size_t i = 0; i < noisy.pixels.size(); i += 2) {
        // Adding 1 before scaling puts u1 in (0, 1], so log(u1) is finite. The smallest u1, 2^-53,
        // bounds the radius at about 8.57 sigma.
        const double u1 = (double(engine() >> 11) + 1.0) * 0x1.0p-53;
        const double u2 = unitInterval(engine());
        const double radius = sigma * std::sqrt(-2.0 * std::log(u1));
        const double angle = 2.0 * std::numbers::pi * u2;
        // Each pair of pixels takes the cosine and sine of one Box-Muller draw; with an odd pixel
        // count, the last sine is discarded.
        noisy.pixels[i] = float(noisy.pixels[i] + radius * std::cos(angle));
        if (i + 1 < noisy.pixels.size())
            noisy.pixels[i + 1] = float(noisy.pixels[i + 1] + radius * std::sin(angle));
    }
    return noisy;
}

Image roll(const Image& image, int dx, int dy) {
    Image out(image.width, image.height);
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            // out(x, y) = in(x - dx, y - dy), wrapped. The second modulo lifts negative
            // remainders: width 8, x = 0, dx = 3 gives (-3 % 8 + 8) % 8 = 5.
            const int sx = ((x - dx) % image.width + image.width) % image.width;
            const int sy = ((y - dy) % image.height + image.height) % image.height;
            out.at(x, y) = image.at(sx, sy);
        }
    return out;
}

std::vector<std::uint8_t> quantize8(const Image& image) {
    std::vector<std::uint8_t> out(image.pixels.size());
    std::transform(image.pixels.begin(), image.pixels.end(), out.begin(), [](float v) {
        // Rounds half up, clamps to [0, 255] and maps NaN to 0: 254.6 becomes 255 and -3 becomes
        // 0.
        const double rounded = std::floor(double(v) + 0.5);
        return std::isnan(rounded) ? std::uint8_t(0) : std::uint8_t(std::clamp(rounded, 0.0, 255.0));
    });
    return out;
}

} // namespace tavro::testing
