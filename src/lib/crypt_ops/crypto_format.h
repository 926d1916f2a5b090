#pragma once
// Tagged key files, and the text forms of digests and keys: unpadded base64
// of 20- and 32-byte digests, and the base64 forms of curve25519 public keys
// and Ed25519 public keys and signatures built on them.
//
// A tagged file is a 32-byte header, the text "== TYPE: TAG ==" padded with
// NUL bytes, followed by the raw key bytes.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct curve25519_public_key_t;
struct ed25519_public_key_t;
struct ed25519_signature_t;

#define BASE64_DIGEST_LEN 27
#define BASE64_DIGEST256_LEN 43
#define ED25519_BASE64_LEN 43
#define ED25519_SIG_BASE64_LEN 86

// Writes the header and data through a temporary file that replaces fname.
// Returns 0, or -1 when the header text would pass 31 characters or the file
// cannot be written.
[[nodiscard]] int crypto_write_tagged_contents_to_file(const char *fname, const char *typestring,
                                                       const char *tag, const uint8_t *data,
                                                       size_t datalen);
// Reads a file of type typestring with a body of at most data_out_len bytes.
// Returns the body length and sets *tag_out to a new string the caller
// frees; or -1 with *tag_out null, and errno either as the file reader left
// it or EINVAL for a malformed file.
[[nodiscard]] ssize_t crypto_read_tagged_contents_from_file(const char *fname,
                                                            const char *typestring,
                                                            char **tag_out, uint8_t *data_out,
                                                            ssize_t data_out_len);

// 27 characters and a NUL into d64 (28 bytes). Returns 0.
int digest_to_base64(char *d64, const char *digest);
// 0 when d64 (padding optional, blanks skipped) decodes to exactly 20 bytes.
[[nodiscard]] int digest_from_base64(char *digest, const char *d64);
// 43 characters and a NUL into d64 (44 bytes). Returns 0.
int digest256_to_base64(char *d64, const char *digest);
// 0 when d64 decodes to exactly 32 bytes.
[[nodiscard]] int digest256_from_base64(char *digest, const char *d64);

// 44 characters (the last one "=") and a NUL into output (45 bytes). Returns 0.
int curve25519_public_to_base64(char *output, const curve25519_public_key_t *pkey);
// 43 unpadded or 44 padded characters that decode to 32 bytes: 0; else -1.
[[nodiscard]] int curve25519_public_from_base64(curve25519_public_key_t *pkey, const char *input);

// 43 characters and a NUL into output (44 bytes). Returns 0.
int ed25519_public_to_base64(char *output, const ed25519_public_key_t *pkey);
// 0 when input decodes to exactly 32 bytes.
[[nodiscard]] int ed25519_public_from_base64(ed25519_public_key_t *pkey, const char *input);
// 86 characters and a NUL into output (87 bytes). Returns 0.
int ed25519_signature_to_base64(char *output, const ed25519_signature_t *sig);
// 0 when input is exactly 86 characters that decode to 64 bytes.
[[nodiscard]] int ed25519_signature_from_base64(ed25519_signature_t *sig, const char *input);

// The key's base64 form for log lines, "<unset>" for an all-zero key,
// "<null>" for null. One static buffer that the next call overwrites: for the
// main thread only.
const char *ed25519_fmt(const ed25519_public_key_t *pkey);
