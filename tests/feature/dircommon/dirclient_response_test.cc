// The directory client at end of file: reading the response, the checks
// every response gets, the transfer compression and the handler of each
// purpose.
#include <bsd/string.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "feature/client/entrynodes.h"
#include "feature/dircommon/dirclient_internal.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs_common/hs_common.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_util.h"
#include "feature/nodelist/authcert.h"
#include "feature/relay/router.h"
#include "feature/rend/rendcommon.h"
#include "lib/compress/compress.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/wallclock/wallclock.h"
#include "lib/net/socket.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "dirclient_support.h"
#include "support/control_event_watch.h"

namespace {

// Builds compressed bodies with the library's own compressor, so the test data follows whatever
// format zub_compress writes. The output buffer is allocated by the call and belongs to the
// caller. It is copied with its explicit length, since compressed bytes may contain zeros, and
// then released with zub_free.
std::string compressed(const std::string &text, compress_method_t method)
{
  char *out = nullptr;
  size_t out_len = 0;
  EXPECT_EQ(zub_compress(&out, &out_len, text.data(), text.size(), method), 0);
  std::string result(out, out_len);
  zub_free(out);
  return result;
}

// The calls the client made through its seams, in order, as text.
struct ResponseTest : DirClientTest {
  // Static because the hooks installed in SetUp are lambdas without captures, and because
  // run_handled, a free function, reads and resets these too. Being static they outlive the
  // fixture object of one test, so whoever starts a new scenario has to clear them.
  static inline std::vector<std::string> calls;
  // The answer of the consensus, certificate, router and signature hooks. The vote hook only looks
  // at whether it is zero: 0 gives status 200, anything else gives 400.
  static inline int load_result = 0;
  // The answer of the two hooks that store an onion service descriptor, v2 and v3. Kept apart from
  // load_result, though run_handled sets both from the same column.
  static inline int store_result = 0;
  // Read by the router and microdescriptor hooks, which pop from the end of the list. The
  // extra-info hook ignores it, so extra-info cases report nothing received.
  static inline int removed = 0;  // digests the loaders take off the list

  static void note(const std::string &call) { calls.push_back(call); }
  // Joins the strings with commas. A null list and an empty one both give empty text, which is why
  // the "all" case expects "routers  digests 0" with two spaces.
  static std::string list_text(const smartlist_t *sl)
  {
    std::string text;
    if (sl)
      for (const char *s : smartlist_range<const char>(sl))
        text += std::string(text.empty() ? "" : ",") + s;
    return text;
  }

  // The base set-up goes first, so the hooks assigned here are the ones in force during the test.
  // Each hook notes its call and returns a canned answer; a test then compares the whole of
  // `calls`, so an extra, missing or reordered call fails it.
  void SetUp() override
  {
    DirClientTest::SetUp();
    calls.clear();
    load_result = 0;
    store_result = 0;
    removed = 0;
    dirclient_hooks_t *h = dirclient_hooks();
    h->entry_guard_succeeded = [](circuit_guard_state_t **) {
      note("guard succeeded");
      return 1;
    };
    h->entry_guard_failed = [](circuit_guard_state_t **) { note("guard failed"); };
    h->router_new_address_suggestion = [](const char *s, const dir_connection_t *) {
      note(std::string("address ") + s);
    };
    h->router_dirport_found_reachable = [] { note("dirport reachable"); };
    // Keeps the first 24 characters of the body, exactly the length of "network-status-version 3".
    // That is enough to show that the right text reached the loader without repeating the document
    // in the expectations.
    h->networkstatus_set_current_consensus = [](const char *c, const char *flavor, unsigned,
                                                const char *) {
      note(std::string("consensus ") + flavor + " " + std::string(c).substr(0, 24));
      return load_result;
    };
    // The flavour is checked before use because building a std::string from a null pointer is
    // undefined.
    h->networkstatus_consensus_download_failed = [](int status, const char *flavor) {
      note("consensus failed " + std::to_string(status) + " " + (flavor ? flavor : "(null)"));
    };
    h->trusted_dirs_load_certs_from_string = [](const char *, int source, int flush,
                                                const char *) {
      note("certs source " + std::to_string(source) + " flush " + std::to_string(flush));
      return load_result;
    };
    // Two bytes print as four hex digits, so an identity of forty 'A' characters in the resource
    // shows up as "AAAA". The second digest is printed only when there is one: "fp/" requests give
    // one value, "fp-sk/" requests give two.
    h->authority_cert_dl_failed = [](const char *id, const char *sk, int status) {
      note(std::string("cert failed ") + hex_str(id, 2) + (sk ? std::string(" ") + hex_str(sk, 2) : "") +
           " " + std::to_string(status));
    };
    // Notes the list before taking anything off it, so the expectation shows what was asked for.
    // With `removed` at 1 and two digests requested, one stays behind and the client logs
    // "Received 1/2". The popped strings are freed here because the list no longer holds them.
    h->router_load_routers_from_string = [](const char *, const char *, saved_location_t,
                                            smartlist_t *which, int digests, const char *ann) {
      note("routers " + list_text(which) + " digests " + std::to_string(digests) + " " + ann);
      for (int i = 0; i < removed && which && smartlist_len(which); ++i)
        zub_free_(smartlist_pop_last(which));
      return load_result;
    };
    h->router_load_extrainfo_from_string = [](const char *, const char *, saved_location_t,
                                              smartlist_t *which, int digests) {
      note("extrainfo " + list_text(which) + " digests " + std::to_string(digests));
    };
    // Models arrival in both ways the client can see it: digests leave `which`, and the returned
    // list gains one entry for each. The entries are null, so just the length of the returned list
    // carries meaning.
    h->microdescs_add_to_cache = [](microdesc_cache_t *, const char *, const char *,
                                    saved_location_t, int, time_t,
                                    smartlist_t *which) -> smartlist_t * {
      note("microdescs " + std::to_string(smartlist_len(which)));
      smartlist_t *added = smartlist_new();
      for (int i = 0; i < removed && smartlist_len(which); ++i) {
        zub_free_(smartlist_pop_last(which));
        smartlist_add(added, nullptr);
      }
      return added;
    };
    // The two flags are printed without a separator: "arrived 01" means from_cache 0 and suppress
    // 1.
    h->directory_info_has_arrived = [](time_t, int from_cache, int suppress) {
      note("arrived " + std::to_string(from_cache) + std::to_string(suppress));
    };
    // One byte of the digest is enough to tell the servers apart. An identity made of the letter
    // 'I' prints as 49, its ASCII code in hex.
    h->router_set_status = [](const char *d, int up) {
      note(std::string("status ") + hex_str(d, 1) + " " + std::to_string(up));
    };
    h->retry_bridge_descriptor_fetch_directly = [](const char *d) {
      note(std::string("retry bridge ") + hex_str(d, 1));
    };
    // Does not note the call, so the vote cases expect an empty call list and are told apart by
    // their log line, which includes the message set here.
    h->dirvote_add_vote = [](const char *, const char **msg, int *status) -> pending_vote_t * {
      *msg = "vote message";
      *status = load_result ? 400 : 200;
      return nullptr;
    };
    h->dirvote_add_signatures = [](const char *, const char *source, const char **msg) {
      note(std::string("signatures from ") + source);
      *msg = nullptr;
      return load_result;
    };
    h->rend_cache_store_v2_desc_as_client = [](const char *, const char *id, const rend_data_t *,
                                               rend_cache_entry_t **) {
      note(std::string("rend store ") + id);
      return store_result;
    };
    h->hs_cache_store_as_client = [](const char *, const ed25519_public_key_t *) {
      note("hs store");
      return store_result;
    };
    h->rend_client_refetch_v2_renddesc = [](rend_data_t *) { note("rend refetch"); };
    h->hs_client_refetch_hsdesc = [](const ed25519_public_key_t *) {
      note("hs refetch");
      return 0;
    };
    // The watcher sees the finished control-port text. Just the last two characters are cut, so
    // the line ends inside a multi-line event stay and appear in the expectations as "\r\n.\r\n650
    // OK".
    watch_control_events([](const char *event) {
      const std::string text(event);
      note("event " + text.substr(0, text.size() - 2));  // without the CRLF
    });
  }
  // The watcher is removed before the base class takes its state down, the reverse of the order in
  // SetUp.
  void TearDown() override
  {
    unwatch_control_events();
    DirClientTest::TearDown();
  }

  // Hands `response` to the connection as all the server sent; the
  // result of the end-of-file handler.
  static int respond(dir_connection_t *conn, const std::string &response)
  {
    // The whole response is buffered and the end-of-file flag set before the handler runs, so the
    // client gets one look at the data. Whether the response is complete then depends on its
    // headers, not on timing. The connection is not freed here; the caller still inspects it and
    // calls close_it().
    buf_add(conn->base_.inbuf, response.data(), response.size());
    conn->base_.inbuf_reached_eof = 1;
    return connection_dir_reached_eof(conn);
  }
  // The connection is closed as the main loop would: its close handler
  // runs and it is freed.
  static void close_it() { close_closeable_connections(); }
};

// The identifier of a descriptor fetch or upload for a new service key;
// *address is that service's onion address.
hs_ident_dir_conn_t *service_ident(std::string *address)
{
  // The key pair is new on each call, so the onion address is not known when the case tables are
  // written. They say ADDR instead, and with_address() fills in the text returned here.
  ed25519_keypair_t kp;
  EXPECT_EQ(ed25519_keypair_generate(&kp, 0), 0);
  auto *ident = zub_new_zero<hs_ident_dir_conn_t>();
  ident->identity_pk = kp.pubkey;
  // One more than the address length, for the terminating zero.
  char text[HS_SERVICE_ADDR_LEN_BASE32 + 1];
  hs_build_address(&kp.pubkey, HS_VERSION_THREE, text);
  *address = text;
  // Only the public half went into the identifier; the secret half is wiped from the stack before
  // returning.
  memwipe(&kp, 0, sizeof(kp));
  return ident;
}

// Builds a complete 200 response whose Content-Length always matches the body, so the client never
// sees it as truncated. `extra` goes in verbatim between the status line and the length, so it
// must consist of whole header lines, each with its own CRLF. An empty body gives "Content-Length:
// 0".
std::string ok(const std::string &body, const std::string &extra = "")
{
  return "HTTP/1.0 200 OK\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// Calls the decompression step directly, without going through the end-of-file handler. The label
// a server puts on a body is treated as a hint: when the content disagrees with it, the client
// logs that and still tries to make sense of the bytes. Anonymous requests are stricter and are
// refused on the label alone.
TEST_F(ResponseTest, BodyDecompression)
{
  const std::string text = "network-status-version 3\nvote-status consensus\n";
  const std::string deflated = compressed(text, ZLIB_METHOD);
  const std::string gzipped = compressed(text, GZIP_METHOD);
  // Too little to pass as a document, as the plausibility check at the end of the test confirms.
  // So when decompression fails there is no fallback to plain text, unlike `text`, which is
  // accepted uncompressed under the same wrong label.
  const std::string short_text = "twenty bytes of text";
  // Contains no zero byte, so constructing the string from a literal keeps all of it.
  const std::string junk = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"
                           "\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f";
  struct Case {
    const char *name;
    std::string body;
    compress_method_t declared;
    bool anonymous;
    int rv;
    // On failure this equals the input: a body that is refused must be left unchanged, in content
    // and in length.
    std::string after;  // the body passed on
    const char *log;    // a line logged, or null for none at all
  };
  // Pairs of rows isolate one difference. The deflated body with an unknown label is decompressed
  // for a direct request and refused for an anonymous one, so the refusal comes from the label and
  // not from the bytes. The anonymous gzip row shows that anonymity alone does not block
  // compression.
  const Case cases[] = {
      {"empty", "", NO_METHOD, false, 0, "", nullptr},
      {"plain text", text, NO_METHOD, false, 0, text, nullptr},
      {"deflated", deflated, ZLIB_METHOD, false, 0, text,
       "labeled as deflated, and it seems to be deflated."},
      {"gzipped", gzipped, GZIP_METHOD, true, 0, text,
       "labeled as gzipped, and it seems to be gzipped."},
      {"deflated labelled identity", deflated, NO_METHOD, false, 0, text,
       "HTTP body from server '127.0.0.5:9030' was labeled as uncompressed, but it seems to be "
       "deflated."},
      {"deflated labelled gzip", deflated, GZIP_METHOD, false, 0, text,
       "was labeled as gzipped, but it seems to be deflated.  Trying both."},
      {"unknown label", deflated, UNKNOWN_METHOD, false, 0, text,
       "was labeled as unknown encoding, but it seems to be deflated."},
      {"plain text labelled deflate", text, ZLIB_METHOD, false, 0, text,
       "was labeled as deflated, but it seems to be unknown encoding.  Trying both."},
      {"short text labelled deflate", short_text, ZLIB_METHOD, false, -1, short_text,
       "Unable to decompress HTTP body (tried deflated, server '127.0.0.5:9030')."},
      {"junk labelled gzip", junk, GZIP_METHOD, false, -1, junk,
       "labeled as gzipped, but it seems to be confusing binary junk."},
      {"gzip labelled deflate", gzipped, ZLIB_METHOD, false, 0, text,
       "labeled as deflated, but it seems to be gzipped.  Trying both."},
      {"anonymous: zstd label", deflated, ZSTD_METHOD, true, -1, deflated,
       "Received a Zstandard compressed HTTP response, which is not allowed for anonymous "
       "directory requests."},
      {"anonymous: unknown label", deflated, UNKNOWN_METHOD, true, -1, deflated,
       "Received a unknown encoding HTTP response, which is not allowed for anonymous "
       "directory requests."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dir_connection_t *conn = client_conn(DIR_PURPOSE_FETCH_CONSENSUS, "ns");
    LogCapture logs;
    // The function takes the buffer by address and may replace it with the decompressed text, so
    // it needs a heap copy, not the case's own string. Whatever `body` points to afterwards is
    // freed below.
    char *body = static_cast<char *>(zub_memdup_nulterm(c.body.data(), c.body.size()));
    size_t len = c.body.size();
    EXPECT_EQ(dir_client_decompress_response_body(&body, &len, conn, c.declared, c.anonymous),
              c.rv);
    // Built with the explicit length, because a refused body is still binary.
    EXPECT_EQ(std::string(body, len), c.after);
    if (c.log)
      EXPECT_TRUE(logs.contains(c.log));
    else
      EXPECT_TRUE(logs.messages().empty());
    zub_free(body);
    connection_t *base = &conn->base_;
    connection_free(base);
  }
  // Microdescriptors are plausible by their first keyword alone.
  EXPECT_TRUE(body_is_plausible("onion-key\n-----BEGIN RSA PUBLIC KEY-----\n", 41,
                                DIR_PURPOSE_FETCH_MICRODESC));
  // The same consensus text that is accepted for a consensus fetch is not plausible as a
  // microdescriptor: the check depends on the purpose of the request.
  EXPECT_FALSE(body_is_plausible(text.c_str(), text.size(), DIR_PURPOSE_FETCH_MICRODESC));
  EXPECT_TRUE(body_is_plausible("router x\n", 9 + 23, DIR_PURPOSE_FETCH_SERVERDESC));
  EXPECT_FALSE(body_is_plausible(short_text.c_str(), short_text.size(), DIR_PURPOSE_FETCH_CONSENSUS));
}

// These responses are turned away by the common checks before the consensus handler could load
// anything. They share one outcome: -1, marked for close, state still reading, and the failure
// counted when the connection is closed.
TEST_F(ResponseTest, ResponsesThatNeverReachAHandler)
{
  const std::string big_head = "HTTP/1.0 200 OK\r\nX: " + std::string(50000, 'x') + "\r\n\r\n";
  struct Case {
    const char *name;
    std::string response;
    const char *log;
  };
  // The truncated row promises 100 bytes and delivers 5. The length "12x" is not a number and ends
  // in the same message as an oversized head. The busy row is well formed, but status 503 stops it
  // here for whatever purpose the request had.
  const Case cases[] = {
      {"nothing", "", "'fetch' response not all here, but we're at eof. Closing."},
      {"truncated body", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nshort",
       "'fetch' response not all here, but we're at eof. Closing."},
      {"bogus length", "HTTP/1.0 200 OK\r\nContent-Length: 12x\r\n\r\nbody",
       "'fetch' response too large (server '127.0.0.5:9030'). Closing."},
      {"head of 50000 bytes", big_head,
       "'fetch' response too large (server '127.0.0.5:9030'). Closing."},
      {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n", "Unparseable headers (server '127.0.0.5:9030'). Closing."},
      {"status 600", "HTTP/1.0 600 OK\r\n\r\n", "Unparseable headers (server '127.0.0.5:9030'). Closing."},
      {"busy", "HTTP/1.0 503 Directory busy, try again later\r\n\r\n",
       "Received http status code 503 (\"Directory busy, try again later\") from server "
       "'127.0.0.5:9030'. I'll try again soon."},
  };
  // Registered under the address and identity that the test connections use, so that the busy
  // response has a server entry on which its time can be recorded.
  add_authority("auth", "127.0.0.5", 9030, 9001, id_of('I'));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    dir_connection_t *conn = client_conn(DIR_PURPOSE_FETCH_CONSENSUS, "ns");
    LogCapture logs(LOG_INFO);
    EXPECT_EQ(respond(conn, c.response), -1);
    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_TRUE(conn->base_.marked_for_close);
    // Not finished: closing it counts the failure.
    EXPECT_EQ(conn->base_.state, DIR_CONN_STATE_CLIENT_READING);
    close_it();
    // Both calls come from the closing, since `calls` was empty before and no handler ran. 49 is
    // the identity byte 'I' in hex, and 0 after it marks the server as down. The download is
    // counted as failed with status 0, in the 503 case too: the closing path does not pass the
    // HTTP status on.
    EXPECT_EQ(calls, (std::vector<std::string>{"status 49 0", "consensus failed 0 ns"}));
  }
  // The busy server is avoided for a while.
  const dir_server_t *ds = router_get_fallback_dirserver_by_digest(id_of('I').data());
  // A tolerance of one second, since the clock may tick between the response and this check.
  EXPECT_NEAR(double(ds->fake_status.last_dir_503_at), double(approx_time()), 1);

  // Only a connection that finished sending reads a response.
  dir_connection_t *conn = client_conn(DIR_PURPOSE_FETCH_CONSENSUS, "ns",
                                       DIR_CONN_STATE_CLIENT_SENDING);
  // This path gets a real descriptor to work with. One end of the pair goes to the connection, and
  // zub_take_socket_ownership tells the library that it now owns it, so the test must not close
  // that end itself. The other end has no reader or writer here and is closed at once.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  conn->base_.s = fds[0];
  zub_take_socket_ownership(fds[0]);
  close(fds[1]);
  LogCapture logs(LOG_INFO);
  EXPECT_EQ(respond(conn, ok("")), -1);
  EXPECT_TRUE(logs.contains("conn reached eof, not reading. [state=2] Closing."));
  close_it();
}

TEST_F(ResponseTest, GuardAddressHintAndSkew)
{
  add_authority("auth", "127.0.0.5", 9030, 9001, id_of('I'));
  add_authority("other", "127.0.0.6", 9030, 9001, id_of('J'));
  // The consensus is refused in every case of this test. The guard report and the address hint are
  // still expected, so both must happen before, and regardless of, what the handler makes of the
  // body.
  load_result = -1;
  struct Case {
    const char *name;
    const char *address;
    uint16_t port;
    char id;
    bool direct;
    bool hint_taken;
  };
  const Case cases[] = {
      {"authority at its DirPort", "127.0.0.5", 9030, 'I', true, true},
      {"authority at its ORPort", "127.0.0.5", 9001, 'I', true, true},
      {"authority elsewhere", "127.0.0.7", 9030, 'I', true, false},
      {"authority at another port", "127.0.0.5", 9999, 'I', true, false},
      {"another authority's identity", "127.0.0.5", 9030, 'J', true, false},
      {"not an authority", "127.0.0.5", 9030, 'K', true, false},
      {"anonymous", "127.0.0.5", 9030, 'I', false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    dir_connection_t *conn = client_conn(DIR_PURPOSE_FETCH_CONSENSUS, "ns");
    zub_addr_parse(&conn->base_.addr, c.address);
    conn->base_.port = c.port;
    memset(conn->identity_digest, c.id, DIGEST_LEN);
    conn->dirconn_direct = c.direct;
    conn->guard_state = zub_new_zero<circuit_guard_state_t>();
    respond(conn, ok("", "X-Your-Address-Is: 192.0.2.44\r\n"));
    // The response alone settles the guard's fate: success is reported and the state is gone from
    // the connection before the handler returns, even though the consensus was not usable.
    EXPECT_EQ(conn->guard_state, nullptr);
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0], "guard succeeded");
    // Compares two truths, so a hint that is wrongly taken fails just like one that is missed. The
    // size is tested first because a case may have recorded only the guard call.
    EXPECT_EQ(calls.size() > 1 && calls[1] == "address 192.0.2.44", c.hint_taken);
    close_it();
  }

  // The server's clock against the time the request went out.
  struct Skew {
    long server_ahead;
    bool warned;
  };
  // The limit is 1800 seconds in either direction and is itself still accepted: 1800 gets the mild
  // message, 1801 the warning.
  for (const Skew s : {Skew{1801, true}, Skew{-1801, true}, Skew{1800, false}, Skew{-1800, false}}) {
    SCOPED_TRACE(s.server_ahead);
    dir_connection_t *conn = client_conn(DIR_PURPOSE_FETCH_CONSENSUS, "ns");
    // Skew is measured against the moment of the last write and not against the present, so a slow
    // answer does not look like a wrong clock. A fixed time makes the expected difference exact.
    conn->base_.timestamp_last_write_allowed = 1000000000;
    char date[RFC1123_TIME_LEN + 1];
    format_rfc1123_time(date, 1000000000 + s.server_ahead);
    LogCapture logs;
    respond(conn, ok("", std::string("Date: ") + date + "\r\n"));
    EXPECT_EQ(logs.contains("Received directory with skewed time (DIRSERV:127.0.0.5:9030)"),
              s.warned);
    // The sign turns round: a server 1800 seconds ahead is logged as "we are -1800 seconds
    // skewed".
    EXPECT_EQ(logs.contains(std::string("we are ") + std::to_string(-s.server_ahead) +
                            " seconds skewed.  (That's okay.)"),
              !s.warned);
    close_it();
  }
}

// `calls` with the service's address in place of ADDR.
std::vector<std::string> with_address(std::vector<std::string> calls, const std::string &address)
{
  // Works on its own copy, so the case table keeps the placeholder. One replacement per entry is
  // enough, as an event names the service once. The v2 cases contain no ADDR and pass through
  // unchanged, with an empty address.
  for (std::string &c : calls) {
    const size_t at = c.find("ADDR");
    if (at != std::string::npos)
      c.replace(at, 4, address);
  }
  return calls;
}

struct Handled {
  const char *name;
  int purpose;
  std::string resource;  // empty: none
  std::string response;
  // Copied to both load_result and store_result for the duration of the case.
  int load;         // what the seams of the stores answer
  int removed;      // digests the loaders take
  int rv;
  // Compared before the connection is closed, so a failure counted by the handler itself appears
  // here and one counted by the closing would not.
  std::vector<std::string> calls;  // made while handling, not closing
  const char *log;  // a line logged, or null
};

// Runs each case on a connection of its own and sets all the shared state first, so rows do not
// depend on their order. The return value and the connection state are checked together: 0 must
// leave it finished, -1 must leave it still reading.
void run_handled(const std::vector<Handled> &cases)
{
  for (const Handled &c : cases) {
    SCOPED_TRACE(c.name);
    ResponseTest::calls.clear();
    ResponseTest::load_result = c.load;
    ResponseTest::store_result = c.load;
    ResponseTest::removed = c.removed;
    // Two rows of the descriptor table expect the same PROGRESS=50 event; without the reset the
    // second would not count as progress.
    control_event_bootstrap_reset();  // each case reports its progress afresh
    dir_connection_t *conn =
        DirClientTest::client_conn(c.purpose, c.resource.empty() ? nullptr : c.resource.c_str());
    LogCapture logs(LOG_INFO);
    EXPECT_EQ(ResponseTest::respond(conn, c.response), c.rv);
    EXPECT_EQ(ResponseTest::calls, c.calls);
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
    EXPECT_EQ(conn->base_.state,
              c.rv == 0 ? DIR_CONN_STATE_CLIENT_FINISHED : DIR_CONN_STATE_CLIENT_READING);
    // Close it without the failure bookkeeping, which has a test of its own.
    conn->base_.state = DIR_CONN_STATE_CLIENT_FINISHED;
    // The closing path also acts on the purpose, not just on the state. This one stands for a
    // descriptor that has already arrived and leaves nothing to ask for again.
    conn->base_.purpose = DIR_PURPOSE_HAS_FETCHED_HSDESC;
    ResponseTest::close_it();
  }
}

// The return value says whether the response was dealt with, not whether its content was good.
// Certificates that do not parse return 0 although they are reported as failed, with status 200. A
// consensus that does not load returns -1.
TEST_F(ResponseTest, ConsensusCertificatesVotesAndSignatures)
{
  const std::string consensus = "network-status-version 3\nvote-status consensus\n";
  const std::string diff = "network-status-diff-version 1\nhash AA BB\n";
  // A request without a resource is treated as flavour "ns". A consensus refused after a 200 is
  // counted with status 0, while a 304 is counted with its own status. Certificate requests pass
  // source 2 for "fp/" and 3 for "fp-sk/"; any other resource reaches no loader at all.
  run_handled({
      {"consensus loaded", DIR_PURPOSE_FETCH_CONSENSUS, "microdesc", ok(consensus), 0, 0, 0,
       {"consensus microdesc network-status-version 3", "arrived 00"},
       "Successfully loaded consensus."},
      {"consensus not used", DIR_PURPOSE_FETCH_CONSENSUS, "ns", ok(consensus), -1, 0, -1,
       {"consensus ns network-status-version 3", "consensus failed 0 ns"},
       "Unable to load ns consensus directory downloaded from server '127.0.0.5:9030'. I'll try "
       "again soon."},
      {"consensus without flavour", DIR_PURPOSE_FETCH_CONSENSUS, "", ok(consensus), -2, 0,
       -1, {"consensus ns network-status-version 3", "consensus failed 0 ns"}, nullptr},
      {"not modified", DIR_PURPOSE_FETCH_CONSENSUS, "ns", "HTTP/1.0 304 Not modified\r\n\r\n", 0,
       0, -1, {"consensus failed 304 ns"},
       "Received http status code 304 (\"Not modified\") from server '127.0.0.5:9030' while "
       "fetching consensus directory."},
      {"certificates by identity", DIR_PURPOSE_FETCH_CERTIFICATE, "fp/" + std::string(40, 'A'),
       ok("dir-key-certificate-version 3\n"), 0, 0, 0, {"certs source 2 flush 1", "arrived 00"},
       "Successfully loaded certificates from fetch."},
      {"certificates that do not parse", DIR_PURPOSE_FETCH_CERTIFICATE,
       "fp-sk/" + std::string(40, 'A') + "-" + std::string(40, 'B'),
       ok("dir-key-certificate-version 3\n"), -1, 0, 0,
       {"certs source 3 flush 1", "cert failed AAAA BBBB 200"},
       "Unable to parse fetched certificates"},
      {"certificates for an unknown resource", DIR_PURPOSE_FETCH_CERTIFICATE, "all",
       ok("dir-key-certificate-version 3\n"), 0, 0, 0, {},
       "Couldn't figure out what to do with fetched certificates for unknown resource all"},
      {"certificates not found", DIR_PURPOSE_FETCH_CERTIFICATE, "fp/" + std::string(40, 'A'),
       "HTTP/1.0 404 Not found\r\n\r\n", 0, 0, -1, {"cert failed AAAA 404"},
       "Received http status code 404 (\"Not found\") from server '127.0.0.5:9030' while "
       "fetching \"/zub/keys/fp/AAAA"},
      {"votes refused", DIR_PURPOSE_FETCH_STATUS_VOTE, "d/AB", ok("network-status-version 3\n"),
       1, 0, 0, {}, "Error adding retrieved vote: vote message"},
      {"votes", DIR_PURPOSE_FETCH_STATUS_VOTE, "d/AB", ok("network-status-version 3\n"), 0, 0, 0,
       {}, "Added vote(s) successfully [msg: vote message]"},
      {"votes not found", DIR_PURPOSE_FETCH_STATUS_VOTE, "d/AB", "HTTP/1.0 404 No\r\n\r\n", 0,
       0, -1, {}, "while fetching \"/zub/status-vote/next/d/AB.z\"."},
      {"signatures refused", DIR_PURPOSE_FETCH_DETACHED_SIGNATURES, "", ok("consensus-digest x\n"),
       -1, 0, 0, {"signatures from 127.0.0.5"},
       "Problem adding detached signatures from 127.0.0.5:9030: ???"},
      {"signatures not found", DIR_PURPOSE_FETCH_DETACHED_SIGNATURES, "",
       "HTTP/1.0 404 No\r\n\r\n", 0, 0, -1, {},
       "while fetching \"/zub/status-vote/next/consensus-signatures.z\"."},
  });

  // A diff needs the consensus it was made from, which we do not hold.
  TempDir dir;
  // Points both directories at an empty temporary one, so the search for a base consensus finds
  // nothing, whatever the machine running the test has on disk. The paths are duplicated because
  // the options hold plain char pointers.
  or_options_t *o = use_options("");
  o->DataDirectory = zub_strdup(dir.root().c_str());
  o->CacheDirectory = zub_strdup(dir.root().c_str());
  // The diff is recognised by its first line. Without a base the consensus loader is not called,
  // and the fetch is counted as failed instead.
  run_handled({{"diff without a base", DIR_PURPOSE_FETCH_CONSENSUS, "ns", ok(diff), 0, 0, -1,
                {"consensus failed 0 ns"},
                "Received a consensus diff, but we can't find any ns-flavored consensus in our "
                "current cache."}});
}

TEST_F(ResponseTest, Descriptors)
{
  // Two hex digests of 40 characters joined by "+". The microdescriptor rows use 43-character
  // digests joined by "-" instead. The ".z" ending is not part of the last digest, as the expected
  // lists show.
  const std::string two = "d/" + std::string(40, 'A') + "+" + std::string(40, 'B') + ".z";
  const std::string router = "router relay 127.0.0.9 9001 0 0\n";
  char when[ISO_TIME_LEN + 1];
  format_iso_time(when, time(nullptr));
  // What the client is expected to put in front of fetched descriptors: when and from where they
  // came. The source is the address without the port.
  const std::string annotations =
      std::string("@downloaded-at ") + when + "\n@source \"127.0.0.5\"\n";
  // Partial success is still success: missing digests do not change the return value. "arrived 01"
  // follows only when something was loaded, hence load 1 in the first row and its absence in the
  // "all" row. A 404 is an ordinary answer and returns 0. For status 400 the reason text decides:
  // "Servers unavailable." returns 0, "Bad request" returns -1. The microdescriptor body is 10 +
  // 40 + 1 = 51 bytes, as logged.
  run_handled({
      {"by digest, one of two", DIR_PURPOSE_FETCH_SERVERDESC, two, ok(router), 1, 1, 0,
       {"routers " + std::string(40, 'A') + "," + std::string(40, 'B') + " digests 1 " +
            annotations,
        "event 650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=50 TAG=loading_descriptors "
        "SUMMARY=\"Loading relay descriptors\"", "arrived 01"},
       "Received 1/2 router descriptors requested from 127.0.0.5:9030"},
      {"all", DIR_PURPOSE_FETCH_SERVERDESC, "all", ok(router), 0, 0, 0,
       {"routers  digests 0 " + annotations}, "Received server info (body size 32)"},
      {"extra-info", DIR_PURPOSE_FETCH_EXTRAINFO, two, ok("extra-info x\n"), 0, 0, 0,
       {"extrainfo " + std::string(40, 'A') + "," + std::string(40, 'B') + " digests 1"},
       "Received 0/2 extra-info documents requested from 127.0.0.5:9030"},
      {"our own, not kept", DIR_PURPOSE_FETCH_SERVERDESC, "authority.z", ok(router), 0, 0, 0, {},
       nullptr},
      {"not found", DIR_PURPOSE_FETCH_SERVERDESC, two, "HTTP/1.0 404 Not found\r\n\r\n",
       0, 0, 0, {}, "while fetching \"/zub/server/d/"},
      {"servers unavailable", DIR_PURPOSE_FETCH_SERVERDESC, "fp/AB",
       "HTTP/1.0 400 Servers unavailable.\r\n\r\n", 0, 0, 0, {}, "I'll try again soon."},
      {"refused", DIR_PURPOSE_FETCH_SERVERDESC, "fp/AB", "HTTP/1.0 400 Bad request\r\n\r\n", 0,
       0, -1, {}, "Received http status code 400 (\"Bad request\") from server"},
      {"microdescriptors, one arrived", DIR_PURPOSE_FETCH_MICRODESC,
       "d/" + std::string(43, 'A') + "-" + std::string(43, 'B') + ".z",
       ok("onion-key\n" + std::string(40, 'k') + "\n"), 0, 1, 0,
       {"microdescs 2", "event 650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=50 TAG=loading_descriptors "
        "SUMMARY=\"Loading relay descriptors\"", "arrived 01"},
       "Received answer to microdescriptor request (status 200, body size 51) from server "
       "'127.0.0.5:9030'"},
      {"microdescriptors not found", DIR_PURPOSE_FETCH_MICRODESC, "d/" + std::string(43, 'A'),
       "HTTP/1.0 404 Not found\r\n\r\n", 0, 0, 0, {},
       "while fetching \"/zub/micro/d/AAAA"},
  });
  // A bridge descriptor is annotated with its purpose.
  calls.clear();
  dir_connection_t *conn = client_conn(DIR_PURPOSE_FETCH_SERVERDESC, "fp/AB");
  conn->router_purpose = ROUTER_PURPOSE_BRIDGE;
  respond(conn, ok(router));
  // load_result is still 0 from the last row above, so nothing counts as loaded and no arrival
  // follows the loader call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "routers AB digests 0 " + annotations + "@purpose bridge\n");
  // Marked as finished so that closing it does not count a failed download.
  conn->base_.state = DIR_CONN_STATE_CLIENT_FINISHED;
  close_it();
}

// Every upload answer here returns 0, refusals included: once the directory has replied, the
// exchange is over. The difference shows in the events and in the log level's text. Votes and
// signatures raise no control event, whichever way they end.
TEST_F(ResponseTest, ServerDescriptorUploads)
{
  dir_server_t *ds = add_authority("auth", "127.0.0.5", 9030, 9001, id_of('I'));
  // Publishing to this one kind of authority makes the single registered authority the complete
  // set. Its acceptance is therefore enough for GOOD_SERVER_DESCRIPTOR to follow the acceptance
  // event. A descriptor that is "not new" counts as accepted all the same.
  use_options("", true)->PublishServerDescriptor_ = V3_DIRINFO;
  run_handled({
      {"accepted", DIR_PURPOSE_UPLOAD_SERVERDESC, "", ok("", "X-Descriptor-Not-New: Yes\r\n"),
       0, 0, 0,
       {"event 650 STATUS_SERVER NOTICE ACCEPTED_SERVER_DESCRIPTOR DIRAUTH=127.0.0.5:9030",
        "event 650 STATUS_SERVER NOTICE GOOD_SERVER_DESCRIPTOR"},
       "Authority 'auth' declined our descriptor (not new)"},
      {"refused", DIR_PURPOSE_UPLOAD_SERVERDESC, "", "HTTP/1.0 400 Bad descriptor\r\n\r\n", 0,
       0, 0,
       {"event 650 STATUS_SERVER WARN BAD_SERVER_DESCRIPTOR DIRAUTH=127.0.0.5:9030 "
        "REASON=\"\"Bad descriptor\"\""},
       "http status 400 (\"Bad descriptor\") response from dirserver '127.0.0.5:9030'. Please "
       "correct."},
      {"unexpected", DIR_PURPOSE_UPLOAD_SERVERDESC, "", "HTTP/1.0 500 Oops\r\n\r\n", 0, 0, 0,
       {}, "HTTP status 500 (\"Oops\") was unexpected while uploading descriptor to server "
           "'127.0.0.5:9030'. Possibly the server is misconfigured?"},
      {"vote", DIR_PURPOSE_UPLOAD_VOTE, "", ok(""), 0, 0, 0, {},
       "Uploaded a vote to dirserver 127.0.0.5:9030"},
      {"vote refused", DIR_PURPOSE_UPLOAD_VOTE, "", "HTTP/1.0 400 No\r\n\r\n", 0, 0, 0, {},
       "http status 400 (\"No\") response after uploading vote to dirserver '127.0.0.5:9030'. "
       "Please correct."},
      {"signatures", DIR_PURPOSE_UPLOAD_SIGNATURES, "", ok(""), 0, 0, 0, {},
       "Uploaded signature(s) to dirserver 127.0.0.5:9030"},
      {"signatures unexpected", DIR_PURPOSE_UPLOAD_SIGNATURES, "", "HTTP/1.0 502 No\r\n\r\n",
       0, 0, 0, {},
       "HTTP status 502 (\"No\") was unexpected while uploading signatures to server "
       "'127.0.0.5:9030'."},
  });
  // Set by the first row and still set after the refusal and the unexpected status that follow it.
  EXPECT_EQ(ds->has_accepted_serverdesc, 1u);
  // An authority the configuration dropped meanwhile: reported, nothing
  // marked.
  clear_dir_servers();
  // `ds` must not be used from here on, as the list it came from has been cleared. With no
  // matching authority the acceptance event still goes out, built from the connection's address,
  // but GOOD_SERVER_DESCRIPTOR does not.
  run_handled({{"accepted by a dropped authority", DIR_PURPOSE_UPLOAD_SERVERDESC, "", ok(""),
                0, 0, 0,
                {"event 650 STATUS_SERVER NOTICE ACCEPTED_SERVER_DESCRIPTOR DIRAUTH=127.0.0.5:9030"},
                "eof (status 200) after uploading server descriptor: finished."}});
}

TEST_F(ResponseTest, OnionServiceDescriptors)
{
  // The directory's identity as events show it: "$" and DIGEST_LEN bytes in hex, each 49 for the
  // letter 'I' that the test connections carry.
  const std::string dir_name = "$" + [] {
    std::string hex;
    for (int i = 0; i < DIGEST_LEN; ++i)
      hex += "49";
    return hex;
  }();
  struct Case {
    const char *name;
    bool v2;
    std::string response;
    int store;
    std::vector<std::string> calls;
    // The purpose doubles as the record of success. It changes to a "has fetched" value once the
    // descriptor is stored and otherwise stays as it was, and that is what the closing path looks
    // at to decide on a retry.
    int purpose_after;
    const char *log;
  };
  const std::string desc_id = "abcdefghijklmnopqrstuvwxyz234567";
  const std::string blinded(43, 'A');
  // Events come in pairs: the outcome, then the content. After a failure the content event is
  // still sent but has an empty body, even when the cache refused a descriptor that did arrive.
  // The store is called before either event, and only for status 200. The "\n" ending a body
  // becomes CRLF in the event, followed by the lone dot that ends the data.
  const std::vector<Case> cases = {
      {"v2 stored", true, ok("rendezvous-service-descriptor x\n"), 0,
       {"rend store " + desc_id, "event 650 HS_DESC RECEIVED servicexyz234567 NO_AUTH " + dir_name + " " + desc_id,
        "event 650+HS_DESC_CONTENT servicexyz234567 " + desc_id + " " + dir_name +
            "\r\nrendezvous-service-descriptor x\r\n.\r\n650 OK"},
       DIR_PURPOSE_HAS_FETCHED_RENDDESC_V2, "Successfully fetched v2 rendezvous descriptor."},
      {"v2 refused by the cache", true, ok("rendezvous-service-descriptor x\n"), -1,
       {"rend store " + desc_id, "event 650 HS_DESC FAILED servicexyz234567 NO_AUTH " + dir_name +
                                     " " + desc_id + " REASON=BAD_DESC",
        "event 650+HS_DESC_CONTENT servicexyz234567 " + desc_id + " " + dir_name + "\r\n\r\n.\r\n650 OK"},
       DIR_PURPOSE_FETCH_RENDDESC_V2,
       "Fetching v2 rendezvous descriptor failed. Retrying at another directory."},
      {"v2 not found", true, "HTTP/1.0 404 Not found\r\n\r\n", 0,
       {"event 650 HS_DESC FAILED servicexyz234567 NO_AUTH " + dir_name + " " + desc_id +
            " REASON=NOT_FOUND",
        "event 650+HS_DESC_CONTENT servicexyz234567 " + desc_id + " " + dir_name + "\r\n\r\n.\r\n650 OK"},
       DIR_PURPOSE_FETCH_RENDDESC_V2,
       "Fetching v2 rendezvous descriptor failed: Retrying at another directory."},
      {"v2 query refused", true, "HTTP/1.0 400 Bad query\r\n\r\n", 0,
       {"event 650 HS_DESC FAILED servicexyz234567 NO_AUTH " + dir_name + " " + desc_id +
            " REASON=QUERY_REJECTED",
        "event 650+HS_DESC_CONTENT servicexyz234567 " + desc_id + " " + dir_name + "\r\n\r\n.\r\n650 OK"},
       DIR_PURPOSE_FETCH_RENDDESC_V2,
       "Fetching v2 rendezvous descriptor failed: http status 400 (\"Bad query\"). Dirserver "
       "didn't like our v2 rendezvous query? Retrying at another directory."},
      {"v3 stored", false, ok("hs-descriptor 3\n"), 0,
       {"hs store", "event 650 HS_DESC RECEIVED ADDR NO_AUTH " + dir_name + " " + blinded,
        "event 650+HS_DESC_CONTENT ADDR " + blinded + " " + dir_name +
            "\r\nhs-descriptor 3\r\n.\r\n650 OK"},
       DIR_PURPOSE_HAS_FETCHED_HSDESC, "Stored hidden service descriptor successfully."},
      {"v3 not found", false, "HTTP/1.0 404 Not found\r\n\r\n", 0,
       {"event 650 HS_DESC FAILED ADDR NO_AUTH " + dir_name + " " + blinded + " REASON=NOT_FOUND",
        "event 650+HS_DESC_CONTENT ADDR " + blinded + " " + dir_name + "\r\n\r\n.\r\n650 OK"},
       DIR_PURPOSE_FETCH_HSDESC,
       "Fetching hidden service v3 descriptor not found: Retrying at another directory."},
      {"v3 unexpected", false, "HTTP/1.0 500 Oops\r\n\r\n", 0,
       {"event 650 HS_DESC FAILED ADDR NO_AUTH " + dir_name + " " + blinded + " REASON=UNEXPECTED",
        "event 650+HS_DESC_CONTENT ADDR " + blinded + " " + dir_name + "\r\n\r\n.\r\n650 OK"},
       DIR_PURPOSE_FETCH_HSDESC,
       "Fetching v3 hidden service descriptor failed: http status 500 (\"Oops\") response "
       "unexpected from HSDir server '127.0.0.5:9030'. Retrying at another directory."},
  };
  for (const Case &c : cases) {
    std::string address;
    SCOPED_TRACE(c.name);
    calls.clear();
    store_result = c.store;
    dir_connection_t *conn = client_conn(c.v2 ? DIR_PURPOSE_FETCH_RENDDESC_V2 : DIR_PURPOSE_FETCH_HSDESC,
                                         c.v2 ? desc_id.c_str() : blinded.c_str());
    // These fetches are anonymous ones, not direct connections to the directory.
    conn->dirconn_direct = 0;
    if (c.v2) {
      conn->rend_data = rend_data_service_create("", nullptr, nullptr, REND_NO_AUTH);
      // The object is created without a service key, so the address is written in by hand; strlcpy
      // keeps it within the field and terminated.
      strlcpy(TO_REND_DATA_V2(conn->rend_data)->onion_address, "servicexyz234567", sizeof(TO_REND_DATA_V2(conn->rend_data)->onion_address));
    } else {
      conn->hs_ident = service_ident(&address);
    }
    LogCapture logs(LOG_INFO);
    // Always handled: the descriptor was the directory's to give or not.
    EXPECT_EQ(respond(conn, c.response), 0);
    // For v2 cases `address` is still empty here, which is harmless because their expectations
    // hold no placeholder.
    EXPECT_EQ(calls, with_address(c.calls, address));
    EXPECT_EQ(conn->base_.purpose, c.purpose_after);
    EXPECT_TRUE(logs.contains(c.log));
    // Cleared so that what follows shows the calls made by closing alone.
    calls.clear();
    // Closing asks another directory unless the descriptor came.
    close_it();
    // The retry belongs to the closing path, not to the response handler: the v2 and v3 purposes
    // lead to their own refetch hook, and a stored descriptor leads to none.
    if (c.purpose_after == DIR_PURPOSE_FETCH_RENDDESC_V2)
      EXPECT_EQ(calls, std::vector<std::string>{"rend refetch"});
    else if (c.purpose_after == DIR_PURPOSE_FETCH_HSDESC)
      EXPECT_EQ(calls, std::vector<std::string>{"hs refetch"});
    else
      EXPECT_TRUE(calls.empty());
  }
}

TEST_F(ResponseTest, OnionServiceUploads)
{
  const std::string dir_name = "$" + [] {
    std::string hex;
    for (int i = 0; i < DIGEST_LEN; ++i)
      hex += "49";
    return hex;
  }();
  struct Case {
    bool v2;
    const char *status;
    // Empty when no event is expected.
    std::string event;
    const char *log;
  };
  // A refused v3 upload is reported with more detail than a v2 one: NO_AUTH and a descriptor
  // identifier in place of UNKNOWN. The 503 row never gets to the upload handler, because the
  // common check for a busy server answers first, so it logs the status and raises no event.
  const Case cases[] = {
      {true, "200 OK", "event 650 HS_DESC UPLOADED servicexyz234567 UNKNOWN " + dir_name,
       "Uploading rendezvous descriptor: finished with status 200 (\"OK\")"},
      {true, "400 Bad", "event 650 HS_DESC FAILED servicexyz234567 UNKNOWN " + dir_name + " REASON=UPLOAD_REJECTED",
       "http status 400 (\"Bad\") response from dirserver '127.0.0.5:9030'. Malformed "
       "rendezvous descriptor?"},
      {true, "500 Oops", "event 650 HS_DESC FAILED servicexyz234567 UNKNOWN " + dir_name + " REASON=UNEXPECTED",
       "http status 500 (\"Oops\") response unexpected (server '127.0.0.5:9030')."},
      {false, "200 OK", "event 650 HS_DESC UPLOADED ADDR UNKNOWN " + dir_name,
       "Uploading hidden service descriptor: finished with status 200 (\"OK\")"},
      {false, "400 Bad",
       "event 650 HS_DESC FAILED ADDR NO_AUTH " + dir_name + " " + std::string(43, 'A') +
           " REASON=UPLOAD_REJECTED",
       "Uploading hidden service descriptor: http status 400 (\"Bad\") response from dirserver "
       "'127.0.0.5:9030'. Malformed hidden service descriptor?"},
      {false, "503 Busy", "", "Received http status code 503"},
  };
  for (const Case &c : cases) {
    std::string address;
    SCOPED_TRACE(std::string(c.v2 ? "v2 " : "v3 ") + c.status);
    calls.clear();
    dir_connection_t *conn =
        client_conn(c.v2 ? DIR_PURPOSE_UPLOAD_RENDDESC_V2 : DIR_PURPOSE_UPLOAD_HSDESC);
    conn->dirconn_direct = 0;
    if (c.v2) {
      conn->rend_data = rend_data_service_create("", nullptr, nullptr, REND_NO_AUTH);
      strlcpy(TO_REND_DATA_V2(conn->rend_data)->onion_address, "servicexyz234567", sizeof(TO_REND_DATA_V2(conn->rend_data)->onion_address));
    } else {
      conn->hs_ident = service_ident(&address);
    }
    LogCapture logs(LOG_INFO);
    // Neither a length nor a body is sent; the end of the connection is what completes the
    // response.
    respond(conn, std::string("HTTP/1.0 ") + c.status + "\r\n\r\n");
    // An empty event must become an empty list. A list holding one empty string would demand that
    // a call had been recorded.
    EXPECT_EQ(calls, with_address(c.event.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{c.event},
                                  address));
    EXPECT_TRUE(logs.contains(c.log));
    close_it();
  }
}

}  // namespace
