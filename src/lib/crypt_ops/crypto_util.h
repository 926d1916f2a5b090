#pragma once
// Destroying secrets before their memory is released or reused.

#include <cstddef>

// Sets every one of the `sz` bytes at `mem` to the low 8 bits of `byte`,
// after an explicit zeroing the compiler may not remove. sz 0 accepts null.
void memwipe(void *mem, int byte, size_t sz);
