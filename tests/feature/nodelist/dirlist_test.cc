// The directory-server lists: constructors, lookups, and the choice of a
// server for a download.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "feature/control/control_events_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerparse.h"
#include "support/dirdoc_gen.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "support/log_capture.h"
#include "support/options.h"
#include "support/control_event_watch.h"

namespace {

// A binary identity, distinct for i from 0 to 255. It contains zero bytes, so it has to be passed
// by data() with a length of DIGEST_LEN and never read as a C string.
std::string digest_of(int i)
{
  std::string d(DIGEST_LEN, '\0');
  d[0] = char(i);
  d[19] = char(0x5a);
  return d;
}

zub_addr_t v4(const char *text)
{
  zub_addr_t a;
  EXPECT_EQ(zub_addr_parse(&a, text), AF_INET);
  return a;
}

// The server lists, the options and the connection array are global, so each test starts from
// empty lists and default options and has to leave nothing behind. Consensuses and the node list
// are not covered here: a test that sets them frees them itself.
class DirList : public ::testing::Test {
 protected:
  void SetUp() override
  {
    clear_dir_servers();
    use_options("");
  }
  void TearDown() override
  {
    // A connection has to leave the global array before it is freed, or the array would keep a
    // dangling pointer for later tests.
    for (connection_t *c : conns_) {
      smartlist_remove(get_connection_array(), c);
      connection_free_minimal(c);
    }
    clear_dir_servers();
    config_replace_global_options(default_options().release());
  }
  // Replaces the whole configuration: a setting from an earlier call does not survive unless the
  // new text repeats it.
  void use_options(const std::string &text)
  {
    config_replace_global_options(options_from(text).release());
  }
  // Server i at 192.0.2.i:80 (orport 443).
  dir_server_t *add(int i, bool authority, double weight = 1.0,
                    dirinfo_type_t type = V3_DIRINFO | MICRODESC_DIRINFO)
  {
    // i is also the last octet of the address, so it has to stay within 1 to 255. For an authority
    // the same bytes serve as identity and as voting key digest. A fallback takes no type, so
    // `type` has no effect on it.
    const std::string id = digest_of(i);
    const std::string addr = "192.0.2." + std::to_string(i);
    const zub_addr_t a = v4(addr.c_str());
    dir_server_t *ds = authority
                           ? dir_server_new(1, ("auth" + std::to_string(i)).c_str(), &a, nullptr,
                                            80, 443, nullptr, id.data(), id.data(), type, weight)
                           : fallback_dir_server_new(&a, 80, 443, nullptr, id.data(), weight);
    EXPECT_TRUE(ds);
    // The list owns the entry from here on. The returned pointer is borrowed and ends with
    // clear_dir_servers().
    dir_server_add(ds);
    return ds;
  }
  // An open microdescriptor fetch from the server.
  void fetching_from(const dir_server_t *ds, int purpose = 19)
  {
    // No socket is opened. A server counts as busy through a connection in the global array with
    // its address, directory port and a matching purpose, so those are the fields filled in.
    // ds->addr is in host order and is converted because zub_addr_from_ipv4n takes network order.
    dir_connection_t *dc = dir_connection_new(AF_INET);
    connection_t *c = &dc->base_;
    zub_addr_from_ipv4n(&c->addr, htonl(ds->addr));
    c->port = ds->dir_port;
    c->purpose = unsigned(purpose);
    smartlist_add(get_connection_array(), c);
    conns_.push_back(c);
  }
  // Picks n times and counts the results by pointer. A pick that finds nobody is counted under the
  // null key, so a map of size 1 may still mean that no server was ever found.
  std::map<const routerstatus_t *, int> draw(const routerstatus_t *(*pick)(dirinfo_type_t, int),
                                             int n, int flags = 0)
  {
    std::map<const routerstatus_t *, int> counts;
    for (int i = 0; i < n; ++i)
      ++counts[pick(V3_DIRINFO, flags)];
    return counts;
  }
  std::vector<connection_t *> conns_;
};

TEST_F(DirList, NewEntryChecksItsInput)
{
  const std::string id = digest_of(1);
  zub_addr_t v6;
  ASSERT_EQ(zub_addr_parse(&v6, "2001:db8::1"), AF_INET6);
  // The main address has to be IPv4. This and the two bad weights below are refused with a null
  // result.
  EXPECT_EQ(dir_server_new(1, "a", &v6, nullptr, 80, 443, nullptr, id.data(), nullptr,
                           V3_DIRINFO, 1.0),
            nullptr);
  const zub_addr_t a = v4("192.0.2.1");
  EXPECT_EQ(dir_server_new(1, "a", &a, nullptr, 80, 443, nullptr, id.data(), nullptr,
                           V3_DIRINFO, -1.0),
            nullptr);
  // NaN needs its own case because every ordered comparison with it is false, so a plain test for
  // a weight below 0 would let it through.
  EXPECT_EQ(dir_server_new(1, "a", &a, nullptr, 80, 443, nullptr, id.data(), nullptr,
                           V3_DIRINFO, NAN),
            nullptr);
  // A missing identity digest ends the process instead of returning null. gtest runs the statement
  // in a child process and looks for "digest" in its error output, so this test carries on.
  EXPECT_DEATH(
      (void)dir_server_new(1, "a", &a, nullptr, 80, 443, nullptr, nullptr, nullptr, 0, 1.0),
      "digest");

  // An IPv4 "IPv6 address" is reported and ignored; a voting key without
  // V3_DIRINFO is not kept.
  zub_addr_port_t not6{a, 9};
  LogCapture log;
  const std::string long_nick(25, 'n');
  dir_server_t *ds = dir_server_new(1, long_nick.c_str(), &a, "dir.example", 80, 443, &not6,
                                    id.data(), id.data(), BRIDGE_DIRINFO, 1.0);
  ASSERT_TRUE(ds);
  EXPECT_TRUE(log.contains("Hey, I got a non-ipv6 addr as addrport_ipv6."));
  EXPECT_EQ(zub_addr_family(&ds->ipv6_addr), AF_UNSPEC);
  // The port goes with the ignored address: 9 was passed in, 0 is stored.
  EXPECT_EQ(ds->ipv6_orport, 0);
  EXPECT_EQ(std::string(ds->v3_identity_digest, DIGEST_LEN), std::string(DIGEST_LEN, '\0'));
  EXPECT_STREQ(ds->address, "dir.example");
  // The description keeps all 25 characters of the nickname, while the status entry below cuts it
  // to 19.
  EXPECT_EQ(std::string(ds->description),
            "directory server \"" + long_nick + "\" at dir.example:80");
  EXPECT_EQ(std::string(ds->fake_status.nickname), std::string(19, 'n'));
  // Host byte order: C0 00 02 01 is 192.0.2.1.
  EXPECT_EQ(ds->fake_status.addr, 0xC0000201u);
  EXPECT_EQ(ds->fake_status.dir_port, 80);
  EXPECT_EQ(ds->fake_status.or_port, 443);
  EXPECT_TRUE(ds->is_running);
  dir_server_add(ds);  // the list frees it
}

TEST_F(DirList, TrustedDirType)
{
  add(1, true);
  add(2, true, 1.0, BRIDGE_DIRINFO);
  add(3, false);
  const std::string a = digest_of(1), b = digest_of(2), f = digest_of(3);
  // One shared type bit is enough, so V3_DIRINFO | BRIDGE_DIRINFO matches a server that has only
  // the first. NO_DIRINFO asks just whether the digest belongs to an authority, which is why the
  // fallback gets 0 even for that.
  struct {
    const std::string *digest;
    dirinfo_type_t type;
    int expected;
  } cases[] = {
      {&a, NO_DIRINFO, 1},     {&a, V3_DIRINFO, 1},       {&a, BRIDGE_DIRINFO, 0},
      {&a, V3_DIRINFO | BRIDGE_DIRINFO, 1},                {&b, BRIDGE_DIRINFO, 1},
      {&b, MICRODESC_DIRINFO, 0}, {&f, NO_DIRINFO, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(router_digest_is_trusted_dir_type(c.digest->data(), c.type), c.expected)
        << int((*c.digest)[0]) << " " << c.type;
  EXPECT_EQ(get_n_authorities(V3_DIRINFO), 1);
  EXPECT_EQ(get_n_authorities(V3_DIRINFO | BRIDGE_DIRINFO), 2);
  EXPECT_EQ(router_get_fallback_dirserver_by_digest(nullptr), nullptr);
  // An authority is found among the fallback servers too, but a plain fallback is not found among
  // the authorities.
  EXPECT_TRUE(router_digest_is_fallback_dir(a.data()));
  EXPECT_EQ(router_get_trusteddirserver_by_digest(f.data()), nullptr);
}

TEST_F(DirList, NoListNoTrust)
{
  // With the lists freed, even the loosest question, NO_DIRINFO, is answered with no. TearDown
  // still calls clear_dir_servers() after this, so that call has to cope with freed lists.
  dirlist_free_all();
  EXPECT_EQ(router_digest_is_trusted_dir_type(digest_of(1).data(), NO_DIRINFO), 0);
  EXPECT_EQ(get_n_authorities(V3_DIRINFO), 0);
}

TEST_F(DirList, LoneAuthorityIsChosen)
{
  dir_server_t *only = add(1, true);
  // The pickers return the status embedded in the list entry, not a copy, so tests can identify a
  // server by comparing pointers.
  EXPECT_EQ(router_pick_trusteddirserver(V3_DIRINFO, 0), &only->fake_status);
  EXPECT_EQ(router_pick_fallback_dirserver(V3_DIRINFO, 0), &only->fake_status);
  EXPECT_EQ(router_pick_trusteddirserver(BRIDGE_DIRINFO, 0), nullptr);
}

TEST_F(DirList, OverloadLastsAnHour)
{
  dir_server_t *busy = add(1, true);
  dir_server_t *other = add(2, true);
  const time_t now = time(nullptr);
  struct {
    time_t age;
    bool overloaded;
  } cases[] = {{3599, true}, {3600, false}, {60, true}, {86400, false}};
  for (const auto &c : cases) {
    // The time is set on the embedded status, where the picker looks for it. An age of exactly
    // 3600 seconds no longer counts as overloaded.
    busy->fake_status.last_dir_503_at = now - c.age;
    auto counts = draw(router_pick_trusteddirserver, 200);
    if (c.overloaded) {
      EXPECT_EQ(counts[&busy->fake_status], 0) << c.age;
      EXPECT_EQ(counts[&other->fake_status], 200) << c.age;
    } else {
      // Missing one of two equal servers in 200 draws has odds of 2^-199.
      EXPECT_GT(counts[&busy->fake_status], 0) << c.age;
      EXPECT_GT(counts[&other->fake_status], 0) << c.age;
    }
  }
  // With every server overloaded, an overloaded one still serves.
  other->fake_status.last_dir_503_at = now;
  busy->fake_status.last_dir_503_at = now;
  EXPECT_NE(router_pick_trusteddirserver(V3_DIRINFO, 0), nullptr);
}

TEST_F(DirList, ExclusionsAndStrictNodes)
{
  add(1, false);
  add(2, false);
  // hex_str answers in one static buffer: copy each before the next.
  const std::string hex1 = hex_str(digest_of(1).data(), 20);
  const std::string hex2 = hex_str(digest_of(2).data(), 20);
  const std::string excl = "ExcludeNodes $" + hex1 + ",$" + hex2 + "\n";
  // ExcludeNodes alone is a preference: when it leaves nobody, the excluded servers are used after
  // all. StrictNodes 1 makes it binding, and without any exclusions it changes nothing.
  struct {
    std::string conf;
    bool found;
  } cases[] = {
      {"", true},
      {excl, true},
      {excl + "StrictNodes 1\n", false},
      {"StrictNodes 1\n", true},
  };
  for (const auto &c : cases) {
    use_options(c.conf);
    EXPECT_EQ(router_pick_fallback_dirserver(V3_DIRINFO, 0) != nullptr, c.found) << c.conf;
  }
  // Excluding one leaves the other on the first search.
  use_options("ExcludeNodes $" + hex1);
  auto counts = draw(router_pick_fallback_dirserver, 100);
  // One key means that every draw gave the same result. That could also be null, hence the check
  // of rs before it is read.
  EXPECT_EQ(counts.size(), 1u);
  const routerstatus_t *rs = counts.begin()->first;
  ASSERT_TRUE(rs);
  EXPECT_EQ(std::string(rs->identity_digest, DIGEST_LEN), digest_of(2));
}

TEST_F(DirList, BusyServersAndRetry)
{
  dir_server_t *a = add(1, false);
  dir_server_t *b = add(2, false);
  fetching_from(a);
  fetching_from(b);
  const int md = PDS_NO_EXISTING_MICRODESC_FETCH;
  // Fetches of another kind do not make a server busy.
  EXPECT_NE(router_pick_fallback_dirserver(V3_DIRINFO, PDS_NO_EXISTING_SERVERDESC_FETCH),
            nullptr);
  EXPECT_EQ(router_pick_fallback_dirserver(V3_DIRINFO, md), nullptr);

  // Every server busy: retrying would not help, so nobody is marked up.
  a->is_running = 0;
  LogCapture log;
  // Server a is marked down and both servers have an open fetch. The retry flag therefore changes
  // nothing: a stays down, and the retry message is not logged.
  EXPECT_EQ(router_pick_fallback_dirserver(V3_DIRINFO, md | PDS_RETRY_WHEN_NONE), nullptr);
  EXPECT_FALSE(a->is_running);
  EXPECT_FALSE(log.contains("Trying them all again"));

  // Nobody reachable and nobody busy: every server is marked up and tried.
  a->is_running = 0;
  b->is_running = 0;
  // Without the retry flag the failed pick leaves both servers down, which the next call relies on
  // to show that the flag marks them up.
  EXPECT_EQ(router_pick_fallback_dirserver(V3_DIRINFO, 0), nullptr);
  EXPECT_NE(router_pick_fallback_dirserver(V3_DIRINFO, PDS_RETRY_WHEN_NONE), nullptr);
  EXPECT_TRUE(log.contains("No dirservers are reachable. Trying them all again."));
  EXPECT_TRUE(a->is_running);
  EXPECT_TRUE(b->is_running);

  // The last two arguments select descriptor fetches and microdescriptor fetches, and only a
  // microdescriptor fetch is open here. So port 80 with the second flag matches, while another
  // port, the first flag alone, port 0, or an address of 0 with an unset IPv6 address does not.
  EXPECT_TRUE(router_is_already_dir_fetching_(a->addr, nullptr, 80, 0, 1));
  EXPECT_FALSE(router_is_already_dir_fetching_(a->addr, nullptr, 81, 0, 1));
  EXPECT_FALSE(router_is_already_dir_fetching_(a->addr, nullptr, 80, 1, 0));
  EXPECT_FALSE(router_is_already_dir_fetching_(a->addr, nullptr, 0, 1, 1));
  EXPECT_FALSE(router_is_already_dir_fetching_(0, &a->ipv6_addr, 80, 1, 1));
}

TEST_F(DirList, ServerdescFetchesCountExtraInfoToo)
{
  dir_server_t *a = add(1, false);
  // Purpose 7 instead of the default 19: it makes the server busy for descriptor fetches.
  fetching_from(a, 7);
  EXPECT_TRUE(router_is_already_dir_fetching_(a->addr, nullptr, 80, 1, 0));
  EXPECT_EQ(router_pick_fallback_dirserver(V3_DIRINFO, PDS_NO_EXISTING_SERVERDESC_FETCH),
            nullptr);
}

TEST_F(DirList, FetchesCountOnlyUnderTheirFlags)
{
  // Without the no-existing-fetch flags an open fetch does not keep a
  // server from being chosen.
  dir_server_t *a = add(1, false);
  fetching_from(a);
  // The same open fetch gives null under PDS_NO_EXISTING_MICRODESC_FETCH; the retry flag by itself
  // does not make it count.
  EXPECT_EQ(router_pick_fallback_dirserver(V3_DIRINFO, PDS_RETRY_WHEN_NONE), &a->fake_status);
}

TEST_F(DirList, AuthorityFallbackRate)
{
  // One authority among ten equal fallbacks, the authority at a tenth of
  // their weight: its expected share is 0.1 / 10.1.
  dir_server_t *auth = add(1, true);
  for (int i = 2; i <= 11; ++i)
    add(i, false);
  // The rate scales an authority's weight in the fallback draw: 1.0 * 0.1 against ten fallbacks of
  // 1.0, for a total of 10.1.
  use_options("DirAuthorityFallbackRate 0.1");
  const int n = 100000;
  auto counts = draw(router_pick_fallback_dirserver, n);
  const double p_auth = 0.1 / 10.1, p_fb = 1.0 / 10.1;
  // Six standard deviations: a false failure has odds below 1e-8.
  const double sd_auth = std::sqrt(n * p_auth * (1 - p_auth));
  // In numbers, the authority is expected about 990 times with a tolerance of about 188, and each
  // fallback about 9901 times with a tolerance of about 567.
  const double sd_fb = std::sqrt(n * p_fb * (1 - p_fb));
  EXPECT_NEAR(counts[&auth->fake_status], n * p_auth, 6 * sd_auth);
  for (const auto &[rs, k] : counts) {
    ASSERT_TRUE(rs);
    if (rs != &auth->fake_status) {
      EXPECT_NEAR(k, n * p_fb, 6 * sd_fb);
    }
  }
  // Eleven keys, none of them null: every server was drawn at least once and no draw failed.
  EXPECT_EQ(counts.size(), 11u);

  // Among authorities alone the rate does not apply.
  use_options("DirAuthorityFallbackRate 0");
  EXPECT_EQ(router_pick_trusteddirserver(V3_DIRINFO, 0), &auth->fake_status);
  // A zero rate leaves the authority out of the fallback draw.
  counts = draw(router_pick_fallback_dirserver, 2000);
  EXPECT_EQ(counts[&auth->fake_status], 0);
}

// Kept outside the test because the watcher is a lambda without captures, which can only reach
// variables of static storage.
std::vector<std::string> ns_events;

TEST_F(DirList, MarkingUpForgetsBusyAnswers)
{
  dir_server_t *a = add(1, true);
  dir_server_t *b = add(2, false);
  a->is_running = 0;
  b->is_running = 0;
  // A consensus of the flavour in use that lists the authority.
  for (networkstatus_t **slot : {&current_md_consensus, &current_ns_consensus}) {
    // Each flavour gets its own consensus with its own entry, so the result does not depend on
    // which flavour is in use, and each can be freed separately.
    auto *ns = zub_new_zero<networkstatus_t>();
    ns->type = NS_TYPE_CONSENSUS;
    ns->flavor = slot == &current_md_consensus ? FLAV_MICRODESC : FLAV_NS;
    ns->routerstatus_list = smartlist_new();
    auto *rs = zub_new_zero<routerstatus_t>();
    // Only the authority's identity is listed. The fallback has no consensus entry, so it is
    // marked up without an event, which leaves just the two lines expected below.
    memcpy(rs->identity_digest, a->digest, DIGEST_LEN);
    rs->last_dir_503_at = time(nullptr);
    smartlist_add(ns->routerstatus_list, rs);
    *slot = ns;
  }
  ns_events.clear();
  watch_control_events([](const char *e) { ns_events.push_back(e); });
  router_reset_status_download_failures();
  // Watching stops right after the call, so ns_events holds only what the reset reported.
  unwatch_control_events();
  EXPECT_TRUE(a->is_running);
  EXPECT_TRUE(b->is_running);
  EXPECT_EQ(router_get_mutable_consensus_status_by_id(a->digest)->last_dir_503_at, 0);
  ASSERT_EQ(ns_events.size(), 2u);  // the entry's block, then its end
  EXPECT_TRUE(ns_events[0].starts_with("650+NS\r\nr ")) << ns_events[0];
  EXPECT_EQ(ns_events[1], "650 OK\r\n");
  networkstatus_vote_free(current_md_consensus);
  networkstatus_vote_free(current_ns_consensus);
}

TEST_F(DirList, DirectoryCacheNeedsAConsensus)
{
  add(1, true);
  // A configured authority and the retry flag do not help: without a consensus this picker returns
  // null, unlike the two that draw from the server lists.
  EXPECT_EQ(router_pick_directory_server(V3_DIRINFO, PDS_RETRY_WHEN_NONE), nullptr);
}

TEST_F(DirList, DirectoryCachesBeforeAuthorities)
{
  // Three caches in a live consensus, the first also a configured authority.
  nodelist_free_all();
  const std::vector<dirgen::Entry> relays = dirgen::relays(3);
  const time_t now = time(nullptr);
  dirgen::NsLayout layout;
  layout.microdesc = true;
  layout.valid_after = now - 60;
  // Copies each entry, so the identities in `relays` stay available for the checks below.
  for (dirgen::Entry e : relays) {
    e.published = now - 60;
    e.flags = {"Fast", "Running", "V2Dir", "Valid"};
    e.w = {"Bandwidth=100"};
    layout.entries.push_back(e);
  }
  networkstatus_t *ns = networkstatus_parse_vote_from_string(
      dirgen::networkstatus(layout).c_str(), nullptr, NS_TYPE_CONSENSUS);
  ASSERT_NE(ns, nullptr);
  networkstatus_vote_free(current_md_consensus);
  current_md_consensus = ns;
  nodelist_set_consensus(ns);
  const zub_addr_t a = v4("192.0.2.1");
  // The identity ties this server to the first relay in the consensus.
  dir_server_add(dir_server_new(1, "auth", &a, nullptr, 80, 443, nullptr,
                                relays[0].identity.data(), nullptr, V3_DIRINFO, 1.0));

  std::map<std::string, int> seen;
  for (int i = 0; i < 200; ++i) {
    const routerstatus_t *rs = router_pick_directory_server(V3_DIRINFO, 0);
    ASSERT_TRUE(rs);
    ++seen[std::string(rs->identity_digest, DIGEST_LEN)];
  }
  // count() is used because operator[] would insert the missing key.
  EXPECT_EQ(seen.count(relays[0].identity), 0u);
  EXPECT_GT(seen[relays[1].identity], 0);
  EXPECT_GT(seen[relays[2].identity], 0);

  // With the plain caches excluded (strictly), only the authority is left.
  const std::string h1 = dirgen::hex(relays[1].identity), h2 = dirgen::hex(relays[2].identity);
  use_options("StrictNodes 1\nExcludeNodes $" + h1 + ",$" + h2);
  const routerstatus_t *rs = router_pick_directory_server(V3_DIRINFO, 0);
  ASSERT_TRUE(rs);
  EXPECT_EQ(std::string(rs->identity_digest, DIGEST_LEN), relays[0].identity);
  // The result is the consensus's own entry for the authority, not the status embedded in the
  // server list.
  EXPECT_EQ(rs, networkstatus_vote_find_entry(ns, relays[0].identity.data()));

  // The node list was built from this consensus, so it is emptied before the consensus is freed.
  nodelist_free_all();
  networkstatus_vote_free(current_md_consensus);
}

}  // namespace
