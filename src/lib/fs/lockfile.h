#pragma once
// The exclusive lock that keeps two daemons from sharing one data directory.

struct zub_lockfile_t {
  char *filename;
  int fd;  // stays open, and locked, until zub_lockfile_unlock
};

// Creates (or truncates) `filename` and takes an exclusive lock on it,
// waiting for it when `blocking` is set. A new lock the caller owns, or null;
// *locked_out is 1 when another holder has the lock (and nothing is logged).
[[nodiscard]] zub_lockfile_t *zub_lockfile_lock(const char *filename, int blocking,
                                                int *locked_out);
// Releases the lock and frees `lockfile`; the file itself stays.
void zub_lockfile_unlock(zub_lockfile_t *lockfile);
