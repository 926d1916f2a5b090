// What a directory request that ended without a usable answer costs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feature/client/entrynodes.h"
#include "feature/dircommon/dirclient.h"
#include "feature/dircommon/dlstatus.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/router.h"
#include "feature/relay/router_internal.h"
#include "feature/rend/rendcommon.h"
#include "lib/wallclock/wallclock.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"
#include "support/consensus.h"
#include "support/log_capture.h"
#include "dirclient_support.h"

namespace {

// Closes client directory connections that never got a usable answer and checks, in order, which
// parts of the program are told about it. SetUp swaps the failure hooks for recorders that append
// one short string to the shared list `calls`. A test then builds a connection with client_conn,
// sends it through close(), and compares the whole list, so a missing, extra or misplaced report
// fails. The list is shared by the whole fixture, so it has to be cleared between cases. The last
// test skips connections and calls the download-failure functions directly.
struct FailureTest : DirClientTest {
  // Static because the hooks are lambdas without captures, stored as plain function pointers; they
  // have no fixture object through which to reach a member.
  static inline std::vector<std::string> calls;
  static void note(const std::string &call) { calls.push_back(call); }

  void SetUp() override
  {
    // The base set-up comes first so that nothing it does to the hooks can replace the recorders
    // installed below.
    DirClientTest::SetUp();
    calls.clear();
    dirclient_hooks_t *h = dirclient_hooks();
    h->entry_guard_failed = [](circuit_guard_state_t **) { note("guard failed"); };
    // Just the first identity byte is kept, as two hexadecimal digits. A server whose identity
    // starts with 'I' (0x49) is therefore noted as "down 49", and " up" would follow if the status
    // were set the other way.
    h->router_set_status = [](const char *d, int up) {
      note(std::string("down ") + hex_str(d, 1) + (up ? " up" : ""));
    };
    h->networkstatus_consensus_download_failed = [](int status, const char *flavor) {
      note("consensus failed " + std::to_string(status) + " " + flavor);
    };
    // A failure by identity alone passes a null `sk` and gives "cert failed AA 0"; an identity and
    // signing-key pair gives "cert failed AA BB 0". The last number is the status, 0 in these
    // tests because no HTTP answer arrived.
    h->authority_cert_dl_failed = [](const char *id, const char *sk, int status) {
      note(std::string("cert failed ") + hex_str(id, 1) + (sk ? std::string(" ") + hex_str(sk, 1) : "") +
           " " + std::to_string(status));
    };
    h->retry_bridge_descriptor_fetch_directly = [](const char *d) {
      note(std::string("retry bridge ") + hex_str(d, 1));
    };
    h->rend_client_refetch_v2_renddesc = [](rend_data_t *) { note("rend refetch"); };
    h->hs_client_refetch_hsdesc = [](const ed25519_public_key_t *) {
      note("hs refetch");
      return 0;
    };
  }
  // Closes `conn` as the main loop would, running its close handler.
  static void close(dir_connection_t *conn)
  {
    // Marking just queues the connection; the next call does the closing and runs the handler. By
    // the time this returns `calls` is complete, and no caller touches `conn` again.
    connection_mark_for_close(&conn->base_);
    close_closeable_connections();
  }
};

// Checks that the server is charged first whatever was asked for, and that the follow-up then
// depends on the purpose and on the form of the resource.
TEST_F(FailureTest, EveryPurposeOfAFailedRequest)
{
  // Forty hexadecimal digits decode to twenty bytes of 0xAA or 0xBB, which is why the recorders
  // print "AA" and "BB".
  const std::string a40(40, 'A'), b40(40, 'B');
  struct Case {
    const char *name;
    int purpose;
    int router_purpose;
    std::string resource;  // empty: none
    std::vector<std::string> calls;
    const char *log;
  };
  // The bridge row shows that a bad list item costs just itself: "nothex" is logged while the
  // fingerprints on both sides are retried. The consensus row without a flavour expects no
  // consensus report, since there is no schedule to name. The certificate row "all" is neither
  // "fp/" nor "fp-sk/", so it ends in a log line and no certificate is marked as failed.
  const std::vector<Case> cases = {
      {"descriptors", DIR_PURPOSE_FETCH_SERVERDESC, ROUTER_PURPOSE_GENERAL, "d/" + a40,
       {"down 49"},
       "Giving up on serverdesc/extrainfo fetch from directory server at '127.0.0.5'; retrying"},
      {"bridge descriptors", DIR_PURPOSE_FETCH_SERVERDESC, ROUTER_PURPOSE_BRIDGE,
       "fp/" + a40 + "+nothex+" + b40, {"down 49", "retry bridge AA", "retry bridge BB"},
       "Malformed fingerprint in list: \"nothex\""},
      {"extra-info", DIR_PURPOSE_FETCH_EXTRAINFO, ROUTER_PURPOSE_GENERAL, "d/" + a40, {"down 49"},
       "Giving up on serverdesc/extrainfo fetch"},
      {"consensus", DIR_PURPOSE_FETCH_CONSENSUS, ROUTER_PURPOSE_GENERAL, "microdesc",
       {"down 49", "consensus failed 0 microdesc"}, nullptr},
      {"consensus of no recorded flavour", DIR_PURPOSE_FETCH_CONSENSUS, ROUTER_PURPOSE_GENERAL, "",
       {"down 49"}, nullptr},
      {"certificates", DIR_PURPOSE_FETCH_CERTIFICATE, ROUTER_PURPOSE_GENERAL, "fp/" + a40,
       {"down 49", "cert failed AA 0"},
       "Giving up on certificate fetch from directory server at '127.0.0.5'; retrying"},
      {"certificate pairs", DIR_PURPOSE_FETCH_CERTIFICATE, ROUTER_PURPOSE_GENERAL,
       "fp-sk/" + a40 + "-" + b40 + "+" + b40 + "-" + a40,
       {"down 49", "cert failed AA BB 0", "cert failed BB AA 0"}, nullptr},
      {"certificates of another kind", DIR_PURPOSE_FETCH_CERTIFICATE, ROUTER_PURPOSE_GENERAL,
       "all", {"down 49"}, "Don't know what to do with failure for cert fetch \"all\""},
      {"signatures", DIR_PURPOSE_FETCH_DETACHED_SIGNATURES, ROUTER_PURPOSE_GENERAL, "",
       {"down 49"}, "Giving up downloading detached signatures from '127.0.0.5'"},
      {"votes", DIR_PURPOSE_FETCH_STATUS_VOTE, ROUTER_PURPOSE_GENERAL, "d/x", {"down 49"},
       "Giving up downloading votes from '127.0.0.5'"},
      {"microdescriptors", DIR_PURPOSE_FETCH_MICRODESC, ROUTER_PURPOSE_GENERAL, "d/x",
       {"down 49"},
       "Giving up on downloading microdescriptors from directory server at '127.0.0.5'; will "
       "retry"},
      {"upload", DIR_PURPOSE_UPLOAD_SERVERDESC, ROUTER_PURPOSE_GENERAL, "", {"down 49"}, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    dir_connection_t *conn =
        client_conn(c.purpose, c.resource.empty() ? nullptr : c.resource.c_str());
    // Set by hand on the finished connection. The bridge row is the one that differs from the
    // general purpose, and the one that expects its descriptors to be asked for again.
    conn->router_purpose = uint8_t(c.router_purpose);
    // Captures from the info level, and lives for a single row so that a message logged by an
    // earlier row cannot satisfy this one.
    LogCapture logs(LOG_INFO);
    close(conn);
    EXPECT_EQ(calls, c.calls);
    // A null `log` means the messages are not checked, not that silence is expected.
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
  }
}

TEST_F(FailureTest, WhoIsBlamed)
{
  // The guard that carried the request is told first.
  dir_connection_t *conn = client_conn(DIR_PURPOSE_FETCH_MICRODESC, "d/x",
                                       DIR_CONN_STATE_CONNECTING);
  conn->guard_state = zub_new_zero<circuit_guard_state_t>();
  close(conn);
  EXPECT_EQ(calls, (std::vector<std::string>{"guard failed", "down 49"}));

  // A constrained entry list keeps its servers.
  for (const char *line : {"EntryNodes 127.0.0.9", "UseBridges 1"}) {
    // The server is not marked down under either option, yet the consensus failure is still
    // reported, so the download schedule hears of it. Exact list comparison is what proves that
    // "down 49" is absent.
    SCOPED_TRACE(line);
    use_options(line);
    calls.clear();
    close(client_conn(DIR_PURPOSE_FETCH_CONSENSUS, "ns"));
    EXPECT_EQ(calls, std::vector<std::string>{"consensus failed 0 ns"});
  }
  // Back to default options; otherwise the missing "down" in the sections below could be due to
  // the constrained entry list instead of the reason under test.
  use_options("");

  // Finished requests and server connections cost nothing.
  calls.clear();
  close(client_conn(DIR_PURPOSE_FETCH_CONSENSUS, "ns", DIR_CONN_STATE_CLIENT_FINISHED));
  dir_connection_t *server = client_conn(DIR_PURPOSE_SERVER, nullptr,
                                         DIR_CONN_STATE_SERVER_COMMAND_WAIT);
  close(server);
  // One check covers both connections above, because neither close is followed by a clear.
  EXPECT_TRUE(calls.empty());

  // Our own DirPort test blames nobody and is not retried.
  const std::string me(DIGEST_LEN, 'I');
  router_set_my_id_digest(reinterpret_cast<const uint8_t *>(me.data()));
  auto *ri = zub_new_zero<routerinfo_t>();
  ri->addr = 0x7f000005;
  ri->dir_port = 9030;
  router_set_my_routerinfo(ri);
  conn = client_conn(DIR_PURPOSE_FETCH_SERVERDESC, "authority.z");
  // The guard is told even here, since it did fail to carry the request; what the self test
  // suppresses is the mark against the server.
  conn->guard_state = zub_new_zero<circuit_guard_state_t>();
  EXPECT_TRUE(directory_conn_is_self_reachability_test(conn));
  close(conn);
  EXPECT_EQ(calls, std::vector<std::string>{"guard failed"});
  // Any other port is somebody else.
  conn = client_conn(DIR_PURPOSE_FETCH_SERVERDESC, "authority.z");
  conn->base_.port = 9031;
  EXPECT_FALSE(directory_conn_is_self_reachability_test(conn));
  close(conn);
  // Unhooked before it is freed, so that the router code is not left with a pointer to released
  // memory.
  router_set_my_routerinfo(nullptr);
  zub_free(ri);
  // The identity is process-wide and outlives this test; left in place, a later connection to a
  // server of identity 'I' could pass for a self test.
  router_set_my_id_digest(reinterpret_cast<const uint8_t *>(std::string(DIGEST_LEN, 0).data()));
}

// The purpose, not the state, says whether a descriptor arrived. A finished connection still
// carrying a FETCH purpose is restarted, while one changed to HAS_FETCHED is left alone. The
// server is marked down just in the row whose request did not finish.
TEST_F(FailureTest, OnionServiceFetchesAreRestarted)
{
  struct Case {
    const char *name;
    int purpose;
    bool with_ident;
    int state;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"v2 failed", DIR_PURPOSE_FETCH_RENDDESC_V2, true, DIR_CONN_STATE_CLIENT_READING,
       {"down 49", "rend refetch"}},
      {"v2 answered without a descriptor", DIR_PURPOSE_FETCH_RENDDESC_V2, true,
       DIR_CONN_STATE_CLIENT_FINISHED, {"rend refetch"}},
      {"v2 fetched", DIR_PURPOSE_HAS_FETCHED_RENDDESC_V2, true, DIR_CONN_STATE_CLIENT_FINISHED,
       {}},
      {"v3 answered without a descriptor", DIR_PURPOSE_FETCH_HSDESC, true,
       DIR_CONN_STATE_CLIENT_FINISHED, {"hs refetch"}},
      {"v3 without an identity", DIR_PURPOSE_FETCH_HSDESC, false, DIR_CONN_STATE_CLIENT_FINISHED,
       {}},
      {"v3 fetched", DIR_PURPOSE_HAS_FETCHED_HSDESC, true, DIR_CONN_STATE_CLIENT_FINISHED, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    dir_connection_t *conn = client_conn(c.purpose, "x", c.state);
    const bool v2 = c.purpose == DIR_PURPOSE_FETCH_RENDDESC_V2 ||
                    c.purpose == DIR_PURPOSE_HAS_FETCHED_RENDDESC_V2;
    if (v2) {
      conn->rend_data = rend_data_service_create("", nullptr, nullptr, REND_NO_AUTH);
      // Seventeen bytes are the sixteen characters of the address and its terminating null.
      memcpy(TO_REND_DATA_V2(conn->rend_data)->onion_address, "servicexyz234567", 17);
    } else {
      conn->hs_ident = zub_new_zero<hs_ident_dir_conn_t>();
      // Without this the key keeps the zeroes it was allocated with, which the row "v3 without an
      // identity" expects to end with no refetch. One non-zero byte is enough to count as an
      // identity.
      if (c.with_ident)
        conn->hs_ident->identity_pk.pubkey[5] = 1;
    }
    close(conn);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST_F(FailureTest, DocumentDownloadStatuses)
{
  // Microdescriptors: without a microdescriptor consensus nothing at all,
  // not even the note of the server.
  const std::string dir_id(DIGEST_LEN, 'D');
  char md_digest[DIGEST256_LEN];
  memset(md_digest, 'm', sizeof(md_digest));
  smartlist_t *failed = smartlist_new();
  // The list holds its own copy of the digest, which is why its items are freed one by one at the
  // end.
  smartlist_add(failed, zub_memdup(md_digest, DIGEST256_LEN));
  dir_microdesc_download_failed(failed, 404, dir_id.data());
  EXPECT_FALSE(microdesc_relay_is_outdated_dirserver(dir_id.data()));

  networkstatus_t *ns = empty_consensus(FLAV_MICRODESC, approx_time() - 60);
  auto *rs = zub_new_zero<routerstatus_t>();
  // The failed digest is matched against this field; the match is what lets the failure be counted
  // on the entry's own download status.
  memcpy(rs->descriptor_digest, md_digest, DIGEST256_LEN);
  smartlist_add(ns->routerstatus_list, rs);
  current_md_consensus = ns;
  LogCapture logs(LOG_INFO);
  dir_microdesc_download_failed(failed, 404, dir_id.data());
  EXPECT_TRUE(microdesc_relay_is_outdated_dirserver(dir_id.data()));
  EXPECT_EQ(download_status_get_n_failures(&rs->dl_status), 1);
  char b64[BASE64_DIGEST256_LEN + 1];
  digest256_to_base64(b64, md_digest);
  // The server identity is twenty bytes of 'D', 0x44, so in hexadecimal it is forty times the
  // digit 4.
  EXPECT_TRUE(logs.contains(std::string("Failed to download md ") + b64 + " from " +
                            std::string(2 * DIGEST_LEN, '4')));
  // The list of outdated servers is global and would carry this server into later tests.
  microdesc_reset_outdated_dirservers_list();
  SMARTLIST_FOREACH(failed, char *, d, zub_free(d));
  smartlist_free(failed);

  // Descriptors of bridges asked for by identity are asked of the bridges.
  smartlist_t *ids = smartlist_new();
  smartlist_add_strdup(ids, std::string(40, 'C').c_str());
  smartlist_add_strdup(ids, "short");
  calls.clear();
  logs.clear();
  dir_routerdesc_download_failed(ids, 404, ROUTER_PURPOSE_BRIDGE, 0, 0);
  EXPECT_EQ(calls, std::vector<std::string>{"retry bridge CC"});
  EXPECT_TRUE(logs.contains("Malformed fingerprint in list: \"short\""));
  // By descriptor digest a digest we know nothing of is skipped.
  dir_routerdesc_download_failed(ids, 404, ROUTER_PURPOSE_GENERAL, 0, 1);
  // `calls` was not cleared after the first download failure, so an unchanged list means that this
  // call retried nothing.
  EXPECT_EQ(calls, std::vector<std::string>{"retry bridge CC"});
  SMARTLIST_FOREACH(ids, char *, d, zub_free(d));
  smartlist_free(ids);
}

}  // namespace
