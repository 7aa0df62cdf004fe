/*
 * Compares and pools fit records. warpDistance bounds how far two warps differ across a subset,
 * alike and sameCrack decide whether two crack fits share one line, and the medians pool values in
 * place.
 */
#include "core/rupture/fit_record.h"

#include <algorithm>
#include <cmath>
#include <vector>


namespace tavro::rupture {

// The larger over the two components of the translation difference plus the gradient differences
// scaled by hx and hy: a translation off by 0.2 and one gradient off by 0.01 at hx 30 gives 0.5.
double warpDistance(const float* a, const float* b, double hx, double hy) {
    double largest = 0.0;
    for (int k = 0; k < 2; ++k) {
        const double t = std::abs(double(a[k]) - b[k]);
        const double g =
            std::abs(double(a[2 + 2 * k]) - b[2 + 2 * k]) * hx + std::abs(double(a[3 + 2 * k]) - b[3 + 2 * k]) * hy;
        largest = std::max(largest, t + g);
    }
    return largest;
}

CrackFit fitOf(const float* r) {
    return {fitAngle(r), fitJumpX(r), fitJumpY(r), fitPosition(r)};
}

double alike(const CrackFit& a, const CrackFit& b) {
    const double ra = a.angle * kDegree, rb = b.angle * kDegree;
    const double cosine = std::sin(ra) * std::sin(rb) + std::cos(ra) * std::cos(rb);
    const double sign = cosine < 0.0 ? -1.0 : 1.0;
    // Angles 89 and -89 give a cosine of about -0.9994, so sign -1 flips b's normal and jump
    // towards a's.
    if (sign * cosine < std::cos(kSameAngle * kDegree)) return 0.0;
    const double jbx = sign * b.jumpX, jby = sign * b.jumpY;
    const double larger = std::max(std::hypot(a.jumpX, a.jumpY), std::hypot(jbx, jby));
    return std::hypot(a.jumpX - jbx, a.jumpY - jby) > kSameJump * larger + kSameJumpSlack ? 0.0 : sign;
}

bool sameCrack(const CrackFit& a, const CrackFit& b, double dx, double dy) {
    const double sign = alike(a, b);
    if (sign == 0.0) return false;
    const double rb = b.angle * kDegree;
    // b's offset carried by (dx, dy) to a's centre, then turned by sign.
    const double phiB = sign * (b.position + std::sin(rb) * dx + std::cos(rb) * dy);
    return std::abs(phiB - a.position) <= kSameLine;
}

float medianOf(std::vector<float>& values) {
    if (values.empty()) return 0.0f;
    // Reorders values; for even sizes this takes the upper middle.
    std::nth_element(values.begin(), values.begin() + ptrdiff_t(values.size() / 2), values.end());
    return values[values.size() / 2];
}

double crackReach(const float* r, const PixelSearchParams& pp) {
    const double nx = std::sin(fitAngle(r) * kDegree), ny = std::cos(fitAngle(r) * kDegree);
    // Half the window along the fit's normal plus the jump's length.
    return pp.windowSizeX / 2 * std::abs(nx) + pp.windowSizeY / 2 * std::abs(ny) +
           std::hypot(fitJumpX(r), fitJumpY(r));
}

double median(std::vector<double>& values) {
    const size_t half = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + ptrdiff_t(half), values.end());
    const double upper = values[half];
    if (values.size() % 2) return upper;
    // nth_element leaves the lower half before half, so its maximum is the lower middle value.
    return 0.5 * (upper + *std::max_element(values.begin(), values.begin() + ptrdiff_t(half)));
}

} // namespace tavro::rupture
