#pragma once
// Previous-generation onion services, as other layers ask about them.

struct or_options_t;
struct rend_data_t;

// 1 when single-onion (non-anonymous) services are configured.
int rend_service_allow_non_anonymous_connection(const or_options_t *options);

// 1 when this process runs single-onion services, whose own directory
// requests may travel without an anonymous circuit.
int rend_non_anonymous_mode_enabled(const or_options_t *options);

// The number of previous-generation services configured: none can be yet.
int rend_num_services(void);

// Removes the ephemeral service `service_id` (16 characters). 0, or -1
// when there is none such; until services can be hosted there never is.
int rend_service_del_ephemeral(const char *service_id);

// A directory took the service's descriptor: introduction points kept
// only for the old descriptor can go. No service exists yet.
void rend_service_desc_has_uploaded(const rend_data_t *rend_data);
