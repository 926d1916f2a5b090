// The directory server in process: spools and their refill, the served
// consensus copies, the request reader with its URL table, and uploads
// handed to recorders in place of their intake.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/mainloop/connection_bucket.h"
#include "feature/dircache/dircache.h"
#include "feature/dircache/dircache_internal.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircache/dirserv_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/dir_resource.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerparse.h"
#include "lib/compress/compress.h"
#include "lib/container/smartlist.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "feature/dircommon/dirclient_support.h"

namespace {

// What one call of serve() saw: the return value of connection_dir_process_inbuf, the joined
// output and the close mark. The mark is copied out here because the connection itself may be gone
// by the time a test looks.
struct Served {
  int rv = 0;
  std::string out;    // every byte written, the spool drained
  bool marked = false;
};

// Tests run the real request code and replace entries of the hook table in place, so SetUp resets
// the table before each test. The caches are process-wide, which is why TearDown empties them.
struct DirServTest : DirClientTest {
  HookRestore<dircache_hooks_t> restore_cache_{dircache_hooks()};
  TempDir dir_;

  void SetUp() override
  {
    DirClientTest::SetUp();
    dircache_hooks_reset();
    // Full write buckets: answers are not refused as busy.
    connection_bucket_init();
  }
  void TearDown() override
  {
    // The caches filled by a test go first and the base fixture's teardown last, the reverse of
    // SetUp.
    dirserv_free_all();
    microdesc_free_all();
    routerlist_free_all();
    DirClientTest::TearDown();
  }
  // Options with a private cache directory.
  or_options_t *use_cache_dir()
  {
    or_options_t *o = use_options("");
    // The options get a heap copy of the path, so they do not point into a string that dir_ owns.
    o->CacheDirectory = zub_strdup(dir_.root().c_str());
    return o;
  }
  // A server connection from `peer`, tunnelled (linked, registered) or not.
  static dir_connection_t *server_conn(bool linked, const char *peer = "192.0.2.1")
  {
    dir_connection_t *conn = dir_connection_new(AF_INET);
    connection_t *base = &conn->base_;
    base->purpose = DIR_PURPOSE_SERVER;
    // The starting state is the one for reading a request. Tests that fill a spool by hand move
    // the connection to DIR_CONN_STATE_SERVER_WRITING themselves.
    base->state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
    zub_addr_parse(&base->addr, peer);
    base->address = zub_strdup(peer);
    if (linked) {
      base->linked = 1;
      // EXPECT and not ASSERT: gtest's fatal assertions work only in functions returning void. A
      // linked connection is registered here, which changes how serve() may release it.
      EXPECT_EQ(connection_add(base), 0);
    }
    return conn;
  }
  // Everything on the output, taken off it.
  static std::string drain(dir_connection_t *conn)
  {
    std::string text = buf_text(conn->base_.outbuf);
    // Clearing after reading lets callers append successive drains without repeating bytes. It
    // also makes room, as a refill depends on how much output is still waiting.
    buf_clear(conn->base_.outbuf);
    return text;
  }
  // Answers `request` as the connection layer would, refilling until the
  // spool is empty.
  static Served serve(const std::string &request, bool linked = false,
                      const char *peer = "192.0.2.1")
  {
    dir_connection_t *conn = server_conn(linked, peer);
    buf_add(conn->base_.inbuf, request.data(), request.size());
    Served s;
    s.rv = connection_dir_process_inbuf(conn);
    // Each round empties the output before asking for more. The bound of 10000 rounds ends the
    // loop should a spool fail to run dry, so a test fails instead of hanging.
    for (int i = 0; conn->spool && i < 10000; ++i) {
      s.out += drain(conn);
      EXPECT_EQ(connection_dirserv_flushed_some(conn), 0);
    }
    // Picks up what the last refill wrote before the spool became null. For an answer that used no
    // spool, such as a 404, the loop does not run and this drain takes everything.
    s.out += drain(conn);
    // Must be read before the release below, after which conn may point to freed memory.
    s.marked = conn->base_.marked_for_close;
    // A marked connection is released by the close pass, an unmarked plain one directly. An
    // unmarked linked one is still registered, so freeing it here would leave the registry with a
    // dangling pointer.
    if (s.marked)
      close_closeable_connections();
    else if (!linked)
      connection_free_(&conn->base_);
    return s;
  }
  static std::string status_line(const std::string &out)
  {
    // Without a line break find() gives npos and substr() returns the whole text, so an empty
    // output yields an empty status line. The tests for silent closes compare with that.
    return out.substr(0, out.find("\r\n"));
  }
  static std::string body_of(const std::string &out)
  {
    const size_t at = out.find("\r\n\r\n");
    // The 4 skips the blank line's "\r\n\r\n". A missing blank line and an empty body both give
    // "".
    return at == std::string::npos ? "" : out.substr(at + 4);
  }
  // Puts test relays into the router list; their descriptors' texts.
  std::vector<std::string> add_routers(int n, time_t published)
  {
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) {
      dirgen::DescLayout l;
      l.relay = i;
      l.published = published;
      texts.push_back(dirgen::server_descriptor(l));
      routerinfo_t *ri = router_parse_entry_from_string(texts.back().c_str(), nullptr, 1, 0,
                                                        nullptr, nullptr);
      EXPECT_NE(ri, nullptr);
      const char *msg = nullptr;
      // Once added, the routerinfo belongs to the router list, and routerlist_free_all() in
      // TearDown releases it. msg is printed on failure because it holds the reason for a refusal.
      EXPECT_EQ(router_add_to_routerlist(ri, &msg, 0, 0), ROUTER_ADDED_SUCCESSFULLY) << msg;
    }
    return texts;
  }
  static std::string id_hex(int relay) { return dirgen::hex(dirgen::relay(relay).id_digest); }
};

// ---- Cached objects and the refill ----

TEST_F(DirServTest, PiecewiseObjectGoesOutInPiecesAndOutlivesItsReplacement)
{
  common_digests_t digests = {};
  const uint8_t sha3[DIGEST256_LEN] = {1};
  dirserv_set_cached_consensus_networkstatus("old consensus\n", "ns", &digests, sha3, 1000);
  // A borrowed pointer to the cache's own object, good for changing it in place until a newer
  // consensus of this flavour replaces it.
  cached_dir_t *old = dirserv_get_consensus("ns");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->published, 1000);
  EXPECT_EQ(std::string(old->dir, old->dir_len), "old consensus\n");
  // 20000 bytes to send in place of the deflated copy.
  std::string big(20000, '\0');
  // The i / 251 term makes the pieces differ. 8192 is a multiple of 256, so with i * 7 alone bytes
  // 0, 8192 and 16384 would all be 0. With it they are 0, 32 and 65, and a repeated or swapped
  // piece shows up.
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = char(i * 7 + i / 251);
  zub_free(old->dir_compressed);
  // The cached object owns this buffer, so the old one is freed first and the new one must come
  // from the heap. The length changes with it, since the data holds zero bytes and cannot be
  // measured as a string.
  old->dir_compressed = static_cast<char *>(zub_memdup(big.data(), big.size()));
  old->dir_compressed_len = big.size();

  dir_connection_t *conn = server_conn(false);
  conn->base_.state = DIR_CONN_STATE_SERVER_WRITING;
  conn->spool = smartlist_new();
  // A null digest with length 0 stands for the "ns" flavour.
  smartlist_add(conn->spool, spooled_resource_new(DIR_SPOOL_NETWORKSTATUS, nullptr, 0));
  // Unsent bytes that play the slow reader. With 10000 of them waiting, each refill adds a single
  // piece and returns, so the test can step in between pieces.
  const std::string filler(10000, 'f');
  std::string sent;
  std::vector<size_t> pieces;
  for (int i = 0; i < 3; ++i) {
    // Another consensus arrives while the slow reader is still at it.
    if (i == 1)
      dirserv_set_cached_consensus_networkstatus("new consensus\n", "ns", &digests, sha3, 2000);
    // The filler has to go in before the refill: it then occupies the first 10000 bytes of the
    // output, and whatever follows is the piece.
    buf_add(conn->base_.outbuf, filler.data(), filler.size());
    EXPECT_EQ(connection_dirserv_flushed_some(conn), 0);
    std::string out = drain(conn);
    pieces.push_back(out.size() - filler.size());
    sent += out.substr(filler.size());
  }
  // 20000 bytes go out as 8192 + 8192 + 3616. The third call both sends the rest and drops the
  // spool, with no further empty round.
  EXPECT_EQ(pieces, (std::vector<size_t>{8192, 8192, 3616}));
  // Pieces two and three were sent after the replacement, yet they continue the old bytes. The
  // spooled item must therefore keep the object it began with, while a new lookup already finds
  // the one published at 2000.
  EXPECT_EQ(sent, big);
  EXPECT_EQ(conn->spool, nullptr);
  EXPECT_EQ(dirserv_get_consensus("ns")->published, 2000);
  connection_free_(&conn->base_);
}

// A consensus item carries its flavour name in the digest argument, as bytes with a length: 9 for
// "microdesc". The lookup has to tell such a name from a real binary digest and from no digest at
// all.
TEST_F(DirServTest, FlavourKeysOfConsensusItems)
{
  common_digests_t digests = {};
  const uint8_t sha3[DIGEST256_LEN] = {};
  dirserv_set_cached_consensus_networkstatus("md\n", "microdesc", &digests, sha3, 5);
  spooled_resource_t *by_name = spooled_resource_new(
      DIR_SPOOL_NETWORKSTATUS, reinterpret_cast<const uint8_t *>("microdesc"), 9);
  time_t published = 0;
  EXPECT_EQ(spooled_resource_lookup_cached_dir(by_name, &published),
            dirserv_get_consensus("microdesc"));
  EXPECT_EQ(published, 5);
  // No "ns" held; a binary digest without a NUL names nothing.
  spooled_resource_t *plain = spooled_resource_new(DIR_SPOOL_NETWORKSTATUS, nullptr, 0);
  // The published argument is optional, so null is passed where the time does not matter.
  EXPECT_EQ(spooled_resource_lookup_cached_dir(plain, nullptr), nullptr);
  const std::string binary(DIGEST_LEN, 'x');
  spooled_resource_t *bad = spooled_resource_new(
      DIR_SPOOL_NETWORKSTATUS, reinterpret_cast<const uint8_t *>(binary.data()), DIGEST_LEN);
  EXPECT_EQ(spooled_resource_lookup_cached_dir(bad, nullptr), nullptr);
  // These items were put in no spool, so nothing else would free them.
  for (spooled_resource_t *s : {by_name, plain, bad})
    spooled_resource_free(s);
}

// Microdescriptors are written whole, several in one refill, and the spool is consumed from its
// end. The size guess is made beforehand, from the items that survive pruning.
TEST_F(DirServTest, EagerItemsLeaveFromTheEndAndCompressedGuessesHalve)
{
  use_cache_dir();
  std::string mds, bodies[3];
  for (int i = 0; i < 3; ++i) {
    dirgen::MdLayout l;
    l.relay = i;
    bodies[i] = dirgen::microdescriptor(l);
    mds += bodies[i];
  }
  smartlist_t *added = microdescs_add_to_cache(get_microdesc_cache(), mds.data(),
                                               mds.data() + mds.size(), SAVED_NOWHERE, 1, -1,
                                               nullptr);
  ASSERT_EQ(smartlist_len(added), 3);
  // Frees the list alone. The microdescriptors in it belong to the cache, which TearDown empties.
  smartlist_free(added);
  dir_connection_t *conn = server_conn(false);
  conn->base_.state = DIR_CONN_STATE_SERVER_WRITING;
  conn->spool = smartlist_new();
  std::string resource;
  for (int i = 0; i < 3; ++i)
    resource += (i ? "-" : "") + dirgen::b64_nopad(dirgen::sha256(bodies[i]));
  // One unknown digest, which the pruning drops.
  resource += "-" + dirgen::b64_nopad(std::string(32, 'u'));
  // Splitting checks the form of each digest and not whether it is held, so the unknown one
  // becomes an item too and the spool has 4.
  ASSERT_EQ(dir_split_resource_into_spoolable(resource.c_str(), DIR_SPOOL_MICRODESC, conn->spool,
                                              nullptr, DSR_BASE64 | DSR_LONG_DIGEST),
            0);
  ASSERT_EQ(smartlist_len(conn->spool), 4);
  size_t size = 0;
  // Starts at -1 so that the 0 expected below proves the call wrote it.
  int expired = -1;
  dirserv_spool_remove_missing_and_guess_size(conn, 0, 1, &size, &expired);
  EXPECT_EQ(smartlist_len(conn->spool), 3);
  EXPECT_EQ(expired, 0);
  // Each body is halved and rounded down on its own. Bodies of 101 and 103 bytes would give 50 +
  // 51 = 101, not the 102 that halving their sum gives.
  EXPECT_EQ(size, bodies[0].size() / 2 + bodies[1].size() / 2 + bodies[2].size() / 2);
  // The removed slot took the last item: the order is md0 md1 md2 again.
  EXPECT_EQ(connection_dirserv_flushed_some(conn), 0);
  EXPECT_EQ(drain(conn), bodies[2] + bodies[1] + bodies[0]);
  EXPECT_EQ(conn->spool, nullptr);
  connection_free_(&conn->base_);
}

// Two stages are checked: building the spool from a key, where a plain request already loses what
// it may not have, and pruning by age. Whole requests then run through both.
TEST_F(DirServTest, DescriptorSpools)
{
  use_cache_dir();
  const time_t now = time(nullptr);
  const std::vector<std::string> texts = add_routers(3, now - 3600);
  // Relay 1's descriptor may only leave over a circuit.
  routerinfo_t *hidden = const_cast<routerinfo_t *>(
      router_get_by_id_digest(dirgen::relay(1).id_digest.data()));
  ASSERT_NE(hidden, nullptr);
  hidden->cache_info.send_unencrypted = 0;
  const std::string fps = "fp/" + id_hex(0) + "+" + id_hex(1);
  struct Case {
    std::string key;
    int encrypted;
    int result;
    int items;
    const char *msg;
  };
  // Plain, the two fingerprints give 1 item because relay 1 is skipped; over a circuit they give
  // 2. When nothing is left to send on a plain connection, the result is -1 with a message for the
  // 404.
  const Case cases[] = {
      {fps, 0, 0, 1, nullptr},
      {fps, 1, 0, 2, nullptr},
      // "all" is for anyone: never what is kept for circuits.
      {"all", 1, 0, 2, nullptr},
      {"d/" + dirgen::hex(std::string(20, 'z')), 0, -1, 0, "Servers unavailable"},
      // Tunnelled, a missing one waits for the pruning.
      {"d/" + dirgen::hex(std::string(20, 'z')), 1, 0, 1, nullptr},
      {"fp/" + id_hex(1), 0, -1, 0, "Servers unavailable"},
      {"authority", 1, -1, 0, "Servers unavailable"},
      {"bogus", 1, -1, 0, "Not found"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key + (c.encrypted ? " tunnelled" : " plain"));
    smartlist_t *spool = smartlist_new();
    const char *msg = "unset";
    EXPECT_EQ(dirserv_get_routerdesc_spool(spool, c.key.c_str(), DIR_SPOOL_SERVER_BY_FP,
                                           c.encrypted, &msg),
              c.result);
    EXPECT_EQ(smartlist_len(spool), c.items);
    // Where a case names no message the value of msg is left unchecked, since the call need not
    // touch it on success.
    if (c.msg) {
      EXPECT_STREQ(msg, c.msg);
    }
    // The list does not own its items, so they are freed one by one before it.
    SMARTLIST_FOREACH(spool, spooled_resource_t *, s, spooled_resource_free(s));
    smartlist_free(spool);
  }
  // Everything published before the cut-off is counted expired and goes.
  dir_connection_t *conn = server_conn(false);
  conn->spool = smartlist_new();
  const char *msg = nullptr;
  ASSERT_EQ(dirserv_get_routerdesc_spool(conn->spool, "all", DIR_SPOOL_SERVER_BY_FP, 0, &msg), 0);
  size_t size = 1;
  int expired = 0;
  // The relays were published an hour before now, and the cut-off is now itself, so both items
  // from "all" (relays 0 and 2) are too old. size starts at 1 to show that the call resets it.
  dirserv_spool_remove_missing_and_guess_size(conn, now, 0, &size, &expired);
  EXPECT_EQ(expired, 2);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(smartlist_len(conn->spool), 0);
  // Pruning leaves an empty list and not a null pointer, so the list still has to be released
  // before the connection.
  dir_conn_clear_spool(conn);
  connection_free_(&conn->base_);

  // Served whole over a circuit: the three documents, the last of the
  // spool (sorted by identity) first.
  const Served s = serve("GET /zub/server/fp/" + id_hex(0) + "+" + id_hex(1) + "+" + id_hex(2) +
                             " HTTP/1.0\r\n\r\n",
                         true);
  EXPECT_EQ(status_line(s.out), "HTTP/1.0 200 OK");
  // Since sending starts at the end, this order means that the identities sort as relay 2, 0, 1. A
  // change to the generated identities would change the expected order.
  EXPECT_EQ(body_of(s.out), texts[1] + texts[0] + texts[2]);
  // Plain, relay 1 is left out.
  EXPECT_EQ(body_of(serve("GET /zub/server/fp/" + id_hex(0) + "+" + id_hex(1) +
                          " HTTP/1.0\r\n\r\n")
                        .out),
            texts[0]);
}

// By identity only what was published within a day is served, to clients
// and to the controller; by digest anything held.
TEST_F(DirServTest, IdentityLookupsSkipDescriptorsOlderThanADay)
{
  use_cache_dir();
  const time_t now = time(nullptr);
  // 25 hours is just past the limit of a day, so the same descriptor fails by identity and
  // succeeds by digest.
  add_routers(1, now - 25 * 3600);
  const std::string fp = id_hex(0);
  const routerinfo_t *ri = router_get_by_id_digest(dirgen::relay(0).id_digest.data());
  ASSERT_NE(ri, nullptr);
  const std::string d = dirgen::hex(std::string(ri->cache_info.signed_descriptor_digest, 20));
  EXPECT_EQ(status_line(serve("GET /zub/server/fp/" + fp + " HTTP/1.0\r\n\r\n").out),
            "HTTP/1.0 404 Not found");
  EXPECT_EQ(status_line(serve("GET /zub/server/d/" + d + " HTTP/1.0\r\n\r\n").out),
            "HTTP/1.0 200 OK");
  struct Case {
    std::string key;
    int result, found;
    const char *msg;
  };
  // These keys are full URL paths, unlike those of dirserv_get_routerdesc_spool above, which start
  // after "/zub/server/". The same digest given twice finds one descriptor, and "all" does not
  // apply the age limit.
  const Case cases[] = {
      {"/zub/server/fp/" + fp, -1, 0, "Servers unavailable"},
      {"/zub/server/d/" + d + "+" + d, 0, 1, nullptr},
      {"/zub/server/all", 0, 1, nullptr},
      {"/zub/server/authority", -1, 0, "Servers unavailable"},
      {"/zub/extra/all", -1, 0, "Key not recognized"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    smartlist_t *descs = smartlist_new();
    const char *msg = nullptr;
    EXPECT_EQ(dirserv_get_routerdescs(descs, c.key.c_str(), &msg), c.result);
    EXPECT_EQ(smartlist_len(descs), c.found);
    if (c.msg) {
      EXPECT_STREQ(msg, c.msg);
    }
    // The descriptors found stay with the router list; just the list of pointers is freed.
    smartlist_free(descs);
  }
}

// ---- Dispatch ----

TEST_F(DirServTest, RequestsThatCloseUnanswered)
{
  LogCapture logs;
  Served s = serve("PUT /zub/ HTTP/1.0\r\n\r\n");
  // A result of -1 goes with a marked connection and no output: the peer sees a close and not an
  // error status.
  EXPECT_EQ(s.rv, -1);
  EXPECT_TRUE(s.marked);
  EXPECT_EQ(s.out, "");
  EXPECT_TRUE(logs.contains("Got headers \"PUT /zub/ HTTP/1.0\\r\\n\\r\\n\" with unknown command. "
                            "Closing."));
  s = serve("GET /" + std::string(50000, 'a') + " HTTP/1.0\r\n\r\n");
  EXPECT_EQ(s.rv, -1);
  EXPECT_EQ(s.out, "");
  EXPECT_TRUE(logs.contains("Request too large from address '[scrubbed]' to DirPort. Closing."));
  // Incomplete: it waits.
  s = serve("GET /zub/robots.txt HTTP/1.0\r\n");
  // The blank line that ends the headers is absent, so the request stays pending: no error, no
  // output, no mark.
  EXPECT_EQ(s.rv, 0);
  EXPECT_FALSE(s.marked);
  EXPECT_EQ(s.out, "");
  // Extra-info of a bridge: nothing at all, closed at once.
  use_options("BridgeRelay 1", true);
  s = serve("GET /zub/extra/all HTTP/1.0\r\n\r\n", true);
  EXPECT_EQ(s.rv, -1);
  EXPECT_TRUE(s.marked);
  EXPECT_EQ(s.out, "");
}

TEST_F(DirServTest, ShortAnswers)
{
  struct Case {
    std::string request;
    std::string status;
    std::string body;  // checked when not empty
  };
  // Path lengths matter here. 40 hex digits are a 20-byte digest, 64 are a 32-byte one, and 43
  // characters are 32 bytes in base64 without padding. So diff/00 fails to parse, while 64 digits
  // parse and then find no diff. Method case, a ".z" ending and a leading host are tolerated, but
  // "robots.txtx" is not.
  const Case cases[] = {
      {"GET /zub/robots.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK",
       "User-agent: *\r\nDisallow: /\r\n"},
      {"get /zub/robots.txt.z HTTP/1.1\r\n\r\n", "HTTP/1.0 200 OK",
       "User-agent: *\r\nDisallow: /\r\n"},
      {"GET http://127.0.0.1:9030/zub/robots.txt HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", ""},
      {"GET /zub/robots.txtx HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found", ""},
      {"GET /zub/robots.txt HTTP/2.0\r\n\r\n", "HTTP/1.0 400 Bad request", ""},
      {"GET /zub/ HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found", ""},
      {"GET /zub/nothing-here HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found", ""},
      {"GET /zub/status-vote/current/authority HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found", ""},
      {"GET /zub/keys/bogus HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad request", ""},
      {"GET /zub/keys/fp/" + std::string(40, 'C') + " HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found",
       ""},
      {"GET /zub/micro/d/" + std::string(43, 'A') + " HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found",
       ""},
      {"GET /zub/server/d/" + std::string(40, 'D') + " HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404 Servers unavailable", ""},
      {"GET /zub/server/whatever HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found", ""},
      // Onion-service descriptors never leave by the DirPort.
      {"GET /zub/hs/3/" + std::string(43, 'A') + " HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found", ""},
      {"GET /zub/rendezvous2/" + std::string(32, 'a') + " HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404 Not found", ""},
      {"GET /zub/status-vote/current/consensus HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not found", ""},
      {"GET /zub/status-vote/current/consensus/diff/00 HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404 Couldn't parse request", ""},
      {"GET /zub/status-vote/current/consensus/diff/" + std::string(64, 'a') +
           " HTTP/1.0\r\n\r\n",
       "HTTP/1.0 404 No such diff available", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    const Served s = serve(c.request);
    EXPECT_EQ(s.rv, 0);
    EXPECT_FALSE(s.marked);
    EXPECT_EQ(status_line(s.out), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(s.out), c.body);
    }
  }
  const std::string rend = "GET /zub/rendezvous2/";
  // Over a circuit the identifier is examined: '!' is not a legal character and gives 400, while
  // 32 letters are well formed but not held and give 404.
  EXPECT_EQ(status_line(serve(rend + std::string(32, '!') + " HTTP/1.0\r\n\r\n", true).out),
            "HTTP/1.0 400 Bad request");
  EXPECT_EQ(status_line(serve(rend + std::string(32, 'a') + " HTTP/1.0\r\n\r\n", true).out),
            "HTTP/1.0 404 Not found");
  // A descriptor the onion-service cache holds, over a circuit.
  dircache_hooks()->hs_cache_lookup_as_dir = [](uint32_t version, const char *query,
                                               const char **desc) {
    *desc = "hs-descriptor 3\n";
    // The text is set whether or not the query matches; the return value alone tells the caller if
    // it was found.
    return version == 3 && !strcmp(query, "KEY") ? 1 : 0;
  };
  const Served hs = serve("GET /zub/hs/3/KEY HTTP/1.0\r\n\r\n", true);
  EXPECT_EQ(status_line(hs.out), "HTTP/1.0 200 OK");
  // "hs-descriptor 3\n" is 16 bytes, counting the line break.
  EXPECT_NE(hs.out.find("Content-Length: 16\r\nPragma: no-cache\r\n"), std::string::npos);
  EXPECT_EQ(body_of(hs.out), "hs-descriptor 3\n");
  // The hook would still find this descriptor, so the 404 comes from the connection being plain.
  EXPECT_EQ(status_line(serve("GET /zub/hs/3/KEY HTTP/1.0\r\n\r\n").out), "HTTP/1.0 404 Not found");
}

TEST_F(DirServTest, BridgeNetworkStatusNeedsItsPasswordOverACircuit)
{
  or_options_t *o = use_options("AuthoritativeDirectory 1\nBridgeAuthoritativeDir 1", true);
  const std::string secret = "c2VjcmV0";
  o->BridgePassword_AuthDigest_ = static_cast<char *>(zub_malloc(DIGEST256_LEN));
  // The digest covers the text just as it stands in the Authorization header, with no base64
  // decoding first.
  const std::string digest = dirgen::sha256(secret);
  // 32 raw bytes without a terminating NUL, so this is to be compared by length and not as a
  // string.
  memcpy(o->BridgePassword_AuthDigest_, digest.data(), DIGEST256_LEN);
  const std::string get = "GET /zub/networkstatus-bridges HTTP/1.0\r\n";
  struct Case {
    std::string request;
    bool linked;
    int rv;
    std::string status;
  };
  // A wrong password and a missing one get the same 404 as an unknown page, so the answer does not
  // reveal that the page exists.
  const Case cases[] = {
      {get + "Authorization: Basic " + secret + "\r\n\r\n", true, 0, "HTTP/1.0 200 OK"},
      {get + "Authorization: Basic d3Jvbmc=\r\n\r\n", true, 0, "HTTP/1.0 404 Not found"},
      {get + "\r\n", true, 0, "HTTP/1.0 404 Not found"},
      // Not over a circuit: nothing at all, and the socket goes at once.
      {get + "Authorization: Basic " + secret + "\r\n\r\n", false, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    const Served s = serve(c.request, c.linked);
    EXPECT_EQ(s.rv, c.rv);
    EXPECT_EQ(status_line(s.out), c.status);
  }
  zub_free(o->BridgePassword_AuthDigest_);
  // Set to null so the options do not keep a freed pointer, and because null means that no
  // password is configured. Even the right password over a circuit then ends in a silent close.
  o->BridgePassword_AuthDigest_ = nullptr;
  const Served s = serve(get + "Authorization: Basic " + secret + "\r\n\r\n", true);
  EXPECT_EQ(s.rv, -1);
  EXPECT_EQ(s.out, "");
}

// ---- Uploads ----

struct Recorded {
  // The cases below fill this struct by position, so a new or moved field changes what their
  // braces mean. The defaults describe an intake that accepts.
  std::vector<std::string> calls;
  was_router_added_t desc_result = ROUTER_ADDED_SUCCESSFULLY;
  const char *msg = nullptr;
  bool vote_ok = true;
  int status = 200;
  int sig_result = 1;
  int store_result = 0;
};
// Global because the hooks are plain function pointers: a lambda can convert to one only if it
// captures nothing.
Recorded rec;

TEST_F(DirServTest, UploadsReachTheirIntake)
{
  dircache_hooks_t *h = dircache_hooks();
  h->dirserv_add_multiple_descriptors = [](const char *desc, size_t len, uint8_t purpose,
                                           const char *source, const char **msg) {
    // Recorded before *msg is overwritten, so the entry shows the message the caller had set in
    // advance: "[None]" here, "OK" for votes. With no message in rec that preset stays, as in
    // "HTTP/1.0 200 [None]".
    rec.calls.push_back("desc " + std::string(desc, len) + " " + std::to_string(purpose) + " " +
                        source + " " + *msg);
    if (rec.msg)
      *msg = rec.msg;
    return rec.desc_result;
  };
  h->dirvote_add_vote = [](const char *body, const char **msg, int *status) -> pending_vote_t * {
    rec.calls.push_back(std::string("vote ") + body + " " + *msg);
    if (rec.msg)
      *msg = rec.msg;
    *status = rec.status;
    // Lends its address as a non-null result meaning that the vote was taken. The hook itself does
    // not read through the pointer.
    static int token;
    return rec.vote_ok ? reinterpret_cast<pending_vote_t *>(&token) : nullptr;
  };
  h->dirvote_add_signatures = [](const char *body, const char *source, const char **msg) {
    rec.calls.push_back(std::string("sigs ") + body + " " + source);
    *msg = rec.msg;
    // 1 stands for stored and -1 for failure. The message is passed on even when null, and the
    // answer then falls back to "Unable to store signatures".
    return rec.sig_result;
  };
  h->hs_cache_store_as_dir = [](const char *body) {
    rec.calls.push_back(std::string("hs ") + body);
    // 0 means stored and -1 refused, for this hook and the next one.
    return rec.store_result;
  };
  h->rend_cache_store_v2_desc_as_dir = [](const char *body) {
    rec.calls.push_back(std::string("rend ") + body);
    return rec.store_result;
  };
  const char *const authority = "AuthoritativeDirectory 1\nV3AuthoritativeDirectory 1";
  auto post = [](const std::string &url, const std::string &body) {
    return "POST " + url + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  struct Case {
    std::string request;
    const char *options;
    bool relay, linked;
    Recorded setup;
    std::string status;  // status line; a whole head when it ends in a blank line
    std::string call;    // recorded call, or empty for none
  };
  // A case with an empty call must be refused before any intake runs. For onion-service uploads
  // "03" counts as version 3 and "publishing" passes like "publish", while version 2 is turned
  // away unrecorded. A descriptor gets purpose 0 at a plain authority and 2 at a bridge authority.
  const Case cases[] = {
      {post("/zub/", "D"), authority, true, false, {{}, ROUTER_ADDED_SUCCESSFULLY, "Fine"},
       "HTTP/1.0 200 Fine", "desc D 0 192.0.2.1 [None]"},
      {post("/zub/", "D"), authority, true, false, {{}, ROUTER_IS_ALREADY_KNOWN, "Known"},
       "HTTP/1.0 200 OK", "desc D 0 192.0.2.1 [None]"},
      {post("/zub/", "D"), authority, true, false, {{}, ROUTER_AUTHDIR_REJECTS, "Refused"},
       "HTTP/1.0 400 Refused", "desc D 0 192.0.2.1 [None]"},
      {post("/zub/", "B"), "AuthoritativeDirectory 1\nBridgeAuthoritativeDir 1", true, false,
       {}, "HTTP/1.0 200 [None]", "desc B 2 192.0.2.1 [None]"},
      {post("/zub/", "D"), "", true, false, {}, "HTTP/1.0 400 Nonauthoritative directory does not "
       "accept posted server descriptors", ""},
      {post("/zub/", "D"), "", false, false, {}, "HTTP/1.0 503 Not acting as a public relay", ""},
      {post("/zub/post/vote", "V"), authority, true, false, {}, "HTTP/1.0 200 Vote stored",
       "vote V OK"},
      {post("/zub/post/vote", "V"), authority, true, false,
       {{}, ROUTER_ADDED_SUCCESSFULLY, "Bad vote", false, 400}, "HTTP/1.0 400 Bad vote",
       "vote V OK"},
      {post("/zub/post/vote", "V"), "AuthoritativeDirectory 1", true, false, {},
       "HTTP/1.0 404 Not found", ""},
      {post("/zub/post/consensus-signature", "S"), authority, true, false, {},
       "HTTP/1.0 200 Signatures stored", "sigs S 192.0.2.1"},
      {post("/zub/post/consensus-signature", "S"), authority, true, false,
       {{}, ROUTER_ADDED_SUCCESSFULLY, nullptr, true, 200, -1},
       "HTTP/1.0 400 Unable to store signatures", "sigs S 192.0.2.1"},
      {post("/zub/hs/3/publish", "H"), "", true, true, {},
       "HTTP/1.0 200 HS descriptor stored successfully.", "hs H"},
      {post("/zub/hs/03/publish", "H"), "", true, true, {},
       "HTTP/1.0 200 HS descriptor stored successfully.", "hs H"},
      {post("/zub/hs/3/publishing", "H"), "", true, true, {},
       "HTTP/1.0 200 HS descriptor stored successfully.", "hs H"},
      {post("/zub/hs/2/publish", "H"), "", true, true, {},
       "HTTP/1.0 400 Invalid HS descriptor. Rejected.", ""},
      {post("/zub/hs/3/publish", "H"), "", true, true,
       {{}, ROUTER_ADDED_SUCCESSFULLY, nullptr, true, 200, 1, -1},
       "HTTP/1.0 400 Invalid HS descriptor. Rejected.", "hs H"},
      // Not over a circuit: the authority rules.
      {post("/zub/hs/3/publish", "H"), "", true, false, {}, "HTTP/1.0 400 Nonauthoritative "
       "directory does not accept posted server descriptors", ""},
      {post("/zub/rendezvous2/publish", "R"), "", true, true, {},
       "HTTP/1.0 200 Service descriptor (v2) stored", "rend R"},
      {post("/zub/rendezvous2/publish", "R"), "", true, true,
       {{}, ROUTER_ADDED_SUCCESSFULLY, nullptr, true, 200, 1, -1},
       "HTTP/1.0 400 Invalid v2 service descriptor rejected", "rend R"},
      {post("/zub/elsewhere", "X"), authority, true, false, {}, "HTTP/1.0 404 Not found", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.request);
    use_options(c.options, c.relay);
    // Assigning the whole struct also clears the calls of the previous case, since each setup
    // starts with an empty list.
    rec = c.setup;
    const Served s = serve(c.request, c.linked);
    // Refusals return 0 as well: they are ordinary answers with a 4xx or 5xx status, not closes.
    EXPECT_EQ(s.rv, 0);
    EXPECT_EQ(status_line(s.out), c.status);
    EXPECT_EQ(rec.calls, c.call.empty() ? std::vector<std::string>{}
                                        : std::vector<std::string>{c.call});
    // An already known descriptor is still a 200, but the intake's message "Known" gives way to
    // "OK" and a header tells the uploader. The text searched for ends in the blank line, so that
    // header must be the last one.
    if (c.setup.desc_result == ROUTER_IS_ALREADY_KNOWN) {
      EXPECT_NE(s.out.find("\r\nX-Descriptor-Not-New: Yes\r\n\r\n"), std::string::npos) << s.out;
      EXPECT_EQ(s.out.find("Content-"), std::string::npos);
      EXPECT_EQ(s.out.find("Pragma"), std::string::npos);
    }
  }
}

}  // namespace
