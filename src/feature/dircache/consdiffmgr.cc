/*
 * Keeps a store of recent consensus documents, and of diffs from older ones to the newest, so that
 * both can be served ready-made. A new consensus is labelled, compressed by a job and stored; the
 * job's reply marks the store dirty, and the rescan that follows cleans up, finds older
 * consensuses without a diff to the newest and queues diff jobs for those the hash table does not
 * know yet. A diff job's reply stores the outputs and records the outcome in that table, which
 * answers lookups. The store, the table, the newest-consensus handles and the flags are unlocked
 * shared state, so the worker functions work on their own job alone and leave the rest to the
 * replies. The store opens on first use, and the first rescan fills the table from it.
 */
#include "feature/dircache/consdiffmgr.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main.h"
#include "feature/dircache/consdiff.h"
#include "feature/dircache/consdiffmgr_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/siphash_global.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"
#include "lib/thread/threads.h"
#include "lib/wallclock/wallclock.h"

namespace {

// These strings are stored with the entries and matched again when the store is next loaded, so a
// changed one leaves entries already on disk out of the searches below.
constexpr char LABEL_DOCTYPE[] = "document-type";
constexpr char LABEL_COMPRESSION_TYPE[] = "compression";
constexpr char LABEL_SHA3_DIGEST[] = "sha3-digest";
constexpr char LABEL_SHA3_DIGEST_UNCOMPRESSED[] = "sha3-digest-uncompressed";
constexpr char LABEL_SHA3_DIGEST_AS_SIGNED[] = "sha3-digest-as-signed";
constexpr char LABEL_FLAVOR[] = "consensus-flavor";
constexpr char LABEL_VALID_AFTER[] = "consensus-valid-after";
constexpr char LABEL_FRESH_UNTIL[] = "consensus-fresh-until";
constexpr char LABEL_VALID_UNTIL[] = "consensus-valid-until";
constexpr char LABEL_SIGNATORIES[] = "consensus-signatories";
constexpr char LABEL_FROM_SHA3_DIGEST[] = "from-sha3-digest";
constexpr char LABEL_TARGET_SHA3_DIGEST[] = "target-sha3-digest";
constexpr char LABEL_FROM_VALID_AFTER[] = "from-valid-after";
constexpr char DOCTYPE_CONSENSUS[] = "consensus";
constexpr char DOCTYPE_CONSENSUS_DIFF[] = "consensus-diff";

// Consensuses are kept in zlib form only; diffs as text and gzipped.
constexpr compress_method_t compress_consensus_with[] = {ZLIB_METHOD};
// Also the row length of latest_consensus and the number of outputs of a compression job: index i
// stands for the same method in all three.
constexpr unsigned kConsensusMethods = std::size(compress_consensus_with);
// The order counts. The diff worker puts the plain text in output 0 and compresses from output 1
// on, so NO_METHOD has to stay first.
constexpr compress_method_t compress_diffs_with[] = {NO_METHOD, GZIP_METHOD};
constexpr unsigned kDiffMethods = std::size(compress_diffs_with);
// The diff job's output array has a size of its own; a method added above without widening it
// would write past its end.
static_assert(kDiffMethods == sizeof(consensus_diff_worker_job_t::out) / sizeof(compressed_result_t));

constexpr int32_t kDefaultCacheMaxNum = 128;
constexpr int32_t kMaxAgeHoursDefault = 8192;
// In hours: 8192 * 3600 is 29,491,200 seconds, which fits an int32_t.
constexpr int32_t kMaxAgeHoursMax = 8192;
constexpr size_t kHexDigestLen = 2 * DIGEST256_LEN;

// Hashes the same fields that cdm_diff_eq compares, 32 digest bytes plus one each for flavour and
// method, so equal keys get equal hashes. The target digest is not part of the key: the table has
// one record per base, flavour and method.
uint32_t cdm_diff_hash(const cdm_diff_t *diff)
{
  uint8_t tmp[DIGEST256_LEN + 2];
  memcpy(tmp, diff->from_sha3, DIGEST256_LEN);
  tmp[DIGEST256_LEN] = uint8_t(diff->flavor);
  tmp[DIGEST256_LEN + 1] = uint8_t(diff->compress_method);
  return uint32_t(siphash24g(tmp, sizeof(tmp)));
}

// Two records with different targets count as equal here, so code that cares where a diff leads
// compares target_sha3 itself, as cdm_diff_ht_set_status and cdm_diff_ht_purge do.
bool cdm_diff_eq(const cdm_diff_t *a, const cdm_diff_t *b)
{
  return a->flavor == b->flavor && a->compress_method == b->compress_method &&
         !memcmp(a->from_sha3, b->from_sha3, DIGEST256_LEN);
}

struct cdm_diff_ht_t : ht_head<cdm_diff_t, &cdm_diff_t::node, cdm_diff_hash, cdm_diff_eq> {};

// One consensus on its way into the store. consdiffmgr_add_consensus fills the inputs, the worker
// function fills `out`, and the reply function stores the outputs and frees the job. An output
// whose body or labels are null was not produced and is skipped when storing.
struct consensus_compress_worker_job_t {
  char *consensus;  // a private copy of the text
  size_t consensus_len;
  consensus_flavor_t flavor;
  // Labels taken from the parsed document. The worker adds digests, flavour and type to a copy and
  // leaves this list as it is.
  config_line_t *labels_in;
  compressed_result_t out[kConsensusMethods];
};

consdiffmgr_hooks_t hooks;

// Read it through cdm_cache_get, which opens the store when this is still null.
consensus_cache_t *cons_diff_cache = nullptr;
// Set when opening failed: the process is on its way out, and nothing is
// tried again meanwhile.
bool cdm_cache_failed = false;
// Indexed by flavour, then by position in compress_consensus_with. A handle does not keep its
// entry alive, so what consensus_cache_entry_handle_get returns has to be checked for null at each
// use.
consensus_cache_entry_handle_t *latest_consensus[N_CONSENSUS_FLAVORS][kConsensusMethods];
// Holds diffs that are stored, being made and failed. Failed ones stay in, so that a rescan does
// not queue the same base again.
cdm_diff_ht_t cdm_diff_ht;
consdiff_cfg_t consdiff_cfg = {kDefaultCacheMaxNum};
// When 0, consdiffmgr_add_consensus compresses and stores before it returns; when 1, it queues the
// work.
int background_compression = 0;
// consdiffmgr_rescan returns at once while this is 0, so whatever changes the store has to go
// through mark_cdm_cache_dirty.
int cdm_cache_dirty = 0;
// Whether the table and the newest-consensus handles have been filled from the store; the first
// rescan after opening does that once.
int cdm_cache_loaded = 0;
mainloop_event_t *consdiffmgr_rescan_ev = nullptr;

int consensus_compression_method_pos(compress_method_t method)
{
  for (unsigned i = 0; i < kConsensusMethods; ++i)
    if (compress_consensus_with[i] == method)
      return int(i);
  return -1;
}

compress_method_t method_of_label(const char *lv_compression)
{
  // No label means plain text: the diff worker writes none on its first output. Callers still have
  // to test for UNKNOWN_METHOD, as the label may name a method that is not known.
  return lv_compression ? compression_method_get_by_name(lv_compression) : NO_METHOD;
}

void hex_of(char out[kHexDigestLen + 1], const uint8_t *digest)
{
  base16_encode(out, kHexDigestLen + 1, digest, DIGEST256_LEN);
}

// 0 when `hex` is the 64 hexadecimal digits of a SHA3-256 digest.
int decode_digest(uint8_t *out, const char *hex)
{
  // Null is allowed, so that callers can pass a label's value straight in without checking that
  // the entry has it. The length is tested first, then the decoder has to yield all 32 bytes,
  // which fails on a character that is not hexadecimal.
  if (!hex || strlen(hex) != kHexDigestLen)
    return -1;
  return base16_decode(out, DIGEST256_LEN, hex, kHexDigestLen) == DIGEST256_LEN ? 0 : -1;
}

// Puts the SHA3-256 digest of the body in front of the list as 64 hexadecimal digits, the form
// that decode_digest reads back.
void cdm_labels_prepend_sha3(config_line_t **labels, const char *key, const char *body,
                             size_t len)
{
  uint8_t digest[DIGEST256_LEN];
  if (crypto_digest256(reinterpret_cast<char *>(digest), body, len, DIGEST_SHA3_256) < 0)
    memset(digest, 0, sizeof(digest));
  char hex[kHexDigestLen + 1];
  hex_of(hex, digest);
  config_line_prepend(labels, key, hex);
}

// The caller frees the list but not the entries in it, on which no reference is taken here.
// Without a store the list is empty, so callers can loop over it without a check of their own.
smartlist_t *find_all(const char *key, const char *value)
{
  smartlist_t *out = smartlist_new();
  if (consensus_cache_t *cache = cdm_cache_get())
    consensus_cache_find_all(out, cache, key, value);
  return out;
}

// Every stored consensus, or diff, of one flavour.
smartlist_t *find_of_flavor(const char *doctype, consensus_flavor_t flavor)
{
  smartlist_t *out = find_all(LABEL_DOCTYPE, doctype);
  consensus_cache_filter_list(out, LABEL_FLAVOR, networkstatus_get_flavor_name(flavor));
  return out;
}

const consensus_cache_entry_t *entry_of_slot(const void **slot)
{
  return static_cast<const consensus_cache_entry_t *>(*slot);
}

// Compares the times as strings. That orders them by time, since the ISO form runs from year to
// second in fields of fixed width: on one day, T09:00:00 sorts before T10:00:00.
int compare_by_valid_after_(const void **a, const void **b)
{
  return strcmp_opt(consensus_cache_entry_get_value(entry_of_slot(a), LABEL_VALID_AFTER),
                    consensus_cache_entry_get_value(entry_of_slot(b), LABEL_VALID_AFTER));
}

// A diff is as stale as the consensus it starts from, not the one it leads to. A diff from 10:00
// to 12:00 counts as 10:00, level with the consensus of 10:00, and so goes before a consensus of
// 11:00 when room is needed.
const char *staleness_key(const consensus_cache_entry_t *ent)
{
  const char *v = consensus_cache_entry_get_value(ent, LABEL_FROM_VALID_AFTER);
  return v ? v : consensus_cache_entry_get_value(ent, LABEL_VALID_AFTER);
}

int compare_by_staleness_(const void **a, const void **b)
{
  return strcmp_opt(staleness_key(entry_of_slot(a)), staleness_key(entry_of_slot(b)));
}

// Sorts by valid-after, oldest first, and returns the newest (or null).
consensus_cache_entry_t *sort_and_find_most_recent(smartlist_t *lst)
{
  // The list stays sorted afterwards, which consdiffmgr_rescan_flavor_ relies on when it pops the
  // newest off the end.
  smartlist_sort(lst, compare_by_valid_after_);
  return smartlist_len(lst) ? static_cast<consensus_cache_entry_t *>(smartlist_get(lst, smartlist_len(lst) - 1))
                            : nullptr;
}

void mark_cdm_cache_dirty(void)
{
  // The flag is set even when there is no event yet; a direct call of consdiffmgr_rescan will then
  // still see it.
  cdm_cache_dirty = 1;
  if (consdiffmgr_rescan_ev)
    mainloop_event_activate(consdiffmgr_rescan_ev);
}

void consdiffmgr_rescan_cb(mainloop_event_t *, void *)
{
  consdiffmgr_rescan();
}

// Consensuses are read only while a diff is made or a request served.
void consdiffmgr_set_cache_flags(void)
{
  smartlist_t *consensuses = find_all(LABEL_DOCTYPE, DOCTYPE_CONSENSUS);
  for (consensus_cache_entry_t *ent : smartlist_range<consensus_cache_entry_t>(consensuses))
    consensus_cache_entry_mark_for_aggressive_release(ent);
  smartlist_free(consensuses);
}

void cdm_cache_init(void)
{
  // Room for twice the configured number: the default of 128 opens the store with 256.
  const int n_entries = consdiff_cfg.cache_max_num * 2;
  zub_require(!cons_diff_cache);
  cons_diff_cache = consensus_cache_open("diff-cache", n_entries);
  if (!cons_diff_cache) {
    log_err(LD_FS, "Error: Couldn't open storage for consensus diffs.");
    cdm_cache_failed = true;
    // Through the loop, so that cleanup runs; before it there is none to ask.
    if (main_loop_has_started())
      zub_shutdown_event_loop_and_exit(1);
    else
      exit(1);  // NOLINT(concurrency-mt-unsafe): start-up is single-threaded
    return;
  }
  // cons_diff_cache is set by now, so the cdm_cache_get call inside find_all returns it and does
  // not come back into this function.
  consdiffmgr_set_cache_flags();
  consdiffmgr_rescan_ev = mainloop_event_postloop_new(consdiffmgr_rescan_cb, nullptr);
  // Has to follow the creation of the event, which it activates; this is what brings about the
  // first rescan of what an earlier run left in the store.
  mark_cdm_cache_dirty();
  cdm_cache_loaded = 0;
}

cdm_diff_t *cdm_diff_new(consensus_flavor_t flav, const uint8_t *from_sha3,
                         const uint8_t *target_sha3, compress_method_t method)
{
  // Zeroed, so the record has no entry handle until cdm_diff_ht_set_status gives it one.
  auto *ent = zub_new_zero<cdm_diff_t>();
  ent->flavor = flav;
  memcpy(ent->from_sha3, from_sha3, DIGEST256_LEN);
  memcpy(ent->target_sha3, target_sha3, DIGEST256_LEN);
  ent->compress_method = method;
  return ent;
}

void cdm_diff_free(cdm_diff_t *diff)
{
  if (!diff)
    return;
  // The record owns its handle, not the stored diff, which stays in the store.
  consensus_cache_entry_handle_free(diff->entry);
  zub_free(diff);
}

// Notes a diff about to be made for every method the table has no record
// of. 1 when some method already had one (made, being made or failed): the
// diff is not queued then.
int cdm_diff_ht_check_and_note_pending(consensus_flavor_t flav, const uint8_t *from_sha3,
                                       const uint8_t *to_sha3)
{
  int result = 0;
  for (compress_method_t method : compress_diffs_with) {
    if (cdm_diff_t *found = cdm_diff_ht_lookup(flav, from_sha3, method)) {
      zub_expect(found->cdm_diff_status != CDM_DIFF_PRESENT);
      result = 1;
      continue;
    }
    cdm_diff_t *ent = cdm_diff_new(flav, from_sha3, to_sha3, method);
    // Noted before the job is queued. A rescan that runs while the worker is still busy finds the
    // record and does not queue the same diff a second time.
    ent->cdm_diff_status = CDM_DIFF_IN_PROGRESS;
    HT_INSERT(&cdm_diff_ht, ent);
  }
  return result;
}

// Records the outcome of a diff; takes `handle`.
void cdm_diff_ht_set_status(consensus_flavor_t flav, const uint8_t *from_sha3,
                            const uint8_t *to_sha3, compress_method_t method,
                            cdm_diff_status_t status, consensus_cache_entry_handle_t *handle)
{
  if (zub_bug_if(!handle && status == CDM_DIFF_PRESENT))
    return;
  // While the store is being scanned there is usually no record yet. One is then made as in
  // progress first, so that the check below holds for scanned diffs as well as for finished jobs.
  cdm_diff_t *ent = cdm_diff_ht_lookup(flav, from_sha3, method);
  if (!ent) {
    ent = cdm_diff_new(flav, from_sha3, to_sha3, method);
    ent->cdm_diff_status = CDM_DIFF_IN_PROGRESS;
    HT_INSERT(&cdm_diff_ht, ent);
  } else if (memcmp(ent->target_sha3, to_sha3, DIGEST256_LEN)) {
    // A newer target took the record over meanwhile.
    consensus_cache_entry_handle_free(handle);
    // The record is left to the job for its own target. The stored diff is not touched here;
    // consdiffmgr_cleanup removes it once its target is not the newest consensus.
    return;
  }
  zub_expect(ent->cdm_diff_status == CDM_DIFF_IN_PROGRESS);
  ent->cdm_diff_status = status;
  // The old handle goes before the new one is put in, and from here on the table owns `handle`,
  // which is null for a failure.
  consensus_cache_entry_handle_free(ent->entry);
  ent->entry = handle;
}

// Drops the records of diffs of this flavour that were made but whose file
// went, or that lead to another consensus than the newest.
void cdm_diff_ht_purge(consensus_flavor_t flav, const uint8_t *target_sha3)
{
  // Records in progress or failed are kept whatever their target, as a running job still reports
  // on the former and the latter keep a failed diff from being queued again.
  for (cdm_diff_t **pos = HT_START(&cdm_diff_ht); pos;) {
    cdm_diff_t *diff = *pos;
    const bool stale =
        diff->flavor == flav && diff->cdm_diff_status == CDM_DIFF_PRESENT &&
        (!diff->entry || !consensus_cache_entry_handle_get(diff->entry) ||
         memcmp(diff->target_sha3, target_sha3, DIGEST256_LEN));
    if (stale) {
      // Unlinks the record and steps on before it is freed, because the links of the table lie
      // inside the record.
      pos = HT_NEXT_RMV(&cdm_diff_ht, pos);
      cdm_diff_free(diff);
    } else {
      pos = HT_NEXT(&cdm_diff_ht, pos);
    }
  }
}

// Records every stored diff of known flavour, method and digests.
void cdm_diff_ht_scan(void)
{
  smartlist_t *diffs = find_all(LABEL_DOCTYPE, DOCTYPE_CONSENSUS_DIFF);
  for (consensus_cache_entry_t *diff : smartlist_range<consensus_cache_entry_t>(diffs)) {
    const char *lv_flavor = consensus_cache_entry_get_value(diff, LABEL_FLAVOR);
    const int flavor = lv_flavor ? networkstatus_parse_flavor_name(lv_flavor) : -1;
    const compress_method_t method =
        method_of_label(consensus_cache_entry_get_value(diff, LABEL_COMPRESSION_TYPE));
    uint8_t from_sha3[DIGEST256_LEN], to_sha3[DIGEST256_LEN];
    if (flavor < 0 || method == UNKNOWN_METHOD ||
        decode_digest(from_sha3, consensus_cache_entry_get_value(diff, LABEL_FROM_SHA3_DIGEST)) <
            0 ||
        decode_digest(to_sha3, consensus_cache_entry_get_value(diff, LABEL_TARGET_SHA3_DIGEST)) <
            0)
      continue;
    // Makes a fresh handle for each diff, which the table then owns and frees.
    cdm_diff_ht_set_status(consensus_flavor_t(flavor), from_sha3, to_sha3, method,
                           CDM_DIFF_PRESENT, consensus_cache_entry_handle_new(diff));
  }
  smartlist_free(diffs);
}

// The newest stored consensus of each flavour, in each form kept.
void consdiffmgr_consensus_load(void)
{
  for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav) {
    smartlist_t *consensuses = find_of_flavor(DOCTYPE_CONSENSUS, consensus_flavor_t(flav));
    const consensus_cache_entry_t *most_recent = sort_and_find_most_recent(consensuses);
    const char *digest = most_recent ? consensus_cache_entry_get_value(
                                           most_recent, LABEL_SHA3_DIGEST_UNCOMPRESSED)
                                     : nullptr;
    if (digest) {
      // The forms of one document share the digest of the uncompressed text, though the digests of
      // their stored bodies differ, so this keeps the newest document in each of its forms.
      consensus_cache_filter_list(consensuses, LABEL_SHA3_DIGEST_UNCOMPRESSED, digest);
      for (consensus_cache_entry_t *ent : smartlist_range<consensus_cache_entry_t>(consensuses)) {
        const char *lv_compression = consensus_cache_entry_get_value(ent, LABEL_COMPRESSION_TYPE);
        // An entry without the label holds the text itself, which is not kept.
        const int pos =
            lv_compression ? consensus_compression_method_pos(method_of_label(lv_compression))
                           : -1;
        if (pos < 0)
          continue;
        // The slot may be filled already: a compression reply can set it before the first rescan
        // gets here.
        consensus_cache_entry_handle_free(latest_consensus[flav][pos]);
        latest_consensus[flav][pos] = consensus_cache_entry_handle_new(ent);
      }
    }
    smartlist_free(consensuses);
  }
}

// Writes each output into the store. The handles of what was stored go to
// handles_out; CDM_DIFF_PRESENT when anything was, else CDM_DIFF_ERROR.
cdm_diff_status_t store_multiple(consensus_cache_entry_handle_t **handles_out, int n,
                                 const compress_method_t *methods,
                                 const compressed_result_t *results, const char *description)
{
  consensus_cache_t *cache = cdm_cache_get();
  if (!cache)
    return CDM_DIFF_ERROR;
  // This can delete stored entries, so it comes before the adding. The outputs themselves are in
  // the job and are not affected.
  consdiffmgr_ensure_space_for_files(n);
  cdm_diff_status_t status = CDM_DIFF_ERROR;
  for (int i = 0; i < n; ++i) {
    const compressed_result_t *r = &results[i];
    const char *methodname = compression_method_get_name(methods[i]);
    // The worker failed to make this output. handles_out[i] is left as it was, so callers have to
    // pass an array of nulls and can then tell what was stored output by output.
    if (!r->body || !r->labels)
      continue;
    log_info(LD_DIRSERV, "Adding %s, compressed with %s", description, methodname);
    consensus_cache_entry_t *ent = consensus_cache_add(cache, r->labels, r->body, r->bodylen);
    if (!ent) {
      static ratelim_t cant_store_ratelim = RATELIM_INIT(5 * 60);
      log_fn_ratelim(&cant_store_ratelim, LOG_WARN, LD_FS,
                     "Unable to store object %s compressed with %s.", description, methodname);
      continue;
    }
    status = CDM_DIFF_PRESENT;
    handles_out[i] = consensus_cache_entry_handle_new(ent);
    // Gives back the reference that came with the new entry. The store keeps the entry, and the
    // handle finds it again for as long as it exists.
    consensus_cache_entry_decref(ent);
  }
  return status;
}

// Compresses the body with each method; each output's labels are a copy of
// `labels_in` with the digest of the stored body and the method in front.
// -1 as soon as one compression fails.
int compress_multiple(compressed_result_t *results_out, int n, const compress_method_t *methods,
                      const char *input, size_t len, const config_line_t *labels_in)
{
  for (int i = 0; i < n; ++i) {
    char *message = nullptr;
    size_t sz = 0;
    // Outputs filled before the failure stay in results_out, where the job's free function finds
    // them; the rest remain zeroed.
    if (zub_compress(&message, &sz, input, len, methods[i]) < 0)
      return -1;
    compressed_result_t *r = &results_out[i];
    r->body = reinterpret_cast<uint8_t *>(message);
    r->bodylen = sz;
    // Each output needs its own copy, as each puts a different digest and method in front.
    r->labels = config_lines_dup(labels_in);
    // Taken over the compressed bytes, which is what consdiffmgr_validate later reads from the
    // store and checks.
    cdm_labels_prepend_sha3(&r->labels, LABEL_SHA3_DIGEST, message, sz);
    config_line_prepend(&r->labels, LABEL_COMPRESSION_TYPE,
                        compression_method_get_name(methods[i]));
  }
  return 0;
}

// Copes with outputs that were not filled, since jobs start zeroed. The array itself belongs to
// the job and is not freed here.
void compressed_results_free(compressed_result_t *results, unsigned n)
{
  for (unsigned i = 0; i < n; ++i) {
    config_free_lines(results[i].labels);
    zub_free(results[i].body);
  }
}

void consensus_compress_worker_job_free(consensus_compress_worker_job_t *job)
{
  if (!job)
    return;
  zub_free(job->consensus);
  config_free_lines(job->labels_in);
  compressed_results_free(job->out, kConsensusMethods);
  zub_free(job);
}

workqueue_reply_t consensus_compress_worker_threadfn(void *, void *arg)
{
  auto *job = static_cast<consensus_compress_worker_job_t *>(arg);
  const char *consensus = job->consensus;
  const size_t len = job->consensus_len;
  config_line_t *labels = config_lines_dup(job->labels_in);
  // An entry carries the digest of the whole text, which identifies the consensus as the target of
  // a diff, and the digest of its signed part, which identifies it as a base.
  cdm_labels_prepend_sha3(&labels, LABEL_SHA3_DIGEST_UNCOMPRESSED, consensus, len);
  {
    uint8_t as_signed[DIGEST256_LEN];
    // Takes the text without a length, which is why the job's copy includes the terminating zero.
    if (router_get_networkstatus_v3_sha3_as_signed(as_signed, consensus) < 0)
      memset(as_signed, 0, sizeof(as_signed));
    char hex[kHexDigestLen + 1];
    hex_of(hex, as_signed);
    config_line_prepend(&labels, LABEL_SHA3_DIGEST_AS_SIGNED, hex);
  }
  config_line_prepend(&labels, LABEL_FLAVOR, networkstatus_get_flavor_name(job->flavor));
  config_line_prepend(&labels, LABEL_DOCTYPE, DOCTYPE_CONSENSUS);
  (void)compress_multiple(job->out, int(kConsensusMethods), compress_consensus_with, consensus,
                          len, labels);
  config_free_lines(labels);
  return WQ_RPL_REPLY;
}

void consensus_compress_worker_replyfn(void *arg)
{
  auto *job = static_cast<consensus_compress_worker_job_t *>(arg);
  consensus_cache_entry_handle_t *handles[kConsensusMethods] = {};
  (void)store_multiple(handles, int(kConsensusMethods), compress_consensus_with, job->out,
                       "consensus");
  // The rescan is left to the event and so runs after this function has put the new handles in
  // place.
  mark_cdm_cache_dirty();
  for (unsigned i = 0; i < kConsensusMethods; ++i) {
    if (!handles[i])
      continue;
    // Two workers may finish out of order: an older consensus compressed
    // last must not displace the newest.
    const consensus_cache_entry_t *held =
        latest_consensus[job->flavor][i]
            ? consensus_cache_entry_handle_get(latest_consensus[job->flavor][i])
            : nullptr;
    // With 12:00 held and 11:00 just finished, the comparison is below zero and the handle to
    // 11:00 is dropped. Its entry stays in the store, where the rescan can use it as a base. An
    // equal time, or a held entry that is gone, lets the new one in.
    const consensus_cache_entry_t *fresh = consensus_cache_entry_handle_get(handles[i]);
    if (held && fresh &&
        strcmp_opt(consensus_cache_entry_get_value(fresh, LABEL_VALID_AFTER),
                   consensus_cache_entry_get_value(held, LABEL_VALID_AFTER)) < 0) {
      consensus_cache_entry_handle_free(handles[i]);
      continue;
    }
    consensus_cache_entry_handle_free(latest_consensus[job->flavor][i]);
    // Ownership of the handle moves to the table of newest consensuses, so it must not be freed
    // with the job.
    latest_consensus[job->flavor][i] = handles[i];
  }
  consensus_compress_worker_job_free(job);
}

char *dup_value(const consensus_cache_entry_t *ent, const char *key)
{
  const char *v = consensus_cache_entry_get_value(ent, key);
  return v ? zub_strdup(v) : nullptr;
}

// The body is left alone: it is not a copy but belongs to the entry that the job holds a reference
// to.
void diff_side_clear(consensus_diff_side_t *side)
{
  zub_free(side->compression);
  zub_free(side->flavor);
  zub_free(side->valid_after);
  zub_free(side->digest);
  zub_free(side->fresh_until);
  zub_free(side->valid_until);
  zub_free(side->signatories);
}

// Also used for a job that was only partly filled when queueing failed; the fields not reached are
// still null from the zeroed allocation.
void consensus_diff_worker_job_free(consensus_diff_worker_job_t *job)
{
  if (!job)
    return;
  compressed_results_free(job->out, kDiffMethods);
  diff_side_clear(&job->from);
  diff_side_clear(&job->to);
  // With the references gone, the bodies that `from` and `to` pointed to may go too, so this comes
  // when nothing reads them any more.
  consensus_cache_entry_decref(job->diff_from);
  consensus_cache_entry_decref(job->diff_to);
  zub_free(job);
}

// Reads what the worker needs of an entry, on the main thread, while the
// job holds its reference: -1 when the body cannot be read.
int diff_side_fill(consensus_diff_side_t *side, consensus_cache_entry_t *ent, bool target)
{
  if (consensus_cache_entry_get_body(ent, &side->body, &side->bodylen) < 0)
    return -1;
  // Labels are copied as strings, so that the worker thread does not have to read them from the
  // entry.
  side->compression = dup_value(ent, LABEL_COMPRESSION_TYPE);
  side->flavor = dup_value(ent, LABEL_FLAVOR);
  side->valid_after = dup_value(ent, LABEL_VALID_AFTER);
  if (!target) {
    // A base goes by its as-signed digest and a target by the digest of its full text.
    // consdiffmgr_rescan_flavor_ and consensus_diff_worker_replyfn use the same pair; were one of
    // them to differ, the outcome would not find the record noted for it.
    side->digest = dup_value(ent, LABEL_SHA3_DIGEST_AS_SIGNED);
    return 0;
  }
  side->digest = dup_value(ent, LABEL_SHA3_DIGEST_UNCOMPRESSED);
  side->fresh_until = dup_value(ent, LABEL_FRESH_UNTIL);
  side->valid_until = dup_value(ent, LABEL_VALID_UNTIL);
  side->signatories = dup_value(ent, LABEL_SIGNATORIES);
  return 0;
}

int consensus_diff_queue_diff_work(consensus_cache_entry_t *diff_from,
                                   consensus_cache_entry_t *diff_to)
{
  zub_require(in_main_thread());
  auto *job = zub_new_zero<consensus_diff_worker_job_t>();
  // The references are taken before the bodies are read and kept until the job is freed, so that
  // both bodies stay readable while the worker runs, even if a cleanup marks the entries for
  // removal meanwhile.
  consensus_cache_entry_incref(diff_from);
  job->diff_from = diff_from;
  consensus_cache_entry_incref(diff_to);
  job->diff_to = diff_to;
  if (diff_side_fill(&job->from, diff_from, false) < 0 ||
      diff_side_fill(&job->to, diff_to, true) < 0 ||
      !hooks.cpuworker_queue_work(WQ_PRI_LOW, consensus_diff_worker_threadfn,
                                  consensus_diff_worker_replyfn, job)) {
    // Covers an unreadable body and a full queue alike: the references and copied labels go with
    // the job.
    consensus_diff_worker_job_free(job);
    return -1;
  }
  return 0;
}

int uncompress_or_copy(char **out, size_t *outlen, const consensus_diff_side_t *side)
{
  const compress_method_t method = method_of_label(side->compression);
  if (method == UNKNOWN_METHOD)
    return -1;
  return zub_uncompress(out, outlen, reinterpret_cast<const char *>(side->body), side->bodylen,
                        method, 1, LOG_WARN);
}

void consdiffmgr_rescan_flavor_(consensus_flavor_t flavor)
{
  const char *flavname = networkstatus_get_flavor_name(flavor);
  smartlist_t *matches = find_of_flavor(DOCTYPE_CONSENSUS, flavor);
  // Diffs are made from the zlib form, so each consensus appears once in the list, whatever other
  // forms the store may hold.
  consensus_cache_filter_list(matches, LABEL_COMPRESSION_TYPE,
                              compression_method_get_name(ZLIB_METHOD));
  // These are declared ahead of the first goto, since C++ does not allow a jump past an
  // initialised variable. The code at `done` frees all three lists on each way out, and `diffs`
  // may still be null there.
  smartlist_t *diffs = nullptr;
  smartlist_t *todo = smartlist_new();
  consensus_cache_entry_t *most_recent = sort_and_find_most_recent(matches);
  const char *most_recent_valid_after = nullptr;
  uint8_t most_recent_sha3[DIGEST256_LEN];
  // Valid-after times of the bases that already have a stored diff to the newest consensus, in
  // whatever compression.
  std::set<std::string> have_diff_from;
  int n_older = 0;

  if (!most_recent) {
    log_info(LD_DIRSERV, "No 'most recent' %s consensus found; not making diffs", flavname);
    goto done;
  }
  // Takes the newest off the end, so that `matches` now holds just the older ones, the possible
  // bases.
  smartlist_pop_last(matches);
  most_recent_valid_after = consensus_cache_entry_get_value(most_recent, LABEL_VALID_AFTER);
  if (zub_bug_if(!most_recent_valid_after) ||
      zub_bug_if(decode_digest(most_recent_sha3, consensus_cache_entry_get_value(
                                                     most_recent,
                                                     LABEL_SHA3_DIGEST_UNCOMPRESSED)) < 0))
    goto done;

  diffs = find_of_flavor(DOCTYPE_CONSENSUS_DIFF, flavor);
  // The valid-after label of a diff is that of its target, so this leaves the diffs that lead to
  // the newest consensus.
  consensus_cache_filter_list(diffs, LABEL_VALID_AFTER, most_recent_valid_after);
  for (consensus_cache_entry_t *diff : smartlist_range<consensus_cache_entry_t>(diffs)) {
    const char *va = consensus_cache_entry_get_value(diff, LABEL_FROM_VALID_AFTER);
    if (zub_bug_if(!va))
      continue;
    have_diff_from.insert(va);
  }

  n_older = smartlist_len(matches);
  // Walks from the most recent of the older ones to the oldest, so their diffs are queued in that
  // order. With consensuses of 10:00, 11:00 and 12:00 and a stored diff from 10:00 to 12:00, 11:00
  // alone goes on the list, and the log says 1/2 with 1 to do.
  for (int i = n_older - 1; i >= 0; --i) {
    auto *c = static_cast<consensus_cache_entry_t *>(smartlist_get(matches, i));
    const char *va = consensus_cache_entry_get_value(c, LABEL_VALID_AFTER);
    if (va && have_diff_from.count(va))
      continue;
    smartlist_add(todo, c);
    consensus_cache_entry_mark_for_aggressive_release(c);
  }
  log_info(LD_DIRSERV,
           "The most recent %s consensus is valid-after %s. We have diffs to this consensus for "
           "%d/%d older %s consensuses. Generating diffs for the other %d.",
           flavname, most_recent_valid_after, n_older - smartlist_len(todo), n_older, flavname,
           smartlist_len(todo));

  // Comes before the queueing: a finished record for an older target would otherwise still hold
  // the key, and the base would be passed over.
  cdm_diff_ht_purge(flavor, most_recent_sha3);

  for (consensus_cache_entry_t *c : smartlist_range<consensus_cache_entry_t>(todo)) {
    uint8_t this_sha3[DIGEST256_LEN];
    // Without this digest the diff could not be recorded or looked up, so the base is skipped.
    if (decode_digest(this_sha3, consensus_cache_entry_get_value(c, LABEL_SHA3_DIGEST_AS_SIGNED)) <
        0)
      continue;
    // Some bases on the list have no stored diff because theirs is being made or has failed; the
    // table knows them and they are not queued again.
    if (cdm_diff_ht_check_and_note_pending(flavor, this_sha3, most_recent_sha3))
      continue;
    (void)consensus_diff_queue_diff_work(c, most_recent);
  }

done:
  smartlist_free(matches);
  smartlist_free(diffs);
  smartlist_free(todo);
}

}  // namespace

consdiffmgr_hooks_t *consdiffmgr_hooks(void)
{
  return &hooks;
}

void consdiffmgr_hooks_reset(void)
{
  hooks = consdiffmgr_hooks_t{};
}

consensus_cache_t *cdm_cache_get(void)
{
  // After a failed open this returns null without another try until consdiffmgr_free_all clears
  // the flag, so callers have to check.
  if (!cons_diff_cache && !cdm_cache_failed)
    cdm_cache_init();
  return cons_diff_cache;
}

// The result is in seconds. The option is in seconds too and is capped at 29,491,200; when it is
// 0, the network parameter applies, which counts hours and is multiplied by 3600.
int32_t get_max_age_to_cache(void)
{
  const int32_t option = get_options()->MaxConsensusAgeForDiffs;
  if (option)
    return std::min(option, kMaxAgeHoursMax * 3600);
  return 3600 * hooks.consensus_param("max-consensus-age-to-cache-for-diff", kMaxAgeHoursDefault,
                                      0, kMaxAgeHoursMax);
}

// The record belongs to the table, and a purge in a later rescan may free it, so it is not to be
// kept. Null when nothing is known of the diff.
cdm_diff_t *cdm_diff_ht_lookup(consensus_flavor_t flavor, const uint8_t *from_sha3,
                               compress_method_t method)
{
  cdm_diff_t search;
  // Only the three key fields matter to hash and comparison; the key lives on the stack and is not
  // inserted.
  memset(&search, 0, sizeof(search));
  search.flavor = flavor;
  search.compress_method = method;
  memcpy(search.from_sha3, from_sha3, DIGEST256_LEN);
  return HT_FIND(&cdm_diff_ht, &search);
}

int cdm_diff_ht_size(void)
{
  return int(HT_SIZE(&cdm_diff_ht));
}

// Makes room for n more files, trying the cheapest means first: entries already marked, then a
// cleanup, then the stalest entries whether or not they are still of use. Returns -1 only when
// there is no store.
int consdiffmgr_ensure_space_for_files(int n)
{
  consensus_cache_t *cache = cdm_cache_get();
  if (!cache)
    return -1;
  if (consensus_cache_get_n_filenames_available(cache) >= n)
    return 0;
  consensus_cache_delete_pending(cache, 0);
  if (consensus_cache_get_n_filenames_available(cache) >= n)
    return 0;
  consdiffmgr_cleanup();
  consensus_cache_delete_pending(cache, 1);
  // Counted again after the cleanup. For n = 2 with one name free, a single entry has to go.
  const int n_to_remove = n - consensus_cache_get_n_filenames_available(cache);
  if (n_to_remove <= 0)
    return 0;

  smartlist_t *objects = find_all(nullptr, nullptr);
  // Puts the stalest first, so that what is given up is the oldest consensuses and the diffs that
  // start from them.
  smartlist_sort(objects, compare_by_staleness_);
  int n_marked = 0;
  for (consensus_cache_entry_t *ent : smartlist_range<consensus_cache_entry_t>(objects)) {
    if (n_marked >= n_to_remove)
      break;
    consensus_cache_entry_mark_for_removal(ent);
    ++n_marked;
  }
  smartlist_free(objects);
  // Marking alone frees no names; the deletion has to happen before the caller adds its files.
  consensus_cache_delete_pending(cache, 1);
  if (!consensus_cache_may_overallocate(cache))
    zub_expect(n_marked >= n_to_remove);
  return 0;
}

void consdiffmgr_configure(const consdiff_cfg_t *cfg)
{
  // A null cfg keeps the current settings. They have to be set before the store is opened, as
  // cache_max_num is read only then.
  if (cfg)
    consdiff_cfg = *cfg;
  (void)cdm_cache_get();
}

// Returns 1 when an entry's digest label is malformed or does not match its body, and 0 otherwise,
// also when there is no store. Bad entries are only marked here; a later deletion pass removes
// them. An entry without the label, or whose body cannot be read, is passed over.
int consdiffmgr_validate(void)
{
  if (!cdm_cache_get())
    return 0;
  smartlist_t *objects = find_all(nullptr, nullptr);
  int problems = 0;
  for (consensus_cache_entry_t *ent : smartlist_range<consensus_cache_entry_t>(objects)) {
    const char *lv = consensus_cache_entry_get_value(ent, LABEL_SHA3_DIGEST);
    if (!lv)
      continue;
    uint8_t want[DIGEST256_LEN];
    if (decode_digest(want, lv) < 0) {
      problems = 1;
      consensus_cache_entry_mark_for_removal(ent);
      continue;
    }
    // Held while read, so that the mapping goes as the entry's flags say.
    consensus_cache_entry_incref(ent);
    const uint8_t *body = nullptr;
    size_t bodylen = 0;
    if (consensus_cache_entry_get_body(ent, &body, &bodylen) == 0) {
      uint8_t got[DIGEST256_LEN];
      // Hashes the body as stored, compressed or not, since that is what this label was computed
      // from.
      if (crypto_digest256(reinterpret_cast<char *>(got), reinterpret_cast<const char *>(body),
                           bodylen, DIGEST_SHA3_256) < 0 ||
          memcmp(got, want, DIGEST256_LEN)) {
        problems = 1;
        consensus_cache_entry_mark_for_removal(ent);
      }
    }
    consensus_cache_entry_decref(ent);
  }
  smartlist_free(objects);
  return problems;
}

void consdiffmgr_enable_background_compression(void)
{
  background_compression = 1;
}

// Returns 0 once the consensus is compressed inline or queued, and -1 when it was not taken, which
// includes one that is too old or already stored. Neither the text nor the parsed form is kept, so
// the caller may free both afterwards.
int consdiffmgr_add_consensus(const char *consensus, const networkstatus_t *as_parsed)
{
  if (zub_bug_if(!consensus) || zub_bug_if(!as_parsed) ||
      zub_bug_if(as_parsed->type != NS_TYPE_CONSENSUS))
    return -1;
  const consensus_flavor_t flavor = as_parsed->flavor;
  const time_t valid_after = as_parsed->valid_after;
  // The same limit as in consdiffmgr_cleanup, so a consensus let in here is not removed for its
  // age straight away. One exactly at the limit is still taken.
  if (valid_after < approx_time() - get_max_age_to_cache()) {
    log_info(LD_DIRSERV, "We don't care about this consensus document; it's too old.");
    return -1;
  }
  if (!cdm_cache_get())
    return -1;

  char va[ISO_TIME_LEN + 1], fu[ISO_TIME_LEN + 1], vu[ISO_TIME_LEN + 1];
  format_iso_time_nospace(va, valid_after);
  format_iso_time_nospace(fu, as_parsed->fresh_until);
  format_iso_time_nospace(vu, as_parsed->valid_until);
  {
    smartlist_t *copies = find_of_flavor(DOCTYPE_CONSENSUS, flavor);
    // Flavour and valid-after together identify a consensus here; the text is not compared.
    consensus_cache_filter_list(copies, LABEL_VALID_AFTER, va);
    const bool have = smartlist_len(copies) > 0;
    smartlist_free(copies);
    if (have) {
      log_info(LD_DIRSERV, "We already have a copy of that consensus");
      return -1;
    }
  }

  auto *job = zub_new_zero<consensus_compress_worker_job_t>();
  job->consensus_len = strlen(consensus);
  // The job may outlive the caller's buffer when it is queued, hence the copy, with the
  // terminating zero included.
  job->consensus = static_cast<char *>(zub_memdup(consensus, job->consensus_len + 1));
  job->flavor = flavor;
  config_line_append(&job->labels_in, LABEL_VALID_AFTER, va);
  config_line_append(&job->labels_in, LABEL_FRESH_UNTIL, fu);
  config_line_append(&job->labels_in, LABEL_VALID_UNTIL, vu);
  if (as_parsed->voters) {
    smartlist_t *signers = smartlist_new();
    for (const networkstatus_voter_info_t *vi :
         smartlist_range<const networkstatus_voter_info_t>(as_parsed->voters)) {
      // Lists only the voters that signed, not those merely named in the document.
      if (!vi->sigs || smartlist_len(vi->sigs) == 0)
        continue;
      char hex[2 * DIGEST_LEN + 1];
      base16_encode(hex, sizeof(hex), vi->identity_digest, DIGEST_LEN);
      smartlist_add_strdup(signers, hex);
    }
    char *joined = smartlist_join_strings(signers, ",", 0, nullptr);
    // The identities are joined by commas, each as 40 hexadecimal digits, and
    // consensus_cache_entry_get_voter_id_digests splits them again. Diffs take the label over from
    // their target.
    config_line_prepend(&job->labels_in, LABEL_SIGNATORIES, joined);
    zub_free(joined);
    SMARTLIST_FOREACH(signers, char *, s, zub_free(s));
    smartlist_free(signers);
  }

  if (background_compression) {
    if (!hooks.cpuworker_queue_work(WQ_PRI_LOW, consensus_compress_worker_threadfn,
                                    consensus_compress_worker_replyfn, job)) {
      // The queue refused the job, so the reply function will not run and the job has to be freed
      // here.
      consensus_compress_worker_job_free(job);
      return -1;
    }
    return 0;
  }
  (void)consensus_compress_worker_threadfn(nullptr, job);
  // Runs both halves of the job in turn on this thread. The reply function frees the job, so it
  // must not be used afterwards.
  consensus_compress_worker_replyfn(job);
  return 0;
}

consdiff_status_t consdiffmgr_find_consensus(consensus_cache_entry_t **entry_out,
                                             consensus_flavor_t flavor, compress_method_t method)
{
  zub_require(entry_out);
  zub_require(int(flavor) >= 0 && int(flavor) < N_CONSENSUS_FLAVORS);
  // Consensuses are kept in the methods of compress_consensus_with alone, so a request for
  // GZIP_METHOD, for one, ends here as not found.
  const int pos = consensus_compression_method_pos(method);
  if (pos < 0)
    return CONSDIFF_NOT_FOUND;
  consensus_cache_entry_handle_t *handle = latest_consensus[flavor][pos];
  // The entry may have been removed since the handle was made, in which case there is nothing to
  // serve. No reference is taken on the entry handed out, and entry_out is set only on success.
  consensus_cache_entry_t *ent = handle ? consensus_cache_entry_handle_get(handle) : nullptr;
  if (!ent)
    return CONSDIFF_NOT_FOUND;
  *entry_out = ent;
  return CONSDIFF_AVAILABLE;
}

consdiff_status_t consdiffmgr_find_diff_from(consensus_cache_entry_t **entry_out,
                                             consensus_flavor_t flavor,
                                             digest_algorithm_t digest_type,
                                             const uint8_t *digest, size_t digestlen,
                                             compress_method_t method)
{
  if (zub_bug_if(digest_type != DIGEST_SHA3_256) || zub_bug_if(digestlen != DIGEST256_LEN))
    return CONSDIFF_NOT_FOUND;
  // `digest` is the as-signed digest of the consensus the diff starts from, the key under which
  // the rescan noted it.
  const cdm_diff_t *ent = cdm_diff_ht_lookup(flavor, digest, method);
  if (!ent || ent->cdm_diff_status == CDM_DIFF_ERROR)
    return CONSDIFF_NOT_FOUND;
  // Told apart from not found, so that the caller can know that the diff is on its way.
  if (ent->cdm_diff_status == CDM_DIFF_IN_PROGRESS)
    return CONSDIFF_IN_PROGRESS;
  consensus_cache_entry_t *found = ent->entry ? consensus_cache_entry_handle_get(ent->entry)
                                              : nullptr;
  // The table can still say present after the file has gone; the next rescan purges such a record.
  if (!found)
    return CONSDIFF_NOT_FOUND;
  *entry_out = found;
  return CONSDIFF_AVAILABLE;
}

// Marks three kinds of entries for removal: those past the age limit, diffs that do not lead to
// the newest consensus of their flavour, and older consensuses that are not in zlib form. Returns
// how often it marked one, so an entry that meets two of the rules counts twice.
int consdiffmgr_cleanup(void)
{
  consensus_cache_t *cache = cdm_cache_get();
  if (!cache)
    return 0;
  log_debug(LD_DIRSERV, "Looking for consdiffmgr entries to remove");
  const time_t valid_after_cutoff = approx_time() - get_max_age_to_cache();
  int n_to_delete = 0;

  smartlist_t *objects = find_all(nullptr, nullptr);
  for (consensus_cache_entry_t *ent : smartlist_range<consensus_cache_entry_t>(objects)) {
    const char *lv_valid_after = consensus_cache_entry_get_value(ent, LABEL_VALID_AFTER);
    if (!lv_valid_after) {
      log_debug(LD_DIRSERV, "Ignoring entry because it had no %s label", LABEL_VALID_AFTER);
      continue;
    }
    time_t valid_after = 0;
    if (parse_iso_time_nospace(lv_valid_after, &valid_after) < 0) {
      log_debug(LD_DIRSERV, "Ignoring entry because its %s value (%s) was unparseable",
                LABEL_VALID_AFTER, escaped(lv_valid_after));
      continue;
    }
    // For a diff this is the time of its target, so a diff ages with the consensus it leads to.
    // Entries with a missing or unreadable time are left alone.
    if (valid_after < valid_after_cutoff) {
      log_debug(LD_DIRSERV, "Deleting entry because its %s value (%s) was too old",
                LABEL_VALID_AFTER, lv_valid_after);
      consensus_cache_entry_mark_for_removal(ent);
      ++n_to_delete;
    }
  }
  smartlist_free(objects);

  for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav) {
    smartlist_t *consensuses = find_of_flavor(DOCTYPE_CONSENSUS, consensus_flavor_t(flav));
    const consensus_cache_entry_t *most_recent = sort_and_find_most_recent(consensuses);
    const char *most_recent_sha3 =
        most_recent
            ? consensus_cache_entry_get_value(most_recent, LABEL_SHA3_DIGEST_UNCOMPRESSED)
            : nullptr;
    if (most_recent && !zub_bug_if(!most_recent_sha3)) {
      // Diffs to anything but the newest are of no use.
      smartlist_t *diffs = find_of_flavor(DOCTYPE_CONSENSUS_DIFF, consensus_flavor_t(flav));
      for (consensus_cache_entry_t *diff : smartlist_range<consensus_cache_entry_t>(diffs)) {
        const char *target = consensus_cache_entry_get_value(diff, LABEL_TARGET_SHA3_DIGEST);
        if (target && strcmp(target, most_recent_sha3)) {
          consensus_cache_entry_mark_for_removal(diff);
          ++n_to_delete;
        }
      }
      smartlist_free(diffs);
      // Older consensuses stay only as bases for diffs, in zlib form.
      for (consensus_cache_entry_t *c : smartlist_range<consensus_cache_entry_t>(consensuses)) {
        const char *digest = consensus_cache_entry_get_value(c, LABEL_SHA3_DIGEST_UNCOMPRESSED);
        // Keeps the newest consensus in whatever form it is stored, since its forms all carry this
        // digest.
        if (zub_bug_if(!digest) || !strcmp(digest, most_recent_sha3))
          continue;
        const char *lv_compression = consensus_cache_entry_get_value(c, LABEL_COMPRESSION_TYPE);
        if (lv_compression && !strcmp(lv_compression, compression_method_get_name(ZLIB_METHOD)))
          continue;
        consensus_cache_entry_mark_for_removal(c);
        ++n_to_delete;
      }
    }
    smartlist_free(consensuses);
  }
  consensus_cache_delete_pending(cache, 0);
  return n_to_delete;
}

void consdiffmgr_rescan(void)
{
  if (!cdm_cache_dirty)
    return;
  if (!cdm_cache_get()) {
    // There is nothing to scan without a store, and clearing the flag keeps later calls from
    // trying.
    cdm_cache_dirty = 0;
    return;
  }
  // Makes room for new diffs, and leaves older consensuses without theirs.
  consdiffmgr_cleanup();
  // Has to come before the flavours are gone through: without the records of stored diffs, the
  // table would know only what this process made itself.
  if (!cdm_cache_loaded) {
    cdm_diff_ht_scan();
    consdiffmgr_consensus_load();
    cdm_cache_loaded = 1;
  }
  for (int flav = 0; flav < N_CONSENSUS_FLAVORS; ++flav)
    consdiffmgr_rescan_flavor_(consensus_flavor_t(flav));
  // Cleared at the end, which also covers a mark set by cdm_cache_get when it opens the store
  // during this call.
  cdm_cache_dirty = 0;
}

workqueue_reply_t consensus_diff_worker_threadfn(void *, void *arg)
{
  auto *job = static_cast<consensus_diff_worker_job_t *>(arg);
  const consensus_diff_side_t *from = &job->from;
  const consensus_diff_side_t *to = &job->to;
  // Each early return leaves the outputs empty. The reply function still runs, stores nothing and
  // records the diff as failed.
  if (!from->digest)
    return WQ_RPL_REPLY;
  if (zub_bug_if(!from->body) || zub_bug_if(!to->body) || zub_bug_if(!from->valid_after) ||
      zub_bug_if(!to->valid_after) || zub_bug_if(!from->flavor) || zub_bug_if(!to->flavor) ||
      zub_bug_if(strcmp(from->flavor, to->flavor)))
    return WQ_RPL_REPLY;

  char *consensus_diff = nullptr;
  {
    char *from_text = nullptr, *to_text = nullptr;
    size_t from_len = 0, to_len = 0;
    // Both texts have to be unpacked for the diff. If the second fails, the first is still freed
    // below, and consensus_diff stays null.
    if (uncompress_or_copy(&from_text, &from_len, from) == 0 &&
        uncompress_or_copy(&to_text, &to_len, to) == 0)
      consensus_diff = consensus_diff_generate(from_text, to_text);
    zub_free(from_text);
    zub_free(to_text);
  }
  if (!consensus_diff)
    return WQ_RPL_REPLY;
  const size_t difflen = strlen(consensus_diff);

  // Labels that all forms of the diff share. Base and target times both go in: the rescan uses
  // them to tell which bases already have a diff to the newest consensus.
  config_line_t *common = nullptr;
  cdm_labels_prepend_sha3(&common, LABEL_SHA3_DIGEST_UNCOMPRESSED, consensus_diff, difflen);
  config_line_prepend(&common, LABEL_FROM_VALID_AFTER, from->valid_after);
  // The diff takes the valid-after time of its target; the time of its base has a label of its
  // own.
  config_line_prepend(&common, LABEL_VALID_AFTER, to->valid_after);
  config_line_prepend(&common, LABEL_FLAVOR, from->flavor);
  config_line_prepend(&common, LABEL_FROM_SHA3_DIGEST, from->digest);
  config_line_prepend(&common, LABEL_TARGET_SHA3_DIGEST, to->digest ? to->digest : "");
  config_line_prepend(&common, LABEL_DOCTYPE, DOCTYPE_CONSENSUS_DIFF);
  if (to->signatories)
    config_line_append(&common, LABEL_SIGNATORIES, to->signatories);
  if (to->fresh_until)
    config_line_append(&common, LABEL_FRESH_UNTIL, to->fresh_until);
  if (to->valid_until)
    config_line_append(&common, LABEL_VALID_UNTIL, to->valid_until);

  // The first output is the text itself.
  job->out[0].body = reinterpret_cast<uint8_t *>(consensus_diff);
  // The job now owns the text, so it is not freed here; compress_multiple below still reads it.
  job->out[0].bodylen = difflen;
  job->out[0].labels = config_lines_dup(common);
  // No compression label is added for the plain text, and method_of_label reads its absence as
  // NO_METHOD. If the gzip step below fails, this output can still be stored on its own.
  cdm_labels_prepend_sha3(&job->out[0].labels, LABEL_SHA3_DIGEST, consensus_diff, difflen);
  (void)compress_multiple(job->out + 1, int(kDiffMethods) - 1, compress_diffs_with + 1,
                          consensus_diff, difflen, common);
  config_free_lines(common);
  return WQ_RPL_REPLY;
}

void consensus_diff_worker_replyfn(void *arg)
{
  zub_require(in_main_thread());
  auto *job = static_cast<consensus_diff_worker_job_t *>(arg);
  // Read again from the entries, which the job still holds, and not from the copies made for the
  // worker. The digests are the pair under which the rescan noted the diff.
  const char *lv_from_digest =
      consensus_cache_entry_get_value(job->diff_from, LABEL_SHA3_DIGEST_AS_SIGNED);
  const char *lv_to_digest =
      consensus_cache_entry_get_value(job->diff_to, LABEL_SHA3_DIGEST_UNCOMPRESSED);
  const char *lv_flavor = consensus_cache_entry_get_value(job->diff_to, LABEL_FLAVOR);
  if (zub_bug_if(!lv_from_digest))
    lv_from_digest = "???";
  if (zub_bug_if(!lv_to_digest))
    lv_to_digest = "???";
  int flavor = -1;
  if (!zub_bug_if(!lv_flavor))
    flavor = networkstatus_parse_flavor_name(lv_flavor);
  uint8_t from_sha3[DIGEST256_LEN], to_sha3[DIGEST256_LEN];
  const bool record = flavor >= 0 && decode_digest(from_sha3, lv_from_digest) == 0 &&
                      decode_digest(to_sha3, lv_to_digest) == 0;

  // Starts as nulls, since store_multiple fills only the places of outputs it stored.
  consensus_cache_entry_handle_t *handles[kDiffMethods] = {};
  const std::string description =
      std::string("consensus diff from ") + lv_from_digest + " to " + lv_to_digest;
  cdm_diff_status_t status =
      store_multiple(handles, int(kDiffMethods), compress_diffs_with, job->out,
                     description.c_str());
  if (status != CDM_DIFF_PRESENT) {
    // Recorded as failed, so that the same diff is not tried again.
    log_warn(LD_DIRSERV, "Worker was unable to compute consensus diff from %s to %s",
             lv_from_digest, lv_to_digest);
    status = CDM_DIFF_ERROR;
  }
  // The outcome is kept for each method by itself. If the text was stored but the gzipped form was
  // not, the first record becomes present and the second failed. A handle that is not passed to
  // the table is freed here.
  for (unsigned i = 0; i < kDiffMethods; ++i) {
    if (record)
      cdm_diff_ht_set_status(consensus_flavor_t(flavor), from_sha3, to_sha3,
                             compress_diffs_with[i], handles[i] ? status : CDM_DIFF_ERROR,
                             handles[i]);
    else
      consensus_cache_entry_handle_free(handles[i]);
  }
  // Ends the references to both consensuses, so the label strings read from them above must not be
  // used after this.
  consensus_diff_worker_job_free(job);
}

int consdiffmgr_register_with_sandbox(sandbox_cfg_t **cfg)
{
  consensus_cache_t *cache = cdm_cache_get();
  return cache ? consensus_cache_register_with_sandbox(cache, cfg) : -1;
}

void consdiffmgr_free_all(void)
{
  // The handles, here and in the table's records, are freed before the store that their entries
  // belong to.
  for (auto &per_flavor : latest_consensus)
    for (consensus_cache_entry_handle_t *&handle : per_flavor)
      consensus_cache_entry_handle_free(handle);
  for (cdm_diff_t **pos = HT_START(&cdm_diff_ht); pos;) {
    cdm_diff_t *diff = *pos;
    pos = HT_NEXT_RMV(&cdm_diff_ht, pos);
    cdm_diff_free(diff);
  }
  HT_CLEAR(&cdm_diff_ht);
  consensus_cache_free(cons_diff_cache);
  mainloop_event_free(consdiffmgr_rescan_ev);
  // Puts the state back to its starting values, so that the next cdm_cache_get opens the store
  // anew, even after an earlier failure.
  cdm_cache_failed = false;
  consdiff_cfg = consdiff_cfg_t{kDefaultCacheMaxNum};
  background_compression = 0;
  cdm_cache_dirty = 0;
  cdm_cache_loaded = 0;
}

int consensus_cache_entry_get_voter_id_digests(const consensus_cache_entry_t *ent,
                                               smartlist_t *out)
{
  zub_require(ent);
  zub_require(out);
  // Returns -1 when the label is missing, as for a consensus parsed without a voter list, and
  // leaves `out` as it was. Otherwise the identities are added to `out` as hexadecimal strings.
  const char *s = consensus_cache_entry_get_value(ent, LABEL_SIGNATORIES);
  if (!s)
    return -1;
  smartlist_split_string(out, s, ",", SPLIT_TRIM | SPLIT_NO_SPACES, 0);
  return 0;
}

namespace {

// Returns -1 both when the label is missing and when its value is not a valid time; the caller
// should use `out` only after a 0.
int get_time_label(const consensus_cache_entry_t *ent, const char *label, time_t *out)
{
  zub_require(ent);
  zub_require(out);
  const char *s = consensus_cache_entry_get_value(ent, label);
  if (!s || parse_iso_time_nospace(s, out) < 0)
    return -1;
  return 0;
}

}  // namespace

int consensus_cache_entry_get_fresh_until(const consensus_cache_entry_t *ent, time_t *out)
{
  return get_time_label(ent, LABEL_FRESH_UNTIL, out);
}

int consensus_cache_entry_get_valid_until(const consensus_cache_entry_t *ent, time_t *out)
{
  return get_time_label(ent, LABEL_VALID_UNTIL, out);
}

int consensus_cache_entry_get_valid_after(const consensus_cache_entry_t *ent, time_t *out)
{
  // For a diff this gives the time of the consensus it leads to, not of the one it starts from.
  return get_time_label(ent, LABEL_VALID_AFTER, out);
}
