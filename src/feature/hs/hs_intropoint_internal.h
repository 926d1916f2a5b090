#pragma once
// The introduction point's check of ESTABLISH_INTRO, for the module and its
// benchmark.

#include <cstddef>
#include <cstdint>

#include "quendle/hs/cell_establish_intro.h"

// The checks of a parsed ESTABLISH_INTRO in their order: key and signature
// sizes, the signature over the bytes through the MAC, then the MAC, keyed
// with the circuit's nonce, over the bytes before it. 0, or -1 after a
// protocol warning naming the first that failed.
int verify_establish_intro_cell(const qdl_cell_establish_intro_t *cell,
                                const uint8_t *circuit_key_material,
                                size_t circuit_key_material_len);
