/*
 * Exercises the consensus and vote records themselves: flavour names, freeing, searching and
 * copying. Small builders make entries, signatures and whole documents whose members are
 * separately allocated, so a memory checker can notice a member freed wrongly or forgotten.
 * Searches run on these documents or on bare ones with chosen identities, with a direct binary
 * search of the same list as the reference. No global consensus is installed, and each test frees
 * what it built.
 */
#include "feature/nodelist/networkstatus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "feature/hs_common/shared_random_client.h"
#include "feature/nodelist/authority_cert_st.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/util_bug.h"
#include "support/log_capture.h"

namespace {

// Crypto start-up (linked into this binary) sets the hash-table key.

TEST(NetworkstatusFlavor, Names)
{
  // The name must match exactly: other case, a prefix, an empty string and a trailing space are
  // all refused with -1.
  const struct {
    const char *name;
    int expected;
  } cases[] = {{"ns", FLAV_NS}, {"microdesc", FLAV_MICRODESC}, {"NS", -1},
               {"micro", -1},   {"", -1},                     {"microdesc ", -1}};
  for (const auto &c : cases)
    EXPECT_EQ(networkstatus_parse_flavor_name(c.name), c.expected) << c.name;
  EXPECT_STREQ(networkstatus_get_flavor_name(FLAV_NS), "ns");
  EXPECT_STREQ(networkstatus_get_flavor_name(FLAV_MICRODESC), "microdesc");
  // The report for an impossible flavour is given once per process, so its memory is cleared
  // first; otherwise an earlier report could leave the count at 0. The two calls with the value 2
  // must then log one line together.
  zub_bug_reset_once_reports_for_test();
  LogCapture logs;
  EXPECT_STREQ(networkstatus_get_flavor_name(consensus_flavor_t(2)), "??");
  EXPECT_STREQ(networkstatus_get_flavor_name(consensus_flavor_t(2)), "??");
  EXPECT_EQ(logs.count("should not have been reached"), 1);
}

// Filling the whole identity with one byte makes entries sort by that byte. The exit summary is on
// the heap because freeing the entry releases it.
routerstatus_t *rs_with_id(uint8_t first)
{
  auto *rs = zub_new_zero<routerstatus_t>();
  memset(rs->identity_digest, first, DIGEST_LEN);
  rs->exitsummary = zub_strdup("accept 80,443");
  rs->has_exitsummary = 1;
  return rs;
}

// A vote entry wraps a routerstatus_t in its status member and adds texts of its own, all
// separately allocated.
vote_routerstatus_t *vrs_with_id(uint8_t first)
{
  auto *vrs = zub_new_zero<vote_routerstatus_t>();
  memset(vrs->status.identity_digest, first, DIGEST_LEN);
  vrs->status.exitsummary = zub_strdup("reject 1-65535");
  vrs->version = zub_strdup("Zub 0.4.8.1");
  vrs->protocols = zub_strdup("Link=1-5");
  // Each hash line is put in front of the previous one, giving a chain of two, so that freeing
  // just the first node would leave something behind.
  for (int i = 0; i < 2; ++i) {
    auto *h = zub_new_zero<vote_microdesc_hash_t>();
    h->microdesc_hash_line = zub_strdup("13,14 sha256=abc");
    h->next = vrs->microdesc;
    vrs->microdesc = h;
  }
  return vrs;
}

smartlist_t *strings(std::initializer_list<const char *> items)
{
  smartlist_t *sl = smartlist_new();
  for (const char *s : items)
    smartlist_add_strdup(sl, s);
  return sl;
}

// The signature is raw bytes with a stated length and no terminator, so it is copied by size. The
// identity is one repeated byte that matches the voter it is attached to.
document_signature_t *sig_new(digest_algorithm_t alg, uint8_t id)
{
  auto *sig = zub_new_zero<document_signature_t>();
  memset(sig->identity_digest, id, DIGEST_LEN);
  sig->alg = alg;
  sig->signature = static_cast<char *>(zub_memdup("\x01\x02\x03", 3));
  sig->signature_len = 3;
  return sig;
}

// A document of the given kind owning one of everything it can own.
networkstatus_t *full_document(networkstatus_type_t type)
{
  // The type is set at the start because it decides what the entry list holds and how
  // networkstatus_vote_free() must treat it.
  auto *ns = zub_new_zero<networkstatus_t>();
  ns->type = type;
  ns->client_versions = zub_strdup("0.1.0");
  ns->server_versions = zub_strdup("0.1.0");
  ns->recommended_client_protocols = zub_strdup("Link=5");
  ns->recommended_relay_protocols = zub_strdup("Link=5");
  ns->required_client_protocols = zub_strdup("Link=4");
  ns->required_relay_protocols = zub_strdup("Link=4");
  ns->known_flags = strings({"Exit", "Fast", "Running"});
  ns->net_params = strings({"a=1", "b=2"});
  ns->weight_params = strings({"Wbd=0"});
  ns->supported_methods = strings({"28", "29"});
  ns->package_lines = smartlist_new();
  ns->bw_file_headers = strings({"version=1.4.0"});
  ns->voters = smartlist_new();
  // Voters have identities of repeated 1 and 2, each with one SHA1 and one SHA256 signature, which
  // the lookup test relies on.
  for (uint8_t i = 1; i <= 2; ++i) {
    auto *v = zub_new_zero<networkstatus_voter_info_t>();
    memset(v->identity_digest, i, DIGEST_LEN);
    v->nickname = zub_strdup("auth");
    v->address = zub_strdup("127.0.0.1");
    v->contact = zub_strdup("someone");
    v->sigs = smartlist_new();
    smartlist_add(v->sigs, sig_new(DIGEST_SHA1, i));
    smartlist_add(v->sigs, sig_new(DIGEST_SHA256, i));
    smartlist_add(ns->voters, v);
  }
  ns->routerstatus_list = smartlist_new();
  // The identities rise, as a binary search needs. A consensus holds plain entries and the other
  // kinds hold vote entries, so reading the list as the wrong type would misread memory.
  for (uint8_t id : {0x10, 0x20, 0x30}) {
    if (type == NS_TYPE_CONSENSUS)
      smartlist_add(ns->routerstatus_list, rs_with_id(id));
    else
      smartlist_add(ns->routerstatus_list, vrs_with_id(id));
  }
  ns->desc_digest_map = digestmap_new();
  // The key has exactly DIGEST_LEN characters, twenty, since the map reads that many bytes. The
  // entry belongs to the list and is merely referred to here, so it must be freed once.
  digestmap_set(ns->desc_digest_map, "01234567890123456789", smartlist_get(ns->routerstatus_list, 0));
  ns->sr_info.previous_srv = zub_new_zero<sr_srv_t>();
  ns->sr_info.current_srv = zub_new_zero<sr_srv_t>();
  ns->sr_info.commits = smartlist_new();
  // A certificate with its keys is added just for votes and opinions, so their release covers more
  // than that of a consensus.
  if (type != NS_TYPE_CONSENSUS) {
    auto *cert = zub_new_zero<authority_cert_t>();
    cert->cache_info.signed_descriptor_body = zub_strdup("dir-key-certificate-version 3\n");
    cert->identity_key = crypto_pk_new();
    cert->signing_key = crypto_pk_new();
    ns->cert = cert;
  }
  return ns;
}

TEST(NetworkstatusRecords, FreeByKind)
{
  // Vote and opinion entries carry texts and lists a consensus entry lacks;
  // the sanitizers see a wrong kind of free or anything left behind.
  for (networkstatus_type_t type : {NS_TYPE_VOTE, NS_TYPE_OPINION, NS_TYPE_CONSENSUS}) {
    networkstatus_t *ns = full_document(type);
    networkstatus_vote_free(ns);
    // The free macro sets the caller's pointer to null, which is what makes a repeated free
    // harmless.
    EXPECT_EQ(ns, nullptr);
  }
  // A zeroed document has no entry list at all. The search must treat that as empty and report
  // position 0, not found.
  networkstatus_t *empty = zub_new_zero<networkstatus_t>();
  char id[DIGEST_LEN] = {0};
  int found = -1;
  EXPECT_EQ(networkstatus_vote_find_entry_idx(empty, id, &found), 0);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(networkstatus_vote_find_entry(empty, id), nullptr);
  networkstatus_vote_free(empty);
  // The pointer is already null from the call before, and freeing null must do nothing.
  networkstatus_vote_free(empty);
}

// When there is no match the index is where the identity would be inserted: 0x18 lies between 0x10
// at 0 and 0x20 at 1, so it gives 1, and 0xff gives 3, one past the last entry.
TEST(NetworkstatusRecords, FindEntryBetweenEntries)
{
  networkstatus_t *ns = full_document(NS_TYPE_CONSENSUS);
  const struct {
    uint8_t id;
    int found, idx;
  } cases[] = {{0x05, 0, 0}, {0x10, 1, 0}, {0x18, 0, 1}, {0x20, 1, 1},
               {0x2f, 0, 2}, {0x30, 1, 2}, {0xff, 0, 3}};
  for (const auto &c : cases) {
    char id[DIGEST_LEN];
    memset(id, c.id, DIGEST_LEN);
    // Starting from -1, which is neither answer, shows that the search writes the flag in both
    // cases.
    int found = -1;
    EXPECT_EQ(networkstatus_vote_find_entry_idx(ns, id, &found), c.idx) << int(c.id);
    EXPECT_EQ(found, c.found) << int(c.id);
    const routerstatus_t *rs = networkstatus_vote_find_entry(ns, id);
    if (c.found) {
      EXPECT_EQ(rs, smartlist_get(ns->routerstatus_list, c.idx));
    } else {
      EXPECT_EQ(rs, nullptr);
    }
  }
  // A key differing only in its last byte sorts by that byte.
  char id[DIGEST_LEN];
  // This key equals the entry at index 1 except for a last byte of 0x21 in place of 0x20, so it
  // sorts just behind it, at 2.
  memset(id, 0x20, DIGEST_LEN);
  id[DIGEST_LEN - 1] = 0x21;
  int found = -1;
  EXPECT_EQ(networkstatus_vote_find_entry_idx(ns, id, &found), 2);
  EXPECT_EQ(found, 0);
  networkstatus_vote_free(ns);
}

// The lookup by identity keeps its own index over the entries; it must
// answer exactly as a binary search of the list itself, including lists a
// parser would refuse (out of order, repeated) and entries that share their
// first eight bytes, and follow a list that is replaced.
TEST(NetworkstatusRecords, FindEntryAnswersAsTheListSearch)
{
  using id_t = std::array<uint8_t, DIGEST_LEN>;
  // Fills the whole identity with one byte and then writes the given bytes over its start.
  auto id_of = [](std::initializer_list<uint8_t> head, uint8_t fill) {
    id_t id;
    id.fill(fill);
    std::copy(head.begin(), head.end(), id.begin());
    return id;
  };
  // These four agree in their first eight bytes, so those cannot decide between them. The first
  // two even share the ninth byte and differ from the tenth on. Values of 0x80 and above check
  // that bytes compare as unsigned; as signed ones they would sort before 0x00.
  const id_t shared_a = id_of({1, 2, 3, 4, 5, 6, 7, 8, 0x00}, 0x00);
  const id_t shared_b = id_of({1, 2, 3, 4, 5, 6, 7, 8, 0x00}, 0x01);
  const id_t shared_c = id_of({1, 2, 3, 4, 5, 6, 7, 8, 0x80}, 0x00);
  const id_t shared_d = id_of({1, 2, 3, 4, 5, 6, 7, 8, 0xff}, 0xff);
  const id_t low = id_of({}, 0x00), high = id_of({}, 0xff), mid = id_of({0x80}, 0x10);
  const struct {
    const char *what;
    std::vector<id_t> ids;
  } cases[] = {
      {"empty", {}},
      {"one", {mid}},
      {"sorted", {low, shared_a, mid, high}},
      {"shared prefix", {low, shared_a, shared_b, shared_c, shared_d, high}},
      {"out of order", {high, low, mid, shared_b, shared_a}},
      {"first out of order", {mid, low, high}},
      {"repeated", {low, mid, mid, high}},
      {"repeated thrice", {low, mid, mid, mid, high}},
  };
  // Besides listed identities there are absent ones close to them: a ninth byte of 0x40 falls
  // between shared_b and shared_c, and 0x7f followed by 0xff falls just below mid.
  std::vector<id_t> keys = {low, high, mid, shared_a, shared_b, shared_c, shared_d,
                            id_of({1, 2, 3, 4, 5, 6, 7, 8, 0x40}, 0),
                            id_of({1, 2, 3, 4, 5, 6, 7, 9}, 0), id_of({0x7f}, 0xff)};
  for (const auto &c : cases) {
    networkstatus_t *ns = zub_new_zero<networkstatus_t>();
    ns->type = NS_TYPE_CONSENSUS;
    ns->routerstatus_list = smartlist_new();
    for (const id_t &id : c.ids) {
      auto *rs = zub_new_zero<routerstatus_t>();
      memcpy(rs->identity_digest, id.data(), DIGEST_LEN);
      smartlist_add(ns->routerstatus_list, rs);
    }
    for (int round = 0; round < 2; ++round) {  // the second through the built index
      for (const id_t &k : keys) {
        const char *key = reinterpret_cast<const char *>(k.data());
        // The result must be the same pointer, not merely an equal identity, so with repeated
        // entries the index has to pick the one the binary search happens to hit. In unsorted
        // lists it must also miss whatever that search misses.
        EXPECT_EQ(networkstatus_vote_find_entry(ns, key),
                  smartlist_bsearch(ns->routerstatus_list, key,
                                    compare_digest_to_routerstatus_entry))
            << c.what << " key " << int(k[0]) << "/" << int(k[8]);
      }
    }
    // A replaced list is searched, not the one indexed before.
    smartlist_t *old = ns->routerstatus_list;
    // The old list stays allocated until the checks are done, so the new one has another address
    // and the old entries are still valid. Most of the old lists contain low, so an index left
    // from before would find it although the new list holds just shared_c.
    ns->routerstatus_list = smartlist_new();
    auto *fresh = zub_new_zero<routerstatus_t>();
    memcpy(fresh->identity_digest, shared_c.data(), DIGEST_LEN);
    smartlist_add(ns->routerstatus_list, fresh);
    EXPECT_EQ(networkstatus_vote_find_entry(ns, reinterpret_cast<const char *>(shared_c.data())),
              fresh)
        << c.what;
    EXPECT_EQ(networkstatus_vote_find_entry(ns, reinterpret_cast<const char *>(low.data())),
              nullptr)
        << c.what;
    // The document no longer refers to the old list, so its entries and the list are released by
    // hand; networkstatus_vote_free() takes care of the new ones.
    SMARTLIST_FOREACH(old, routerstatus_t *, rs, routerstatus_free(rs));
    smartlist_free(old);
    networkstatus_vote_free(ns);
  }
}

TEST(NetworkstatusRecords, VoterLookupsAndSignatureCopies)
{
  networkstatus_t *ns = full_document(NS_TYPE_VOTE);
  char id[DIGEST_LEN];
  // Identity 2 belongs to the second voter, index 1, and no voter has identity 3. A null document
  // is also accepted and gives null.
  memset(id, 2, DIGEST_LEN);
  networkstatus_voter_info_t *v = networkstatus_get_voter_by_id(ns, id);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v, smartlist_get(ns->voters, 1));
  memset(id, 3, DIGEST_LEN);
  EXPECT_EQ(networkstatus_get_voter_by_id(ns, id), nullptr);
  EXPECT_EQ(networkstatus_get_voter_by_id(nullptr, id), nullptr);

  document_signature_t *s256 = networkstatus_get_voter_sig_by_alg(v, DIGEST_SHA256);
  ASSERT_NE(s256, nullptr);
  EXPECT_EQ(s256->alg, DIGEST_SHA256);
  // The voter has SHA1 and SHA256 signatures only, so asking for another algorithm gives null and
  // not the nearest one.
  EXPECT_EQ(networkstatus_get_voter_sig_by_alg(v, DIGEST_SHA3_256), nullptr);

  document_signature_t *copy = document_signature_dup(s256);
  // The copy needs its own signature buffer; with a shared one, freeing the copy and later the
  // document would release the same memory twice.
  ASSERT_NE(copy->signature, s256->signature);
  EXPECT_EQ(0, memcmp(copy->signature, s256->signature, 3));
  document_signature_free(copy);
  // A signature without bytes must stay null in the copy. The source lives on the stack, so just
  // the copy is freed.
  document_signature_t bare = {};
  copy = document_signature_dup(&bare);
  EXPECT_EQ(copy->signature, nullptr);
  document_signature_free(copy);

  // Vote entries sort by identity.
  smartlist_t *entries = ns->routerstatus_list;
  // Reversing first puts 0x30 in front, so the sort has real work to do. The search below depends
  // on the sorted order and must find 0x30 at index 2.
  smartlist_reverse(entries);
  smartlist_sort(entries, compare_vote_routerstatus_entries);
  EXPECT_EQ(static_cast<vote_routerstatus_t *>(smartlist_get(entries, 0))->status.identity_digest[0],
            0x10);
  memset(id, 0x30, DIGEST_LEN);
  EXPECT_EQ(smartlist_bsearch(entries, id, compare_digest_to_vote_routerstatus_entry),
            smartlist_get(entries, 2));
  networkstatus_vote_free(ns);
}

// Both maps are keyed by flavour, but one holds plain digest structures and the other holds lists
// of signatures, so freeing has to go one level deeper in the second.
TEST(NetworkstatusRecords, DetachedSignaturesFree)
{
  auto *s = zub_new_zero<ns_detached_signatures_t>();
  s->digests = strmap_new();
  s->signatures = strmap_new();
  for (const char *flav : {"ns", "microdesc"}) {
    strmap_set(s->digests, flav, zub_new_zero<common_digests_t>());
    smartlist_t *sigs = smartlist_new();
    smartlist_add(sigs, sig_new(DIGEST_SHA256, 1));
    smartlist_add(sigs, sig_new(DIGEST_SHA1, 2));
    strmap_set(s->signatures, flav, sigs);
  }
  ns_detached_signatures_free(s);
  EXPECT_EQ(s, nullptr);
  ns_detached_signatures_free(s);
}

}  // namespace
