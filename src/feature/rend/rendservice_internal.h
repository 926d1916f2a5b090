#pragma once
// The service sets, for the modules of this folder and their tests.

struct smartlist_t;

// Live services (rend_service_t, owned); null before rend_service_init.
extern smartlist_t *rend_service_list;
// Services built by the configuration being applied, not yet live.
extern smartlist_t *rend_service_staging_list;
