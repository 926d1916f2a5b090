#pragma once
// Small services over the running options: file names inside the data,
// cache and key directories, statistics subdirectories, the key directory,
// authentication cookie files, the CPU count, the version texts and a few
// option-derived predicates.

#include <cstddef>
#include <cstdint>

#include "app/config/options.h"

struct or_options_t;


// Makes sure data-directory subdirectory `subdir` exists and is private
// (owned by the User option's user). 0 or -1 after a warning.
int check_or_create_data_subdir(const char *subdir);
// Atomically writes `str` to data/subdir/fname. 0 or -1 after a warning
// naming `descr` (or the file name).
int write_to_data_subdir(const char *subdir, const char *fname, const char *str,
                         const char *descr);
// Checks or creates the data directory and then the key directory. 0 or -1.
int create_keys_directory(const or_options_t *options);

// Writes header + a fresh cookie of cookie_len random bytes to `fname`,
// unless *cookie_is_set already (then nothing happens). The cookie is kept
// in *cookie_out (a previous one is freed). With group_readable the file is
// made 0640, else it stays 0600. 0 or -1.
int init_cookie_authentication(const char *fname, const char *header, int cookie_len,
                               int group_readable, uint8_t **cookie_out, int *cookie_is_set);

// 1 when the options need GeoIP data, with a static reason in *reason_out.
int options_need_geoip_info(const or_options_t *options, const char **reason_out);
// The bandwidth figures a relay advertises.
uint32_t get_effective_bwrate(const or_options_t *options);
uint32_t get_effective_bwburst(const or_options_t *options);
// The directory front page read when options were applied, or null.
const char *get_dirportfrontpage(void);
// Replaces the front page (taking ownership); null clears it.
void config_set_dirportfrontpage(char *text);

// Frees the front page and the version texts.
void config_services_free_all(void);
