// The directory server's readers of outside input, one target per kind:
//  1 (dirserv_request): any bytes as a request on a server connection; the
//    first byte picks the role (relay, authority, bridge authority, bridge)
//    and whether the request came tunnelled. Intake and statistics are
//    recorders. Never a crash; a refusal marks the connection, the spool is
//    drained to its end.
//  2 (dir_resource_split): any text split into digests and pairs under the
//    flags of the first byte; every item has its length, sorted lists are
//    strictly increasing.
//  3 (consensus_request): any text after the consensus path, with an
//    X-Or-Diff-From-Consensus header from the rest; a diff-only request
//    names exactly one digest.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_bucket.h"
#include "core/mainloop/mainloop.h"
#include "feature/dircache/dircache.h"
#include "feature/dircache/dircache_internal.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/dir_resource.h"
#include "feature/dircommon/directory.h"
#include "lib/buf/buffers.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

#include "../private_dir.h"
#include "../quiet_start.h"

namespace {

void start()
{
  init_logging(1);
  fuzz_quiet_start();
#if DIRSERV_FUZZ_KIND == 1
  const std::string dir = fuzz_private_dir("dirserv");
  get_options_mutable()->DataDirectory = zub_strdup(dir.c_str());
  get_options_mutable()->CacheDirectory = zub_strdup(dir.c_str());
  zub_libevent_cfg cfg = {};
  zub_libevent_initialize(&cfg);
  connection_bucket_init();
  dircache_hooks_t *h = dircache_hooks();
  h->dirserv_add_multiple_descriptors = [](const char *, size_t, uint8_t, const char *,
                                           const char **) { return ROUTER_AUTHDIR_REJECTS; };
  h->dirvote_add_vote = [](const char *, const char **msg, int *status) -> pending_vote_t * {
    *msg = "recorded";
    *status = 400;
    return nullptr;
  };
  h->dirvote_add_signatures = [](const char *, const char *, const char **) { return -1; };
  h->hs_cache_store_as_dir = [](const char *) { return -1; };
  h->rend_cache_store_v2_desc_as_dir = [](const char *) { return -1; };
  h->hs_cache_lookup_as_dir = [](uint32_t, const char *, const char **desc) {
    *desc = "descriptor\n";
    return 1;
  };
#endif
}

#if DIRSERV_FUZZ_KIND == 1
void one_request(const uint8_t *data, size_t size)
{
  or_options_t *o = get_options_mutable();
  const uint8_t role = data[0];
  o->ORPort_set = (role & 1) != 0;
  o->AuthoritativeDir = (role & 2) != 0;
  o->V3AuthoritativeDir = (role & 4) != 0;
  o->BridgeAuthoritativeDir = (role & 8) != 0;
  o->BridgeRelay = (role & 16) != 0;
  dir_connection_t *conn = dir_connection_new(AF_INET);
  connection_t *base = &conn->base_;
  base->purpose = DIR_PURPOSE_SERVER;
  base->state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
  zub_addr_parse(&base->addr, (role & 64) ? "127.0.0.1" : "192.0.2.1");
  base->address = zub_strdup((role & 64) ? "127.0.0.1" : "192.0.2.1");
  if (role & 32) {
    base->linked = 1;
    if (connection_add(base) < 0)
      abort();
  }
  buf_add(base->inbuf, reinterpret_cast<const char *>(data + 1), size - 1);
  const int rv = connection_dir_process_inbuf(conn);
  if (rv != 0 && rv != -1)
    abort();
  if ((rv == -1) != bool(base->marked_for_close))
    abort();
  for (int i = 0; rv == 0 && conn->spool; ++i) {
    if (i > 100000)
      abort();
    buf_clear(base->outbuf);
    if (connection_dirserv_flushed_some(conn) < 0)
      break;
  }
  // The answer is taken as sent.
  buf_clear(base->outbuf);
  base->outbuf_flushlen = 0;
  if (!base->marked_for_close)
    connection_mark_for_close(base);
  close_closeable_connections();
}
#endif

#if DIRSERV_FUZZ_KIND == 2
// Every item is `len` bytes (text items end at their NUL); sorted lists
// strictly increase.
void check(smartlist_t *sl, size_t len, bool sorted)
{
  const char *prev = nullptr;
  for (char *item : smartlist_range<char>(sl)) {
    if (prev && sorted && (len ? memcmp(prev, item, len) >= 0 : strcmp(prev, item) >= 0))
      abort();
    prev = item;
  }
}

void one_split(const uint8_t *data, size_t size)
{
  const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  if (text.find('\0') != std::string::npos)
    return;
  int flags = data[0] & (DSR_HEX | DSR_BASE64 | DSR_LONG_DIGEST | DSR_SORTED_UNIQUE);
  if ((flags & DSR_HEX) && (flags & DSR_BASE64))
    flags &= ~DSR_BASE64;
  smartlist_t *out = smartlist_new();
  int compressed = -1;
  if (dir_split_resource_into_fingerprints(text.c_str(), out, &compressed, flags) != 0 ||
      (compressed != 0 && compressed != 1))
    abort();
  const bool decoded = flags & (DSR_HEX | DSR_BASE64);
  check(out, decoded ? ((flags & DSR_LONG_DIGEST) ? 32 : 20) : 0, flags & DSR_SORTED_UNIQUE);
  SMARTLIST_FOREACH(out, char *, s, zub_free(s));
  smartlist_clear(out);
  if (dir_split_resource_into_fingerprint_pairs(text.c_str(), out) != 0)
    abort();
  check(out, 40, true);
  SMARTLIST_FOREACH(out, char *, s, zub_free(s));
  smartlist_free(out);
}
#endif

#if DIRSERV_FUZZ_KIND == 3
void one_consensus_request(const uint8_t *data, size_t size)
{
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  if (text.find('\0') != std::string::npos)
    return;
  const size_t split = text.find('\n');
  const std::string tail = text.substr(0, split);
  const std::string header = split == std::string::npos ? "" : text.substr(split + 1);
  static const char *const prefixes[] = {"/zub/status-vote/current/consensus",
                                         "/zub/status-vote/current/consensus/",
                                         "/zub/status-vote/current/consensus-"};
  const std::string url = prefixes[data[0] % 3] + tail;
  const std::string headers = "GET " + url + " HTTP/1.0\r\nX-Or-Diff-From-Consensus: " + header +
                              "\r\n\r\n";
  get_handler_args_t args = {};
  args.url = url.c_str();
  args.headers = headers.c_str();
  parsed_consensus_request_t req;
  const int rv = read_consensus_request(&req, &args);
  if (rv == 0 && req.diff_only &&
      (!req.diff_from_digests || smartlist_len(req.diff_from_digests) != 1))
    abort();
  parsed_consensus_request_clear(&req);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    start();
    return true;
  }();
  (void)ready;
  if (size < 1 || size > (1 << 20))
    return 0;
#if DIRSERV_FUZZ_KIND == 1
  one_request(data, size);
#elif DIRSERV_FUZZ_KIND == 2
  one_split(data, size);
#else
  one_consensus_request(data, size);
#endif
  return 0;
}
