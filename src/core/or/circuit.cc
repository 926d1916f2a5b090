#include "core/or/circuit.h"

#include <cstddef>
#include <type_traits>

// The head comes first in both kinds, so a head pointer is the whole record.
static_assert(offsetof(or_circuit_t, base_) == 0);
static_assert(offsetof(origin_circuit_t, base_) == 0);
static_assert(std::is_standard_layout_v<or_circuit_t>);
static_assert(std::is_standard_layout_v<origin_circuit_t>);
