#include "core/or/circuitlist.h"

#include "core/or/circuit.h"
#include "core/or/edge_connection_st.h"
#include "lib/log/util_bug.h"

void circuit_close_all_marked(void) {}

void circuit_mark_for_close_(circuit_t *circ, int reason, int line, const char *file)
{
  if (circ->marked_for_close)
    return;
  circ->marked_for_close = uint16_t(line ? line : 1);
  circ->marked_for_close_file = file;
  circ->marked_for_close_reason = reason;
}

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
