#pragma once
// The consensus diff manager of a directory cache: for each flavour it keeps
// the newest consensus and recent older ones, compressed, in the consensus
// cache store's "diff-cache" directory, and makes in the background a diff
// from every older one to the newest. A table records, per flavour, base
// digest and compression method, whether that diff is there, being made,
// or failed; a rescan after main-loop turns keeps store and table in step,
// and a cleanup drops what is too old or superseded. Main thread only,
// apart from the compression and diff jobs that run on the worker pool.

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/compress/compress.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/evloop/workqueue.h"
#include "lib/log/hook.h"

enum consensus_flavor_t : int;
struct consensus_cache_entry_t;
struct networkstatus_t;
struct sandbox_cfg_t;
struct smartlist_t;

enum consdiff_status_t : int {
  CONSDIFF_AVAILABLE = 0,
  CONSDIFF_NOT_FOUND = 1,
  CONSDIFF_IN_PROGRESS = 2,
};

struct consdiff_cfg_t {
  int32_t cache_max_num;  // the store gets room for twice as many files
};

// What the manager asks of the layers above: a parameter of the live
// consensus (bounded as networkstatus_get_param bounds it), and the worker
// pool that runs its jobs (null when a job could not be queued).
struct consdiffmgr_hooks_t {
  zub_hook<int32_t(const char *name, int32_t default_val, int32_t min_val, int32_t max_val)>
      consensus_param;
  zub_hook<workqueue_entry_t *(workqueue_priority_t priority,
                               workqueue_reply_t (*fn)(void *, void *), void (*reply_fn)(void *),
                               void *arg)>
      cpuworker_queue_work;
};
consdiffmgr_hooks_t *consdiffmgr_hooks(void);
void consdiffmgr_hooks_reset(void);

// Takes the settings (the defaults when null) and opens the store when it is
// not open yet. A store that cannot be opened ends the process with status 1.
void consdiffmgr_configure(const consdiff_cfg_t *cfg);
// Marks for removal every entry whose body does not match its "sha3-digest"
// label. 1 when there was one, else 0.
int consdiffmgr_validate(void);
// From now on consensuses are compressed on the worker pool, which must
// exist; until then, at once.
void consdiffmgr_enable_background_compression(void);
// Takes a newly accepted consensus (text and parsed form; both stay the
// caller's) for storing and diffing. 0, or -1 when it is refused (too old,
// already there, or not a consensus).
int consdiffmgr_add_consensus(const char *consensus, const networkstatus_t *as_parsed);

// The newest consensus of `flavor` compressed with `method`, through
// *entry_out (the store keeps its reference).
consdiff_status_t consdiffmgr_find_consensus(consensus_cache_entry_t **entry_out,
                                             consensus_flavor_t flavor, compress_method_t method);
// The diff, compressed with `method`, from the consensus whose signed part
// has the SHA3-256 `digest` (32 bytes) to the newest one of `flavor`.
consdiff_status_t consdiffmgr_find_diff_from(consensus_cache_entry_t **entry_out,
                                             consensus_flavor_t flavor,
                                             digest_algorithm_t digest_type,
                                             const uint8_t *digest, size_t digestlen,
                                             compress_method_t method);

// Marks for removal the entries past the maximum age, the diffs to anything
// but the newest consensus and older consensuses in other forms than zlib;
// deletes those nobody holds. The number marked.
int consdiffmgr_cleanup(void);
// Brings table and store in step and queues the missing diffs, when the
// store changed since the last rescan.
void consdiffmgr_rescan(void);
// Opens the store when needed and files its names for `cfg`. 0 or -1.
int consdiffmgr_register_with_sandbox(sandbox_cfg_t **cfg);
// Frees the table, the store and the rescan event; jobs still running must
// have finished.
void consdiffmgr_free_all(void);

// Label readers for the directory server. The voters that signed, as new
// strings of 40 hexadecimal digits appended to `out`: 0, or -1 without the
// label. The times: 0, or -1 when the label is missing or unparseable.
int consensus_cache_entry_get_voter_id_digests(const consensus_cache_entry_t *ent,
                                               smartlist_t *out);
int consensus_cache_entry_get_fresh_until(const consensus_cache_entry_t *ent, time_t *out);
int consensus_cache_entry_get_valid_until(const consensus_cache_entry_t *ent, time_t *out);
int consensus_cache_entry_get_valid_after(const consensus_cache_entry_t *ent, time_t *out);
