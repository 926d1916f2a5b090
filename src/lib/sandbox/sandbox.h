#pragma once
// The interface of a system-call sandbox. None is built into this program:
// callers register the files they will use and ask whether a sandbox is
// active, and every path behaves as without one.

struct sandbox_cfg_t;

// Always null: there is nothing to configure.
sandbox_cfg_t *sandbox_cfg_new(void);
// Warns that sandboxing is unavailable; 0.
int sandbox_init(sandbox_cfg_t *cfg);
// Each records nothing and returns 0; the names stay the caller's.
int sandbox_cfg_allow_open_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_openat_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_stat_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_chown_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_chmod_filename(sandbox_cfg_t **cfg, const char *file);
int sandbox_cfg_allow_rename(sandbox_cfg_t **cfg, const char *file1, const char *file2);
// Always 0.
int sandbox_is_active(void);
void sandbox_disable_getaddrinfo_cache(void);
