#include "core/or/circuit.h"

#include <cstddef>
#include <type_traits>

#include "lib/log/util_bug.h"

// The head comes first in both kinds, so a head pointer is the whole record.
static_assert(offsetof(or_circuit_t, base_) == 0);
static_assert(offsetof(origin_circuit_t, base_) == 0);
static_assert(std::is_standard_layout_v<or_circuit_t>);
static_assert(std::is_standard_layout_v<origin_circuit_t>);

or_circuit_t *TO_OR_CIRCUIT(circuit_t *x)
{
  zub_require(x->magic == OR_CIRCUIT_MAGIC);
  return reinterpret_cast<or_circuit_t *>(x);
}

const or_circuit_t *CONST_TO_OR_CIRCUIT(const circuit_t *x)
{
  zub_require(x->magic == OR_CIRCUIT_MAGIC);
  return reinterpret_cast<const or_circuit_t *>(x);
}

origin_circuit_t *TO_ORIGIN_CIRCUIT(circuit_t *x)
{
  zub_require(x->magic == ORIGIN_CIRCUIT_MAGIC);
  return reinterpret_cast<origin_circuit_t *>(x);
}

const origin_circuit_t *CONST_TO_ORIGIN_CIRCUIT(const circuit_t *x)
{
  zub_require(x->magic == ORIGIN_CIRCUIT_MAGIC);
  return reinterpret_cast<const origin_circuit_t *>(x);
}
