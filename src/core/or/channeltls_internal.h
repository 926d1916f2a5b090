#pragma once
// The link-handshake cells the TLS channel's front doors hand on.

struct cell_t;
struct channel_tls_t;
struct var_cell_t;

// A responder's first VERSIONS, VPADDING or AUTHORIZE cell starts the
// in-protocol handshake. 0, or -1 when the connection was closed.
int enter_v3_handshake_with_cell(var_cell_t *cell, channel_tls_t *chan);
void channel_tls_process_versions_cell(var_cell_t *cell, channel_tls_t *chan);
void channel_tls_process_netinfo_cell(cell_t *cell, channel_tls_t *chan);
