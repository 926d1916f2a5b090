#include "core/or/dos.h"

#include "lib/log/util_bug.h"

namespace {

dos_conn_defense_fn_t conn_defense_fn = nullptr;

}  // namespace

// No defence counts connections until the defences are built.
void dos_new_client_conn(or_connection_t *or_conn)
{
  zub_require(or_conn);
}

void dos_close_client_conn(const or_connection_t *) {}

int dos_conn_addr_get_defense_type(const zub_addr_t *addr)
{
  return conn_defense_fn ? conn_defense_fn(addr) : DOS_CONN_DEFENSE_NONE;
}

void dos_set_conn_defense_fn(dos_conn_defense_fn_t fn)
{
  conn_defense_fn = fn;
}

// The defences take no consensus parameters until they are built.
void dos_consensus_has_changed(const networkstatus_t *) {}
