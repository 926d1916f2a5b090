/*
 * Keeps directory authority certificates in memory, grouped by identity digest, with the download
 * state that says when a missing one may be requested again. Text from the cache file or a
 * download passes through one loader, which drops duplicates and decides what to keep. The fetch
 * routine compares the store with the configured authorities and a consensus's signers, then
 * requests what is lacking. Removals, and additions by the loader from outside the cache, set a
 * shared flag that makes the next flush rewrite the file. Certificate getters lend pointers that
 * die with cleanup or authcert_free_all.
 */
#include "feature/nodelist/authcert.h"

#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_services.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/dircommon/download_status_st.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/fp_pair.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/routermode.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"

namespace {

// Every certificate held for one authority identity.
struct cert_list_t {
  digestmap_t *dl_status_map;  // signing-key digest -> owned download_status_t
  // State of requests that name the identity alone, kept apart from the per-key states so that
  // failures of one kind do not delay the other.
  download_status_t dl_status_by_id;
  smartlist_t *certs;  // owned authority_cert_t
};

// Identity digest -> owned cert_list_t. Null until get_cert_list first needs it, so code that
// reads it directly checks for null.
digestmap_t *trusted_dir_certs = nullptr;
// True while the cache file is behind the store. Loading from the file itself does not set it.
bool trusted_dir_servers_certs_changed = false;

// A superseded certificate is kept this long after its successor was
// published, and an expired one this long after it expired.
constexpr time_t OLD_CERT_LIFETIME = 2 * 24 * 60 * 60;

// Signing keys that must never be accepted, whatever certifies them: keys
// made for the tests, so that refusal is shown without real keys.
const char *const BAD_SIGNING_KEYS[] = {
    "4B97912136F252B9E682B442718C4881A82108D9", "764F9808CFA712BA2AD8FF546EF6C04C42F9FEB0",
    "0AB84AC624889B5DEA8A6C1B46EB9FAD4FF0A05C", "6F396A9028DCA2FCFC16F9AE23731828DE6BF3AB",
    "2028C7BEC05157C5BF8D73F766D3AA8F65F09B14", "6F7EB81E3990ACD2C4724757B97EDBE1184BF9B0",
    "2836DAF32E59BAF457B849747A3E994B6A43BE77", "9307B8FEA0078B3AA5413B40535F36397EB53A77",
    "08C864A1CF57764B536907B983E8E61D71D13B8A", "41FEF302E5A59262FCC6C07B1ED70E884E76D0ED",
};

std::vector<std::string> &refused_keys()
{
  static std::vector<std::string> keys;
  return keys;
}

void dl_status_init(download_status_t *dls)
{
  memset(dls, 0, sizeof(*dls));
  dls->schedule = DL_SCHED_CONSENSUS;
  dls->want_authority = DL_WANT_ANY_DIRSERVER;
  dls->increment_on = DL_SCHED_INCREMENT_FAILURE;
  // Comes last, so that the reset works on a record whose schedule is already chosen.
  download_status_reset(dls);
}

// Looks without creating, unlike get_cert_list, so a question about an unknown identity leaves no
// empty entry behind.
cert_list_t *find_cert_list(const char *id_digest)
{
  if (!trusted_dir_certs)
    return nullptr;
  return static_cast<cert_list_t *>(digestmap_get(trusted_dir_certs, id_digest));
}

// Makes the map and the entry on demand. An entry need not hold a certificate:
// authority_certs_fetch_missing also makes one just to have a place for the download state.
cert_list_t *get_cert_list(const char *id_digest)
{
  if (!trusted_dir_certs)
    trusted_dir_certs = digestmap_new();
  auto *cl = find_cert_list(id_digest);
  if (!cl) {
    cl = zub_new_zero<cert_list_t>();
    cl->dl_status_map = digestmap_new();
    cl->certs = smartlist_new();
    dl_status_init(&cl->dl_status_by_id);
    digestmap_set(trusted_dir_certs, id_digest, cl);
  }
  return cl;
}

// The pair's status, made (ready) when absent.
download_status_t *pair_status(cert_list_t *cl, const char *sk_digest)
{
  auto *dls = static_cast<download_status_t *>(digestmap_get(cl->dl_status_map, sk_digest));
  if (!dls) {
    dls = zub_new_zero<download_status_t>();
    dl_status_init(dls);
    digestmap_set(cl->dl_status_map, sk_digest, dls);
  }
  return dls;
}

// Takes a void pointer because digestmap_free calls it for each value. The certificates are freed
// before the list that leads to them.
void cert_list_free(void *p)
{
  auto *cl = static_cast<cert_list_t *>(p);
  SMARTLIST_FOREACH(cl->certs, authority_cert_t *, c, authority_cert_free(c));
  smartlist_free(cl->certs);
  digestmap_free(cl->dl_status_map, zub_free_);
  zub_free(cl);
}

// Compares signed_descriptor_digest and not the signing key, so two different certificates for the
// same key can both be held.
bool list_has_digest(const cert_list_t *cl, const char *digest)
{
  SMARTLIST_FOREACH(cl->certs, authority_cert_t *, c, {
    if (zub_memeq(c->cache_info.signed_descriptor_digest, digest, DIGEST_LEN))
      return true;
  });
  return false;
}

std::string hex(const char *digest)
{
  char buf[HEX_DIGEST_LEN + 1];
  base16_encode(buf, sizeof(buf), digest, DIGEST_LEN);
  return buf;
}

// Oldest first, the order trusted_dirs_remove_old_certs relies on to find each certificate's
// successor right after it.
int compare_certs_by_pubdate(const void **a, const void **b)
{
  const auto *x = static_cast<const authority_cert_t *>(*a);
  const auto *y = static_cast<const authority_cert_t *>(*b);
  if (x->cache_info.published_on < y->cache_info.published_on)
    return -1;
  return x->cache_info.published_on > y->cache_info.published_on ? 1 : 0;
}

// Parses "+"-joined hex identities (resource after "fp/") into `out`.
void add_pending_ids(const char *list, std::vector<std::string> &out)
{
  const char *p = list;
  while (*p) {
    const char *end = strchr(p, '+');
    // The last item has no plus sign after it and runs to the end of the string. An item of the
    // wrong length or with bad hex is passed over without ending the walk. The raw digest is
    // stored with an explicit length, because it may contain zero bytes.
    size_t len = end ? size_t(end - p) : strlen(p);
    char d[DIGEST_LEN];
    if (len == HEX_DIGEST_LEN && base16_decode(d, DIGEST_LEN, p, len) == DIGEST_LEN)
      out.emplace_back(d, DIGEST_LEN);
    if (!end)
      break;
    p = end + 1;
  }
}

// Parses "+"-joined "id-sk" hex pairs (resource after "fp-sk/") into `map`.
void add_pending_pairs(const char *list, fp_pair_map_t *map)
{
  // The map serves as a set: all pairs point to this one integer, so no value is allocated and the
  // map is freed without a value destructor.
  static int present = 1;
  const char *p = list;
  while (*p) {
    const char *end = strchr(p, '+');
    size_t len = end ? size_t(end - p) : strlen(p);
    fp_pair_t pair;
    // Two 40-character digests and a dash make 81 characters. The length is tested first, so the
    // dash at index 40 is looked for only inside an item long enough to have it.
    if (len == 2 * HEX_DIGEST_LEN + 1 && p[HEX_DIGEST_LEN] == '-' &&
        base16_decode(pair.first, DIGEST_LEN, p, HEX_DIGEST_LEN) == DIGEST_LEN &&
        base16_decode(pair.second, DIGEST_LEN, p + HEX_DIGEST_LEN + 1, HEX_DIGEST_LEN) ==
            DIGEST_LEN)
      fp_pair_map_set(map, &pair, &present);
    if (!end)
      break;
    p = end + 1;
  }
}

// Certificate fetches in flight: identities, and (identity, key) pairs.
void list_pending_cert_fetches(std::vector<std::string> &ids, fp_pair_map_t *pairs)
{
  smartlist_t *conns = get_connection_array();
  if (!conns)
    return;
  SMARTLIST_FOREACH_BEGIN (conns, connection_t *, conn) {
    // A connection marked for close does not count as pending, so what it was asking for can be
    // requested again.
    if (conn->type != CONN_TYPE_DIR || conn->purpose != DIR_PURPOSE_FETCH_CERTIFICATE ||
        conn->marked_for_close)
      continue;
    const char *res = TO_DIR_CONN(conn)->requested_resource;
    if (!res)
      continue;
    // strcmpstart gives 0 when the prefix matches, and the offsets 3 and 6 skip the prefixes.
    // Neither prefix begins the other, so the order of the two tests does not matter.
    if (!strcmpstart(res, "fp/"))
      add_pending_ids(res + 3, ids);
    else if (!strcmpstart(res, "fp-sk/"))
      add_pending_pairs(res + 6, pairs);
  }
  SMARTLIST_FOREACH_END(conn);
}

// Each element must hold at least DIGEST_LEN raw bytes, since that many are compared without a
// look at its size.
bool contains(const std::vector<std::string> &v, const char *digest)
{
  for (const auto &d : v)
    if (zub_memeq(d.data(), digest, DIGEST_LEN))
      return true;
  return false;
}

// Launches one certificate fetch. Until the directory client can aim a
// request at one directory, every fetch asks any directory server.
void fetch_resource(const char *resource)
{
  directory_get_from_dirserver(DIR_PURPOSE_FETCH_CERTIFICATE, ROUTER_PURPOSE_GENERAL, resource,
                               PDS_RETRY_WHEN_NONE, DL_WANT_ANY_DIRSERVER);
}

}  // namespace

int trusted_dirs_reload_certs(void)
{
  char *fname = get_cachedir_fname("cached-certs");
  char *contents = read_file_to_str(fname, RFTS_QUIET_MISSING, nullptr);
  zub_free(fname);
  // Having no readable cache file counts as success; -1 comes only from contents that did not
  // parse.
  if (!contents)
    return 0;
  int r = trusted_dirs_load_certs_from_string(contents, CERT_SOURCE_STORE, 1, nullptr);
  zub_free(contents);
  return r;
}

// Walks the text one certificate at a time. Each parsed certificate either joins the store, which
// then owns it, or is freed here. The source decides whether a duplicate counts as a failed
// download and whether an addition marks the cache file as out of date.
int trusted_dirs_load_certs_from_string(const char *contents, int source, int flush,
                                        const char *from_dir)
{
  const char *kind = source == CERT_SOURCE_STORE ? "cached" : "downloaded";
  const bool from_store = source == CERT_SOURCE_STORE;
  const or_options_t *options = get_options();
  const bool want_unknown = we_want_to_fetch_unknown_auth_certs(options);
  bool added_trusted = false;
  int result = 0;

  const char *s = contents;
  while (true) {
    s = eat_whitespace(s);
    if (!*s)
      break;
    const char *eos = nullptr;
    authority_cert_t *cert = authority_cert_parse_from_string(s, &eos);
    // The text after a certificate that fails to parse cannot be located, so loading stops with
    // -1. Those already added stay, and the flush and notification below still happen.
    if (!cert) {
      result = -1;
      break;
    }
    // Advances before the branches below, so that continuing after a duplicate does not parse the
    // same certificate again.
    s = eos;
    dir_server_t *ds = trusteddirserver_get_by_v3_auth_digest(cert->cache_info.identity_digest);
    log_debug(LD_DIR, "Parsed certificate for %s", ds ? ds->nickname : "unknown authority");

    // The entry is made before it is decided whether to keep the certificate, so an unrecognized
    // identity gets one even if its certificate is then discarded.
    cert_list_t *cl = get_cert_list(cert->cache_info.identity_digest);
    if (list_has_digest(cl, cert->cache_info.signed_descriptor_digest)) {
      log_info(LD_DIR, "Skipping %s certificate for %s that we already have.", kind,
               ds ? ds->nickname : "an old or new authority");
      if (!from_store) {
        log_fn(authdir_mode(options) ? LOG_WARN : LOG_INFO, LD_DIR,
               "Got a certificate for %s, but we already have it. Maybe they haven't updated "
               "it. Waiting for a while.",
               ds ? ds->nickname : "an old or new authority");
        // A repeated answer is as good as none: back off its schedule.
        if (source == CERT_SOURCE_DL_BY_ID)
          authority_cert_dl_failed(cert->cache_info.identity_digest, nullptr, 404);
        else if (source == CERT_SOURCE_DL_BY_ID_SK)
          authority_cert_dl_failed(cert->cache_info.identity_digest, cert->signing_key_digest,
                                   404);
      }
      authority_cert_free(cert);
      continue;
    }

    if (ds) {
      log_info(LD_DIR, "Adding %s certificate for directory authority %s with signing key %s",
               kind, ds->nickname, hex(cert->signing_key_digest).c_str());
      // The list owns the certificate from here on; the lines below merely go on reading it.
      smartlist_add(cl->certs, cert);
      // addr_current_at holds the publication time of the newest certificate considered, so load
      // order does not matter. If it is 1000, a certificate published at 900 cannot bring an old
      // address back, while one published at 1100 may change the address and moves the mark to
      // 1100.
      if (cert->cache_info.published_on > ds->addr_current_at) {
        // A certificate that lacks an address or a port leaves the known ones in place but still
        // advances addr_current_at.
        if (cert->addr && cert->dir_port &&
            (ds->addr != cert->addr || ds->dir_port != cert->dir_port)) {
          std::string new_addr = fmt_addr32(cert->addr);
          log_notice(LD_DIR,
                     "Updating address for directory authority %s from %s:%d to %s:%d based "
                     "on certificate.",
                     ds->nickname, ds->address, ds->dir_port, new_addr.c_str(), cert->dir_port);
          // Freed only now because the log message above still prints the old address.
          zub_free(ds->address);
          ds->address = zub_strdup(new_addr.c_str());
          ds->addr = cert->addr;
          ds->dir_port = cert->dir_port;
        }
        ds->addr_current_at = cert->cache_info.published_on;
      }
      added_trusted = true;
      if (!from_store)
        trusted_dir_servers_certs_changed = true;
    } else if (want_unknown) {
      log_info(LD_DIR, "%s %s certificate for unrecognized directory authority with signing key %s",
               "Adding", kind, hex(cert->signing_key_digest).c_str());
      smartlist_add(cl->certs, cert);
      if (!from_store)
        trusted_dir_servers_certs_changed = true;
    } else {
      log_info(LD_DIR, "%s %s certificate for unrecognized directory authority with signing key %s",
               "Not adding", kind, hex(cert->signing_key_digest).c_str());
      authority_cert_free(cert);
    }
  }

  // The flush does nothing unless the changed flag is set, so reading the cache file does not by
  // itself cause it to be written again.
  if (flush)
    trusted_dirs_flush_certs_to_disk();
  // Called whatever the outcome. The directory is named only when the whole text parsed and at
  // least one recognized authority's certificate was new; otherwise null is passed.
  networkstatus_note_certs_arrived(result == 0 && added_trusted ? from_dir : nullptr);
  return result;
}

void trusted_dirs_flush_certs_to_disk(void)
{
  if (!trusted_dir_servers_certs_changed || !trusted_dir_certs)
    return;
  char *fname = get_cachedir_fname("cached-certs");
  open_file_t *of = nullptr;
  int ok = 0;
  // Writing goes through an open_file_t, so that a failure part way can be aborted instead of
  // being finished as a truncated cache. Mode 0600 limits the file to its owner.
  int fd = start_writing_to_file(fname, O_WRONLY | O_CREAT | O_TRUNC, 0600, &of);
  if (fd >= 0) {
    ok = 1;
    DIGESTMAP_FOREACH (trusted_dir_certs, key, cert_list_t *, cl) {
      // After one failed write ok stays 0 and the remaining certificates are skipped, since the
      // file will be abandoned anyway.
      SMARTLIST_FOREACH(cl->certs, authority_cert_t *, cert, {
        const size_t len = cert->cache_info.signed_descriptor_len;
        if (ok && write_all_to_fd(fd, cert->cache_info.signed_descriptor_body, len) !=
                      ssize_t(len))
          ok = 0;
      });
    }
    MAP_FOREACH_END;
    // Finishing can fail too, so its result decides whether the flag may be cleared.
    if (ok)
      ok = finish_writing_to_file(of) == 0;
    else
      (void)abort_writing_to_file(of);
  }
  zub_free(fname);
  if (!ok) {
    // Kept set, so that the next flush tries again.
    log_warn(LD_FS, "Error writing certificates to disk.");
    return;
  }
  trusted_dir_servers_certs_changed = false;
}

// Judges each certificate against its successor in publication order. The last in a list has no
// successor and is therefore kept even when expired, so cleanup never empties a list that had a
// certificate.
void trusted_dirs_remove_old_certs(void)
{
  if (!trusted_dir_certs)
    return;
  const time_t now = time(nullptr);
  DIGESTMAP_FOREACH (trusted_dir_certs, key, cert_list_t *, cl) {
    smartlist_sort(cl->certs, compare_certs_by_pubdate);
    for (int i = 0; i + 1 < smartlist_len(cl->certs);) {
      auto *cert = static_cast<authority_cert_t *>(smartlist_get(cl->certs, i));
      auto *next = static_cast<authority_cert_t *>(smartlist_get(cl->certs, i + 1));
      // A successor not yet published protects everything before it.
      if (next->cache_info.published_on > now)
        break;
      // The lifetime is 172800 seconds. If the successor was published at 100000, the older
      // certificate goes once now is past 272800, even if it has not expired; an earlier expiry
      // plus the same lifetime can remove it sooner.
      if (cert->expires + OLD_CERT_LIFETIME < now ||
          next->cache_info.published_on + OLD_CERT_LIFETIME < now) {
        // Removal shifts the successor into slot i, so i stays where it is. Keeping the order
        // preserves the sort for the pairs still to be compared.
        smartlist_del_keeporder(cl->certs, i);
        authority_cert_free(cert);
        trusted_dir_servers_certs_changed = true;
      } else {
        ++i;
      }
    }
  }
  MAP_FOREACH_END;
  // One flush after all lists are done, so that many removals cost a single rewrite.
  trusted_dirs_flush_certs_to_disk();
}

// Goes by publication time alone, so the result may have expired. On a tie the one earlier in the
// list wins.
authority_cert_t *authority_cert_get_newest_by_id(const char *id_digest)
{
  cert_list_t *cl = find_cert_list(id_digest);
  if (!cl)
    return nullptr;
  authority_cert_t *best = nullptr;
  SMARTLIST_FOREACH(cl->certs, authority_cert_t *, cert, {
    if (!best || cert->cache_info.published_on > best->cache_info.published_on)
      best = cert;
  });
  return best;
}

authority_cert_t *authority_cert_get_by_sk_digest(const char *sk_digest)
{
  if (!trusted_dir_certs)
    return nullptr;
  // The process's own authority certificates are held in the store as well
  // (loaded with CERT_SOURCE_SELF), so the walk below finds them.
  DIGESTMAP_FOREACH (trusted_dir_certs, key, cert_list_t *, cl) {
    // The map is keyed by identity, so a signing key alone means searching the lists one by one
    // until a match.
    SMARTLIST_FOREACH(cl->certs, authority_cert_t *, cert, {
      if (zub_memeq(cert->signing_key_digest, sk_digest, DIGEST_LEN))
        return cert;
    });
  }
  MAP_FOREACH_END;
  return nullptr;
}

// Matches expired certificates as well; a caller that needs a current one has to check expires, as
// authority_certs_fetch_missing does.
authority_cert_t *authority_cert_get_by_digests(const char *id_digest, const char *sk_digest)
{
  cert_list_t *cl = find_cert_list(id_digest);
  if (!cl)
    return nullptr;
  SMARTLIST_FOREACH(cl->certs, authority_cert_t *, cert, {
    if (zub_memeq(cert->signing_key_digest, sk_digest, DIGEST_LEN))
      return cert;
  });
  return nullptr;
}

// Appends borrowed pointers: the caller may free its list but not the certificates in it.
void authority_cert_get_all(smartlist_t *certs_out)
{
  if (!trusted_dir_certs)
    return;
  DIGESTMAP_FOREACH (trusted_dir_certs, key, cert_list_t *, cl) {
    smartlist_add_all(certs_out, cl->certs);
  }
  MAP_FOREACH_END;
}

// Without a signing key the failure counts against the identity's own schedule, otherwise against
// that of the pair. An unknown identity is ignored.
void authority_cert_dl_failed(const char *id_digest, const char *sk_digest, int status)
{
  cert_list_t *cl = find_cert_list(id_digest);
  if (!cl)
    return;
  download_status_t *dls = &cl->dl_status_by_id;
  if (sk_digest) {
    dls = static_cast<download_status_t *>(digestmap_get(cl->dl_status_map, sk_digest));
    // authority_certs_fetch_missing calls pair_status before it asks for a pair, so a pair it
    // requested has a record here.
    if (!dls) {
      log_warn(LD_BUG,
               "Got failure for cert fetch with (fp,sk) = (%s,%s), with status %d, but knew "
               "nothing about the download.",
               hex(id_digest).c_str(), hex(sk_digest).c_str(), status);
      return;
    }
  }
  download_status_increment_failure(dls, status, nullptr, dir_server_mode(get_options()),
                                    time(nullptr));
}

int authority_cert_dl_looks_uncertain(const char *id_digest)
{
  cert_list_t *cl = find_cert_list(id_digest);
  // A single failure is tolerated; the second one gives 1. An unknown identity gives 0.
  return cl && download_status_get_n_failures(&cl->dl_status_by_id) > 1;
}

int authority_cert_is_blacklisted(const authority_cert_t *cert)
{
  // Compared as hex because both lists hold hex text, and without regard to case, so entries may
  // be written either way.
  const std::string h = hex(cert->signing_key_digest);
  for (const char *bad : BAD_SIGNING_KEYS)
    if (!zub_strcasecmp(h.c_str(), bad))
      return 1;
  for (const auto &bad : refused_keys())
    if (!zub_strcasecmp(h.c_str(), bad.c_str()))
      return 1;
  return 0;
}

// Works in two passes: authorities without an unexpired certificate are queued by identity, then
// signatures in `status` whose certificate is not held are queued by identity and signing key.
// Both passes leave out what is already in flight or not yet due for a retry. Each queue becomes
// at most one request. A null `status` leaves just the first pass.
void authority_certs_fetch_missing(networkstatus_t *status, time_t now, const char *dir_hint)
{
  const or_options_t *options = get_options();
  if (should_delay_dir_fetches(options, nullptr))
    return;
  const bool keep_unknown = we_want_to_fetch_unknown_auth_certs(options);

  std::vector<std::string> pending_id;
  fp_pair_map_t *pending_cert = fp_pair_map_new();
  list_pending_cert_fetches(pending_id, pending_cert);

  std::vector<std::string> missing_id;
  smartlist_t *auths = router_get_trusted_dir_servers_mutable();
  if (auths) {
    SMARTLIST_FOREACH_BEGIN (auths, dir_server_t *, ds) {
      if (!(ds->type & V3_DIRINFO))
        continue;
      // Several directory entries can carry the same v3 identity; it is queued once.
      if (contains(missing_id, ds->v3_identity_digest))
        continue;
      cert_list_t *cl = get_cert_list(ds->v3_identity_digest);
      bool found = false;
      SMARTLIST_FOREACH_BEGIN (cl->certs, authority_cert_t *, cert) {
        // One unexpired certificate is enough. Having it clears the failures of both the identity
        // and that key, so a later need starts on a fresh schedule.
        if (cert->expires > now) {
          download_status_reset(&cl->dl_status_by_id);
          download_status_reset(pair_status(cl, cert->signing_key_digest));
          found = true;
          break;
        }
      }
      SMARTLIST_FOREACH_END(cert);
      if (found)
        continue;
      if (download_status_is_ready(&cl->dl_status_by_id, now) &&
          !contains(pending_id, ds->v3_identity_digest)) {
        log_info(LD_DIR,
                 "No current certificate known for authority %s (ID digest %s); launching "
                 "request.",
                 ds->nickname, hex(ds->v3_identity_digest).c_str());
        missing_id.emplace_back(ds->v3_identity_digest, DIGEST_LEN);
      }
    }
    SMARTLIST_FOREACH_END(ds);
  }

  std::vector<fp_pair_t> missing_pairs;
  if (status && status->voters) {
    SMARTLIST_FOREACH_BEGIN (status->voters, networkstatus_voter_info_t *, voter) {
      if (!voter->sigs || !smartlist_len(voter->sigs))
        continue;
      // The loader applies the same test, so certificates it would discard are not requested.
      if (!trusteddirserver_get_by_v3_auth_digest(voter->identity_digest) && !keep_unknown)
        continue;
      cert_list_t *cl = get_cert_list(voter->identity_digest);
      // With nothing held and a fetch by identity under way or just queued, the pairs can wait:
      // that answer may bring the signing key needed.
      if (!smartlist_len(cl->certs) && (contains(pending_id, voter->identity_digest) ||
                                        contains(missing_id, voter->identity_digest)))
        continue;
      SMARTLIST_FOREACH_BEGIN (voter->sigs, document_signature_t *, sig) {
        authority_cert_t *cert =
            authority_cert_get_by_digests(voter->identity_digest, sig->signing_key_digest);
        if (cert) {
          // A certificate already held is not requested again by its pair even if it has expired,
          // but only an unexpired one resets the schedule.
          if (cert->expires > now)
            download_status_reset(pair_status(cl, sig->signing_key_digest));
          continue;
        }
        if (!download_status_is_ready(pair_status(cl, sig->signing_key_digest), now) ||
            fp_pair_map_get_by_digests(pending_cert, voter->identity_digest,
                                       sig->signing_key_digest))
          continue;
        // A voter may have more than one signature made with the same key, so the pair is looked
        // for among those already queued.
        bool chosen = false;
        for (const auto &p : missing_pairs)
          if (zub_memeq(p.first, voter->identity_digest, DIGEST_LEN) &&
              zub_memeq(p.second, sig->signing_key_digest, DIGEST_LEN))
            chosen = true;
        if (chosen)
          continue;
        if (voter->nickname)
          log_info(LD_DIR,
                   "We're missing a certificate from authority %s (ID digest %s) with signing "
                   "key %s: launching request.",
                   voter->nickname, hex(voter->identity_digest).c_str(),
                   hex(sig->signing_key_digest).c_str());
        else
          log_info(LD_DIR,
                   "We're missing a certificate from authority ID digest %s with signing key "
                   "%s: launching request.",
                   hex(voter->identity_digest).c_str(), hex(sig->signing_key_digest).c_str());
        fp_pair_t p;
        memcpy(p.first, voter->identity_digest, DIGEST_LEN);
        memcpy(p.second, sig->signing_key_digest, DIGEST_LEN);
        missing_pairs.push_back(p);
      }
      SMARTLIST_FOREACH_END(sig);
    }
    SMARTLIST_FOREACH_END(voter);
  }

  if (dir_hint) {
    const node_t *node = options->UseBridges ? node_get_by_id(dir_hint) : nullptr;
    const routerstatus_t *rs = router_get_consensus_status_by_id(dir_hint);
    if (!rs) {
      dir_server_t *fb = router_get_fallback_dirserver_by_digest(dir_hint);
      if (fb)
        rs = &fb->fake_status;
    }
    if (!node && !rs)
      log_warn(LD_BUG, "Directory %s delivered a consensus, but %sno routerstatus could be found "
               "for it.",
               hex(dir_hint).c_str(), options->UseBridges ? "no node and " : "");
  }

  std::string resource;
  for (const auto &d : missing_id) {
    if (contains(pending_id, d.data()))
      continue;
    // The prefix goes in while the string is empty and a plus sign afterwards: identities A and B
    // give fp/A+B. An empty string at the end means there is nothing to request.
    resource += resource.empty() ? "fp/" : "+";
    resource += hex(d.data());
  }
  if (!resource.empty())
    fetch_resource(resource.c_str());

  resource.clear();
  for (const auto &p : missing_pairs) {
    if (fp_pair_map_get(pending_cert, &p))
      continue;
    // Pairs A, X and B, Y give fp-sk/A-X+B-Y, the form add_pending_pairs later reads back from the
    // connection.
    resource += resource.empty() ? "fp-sk/" : "+";
    resource += hex(p.first) + "-" + hex(p.second);
  }
  if (!resource.empty())
    fetch_resource(resource.c_str());

  fp_pair_map_free(pending_cert, nullptr);
}

// Lists each identity that has an entry, whether or not a download was ever tried. The keys belong
// to the map, so copies are handed out, and the caller frees both them and the list.
smartlist_t *list_authority_ids_with_downloads(void)
{
  smartlist_t *ids = smartlist_new();
  if (!trusted_dir_certs)
    return ids;
  DIGESTMAP_FOREACH (trusted_dir_certs, key, cert_list_t *, cl) {
    (void)cl;
    smartlist_add(ids, zub_memdup(key, DIGEST_LEN));
  }
  MAP_FOREACH_END;
  return ids;
}

download_status_t *id_only_download_status_for_authority_id(const char *id_digest)
{
  cert_list_t *cl = find_cert_list(id_digest);
  // Points into the store's own entry: not to be freed, and gone after authcert_free_all.
  return cl ? &cl->dl_status_by_id : nullptr;
}

// Null means an unknown identity, while an empty list means a known one with no per-key state yet.
// The digests are raw copies that the caller frees.
smartlist_t *list_sk_digests_for_authority_id(const char *id_digest)
{
  cert_list_t *cl = find_cert_list(id_digest);
  if (!cl)
    return nullptr;
  smartlist_t *sks = smartlist_new();
  DIGESTMAP_FOREACH (cl->dl_status_map, key, download_status_t *, dls) {
    (void)dls;
    smartlist_add(sks, zub_memdup(key, DIGEST_LEN));
  }
  MAP_FOREACH_END;
  return sks;
}

// Unlike pair_status this does not create a record, so asking leaves the download state as it was.
download_status_t *download_status_for_authority_id_and_sk(const char *id_digest,
                                                           const char *sk_digest)
{
  cert_list_t *cl = find_cert_list(id_digest);
  if (!cl)
    return nullptr;
  return static_cast<download_status_t *>(digestmap_get(cl->dl_status_map, sk_digest));
}

// Takes ownership but bypasses the loader: no duplicate check, no address update, and the changed
// flag stays as it is.
void authcert_store_add_(authority_cert_t *cert)
{
  smartlist_add(get_cert_list(cert->cache_info.identity_digest)->certs, cert);
}

void authcert_note_id_download_failure_(const char *id_digest)
{
  // Makes the entry if needed, so the failure is counted even for an identity not seen before,
  // which authority_cert_dl_failed would ignore.
  download_status_t *dls = &get_cert_list(id_digest)->dl_status_by_id;
  download_status_increment_failure(dls, 404, nullptr, 0, time(nullptr));
}

void authcert_refuse_signing_key_(const char *hex_digest)
{
  // Consulted by authority_cert_is_blacklisted after the built-in keys, until authcert_free_all
  // clears it.
  refused_keys().push_back(hex_digest);
}

bool authcert_certs_changed_(void)
{
  return trusted_dir_servers_certs_changed;
}

// Resets the state so that the store can be filled again from nothing. The flag is cleared without
// a flush, so changes not yet on disk are dropped.
void authcert_free_all(void)
{
  digestmap_free(trusted_dir_certs, cert_list_free);
  trusted_dir_certs = nullptr;
  trusted_dir_servers_certs_changed = false;
  refused_keys().clear();
}
