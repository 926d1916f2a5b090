#pragma once
// The onion services this process hosts.

struct smartlist_t;

// Adds each configured service's files to `file_list` and its directories
// to `dir_list` (new strings, owned by the lists' holder).
void hs_service_lists_fnames_for_sandbox(smartlist_t *file_list, smartlist_t *dir_list);
// Directory information changed: descriptors may be uploaded again. Nothing
// to do until services can be hosted.
void hs_service_dir_info_changed(void);
