#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace mv::mediakit {

// A counting limit on what decodes hold in memory at once. Each decode takes a lease
// of its estimated cost before it starts and gives it back when it ends; a decode
// whose lease does not fit waits for others to end. A cost above the whole budget is
// cut to it, so that decode runs alone rather than never.
class DecodeBudget {
public:
    // What video decodes may hold at once, all callers together: about one 8K decode,
    // or four 4K ones.
    static constexpr std::int64_t kVideoBytes = 512LL * 1024 * 1024;

    // The process-wide budget of video decodes.
    static DecodeBudget &video();

    explicit DecodeBudget(std::int64_t capacity);
    DecodeBudget(const DecodeBudget &) = delete;
    DecodeBudget &operator=(const DecodeBudget &) = delete;

    // Held by one decode; gives its share back when it goes.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease &&other) noexcept;
        Lease &operator=(Lease &&other) noexcept;
        ~Lease();
        void release();
        std::int64_t amount() const { return m_amount; }

    private:
        friend class DecodeBudget;
        Lease(DecodeBudget *budget, std::int64_t amount) : m_budget(budget), m_amount(amount) {}
        DecodeBudget *m_budget = nullptr;
        std::int64_t m_amount = 0;
    };

    // Waits until `cost` (at least 1, at most the capacity) fits.
    Lease acquire(std::int64_t cost);

    std::int64_t capacity() const { return m_capacity; }
    std::int64_t inUse() const;
    // The most ever held at once.
    std::int64_t peak() const;

private:
    void give(std::int64_t amount);

    const std::int64_t m_capacity;
    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    std::int64_t m_used = 0;
    std::int64_t m_peak = 0;
};

// What one video decode of `width` × `height` frames holds, as an estimate: the
// frames the decoder keeps for reference and the ones each of its threads works on,
// at `bytesPerSample` per sample of 4:2:0 pictures. Unknown sizes count as 4K.
std::int64_t videoDecodeCost(int width, int height, int threads, int bytesPerSample = 1);

} // namespace mv::mediakit
