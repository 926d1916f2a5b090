#pragma once
// Bounded formatting into caller buffers and into new strings. The formats
// are those of the C library's printf family.

#include <cstdarg>
#include <cstddef>

// Formats into `str` of `size` bytes. Returns the length written, or -1 when
// size is 0 or not below SIZE_T_CEILING (nothing written), or when the output
// was cut or could not be formatted. Whenever size is accepted the buffer is
// left NUL-terminated; a cut output keeps its first size - 1 bytes.
int zub_snprintf(char *str, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int zub_vsnprintf(char *str, size_t size, const char *format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Formats into a new string stored in *strp; the caller frees it with
// zub_free(). Returns its length; on failure returns -1 and sets *strp to null.
int zub_vasprintf(char **strp, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
// As zub_vasprintf, but a formatting failure ends the process.
int zub_asprintf(char **strp, const char *format, ...) __attribute__((format(printf, 2, 3)));
