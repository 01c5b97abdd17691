// Sixteen inputs at once with AVX-512F: one 32-bit lane per input, word-sliced state.

#include "blake3/blake3_impl.h"

// GCC 12 warns about the intentionally undefined operand inside some of its own
// AVX-512 intrinsics.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <cstdint>
#include <immintrin.h>

#define MV_AVX512 __attribute__((target("avx512f"), always_inline)) static inline

namespace mv::blake3::detail {

namespace {

MV_AVX512 __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
MV_AVX512 __m512i xorv(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }

constexpr std::size_t kPrefetchBlocks = 3;

// Which state words the four G functions of a half round take as a, b, c and d.
struct Quad {
    int a[4], b[4], c[4], d[4];
};
constexpr Quad kColumns = {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}, {12, 13, 14, 15}};
constexpr Quad kDiagonals = {{0, 1, 2, 3}, {5, 6, 7, 4}, {10, 11, 8, 9}, {15, 12, 13, 14}};

// Four G functions side by side, one step of all four at a time, so that four
// independent chains are always ready to issue. The message word is added to `a`
// before `b` is known, which takes one add off each chain.
MV_AVX512 void g4(__m512i v[16], const Quad &q, const __m512i m[16], const std::uint8_t *s) {
#define MV_EACH _Pragma("GCC unroll 4") for (int k = 0; k < 4; ++k)
    MV_EACH v[q.a[k]] = add(add(v[q.a[k]], m[s[2 * k]]), v[q.b[k]]);
    MV_EACH v[q.d[k]] = _mm512_ror_epi32(xorv(v[q.d[k]], v[q.a[k]]), 16);
    MV_EACH v[q.c[k]] = add(v[q.c[k]], v[q.d[k]]);
    MV_EACH v[q.b[k]] = _mm512_ror_epi32(xorv(v[q.b[k]], v[q.c[k]]), 12);
    MV_EACH v[q.a[k]] = add(add(v[q.a[k]], m[s[2 * k + 1]]), v[q.b[k]]);
    MV_EACH v[q.d[k]] = _mm512_ror_epi32(xorv(v[q.d[k]], v[q.a[k]]), 8);
    MV_EACH v[q.c[k]] = add(v[q.c[k]], v[q.d[k]]);
    MV_EACH v[q.b[k]] = _mm512_ror_epi32(xorv(v[q.b[k]], v[q.c[k]]), 7);
#undef MV_EACH
}

// Rows r[0..15] of sixteen 32-bit words become columns: 4x4 transposes of words
// inside each 128-bit lane, then a 4x4 transpose of the lanes.
MV_AVX512 void transpose16(__m512i r[16]) {
    __m512i t[16], u[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
    }
    for (int g4 = 0; g4 < 4; ++g4) {
        const int b = 4 * g4;
        u[b + 0] = _mm512_unpacklo_epi64(t[b + 0], t[b + 2]);
        u[b + 1] = _mm512_unpackhi_epi64(t[b + 0], t[b + 2]);
        u[b + 2] = _mm512_unpacklo_epi64(t[b + 1], t[b + 3]);
        u[b + 3] = _mm512_unpackhi_epi64(t[b + 1], t[b + 3]);
    }
    // u[4g + k], lane L, holds word 4L + k of rows 4g..4g+3.
    for (int k = 0; k < 4; ++k) {
        const __m512i s0 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0x44);
        const __m512i s1 = _mm512_shuffle_i32x4(u[k], u[4 + k], 0xEE);
        const __m512i s2 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0x44);
        const __m512i s3 = _mm512_shuffle_i32x4(u[8 + k], u[12 + k], 0xEE);
        r[k] = _mm512_shuffle_i32x4(s0, s2, 0x88);
        r[4 + k] = _mm512_shuffle_i32x4(s0, s2, 0xDD);
        r[8 + k] = _mm512_shuffle_i32x4(s1, s3, 0x88);
        r[12 + k] = _mm512_shuffle_i32x4(s1, s3, 0xDD);
    }
}

MV_AVX512 void loadMessage(const std::uint8_t *const *inputs, std::size_t offset, __m512i m[16]) {
    for (int i = 0; i < 16; ++i)
        m[i] = _mm512_loadu_si512(inputs[i] + offset);
    transpose16(m);
}

} // namespace

__attribute__((target("avx512f"))) void hashMany16Avx512(const std::uint8_t *const *inputs, std::size_t blocks,
                                                         const std::uint32_t key[8], std::uint64_t counter,
                                                         bool incrementCounter, std::uint8_t flags,
                                                         std::uint8_t flagsStart, std::uint8_t flagsEnd,
                                                         std::uint8_t *out) {
    __m512i h[16];
    for (int i = 0; i < 8; ++i)
        h[i] = _mm512_set1_epi32(int(key[i]));
    alignas(64) std::uint32_t lo[16], hi[16];
    laneCounters(counter, incrementCounter, 16, lo, hi);
    const __m512i counterLo = _mm512_load_si512(lo);
    const __m512i counterHi = _mm512_load_si512(hi);
    std::uint8_t blockFlags = flags | flagsStart;
    for (std::size_t b = 0; b < blocks; ++b) {
        if (b + 1 == blocks)
            blockFlags |= flagsEnd;
        __m512i m[16];
        loadMessage(inputs, b * kBlockLen, m);
        // The lines three blocks on, while these are hashed: the input was mostly
        // just written by a read and sits in the outer caches. A prefetch never
        // faults, so past the end of an input it is only a wasted hint.
        for (int i = 0; i < 16; ++i)
            _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<std::uintptr_t>(inputs[i]) +
                                                        (b + kPrefetchBlocks) * kBlockLen),
                         _MM_HINT_T0);
        __m512i v[16] = {h[0],
                         h[1],
                         h[2],
                         h[3],
                         h[4],
                         h[5],
                         h[6],
                         h[7],
                         _mm512_set1_epi32(int(kIv[0])),
                         _mm512_set1_epi32(int(kIv[1])),
                         _mm512_set1_epi32(int(kIv[2])),
                         _mm512_set1_epi32(int(kIv[3])),
                         counterLo,
                         counterHi,
                         _mm512_set1_epi32(int(kBlockLen)),
                         _mm512_set1_epi32(blockFlags)};
        // Unrolled, the schedule's indices become constants and m stays in registers.
#pragma GCC unroll 7
        for (int r = 0; r < 7; ++r) {
            const std::uint8_t *s = kSchedule[r].data();
            g4(v, kColumns, m, s);
            g4(v, kDiagonals, m, s + 8);
        }
        for (int i = 0; i < 8; ++i)
            h[i] = xorv(v[i], v[i + 8]);
        blockFlags = flags;
    }
    // Rows 8..15 are padding for the transpose; each lane's first eight words are its CV.
    for (int i = 8; i < 16; ++i)
        h[i] = _mm512_setzero_si512();
    transpose16(h);
    for (int i = 0; i < 16; ++i)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + kOutLen * i), _mm512_castsi512_si256(h[i]));
}

} // namespace mv::blake3::detail
