#pragma once

// The C interface of libmv_blake3.so: standard unkeyed BLAKE3 with 32-byte output.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes of memory a hasher state needs (aligned like malloc's memory).
size_t mv_blake3_hasher_size(void);
// Starts a new unkeyed hash in `state`.
void mv_blake3_init(void *state);
void mv_blake3_update(void *state, const uint8_t *input, size_t length);
// Writes the 32-byte digest of everything absorbed; the state stays usable.
void mv_blake3_finalize(void *state, uint8_t *out);
// Hashes the regular file at `path` (NUL-terminated); writes the digest to `out`
// and the number of bytes hashed to `size`. Option 1 hashes also on the library's
// shared pool, any other value on the calling thread only; the digest is the same.
// Answers 0 or an errno value (EIO
// when the file ends before the length it had when opened).
int32_t mv_blake3_hash_file(const char *path, uint8_t *out, int64_t *size, int32_t option);
const char *mv_blake3_version(void);

typedef size_t (*mv_blake3_hasher_size_fn)(void);
typedef void (*mv_blake3_init_fn)(void *);
typedef void (*mv_blake3_update_fn)(void *, const uint8_t *, size_t);
typedef void (*mv_blake3_finalize_fn)(void *, uint8_t *);
typedef int32_t (*mv_blake3_hash_file_fn)(const char *, uint8_t *, int64_t *, int32_t);
typedef const char *(*mv_blake3_version_fn)(void);

#ifdef __cplusplus
}
#endif
