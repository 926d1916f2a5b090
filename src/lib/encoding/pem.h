#pragma once
// PEM armour around base64: a "-----BEGIN TYPE-----" line, the base64 in
// lines of 64 characters, and an "-----END TYPE-----" line, each ending with
// a line feed.

#include <cstddef>

// Size of the armoured text for srclen bytes, including the NUL.
size_t pem_encoded_size(size_t srclen, const char *objtype);
// Writes the armoured text and a NUL. Returns 0, or -1 when it does not fit.
[[nodiscard]] int pem_encode(char *dest, size_t destlen, const void *src, size_t srclen,
                             const char *objtype);
// Decodes the first object of type `objtype`, after any leading whitespace
// and "#" comment lines; what follows its END marker is ignored. Returns the
// number of bytes written, or -1 for a missing or different BEGIN line (CRLF
// line ends included), a missing END marker, or bad base64.
[[nodiscard]] int pem_decode(void *dest, size_t destlen, const char *src, size_t srclen,
                             const char *objtype);
