// Whole responses to a directory request of each purpose, as a server may
// send them: the first byte picks the purpose (and its resource), the
// second whether the request travelled anonymously and what the stores
// answer; the rest is what the server sent before closing. The stores are
// recorders. Never a crash; the response is handled once, the connection
// is marked, and a handled response leaves it finished, a refused one not.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "feature/dircommon/dirclient.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/dirrequest.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/hs/hs_ident.h"
#include "feature/rend/rendcommon.h"
#include "lib/buf/buffers.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

#include "../private_dir.h"
#include "../quiet_start.h"

namespace {

// One kind of request to answer; a null resource leaves the connection's requested_resource unset.
struct Purpose {
  int purpose;
  const char *resource;
};
// Indexed by the first input byte modulo the table's length. With 17 entries, byte 20 picks index
// 3, the "fp-sk/" certificate fetch. Adding, removing or moving an entry changes which purpose an
// existing input exercises.
constexpr Purpose PURPOSES[] = {
    {DIR_PURPOSE_FETCH_CONSENSUS, "microdesc"},
    {DIR_PURPOSE_FETCH_CONSENSUS, nullptr},
    {DIR_PURPOSE_FETCH_CERTIFICATE, "fp/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
    {DIR_PURPOSE_FETCH_CERTIFICATE,
     "fp-sk/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"},
    {DIR_PURPOSE_FETCH_STATUS_VOTE, "d/AAAA"},
    {DIR_PURPOSE_FETCH_DETACHED_SIGNATURES, nullptr},
    {DIR_PURPOSE_FETCH_SERVERDESC, "d/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.z"},
    {DIR_PURPOSE_FETCH_SERVERDESC, "all"},
    {DIR_PURPOSE_FETCH_EXTRAINFO, "fp/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
    {DIR_PURPOSE_FETCH_MICRODESC, "d/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.z"},
    {DIR_PURPOSE_UPLOAD_SERVERDESC, nullptr},
    {DIR_PURPOSE_UPLOAD_VOTE, nullptr},
    {DIR_PURPOSE_UPLOAD_SIGNATURES, nullptr},
    {DIR_PURPOSE_FETCH_RENDDESC_V2, "abcdefghijklmnopqrstuvwxyz234567"},
    {DIR_PURPOSE_UPLOAD_RENDDESC_V2, nullptr},
    {DIR_PURPOSE_FETCH_HSDESC, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
    {DIR_PURPOSE_UPLOAD_HSDESC, "3"},
};

// The result that the storing hooks give for the current input, 0 or -1. The hooks are plain
// function pointers whose lambdas can capture nothing, so the value reaches them through this
// variable.
int store_answer = 0;

// Installed once per process. Hooks that return store_answer read it when called, so their result
// follows the current input without being installed again; the others answer the same way for
// every input.
void set_recorders()
{
  dirclient_hooks_t *h = dirclient_hooks();
  h->entry_guard_succeeded = [](circuit_guard_state_t **) { return 1; };
  h->entry_guard_failed = [](circuit_guard_state_t **) {};
  h->router_new_address_suggestion = [](const char *, const dir_connection_t *) {};
  h->router_dirport_found_reachable = [] {};
  h->networkstatus_set_current_consensus = [](const char *, const char *, unsigned,
                                              const char *) { return store_answer; };
  h->networkstatus_consensus_download_failed = [](int, const char *) {};
  h->trusted_dirs_load_certs_from_string = [](const char *, int, int, const char *) {
    return store_answer;
  };
  h->authority_cert_dl_failed = [](const char *, const char *, int) {};
  h->router_load_routers_from_string = [](const char *, const char *, saved_location_t,
                                          smartlist_t *, int, const char *) { return 0; };
  h->router_load_extrainfo_from_string = [](const char *, const char *, saved_location_t,
                                            smartlist_t *, int) {};
  // Each call hands back a new empty list instead of null, so the caller sees a valid result in
  // which no microdescriptor was added.
  h->microdescs_add_to_cache = [](microdesc_cache_t *, const char *, const char *,
                                  saved_location_t, int, time_t, smartlist_t *) {
    return smartlist_new();
  };
  h->directory_info_has_arrived = [](time_t, int, int) {};
  h->router_set_status = [](const char *, int) {};
  h->retry_bridge_descriptor_fetch_directly = [](const char *) {};
  // The pointer is null whether or not the vote is taken, so the outcome travels in status: 200
  // when store_answer is 0, 400 when it is -1.
  h->dirvote_add_vote = [](const char *, const char **msg, int *status) -> pending_vote_t * {
    *msg = "recorded";
    *status = store_answer ? 400 : 200;
    return nullptr;
  };
  h->dirvote_add_signatures = [](const char *, const char *, const char **msg) {
    *msg = nullptr;
    return store_answer;
  };
  h->rend_cache_store_v2_desc_as_client = [](const char *, const char *, const rend_data_t *,
                                             rend_cache_entry_t **) { return store_answer; };
  h->hs_cache_store_as_client = [](const char *, const ed25519_public_key_t *) {
    return store_answer;
  };
  h->rend_client_refetch_v2_renddesc = [](rend_data_t *) {};
  h->hs_client_refetch_hsdesc = [](const ed25519_public_key_t *) { return 0; };
  // Certificate failures replan their downloads: nothing is launched.
  dlstatus_hooks()->fetch = [](int, int, const char *, int, download_want_authority_t) {};
  // Follow-up requests end here, so handling one response never opens another connection.
  dirrequest_hooks()->initiate = [](directory_request_t *) {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static const bool ready = [] {
    init_logging(1);
    fuzz_quiet_start();
    const std::string dir = fuzz_private_dir("dirclient");
    // Each option gets its own heap copy, since dir is a local string that is gone once this
    // lambda returns.
    get_options_mutable()->DataDirectory = zub_strdup(dir.c_str());
    get_options_mutable()->CacheDirectory = zub_strdup(dir.c_str());
    set_recorders();
    return true;
  }();
  (void)ready;
  // Two control bytes are required, but a size of exactly 2 is valid and stands for a server that
  // closed without sending anything. The upper limit of 1048576 bytes includes the control bytes.
  if (size < 2 || size > (1 << 20))
    return 0;
  const Purpose &p = PURPOSES[data[0] % (sizeof(PURPOSES) / sizeof(PURPOSES[0]))];
  // Set for every input, because the variable keeps its value between calls. A second byte of 3
  // means an anonymous request and failing stores; 2 means a direct request and failing stores.
  store_answer = (data[1] & 2) ? -1 : 0;

  dir_connection_t *conn = dir_connection_new(AF_INET);
  connection_t *base = &conn->base_;
  base->purpose = uint8_t(p.purpose);
  // The connection is put straight into the state of a client that has sent its request and is
  // reading the answer, so no socket or earlier exchange is needed.
  base->state = DIR_CONN_STATE_CLIENT_READING;
  zub_addr_parse(&base->addr, "127.0.0.5");
  base->port = 9030;
  base->address = zub_strdup("127.0.0.5");
  memset(conn->identity_digest, 'I', DIGEST_LEN);
  conn->dirconn_direct = !(data[1] & 1);
  // Copied to the heap because the connection holds this as a string of its own, while the table's
  // entries are literals that must not be freed.
  if (p.resource)
    conn->requested_resource = zub_strdup(p.resource);
  // Hidden-service requests carry the identity of the service they concern: rend_data for the v2
  // purposes here, hs_ident for the HSDESC ones below. Other purposes get neither. A new table
  // entry of either family needs its purpose added to the matching test.
  if (p.purpose == DIR_PURPOSE_FETCH_RENDDESC_V2 || p.purpose == DIR_PURPOSE_UPLOAD_RENDDESC_V2) {
    conn->rend_data = rend_data_service_create("servicexyz234567", nullptr, nullptr, REND_NO_AUTH);
  }
  if (p.purpose == DIR_PURPOSE_FETCH_HSDESC || p.purpose == DIR_PURPOSE_UPLOAD_HSDESC)
    conn->hs_ident = zub_new_zero<hs_ident_dir_conn_t>();
  // The whole response and the end-of-file mark must be in place before the handler is called, as
  // it takes what is in inbuf to be everything the server sent.
  buf_add(base->inbuf, reinterpret_cast<const char *>(data + 2), size - 2);
  base->inbuf_reached_eof = 1;

  // Both results must leave the connection marked: 0 for a handled response and -1 for a refused
  // one.
  const int rv = connection_dir_reached_eof(conn);
  if ((rv != 0 && rv != -1) || !base->marked_for_close)
    abort();
  // Checks both directions at once: a 0 without the finished state aborts, and so does a finished
  // state with -1.
  if ((rv == 0) != (base->state == DIR_CONN_STATE_CLIENT_FINISHED))
    abort();
  // Marking only queues the connection for closing. This call disposes of it, so connections do
  // not pile up from one input to the next; conn and base must not be used afterwards.
  close_closeable_connections();
  return 0;
}
