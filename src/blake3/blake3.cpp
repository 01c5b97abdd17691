/*
 * Computes BLAKE3 digests incrementally: input is cut into 1 KiB chunks, each chunk is reduced to
 * a 32-byte chaining value, and those values are merged pairwise into a binary tree whose root
 * yields the output. Hasher::update buffers a partial chunk, sends larger aligned runs through
 * subtreeCv and hashMany, and keeps finished subtrees on m_stack; finalize folds that stack
 * without changing the hasher. hashMany picks its batch width from a process-wide path, detected
 * on first use or set by forceSimdPath. The root needs a flag of its own, so update leaves the
 * last chunk or last pair of subtrees uncompressed until finalize.
 */
#include "blake3/blake3_impl.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

namespace mv::blake3 {

using namespace detail;

// ---- Path selection -------------------------------------------------------

namespace {

// Tests run widest first, so the first hit is the answer. AVX-512F alone is enough for the top
// path because hashMany16Avx512 is compiled for just that target.
SimdPath detectBestPath() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // libgcc reports AVX and AVX-512 only when the OS saves their registers.
    if (__builtin_cpu_supports("avx512f"))
        return SimdPath::Avx512;
    if (__builtin_cpu_supports("avx2"))
        return SimdPath::Avx2;
    if (__builtin_cpu_supports("sse4.1"))
        return SimdPath::Sse41;
#endif
    return SimdPath::Portable;
}

SimdPath cachedBestPath() {
    // A function-local static is initialised once even when several threads arrive together, so
    // detection runs a single time.
    static const SimdPath best = detectBestPath();
    return best;
}

// Holds a SimdPath as int, or -1 until a path is chosen. Relaxed ordering is enough because no
// other data is published through it.
std::atomic<int> g_activePath{-1};

} // namespace

const char *simdPathName(SimdPath path) {
    switch (path) {
    case SimdPath::Portable:
        return "portable";
    case SimdPath::Sse41:
        return "sse4.1";
    case SimdPath::Avx2:
        return "avx2";
    case SimdPath::Avx512:
        return "avx512";
    }
    return "?";
}

// Relies on the enumerators running from narrowest to widest. When the best path is Avx2 (2),
// Sse41 (1) passes and Avx512 (3) does not.
bool simdPathSupported(SimdPath path) { return int(path) <= int(cachedBestPath()); }

SimdPath bestSimdPath() { return cachedBestPath(); }

SimdPath activeSimdPath() {
    int p = g_activePath.load(std::memory_order_relaxed);
    if (p < 0) {
        p = int(cachedBestPath());
        int expected = -1;
        // The exchange replaces only -1, so a forceSimdPath call racing with this one keeps its
        // choice, and the reload returns whichever value won.
        g_activePath.compare_exchange_strong(expected, p, std::memory_order_relaxed);
        p = g_activePath.load(std::memory_order_relaxed);
    }
    return SimdPath(p);
}

bool forceSimdPath(SimdPath path) {
    if (!simdPathSupported(path))
        return false;
    // A hashMany call already running keeps the path it read at its start; later calls see the new
    // one.
    g_activePath.store(int(path), std::memory_order_relaxed);
    return true;
}

// ---- Portable compression -------------------------------------------------

namespace detail {

namespace {

// n must be 1 to 31, since a shift by 32 is undefined.
inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes two message words into four state words. a, b, c and d are indices into v, and the
// additions wrap modulo 2^32.
inline void g(std::uint32_t v[16], int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
    v[a] = v[a] + v[b] + mx;
    v[d] = rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + my;
    v[d] = rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = rotr(v[b] ^ v[c], 7);
}

// Leaves the raw 16-word state in v, because compress and compressCv fold it differently. Since cv
// is copied first, the caller may overwrite it afterwards.
__attribute__((always_inline)) inline void compressRounds(std::uint32_t v[16], const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                           std::uint8_t blockLen, std::uint64_t counter, std::uint8_t flags) {
    std::uint32_t m[16];
    loadWords(block, m, 16);
    for (int i = 0; i < 8; ++i)
        v[i] = cv[i];
    v[8] = kIv[0];
    v[9] = kIv[1];
    v[10] = kIv[2];
    v[11] = kIv[3];
    // The 64-bit counter is split low word first: 2^32 + 5 gives v[12] = 5 and v[13] = 1.
    v[12] = std::uint32_t(counter);
    v[13] = std::uint32_t(counter >> 32);
    v[14] = blockLen;
    v[15] = flags;
    // Unrolled, the schedule's indices become constants and m stays in registers.
#pragma GCC unroll 7
    for (int r = 0; r < 7; ++r) {
        const auto &s = kSchedule[r];
        // The first four calls work on the columns of the 4x4 state and the next four on its
        // diagonals. No two calls in a group share a state word.
        g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
}

// Chains whole blocks of one input. flagsStart applies to the first block only and flagsEnd to the
// last; a one-block input gets both.
void hashOnePortable(const std::uint8_t *input, std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                     std::uint8_t flags, std::uint8_t flagsStart, std::uint8_t flagsEnd, std::uint8_t out[32]) {
    std::uint32_t cv[8];
    std::memcpy(cv, key, sizeof cv);
    std::uint8_t blockFlags = flags | flagsStart;
    for (std::size_t b = 0; b < blocks; ++b) {
        if (b + 1 == blocks)
            blockFlags |= flagsEnd;
        compressCv(cv, input + b * kBlockLen, kBlockLen, counter, blockFlags);
        blockFlags = flags;
    }
    storeWords(out, cv, 8);
}

// Subtrees up to this many chunks have their chunks and parents hashed in batches;
// bigger ones split in halves.
constexpr std::uint64_t kLeafChunks = 256;

} // namespace

// Gives all 64 output bytes; the first eight words equal what compressCv produces. out must not
// overlap cv, because out[i] is written before cv[i] is read.
void compress(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t blockLen,
              std::uint64_t counter, std::uint8_t flags, std::uint32_t out[16]) {
    std::uint32_t v[16];
    compressRounds(v, cv, block, blockLen, counter, flags);
    for (int i = 0; i < 8; ++i) {
        out[i] = v[i] ^ v[i + 8];
        out[i + 8] = v[i + 8] ^ cv[i];
    }
}

void compressCv(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t blockLen, std::uint64_t counter,
                std::uint8_t flags) {
    std::uint32_t v[16];
    compressRounds(v, cv, block, blockLen, counter, flags);
    for (int i = 0; i < 8; ++i)
        cv[i] = v[i] ^ v[i + 8];
}

// Takes the widest batches first and hands the rest to narrower ones: 31 inputs on the AVX-512
// path go as 16, 8, 4 and then three single ones. Results are packed in input order, 32 bytes
// each. With incrementCounter, input i uses counter + i, as chunks need; without it all inputs
// share one counter, as parents need.
void hashMany(const std::uint8_t *const *inputs, std::size_t count, std::size_t blocks, const std::uint32_t key[8],
              std::uint64_t counter, bool incrementCounter, std::uint8_t flags, std::uint8_t flagsStart,
              std::uint8_t flagsEnd, std::uint8_t *out) {
    const SimdPath path = activeSimdPath();
    auto advance = [&](std::size_t n) {
        inputs += n;
        count -= n;
        out += n * kOutLen;
        if (incrementCounter)
            counter += n;
    };
    if (path >= SimdPath::Avx512)
        while (count >= 16) {
            hashMany16Avx512(inputs, blocks, key, counter, incrementCounter, flags, flagsStart, flagsEnd, out);
            advance(16);
        }
    if (path >= SimdPath::Avx2)
        while (count >= 8) {
            hashMany8Avx2(inputs, blocks, key, counter, incrementCounter, flags, flagsStart, flagsEnd, out);
            advance(8);
        }
    if (path >= SimdPath::Sse41)
        while (count >= 4) {
            hashMany4Sse41(inputs, blocks, key, counter, incrementCounter, flags, flagsStart, flagsEnd, out);
            advance(4);
        }
    while (count > 0) {
        hashOnePortable(inputs[0], blocks, key, counter, flags, flagsStart, flagsEnd, out);
        advance(1);
    }
}

// Returns the non-root chaining value of a subtree whose first chunk has index counter. chunks
// must be a power of two, because the halving below would drop a node from an odd level. 1024
// chunks split into 512 and then 256, which is hashed without further recursion.
void subtreeCv(const std::uint8_t *input, std::uint64_t chunks, std::uint64_t counter, const std::uint32_t key[8],
               std::uint8_t flags, std::uint32_t out[8]) {
    if (chunks > kLeafChunks) {
        const std::uint64_t half = chunks / 2;
        std::uint8_t block[kBlockLen];
        std::uint32_t cv[8];
        // The right half first: the input was usually just written front to back
        // (a read into the caller's buffer), so its end is the part still in cache.
        subtreeCv(input + half * kChunkLen, half, counter + half, key, flags, cv);
        storeWords(block + 32, cv, 8);
        subtreeCv(input, half, counter, key, flags, cv);
        storeWords(block, cv, 8);
        // A parent starts from the key words, not from a child's value, and has counter 0 wherever
        // it sits in the tree.
        std::memcpy(out, key, 32);
        compressCv(out, block, kBlockLen, 0, flags | Parent);
        return;
    }
    // Chunk chaining values, then each level of parents, each in one batch.
    const std::uint8_t *ptrs[kLeafChunks] = {};
    // Two buffers take turns, so hashMany never writes the level it is reading.
    std::uint8_t levels[2][kLeafChunks * kOutLen];
    for (std::uint64_t i = 0; i < chunks; ++i)
        ptrs[i] = input + i * kChunkLen;
    // Batches of 16 from the last one back, for the same reason.
    for (std::uint64_t done = chunks; done > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(done, 16);
        done -= n;
        // Both the counter and the output position come from done, so running the batches
        // backwards still leaves the values in chunk order.
        hashMany(ptrs + done, n, kChunkLen / kBlockLen, key, counter + done, true, flags, ChunkStart, ChunkEnd,
                 levels[0] + done * kOutLen);
    }
    int cur = 0;
    // With 4 chunks, n = 4 makes two parents and n = 2 makes one, which ends up in levels[0] after
    // two swaps. A single chunk skips the loop.
    for (std::uint64_t n = chunks; n > 1; n /= 2) {
        for (std::uint64_t i = 0; i < n / 2; ++i)
            ptrs[i] = levels[cur] + i * kBlockLen;
        hashMany(ptrs, n / 2, 1, key, 0, false, flags | Parent, 0, 0, levels[cur ^ 1]);
        cur ^= 1;
    }
    loadWords(levels[cur], out, 8);
}

} // namespace detail

// ---- Hasher ---------------------------------------------------------------

namespace {

// The last compression of a node, kept so it can be run as a parent's input or,
// at the root, as often as the output length needs.
struct Output {
    std::uint32_t cv[8];
    std::uint8_t block[kBlockLen];
    std::uint64_t counter;
    std::uint8_t blockLen;
    std::uint8_t flags;

    // Works on a copy of cv, so the node stays intact and can still be used as the root.
    void chainingValue(std::uint32_t out[8]) const {
        std::memcpy(out, cv, 32);
        compressCv(out, block, blockLen, counter, flags);
    }

    // Repeats the same compression with block counter 0, 1, 2 and so on, ignoring the stored
    // counter. 100 bytes take two rounds, 64 and then 36.
    void rootBytes(std::uint8_t *out, std::size_t outLen) const {
        std::uint64_t blockCounter = 0;
        while (outLen > 0) {
            std::uint32_t words[16];
            compress(cv, block, blockLen, blockCounter++, flags | Root, words);
            std::uint8_t bytes[64];
            storeWords(bytes, words, 16);
            const std::size_t n = std::min(outLen, sizeof bytes);
            std::memcpy(out, bytes, n);
            out += n;
            outLen -= n;
        }
    }
};

// The block is the left value followed by the right one, so swapping the arguments changes the
// digest.
Output parentOutput(const std::uint32_t left[8], const std::uint32_t right[8], const std::uint32_t key[8],
                    std::uint8_t flags) {
    Output o;
    std::memcpy(o.cv, key, 32);
    storeWords(o.block, left, 8);
    storeWords(o.block + 32, right, 8);
    o.counter = 0;
    o.blockLen = kBlockLen;
    o.flags = flags | Parent;
    return o;
}

} // namespace

Hasher::Hasher() : Hasher(kIv, 0) {}

Hasher::Hasher(const std::uint32_t key[8], std::uint8_t flags) : m_flags(flags) {
    // m_key has to be set before startChunk, which copies it into m_cv.
    std::memcpy(m_key, key, sizeof m_key);
    startChunk(0);
    std::memset(m_stack, 0, sizeof m_stack);
}

Hasher Hasher::keyed(const std::uint8_t key[kKeyLen]) {
    std::uint32_t words[8];
    loadWords(key, words, 8);
    return Hasher(words, KeyedHash);
}

// Runs two hashes: the context string is hashed under its own flag, and the 32-byte result becomes
// the key of the returned hasher, which then takes the key material through update.
Hasher Hasher::deriveKey(std::string_view context) {
    Hasher contextHasher(kIv, DeriveKeyContext);
    contextHasher.update(context.data(), context.size());
    std::uint8_t contextKey[kKeyLen];
    contextHasher.finalize(contextKey, kKeyLen);
    std::uint32_t words[8];
    loadWords(contextKey, words, 8);
    return Hasher(words, DeriveKeyMaterial);
}

void Hasher::reset() {
    startChunk(0);
    // Old stack entries can stay, since only those below m_stackLen are read.
    m_stackLen = 0;
}

void Hasher::startChunk(std::uint64_t counter) {
    std::memcpy(m_cv, m_key, sizeof m_cv);
    m_chunkCounter = counter;
    // The buffer is compressed as a full 64 bytes even when m_bufLen is smaller, so its unused
    // tail must be zero.
    std::memset(m_buf, 0, sizeof m_buf);
    m_bufLen = 0;
    m_blocksCompressed = 0;
}

// The caller must not pass more than the current chunk has room for; nothing here starts a new
// chunk.
void Hasher::chunkUpdate(const std::uint8_t *input, std::size_t length) {
    // The last block of a chunk stays buffered: it is compressed with CHUNK_END,
    // and only finalize knows whether it is the root.
    auto startFlag = [this] { return m_blocksCompressed == 0 ? std::uint8_t(ChunkStart) : std::uint8_t(0); };
    if (m_bufLen > 0) {
        const std::size_t take = std::min(kBlockLen - m_bufLen, length);
        std::memcpy(m_buf + m_bufLen, input, take);
        m_bufLen += std::uint8_t(take);
        input += take;
        length -= take;
        if (length == 0)
            return;
        // Input is left over, so the buffer is full and is not the chunk's last block.
        compressCv(m_cv, m_buf, kBlockLen, m_chunkCounter, m_flags | startFlag());
        ++m_blocksCompressed;
        m_bufLen = 0;
        std::memset(m_buf, 0, sizeof m_buf);
    }
    // The strict comparison keeps 1 to 64 bytes back: a whole 1024-byte chunk compresses 15 blocks
    // and buffers the sixteenth.
    while (length > kBlockLen) {
        compressCv(m_cv, input, kBlockLen, m_chunkCounter, m_flags | startFlag());
        ++m_blocksCompressed;
        input += kBlockLen;
        length -= kBlockLen;
    }
    std::memcpy(m_buf + m_bufLen, input, length);
    m_bufLen += std::uint8_t(length);
}

void Hasher::chunkCv(std::uint32_t out[8]) const {
    std::memcpy(out, m_cv, 32);
    compressCv(out, m_buf, m_bufLen, m_chunkCounter,
               m_flags | ChunkEnd | (m_blocksCompressed == 0 ? std::uint8_t(ChunkStart) : std::uint8_t(0)));
}

void Hasher::mergeStack(std::uint64_t totalChunks) {
    // Lazy merging: the stack holds one entry per set bit of the chunk count, plus
    // pairs not merged yet. A pair is merged only once input follows it, so the
    // node that becomes the root is never compressed before finalize.
    const int keep = std::popcount(totalChunks);
    // After chunks 0 to 3 the stack holds the pair 0-1, then 2, then 3. A total of 4 has one set
    // bit, so 2 and 3 merge first, and their parent then merges with 0-1.
    while (m_stackLen > keep) {
        std::uint32_t cv[8];
        parentOutput(m_stack[m_stackLen - 2], m_stack[m_stackLen - 1], m_key, m_flags).chainingValue(cv);
        m_stackLen -= 2;
        std::memcpy(m_stack[m_stackLen], cv, 32);
        ++m_stackLen;
    }
}

void Hasher::pushCv(const std::uint32_t cv[8], std::uint64_t startChunk) {
    // Merging comes before the push, so the new value stays separate from its left neighbour until
    // more input arrives.
    mergeStack(startChunk);
    std::memcpy(m_stack[m_stackLen], cv, 32);
    ++m_stackLen;
}

void Hasher::addSubtreeCv(const std::uint32_t cv[8], std::uint64_t chunks) {
    pushCv(cv, m_chunkCounter);
    // Drops whatever the current chunk had buffered, which is why the position must be on a chunk
    // boundary.
    startChunk(m_chunkCounter + chunks);
}

void Hasher::update(const void *data, std::size_t length) {
    auto input = static_cast<const std::uint8_t *>(data);
    if (length == 0)
        return;
    if (chunkLen() > 0) {
        // With 1000 bytes in the chunk and 100 arriving, 24 complete it and 76 carry on below.
        const std::size_t take = std::min(kChunkLen - chunkLen(), length);
        chunkUpdate(input, take);
        input += take;
        length -= take;
        if (length == 0)
            return;
        // The chunk is full and more input follows, so it is not the root.
        std::uint32_t cv[8];
        chunkCv(cv);
        pushCv(cv, m_chunkCounter);
        startChunk(m_chunkCounter + 1);
    }
    // Whole aligned power-of-two subtrees while more input follows them, hashed
    // wide. Each goes onto the stack as its two halves, so a subtree that ends the
    // input is never made the root here: finalize merges its halves.
    while (length > kChunkLen) {
        // Starts from the largest power of two that fits and halves it until the position is a
        // multiple of it. At chunk 6 with 20 KiB left, 16 shrinks to 8, 4 and then 2.
        std::uint64_t chunks = std::bit_floor(std::uint64_t(length / kChunkLen));
        while ((m_chunkCounter & (chunks - 1)) != 0)
            chunks >>= 1;
        std::uint32_t cv[8];
        if (chunks == 1) {
            // More input follows, so this chunk is not the root.
            chunkUpdate(input, kChunkLen);
            chunkCv(cv);
            pushCv(cv, m_chunkCounter);
        } else {
            const std::uint64_t half = chunks / 2;
            std::uint32_t right[8];
            subtreeCv(input + half * kChunkLen, half, m_chunkCounter + half, m_key, m_flags, right);
            subtreeCv(input, half, m_chunkCounter, m_key, m_flags, cv);
            // The left half must be pushed first, because mergeStack takes the lower entry as the
            // left child. The second push does not join the two: the position is aligned, so
            // adding half adds one set bit to the count.
            pushCv(cv, m_chunkCounter);
            pushCv(right, m_chunkCounter + half);
        }
        startChunk(m_chunkCounter + chunks);
        input += chunks * kChunkLen;
        length -= chunks * kChunkLen;
    }
    if (length > 0) {
        chunkUpdate(input, length);
        // Bytes now follow everything on the stack, so no pair there can be the root and merging
        // is allowed.
        mergeStack(m_chunkCounter);
    }
}

void Hasher::finalize(std::uint8_t *out, std::size_t outLen) const {
    Output o;
    int remaining = m_stackLen;
    // Empty input also comes here and hashes one zero-length block as chunk 0. In the other branch
    // the stack holds at least two entries, because update leaves no open chunk only after pushing
    // two halves.
    if (chunkLen() > 0 || remaining == 0) {
        std::memcpy(o.cv, m_cv, 32);
        std::memcpy(o.block, m_buf, kBlockLen);
        o.counter = m_chunkCounter;
        o.blockLen = m_bufLen;
        o.flags = m_flags | ChunkEnd | (m_blocksCompressed == 0 ? ChunkStart : 0);
    } else {
        // The input ended on a subtree's edge: its last two entries make the lowest parent.
        o = parentOutput(m_stack[remaining - 2], m_stack[remaining - 1], m_key, m_flags);
        remaining -= 2;
    }
    // Walks from the top of the stack down. Each entry lies to the left of everything gathered so
    // far, so it becomes the left child. The last parent is left uncompressed for rootBytes, which
    // adds the Root flag.
    for (int i = remaining - 1; i >= 0; --i) {
        std::uint32_t cv[8];
        o.chainingValue(cv);
        o = parentOutput(m_stack[i], cv, m_key, m_flags);
    }
    o.rootBytes(out, outLen);
}

void hash(const void *input, std::size_t length, std::uint8_t *out, std::size_t outLen) {
    Hasher h;
    h.update(input, length);
    h.finalize(out, outLen);
}

} // namespace mv::blake3
