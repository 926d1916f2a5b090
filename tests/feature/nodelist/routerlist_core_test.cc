/*
 * Drives the router list through its public entry points, using generated documents and a cache
 * directory private to the test. Descriptors are parsed, offered to the list and then checked in
 * three places that must agree: the list with its maps, the node list, and the store and journal
 * files. New texts are appended to the journal; a rebuild merges them into the sorted store and
 * empties the journal, and a reload reads both back. The lists, options and clock are
 * process-wide, so cases that start over free the router list and the node list together.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/main.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/router_internal.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/fs/files.h"
#include "lib/fs/mmap.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/wallclock.h"
#include "support/dir_authorities.h"
#include "support/dirdoc_gen.h"
#include "support/temp_dir.h"

namespace {

constexpr time_t kDay = 86400;

// A private cache directory, a fresh "now", and the three authorities so a
// consensus can be installed when a case needs one.
class RouterList : public ::testing::Test {
 protected:
  void SetUp() override
  {
    now_ = time(nullptr);
    // The cached clock is set to the same instant as now_, so ages computed by the code under test
    // match those the cases are built from.
    update_approx_time(now_);
    or_options_t *o = get_options_mutable();
    saved_cache_ = o->CacheDirectory;
    o->CacheDirectory = zub_strdup(dir_.root().c_str());
    saved_use_md_ = o->UseMicrodescriptors;
    // The cases work with full descriptors and an "ns" consensus, so microdescriptors are switched
    // off.
    o->UseMicrodescriptors = 0;
    o->BridgeRelay = 0;
    zub_libevent_cfg cfg = {};
    zub_libevent_initialize(&cfg);
    add_authorities();
  }
  // Freeing the router list frees the directory-server lists with it.
  static void add_authorities()
  {
    // These are the same indexes that consensus() uses for its certificates, voters and signers,
    // so a consensus from there is signed by configured authorities.
    for (int i = 0; i < 3; ++i)
      dirgen::configure_authority(i);
  }
  void TearDown() override
  {
    // The lists and the main loop go before the event library they may have used. CacheDirectory
    // is freed and put back last, so that it still names the test's own directory during the
    // clean-up.
    routerlist_free_all();
    networkstatus_free_all();
    nodelist_free_all();
    mainloop_free_all();
    zub_libevent_free_all();
    or_options_t *o = get_options_mutable();
    o->BridgeRelay = 0;
    o->UseMicrodescriptors = saved_use_md_;
    zub_free(o->CacheDirectory);
    o->CacheDirectory = saved_cache_;
  }
  // BridgeRelay serves as the switch: with it on, the process counts as a directory cache and
  // keeps replaced descriptors in old_routers; with it off, they are freed.
  static void set_cache(bool on) { get_options_mutable()->BridgeRelay = on; }

  // The result is text, not a parsed object, so one descriptor can be parsed several times and
  // compared byte for byte with the files. The extra-info digest is given in hex.
  std::string desc(int relay, time_t published, std::vector<std::string> annotations = {},
                   std::string eid = "")
  {
    dirgen::DescLayout l;
    l.relay = relay;
    l.published = published;
    l.annotations = annotations;
    l.extra_info_digest = eid;
    return dirgen::server_descriptor(l);
  }
  // The caller owns the result. Cases that pass it to router_add_to_routerlist do not touch it
  // again, whether it was accepted or refused. A parse failure is recorded but does not stop the
  // test.
  static routerinfo_t *parse(const std::string &text, bool cache = false)
  {
    routerinfo_t *ri = router_parse_entry_from_string(text.c_str(), nullptr, 1, cache, nullptr,
                                                      nullptr);
    EXPECT_NE(ri, nullptr);
    return ri;
  }
  static std::string digest_of(const std::string &text)
  {
    routerinfo_t *ri = parse(text);
    // Copied with an explicit length because a binary digest may contain zero bytes, and taken
    // before the descriptor is freed.
    std::string d(ri->cache_info.signed_descriptor_digest, DIGEST_LEN);
    routerinfo_free(ri);
    return d;
  }
  // Installs a consensus naming relay i with descriptor digest named[i].
  void consensus(const std::vector<std::pair<int, std::string>> &named)
  {
    for (int i = 0; i < 3; ++i) {
      authority_cert_t *cert = authority_cert_parse_from_string(
          dirgen::certificate(dirgen::CertLayout{i}).c_str(), nullptr);
      // A fatal assertion in a helper leaves the helper and not the test that called it, so the
      // test goes on and may fail again further down.
      ASSERT_NE(cert, nullptr);
      // The certificates must be stored before the consensus is set, since its signatures are
      // checked against them.
      authcert_store_add_(cert);
    }
    dirgen::NsLayout layout;
    layout.valid_after = now_ - 60;
    layout.voters = {0, 1, 2};
    // At least one relay is requested even for an empty list; the loop below runs over the named
    // ones, so the spare entry is not used.
    std::vector<dirgen::Entry> base = dirgen::relays(int(named.size()) ? int(named.size()) : 1);
    layout.entries.clear();
    for (size_t k = 0; k < named.size(); ++k) {
      // Starts from a generated entry and replaces identity, digest and date. Entries keep the
      // order of the argument, so a caller naming several relays has to sort them with by_identity
      // first.
      dirgen::Entry e = base[k];
      e.identity = dirgen::relay(named[k].first).id_digest;
      e.desc_digest = named[k].second;
      e.published = now_ - 3600;
      layout.entries.push_back(e);
    }
    for (int s : {0, 1, 2})
      layout.signers.push_back(dirgen::Signer{s, "", nullptr, "", ""});
    std::string text = dirgen::networkstatus(layout);
    ASSERT_EQ(networkstatus_set_current_consensus(text.c_str(), "ns", 0, nullptr), 0);
  }
  // Adds a descriptor as handed in (not from cache, not fetched).
  static void add(const std::string &text, const char *prepend = nullptr)
  {
    // Annotations are not accepted inside the text itself; a caller that has some passes them
    // separately as prepend.
    routerinfo_t *ri =
        router_parse_entry_from_string(text.c_str(), nullptr, 1, 0, prepend, nullptr);
    ASSERT_NE(ri, nullptr);
    const char *msg = nullptr;
    ASSERT_EQ(router_add_to_routerlist(ri, &msg, 0, 0), ROUTER_ADDED_SUCCESSFULLY);
  }
  static routerlist_t *rl() { return router_get_routerlist(); }
  static std::string id(int relay) { return dirgen::relay(relay).id_digest; }
  static int n_old() { return smartlist_len(rl()->old_routers); }
  static int n_cur() { return smartlist_len(rl()->routers); }
  std::string file(const std::string &name) const
  {
    struct stat st;
    char *s = read_file_to_str(dir_.path(name).c_str(), RFTS_BINARY | RFTS_QUIET_MISSING, &st);
    // The size comes from the file's status, so zero bytes do not cut the text short. An absent
    // file reads as "(missing)" and an empty one as "", which lets cases tell an emptied journal
    // from a deleted one.
    std::string out = s ? std::string(s, size_t(st.st_size)) : "(missing)";
    zub_free(s);
    return out;
  }

  time_t now_ = 0;
  TempDir dir_;
  char *saved_cache_ = nullptr;
  int saved_use_md_ = 0;
};

// Each case offers a descriptor after an optional held one, then checks the
// result, the message and what is held; the invariants after every step.
TEST_F(RouterList, AcceptanceTable)
{
  struct Case {
    const char *name;
    bool cache_dir;       // serves directory data (keeps old descriptors)
    int held_age_days;    // -1: nothing held
    int offered_age_days;
    bool from_cache, from_fetch;
    int consensus;  // 0 none, 1 names the offered one, 2 names the held one
    // The result and the message are checked separately, because an accepted descriptor can carry
    // a message too: replacing a held one succeeds with "Invalid server updated".
    was_router_added_t result;
    const char *msg;
    int cur_after, old_after;
    // False also covers the rows where nothing is current afterwards.
    bool offered_is_current;
  };
  // The cached rows at 4 and 6 days lie on either side of the age limit. A consensus outranks age:
  // the older descriptor is normally filed as old, but becomes current when the consensus names
  // it. Descriptors refused for lack of a listing are still kept as old ones by a cache, while a
  // client keeps none.
  const Case cases[] = {
      {"new, no consensus", false, -1, 0, false, false, 0, ROUTER_ADDED_SUCCESSFULLY, nullptr, 1,
       0, true},
      {"cached 4 days old", false, -1, 4, true, false, 0, ROUTER_ADDED_SUCCESSFULLY, nullptr, 1,
       0, true},
      {"cached 6 days old", false, -1, 6, true, false, 0, ROUTER_WAS_TOO_OLD,
       "Router descriptor was really old.", 0, 0, false},
      {"newer replaces held", true, 2, 1, false, false, 0, ROUTER_ADDED_SUCCESSFULLY,
       "Invalid server updated. (This dirserver is marking your server as unapproved.)", 1, 1,
       true},
      {"older filed as old", true, 1, 2, false, false, 0, ROUTER_IS_ALREADY_KNOWN,
       "Router descriptor was not new.", 1, 1, false},
      {"older filed, client frees", false, 1, 2, false, false, 0, ROUTER_IS_ALREADY_KNOWN,
       "Router descriptor was not new.", 1, 0, false},
      {"older but named by consensus", true, 1, 2, false, false, 1, ROUTER_ADDED_SUCCESSFULLY,
       "Invalid server updated. (This dirserver is marking your server as unapproved.)", 1, 1,
       true},
      {"not in consensus", true, -1, 1, false, false, 2, ROUTER_NOT_IN_CONSENSUS,
       "Skipping router descriptor: not in consensus.", 0, 1, false},
      {"fetched, unlisted", true, -1, 1, false, true, 2,
       ROUTER_NOT_IN_CONSENSUS_OR_NETWORKSTATUS,
       "Router descriptor is not referenced by any network-status.", 0, 1, false},
      {"fetched, no consensus", true, -1, 1, false, true, 0,
       ROUTER_NOT_IN_CONSENSUS_OR_NETWORKSTATUS,
       "Router descriptor is not referenced by any network-status.", 0, 1, false},
      {"expired certificates", false, -1, 31, false, false, 0, ROUTER_CERTS_EXPIRED,
       "Some certs on this router are expired.", 0, 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    set_cache(c.cache_dir);
    // With nothing held this is still a valid descriptor dated now. Rows with consensus 2 and no
    // held descriptor use it to make the consensus name something other than the offered one.
    const std::string held = desc(0, now_ - (c.held_age_days < 0 ? 0 : c.held_age_days) * kDay);
    // The extra second keeps the offered text different from a held one of the same age in days.
    const std::string offered = desc(0, now_ - c.offered_age_days * kDay - 1);
    if (c.held_age_days >= 0) {
      const char *msg = nullptr;
      ASSERT_EQ(router_add_to_routerlist(parse(held), &msg, 0, 0), ROUTER_ADDED_SUCCESSFULLY);
      routerlist_assert_ok(rl());
      nodelist_assert_ok();
    }
    // Installed after the held descriptor was added, so that one is accepted without any consensus
    // to answer to.
    if (c.consensus)
      consensus({{0, digest_of(c.consensus == 1 ? offered : held)}});
    const std::string d = digest_of(offered);
    // Starts as null, so a call that leaves it alone passes the rows which expect no message.
    const char *msg = nullptr;
    EXPECT_EQ(router_add_to_routerlist(parse(offered), &msg, c.from_cache, c.from_fetch),
              c.result);
    if (c.msg)
      EXPECT_STREQ(msg, c.msg);
    else
      EXPECT_EQ(msg, nullptr);
    routerlist_assert_ok(rl());
    EXPECT_EQ(n_cur(), c.cur_after);
    EXPECT_EQ(n_old(), c.old_after);
    const routerinfo_t *cur = router_get_by_id_digest(id(0).data());
    EXPECT_EQ(cur && !memcmp(cur->cache_info.signed_descriptor_digest, d.data(), DIGEST_LEN),
              c.offered_is_current);
    const node_t *node = node_get_by_id(id(0).data());
    // The node must point at the very object the router list holds. When nothing is current, both
    // sides are null.
    EXPECT_EQ(node ? node->ri : nullptr, cur);
    // Each row starts from empty lists. Freeing the router list also drops the directory servers,
    // and the certificates go too, so the authorities are configured again here and consensus()
    // stores the certificates anew.
    routerlist_free_all();
    networkstatus_free_all();
    nodelist_free_all();
    authcert_free_all();
    add_authorities();
  }
}

TEST_F(RouterList, SameDescriptorTwiceChangesNothing)
{
  const std::string text = desc(1, now_ - 3600);
  const char *msg = nullptr;
  ASSERT_EQ(router_add_to_routerlist(parse(text), &msg, 0, 0), ROUTER_ADDED_SUCCESSFULLY);
  // The address and the journal length are noted to show that the second copy neither replaces the
  // object nor gets appended again.
  const routerinfo_t *first = router_get_by_id_digest(id(1).data());
  const size_t journal = rl()->desc_store.journal_len;
  EXPECT_EQ(router_add_to_routerlist(parse(text), &msg, 0, 0), ROUTER_IS_ALREADY_KNOWN);
  EXPECT_STREQ(msg, "Router descriptor was not new.");
  EXPECT_EQ(router_get_by_id_digest(id(1).data()), first);
  EXPECT_EQ(rl()->desc_store.journal_len, journal);
  EXPECT_EQ(n_cur(), 1);
  routerlist_assert_ok(rl());
}

TEST_F(RouterList, RemovingOnAClientDropsItsExtraInfoAndCountsBothLengths)
{
  dirgen::ExtraInfoLayout el;
  el.relay = 2;
  // The same publication time as the descriptor below. With differing times the document would be
  // refused, as ExtraInfoMatching shows.
  el.published = now_ - 600;
  const std::string ei_text = dirgen::extra_info(el);
  // Parsed once just to learn its digest: the descriptor has to announce that digest, so the
  // extra-info document must exist before the descriptor is generated.
  extrainfo_t *probe =
      extrainfo_parse_entry_from_string(ei_text.c_str(), nullptr, 1, nullptr, nullptr);
  ASSERT_NE(probe, nullptr);
  const std::string eid = dirgen::hex(std::string(probe->cache_info.signed_descriptor_digest,
                                                  DIGEST_LEN));
  extrainfo_free(probe);
  const char *msg = nullptr;
  ASSERT_EQ(router_add_to_routerlist(parse(desc(2, now_ - 600, {}, eid)), &msg, 0, 0),
            ROUTER_ADDED_SUCCESSFULLY);
  router_load_extrainfo_from_string(ei_text.c_str(), nullptr, SAVED_NOWHERE, nullptr, 0);
  ASSERT_EQ(digestmap_size(rl()->extra_info_map), 1);
  routerinfo_t *ri = router_get_mutable_by_digest(id(2).data());
  // Both lengths must be saved before the removal, which frees the two objects on a client.
  const size_t rlen = ri->cache_info.signed_descriptor_len;
  auto *ei = static_cast<extrainfo_t *>(digestmap_get(rl()->extra_info_map,
                                                      ri->cache_info.extra_info_digest));
  ASSERT_NE(ei, nullptr);
  const size_t elen = ei->cache_info.signed_descriptor_len;
  // The 1 asks to keep the descriptor as an old one, but a client keeps none, so it is freed along
  // with its extra-info. Each store then counts the bytes of its own kind as dropped.
  routerlist_remove(rl(), ri, 1, now_);
  routerlist_assert_ok(rl());
  EXPECT_EQ(digestmap_size(rl()->extra_info_map), 0);
  EXPECT_EQ(digestmap_size(rl()->desc_by_eid_map), 0);
  EXPECT_EQ(rl()->desc_store.bytes_dropped, rlen);
  EXPECT_EQ(rl()->extrainfo_store.bytes_dropped, elen);
  EXPECT_EQ(n_old(), 0);
}

TEST_F(RouterList, ExtraInfoMatching)
{
  // The extra-info document published a second after its descriptor.
  dirgen::ExtraInfoLayout el;
  el.relay = 3;
  // One second after the descriptors below, which are published at now_ - 600. That is enough for
  // the two not to match.
  el.published = now_ - 599;
  const std::string ei_text = dirgen::extra_info(el);
  extrainfo_t *probe =
      extrainfo_parse_entry_from_string(ei_text.c_str(), nullptr, 1, nullptr, nullptr);
  ASSERT_NE(probe, nullptr);
  const std::string eid_bin(probe->cache_info.signed_descriptor_digest, DIGEST_LEN);
  extrainfo_free(probe);

  struct {
    const char *name;
    // The hex form of a 20 byte digest, hence 40 characters in the row that announces some other
    // document.
    std::string announced;  // what the descriptor announces
    was_router_added_t result;
    bool bogus;
  } cases[] = {
      // The digest matches the announced one: the descriptor is marked bogus.
      {"newer, digest matches", dirgen::hex(eid_bin), ROUTER_BAD_EI, true},
      // Announces another document: our document is found by no descriptor.
      {"unannounced", std::string(40, 'A'), ROUTER_BAD_EI, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const char *msg = nullptr;
    ASSERT_EQ(router_add_to_routerlist(parse(desc(3, now_ - 600, {}, c.announced)), &msg, 0, 0),
              ROUTER_ADDED_SUCCESSFULLY);
    extrainfo_t *ei =
        extrainfo_parse_entry_from_string(ei_text.c_str(), nullptr, 1, nullptr, nullptr);
    ASSERT_NE(ei, nullptr);
    // The document is handed over even when refused, so it is not freed here. Both rows are
    // refused with the same result, and the bogus mark tells them apart: it is set when the
    // descriptor announced exactly this document and the two still disagree.
    EXPECT_EQ(router_add_extrainfo_to_routerlist(ei, &msg, 0, 1), c.result);
    EXPECT_EQ(router_get_by_id_digest(id(3).data())->cache_info.extrainfo_is_bogus, c.bogus);
    EXPECT_EQ(digestmap_size(rl()->extra_info_map), 0);
    routerlist_assert_ok(rl());
    routerlist_free_all();
    nodelist_free_all();
  }

  // Published later, announced by digest256 only: -3, nothing marked.
  {
    const char *msg = nullptr;
    routerinfo_t *ri = parse(desc(3, now_ - 600, {}, dirgen::hex(eid_bin)));
    // Flipping one bit makes the announced digest differ from that of the real document, while
    // everything else about the descriptor stays as parsed.
    ri->cache_info.extra_info_digest[0] ^= 1;
    std::string fake(ri->cache_info.extra_info_digest, DIGEST_LEN);
    ASSERT_EQ(router_add_to_routerlist(ri, &msg, 0, 0), ROUTER_ADDED_SUCCESSFULLY);
    // The map is keyed by the announced digest; file our document under it
    // to reach the comparison itself.
    extrainfo_t *ei =
        extrainfo_parse_entry_from_string(ei_text.c_str(), nullptr, 1, nullptr, nullptr);
    signed_descriptor_t *sd = &router_get_mutable_by_digest(id(3).data())->cache_info;
    EXPECT_EQ(routerinfo_incompatible_with_extrainfo(
                  router_get_by_id_digest(id(3).data())->identity_pkey, ei, sd, &msg),
              -1);
    EXPECT_STREQ(msg, "Extrainfo published time did not match routerdesc");
    EXPECT_FALSE(sd->extrainfo_is_bogus);
    // The comparison was called directly and the list never received the document, so it still
    // belongs to this block.
    extrainfo_free(ei);
  }
}

TEST_F(RouterList, MatchingExtraInfoIsAddedAndJournalled)
{
  dirgen::ExtraInfoLayout el;
  el.relay = 4;
  el.published = now_ - 600;
  const std::string ei_text = dirgen::extra_info(el);
  extrainfo_t *probe =
      extrainfo_parse_entry_from_string(ei_text.c_str(), nullptr, 1, nullptr, nullptr);
  ASSERT_NE(probe, nullptr);
  const std::string eid = dirgen::hex(std::string(probe->cache_info.signed_descriptor_digest,
                                                  DIGEST_LEN));
  extrainfo_free(probe);
  const char *msg = nullptr;
  ASSERT_EQ(router_add_to_routerlist(parse(desc(4, now_ - 600, {}, eid)), &msg, 0, 0),
            ROUTER_ADDED_SUCCESSFULLY);
  // Parsed through the list splitter, which finds the signer in the
  // router list's identity map.
  router_load_extrainfo_from_string(ei_text.c_str(), nullptr, SAVED_NOWHERE, nullptr, 0);
  EXPECT_EQ(digestmap_size(rl()->extra_info_map), 1);
  // Loaded as SAVED_NOWHERE, the document counts as new and goes to the extra-info journal
  // unchanged, byte for byte.
  EXPECT_EQ(file("cached-extrainfo.new"), ei_text);
  routerlist_assert_ok(rl());
}

// ---- Store files ----

TEST_F(RouterList, JournalThenRebuildIsByteExactSortedAndPrivate)
{
  // Sets the cache role before anything is added; the cases that replace descriptors depend on it
  // to keep old ones.
  set_cache(true);
  std::vector<std::string> texts;
  // Published newest first, so the store's order differs from arrival.
  for (int i = 0; i < 4; ++i)
    texts.push_back(desc(10 + i, now_ - 3600 * (i + 1), {"@downloaded-at 2026-01-01 00:00:00",
                                                          "@source \"127.0.0.1\""}));
  std::string all;
  for (const auto &t : texts)
    all += t;
  // The joined text carries annotations and does not claim to come from the cache, so none of it
  // is loaded and the list is still empty for the adds below.
  EXPECT_EQ(router_load_routers_from_string(all.c_str(), nullptr, SAVED_NOWHERE, nullptr, 0,
                                            nullptr),
            0);  // annotations are refused outside the cache
  for (const auto &t : texts) {
    // The descriptor starts at the first "router ", so no annotation may contain that word
    // followed by a space. The two halves are passed separately and must end up joined again in
    // the journal.
    const std::string body = t.substr(t.find("router "));
    const std::string ann = t.substr(0, t.find("router "));
    add(body, ann.c_str());
  }
  std::string journal;
  for (const auto &t : texts)
    journal += t;
  EXPECT_EQ(file("cached-descriptors.new"), journal);
  struct stat st;
  ASSERT_EQ(stat(dir_.path("cached-descriptors.new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // FORCE rebuilds whatever the sizes are; these four small texts would not reach the thresholds.
  ASSERT_EQ(router_rebuild_store(REBUILD_STORE_FORCE, &rl()->desc_store), 0);
  std::string sorted;
  // The store is ordered by publication time, oldest first. Text 0 is 1 hour old and text 3 is 4
  // hours old, so the expected content is the arrival order reversed.
  for (auto it = texts.rbegin(); it != texts.rend(); ++it)
    sorted += *it;
  EXPECT_EQ(file("cached-descriptors"), sorted);
  // The journal is emptied, not deleted: an absent file would read as "(missing)".
  EXPECT_EQ(file("cached-descriptors.new"), "");
  ASSERT_EQ(stat(dir_.path("cached-descriptors").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rl()->desc_store.journal_len, 0u);
  EXPECT_EQ(rl()->desc_store.store_len, sorted.size());
  for (int i = 0; i < 4; ++i) {
    const routerinfo_t *ri = router_get_by_id_digest(id(10 + i).data());
    ASSERT_NE(ri, nullptr);
    EXPECT_EQ(ri->cache_info.saved_location, SAVED_IN_CACHE);
    // After a rebuild the copy in memory is gone and the text is read through the store's mapping.
    EXPECT_EQ(ri->cache_info.signed_descriptor_body, nullptr);
    // Annotations lie directly before the body, so reading the two lengths from the start of the
    // annotations gives the whole text. A wrong offset would show up here.
    EXPECT_EQ(std::string(signed_descriptor_get_annotations(&ri->cache_info),
                          ri->cache_info.annotations_len + ri->cache_info.signed_descriptor_len),
              texts[size_t(i)]);
  }
}

TEST_F(RouterList, RebuildThresholdsAtTheirEdges)
{
  // A store over 65536 bytes is rebuilt when the journal or the dropped bytes exceed half of it:
  // for 100000, 50001 does and 50000 does not. Up to 65536 the journal must exceed 32768 and
  // dropped bytes do not count, which is why 40000 dropped leaves the store alone. For 65537 half
  // rounds down to 32768, so 32769 is enough.
  const struct {
    size_t store_len, journal_len, dropped;
    bool rebuilt;
  } cases[] = {
      {60000, 32769, 0, true},     {60000, 32768, 0, false},   {100000, 0, 50001, true},
      {100000, 0, 50000, false},   {100000, 50001, 0, true},   {100000, 50000, 0, false},
      {65536, 32768, 40000, false}, {65537, 32769, 0, true},
  };
  for (const auto &c : cases) {
    routerlist_t *list = rl();
    // The counters are set directly, with no files or descriptors behind them, since the decision
    // depends on these numbers.
    list->desc_store.store_len = c.store_len;
    list->desc_store.journal_len = c.journal_len;
    list->desc_store.bytes_dropped = c.dropped;
    ASSERT_EQ(router_rebuild_store(REBUILD_STORE_KEEP_OLD, &list->desc_store), 0);
    // The return value is 0 whether or not a rebuild took place, so the reset counters have to
    // tell. Each row that expects no rebuild has a nonzero journal or dropped count to make this
    // work.
    EXPECT_EQ(list->desc_store.journal_len == 0 && list->desc_store.bytes_dropped == 0, c.rebuilt)
        << c.store_len << " " << c.journal_len << " " << c.dropped;
  }
}

TEST_F(RouterList, DoNotCacheStaysOutOfTheStore)
{
  const char *msg = nullptr;
  const std::string kept = desc(20, now_ - 60);
  const std::string skipped = desc(21, now_ - 120);
  // The third argument decides whether the descriptor may be written to the store. Both are
  // accepted into the list either way.
  EXPECT_EQ(router_load_single_router(kept.c_str(), ROUTER_PURPOSE_GENERAL, 1, &msg), 1);
  EXPECT_EQ(router_load_single_router(skipped.c_str(), ROUTER_PURPOSE_GENERAL, 0, &msg), 1);
  ASSERT_EQ(router_rebuild_store(REBUILD_STORE_FORCE, &rl()->desc_store), 0);
  const std::string store = file("cached-descriptors");
  // The loader puts the source and purpose annotations in front of the descriptor, and they are
  // stored with it.
  EXPECT_EQ(store, "@source controller\n@purpose general\n" + kept);
  // The uncached one still reads from memory.
  const routerinfo_t *ri = router_get_by_id_digest(id(21).data());
  ASSERT_NE(ri, nullptr);
  EXPECT_EQ(std::string(signed_descriptor_get_body(&ri->cache_info),
                        ri->cache_info.signed_descriptor_len),
            skipped);
  EXPECT_EQ(router_load_single_router("garbage", ROUTER_PURPOSE_GENERAL, 1, &msg), -1);
  EXPECT_STREQ(msg, "Couldn't parse router descriptor.");
}

TEST_F(RouterList, AllDoNotCacheWritesAnEmptyStore)
{
  const char *msg = nullptr;
  EXPECT_EQ(router_load_single_router(desc(22, now_ - 60).c_str(), ROUTER_PURPOSE_GENERAL, 0,
                                      &msg),
            1);
  ASSERT_EQ(router_rebuild_store(REBUILD_STORE_FORCE, &rl()->desc_store), 0);
  EXPECT_EQ(file("cached-descriptors"), "");
  // With nothing to store the file is written empty, and an empty file has no mapping.
  EXPECT_EQ(rl()->desc_store.mmap, nullptr);
}

TEST_F(RouterList, FailedRenameReturnsMinusOneAndEveryTextStillReads)
{
  set_cache(true);
  std::vector<std::string> texts;
  for (int i = 0; i < 3; ++i)
    texts.push_back(desc(30 + i, now_ - 3600 * (3 - i)));
  for (const auto &t : texts)
    add(t);
  // The first three texts now live in the mapped store. The one added afterwards is in the journal
  // and in memory, so the failure below meets both kinds.
  ASSERT_EQ(router_rebuild_store(REBUILD_STORE_FORCE, &rl()->desc_store), 0);
  const std::string extra = desc(33, now_ - 60);
  add(extra);
  // A non-empty directory where the store file was: the rename fails, while
  // the old file lives on under its mapping.
  const std::string store = dir_.path("cached-descriptors");
  // A file that has been unlinked stays readable through an existing mapping, so its name can be
  // given to a directory.
  ASSERT_EQ(unlink(store.c_str()), 0);
  ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
  ASSERT_EQ(write_str_to_file((store + "/x").c_str(), "x", 0), 0);
  // A plain copy of the record, to compare the mapping's address and the lengths after the
  // failure.
  const desc_store_t before = rl()->desc_store;
  // The mapping may be replaced only once the new file is in place. Dropping it earlier would
  // leave the first three descriptors without text, and emptying the journal would lose the
  // fourth.
  EXPECT_EQ(router_rebuild_store(REBUILD_STORE_FORCE, &rl()->desc_store), -1);
  EXPECT_EQ(rl()->desc_store.mmap, before.mmap);
  EXPECT_EQ(rl()->desc_store.journal_len, before.journal_len);
  EXPECT_EQ(rl()->desc_store.store_len, before.store_len);
  EXPECT_EQ(file("cached-descriptors.new"), extra);
  texts.push_back(extra);
  for (int i = 0; i < 4; ++i) {
    const routerinfo_t *ri = router_get_by_id_digest(id(30 + i).data());
    ASSERT_NE(ri, nullptr);
    EXPECT_EQ(std::string(signed_descriptor_get_body(&ri->cache_info),
                          ri->cache_info.signed_descriptor_len),
              texts[size_t(i)]);
  }
}

TEST_F(RouterList, ReloadRebuildsFromStoreAndJournal)
{
  set_cache(true);
  std::string journal;
  for (int i = 0; i < 3; ++i)
    journal += desc(40 + i, now_ - 3600 * (3 - i), {"@source \"127.0.0.1\""});
  // Written oldest first, the order a rebuild produces, so the store can be compared with the
  // journal text as it stands.
  ASSERT_EQ(write_bytes_to_file(dir_.path("cached-descriptors.new").c_str(), journal.data(),
                                journal.size(), 1),
            0);
  ASSERT_EQ(router_reload_router_list(), 0);
  EXPECT_EQ(n_cur(), 3);
  EXPECT_EQ(file("cached-descriptors.new"), "");
  EXPECT_EQ(file("cached-descriptors"), journal);
  // Clears memory but leaves the files. The journal is empty by now, so the second reload must
  // find all three in the store.
  routerlist_free_all();
  nodelist_free_all();
  ASSERT_EQ(router_reload_router_list(), 0);
  EXPECT_EQ(n_cur(), 3);
  routerlist_assert_ok(rl());
}

TEST_F(RouterList, TornJournalIsCutBackAndTheNextAppendSurvives)
{
  set_cache(true);
  const std::string a = desc(50, now_ - 7200), b = desc(51, now_ - 3600), c = desc(52, now_ - 60);
  // Cut at several places inside the last entry, including one byte short.
  for (size_t cut : {size_t(10), b.size() / 2, b.size() - 1}) {
    SCOPED_TRACE(cut);
    const std::string torn = a + b.substr(0, cut);
    ASSERT_EQ(write_bytes_to_file(dir_.path("cached-descriptors.new").c_str(), torn.data(),
                                  torn.size(), 1),
              0);
    // The rebuild at load cannot replace the store: the torn end must go
    // from the journal itself.
    const std::string store = dir_.path("cached-descriptors");
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    ASSERT_EQ(write_str_to_file((store + "/x").c_str(), "x", 0), 0);
    // Reloading succeeds even though the store cannot be replaced, because the descriptors have
    // been read by then.
    ASSERT_EQ(router_reload_router_list(), 0);
    EXPECT_EQ(n_cur(), 1);
    EXPECT_EQ(file("cached-descriptors.new"), a);
    // Appended right behind the first entry. Had the torn end stayed, this text would follow half
    // an entry and could be lost at the next load.
    add(c);
    routerlist_free_all();
    nodelist_free_all();
    // The obstacle is removed, file first because rmdir needs an empty directory. The next reload
    // can then rebuild, which empties the journal.
    ASSERT_EQ(unlink((store + "/x").c_str()), 0);
    ASSERT_EQ(rmdir(store.c_str()), 0);
    ASSERT_EQ(router_reload_router_list(), 0);
    EXPECT_EQ(n_cur(), 2);
    EXPECT_NE(router_get_by_id_digest(id(52).data()), nullptr);
    EXPECT_EQ(file("cached-descriptors.new"), "");
    routerlist_free_all();
    nodelist_free_all();
    // Removes the rebuilt store, so the next cut starts with nothing but the journal it writes.
    unlink(store.c_str());
  }
}

TEST(DescJournal, WholeLength)
{
  // The newline at the end belongs to the marker: a document that lacks just this last byte is not
  // whole.
  const std::string sig = "\n-----END SIGNATURE-----\n";
  const std::string doc = "router a\nrouter-signature\n-----BEGIN SIGNATURE-----\nxx" + sig;
  EXPECT_EQ(desc_journal_whole_len(doc.data(), doc.size()), doc.size());
  // The result is the length up to the end of the last whole document. Two copies less one byte
  // give the length of one, the 9 bytes of "router b\n" after a document are not counted, and a
  // lone cut document gives 0.
  EXPECT_EQ(desc_journal_whole_len((doc + doc).data(), 2 * doc.size() - 1), doc.size());
  EXPECT_EQ(desc_journal_whole_len((doc + "router b\n").data(), doc.size() + 9), doc.size());
  EXPECT_EQ(desc_journal_whole_len(doc.data(), doc.size() - 1), 0u);
  EXPECT_EQ(desc_journal_whole_len("", 0), 0u);
}

// A child appends descriptors to the journal until killed; a reload then
// finds every whole entry it wrote and nothing else.
TEST_F(RouterList, KilledAppenderLosesAtMostTheEntryBeingWritten)
{
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i)
    texts.push_back(desc(56 + i, now_ - 3600 + i));
  const std::string jname = dir_.path("cached-descriptors.new");
  for (int round = 0; round < 3; ++round) {
    unlink(jname.c_str());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child never returns to the test: it leaves through _exit or is killed. Returning would
    // run the rest of the test, and the clean-up, a second time.
    if (pid == 0) {
      close(ready[0]);
      for (size_t k = 0;; ++k) {
        const std::string &t = texts[k % texts.size()];
        // Small writes make a cut inside an entry likely.
        for (size_t off = 0; off < t.size(); off += 97) {
          const size_t n = std::min<size_t>(97, t.size() - off);
          if (append_bytes_to_file(jname.c_str(), t.data() + off, n, 1) < 0)
            _exit(1);
        }
        // Reached after 17 entries, so when the parent hears of it each of the 8 texts is in the
        // journal complete at least twice.
        if (k == 2 * texts.size())
          (void)!write(ready[1], "r", 1);
      }
    }
    // The parent has to close its copy of the write end. If the child died early, the read would
    // otherwise wait for ever instead of returning 0.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    // Waits 0, 1 and 2 milliseconds in the three rounds, so that the kill falls at different
    // points of the writing.
    usleep(useconds_t(1000 * round));
    kill(pid, SIGKILL);
    int status = 0;
    // Waiting for the child to end makes sure nothing is appended while the file is being read.
    waitpid(pid, &status, 0);
    close(ready[0]);
    const std::string before = file("cached-descriptors.new");
    const size_t whole = desc_journal_whole_len(before.data(), before.size());
    // What lies beyond the last whole entry may be at most about one entry long; more would mean
    // that a complete one was overlooked.
    EXPECT_GE(whole + texts[0].size() + 1, before.size());
    ASSERT_EQ(router_reload_router_list(), 0);
    // The journal holds the same 8 descriptors over and over; the repeats are already known and
    // add nothing.
    EXPECT_EQ(n_cur(), 8);
    EXPECT_EQ(file("cached-descriptors.new"), "");
    routerlist_free_all();
    nodelist_free_all();
    unlink(dir_.path("cached-descriptors").c_str());
  }
}

// Consensus entries must come in identity order.
std::vector<std::pair<int, std::string>> by_identity(std::vector<std::pair<int, std::string>> v)
{
  // Strings compare their bytes as unsigned, so this gives the same order as memcmp on the
  // digests.
  std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) {
    return dirgen::relay(a.first).id_digest < dirgen::relay(b.first).id_digest;
  });
  return v;
}

TEST_F(RouterList, NodeListCheckCoversEveryHeldDescriptor)
{
  add(desc(3, now_ - 60));
  add(desc(4, now_ - 60));
  nodelist_assert_ok();
  // A descriptor the node list lost track of is a broken invariant.
  routerinfo_t *ri = router_get_mutable_by_digest(id(4).data());
  ASSERT_NE(ri, nullptr);
  // Takes the descriptor out of the node list alone while the router list still holds it, so the
  // two disagree.
  nodelist_remove_routerinfo(ri);
  ASSERT_EQ(node_get_by_id(id(4).data()), nullptr);
  // The failing check runs in a child process, so this process carries on with its lists
  // unchanged. The descriptor is then put back so that the clean-up starts from lists that agree.
  EXPECT_DEATH(nodelist_assert_ok(), "");
  nodelist_set_routerinfo(ri, nullptr);
  nodelist_assert_ok();
}

// A consensus marks what it lists, current and old, and the list stays in
// identity order with its indexes right.
TEST_F(RouterList, ConsensusMarksListedDescriptorsCurrentAndOld)
{
  // As a cache the process keeps relay 5's older descriptor when the newer one replaces it, which
  // gives the old list its one entry.
  set_cache(true);
  const std::string older = desc(5, now_ - 7200), newer = desc(5, now_ - 3600);
  const std::string other = desc(6, now_ - 3600), third = desc(7, now_ - 3600);
  // Relay 7 arrives first, so the identity order checked below is not simply the order of arrival.
  for (const std::string *t : {&third, &older, &newer, &other})
    add(*t);
  ASSERT_EQ(n_cur(), 3);
  ASSERT_EQ(n_old(), 1);
  consensus(by_identity({{5, digest_of(older)}, {6, digest_of(other)}}));
  const networkstatus_t *ns = networkstatus_get_latest_consensus_by_flavor(FLAV_NS);
  ASSERT_NE(ns, nullptr);
  auto listed_until = [&](const std::string &text) {
    const signed_descriptor_t *sd = router_get_by_descriptor_digest(digest_of(text).data());
    // -1 means the descriptor is not held at all, which a plain 0, held but never listed, would
    // hide.
    return sd ? sd->last_listed_as_valid_until : time_t(-1);
  };

  routers_update_all_from_networkstatus(now_, 2);  // old directory versions: nothing
  EXPECT_EQ(listed_until(other), 0);
  routers_update_all_from_networkstatus(now_, 3);
  EXPECT_EQ(listed_until(older), ns->valid_until);
  EXPECT_EQ(listed_until(other), ns->valid_until);
  EXPECT_EQ(listed_until(newer), 0);  // the consensus names its predecessor
  EXPECT_EQ(listed_until(third), 0);
  for (int i = 1; i < n_cur(); ++i) {
    auto *a = static_cast<routerinfo_t *>(smartlist_get(rl()->routers, i - 1));
    auto *b = static_cast<routerinfo_t *>(smartlist_get(rl()->routers, i));
    // Strictly less, so the neighbours are in order and no identity occurs twice.
    EXPECT_LT(memcmp(a->cache_info.identity_digest, b->cache_info.identity_digest, DIGEST_LEN),
              0);
  }
  routerlist_assert_ok(rl());
  nodelist_assert_ok();
}

// A descriptor that arrives from outside starts its entry's download
// schedule over; one read from the cache does not.
TEST_F(RouterList, ArrivalRestartsTheEntrysDownloadSchedule)
{
  const std::string fetched = desc(8, now_ - 3600), cached = desc(9, now_ - 3600);
  consensus(by_identity({{8, digest_of(fetched)}, {9, digest_of(cached)}}));
  // These point into the current consensus and stay valid because no other one is installed during
  // the test.
  routerstatus_t *rs_fetched = router_get_mutable_consensus_status_by_id(id(8).data());
  routerstatus_t *rs_cached = router_get_mutable_consensus_status_by_id(id(9).data());
  ASSERT_NE(rs_fetched, nullptr);
  ASSERT_NE(rs_cached, nullptr);
  rs_fetched->dl_status.n_download_failures = 5;
  rs_cached->dl_status.n_download_failures = 5;
  // SAVED_NOWHERE marks a text from outside and SAVED_IN_JOURNAL one read back from the cache.
  // That argument is what decides whether the failure count of 5 returns to 0.
  EXPECT_EQ(router_load_routers_from_string(fetched.c_str(), nullptr, SAVED_NOWHERE, nullptr, 0,
                                            nullptr),
            1);
  EXPECT_EQ(router_load_routers_from_string(cached.c_str(), nullptr, SAVED_IN_JOURNAL, nullptr,
                                            0, nullptr),
            1);
  EXPECT_EQ(rs_fetched->dl_status.n_download_failures, 0);
  EXPECT_EQ(rs_cached->dl_status.n_download_failures, 5);
  const time_t until = networkstatus_get_latest_consensus_by_flavor(FLAV_NS)->valid_until;
  // Both are marked as listed until the consensus expires: where a text came from affects the
  // schedule but not the listing.
  EXPECT_EQ(router_get_by_id_digest(id(8).data())->cache_info.last_listed_as_valid_until, until);
  EXPECT_EQ(router_get_by_id_digest(id(9).data())->cache_info.last_listed_as_valid_until, until);
}

TEST_F(RouterList, ControllerListsHeldDescriptorsByPurpose)
{
  // The stale time lies a minute beyond one day, which keeps that relay out of the answer for its
  // purpose although its descriptor is held.
  const time_t fresh = now_ - 3600, stale = now_ - kDay - 60;
  const std::string general = desc(10, fresh), old_general = desc(11, stale);
  const std::string bridge = desc(12, fresh);
  auto ask = [](const std::string &q, int *rv = nullptr) {
    char *answer = nullptr;
    const char *err = nullptr;
    const int r = getinfo_helper_networkstatus(nullptr, q.c_str(), &answer, &err);
    if (rv)
      *rv = r;
    // "(null)" stands for no answer at all, as opposed to an answer that is empty. The copy is
    // made before the answer is freed.
    std::string out = answer ? answer : "(null)";
    zub_free(answer);
    return out;
  };
  // Both general ones are named, so the stale one is still accepted.
  consensus(by_identity({{10, digest_of(general)}, {11, digest_of(old_general)}}));
  add(general);
  add(old_general);
  const char *msg = nullptr;
  // The consensus does not name this one. It is accepted all the same, because it is loaded as a
  // bridge and not as a general relay.
  ASSERT_EQ(router_load_single_router(bridge.c_str(), ROUTER_PURPOSE_BRIDGE, 1, &msg), 1);

  // Builds the expected text of one entry. The flags argument brings its own leading space, since
  // the letter s comes directly before it.
  auto entry = [&](int relay, const std::string &text, time_t published, const char *flags) {
    return "r " + dirgen::relay(relay).nickname + " " + dirgen::b64_nopad(id(relay)) + " " +
           dirgen::b64_nopad(digest_of(text)) + " " + dirgen::iso_time(published) +
           " 127.0.0.1 9001 0\ns" + flags + "\nw Bandwidth=524\np reject 25\n";
  };
  // Running, Valid, Exit and BadExit are the node's, whatever its consensus
  // entry said; with no thresholds computed every relay is Fast and Stable,
  // and bad exits are not listed.
  node_t *node = node_get_mutable_by_id(id(10).data());
  ASSERT_NE(node, nullptr);
  // All the flags are set by hand, so the answer does not depend on what the consensus gave this
  // node. Stable still appears with is_stable at 0, and the bad exit flag set below does not
  // appear.
  node->is_exit = node->is_stable = node->is_possible_guard = node->is_hs_dir = 0;
  node->is_fast = node->is_running = node->is_valid = node->is_bad_exit = 1;
  int rv = 0;
  EXPECT_EQ(ask("ns/purpose/general", &rv), entry(10, general, fresh, " Fast Running Stable Valid"));
  EXPECT_EQ(rv, 0);
  // The bridge has no consensus entry, so its node is neither running nor
  // valid.
  EXPECT_EQ(ask("ns/purpose/bridge", &rv), entry(12, bridge, fresh, " Fast Stable"));
  EXPECT_EQ(rv, 0);
  // A known purpose without descriptors gives an empty answer and success; an unknown one gives no
  // answer and -1.
  EXPECT_EQ(ask("ns/purpose/controller", &rv), "");
  EXPECT_EQ(rv, 0);
  EXPECT_EQ(ask("ns/purpose/nonsense", &rv), "(null)");
  EXPECT_EQ(rv, -1);
}

TEST_F(RouterList, FindsOurOwnDescriptor)
{
  EXPECT_EQ(routerlist_find_my_routerinfo(), nullptr);  // no list
  router_set_my_id_digest(reinterpret_cast<const uint8_t *>(id(14).data()));
  add(desc(13, now_ - 60));
  // Holding some other relay's descriptor is not enough; the identity has to be our own.
  EXPECT_EQ(routerlist_find_my_routerinfo(), nullptr);
  add(desc(14, now_ - 60));
  EXPECT_EQ(routerlist_find_my_routerinfo(), router_get_by_id_digest(id(14).data()));
  const uint8_t none[DIGEST_LEN] = {};
  // Our own digest is process-wide and TearDown does not touch it, so it is replaced here before
  // another test can see relay 14 as itself.
  router_set_my_id_digest(none);
  EXPECT_EQ(routerlist_find_my_routerinfo(), nullptr);
}

}  // namespace
