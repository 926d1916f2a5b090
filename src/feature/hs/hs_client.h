#pragma once
// The client side of onion services.

// Directory information changed: pending descriptor fetches may be retried.
// Nothing to do until the client exists.
void hs_client_dir_info_changed(void);
