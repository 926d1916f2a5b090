// Looking channels up by their peer's identities, choosing among several
// channels to one peer, and the periodic passes over the identity map.

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/or/channel.h"
#include "core/or/channel_internal.h"
#include "core/or/channeltls.h"
#include "core/or/connection_or.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"

namespace {

unsigned long gid(const channel_t *chan)
{
  return static_cast<unsigned long>(chan->global_identifier);
}

bool ed_given(const ed25519_public_key_t *ed_id)
{
  return ed_id && !ed25519_public_key_is_zero(ed_id);
}

// Whether the channel sits in the identity map under its current digest.
bool in_identity_map(const channel_t *chan)
{
  return chan->registered && !CHANNEL_CONDEMNED(chan) &&
         !zub_digest_is_zero(chan->identity_digest);
}

// One peer's channels that have an OR connection, grouped by Ed25519
// identity (an unknown one is a group of its own), each group judged as
// one.
void rsa_id_group_set_badness(channel_t *list, int force)
{
  if (!list)
    return;
  if (!list->next_with_same_id.next) {
    channel_tls_t *tls = channel_tls_from_base(list);
    if (tls->conn)
      connection_or_single_set_badness_(approx_time(), tls->conn, force);
    return;
  }
  std::vector<channel_t *> chans;
  for (channel_t *c = list; c; c = c->next_with_same_id.next) {
    if (channel_tls_from_base(c)->conn)
      chans.push_back(c);
  }
  std::stable_sort(chans.begin(), chans.end(), [](const channel_t *a, const channel_t *b) {
    return memcmp(a->ed25519_identity.pubkey, b->ed25519_identity.pubkey,
                  ED25519_PUBKEY_LEN) < 0;
  });
  smartlist_t *group = smartlist_new();
  for (size_t i = 0; i < chans.size(); ++i) {
    smartlist_add(group, channel_tls_from_base(chans[i])->conn);
    const bool run_ends = i + 1 == chans.size() ||
                          !ed25519_pubkey_eq(&chans[i]->ed25519_identity,
                                             &chans[i + 1]->ed25519_identity);
    if (run_ends) {
      connection_or_group_set_badness_(group, force);
      smartlist_clear(group);
    }
  }
  smartlist_free(group);
}

struct census_t {
  int n_relays = 0;
  int n_connections = 0;
  int n_canonical = 0;
  int n_half_canonical = 0;
  int n_gt1 = 0, n_gt2 = 0, n_gt4 = 0;
};

void census_entry(const uint8_t *digest, channel_t *list, void *arg)
{
  auto *c = static_cast<census_t *>(arg);
  if (!connection_or_digest_is_known_relay(reinterpret_cast<const char *>(digest)))
    return;
  ++c->n_relays;
  int per_relay = 0;
  for (channel_t *chan = list; chan; chan = chan->next_with_same_id.next) {
    if (!CHANNEL_IS_OPEN(chan))
      continue;
    ++per_relay;
    ++c->n_connections;
    const int canonical = channel_is_canonical(chan);
    if (canonical)
      ++c->n_canonical;
    if (!chan->is_canonical_to_peer && canonical && channel_is_canonical_is_reliable(chan))
      ++c->n_half_canonical;
  }
  c->n_gt1 += per_relay > 1;
  c->n_gt2 += per_relay > 2;
  c->n_gt4 += per_relay > 4;
}

}  // namespace

int channel_remote_identity_matches(const channel_t *chan, const char *rsa_id_digest,
                                    const ed25519_public_key_t *ed_id)
{
  if (zub_bug_if(!chan))
    return 0;
  if (rsa_id_digest && memcmp(rsa_id_digest, chan->identity_digest, DIGEST_LEN) != 0)
    return 0;
  if (ed_id && memcmp(ed_id->pubkey, chan->ed25519_identity.pubkey, ED25519_PUBKEY_LEN) != 0)
    return 0;
  return 1;
}

channel_t *channel_find_by_remote_identity(const char *rsa_id_digest,
                                           const ed25519_public_key_t *ed_id)
{
  zub_require(rsa_id_digest);
  const ed25519_public_key_t *want_ed = ed_given(ed_id) ? ed_id : nullptr;
  for (channel_t *chan = channel_identity_map_first(rsa_id_digest); chan;
       chan = chan->next_with_same_id.next) {
    if (channel_remote_identity_matches(chan, rsa_id_digest, want_ed))
      return chan;
  }
  return nullptr;
}

channel_t *channel_next_with_rsa_identity(channel_t *chan)
{
  zub_require(chan);
  return chan->next_with_same_id.next;
}

void channel_set_identity_digest(channel_t *chan, const char *identity_digest,
                                 const ed25519_public_key_t *ed_identity)
{
  zub_require(chan);
  log_debug(LD_CHANNEL, "Setting remote endpoint digest on channel %p with global ID %lu to %s",
            static_cast<void *>(chan), gid(chan),
            identity_digest ? hex_str(identity_digest, DIGEST_LEN) : "(null)");
  const bool was_in_map = in_identity_map(chan);
  const bool should_be_in_map = chan->registered && !CHANNEL_CONDEMNED(chan) && identity_digest &&
                                !zub_digest_is_zero(identity_digest);
  if (was_in_map)
    channel_remove_from_digest_map(chan);
  if (identity_digest)
    memcpy(chan->identity_digest, identity_digest, DIGEST_LEN);
  else
    memset(chan->identity_digest, 0, DIGEST_LEN);
  if (ed_identity)
    chan->ed25519_identity = *ed_identity;
  else
    memset(&chan->ed25519_identity, 0, sizeof(chan->ed25519_identity));
  if (should_be_in_map)
    channel_add_to_digest_map(chan);
}

void channel_clear_identity_digest(channel_t *chan)
{
  zub_require(chan);
  log_debug(LD_CHANNEL, "Clearing remote endpoint digest on channel %p with global ID %lu",
            static_cast<void *>(chan), gid(chan));
  if (in_identity_map(chan))
    channel_remove_from_digest_map(chan);
  memset(chan->identity_digest, 0, DIGEST_LEN);
}

int channel_is_better(channel_t *a, channel_t *b)
{
  zub_require(a);
  zub_require(b);
  if (a->is_bad_for_new_circs != b->is_bad_for_new_circs)
    return !a->is_bad_for_new_circs;
  const int a_canonical = channel_is_canonical(a);
  const int b_canonical = channel_is_canonical(b);
  if (a_canonical != b_canonical)
    return a_canonical;
  if (a->is_canonical_to_peer != b->is_canonical_to_peer)
    return a->is_canonical_to_peer;
  if (a->timestamp_created != b->timestamp_created)
    return a->timestamp_created < b->timestamp_created;
  const unsigned a_circs = a->num_n_circuits + a->num_p_circuits;
  const unsigned b_circs = b->num_n_circuits + b->num_p_circuits;
  return a_circs > b_circs;
}

channel_t *channel_get_for_extend(const char *rsa_id_digest, const ed25519_public_key_t *ed_id,
                                  const zub_addr_t *target_addr, const char **msg_out,
                                  int *launch_out)
{
  zub_require(msg_out);
  zub_require(launch_out);
  int n_inprogress_goodaddr = 0, n_old = 0, n_noncanonical = 0;
  channel_t *best = nullptr;
  // An all-zero Ed25519 identity asks for none, here as in the lookup.
  if (!ed_given(ed_id))
    ed_id = nullptr;

  for (channel_t *chan = channel_find_by_remote_identity(rsa_id_digest, ed_id); chan;
       chan = channel_next_with_rsa_identity(chan)) {
    zub_require(memcmp(chan->identity_digest, rsa_id_digest, DIGEST_LEN) == 0);
    if (CHANNEL_CONDEMNED(chan) || channel_is_client(chan))
      continue;
    if (!channel_remote_identity_matches(chan, rsa_id_digest, ed_id))
      continue;
    const bool matches_target = channel_matches_target_addr_for_extend(chan, target_addr);
    if (!CHANNEL_IS_OPEN(chan)) {
      if (matches_target)
        ++n_inprogress_goodaddr;
      continue;
    }
    if (channel_is_bad_for_new_circs(chan)) {
      ++n_old;
      continue;
    }
    if (!channel_is_canonical(chan) && channel_is_canonical_is_reliable(chan) &&
        !matches_target) {
      ++n_noncanonical;
      continue;
    }
    if (!best || channel_is_better(chan, best))
      best = chan;
  }

  if (best) {
    *msg_out = "Connection is fine; using it.";
    *launch_out = 0;
    return best;
  }
  if (n_inprogress_goodaddr) {
    *msg_out = "Connection in progress; waiting.";
    *launch_out = 0;
  } else if (n_old || n_noncanonical) {
    *msg_out = "Connections all too old, or too non-canonical.  Launching a new one.";
    *launch_out = 1;
  } else {
    *msg_out = "Not connected. Connecting.";
    *launch_out = 1;
  }
  return nullptr;
}

void channel_update_bad_for_new_circs(const char *digest, int force)
{
  if (digest) {
    rsa_id_group_set_badness(channel_identity_map_first(digest), force);
    return;
  }
  channel_identity_map_foreach(
      [](const uint8_t *, channel_t *list, void *arg) {
        rsa_id_group_set_badness(list, *static_cast<int *>(arg));
      },
      &force);
}

void channel_check_for_duplicates(void)
{
  census_t c;
  channel_identity_map_foreach(census_entry, &c);
  if (c.n_relays > 5 && c.n_connections >= c.n_relays * 1.5) {
    log_notice(LD_OR,
               "Your relay has a very large number of connections to other relays. Is your "
               "outbound address the same as your relay address? Found %d connections to %d "
               "relays. Found %d current canonical connections, in %d of which we were a "
               "non-canonical peer. %d relays had more than 1 connection, %d had more than 2, "
               "and %d had more than 4 connections.",
               c.n_connections, c.n_relays, c.n_canonical, c.n_half_canonical, c.n_gt1, c.n_gt2,
               c.n_gt4);
  } else {
    log_info(LD_OR,
             "Performed connection pruning. Found %d connections to %d relays. Found %d current "
             "canonical connections, in %d of which we were a non-canonical peer. %d relays had "
             "more than 1 connection, %d had more than 2, and %d had more than 4 connections.",
             c.n_connections, c.n_relays, c.n_canonical, c.n_half_canonical, c.n_gt1, c.n_gt2,
             c.n_gt4);
  }
}
