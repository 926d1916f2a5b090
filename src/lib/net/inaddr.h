#pragma once
// Strict converters between address text and bytes. The C library's own
// converters accept abbreviated IPv4 forms (1.2.3) and write IPv6 in forms
// of their own; these accept one grammar and write one canonical form.

#include <netinet/in.h>

#include <cstddef>

// Reads a dotted quad of four decimal numbers (one to three digits, each at
// most 255, nothing after). Returns 1 and the address in network order, or 0.
[[nodiscard]] int zub_inet_aton(const char *str, struct in_addr *addr);

// Writes the dotted quad of `in` into buf. Returns the length written, or -1
// when it did not fit (buf then holds the cut text, NUL-terminated).
int zub_inet_ntoa(struct in_addr in, char *buf, size_t buf_len);

// Writes AF_INET (4 bytes) or AF_INET6 (16 bytes) `src` as text into dst.
// Returns dst, or null when the family is unknown or the text did not fit.
const char *zub_inet_ntop(int af, const void *src, char *dst, size_t len);

// Reads text of family `af` into dst (4 or 16 bytes, network order).
// Returns 1 on success, 0 for text that is not such an address, -1 for a
// family other than AF_INET and AF_INET6.
[[nodiscard]] int zub_inet_pton(int af, const char *src, void *dst);
