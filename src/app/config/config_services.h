#pragma once
// Small services over the running options: file names inside the data,
// cache and key directories, statistics subdirectories, the key directory,
// authentication cookie files, the CPU count, the version texts and a few
// option-derived predicates.

#include <cstddef>
#include <cstdint>

struct or_options_t;

enum directory_root_t {
  DIRROOT_DATADIR = 0,
  DIRROOT_CACHEDIR = 1,
  DIRROOT_KEYDIR = 2,
};

// An owned path: root+suffix, root/sub1+suffix or root/sub1/sub2+suffix.
// A second part without a first, a null record and an unset root are fatal.
[[nodiscard]] char *options_get_dir_fname2_suffix(const or_options_t *options,
                                                  directory_root_t roottype,
                                                  const char *sub1, const char *sub2,
                                                  const char *suffix);
#define options_get_dir_fname2(options, root, sub1, sub2) \
  options_get_dir_fname2_suffix((options), (root), (sub1), (sub2), nullptr)
#define options_get_datadir_fname2_suffix(options, sub1, sub2, suffix) \
  options_get_dir_fname2_suffix((options), DIRROOT_DATADIR, (sub1), (sub2), (suffix))
#define options_get_datadir_fname(options, sub1) \
  options_get_dir_fname2_suffix((options), DIRROOT_DATADIR, (sub1), nullptr, nullptr)
#define options_get_cachedir_fname(options, sub1) \
  options_get_dir_fname2_suffix((options), DIRROOT_CACHEDIR, (sub1), nullptr, nullptr)
#define options_get_keydir_fname(options, sub1) \
  options_get_dir_fname2_suffix((options), DIRROOT_KEYDIR, (sub1), nullptr, nullptr)
#define get_datadir_fname(sub1) options_get_datadir_fname(get_options(), (sub1))
#define get_cachedir_fname(sub1) options_get_cachedir_fname(get_options(), (sub1))
#define get_keydir_fname(sub1) options_get_keydir_fname(get_options(), (sub1))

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

// NumCPUs, or the processors the system reports (at least 1).
int get_num_cpus(const or_options_t *options);
// 1 when the options need GeoIP data, with a static reason in *reason_out.
int options_need_geoip_info(const or_options_t *options, const char **reason_out);
// The bandwidth figures a relay advertises.
uint32_t get_effective_bwrate(const or_options_t *options);
uint32_t get_effective_bwburst(const or_options_t *options);
// "<short> (git-<revision>)" and the short version; built once, kept here.
const char *get_version(void);
const char *get_short_version(void);
// The directory front page read when options were applied, or null.
const char *get_dirportfrontpage(void);
// Replaces the front page (taking ownership); null clears it.
void config_set_dirportfrontpage(char *text);
// 1 when a SOCKS, transparent, NATD, DNS or HTTP tunnel port is set.
int options_any_client_port_set(const or_options_t *options);

// Frees the version texts and the front page.
void config_services_free_all(void);
