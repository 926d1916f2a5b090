#pragma once
// Previous-generation onion services, as other layers ask about them.

struct or_options_t;

// 1 when single-onion (non-anonymous) services are configured.
int rend_service_allow_non_anonymous_connection(const or_options_t *options);

// The number of previous-generation services configured: none can be yet.
int rend_num_services(void);
