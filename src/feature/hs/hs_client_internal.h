#pragma once
// The client's authorizations by service identity key, for the module and
// its tests. Nothing loads them yet: the map stays empty.

struct digest256map_t;

// The map of hs_client_service_authorization_t, made on first use.
digest256map_t *get_hs_client_auths_map(void);
