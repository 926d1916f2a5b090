#pragma once
// Output to the error descriptors that is safe inside a signal handler: no
// allocation, no lock, no formatted output.

#include <cstddef>
#include <cstdint>

constexpr int ZUB_MAX_SIGSAFE_FDS = 8;

// Writes the time-stamped separator, then every string up to the terminating
// nullptr, to every error descriptor. Does nothing when `m` is null.
void zub_log_err_sigsafe(const char *m, ...) __attribute__((sentinel));
// Writes `s` to every error descriptor once; 0, or -1 when a write was short.
int zub_log_err_sigsafe_write(const char *s);
// Stores a pointer to the descriptor table in *out; returns its count.
int zub_log_get_sigsafe_err_fds(const int **out);
// Keeps the first min(n, 8) descriptors of `fds`.
void zub_log_set_sigsafe_err_fds(const int *fds, int n);
void zub_log_reset_sigsafe_err_fds(void);
void zub_log_sigsafe_err_set_granularity(int ms);

// Digits of `x` in radix 10 or 16 (upper case) followed by a NUL; returns the
// digit count, or 0 (nothing written) when the buffer is absent or too small.
int format_dec_number_sigsafe(uint64_t x, char *buf, int buf_len);
int format_hex_number_sigsafe(uint64_t x, char *buf, int buf_len);
