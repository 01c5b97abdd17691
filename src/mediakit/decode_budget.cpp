#include "mediakit/decode_budget.h"

#include <algorithm>
#include <utility>

namespace mv::mediakit {

namespace {

// Frames a decoder keeps besides the ones its threads decode: HEVC and H.264 keep up
// to six at 4K, and the frame handed out, the one being read and the decoder's own
// tables come on top (one 4K HEVC decode measured 128 MB).
constexpr int kHeldFrames = 9;

} // namespace

DecodeBudget &DecodeBudget::video() {
    // Lives until the process ends: decodes may still run on pool threads at exit.
    static auto *budget = new DecodeBudget(kVideoBytes);
    return *budget;
}

DecodeBudget::DecodeBudget(std::int64_t capacity) : m_capacity(std::max<std::int64_t>(1, capacity)) {}

DecodeBudget::Lease DecodeBudget::acquire(std::int64_t cost) {
    const std::int64_t amount = std::clamp<std::int64_t>(cost, 1, m_capacity);
    std::unique_lock lock(m_mutex);
    m_freed.wait(lock, [&] { return m_used + amount <= m_capacity; });
    m_used += amount;
    m_peak = std::max(m_peak, m_used);
    return Lease(this, amount);
}

std::int64_t DecodeBudget::inUse() const {
    std::lock_guard lock(m_mutex);
    return m_used;
}

std::int64_t DecodeBudget::peak() const {
    std::lock_guard lock(m_mutex);
    return m_peak;
}

void DecodeBudget::give(std::int64_t amount) {
    {
        std::lock_guard lock(m_mutex);
        m_used -= amount;
    }
    m_freed.notify_all();
}

DecodeBudget::Lease::Lease(Lease &&other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr)), m_amount(std::exchange(other.m_amount, 0)) {}

DecodeBudget::Lease &DecodeBudget::Lease::operator=(Lease &&other) noexcept {
    if (this != &other) {
        release();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_amount = std::exchange(other.m_amount, 0);
    }
    return *this;
}

DecodeBudget::Lease::~Lease() { release(); }

void DecodeBudget::Lease::release() {
    if (DecodeBudget *budget = std::exchange(m_budget, nullptr))
        budget->give(std::exchange(m_amount, 0));
}

std::int64_t videoDecodeCost(int width, int height, int threads, int bytesPerSample) {
    if (width <= 0 || height <= 0) {
        width = 3840;
        height = 2160;
    }
    const std::int64_t frame = std::int64_t(width) * height * 3 / 2 * std::max(1, bytesPerSample);
    return frame * (kHeldFrames + std::max(1, threads));
}

} // namespace mv::mediakit
