#pragma once
// Reading a passphrase from the terminal without echo.

#include <sys/types.h>

#include <cstddef>

// Shows `prompt` and reads one line into `output` (`buflen` bytes, at least
// 1), NUL-terminated and without its line end. The length read, or -1.
[[nodiscard]] ssize_t zub_getpass(const char *prompt, char *output, size_t buflen);
