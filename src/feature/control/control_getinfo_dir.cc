// GETINFO on directory documents: router descriptors, microdescriptors,
// extra-info documents and annotations, onion-service descriptors, the
// served and cached consensus, the old one-line relay status list, and
// the retry state of every document download.
#include <cstring>
#include <string>

#include "app/config/options.h"
#include "feature/client/bridges.h"
#include "feature/control/control.h"
#include "feature/control/control_getinfo.h"
#include "feature/control/control_getinfo_internal.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/dircommon/download_status_st.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/relay/router.h"
#include "feature/rend/rendcache.h"
#include "feature/rend/rendcommon.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

// Descriptors older than this are left out of the status list for others.
constexpr time_t ROUTER_MAX_AGE_TO_PUBLISH = 86400;

char *signed_body_dup(const signed_descriptor_t *sd)
{
  const char *body = signed_descriptor_get_body(sd);
  return body ? zub_strndup(body, sd->signed_descriptor_len) : nullptr;
}

const routerinfo_t *router_of(const node_t *node)
{
  return node ? node->ri : nullptr;
}

char *microdesc_body(const node_t *node)
{
  if (!node || !node->md || !node->md->body)
    return nullptr;
  return zub_strndup(node->md->body, node->md->bodylen);
}

// Every current descriptor of the router list, each through `one`.
template <class F>
char *all_descriptors(F one)
{
  std::string out;
  const routerlist_t *rl = router_get_routerlist();
  if (rl && rl->routers) {
    SMARTLIST_FOREACH_BEGIN (rl->routers, const routerinfo_t *, ri) {
      if (char *text = one(ri)) {
        out += text;
        zub_free(text);
      }
    }
    SMARTLIST_FOREACH_END(ri);
  }
  return zub_strdup(out.c_str());
}

// hs/client/desc/id/ and hs/service/desc/id/: a previous-generation
// service ID or a current-generation address, looked up by `lookup_v2`
// and `lookup_v3` (each a new text or null).
template <class V2, class V3>
int onion_descriptor(const char *address, char **answer, const char **errmsg, V2 lookup_v2,
                     V3 lookup_v3)
{
  if (rend_valid_v2_service_id(address)) {
    if (!(*answer = lookup_v2(address))) {
      *errmsg = "Not found in cache";
      return -1;
    }
    return 0;
  }
  if (!hs_address_is_valid(address)) {
    *errmsg = "Invalid address";
    return -1;
  }
  ed25519_public_key_t service_pk;
  if (hs_parse_address(address, &service_pk, nullptr, nullptr) < 0) {
    *errmsg = "Invalid v3 address";
    return -1;
  }
  if (!(*answer = lookup_v3(&service_pk))) {
    *errmsg = "Not found in cache";
    return -1;
  }
  return 0;
}

char *client_v2_desc(const char *query)
{
  rend_cache_entry_t *e = nullptr;
  return rend_cache_lookup_entry(query, -1, &e) == 0 && e && e->desc ? zub_strdup(e->desc)
                                                                     : nullptr;
}

char *service_v2_desc(const char *query)
{
  rend_cache_entry_t *e = nullptr;
  return rend_cache_lookup_v2_desc_as_service(query, &e) == 0 && e && e->desc
             ? zub_strdup(e->desc)
             : nullptr;
}

char *client_v3_desc(const ed25519_public_key_t *pk)
{
  const char *desc = hs_cache_lookup_encoded_as_client(pk);
  return desc ? zub_strdup(desc) : nullptr;
}

int dir_server_descriptors(const char *question, char **answer, const char **errmsg)
{
  std::string url = std::string("/zub/") + (question + strlen("dir/"));
  smartlist_t *descs = smartlist_new();
  const char *msg = nullptr;
  int r = 0;
  if (control_hooks()->dirserv_get_routerdescs(descs, url.c_str(), &msg) < 0) {
    log_warn(LD_CONTROL, "getinfo '%s': %s", question, msg ? msg : "");
    *errmsg = msg;
    r = -1;
  } else {
    std::string out;
    SMARTLIST_FOREACH_BEGIN (descs, const signed_descriptor_t *, sd) {
      if (const char *body = signed_descriptor_get_body(sd))
        out.append(body, sd->signed_descriptor_len);
    }
    SMARTLIST_FOREACH_END(sd);
    *answer = zub_strdup(out.c_str());
  }
  smartlist_free(descs);
  return r;
}

int cached_consensus(char **answer, const char **errmsg)
{
  if (we_want_to_fetch_flavor(get_options(), FLAV_NS)) {
    if (const cached_dir_t *consensus = control_hooks()->dirserv_get_consensus("ns"))
      *answer = zub_strndup(consensus->dir, consensus->dir_len);
  }
  if (!*answer)
    *answer = networkstatus_read_cached_consensus("ns");
  if (!*answer) {
    *errmsg = "Could not open cached consensus. Make sure FetchUselessDescriptors is set to 1.";
    return -1;
  }
  return 0;
}

char *extra_info_by_digest(const char *hex)
{
  char d[DIGEST_LEN];
  if (strlen(hex) != HEX_DIGEST_LEN || base16_decode(d, sizeof(d), hex, HEX_DIGEST_LEN) != DIGEST_LEN)
    return nullptr;
  const signed_descriptor_t *sd = nullptr;
  // Our own document is not in the router list.
  if (router_extrainfo_digest_is_me(d)) {
    if (const extrainfo_t *mine = router_get_my_extrainfo())
      sd = &mine->cache_info;
  } else {
    sd = extrainfo_get_by_descriptor_digest(d);
  }
  return sd ? signed_body_dup(sd) : nullptr;
}

}  // namespace

char *munge_extrainfo_into_routerinfo(const char *ri_body, const signed_descriptor_t *ri,
                                      const signed_descriptor_t *ei)
{
  const size_t ri_len = ri->signed_descriptor_len;
  const char *ei_body = signed_descriptor_get_body(ei);
  const char *sig =
      static_cast<const char *>(zub_memstr(ri_body, ri_len, "\nrouter-signature"));
  if (!ei_body || !sig)
    return zub_strndup(ri_body, ri_len);
  ++sig;
  const size_t ei_len = ei->signed_descriptor_len;
  std::string out(ri_body, size_t(sig - ri_body));
  for (const char *kwd : {"\nread-history ", "\nwrite-history "}) {
    const char *cp = static_cast<const char *>(zub_memstr(ei_body, ei_len, kwd));
    if (!cp)
      continue;
    ++cp;
    const char *eol = static_cast<const char *>(memchr(cp, '\n', ei_len - size_t(cp - ei_body)));
    if (!eol)
      continue;
    out.append(cp, size_t(eol - cp) + 1);
  }
  out.append(sig, ri_len - size_t(sig - ri_body));
  return zub_strdup(out.c_str());
}

int list_server_status_v1(smartlist_t *routers, char **out, int for_controller)
{
  const time_t now = time(nullptr);
  const time_t cutoff = now - ROUTER_MAX_AGE_TO_PUBLISH;
  const bool authdir = authdir_mode_publishes_statuses(get_options());
  smartlist_t *entries = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (routers, routerinfo_t *, ri) {
    const node_t *node = node_get_by_id(ri->cache_info.identity_digest);
    if (authdir)
      nodelist_hooks()->dirserv_set_router_is_running(ri, now);
    // A router without its node counts as neither running nor valid.
    const bool running = node && node->is_running;
    if (for_controller) {
      char name[MAX_VERBOSE_NICKNAME_LEN + 1];
      router_get_verbose_nickname(name, ri);
      smartlist_add_asprintf(entries, "%s%s", running ? "" : "!", name);
    } else if (ri->cache_info.published_on >= cutoff) {
      smartlist_add_asprintf(entries, "%s%s%s$%s", running ? "" : "!",
                             node && node->is_valid ? ri->nickname : "",
                             node && node->is_valid ? "=" : "",
                             hex_str(ri->cache_info.identity_digest, DIGEST_LEN));
    }
  }
  SMARTLIST_FOREACH_END(ri);
  *out = smartlist_join_strings(entries, " ", 0, nullptr);
  SMARTLIST_FOREACH(entries, char *, cp, zub_free(cp));
  smartlist_free(entries);
  return 0;
}

int getinfo_helper_dir(control_connection_t *, const char *question, char **answer,
                       const char **errmsg)
{
  const or_options_t *options = get_options();
  if (!strcmpstart(question, "desc/id/") || !strcmpstart(question, "desc/name/")) {
    const bool by_id = !strcmpstart(question, "desc/id/");
    const node_t *node = by_id ? node_get_by_hex_id(question + strlen("desc/id/"), 0)
                               : node_get_by_nickname(question + strlen("desc/name/"), 0);
    if (const routerinfo_t *ri = router_of(node))
      *answer = signed_body_dup(&ri->cache_info);
    else if (!we_fetch_router_descriptors(options))
      *errmsg = by_id ? "We fetch microdescriptors, not router descriptors. You'll need to use "
                        "md/id/* instead of desc/id/*."
                      : "We fetch microdescriptors, not router descriptors. You'll need to use "
                        "md/name/* instead of desc/name/*.";
  } else if (!strcmp(question, "desc/download-enabled")) {
    *answer = zub_strdup(we_fetch_router_descriptors(options) ? "1" : "0");
  } else if (!strcmp(question, "desc/all-recent")) {
    *answer = all_descriptors([](const routerinfo_t *ri) { return signed_body_dup(&ri->cache_info); });
  } else if (!strcmp(question, "desc/all-recent-extrainfo-hack")) {
    *answer = all_descriptors([](const routerinfo_t *ri) -> char * {
      const char *body = signed_descriptor_get_body(&ri->cache_info);
      if (!body)
        return nullptr;
      const signed_descriptor_t *ei =
          extrainfo_get_by_descriptor_digest(ri->cache_info.extra_info_digest);
      return ei ? munge_extrainfo_into_routerinfo(body, &ri->cache_info, ei)
                : zub_strndup(body, ri->cache_info.signed_descriptor_len);
    });
  } else if (!strcmpstart(question, "hs/client/desc/id/")) {
    return onion_descriptor(question + strlen("hs/client/desc/id/"), answer, errmsg,
                            client_v2_desc, client_v3_desc);
  } else if (!strcmpstart(question, "hs/service/desc/id/")) {
    return onion_descriptor(question + strlen("hs/service/desc/id/"), answer, errmsg,
                            service_v2_desc, [](const ed25519_public_key_t *pk) {
                              return control_hooks()->hs_service_lookup_current_desc.get_or(
                                  [](const ed25519_public_key_t *) -> char * { return nullptr; })(
                                  pk);
                            });
  } else if (!strcmp(question, "md/all")) {
    std::string out;
    SMARTLIST_FOREACH_BEGIN (const_cast<smartlist_t *>(nodelist_get_list()), const node_t *, n) {
      if (char *md = microdesc_body(n)) {
        out += md;
        zub_free(md);
      }
    }
    SMARTLIST_FOREACH_END(n);
    *answer = zub_strdup(out.c_str());
  } else if (!strcmpstart(question, "md/id/")) {
    *answer = microdesc_body(node_get_by_hex_id(question + strlen("md/id/"), 0));
  } else if (!strcmpstart(question, "md/name/")) {
    *answer = microdesc_body(node_get_by_nickname(question + strlen("md/name/"), 0));
  } else if (!strcmp(question, "md/download-enabled")) {
    *answer = zub_strdup(we_fetch_microdescriptors(options) ? "1" : "0");
  } else if (!strcmpstart(question, "desc-annotations/id/")) {
    const node_t *node = node_get_by_hex_id(question + strlen("desc-annotations/id/"), 0);
    if (const routerinfo_t *ri = router_of(node)) {
      if (const char *annotations = signed_descriptor_get_annotations(&ri->cache_info))
        *answer = zub_strndup(annotations, ri->cache_info.annotations_len);
    }
  } else if (!strcmpstart(question, "dir/server/")) {
    return dir_server_descriptors(question, answer, errmsg);
  } else if (!strcmpstart(question, "dir/status/")) {
    *answer = zub_strdup("");
  } else if (!strcmp(question, "dir/status-vote/current/consensus")) {
    return cached_consensus(answer, errmsg);
  } else if (!strcmp(question, "network-status")) {
    static bool warned = false;
    if (!warned) {
      log_warn(LD_CONTROL,
               "GETINFO network-status is deprecated; it will go away in a future version of "
               "Zub.");
      warned = true;
    }
    routerlist_t *rl = router_get_routerlist();
    if (!rl || !rl->routers || list_server_status_v1(rl->routers, answer, 1) < 0)
      return -1;
  } else if (!strcmpstart(question, "extra-info/digest/")) {
    *answer = extra_info_by_digest(question + strlen("extra-info/digest/"));
  }
  return 0;
}

// ---- Downloads

char *download_status_to_string(const download_status_t *dl)
{
  char tbuf[ISO_TIME_LEN + 1];
  format_iso_time(tbuf, download_status_get_next_attempt_at(dl));
  const char *schedule;
  switch (dl->schedule) {
    case DL_SCHED_GENERIC: schedule = "DL_SCHED_GENERIC"; break;
    case DL_SCHED_CONSENSUS: schedule = "DL_SCHED_CONSENSUS"; break;
    case DL_SCHED_BRIDGE: schedule = "DL_SCHED_BRIDGE"; break;
    default: schedule = "unknown"; break;
  }
  char *out = nullptr;
  zub_asprintf(&out,
               "next-attempt-at %s\nn-download-failures %u\nn-download-attempts %u\nschedule "
               "%s\nwant-authority %s\nincrement-on %s\nbackoff %s\nlast-backoff-position "
               "%u\nlast-delay-used %d\n",
               tbuf, unsigned(dl->n_download_failures), unsigned(dl->n_download_attempts),
               schedule,
               dl->want_authority == DL_WANT_AUTHORITY ? "DL_WANT_AUTHORITY"
                                                       : "DL_WANT_ANY_DIRSERVER",
               dl->increment_on == DL_SCHED_INCREMENT_ATTEMPT ? "DL_SCHED_INCREMENT_ATTEMPT"
                                                              : "DL_SCHED_INCREMENT_FAILURE",
               "DL_SCHED_RANDOM_EXPONENTIAL", unsigned(dl->last_backoff_position),
               dl->last_delay_used);
  return out;
}

namespace {

// What a downloads/ question asks for: one status, or a list of digests.
struct download_answer_t {
  download_status_t *dl = nullptr;
  smartlist_t *digests = nullptr;
};

bool decode_digest(char *out, const char *hex, size_t len)
{
  return base16_decode(out, DIGEST_LEN, hex, len) == DIGEST_LEN;
}

void downloads_networkstatus(const char *flavor, download_answer_t *a, const char **errmsg)
{
  static const struct {
    const char *name;
    consensus_flavor_t flav;
    download_status_t *(*get)(consensus_flavor_t);
  } rows[] = {
      {"ns", FLAV_NS, networkstatus_get_dl_status_by_flavor},
      {"ns/bootstrap", FLAV_NS, networkstatus_get_dl_status_by_flavor_bootstrap},
      {"ns/running", FLAV_NS, networkstatus_get_dl_status_by_flavor_running},
      {"microdesc", FLAV_MICRODESC, networkstatus_get_dl_status_by_flavor},
      {"microdesc/bootstrap", FLAV_MICRODESC, networkstatus_get_dl_status_by_flavor_bootstrap},
      {"microdesc/running", FLAV_MICRODESC, networkstatus_get_dl_status_by_flavor_running},
  };
  for (const auto &row : rows) {
    if (!strcmp(flavor, row.name)) {
      a->dl = row.get(row.flav);
      return;
    }
  }
  *errmsg = "Unknown flavor";
}

void downloads_cert(const char *req, download_answer_t *a, const char **errmsg)
{
  if (!strcmp(req, "fps")) {
    if (!(a->digests = list_authority_ids_with_downloads()))
      *errmsg = "Failed to get list of authority identity digests (!)";
    return;
  }
  if (strcmpstart(req, "fp/")) {
    *errmsg = "Unknown certificate download status query";
    return;
  }
  req += strlen("fp/");
  char id_digest[DIGEST_LEN], sk_digest[DIGEST_LEN];
  const char *sk_req = strchr(req, '/');
  if (!sk_req) {
    if (strlen(req) != HEX_DIGEST_LEN || !decode_digest(id_digest, req, HEX_DIGEST_LEN))
      *errmsg = "That didn't look like a digest";
    else if (!(a->dl = id_only_download_status_for_authority_id(id_digest)))
      *errmsg = "Failed to get download status for this authority identity digest";
    return;
  }
  if (!decode_digest(id_digest, req, size_t(sk_req - req))) {
    *errmsg = "That didn't look like an identity digest";
    return;
  }
  ++sk_req;
  if (!strcmp(sk_req, "sks")) {
    if (!(a->digests = list_sk_digests_for_authority_id(id_digest)))
      *errmsg = "Failed to get list of signing key digests for this authority identity digest";
  } else if (!decode_digest(sk_digest, sk_req, strlen(sk_req))) {
    *errmsg = "That didn't look like a signing key digest";
  } else if (!(a->dl = download_status_for_authority_id_and_sk(id_digest, sk_digest))) {
    *errmsg = "Failed to get download status for this identity/signing key digest pair";
  }
}

// downloads/desc/ and downloads/bridge/: a list, or one status by digest.
void downloads_by_digest(const char *req, const char *list_key, download_answer_t *a,
                         const char **errmsg, smartlist_t *(*list)(void),
                         download_status_t *(*one)(const char *), const char *no_list,
                         const char *no_such, const char *unknown)
{
  char digest[DIGEST_LEN];
  if (!strcmp(req, list_key)) {
    if (!(a->digests = list()))
      *errmsg = no_list;
  } else if (strlen(req) == HEX_DIGEST_LEN) {
    if (!decode_digest(digest, req, HEX_DIGEST_LEN))
      *errmsg = "That didn't look like a digest";
    else if (!(a->dl = one(digest)))
      *errmsg = no_such;
  } else {
    *errmsg = unknown;
  }
}

}  // namespace

int getinfo_helper_downloads(control_connection_t *conn, const char *question, char **answer,
                             const char **errmsg)
{
  zub_require(conn && question && answer && errmsg);
  *errmsg = nullptr;
  download_answer_t a;
  if (!strcmpstart(question, "downloads/networkstatus/")) {
    downloads_networkstatus(question + strlen("downloads/networkstatus/"), &a, errmsg);
  } else if (!strcmpstart(question, "downloads/cert/")) {
    downloads_cert(question + strlen("downloads/cert/"), &a, errmsg);
  } else if (!strcmpstart(question, "downloads/desc/")) {
    downloads_by_digest(question + strlen("downloads/desc/"), "descs", &a, errmsg,
                        router_get_descriptor_digests, router_get_dl_status_by_descriptor_digest,
                        "We don't seem to have a networkstatus-flavored consensus",
                        "No such descriptor digest found",
                        "Unknown router descriptor download status query");
  } else if (!strcmpstart(question, "downloads/bridge/")) {
    downloads_by_digest(question + strlen("downloads/bridge/"), "bridges", &a, errmsg,
                        list_bridge_identities, get_bridge_dl_status_by_id,
                        "We don't seem to be using bridges", "No such bridge identity digest found",
                        "Unknown bridge descriptor download status query");
  } else {
    *errmsg = "Unknown download status query";
  }
  if (a.dl) {
    *answer = download_status_to_string(a.dl);
    return 0;
  }
  if (a.digests) {
    std::string out;
    SMARTLIST_FOREACH_BEGIN (a.digests, char *, d) {
      out += hex_str(d, DIGEST_LEN);
      out += '\n';
      zub_free(d);
    }
    SMARTLIST_FOREACH_END(d);
    smartlist_free(a.digests);
    *answer = zub_strdup(out.c_str());
    return 0;
  }
  if (!*errmsg)
    *errmsg = "Unknown error";
  return -1;
}
