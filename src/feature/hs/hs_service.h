#pragma once
// The onion services this process hosts.

struct smartlist_t;

// Adds each configured service's files to `file_list` and its directories
// to `dir_list` (new strings, owned by the lists' holder).
void hs_service_lists_fnames_for_sandbox(smartlist_t *file_list, smartlist_t *dir_list);
// Directory information changed: descriptors may be uploaded again. Nothing
// to do until services can be hosted.
void hs_service_dir_info_changed(void);

struct origin_circuit_t;
// The number of current-generation services configured: none can be yet.
int hs_service_get_num_services(void);
// A service's introduction or rendezvous circuit opened. Nothing launches
// one until services exist; idle expiry closes any that opens.
void hs_service_circuit_has_opened(origin_circuit_t *circ);
// Counts one rendezvous circuit launched by a service, for statistics.
void hs_stats_note_service_rendezvous_launch(void);
unsigned long hs_stats_get_service_rendezvous_launches(void);

// Removes the ephemeral service of the onion address `address`. 0, or -1
// when there is none such; until services can be hosted there never is.
int hs_service_del_ephemeral(const char *address);
