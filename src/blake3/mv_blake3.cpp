/*
 * Exposes the C++ hasher as plain C functions working on memory the caller owns. The caller
 * provides mv_blake3_hasher_size bytes, has init construct the hasher there, and only then may
 * update or finalize it.
 */
#include "blake3/mv_blake3.h"

#include "blake3/blake3.h"

#include <cstddef>
#include <new>

#define MV_BLAKE3_EXPORT __attribute__((visibility("default")))

// Callers only promise malloc's alignment, so a Hasher needing more could not be constructed in
// their memory.
static_assert(alignof(mv::blake3::Hasher) <= alignof(std::max_align_t));

extern "C" {

MV_BLAKE3_EXPORT size_t mv_blake3_hasher_size(void) { return sizeof(mv::blake3::Hasher); }

MV_BLAKE3_EXPORT void mv_blake3_init(void *state) { new (state) mv::blake3::Hasher(); }

MV_BLAKE3_EXPORT void mv_blake3_update(void *state, const uint8_t *input, size_t length) {
    static_cast<mv::blake3::Hasher *>(state)->update(input, length);
}

MV_BLAKE3_EXPORT void mv_blake3_finalize(void *state, uint8_t *out) {
    static_cast<const mv::blake3::Hasher *>(state)->finalize(out, mv::blake3::kOutLen);
}

MV_BLAKE3_EXPORT int32_t mv_blake3_hash_file(const char *path, uint8_t *out, int64_t *size, int32_t option) {
    return mv::blake3::hashFile(path, out, size, option);
}

MV_BLAKE3_EXPORT const char *mv_blake3_version(void) { return "mv_blake3 1.0.0"; }

} // extern "C"
