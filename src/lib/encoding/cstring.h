#pragma once
// Double-quoted strings with C-style backslash escapes.

#include <cstddef>

// Decodes the quoted string at `s`, which must start with a double quote.
// Understood escapes: \n \r \t \" \\ \' , \xHH (or \XHH) and one to three
// octal digits up to \377. Returns the position just after the closing quote
// and stores a new NUL-terminated string in *result (its length, which counts
// any NUL from \0 or \x00, in *size_out when given); null for anything else,
// a line feed or the end of text before the closing quote included.
const char *unescape_string(const char *s, char **result, size_t *size_out);
