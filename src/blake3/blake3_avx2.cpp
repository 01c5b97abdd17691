// Eight inputs at once with AVX2: one 32-bit lane per input, word-sliced state.

#include "blake3/blake3_impl.h"

#include <immintrin.h>

// The target attribute turns on AVX2 for each function separately. A helper can only be inlined
// into a function with a compatible target, so hashMany8Avx2 carries the attribute too.
#define MV_AVX2 __attribute__((target("avx2"), always_inline)) static inline

namespace mv::blake3::detail {

namespace {

MV_AVX2 __m256i add(__m256i a, __m256i b) { return _mm256_add_epi32(a, b); }
MV_AVX2 __m256i xorv(__m256i a, __m256i b) { return _mm256_xor_si256(a, b); }
// Rotating by whole bytes takes one shuffle in place of two shifts and an OR. _mm256_set_epi8
// lists the highest byte first, so each word takes its bytes in the order 2, 3, 0, 1: 0x11223344
// becomes 0x33441122.
MV_AVX2 __m256i rotr16(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15,
                                                  14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
MV_AVX2 __m256i rotr12(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
// Each word takes its bytes in the order 1, 2, 3, 0, so 0x11223344 becomes 0x44112233.
MV_AVX2 __m256i rotr8(__m256i x) {
    return _mm256_shuffle_epi8(x, _mm256_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1, 12, 15, 14,
                                                  13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
MV_AVX2 __m256i rotr7(__m256i x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

// The same steps as the portable g, done for eight independent inputs; no data crosses lanes here.
MV_AVX2 void g(__m256i v[16], int a, int b, int c, int d, __m256i mx, __m256i my) {
    v[a] = add(add(v[a], v[b]), mx);
    v[d] = rotr16(xorv(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rotr12(xorv(v[b], v[c]));
    v[a] = add(add(v[a], v[b]), my);
    v[d] = rotr8(xorv(v[d], v[a]));
    v[c] = add(v[c], v[d]);
    v[b] = rotr7(xorv(v[b], v[c]));
}

// Rows r[0..7] of eight 32-bit words become columns.
MV_AVX2 void transpose8(__m256i r[8]) {
    __m256i t[8], u[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    // The unpack instructions stay within 128-bit halves. After this pass u[k] holds word k of
    // rows 0 to 3 in its low half and word k + 4 in its high half; u[4 + k] holds the same for
    // rows 4 to 7.
    for (int g4 = 0; g4 < 2; ++g4) {
        const int b = 4 * g4;
        u[b + 0] = _mm256_unpacklo_epi64(t[b + 0], t[b + 2]);
        u[b + 1] = _mm256_unpackhi_epi64(t[b + 0], t[b + 2]);
        u[b + 2] = _mm256_unpacklo_epi64(t[b + 1], t[b + 3]);
        u[b + 3] = _mm256_unpackhi_epi64(t[b + 1], t[b + 3]);
    }
    for (int k = 0; k < 4; ++k) {
        // 0x20 joins the two low halves into column k, and 0x31 joins the two high halves into
        // column k + 4.
        r[k] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x20);
        r[4 + k] = _mm256_permute2x128_si256(u[k], u[4 + k], 0x31);
    }
}

// Loads one 64-byte block from each input, as two 32-byte halves that are transposed separately.
// Afterwards m[w] holds message word w of all eight inputs, lane i belonging to inputs[i].
MV_AVX2 void loadMessage(const std::uint8_t *const *inputs, std::size_t offset, __m256i m[16]) {
    for (int half = 0; half < 2; ++half) {
        for (int i = 0; i < 8; ++i)
            m[8 * half + i] = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(inputs[i] + offset + 32 * half));
        transpose8(m + 8 * half);
    }
}

} // namespace

// Reads blocks * 64 bytes from each of exactly eight inputs and writes 256 bytes to out. Every
// block counts as full, so a short final block cannot be hashed here.
__attribute__((target("avx2"))) void hashMany8Avx2(const std::uint8_t *const *inputs, std::size_t blocks,
                                                   const std::uint32_t key[8], std::uint64_t counter,
                                                   bool incrementCounter, std::uint8_t flags, std::uint8_t flagsStart,
                                                   std::uint8_t flagsEnd, std::uint8_t *out) {
    __m256i h[8];
    for (int i = 0; i < 8; ++i)
        h[i] = _mm256_set1_epi32(int(key[i]));
    // The 32-byte alignment is required by the aligned loads below.
    alignas(32) std::uint32_t lo[8], hi[8];
    laneCounters(counter, incrementCounter, 8, lo, hi);
    const __m256i counterLo = _mm256_load_si256(reinterpret_cast<const __m256i *>(lo));
    const __m256i counterHi = _mm256_load_si256(reinterpret_cast<const __m256i *>(hi));
    // As in hashOnePortable, the start flag is dropped after the first block and the end flag
    // joins on the last.
    std::uint8_t blockFlags = flags | flagsStart;
    for (std::size_t b = 0; b < blocks; ++b) {
        if (b + 1 == blocks)
            blockFlags |= flagsEnd;
        __m256i m[16];
        loadMessage(inputs, b * kBlockLen, m);
        __m256i v[16] = {h[0],
                         h[1],
                         h[2],
                         h[3],
                         h[4],
                         h[5],
                         h[6],
                         h[7],
                         _mm256_set1_epi32(int(kIv[0])),
                         _mm256_set1_epi32(int(kIv[1])),
                         _mm256_set1_epi32(int(kIv[2])),
                         _mm256_set1_epi32(int(kIv[3])),
                         counterLo,
                         counterHi,
                         _mm256_set1_epi32(int(kBlockLen)),
                         _mm256_set1_epi32(blockFlags)};
        // Unrolled, the schedule's indices become constants and m stays in registers.
#pragma GCC unroll 7
        for (int r = 0; r < 7; ++r) {
            const auto &s = kSchedule[r];
            g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
            g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
            g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
            g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
            g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
            g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
            g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
            g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
        }
        // Only the eight chaining words are kept, and they feed the next block of the same lane.
        for (int i = 0; i < 8; ++i)
            h[i] = xorv(v[i], v[i + 8]);
        blockFlags = flags;
    }
    // Until here h[i] holds word i of all eight results; the transpose turns it into the complete
    // 32-byte result of input i, ready to store at out + 32 * i.
    transpose8(h);
    for (int i = 0; i < 8; ++i)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + kOutLen * i), h[i]);
}

} // namespace mv::blake3::detail
