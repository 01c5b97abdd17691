// Four inputs at once with SSE4.1: one 32-bit lane per input, word-sliced state.

#include "blake3/blake3_impl.h"

#include <immintrin.h>

// The target attribute lets these helpers use SSE4.1 intrinsics without a compiler flag for the
// whole file. Forced inlining needs a caller built for the same target, so hashMany4Sse41 carries
// the attribute too.
#define MV_SSE41 __attribute__((target("sse4.1"), always_inline)) static inline

namespace mv::blake3::detail {

namespace {

MV_SSE41 __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
MV_SSE41 __m128i xorv(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
// Swaps the 16-bit halves of each lane with one byte shuffle: 0x11223344 becomes 0x33441122.
MV_SSE41 __m128i rotr16(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
// A rotation by 12 does not fall on a byte border, so two shifts that add up to 32 are combined
// instead of a shuffle.
MV_SSE41 __m128i rotr12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
MV_SSE41 __m128i rotr8(__m128i x) {
    return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
MV_SSE41 __m128i rotr7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

// The indices name rows of v, and each row holds one state word of all four inputs, so one call
// mixes four independent states. Every step reads the result of the one before, so their order is
// fixed.
MV_SSE41 void g(__m128i v[16], int a, int b, int c, int d, __m128i mx, __m128i my) {
    v[a] = add(add(v[a], v[b]), mx);
    v[d] = rotr16(xorv(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rotr12(xorv(v[b], v[c]));
    v[a] = add(add(v[a], v[b]), my);
    v[d] = rotr8(xorv(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rotr7(xorv(v[b], v[c]));
}

// Interleaving 32-bit and then 64-bit halves turns rows into columns: afterwards r1 holds word 1
// of each former row. Applying it twice restores the input, so it serves both for slicing the
// message and for unslicing the result.
MV_SSE41 void transpose4(__m128i &r0, __m128i &r1, __m128i &r2, __m128i &r3) {
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1);
    const __m128i t1 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t2 = _mm_unpacklo_epi32(r2, r3);
    const __m128i t3 = _mm_unpackhi_epi32(r2, r3);
    r0 = _mm_unpacklo_epi64(t0, t2);
    r1 = _mm_unpackhi_epi64(t0, t2);
    r2 = _mm_unpacklo_epi64(t1, t3);
    r3 = _mm_unpackhi_epi64(t1, t3);
}

// Reads one 64-byte block per input, 16 bytes at a time. After the transpose m[k] holds message
// word k of all four inputs; m[5] comes from bytes 20 to 23 of each block. The loads are
// unaligned, so the inputs may start at any address.
MV_SSE41 void loadMessage(const std::uint8_t *const *inputs, std::size_t offset, __m128i m[16]) {
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i)
            m[4 * j + i] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(inputs[i] + offset + 16 * j));
        transpose4(m[4 * j], m[4 * j + 1], m[4 * j + 2], m[4 * j + 3]);
    }
}

} // namespace

// Each of the four inputs must hold blocks * kBlockLen bytes, and the CPU must support SSE4.1.
// With zero blocks the loop is skipped and the key itself is written out for each input.
__attribute__((target("sse4.1"))) void hashMany4Sse41(const std::uint8_t *const *inputs, std::size_t blocks,
                                                      const std::uint32_t key[8], std::uint64_t counter,
                                                      bool incrementCounter, std::uint8_t flags,
                                                      std::uint8_t flagsStart, std::uint8_t flagsEnd,
                                                      std::uint8_t *out) {
    __m128i h[8];
    for (int i = 0; i < 8; ++i)
        h[i] = _mm_set1_epi32(int(key[i]));
    alignas(16) std::uint32_t lo[4], hi[4];
    // The 64-bit counters are split into halves after the addition, so a carry reaches the high
    // word: counter 0xFFFFFFFF with increment gives lane 1 low 0 and high 1.
    laneCounters(counter, incrementCounter, 4, lo, hi);
    const __m128i counterLo = _mm_load_si128(reinterpret_cast<const __m128i *>(lo));
    const __m128i counterHi = _mm_load_si128(reinterpret_cast<const __m128i *>(hi));
    std::uint8_t blockFlags = flags | flagsStart;
    for (std::size_t b = 0; b < blocks; ++b) {
        // With a single block this adds the end flags to the start flags, so that block carries
        // both.
        if (b + 1 == blocks)
            blockFlags |= flagsEnd;
        __m128i m[16];
        loadMessage(inputs, b * kBlockLen, m);
        __m128i v[16] = {h[0],
                         h[1],
                         h[2],
                         h[3],
                         h[4],
                         h[5],
                         h[6],
                         h[7],
                         _mm_set1_epi32(int(kIv[0])),
                         _mm_set1_epi32(int(kIv[1])),
                         _mm_set1_epi32(int(kIv[2])),
                         _mm_set1_epi32(int(kIv[3])),
                         counterLo,
                         counterHi,
                         _mm_set1_epi32(int(kBlockLen)),
                         _mm_set1_epi32(blockFlags)};
        // Unrolled, the schedule's indices become constants and m stays in registers.
#pragma GCC unroll 7
        for (int r = 0; r < 7; ++r) {
            const auto &s = kSchedule[r];
            g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
            g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
            g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
            g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
            // The four calls above mixed the columns of the 4x4 state; these four mix its
            // diagonals and need the finished columns.
            g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
            g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
            g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
            g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
        }
        for (int i = 0; i < 8; ++i)
            h[i] = xorv(v[i], v[i + 8]);
        // Drops the start flags, which belong to the first block only.
        blockFlags = flags;
    }
    // Back from one word per row to one input per row: h[i] then holds words 0 to 3 of input i,
    // and h[4 + i] words 4 to 7.
    transpose4(h[0], h[1], h[2], h[3]);
    transpose4(h[4], h[5], h[6], h[7]);
    for (int i = 0; i < 4; ++i) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + kOutLen * i), h[i]);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + kOutLen * i + 16), h[4 + i]);
    }
}

} // namespace mv::blake3::detail
