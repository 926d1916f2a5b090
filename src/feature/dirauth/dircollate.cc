/*
 * Lines up what different votes say about the same relay, so that the votes can be compared relay
 * by relay. Votes are added first, each taking the next slot number; collating then picks the
 * relays that enough votes list and fixes their order, and only after that can results be read.
 * The entries still belong to the votes, which must therefore outlive any use of the collator.
 */
#include "feature/dirauth/dircollate.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/log/util_bug.h"

namespace {
using slots_t = std::vector<vote_routerstatus_t *>;
}

// std::string keys compare as unsigned bytes, the digest order the
// documents are sorted by.
struct dircollator_t {
  int is_collated = 0;
  int n_votes = 0;
  int n_authorities = 0;
  int next_vote_num = 0;
  // One slot for each expected vote, in the order added; null where that vote does not list the
  // relay.
  std::map<std::string, slots_t> by_rsa_sha1;
  std::map<std::string, slots_t> by_both_ids;  // RSA digest, then Ed25519 key
  // Points into the two maps above. std::map does not move its elements when others are added, so
  // the pointers hold as long as the collator.
  std::map<std::string, const slots_t *> by_collated_rsa_sha1;
  std::vector<const slots_t *> all_rsa_sha1_lst;
};

dircollator_t *dircollator_new(int n_votes, int n_authorities)
{
  zub_require(n_votes <= n_authorities);
  auto *dc = new dircollator_t;
  dc->n_votes = n_votes;
  dc->n_authorities = n_authorities;
  return dc;
}

void dircollator_free_(dircollator_t *dc)
{
  delete dc;
}

static void dircollator_add_routerstatus(dircollator_t *dc, int vote_num, vote_routerstatus_t *vrs)
{
  vrs->ed25519_reflects_consensus = 0;
  const std::string rsa(vrs->status.identity_digest, DIGEST_LEN);
  slots_t &slots = dc->by_rsa_sha1[rsa];
  if (slots.empty())
    slots.assign(size_t(dc->n_votes), nullptr);
  // A vote that lists one identity twice fails here.
  zub_require(!slots[size_t(vote_num)]);
  slots[size_t(vote_num)] = vrs;
  if (!vrs->has_ed25519_listing)
    return;
  const std::string both = rsa + std::string(reinterpret_cast<const char *>(vrs->ed25519_id), 32);
  slots_t &pair = dc->by_both_ids[both];
  if (pair.empty())
    pair.assign(size_t(dc->n_votes), nullptr);
  zub_require(!pair[size_t(vote_num)]);
  pair[size_t(vote_num)] = vrs;
}

void dircollator_add_vote(dircollator_t *dc, networkstatus_t *v)
{
  zub_require(v->type == NS_TYPE_VOTE);
  zub_require(dc->next_vote_num < dc->n_votes);
  zub_require(!dc->is_collated);
  const int votenum = dc->next_vote_num++;
  SMARTLIST_FOREACH(v->routerstatus_list, vote_routerstatus_t *, vrs,
                    dircollator_add_routerstatus(dc, votenum, vrs));
}

static int count_filled(const slots_t &slots)
{
  int n = 0;
  for (const auto *p : slots)
    n += p != nullptr;
  return n;
}

void dircollator_collate(dircollator_t *dc, int consensus_method)
{
  (void)consensus_method;  // every method collates by both identities
  zub_require(!dc->is_collated);
  // Measured against the authorities, not the votes received: with 9 authorities the threshold is
  // 4, so 5 listings are needed even if only 6 votes came.
  const int threshold = dc->n_authorities / 2;
  for (auto &[key, slots] : dc->by_both_ids) {
    // Counted before the loop below fills empty slots, so entries without an Ed25519 listing
    // cannot help a key to its majority.
    if (count_filled(slots) <= threshold)
      continue;
    const std::string rsa = key.substr(0, DIGEST_LEN);
    const slots_t &rsa_slots = dc->by_rsa_sha1[rsa];
    for (size_t i = 0; i < slots.size(); ++i) {
      // Say 5 votes list one RSA identity: three with key K, one with no Ed25519 listing, one with
      // another key. The three are marked, the fourth is borrowed into its empty slot unmarked,
      // and the fifth stays null.
      if (slots[i])
        slots[i]->ed25519_reflects_consensus = 1;
      else if (rsa_slots[i] && !rsa_slots[i]->has_ed25519_listing)
        slots[i] = rsa_slots[i];
    }
    // Two different keys cannot both pass a majority of one set of votes.
    dc->by_collated_rsa_sha1[rsa] = &slots;
  }
  // A relay with no majority for one key can still get in by its RSA identity alone; those already
  // chosen by both identities keep that result.
  for (const auto &[rsa, slots] : dc->by_rsa_sha1) {
    if (dc->by_collated_rsa_sha1.count(rsa))
      continue;
    if (count_filled(slots) > threshold)
      dc->by_collated_rsa_sha1[rsa] = &slots;
  }
  // Walking the map gives ascending digest order, which becomes the order of `idx`.
  for (const auto &[rsa, slots] : dc->by_collated_rsa_sha1)
    dc->all_rsa_sha1_lst.push_back(slots);
  dc->is_collated = 1;
}

int dircollator_n_routers(dircollator_t *dc)
{
  zub_require(dc->is_collated);
  return int(dc->all_rsa_sha1_lst.size());
}

vote_routerstatus_t **dircollator_get_votes_for_router(dircollator_t *dc, int idx)
{
  zub_require(dc->is_collated);
  zub_require(idx >= 0 && idx < int(dc->all_rsa_sha1_lst.size()));
  // The array has one pointer for each expected vote, some possibly null, and stays the
  // collator's: the caller must not free it.
  return const_cast<vote_routerstatus_t **>(dc->all_rsa_sha1_lst[size_t(idx)]->data());
}
