#pragma once
// The diff manager's records and steps, for the module and its tests.

#include "feature/dircache/conscache.h"
#include "feature/dircache/consdiffmgr.h"
#include "lib/container/ht.h"

struct config_line_t;
struct consensus_cache_t;

enum cdm_diff_status_t : int {
  CDM_DIFF_PRESENT = 1,
  CDM_DIFF_IN_PROGRESS = 2,
  CDM_DIFF_ERROR = 3,
};

// One diff the table knows, keyed by flavour, base digest and method (the
// target is not part of the key). Owns its handle.
struct cdm_diff_t {
  HT_ENTRY(cdm_diff_t) node;
  consensus_flavor_t flavor;
  uint8_t from_sha3[DIGEST256_LEN];  // the base's signed part
  compress_method_t compress_method;
  cdm_diff_status_t cdm_diff_status;
  uint8_t target_sha3[DIGEST256_LEN];  // the target's whole text
  consensus_cache_entry_handle_t *entry;
};

// One stored (or storable) output of a job.
struct compressed_result_t {
  config_line_t *labels;
  uint8_t *body;
  size_t bodylen;
};

// The labels a diff job reads, copied on the main thread with the body
// pointers, so that the worker never reads an entry.
struct consensus_diff_side_t {
  const uint8_t *body;
  size_t bodylen;
  char *compression;
  char *flavor;
  char *valid_after;
  char *digest;  // base: as signed; target: of the whole text
  char *fresh_until, *valid_until, *signatories;  // the target's
};

struct consensus_diff_worker_job_t {
  consensus_cache_entry_t *diff_from, *diff_to;  // each with a reference held by the job
  consensus_diff_side_t from, to;
  compressed_result_t out[2];  // in the order of compress_diffs_with
};

// The store, opened on first use (null when it could not be).
consensus_cache_t *cdm_cache_get(void);
// The longest a consensus or diff is kept, in seconds.
int32_t get_max_age_to_cache(void);
// Makes room for n new files: pending removals, the cleanup, then the
// stalest entries.
int consdiffmgr_ensure_space_for_files(int n);
// The table's record, or null.
cdm_diff_t *cdm_diff_ht_lookup(consensus_flavor_t flavor, const uint8_t *from_sha3,
                               compress_method_t method);
int cdm_diff_ht_size(void);
// The job body and its reply, as the worker pool runs them.
workqueue_reply_t consensus_diff_worker_threadfn(void *state, void *job);
void consensus_diff_worker_replyfn(void *job);
