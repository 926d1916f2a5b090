#pragma once
// Quoting of outside text before it enters a log line, so that it can carry
// no control characters and cannot forge lines.

#include <cstddef>

// A new string: `s` in double quotes with backslash, quotes, tab, line feed
// and carriage return escaped by a backslash and every other byte outside
// 32..126 as a backslash and three octal digits. For null, "(null)" without
// quotes. The caller frees it.
[[nodiscard]] char *esc_for_log(const char *s);
// esc_for_log of the first `len` bytes of `s`, stopping early at a NUL.
[[nodiscard]] char *esc_for_log_len(const char *s, size_t len);
// The escaped form of `s` (null for null), owned here and valid until the
// next call. Main thread only.
const char *escaped(const char *s);
