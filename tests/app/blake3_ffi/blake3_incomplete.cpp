// A stand-in for libmv_blake3.so that lacks mv_blake3_version, for the location test.

#include <cstddef>
#include <cstdint>

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT size_t mv_blake3_hasher_size(void) { return 8; }
EXPORT void mv_blake3_init(void *) {}
EXPORT void mv_blake3_update(void *, const uint8_t *, size_t) {}
EXPORT void mv_blake3_finalize(void *, uint8_t *) {}
EXPORT int32_t mv_blake3_hash_file(const char *, uint8_t *, int64_t *, int32_t) { return 0; }
