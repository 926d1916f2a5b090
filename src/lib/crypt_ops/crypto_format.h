#pragma once
// Text forms of digests and keys: unpadded base64 of 20- and 32-byte
// digests, and the base64 forms of curve25519 public keys and Ed25519 public
// keys and signatures built on them.

#include <cstddef>
#include <cstdint>

struct curve25519_public_key_t;
struct ed25519_public_key_t;
struct ed25519_signature_t;

#define BASE64_DIGEST_LEN 27
#define BASE64_DIGEST256_LEN 43
#define ED25519_BASE64_LEN 43
#define ED25519_SIG_BASE64_LEN 86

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
