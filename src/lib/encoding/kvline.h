#pragma once
// Checks of words of the form key=value.

// 1 when `string` is key=value with a non-empty key (the value may be empty);
// otherwise logs why at `severity` and returns 0.
int string_is_key_value(int severity, const char *string);
