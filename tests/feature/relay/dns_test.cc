// The exit resolver against a nameserver in the test (a UDP server on
// 127.0.0.1 answering from a table): set-up from the resolver file, shared
// lookups, the cache and its expiry, the answer choice per stream, RESOLVED
// bodies, failures, cancellation and memory pressure.
#include "feature/relay/dns.h"

#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <event2/event.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <bsd/string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/policies.h"
#include "core/or/relay.h"
#include "core/or/relay_internal.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/dns_internal.h"
#include "feature/relay/router.h"
#include "feature/relay/router_internal.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/wallclock/wallclock.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"
#include "support/options.h"
#include "support/temp_dir.h"
#include "resolver_fixture.h"

namespace {

using namespace std::string_literals;
using dirgen::hex;

TEST(DnsClipTtl, EveryTtlBecomesOneOfTwoValues)
{
  // The border is at 300: anything below it becomes 300 and anything from it upwards becomes 3600,
  // so 299 and 300 end up far apart. The largest 32-bit value must not overflow on the way.
  const struct {
    uint32_t ttl, clipped;
  } cases[] = {{0, 300}, {299, 300}, {300, 3600}, {301, 3600}, {3600, 3600},
               {86400, 3600}, {4294967295u, 3600}};
  for (const auto &c : cases)
    EXPECT_EQ(dns_clip_ttl(c.ttl), c.clipped) << c.ttl;
}

TEST_F(Resolver, ResolverFileIsReadOnlyWhenChangedOrForced)
{
  LogCapture logs;
  // The file was read during set-up and is untouched since, so a reset has to succeed without
  // parsing it again.
  EXPECT_EQ(dns_reset(), 0);
  EXPECT_TRUE(logs.contains("No change to '" + conf_ + "'"));

  // A later modification time counts as a change.
  struct timeval later[2] = {{T0 + 10, 0}, {T0 + 10, 0}};
  // Only the modification time moves, the contents stay the same; the time alone must trigger a
  // new parse.
  ASSERT_EQ(utimes(conf_.c_str(), later), 0);
  logs.clear();
  EXPECT_EQ(dns_reset(), 0);
  EXPECT_TRUE(logs.contains("Parsing resolver configuration in '" + conf_ + "'"));
  logs.clear();
  // Unlike dns_reset, dns_init parses the file even though nothing has changed since the last
  // read.
  EXPECT_EQ(dns_init(), 0);
  EXPECT_TRUE(logs.contains("Parsing resolver configuration"));
  EXPECT_FALSE(has_dns_init_failed());
}

TEST_F(Resolver, BrokenResolverFilesFailUntilMended)
{
  const struct {
    const char *what;
    std::string text;  // empty: no file
    const char *log;
  } cases[] = {
      {"missing", "", "Unable to stat resolver configuration in '"},
      {"no nameserver", "search example\n", "nameservers in '"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without the file, so that "missing" is not handed the mended file left by
    // set-up or by an earlier round.
    unlink(conf_.c_str());
    if (!c.text.empty())
      write_conf(c.text);
    LogCapture logs;
    EXPECT_EQ(dns_init(), -1);
    EXPECT_TRUE(logs.contains(c.log));
    EXPECT_TRUE(has_dns_init_failed());

    write_conf("nameserver 127.0.0.1:" + std::to_string(ns_->port()) + "\n");
    // The failure flag is not sticky: one successful read clears it.
    EXPECT_EQ(dns_init(), 0);
    EXPECT_FALSE(has_dns_init_failed());
  }
  // The mended resolver answers again.
  ns_->table["example.test"] = {.a = {"127.0.0.1"}};
  EXPECT_EQ(dns_resolve(stream("example.test")), 0);
  EXPECT_TRUE(run_until([] { return connected.size() == 1; }));
}

TEST_F(Resolver, AddressLiteralsNeedNoLookup)
{
  const struct {
    const char *address;
    const char *addr_text;
    // The body starts with the command byte 0C, then the answer type, the address length, the
    // address and a 4-byte TTL. Type 04 has 4 address bytes and type 06 has 0x10, or 16. The TTL
    // 0xE10 is 3600: the stream's own 1800 after clipping.
    const char *resolved;  // the RESOLVED body, hex
  } cases[] = {
      {"1.2.3.4", "1.2.3.4", "0C" "0404" "01020304" "00000E10"},
      {"[2001:db8::1]", "2001:db8::1", "0C" "0610" "20010DB8000000000000000000000001" "00000E10"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.address);
    edge_connection_t *begin = stream(c.address);
    // A result of 1 means the answer was there at once, and the stream is already linked into the
    // circuit's open streams instead of its resolving ones.
    EXPECT_EQ(dns_resolve(begin), 1);
    EXPECT_EQ(begin->address_ttl, 1800u);
    EXPECT_STREQ(fmt_addr(&begin->base_.addr), c.addr_text);
    EXPECT_EQ(circ_->n_streams, begin);

    edge_connection_t *res = resolve_stream(c.address);
    // A RESOLVE answered at once is detached from its circuit but not freed, so the test can still
    // read it and has to take charge of it.
    EXPECT_EQ(dns_resolve(res), 1);
    own(res);
    EXPECT_EQ(res->on_circuit, nullptr);
    EXPECT_EQ(cells_for(res->stream_id), std::vector<std::string>{c.resolved});
  }
  // Literals must leave no trace: no cache entry, nothing queued for expiry and no query at the
  // nameserver.
  EXPECT_EQ(cache_entry("1.2.3.4"), nullptr);
  EXPECT_EQ(dns_expiry_queue_length(), 0);
  EXPECT_TRUE(ns_->asked.empty());
}

TEST_F(Resolver, StreamsForOneNameShareOneLookupAndTheCache)
{
  ns_->table["example.test"] = {.a = {"127.0.0.1"}, .ttl = 60};
  edge_connection_t *first = stream("Example.TEST");
  edge_connection_t *second = stream("example.test");
  EXPECT_EQ(dns_resolve(first), 0);
  EXPECT_EQ(dns_resolve(second), 0);
  // The second stream finds the pending entry of the first. Names are put in lower case before the
  // search, which is what makes the two spellings meet.
  EXPECT_EQ(first->base_.state, EXIT_CONN_STATE_RESOLVING);
  EXPECT_STREQ(first->base_.address, "example.test");
  // New streams go to the front of the circuit's list, so the latest one is its head.
  EXPECT_EQ(circ_->resolving_streams, second);

  ASSERT_TRUE(run_until([] { return connected.size() == 2; }));
  EXPECT_EQ(ns_->asked_for("example.test", EVDNS_TYPE_A), 1);
  for (edge_connection_t *e : {first, second}) {
    EXPECT_EQ(e->base_.state, EXIT_CONN_STATE_CONNECTING);
    EXPECT_STREQ(fmt_addr(&e->base_.addr), "127.0.0.1");
    // The stream keeps the nameserver's own TTL of 60. Clipping applies to how long the cache
    // holds the answer and to what a RESOLVED cell reports.
    EXPECT_EQ(e->address_ttl, 60u);
  }
  EXPECT_EQ(circ_->resolving_streams, nullptr);

  // Within the clipped TTL the cache answers, at once and without a query.
  update_approx_time(T0 + 299);
  // This is the last second in which the entry is valid.
  edge_connection_t *third = stream("EXAMPLE.test");
  EXPECT_EQ(dns_resolve(third), 1);
  EXPECT_STREQ(fmt_addr(&third->base_.addr), "127.0.0.1");
  edge_connection_t *res = resolve_stream("example.test");
  EXPECT_EQ(dns_resolve(res), 1);
  own(res);
  // The TTL 0x12C is 300, the clipped value in full; it is not counted down by the 299 seconds the
  // answer has already been held.
  EXPECT_EQ(cells_for(res->stream_id), std::vector<std::string>{"0C" "0404" "7F000001" "0000012C"});
  EXPECT_EQ(ns_->asked_for("example.test", EVDNS_TYPE_A), 1);

  // A 60-second answer is held for 300 seconds; then the name is asked again.
  update_approx_time(T0 + 300);
  edge_connection_t *fourth = stream("example.test");
  // At exactly 300 seconds the entry no longer counts, so the result is 0 (waiting) and a second
  // query goes out.
  EXPECT_EQ(dns_resolve(fourth), 0);
  ASSERT_TRUE(run_until([] { return connected.size() == 3; }));
  EXPECT_EQ(ns_->asked_for("example.test", EVDNS_TYPE_A), 2);
}

TEST_F(Resolver, ResolvedBodiesForEachAnswer)
{
  // IPv6 answers are only looked up with this option set, so without it "both.test" would get its
  // IPv4 part alone.
  use_options("IPv6Exit 1\n");
  ns_->table["both.test"] = {.a = {"127.0.0.1"}, .aaaa = {"::1"}, .ttl = 7200};
  ns_->table["four.test"] = {.a = {"127.0.0.3", "127.0.0.4"}, .ttl = 10};
  ns_->table["4.3.2.1.in-addr.arpa"] = {.ptr = "host.test", .ttl = 100};
  // The TTLs show both sides of the clipping: 7200 becomes 0xE10 (3600), while 10 and 100 become
  // 0x12C (300). A host name answer has type 00 and its length in place of the address length,
  // here 09 for "host.test". error_cell includes the command byte, so it is cut off there and put
  // back in the comparison.
  const struct {
    const char *name;
    std::string body;  // hex, after the command byte 0c
  } cases[] = {
      // IPv4 first, then IPv6; both with the clipped TTL.
      {"both.test", "0404" "7F000001" "00000E10" "0610" "00000000000000000000000000000001" "00000E10"},
      // Only the first address of an answer is kept.
      {"four.test", "0404" "7F000003" "0000012C"},
      {"4.3.2.1.in-addr.arpa", "0009" + hex("host.test") + "0000012C"},
      {"nosuch.test", error_cell(RESOLVED_TYPE_ERROR).substr(2)},
  };
  // Answered streams are freed: only their IDs are kept.
  std::vector<streamid_t> ids;
  for (const auto &c : cases) {
    edge_connection_t *e = resolve_stream(c.name);
    ids.push_back(e->stream_id);
    EXPECT_EQ(dns_resolve(e), 0) << c.name;
  }
  // All lookups are started before any is waited for. Answers may come back in a different order,
  // so cells are matched by stream ID and not by position.
  ASSERT_TRUE(run_until([&] { return sent.size() == std::size(cases); }));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cells_for(ids[i]), std::vector<std::string>{"0C" + cases[i].body}) << cases[i].name;
  EXPECT_EQ(circ_->resolving_streams, nullptr);

  // Without IPv6Exit only the IPv4 answer is looked up and sent.
  use_options("");
  // The table does hold an IPv6 address, so its absence from the cell comes from the option and
  // not from the data.
  ns_->table["v4only.test"] = {.a = {"127.0.0.5"}, .aaaa = {"::5"}};
  edge_connection_t *v4 = resolve_stream("v4only.test");
  // The ID has to be read now, since the stream is gone once its answer has been sent.
  const streamid_t v4_id = v4->stream_id;
  EXPECT_EQ(dns_resolve(v4), 0);
  ASSERT_TRUE(run_until([&] { return !cells_for(v4_id).empty(); }));
  EXPECT_EQ(cells_for(v4_id), std::vector<std::string>{"0C0404" "7F000005" "0000012C"});
  EXPECT_EQ(ns_->asked_for("v4only.test", EVDNS_TYPE_AAAA), 0);
}

TEST_F(Resolver, RefusedNamesAreAnsweredWithoutALookup)
{
  const struct {
    const char *name;
    // The first name is well formed and was answered for a RESOLVE in the test above; here it is
    // refused because a reverse name cannot be connected to.
    int purpose;
  } cases[] = {
      {"4.3.2.1.in-addr.arpa", EXIT_PURPOSE_CONNECT},  // a reverse name to connect to
      {"1.0.168.192.in-addr.arpa", EXIT_PURPOSE_RESOLVE},  // an internal address
      {"1.2.3.4.5.in-addr.arpa", EXIT_PURPOSE_RESOLVE},    // malformed
      {"bad name!.test", EXIT_PURPOSE_RESOLVE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    edge_connection_t *e = stream(c.name, c.purpose);
    // Taken before the call, because a result of -1 means the stream has been freed.
    const streamid_t id = e->stream_id;
    EXPECT_EQ(dns_resolve(e), -1);  // and freed
    // Only a RESOLVE is owed a RESOLVED cell; for the CONNECT case the return value is what
    // counts.
    if (c.purpose == EXIT_PURPOSE_RESOLVE) {
      EXPECT_EQ(cells_for(id),
                std::vector<std::string>{error_cell(RESOLVED_TYPE_ERROR)});
    }
  }
  EXPECT_TRUE(ns_->asked.empty());

  // Without a descriptor of our own, or with a reject-all policy, nothing is
  // resolved.
  router_set_my_routerinfo(nullptr);
  EXPECT_EQ(dns_resolve(stream("example.test")), -1);
  // The descriptor is put back first, so the next refusal can only come from the policy.
  router_set_my_routerinfo(&me_);
  me_.policy_is_reject_star = 1;
  EXPECT_EQ(dns_resolve(stream("example.test")), -1);
  EXPECT_TRUE(ns_->asked.empty());
}

TEST_F(Resolver, FailedLookupsEndTheirStreams)
{
  // Response code 3 says that the name does not exist, which is a permanent failure. A dropped
  // query gets no reply at all.
  ns_->table["gone.test"] = {.rcode = 3};
  ns_->table["slow.test"] = {.drop = true};
  edge_connection_t *begin = stream("gone.test");
  edge_connection_t *resolve = resolve_stream("gone.test");
  // Both streams are freed when the failure arrives, so their IDs are saved beforehand.
  const streamid_t begin_id = begin->stream_id, resolve_id = resolve->stream_id;
  EXPECT_EQ(dns_resolve(begin), 0);
  EXPECT_EQ(dns_resolve(resolve), 0);
  ASSERT_TRUE(run_until([] { return sent.size() == 2; }));
  // A BEGIN and a RESOLVE wait on the same lookup but hear of its failure in different cells.
  EXPECT_EQ(cells_for(begin_id), std::vector<std::string>{"0302"});  // END RESOLVEFAILED
  EXPECT_EQ(cells_for(resolve_id),
            std::vector<std::string>{error_cell(RESOLVED_TYPE_ERROR)});
  EXPECT_EQ(circ_->resolving_streams, nullptr);
  // The failure is cached too: a RESOLVE now gets the permanent error at once.
  EXPECT_EQ(dns_resolve(resolve_stream("gone.test")), -1);

  // A server failure is transient: a RESOLVE hears so, a BEGIN ends.
  sent.clear();
  edge_connection_t *b2 = stream("slow.test");
  edge_connection_t *r2 = resolve_stream("slow.test");
  const streamid_t b2_id = b2->stream_id, r2_id = r2->stream_id;
  EXPECT_EQ(dns_resolve(b2), 0);
  EXPECT_EQ(dns_resolve(r2), 0);
  // The server drops this query, so the lookup stays pending until the test supplies the result
  // itself through evdns_callback.
  ASSERT_TRUE(run_until([&] { return ns_->asked_for("slow.test", EVDNS_TYPE_A) > 0; }));
  // The callback's argument is one byte for the kind of lookup followed by the name with its
  // terminating zero: sizeof counts 10 for "slow.test", so 11 bytes in all. It is allocated on the
  // heap, handed over and not freed here.
  char *arg = static_cast<char *>(zub_malloc(sizeof("slow.test") + 1));
  arg[0] = DNS_KIND_IPV4;
  memcpy(arg + 1, "slow.test", sizeof("slow.test"));
  evdns_callback(DNS_ERR_SERVERFAILED, DNS_IPv4_A, 0, 0, nullptr, arg);
  EXPECT_EQ(cells_for(b2_id), std::vector<std::string>{"0302"});
  EXPECT_EQ(cells_for(r2_id),
            std::vector<std::string>{error_cell(RESOLVED_TYPE_ERROR_TRANSIENT)});
  // The cached transient failure answers the next BEGIN with -2, and the
  // exit ends a BEGIN cell for that name as for any failed lookup.
  EXPECT_EQ(dns_resolve(stream("slow.test")), -2);
  sent.clear();
  // The length is given because the terminating zero belongs to the body: 12 characters and the
  // zero make 13. Without it the string would stop before the zero.
  const std::string body("slow.test:80\0", 13);
  cell_t cell = {};
  relay_header_t rh = {};
  rh.command = RELAY_COMMAND_BEGIN;
  // An ID of its own makes it possible to pick out the reply to this cell below.
  rh.stream_id = 99;
  rh.length = uint16_t(body.size());
  relay_header_pack(cell.payload, &rh);
  memcpy(cell.payload + RELAY_HEADER_SIZE, body.data(), body.size());
  circ_->base_.purpose = CIRCUIT_PURPOSE_OR;
  // The failed lookup is reported to the client in an END cell, while the call itself returns 0,
  // so the circuit does not suffer for it. No stream may be left behind on the circuit either.
  EXPECT_EQ(connection_exit_begin_conn(&cell, &circ_->base_), 0);
  EXPECT_EQ(cells_for(99), std::vector<std::string>{"0302"});
  EXPECT_EQ(circ_->n_streams, nullptr);
}

TEST_F(Resolver, UnansweredLookupsTimeOutAfterFiveMinutes)
{
  ns_->table["slow.test"] = {.drop = true};
  edge_connection_t *e = stream("slow.test");
  const streamid_t id = e->stream_id;
  EXPECT_EQ(dns_resolve(e), 0);
  // Waits for the query to reach the server, so that what times out is a lookup really in flight.
  ASSERT_TRUE(run_until([&] { return ns_->asked_for("slow.test", EVDNS_TYPE_A) > 0; }));

  // The limit is tried from both sides. One second early nothing happens and the stream still
  // waits; at 300 seconds the stream is ended and the entry leaves both the cache and the expiry
  // queue.
  purge_expired_resolves(T0 + 299);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(circ_->resolving_streams, e);
  purge_expired_resolves(T0 + 300);
  EXPECT_EQ(cells_for(id), std::vector<std::string>{"0307"});  // END TIMEOUT
  EXPECT_EQ(circ_->resolving_streams, nullptr);
  EXPECT_EQ(cache_entry("slow.test"), nullptr);
  EXPECT_EQ(dns_expiry_queue_length(), 0);
}

// IPv6 is judged broken once more than ten and more than half of its
// lookups timed out, and said so once.
TEST_F(Resolver, MostIpv6LookupsTimingOutMarksIpv6Broken)
{
  use_options("IPv6Exit 1\n");
  // The counts are kept across tests, so they have to start from zero for the sums below to hold.
  dns_reset_correctness_checks();
  // Twenty lookups make half equal to ten, so both conditions, more than ten and more than half,
  // are met at the same moment: the eleventh timeout.
  for (int i = 0; i < 20; ++i) {
    const std::string name = "slow" + std::to_string(i) + ".test";
    ns_->table[name] = {.drop = true};
    EXPECT_EQ(dns_resolve(stream(name)), 0);
  }
  LogCapture logs;
  // Every faked timeout names the same host. The tally goes up with each callback, not with each
  // name, so repeating one is enough.
  auto time_out = [] {
    char *arg = static_cast<char *>(zub_malloc(sizeof("slow0.test") + 1));
    arg[0] = DNS_KIND_IPV6;
    memcpy(arg + 1, "slow0.test", sizeof("slow0.test"));
    evdns_callback(DNS_ERR_TIMEOUT, DNS_IPv6_AAAA, 0, 0, nullptr, arg);
  };
  for (int i = 0; i < 11; ++i) {
    // Checked before each timeout, so this covers the state after 0 to 10 of them; ten is not yet
    // enough.
    EXPECT_FALSE(dns_seems_to_be_broken_for_ipv6()) << i;
    time_out();
  }
  EXPECT_TRUE(dns_seems_to_be_broken_for_ipv6());
  // A twelfth timeout leaves the verdict as it is and must not log the notice again.
  time_out();
  int notices = 0;
  for (const CapturedLog &m : logs.messages())
    notices += m.msg.find("More than half of our IPv6 requests seem to have timed out.") !=
               std::string::npos;
  EXPECT_EQ(notices, 1);
  dns_reset_correctness_checks();
  EXPECT_FALSE(dns_seems_to_be_broken_for_ipv6());
}

TEST_F(Resolver, ClosingStreamsStopWaiting)
{
  ns_->table["example.test"] = {.a = {"127.0.0.1"}};
  edge_connection_t *a = stream("example.test");
  edge_connection_t *b = stream("example.test");
  edge_connection_t *c = stream("example.test");
  for (edge_connection_t *e : {a, b, c})
    EXPECT_EQ(dns_resolve(e), 0);

  // One leaves through the close path, one is marked before the answer.
  LogCapture logs;
  // Only takes the stream off the pending entry's list of waiters. The circuit still holds it, so
  // it is detached separately, and its state is changed because it no longer waits for anything.
  connection_dns_remove(b);
  EXPECT_TRUE(logs.contains("no longer waiting for resolve of"));
  circuit_detach_stream(&circ_->base_, b);
  own(b);
  b->base_.state = EXIT_CONN_STATE_RESOLVEFAILED;
  // Set together with the mark for closing, so the stream counts as already ended and the answer
  // must not cause another END cell.
  c->edge_has_sent_end = 1;
  c->base_.marked_for_close = 1;
  c->base_.marked_for_close_file = __FILE__;

  ASSERT_TRUE(run_until([] { return !connected.empty(); }));
  // The lookup survives the loss of two of its three waiters and still serves the one that is
  // left.
  EXPECT_EQ(connected, std::vector<edge_connection_t *>{a});
  // The answer was a success, but a stream already marked for closing is moved out of the
  // resolving state instead of being connected.
  EXPECT_EQ(c->base_.state, EXIT_CONN_STATE_RESOLVEFAILED);
  EXPECT_TRUE(sent.empty());
  // The marked stream was not freed by the answer, so the test detaches it and takes charge of it.
  circuit_detach_stream(&circ_->base_, c);
  own(c);

  // A stream for a name nobody resolves is reported, and nothing breaks.
  edge_connection_t *stray = stream("other.test");
  // The state is set by hand and dns_resolve is never called, so the stream claims to wait while
  // no entry for its name exists.
  stray->base_.state = EXIT_CONN_STATE_RESOLVING;
  own(stray);
  logs.clear();
  connection_dns_remove(stray);
  EXPECT_TRUE(logs.contains("is not pending. Dropping."));
}

TEST_F(Resolver, CancellingFailsEveryWaitingStream)
{
  ns_->table["slow.test"] = {.drop = true};
  edge_connection_t *a = stream("slow.test");
  edge_connection_t *b = stream("slow.test");
  const streamid_t a_id = a->stream_id, b_id = b->stream_id;
  EXPECT_EQ(dns_resolve(a), 0);
  EXPECT_EQ(dns_resolve(b), 0);
  // Cancelling answers the waiters at once, without waiting for the nameserver or the timeout, and
  // frees their streams; hence the IDs saved above.
  dns_cancel_pending_resolve("slow.test");
  EXPECT_EQ(cells_for(a_id), std::vector<std::string>{"0302"});
  EXPECT_EQ(cells_for(b_id), std::vector<std::string>{"0302"});
  EXPECT_EQ(circ_->resolving_streams, nullptr);
  EXPECT_EQ(cache_entry("slow.test"), nullptr);
  // The retired entry waits in the queue until its time, then goes.
  EXPECT_EQ(dns_expiry_queue_length(), 1);
  purge_expired_resolves(T0 + 300);
  EXPECT_EQ(dns_expiry_queue_length(), 0);
}

TEST_F(Resolver, MemoryPressureEmptiesTheCache)
{
  // Measured first, so that the checks below look at growth and do not depend on what an empty
  // cache occupies.
  const size_t empty = dns_cache_total_allocation();
  const char *names[] = {"a.test", "b.test", "c.test"};
  for (const char *name : names) {
    // A TTL of 4000 is clipped to 3600, so the answers are held until T0 + 3600.
    ns_->table[name] = {.a = {"127.0.0.1"}, .ttl = 4000};
    EXPECT_EQ(dns_resolve(stream(name)), 0);
  }
  // The answers have to be in before the cache is squeezed: a lookup still pending runs out after
  // 300 seconds, not after an hour.
  ASSERT_TRUE(run_until([&] { return connected.size() == std::size(names); }));
  const size_t full = dns_cache_total_allocation();
  // A lower bound, since the cache may count more than the entries themselves.
  EXPECT_GE(full - empty, 3 * sizeof(cached_resolve_t));

  // Asking for one byte still frees at least one entry; the held answers
  // live an hour, so the pass an hour on takes them all.
  EXPECT_EQ(dns_cache_handle_oom(T0, 1), 3 * sizeof(cached_resolve_t));
  // The clock has not moved and the entries were not yet due, so it was the demand for memory that
  // removed them. A second demand finds nothing left and reports 0 bytes.
  EXPECT_EQ(cache_entry("a.test"), nullptr);
  EXPECT_EQ(dns_cache_handle_oom(T0, 1), 0u);

  LogCapture logs;
  dump_dns_mem_usage(LOG_NOTICE);
  EXPECT_TRUE(logs.contains("Our DNS cache has 0 entries."));
}

// The answer choice, over an entry that holds what the table says.
TEST_F(Resolver, AnswerChoiceFollowsTheStreamsFlags)
{
  // V4 and V6 stand for a result of 1 with that address, FAIL for -1 and TRANSIENT for -2.
  enum { V4, V6, FAIL, TRANSIENT };
  const uint32_t ok6 = BEGIN_FLAG_IPV6_OK, no4 = BEGIN_FLAG_IPV4_NOT_OK,
                 pref6 = BEGIN_FLAG_IPV6_PREFERRED;
  // The flags decide first, and IPv6 needs both its flag and the IPv6Exit option. Preferring IPv6
  // without the option still gives IPv4. In the last case the IPv4 answer is ruled out by the
  // flags, so the stream gets the IPv6 failure and not the address that is held.
  const struct {
    const char *what;
    bool v4, v6;  // which answers the entry holds
    uint32_t flags;
    bool ipv6exit;
    bool policy_refuses_v4;
    int purpose;
    int expect;
  } cases[] = {
      {"both, no IPv6 flag", true, true, 0, true, false, EXIT_PURPOSE_CONNECT, V4},
      {"both, IPv6 only", true, true, ok6 | no4, true, false, EXIT_PURPOSE_CONNECT, V6},
      {"both, IPv6 preferred", true, true, ok6 | pref6, true, false, EXIT_PURPOSE_CONNECT, V6},
      {"both, IPv4 refused by policy", true, true, ok6, true, true, EXIT_PURPOSE_CONNECT, V6},
      {"both, without IPv6Exit", true, true, ok6 | pref6, false, false, EXIT_PURPOSE_CONNECT, V4},
      {"RESOLVE takes IPv4", true, true, 0, true, false, EXIT_PURPOSE_RESOLVE, V4},
      {"IPv6 only held", false, true, ok6, true, false, EXIT_PURPOSE_CONNECT, V6},
      {"IPv6 held, flag missing", false, true, 0, true, false, EXIT_PURPOSE_CONNECT, FAIL},
      {"IPv4 held, IPv4 not ok, IPv6 preferred", true, false, ok6 | no4 | pref6, true, false,
       EXIT_PURPOSE_CONNECT, TRANSIENT},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    use_options(c.ipv6exit ? "IPv6Exit 1\n" : "");
    if (c.policy_refuses_v4)
      exit_policy({"reject 127.0.0.1:80", "accept *:*"});
    else
      exit_policy({"accept *:*"});
    // The entry is built on the stack and never enters the cache, so every combination can be set
    // up without a lookup.
    cached_resolve_t r{};
    // Different TTLs for the two families show in address_ttl which answer was taken.
    r.ttl_ipv4 = 10;
    r.ttl_ipv6 = 20;
    r.res_status_ipv4 = c.v4 ? RES_STATUS_DONE_OK : RES_STATUS_DONE_ERR;
    r.result_ipv4.addr_ipv4 = c.v4 ? 0x7f000001 : 0;
    // The two families fail in different ways so that the result tells which error was reported: a
    // name that does not exist is permanent and gives -1, while the timeout used for IPv6 is
    // transient and gives -2.
    if (!c.v4)
      r.result_ipv4.err_ipv4 = DNS_ERR_NOTEXIST;
    r.res_status_ipv6 = c.v6 ? RES_STATUS_DONE_OK : RES_STATUS_DONE_ERR;
    if (c.v6)
      inet_pton(AF_INET6, "::1", &r.result_ipv6.addr_ipv6);
    else
      r.result_ipv6.err_ipv6 = DNS_ERR_TIMEOUT;
    edge_connection_t *e = stream("x.test", c.purpose, c.flags);
    own(e);
    char *host = nullptr;
    const int got = set_exitconn_info_from_resolve(e, &r, &host);
    switch (c.expect) {
      case V4:
        EXPECT_EQ(got, 1);
        EXPECT_STREQ(fmt_addr(&e->base_.addr), "127.0.0.1");
        EXPECT_EQ(e->address_ttl, 10u);
        break;
      case V6:
        EXPECT_EQ(got, 1);
        EXPECT_STREQ(fmt_addr(&e->base_.addr), "::1");
        EXPECT_EQ(e->address_ttl, 20u);
        break;
      case FAIL:
        EXPECT_EQ(got, -1);
        break;
      case TRANSIENT:
        EXPECT_EQ(got, -2);
        break;
    }
  }
}

TEST_F(Resolver, ShutdownFreesLookupsInFlight)
{
  // Taken before any lookup, as the level the total must return to after shutdown.
  const size_t empty = dns_cache_total_allocation();
  ns_->table["slow.test"] = {.drop = true};
  ns_->table["done.test"] = {.a = {"127.0.0.1"}};
  EXPECT_EQ(dns_resolve(stream("slow.test")), 0);
  EXPECT_EQ(dns_resolve(stream("done.test")), 0);
  // Both conditions are needed: one entry must hold its answer while the other still has its
  // request at the server, so that shutdown meets an entry in each state.
  ASSERT_TRUE(run_until([&] {
    return !connected.empty() && ns_->asked_for("slow.test", EVDNS_TYPE_A) > 0;
  }));
  // A retired entry, a held one and a resolving one, with its request out:
  // the sanitizers see that each is freed once.
  dns_free_all();
  // Back at the starting level, so the accounting has let go of the pending entry as well as the
  // finished one.
  EXPECT_EQ(dns_cache_total_allocation(), empty);
}

}  // namespace
