#pragma once
// Whether this process holds enough directory information to build
// circuits, why not, and how far descriptor loading has come.

// Marks the cached answer stale and tells the onion-service code that
// directory information changed. Never fails.
void router_dir_info_changed(void);
