#pragma once
// The handlers of the link-authentication cells, called by the TLS
// channel's variable-length cell front door. Each checks the handshake
// state first; a rejected cell closes the connection for error.

struct channel_tls_t;
struct var_cell_t;

void channel_tls_process_certs_cell(var_cell_t *cell, channel_tls_t *chan);
void channel_tls_process_auth_challenge_cell(var_cell_t *cell, channel_tls_t *chan);
void channel_tls_process_authenticate_cell(var_cell_t *cell, channel_tls_t *chan);
