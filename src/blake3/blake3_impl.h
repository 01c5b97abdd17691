#pragma once

// Internals shared by the core's translation units.

#include "blake3/blake3.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace mv::blake3::detail {

enum Flag : std::uint8_t {
    ChunkStart = 1 << 0,
    ChunkEnd = 1 << 1,
    Parent = 1 << 2,
    Root = 1 << 3,
    KeyedHash = 1 << 4,
    DeriveKeyContext = 1 << 5,
    DeriveKeyMaterial = 1 << 6,
};

inline constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                         0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

inline constexpr std::array<std::uint8_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Which message word each position of each round reads: the permutation applied
// round after round, so no implementation has to move message words around.
constexpr std::array<std::array<std::uint8_t, 16>, 7> makeSchedule() {
    std::array<std::array<std::uint8_t, 16>, 7> s{};
    for (std::uint8_t i = 0; i < 16; ++i)
        s[0][i] = i;
    for (int r = 1; r < 7; ++r)
        for (int i = 0; i < 16; ++i)
            s[r][i] = s[r - 1][kPermutation[i]];
    return s;
}
inline constexpr auto kSchedule = makeSchedule();

inline std::uint32_t load32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline void store32(std::uint8_t *p, std::uint32_t w) {
    p[0] = std::uint8_t(w);
    p[1] = std::uint8_t(w >> 8);
    p[2] = std::uint8_t(w >> 16);
    p[3] = std::uint8_t(w >> 24);
}
inline void loadWords(const std::uint8_t *bytes, std::uint32_t *words, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        words[i] = load32(bytes + 4 * i);
}
inline void storeWords(std::uint8_t *bytes, const std::uint32_t *words, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        store32(bytes + 4 * i, words[i]);
}

// The compression function: all 16 output words.
void compress(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t blockLen,
              std::uint64_t counter, std::uint8_t flags, std::uint32_t out[16]);
// The compression function keeping the chaining value only.
void compressCv(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t blockLen, std::uint64_t counter,
                std::uint8_t flags);

// Hashes `count` inputs of `blocks` whole blocks each with the same key and flags;
// input i uses counter + i when `incrementCounter`, else `counter`. The first block
// adds `flagsStart`, the last `flagsEnd`. Writes count 32-byte chaining values.
void hashMany(const std::uint8_t *const *inputs, std::size_t count, std::size_t blocks, const std::uint32_t key[8],
              std::uint64_t counter, bool incrementCounter, std::uint8_t flags, std::uint8_t flagsStart,
              std::uint8_t flagsEnd, std::uint8_t *out);

// The per-path batches: exactly 4, 8 and 16 inputs.
void hashMany4Sse41(const std::uint8_t *const *inputs, std::size_t blocks, const std::uint32_t key[8],
                    std::uint64_t counter, bool incrementCounter, std::uint8_t flags, std::uint8_t flagsStart,
                    std::uint8_t flagsEnd, std::uint8_t *out);
void hashMany8Avx2(const std::uint8_t *const *inputs, std::size_t blocks, const std::uint32_t key[8],
                   std::uint64_t counter, bool incrementCounter, std::uint8_t flags, std::uint8_t flagsStart,
                   std::uint8_t flagsEnd, std::uint8_t *out);
void hashMany16Avx512(const std::uint8_t *const *inputs, std::size_t blocks, const std::uint32_t key[8],
                      std::uint64_t counter, bool incrementCounter, std::uint8_t flags, std::uint8_t flagsStart,
                      std::uint8_t flagsEnd, std::uint8_t *out);

// The chaining value of a complete subtree of `chunks` (a power of two) whole
// chunks starting at chunk `counter`; never the root.
void subtreeCv(const std::uint8_t *input, std::uint64_t chunks, std::uint64_t counter, const std::uint32_t key[8],
               std::uint8_t flags, std::uint32_t out[8]);

// Lane counters for a batch of n inputs.
inline void laneCounters(std::uint64_t counter, bool increment, std::size_t n, std::uint32_t *lo, std::uint32_t *hi) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t c = counter + (increment ? i : 0);
        lo[i] = std::uint32_t(c);
        hi[i] = std::uint32_t(c >> 32);
    }
}

} // namespace mv::blake3::detail
