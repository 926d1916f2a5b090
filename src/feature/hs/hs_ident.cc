#include "feature/hs/hs_ident.h"

void hs_ident_edge_conn_free_(hs_ident_edge_conn_t *ident)
{
  zub_free(ident);
}

void hs_ident_dir_conn_free_(hs_ident_dir_conn_t *ident)
{
  zub_free(ident);
}
