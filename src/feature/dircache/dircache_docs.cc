// The directory server's answers of network documents: the consensus of
// each flavour (whole, or as a diff from one the client has), votes and
// signatures, microdescriptors, descriptors and extra-info documents, and
// authority certificates.

#include <strings.h>

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_bucket.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dircache/conscache.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/dircache/dircache_internal.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/dir_resource.h"
#include "feature/dircommon/http_request.h"
#include "feature/dircommon/http_response.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/relay/router.h"
#include "feature/stats/geoip_stats.h"
#include "feature/stats/rephist.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

// Seconds, so one day. Only lookups by fingerprint or for "all" use it, in handle_get_descriptor;
// lookups by digest have no age limit.
constexpr time_t ROUTER_MAX_AGE_TO_PUBLISH = 86400;
constexpr char BUSY[] = "Directory busy, try again later";

// Shorthand for the hook table. Each call through it ends in get_or(real function), so an unset
// hook falls through to the server's own function.
dircache_hooks_t &seams()
{
  return *dircache_hooks();
}

void note_ns_response(geoip_ns_response_t response)
{
  seams().geoip_note_ns_response.get_or(geoip_note_ns_response)(response);
}

// Whether the method is in the request's set.
bool allows(unsigned methods, compress_method_t method)
{
  // Bit m stands for method m, so a set of 0b101 takes methods 0 and 2 and no other.
  return methods & (1u << method);
}

// The digests of an X-Or-Diff-From-Consensus header, bad ones skipped; null
// without the header.
smartlist_t *parse_or_diff_from_header(const char *headers)
{
  // The value is ours to free, as are the pieces the split below puts into `hex`; both are
  // released before the return, and only the decoded digests leave this function.
  char *value = http_get_header(headers, "X-Or-Diff-From-Consensus: ");
  if (!value)
    return nullptr;
  smartlist_t *hex = smartlist_new();
  smartlist_t *digests = smartlist_new();
  smartlist_split_string(hex, value, ",", SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0);
  for (char *h : smartlist_range<char>(hex)) {
    uint8_t digest[DIGEST256_LEN];
    // One malformed digest doesn't spoil the header: it is skipped and the rest are kept. If all
    // are bad the result is an empty list rather than null, which the consensus handler treats as
    // having no diff base, so it goes on to the whole consensus.
    if (parse_one_diff_hash(digest, h, "X-Or-Diff-From-Consensus header", "ignoring") == 0)
      smartlist_add(digests, zub_memdup(digest, DIGEST256_LEN));
    zub_free(h);
  }
  smartlist_free(hex);
  zub_free(value);
  return digests;
}

// Whether the client already holds our latest consensus of `flav`.
bool digest_list_contains_best_consensus(consensus_flavor_t flav, const smartlist_t *digests)
{
  // Without a list, or without a current consensus of this flavour, the answer is false and the
  // request goes on to the normal lookup instead of ending in a 304.
  if (!digests)
    return false;
  const networkstatus_t *ns = networkstatus_get_latest_consensus_by_flavor(flav);
  if (!ns)
    return false;
  // The comparison is with the SHA3 digest of the consensus as signed, so the client must have
  // sent that digest and not one over some other part of the document.
  for (const uint8_t *d : smartlist_range<const uint8_t>(digests))
    if (zub_memeq(d, ns->digest_sha3_as_signed, DIGEST256_LEN))
      return true;
  return false;
}

// The first stored diff from one of `digests` (in order) in a method the
// request takes, else in the deflated fallback; its method in *method_out.
consensus_cache_entry_t *find_best_diff(const smartlist_t *digests, consensus_flavor_t flav,
                                        unsigned methods, compress_method_t *method_out)
{
  // Tries one digest in one method. `method_out` is written only on a hit, so after a miss the
  // caller's initial value still stands.
  auto find = [&](const uint8_t *digest, compress_method_t method) -> consensus_cache_entry_t * {
    consensus_cache_entry_t *ent = nullptr;
    if (consdiffmgr_find_diff_from(&ent, flav, DIGEST_SHA3_256, digest, DIGEST256_LEN,
                                   method) != CONSDIFF_AVAILABLE ||
        zub_bug_if(!ent))
      return nullptr;
    *method_out = method;
    return ent;
  };
  // Digests are the outer loop, so the client's order outranks our preference among methods: a
  // diff from its first digest in a less liked method beats one from its second digest in the best
  // method.
  for (const uint8_t *digest : smartlist_range<const uint8_t>(digests))
    for (compress_method_t method : srv_meth_pref_precompressed)
      if (allows(methods, method))
        if (consensus_cache_entry_t *ent = find(digest, method))
          return ent;
  // Reached only when no digest has a diff in a method the client takes. The deflated one may be a
  // form the client did not offer; the caller compares the returned method with the request's set
  // and inflates the body if needed.
  for (const uint8_t *digest : smartlist_range<const uint8_t>(digests))
    if (consensus_cache_entry_t *ent = find(digest, ZLIB_METHOD))
      return ent;
  return nullptr;
}

// The latest stored consensus of `flav` in a method the request takes,
// else in the deflated fallback.
consensus_cache_entry_t *find_best_consensus(consensus_flavor_t flav, unsigned methods,
                                             compress_method_t *method_out)
{
  // The preference order of the table decides here, since there is only one document to look for;
  // the first available form that the client takes wins.
  for (compress_method_t method : srv_meth_pref_precompressed) {
    consensus_cache_entry_t *ent = nullptr;
    if (allows(methods, method) &&
        consdiffmgr_find_consensus(&ent, flav, method) == CONSDIFF_AVAILABLE && ent) {
      *method_out = method;
      return ent;
    }
  }
  // The request's set is not consulted here, so a ZLIB_METHOD result does not mean that the client
  // accepts it. The caller must check before it labels the answer.
  consensus_cache_entry_t *ent = nullptr;
  if (consdiffmgr_find_consensus(&ent, flav, ZLIB_METHOD) == CONSDIFF_AVAILABLE && ent) {
    *method_out = ZLIB_METHOD;
    return ent;
  }
  return nullptr;
}

// Logs at most once per 3600 seconds. The limiter is static, so all flavours share it: a warning
// about one flavour can hold back a warning about another within the hour.
void warn_consensus_is_too_old(const char *flavor, time_t valid_until, time_t now)
{
  static ratelim_t warned = RATELIM_INIT(3600);
  // Null means the message is held back this time. Otherwise the string is appended to the message
  // and has to be freed afterwards.
  char *dupes = rate_limit_log(&warned, now);
  if (!dupes)
    return;
  char timestamp[ISO_TIME_LEN + 1];
  format_local_iso_time(timestamp, valid_until);
  log_warn(LD_DIRSERV,
           "Our %s%sconsensus is too old, so we will not serve it to clients. It was valid "
           "until %s local time and we continued to serve it for up to 24 hours after it "
           "expired.%s",
           flavor ? flavor : "", flavor ? " " : "", timestamp, dupes);
  zub_free(dupes);
}

// The answer is being refused: what was spooled goes.
int refuse(dir_connection_t *conn, int status, const char *reason)
{
  // The spool is cleared before the short response is written, so that nothing queued for the
  // abandoned answer can follow the error. The return value is 0 because the client does get an
  // answer; -1 would mean closing without one.
  dir_conn_clear_spool(conn);
  write_short_http_response(conn, status, reason);
  return 0;
}

// Every handler here asks this before it writes a head, because once a 200 head is out the answer
// can no longer become a 503.
bool busy(dir_connection_t *conn, size_t expected)
{
  return global_write_bucket_low(&conn->base_, expected, 2);
}

// Writes the head, then the first of the spool, compressing with `method`
// when it is not NO_METHOD.
void start_spooled_answer(dir_connection_t *conn, compress_method_t method, size_t size_guess,
                          long lifetime)
{
  // The length is -1 because the body is produced piece by piece and its final size isn't known
  // yet, so the head carries no length.
  write_http_response_headers(conn, -1, method, nullptr, lifetime);
  // The state stays on the connection after this returns, since later pieces of the spool must go
  // through the same compression stream. Handlers that write the whole body at once free theirs
  // themselves.
  if (method != NO_METHOD)
    conn->compress_state = zub_compress_new(1, method, choose_compression_level(ssize_t(size_guess)));
  const int r = connection_dirserv_flushed_some(conn);
  zub_expect(r == 0);
}

}  // namespace

// ---- The consensus ----

int read_consensus_request(parsed_consensus_request_t *out, const get_handler_args_t *args)
{
  // Zeroing first makes the struct fit for parsed_consensus_request_clear on every way out,
  // including the early -1.
  memset(out, 0, sizeof(*out));
  out->flav = FLAV_NS;
  const char *url = args->url;
  const char *tail = nullptr;
  static constexpr char FLAVORED[] = "/zub/status-vote/current/consensus-";
  static constexpr char PLAIN[] = "/zub/status-vote/current/consensus/";
  // The two prefixes differ in their last character, "-" against "/", so a URL can match only one.
  // For "consensus-microdesc/AB+CD" the flavour name is "microdesc" and the tail "AB+CD"; with no
  // slash after the name there is no tail, and so no wanted signers.
  if (!strcmpstart(url, FLAVORED)) {
    const char *name = url + strlen(FLAVORED);
    const char *slash = strchr(name, '/');
    out->flavor = slash ? zub_strndup(name, size_t(slash - name)) : zub_strdup(name);
    tail = slash ? slash + 1 : nullptr;
    // An unknown name falls back to FLAV_NS, but `flavor` keeps the text from the URL, which the
    // too-old warning prints.
    const int flav = networkstatus_parse_flavor_name(out->flavor);
    out->flav = flav < 0 ? FLAV_NS : consensus_flavor_t(flav);
  } else if (!strcmpstart(url, PLAIN)) {
    tail = url + strlen(PLAIN);
  }
  // A tail "diff/HEX/AB+CD" gives the base digest HEX and the wanted signers "AB+CD"; the second
  // slash and what follows it are optional. The base in the URL is the only one used: the header
  // with further digests is not read on this path.
  if (tail && !strcmpstart(tail, "diff/")) {
    const char *hex = tail + strlen("diff/");
    const char *slash = strchr(hex, '/');
    char *digest_hex = slash ? zub_strndup(hex, size_t(slash - hex)) : zub_strdup(hex);
    if (slash)
      out->want_fps = zub_strdup(slash + 1);
    out->diff_only = 1;
    uint8_t digest[DIGEST256_LEN];
    const int r = parse_one_diff_hash(digest, digest_hex, "URL", "rejecting");
    zub_free(digest_hex);
    // `want_fps` may already be allocated here, which is why the caller has to clear the request
    // after a failure too.
    if (r < 0)
      return -1;
    out->diff_from_digests = smartlist_new();
    smartlist_add(out->diff_from_digests, zub_memdup(digest, DIGEST256_LEN));
    return 0;
  }
  if (tail)
    out->want_fps = zub_strdup(tail);
  out->diff_from_digests = parse_or_diff_from_header(args->headers);
  return 0;
}

// Frees the strings, each digest and the list. The final memset leaves null pointers, so clearing
// the same request twice does no harm.
void parsed_consensus_request_clear(parsed_consensus_request_t *req)
{
  if (!req)
    return;
  zub_free(req->flavor);
  zub_free(req->want_fps);
  if (req->diff_from_digests) {
    SMARTLIST_FOREACH(req->diff_from_digests, uint8_t *, d, zub_free(d));
    smartlist_free(req->diff_from_digests);
  }
  memset(req, 0, sizeof(*req));
}

int consensus_has_wanted_signers(const consensus_cache_entry_t *ent, const char *want_url)
{
  smartlist_t *voters = smartlist_new();
  if (consensus_cache_entry_get_voter_id_digests(ent, voters) < 0) {
    smartlist_free(voters);
    return 1;
  }
  smartlist_t *wanted = smartlist_new();
  (void)dir_split_resource_into_fingerprints(want_url, wanted, nullptr, 0);
  // A strict majority of the listed prefixes: 3 listed need 2, and 4 listed need 3. With integer
  // division, adding 1 is what rules out an exact half.
  const int need = smartlist_len(wanted) / 2 + 1;
  int have = 0;
  for (const char *prefix : smartlist_range<const char>(wanted)) {
    // The prefix's own length limits the comparison, so a shortened fingerprint matches. The break
    // after a hit counts a prefix once, even if several voters begin with it.
    for (const char *voter : smartlist_range<const char>(voters))
      if (!strncasecmp(voter, prefix, strlen(prefix))) {
        ++have;
        break;
      }
    if (have >= need)
      break;
  }
  SMARTLIST_FOREACH(wanted, char *, s, zub_free(s));
  smartlist_free(wanted);
  SMARTLIST_FOREACH(voters, char *, s, zub_free(s));
  smartlist_free(voters);
  return have >= need;
}

int handle_get_current_consensus(dir_connection_t *conn, const get_handler_args_t *args)
{
  // Used only to tell the size guess whether the answer is compressed. The encoding really sent
  // follows from `stored_method`, the form in which the cache holds the document.
  const compress_method_t response_method =
      find_best_compression_method(args->compression_supported, 0);
  const time_t now = approx_time();
  parsed_consensus_request_t req;
  if (read_consensus_request(&req, args) < 0) {
    parsed_consensus_request_clear(&req);
    return refuse(conn, 404, "Couldn't parse request");
  }
  // The common way out for refusals once the request is parsed: it records the outcome for the
  // statistics, frees the request and answers. `req` must not be used after it.
  auto refused = [&](int status, const char *reason, geoip_ns_response_t outcome) {
    note_ns_response(outcome);
    parsed_consensus_request_clear(&req);
    return refuse(conn, status, reason);
  };
  // Checked before any diff is looked up. It covers a base digest named in the URL as well as
  // those from the header, so asking for a diff from the latest consensus gives 304 and not 404.
  if (digest_list_contains_best_consensus(req.flav, req.diff_from_digests))
    return refused(304, "Not modified", GEOIP_REJECT_NOT_MODIFIED);

  compress_method_t stored_method = NO_METHOD;
  consensus_cache_entry_t *entry = nullptr;
  if (req.diff_from_digests)
    entry = find_best_diff(req.diff_from_digests, req.flav, args->compression_supported,
                           &stored_method);
  // A URL that names a diff base gets that diff or a 404. A client that only sent the header falls
  // through to the whole consensus below.
  if (req.diff_only && !entry)
    return refused(404, "No such diff available", GEOIP_REJECT_NOT_FOUND);
  if (!entry)
    entry = find_best_consensus(req.flav, args->compression_supported, &stored_method);

  time_t fresh_until = 0, valid_until = 0;
  // Both times count only if there is an entry and it states them. An entry without a valid-until
  // time is not refused for age, and one without a fresh-until time is sent with a lifetime of 0.
  const bool have_fresh_until = entry && consensus_cache_entry_get_fresh_until(entry, &fresh_until) == 0;
  const bool have_valid_until = entry && consensus_cache_entry_get_valid_until(entry, &valid_until) == 0;
  if (have_valid_until && !networkstatus_valid_until_is_reasonably_live(valid_until, now)) {
    warn_consensus_is_too_old(req.flavor, valid_until, now);
    return refused(404, "Consensus is too old", GEOIP_REJECT_NOT_FOUND);
  }
  if (entry && req.want_fps && !consensus_has_wanted_signers(entry, req.want_fps))
    return refused(404, "Consensus not signed by sufficient number of requested authorities",
                   GEOIP_REJECT_NOT_ENOUGH_SIGS);

  // A missing entry isn't refused on the spot: the spool stays empty, and the check after the size
  // guess turns that into the 404.
  conn->spool = smartlist_new();
  if (entry)
    if (spooled_resource_t *spooled = spooled_resource_new_from_cache_entry(entry))
      smartlist_add(conn->spool, spooled);
  // The answer may be cached until the consensus stops being fresh: with fresh_until 600 seconds
  // ahead the lifetime is 600. Once that time has passed it is 0, which makes the head say
  // no-cache, not a negative value, which would leave the caching lines out.
  const long lifetime = have_fresh_until && fresh_until > now ? long(fresh_until - now) : 0;
  size_t size_guess = 0;
  int n_expired = 0;
  dirserv_spool_remove_missing_and_guess_size(conn, args->if_modified_since,
                                              response_method != NO_METHOD, &size_guess,
                                              &n_expired);
  // `n_expired` tells the two reasons for an empty spool apart: an entry dropped because of the
  // client's If-Modified-Since time gives 304, and nothing to send gives 404.
  if (!smartlist_len(conn->spool))
    return n_expired ? refused(304, "Not modified", GEOIP_REJECT_NOT_MODIFIED)
                     : refused(404, "Not found", GEOIP_REJECT_NOT_FOUND);
  if (busy(conn, size_guess)) {
    log_debug(LD_DIRSERV,
              "Client asked for network status lists, but we've been writing too many bytes "
              "lately. Sending 503 Dir busy.");
    return refused(503, BUSY, GEOIP_REJECT_BUSY);
  }
  zub_addr_t addr;
  // An address that does not parse only skips the statistics; the answer is still sent.
  if (zub_addr_parse(&addr, conn->base_.address) >= 0) {
    seams().geoip_note_client_seen.get_or(geoip_note_client_seen)(GEOIP_CLIENT_NETWORKSTATUS,
                                                                  &addr, nullptr, time(nullptr));
    note_ns_response(GEOIP_SUCCESS);
    auto start = seams().geoip_start_dirreq.get_or(geoip_start_dirreq);
    // A non-zero `dirreq_id` marks a tunneled request, counted under that id. A direct one has
    // none and is counted under the connection's own identifier.
    if (conn->dirreq_id)
      start(conn->dirreq_id, size_guess, DIRREQ_TUNNELED);
    else
      start(conn->base_.global_identifier, size_guess, DIRREQ_DIRECT);
  }
  // A stored form the client does not take is inflated on the way: it gets
  // plain text, labelled so.
  const bool inflate = !allows(args->compression_supported, stored_method);
  // Head and body must agree on the encoding. If the store holds only the deflated form and the
  // client takes only plain text, the head is written for NO_METHOD and the state created below
  // inflates. The Vary line keeps caches from giving a diff made for one client to another with
  // different digests.
  write_http_response_headers(conn, -1, inflate ? NO_METHOD : stored_method,
                              "Vary: X-Or-Diff-From-Consensus\r\n",
                              smartlist_len(conn->spool) == 1 ? lifetime : 0);
  // The first argument is 0 here, for decompression, where the other calls in these handlers pass
  // 1 to compress.
  if (inflate)
    conn->compress_state = zub_compress_new(0, stored_method, HIGH_COMPRESSION);
  const int r = connection_dirserv_flushed_some(conn);
  zub_expect(r == 0);
  parsed_consensus_request_clear(&req);
  return 0;
}

// ---- Votes and signatures ----

int handle_get_status_vote(dir_connection_t *conn, const get_handler_args_t *args)
{
  smartlist_t *items = smartlist_new();      // texts compressed as they go
  smartlist_t *dir_items = smartlist_new();  // cached_dir_t with their deflated copies
  (void)seams().dirvote_dirreq_get_status_vote.get_or(dirvote_dirreq_get_status_vote)(
      args->url, items, dir_items);
  // Frees the two lists but not their elements.
  auto done = [&]() {
    smartlist_free(items);
    smartlist_free(dir_items);
    return 0;
  };
  if (!smartlist_len(items) && !smartlist_len(dir_items)) {
    write_short_http_response(conn, 404, "Not found");
    return done();
  }
  // The code below relies on only one list being filled: the method is chosen for one kind, and
  // only `items` is written when it isn't empty.
  zub_expect(!smartlist_len(items) || !smartlist_len(dir_items));
  // Texts can be compressed in any method the client takes. A cached_dir_t holds just a plain and
  // a deflated copy, so the choice is masked to those two.
  const compress_method_t method =
      smartlist_len(items)
          ? find_best_compression_method(args->compression_supported, 1)
          : find_best_compression_method(
                args->compression_supported & ((1u << NO_METHOD) | (1u << ZLIB_METHOD)), 0);
  size_t body_len = 0;
  for (const cached_dir_t *d : smartlist_range<const cached_dir_t>(dir_items))
    body_len += method != NO_METHOD ? d->dir_compressed_len : d->dir_len;
  // `body_len` is the exact length where it is known, while `estimated_len` serves the bandwidth
  // check. Texts of 1000 and 500 bytes give 1500 for both when sent plain; compressed, the
  // estimate is 750 and `body_len` stays 0, so the head goes out without a length.
  size_t estimated_len = body_len;
  for (const char *item : smartlist_range<const char>(items)) {
    const size_t len = strlen(item);
    estimated_len += method != NO_METHOD ? len / 2 : len;
    if (method == NO_METHOD)
      body_len += len;
  }
  if (busy(conn, estimated_len)) {
    write_short_http_response(conn, 503, BUSY);
    return done();
  }
  write_http_response_headers(conn, body_len ? long(body_len) : -1, method, nullptr,
                              STATUS_VOTE_CACHE_LIFETIME);
  if (smartlist_len(items)) {
    if (method != NO_METHOD) {
      conn->compress_state =
          zub_compress_new(1, method, choose_compression_level(ssize_t(estimated_len)));
      for (const char *item : smartlist_range<const char>(items))
        connection_buf_add_compress(item, strlen(item), conn, 0);
      // The empty last call with the final flag set ends the compressed stream; without it the
      // client would get a truncated body. The whole body is then in the buffer, so the state can
      // go at once.
      connection_buf_add_compress("", 0, conn, 1);
      zub_compress_free(conn->compress_state);
    } else {
      for (const char *item : smartlist_range<const char>(items))
        connection_buf_add(item, strlen(item), &conn->base_);
    }
  } else {
    for (const cached_dir_t *d : smartlist_range<const cached_dir_t>(dir_items)) {
      if (method != NO_METHOD)
        connection_buf_add(d->dir_compressed, d->dir_compressed_len, &conn->base_);
      else
        connection_buf_add(d->dir, d->dir_len, &conn->base_);
    }
  }
  return done();
}

// ---- Microdescriptors and descriptors ----

int handle_get_microdesc(dir_connection_t *conn, const get_handler_args_t *args)
{
  const compress_method_t method = find_best_compression_method(args->compression_supported, 1);
  conn->spool = smartlist_new();
  (void)dir_split_resource_into_spoolable(args->url + strlen("/zub/micro/d/"),
                                          DIR_SPOOL_MICRODESC, conn->spool, nullptr,
                                          DSR_BASE64 | DSR_LONG_DIGEST | DSR_SORTED_UNIQUE);
  size_t size_guess = 0;
  // Digests we have no microdescriptor for are dropped here, so a request for several is answered
  // with those we hold; the 404 comes only when none is left. The cutoff of 0 means that age plays
  // no part.
  dirserv_spool_remove_missing_and_guess_size(conn, 0, method != NO_METHOD, &size_guess, nullptr);
  if (!smartlist_len(conn->spool))
    return refuse(conn, 404, "Not found");
  if (busy(conn, size_guess)) {
    log_info(LD_DIRSERV,
             "Client asked for server descriptors, but we've been writing too many bytes "
             "lately. Sending 503 Dir busy.");
    return refuse(conn, 503, BUSY);
  }
  start_spooled_answer(conn, method, size_guess, MICRODESC_CACHE_LIFETIME);
  return 0;
}

int handle_get_descriptor(dir_connection_t *conn, const get_handler_args_t *args)
{
  const or_options_t *options = get_options();
  const compress_method_t method = find_best_compression_method(args->compression_supported, 1);
  const bool is_extra = !strcmpstart(args->url, "/zub/extra/");
  // A bridge and a bridge authority keep their extra-info to themselves:
  // such a request gets no answer, and its connection goes at once.
  if (is_extra && (options->BridgeAuthoritativeDir || options->BridgeRelay))
    return -1;
  // The part after the prefix: "d/..." names documents by digest, and everything else, "all"
  // included, takes the fingerprint branch.
  const char *key = args->url + (is_extra ? strlen("/zub/extra/") : strlen("/zub/server/"));
  dir_spool_source_t source;
  time_t publish_cutoff = 0;
  if (!strcmpstart(key, "d/")) {
    source = is_extra ? DIR_SPOOL_EXTRA_BY_DIGEST : DIR_SPOOL_SERVER_BY_DIGEST;
  } else {
    source = is_extra ? DIR_SPOOL_EXTRA_BY_FP : DIR_SPOOL_SERVER_BY_FP;
    // With a current time of 1000000 the cutoff is 913600, and documents published before that are
    // left out.
    publish_cutoff = time(nullptr) - ROUTER_MAX_AGE_TO_PUBLISH;
  }
  conn->spool = smartlist_new();
  const char *msg = nullptr;
  // A failure is not answered yet: `res` and `msg` are kept until the check after the size guess,
  // where `msg`, if set, becomes the reason phrase of the 404.
  const int res = dirserv_get_routerdesc_spool(conn->spool, key, source,
                                               connection_dir_is_encrypted(conn), &msg);
  // Decided before missing entries are dropped, so it depends on how many documents were asked
  // for. If two were asked for and only one is found, the lifetime is still 0.
  long lifetime = 0;
  if (!strcmpstart(key, "all"))
    lifetime = FULL_DIR_CACHE_LIFETIME;
  else if (smartlist_len(conn->spool) == 1)
    lifetime = ROUTERDESC_BY_DIGEST_CACHE_LIFETIME;
  size_t size_guess = 0;
  dirserv_spool_remove_missing_and_guess_size(conn, publish_cutoff, method != NO_METHOD,
                                              &size_guess, nullptr);
  // Only a bridge authority keeps this count, and only for lookups that go by fingerprint. The
  // purpose check leaves out ordinary relays and entries with no router known under that digest.
  if (options->BridgeAuthoritativeDir && source == DIR_SPOOL_SERVER_BY_FP) {
    auto note = seams().rep_hist_note_desc_served.get_or(rep_hist_note_desc_served);
    for (const spooled_resource_t *s : smartlist_range<const spooled_resource_t>(conn->spool)) {
      const routerinfo_t *ri = router_get_by_id_digest(reinterpret_cast<const char *>(s->digest));
      if (ri && ri->purpose == ROUTER_PURPOSE_BRIDGE)
        note(ri->cache_info.identity_digest);
    }
  }
  if (res < 0 || !size_guess || !smartlist_len(conn->spool))
    return refuse(conn, 404, msg ? msg : "Not found");
  if (busy(conn, size_guess)) {
    log_info(LD_DIRSERV,
             "Client asked for server descriptors, but we've been writing too many bytes "
             "lately. Sending 503 Dir busy.");
    return refuse(conn, 503, BUSY);
  }
  start_spooled_answer(conn, method, size_guess, lifetime);
  return 0;
}

// ---- Certificates ----

int handle_get_keys(dir_connection_t *conn, const get_handler_args_t *args)
{
  const compress_method_t method = find_best_compression_method(args->compression_supported, 1);
  const char *url = args->url + strlen("/zub/keys/");
  smartlist_t *certs = smartlist_new();
  smartlist_t *digests = smartlist_new();
  // The strings in `digests` belong to this function and are freed. `certs` only borrows
  // certificates from the store, so the list goes but its elements must not be freed.
  auto done = [&]() {
    SMARTLIST_FOREACH(digests, char *, d, zub_free(d));
    smartlist_free(digests);
    smartlist_free(certs);
    return 0;
  };
  // Lookups that find nothing are skipped, so `certs` never holds null and the loops below can
  // dereference each element.
  auto add = [&](authority_cert_t *cert) {
    if (cert)
      smartlist_add(certs, cert);
  };
  if (!strcmp(url, "all")) {
    authority_cert_get_all(certs);
  } else if (!strcmp(url, "authority")) {
    add(get_my_v3_authority_cert());
  } else if (!strcmpstart(url, "fp/")) {
    (void)dir_split_resource_into_fingerprints(url + 3, digests, nullptr,
                                               DSR_HEX | DSR_SORTED_UNIQUE);
    for (const char *d : smartlist_range<const char>(digests))
      add(authority_cert_get_newest_by_id(d));
  } else if (!strcmpstart(url, "sk/")) {
    (void)dir_split_resource_into_fingerprints(url + 3, digests, nullptr,
                                               DSR_HEX | DSR_SORTED_UNIQUE);
    for (const char *d : smartlist_range<const char>(digests))
      add(authority_cert_get_by_sk_digest(d));
  } else if (!strcmpstart(url, "fp-sk/")) {
    (void)dir_split_resource_into_fingerprint_pairs(url + 6, digests);
    for (const char *pair : smartlist_range<const char>(digests))
      add(authority_cert_get_by_digests(pair, pair + DIGEST_LEN));
  } else {
    write_short_http_response(conn, 400, "Bad request");
    return done();
  }
  // This has to come before the date filter: an empty list here means that no certificate was
  // found, while one emptied by the filter means that the client's copies are current.
  if (!smartlist_len(certs)) {
    write_short_http_response(conn, 404, "Not found");
    return done();
  }
  // A certificate published exactly at the given time is kept, and a time of 0, meaning no header,
  // removes none. The macro loop is used because it allows deleting the current element while
  // iterating.
  SMARTLIST_FOREACH_BEGIN (certs, authority_cert_t *, cert) {
    if (cert->cache_info.published_on < args->if_modified_since)
      SMARTLIST_DEL_CURRENT(certs, cert);
  } SMARTLIST_FOREACH_END(cert);
  if (!smartlist_len(certs)) {
    write_short_http_response(conn, 304, "Not modified");
    return done();
  }
  size_t len = 0;
  for (const authority_cert_t *cert : smartlist_range<const authority_cert_t>(certs))
    len += cert->cache_info.signed_descriptor_len;
  // Compressed output is taken to be half the size: 8000 bytes of certificates are checked against
  // the bandwidth as 4000.
  if (busy(conn, method != NO_METHOD ? len / 2 : len)) {
    write_short_http_response(conn, 503, BUSY);
    return done();
  }
  // The sum of the certificate lengths is the body length only when they go out plain; compressed,
  // the size isn't known when the head is written, so it is left out.
  write_http_response_headers(conn, method != NO_METHOD ? -1 : long(len), method, nullptr,
                              KEY_CACHE_LIFETIME);
  if (method != NO_METHOD) {
    conn->compress_state = zub_compress_new(1, method, choose_compression_level(ssize_t(len)));
    for (const authority_cert_t *cert : smartlist_range<const authority_cert_t>(certs))
      connection_buf_add_compress(cert->cache_info.signed_descriptor_body,
                                  cert->cache_info.signed_descriptor_len, conn, 0);
    connection_buf_add_compress("", 0, conn, 1);
    zub_compress_free(conn->compress_state);
  } else {
    for (const authority_cert_t *cert : smartlist_range<const authority_cert_t>(certs))
      connection_buf_add(cert->cache_info.signed_descriptor_body,
                         cert->cache_info.signed_descriptor_len, &conn->base_);
  }
  return done();
}
