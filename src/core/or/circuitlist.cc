#include "core/or/circuitlist.h"

#include "core/or/circuit.h"
#include "core/or/edge_connection_st.h"
#include "lib/log/util_bug.h"

void circuit_close_all_marked(void) {}

circuit_t *circuit_get_by_edge_conn(const edge_connection_t *conn)
{
  return conn->on_circuit;
}

void assert_cpath_layer_ok(const crypt_path_t *cp)
{
  zub_require(cp);
  zub_require(cp->magic == CRYPT_PATH_MAGIC);
  zub_require(cp->state == CPATH_STATE_CLOSED || cp->state == CPATH_STATE_AWAITING_KEYS ||
              cp->state == CPATH_STATE_OPEN);
}
