#pragma once
// The reentrant tokenizer. The platform's strtok_r is used where it exists;
// zub_strtok_r_impl is the portable stand-in with the same contract.

#include <cstring>

// Splits str in place at runs of characters from sep: pass the text on the
// first call and null afterwards; *lasts keeps the position between calls.
// Returns the next token, or null when none is left. sep must not be empty.
char *zub_strtok_r_impl(char *str, const char *sep, char **lasts);

#define zub_strtok_r(str, sep, lasts) strtok_r((str), (sep), (lasts))
