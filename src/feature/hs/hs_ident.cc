#include "feature/hs/hs_ident.h"

void hs_ident_edge_conn_free_(hs_ident_edge_conn_t *ident)
{
  zub_free(ident);
}

void hs_ident_dir_conn_free_(hs_ident_dir_conn_t *ident)
{
  zub_free(ident);
}

// Circuit identities are made once onion services are; until then one holds
// nothing but itself.
void hs_ident_circuit_free_(hs_ident_circuit_t *ident)
{
  zub_free(ident);
}
