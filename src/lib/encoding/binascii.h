#pragma once
// Text encodings of binary data: hexadecimal, base32 (lower case, no
// padding) and base64 (RFC 4648, "=" padding, optionally in 64-character
// lines). Encoders write into the caller's array of the declared size and
// NUL-terminate; decoders write raw bytes and never NUL-terminate. A size the
// caller gets wrong is an assertion failure; bad input text is an error
// result, and after one the destination must not be used.

#include <cstddef>

#define BASE16_BUFSIZE(n) ((n) * 2 + 1)
// Flag of base64_encode: lines of 64 characters, each ending with "\n".
#define BASE64_ENCODE_MULTILINE 1

// Writes 2*srclen upper-case hex digits and a NUL; destlen must be at least
// BASE16_BUFSIZE(srclen).
void base16_encode(char *dest, size_t destlen, const void *src, size_t srclen);
// Returns srclen / 2, or -1 for an odd length, a too-small destination or a
// non-hex character. Either case of A-F is accepted.
[[nodiscard]] int base16_decode(void *dest, size_t destlen, const char *src, size_t srclen);
// Hex of the first min(len, 32) bytes in one static array that the next call
// overwrites; meant for log messages.
const char *hex_str(const void *from, size_t fromlen);

// Characters plus the NUL that base32_encode writes for srclen bytes.
size_t base32_encoded_size(size_t srclen);
// Writes base32_encoded_size(srclen) - 1 characters and a NUL; the last
// group is filled with zero bits.
void base32_encode(char *dest, size_t destlen, const void *src, size_t srclen);
// Decodes into floor(5*srclen/8) bytes; bits past the last whole byte are
// ignored. Returns 0, or -1 (with a warning) for an illegal character, or
// -1 when the text does not fit the destination.
[[nodiscard]] int base32_decode(void *dest, size_t destlen, const char *src, size_t srclen);

// Characters that base64_encode writes for srclen bytes, without the NUL.
size_t base64_encode_size(size_t srclen, int flags);
// Returns the number of characters written (without the NUL), or -1 when an
// argument is null or the destination cannot hold them and the NUL.
[[nodiscard]] int base64_encode(char *dest, size_t destlen, const void *src, size_t srclen,
                                int flags);
// As base64_encode without flags, with the "=" padding removed.
[[nodiscard]] int base64_encode_nopad(char *dest, size_t destlen, const void *src, size_t srclen);
// Returns the number of bytes written, or -1 for an invalid character, a
// lone trailing character or a too-small destination. Blanks and line breaks
// are skipped; "=" ends the data; padding is optional.
[[nodiscard]] int base64_decode(void *dest, size_t destlen, const char *src, size_t srclen);
// The strict form digests and keys are written in: exactly destlen bytes
// from their unpadded text (no blanks, no "="), so srclen must be
// ceil(4 * destlen / 3). Returns destlen, or -1 for anything else, after
// which the destination must not be used. Where it succeeds base64_decode
// gives the same bytes.
[[nodiscard]] int base64_decode_exact_nopad(void *dest, size_t destlen, const char *src,
                                            size_t srclen);
