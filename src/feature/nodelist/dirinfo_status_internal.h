#pragma once
// The services sufficiency asks of subsystems that are not all built yet,
// behind one table so tests can replace them.

struct routerstatus_t;

struct dirinfo_status_neighbours_t {
  // Whether the descriptor the entry names is held, by flavour.
  int (*have_microdesc)(const routerstatus_t *rs);
  int (*have_serverdesc)(const routerstatus_t *rs);
  // The guard subsystem's reason that its directory information is
  // missing, or null.
  const char *(*guard_dir_info_missing)(int using_mds, int num_present, int num_usable);
  // Tells the onion-service host and client that directory information
  // changed.
  void (*hs_dir_info_changed)(void);
};

dirinfo_status_neighbours_t *dirinfo_status_neighbours(void);
// Forgets every cached answer and restores the default neighbours.
void dirinfo_status_reset_for_testing(void);
