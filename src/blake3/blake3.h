#pragma once

// BLAKE3 core: the hash, keyed-hash and derive-key modes with output of any length,
// and whole-file hashing. Plain C++20 without Qt; libmv_blake3.so wraps it in the
// six C functions App binds, and tests and the bench link it directly.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace mv::blake3 {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;
// 2^54 chunks of 1 KiB cover every 64-bit length, so the stack never needs more.
inline constexpr std::size_t kMaxDepth = 54;

// Whole-file hashing with option 1 hashes aligned subtrees of this many bytes in
// parallel; the rest of the file, at most this much, goes through `Hasher::update`.
inline constexpr std::size_t kFileSubtreeLen = 512 * 1024;

// The implementations of the many-inputs compression, narrowest first.
enum class SimdPath { Portable = 0, Sse41 = 1, Avx2 = 2, Avx512 = 3 };

const char *simdPathName(SimdPath path);
bool simdPathSupported(SimdPath path);
// The widest path this CPU (and its OS) supports; the default.
SimdPath bestSimdPath();
SimdPath activeSimdPath();
// Makes `path` the widest one used, process-wide, for tests and the bench.
// Answers false, changing nothing, when the CPU lacks it.
bool forceSimdPath(SimdPath path);

// One incremental hash. Trivially copyable and destructible, so the C interface
// can keep it in memory the caller allocates and frees.
class Hasher {
public:
    Hasher();
    static Hasher keyed(const std::uint8_t key[kKeyLen]);
    static Hasher deriveKey(std::string_view context);

    void update(const void *input, std::size_t length);
    // Writes `outLen` bytes of output for everything absorbed so far; the hasher
    // stays usable and more input may follow.
    void finalize(std::uint8_t *out, std::size_t outLen = kOutLen) const;
    // Starts over with the same key and mode.
    void reset();

    // The number of whole chunks already absorbed into the chaining-value stack.
    std::uint64_t chunkCounter() const { return m_chunkCounter; }

    // Adds the chaining value of a complete, non-root subtree of `chunks` chunks
    // (a power of two) that starts at the current position. The position must be
    // on a chunk boundary that is a multiple of `chunks`, and more input must
    // follow before `finalize`.
    void addSubtreeCv(const std::uint32_t cv[8], std::uint64_t chunks);

    const std::uint32_t *key() const { return m_key; }
    std::uint8_t flags() const { return m_flags; }

private:
    Hasher(const std::uint32_t key[8], std::uint8_t flags);

    std::size_t chunkLen() const { return std::size_t(m_blocksCompressed) * kBlockLen + m_bufLen; }
    void chunkUpdate(const std::uint8_t *input, std::size_t length);
    void startChunk(std::uint64_t counter);
    // The chaining value of the current chunk as a non-root node.
    void chunkCv(std::uint32_t out[8]) const;
    // Merges unmerged pairs down to one entry per set bit of `totalChunks`.
    void mergeStack(std::uint64_t totalChunks);
    // Pushes the chaining value of a subtree that starts at chunk `startChunk`.
    void pushCv(const std::uint32_t cv[8], std::uint64_t startChunk);

    std::uint32_t m_key[8];
    std::uint32_t m_cv[8];
    std::uint64_t m_chunkCounter = 0;
    std::uint8_t m_buf[kBlockLen];
    std::uint8_t m_bufLen = 0;
    std::uint8_t m_blocksCompressed = 0;
    std::uint8_t m_flags = 0;
    std::uint8_t m_stackLen = 0;
    // One more than the depth: a pair waits unmerged until input follows it.
    std::uint32_t m_stack[kMaxDepth + 1][8];
};

static_assert(std::is_trivially_copyable_v<Hasher> && std::is_trivially_destructible_v<Hasher>);

// One-shot unkeyed hash.
void hash(const void *input, std::size_t length, std::uint8_t *out, std::size_t outLen = kOutLen);

// Hashes the regular file at `path`. Option 1 hashes aligned subtrees on the
// process-wide pool; any other value reads and hashes on the calling thread. The
// digest is the same either way. Answers 0 or an errno value; `size` receives the
// number of bytes hashed.
int hashFile(const char *path, std::uint8_t out[kOutLen], std::int64_t *size, int option);

// The number of threads of the process-wide hashing pool (hardware_concurrency).
unsigned hashPoolThreads();
// Prefix of the names of the pool's threads, as /proc/<pid>/task/*/comm shows them.
inline constexpr const char *kPoolThreadPrefix = "mv-blake3-";

} // namespace mv::blake3
