#pragma once
// The client's authorizations by service identity key and the parser of
// one authorization file, for the module, its tests and its fuzz target.

struct digest256map_t;
struct hs_client_service_authorization_t;

// The map of hs_client_service_authorization_t, made on first use.
digest256map_t *get_hs_client_auths_map(void);

// The authorization in the text of a ".auth_private" file
// ("ADDRESS:descriptor:x25519:KEY"), its address not yet checked; the
// caller owns it. Null when the text is no such record.
[[nodiscard]] hs_client_service_authorization_t *parse_auth_file_content(
    const char *client_key_str);
