// The client's introduction and rendezvous with a previous-generation
// service: ESTABLISH_RENDEZVOUS, INTRODUCE1 by the highest version the
// descriptor offers, INTRODUCE_ACK and NACK, RENDEZVOUS2.
#include <cstring>

#include "app/config/options.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit.h"
#include "core/or/circuitlist.h"
#include "core/or/circuituse.h"
#include "core/or/connection_edge.h"
#include "core/or/edge_connection_st.h"
#include "core/or/extend_info.h"
#include "core/or/reasons.h"
#include "core/or/relay.h"
#include "feature/client/circpathbias.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs_common/hs_common.h"
#include "feature/rend/rendcache.h"
#include "feature/rend/rendclient.h"
#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/log/protocol_warning.h"
#include "lib/log/util_bug.h"

namespace {

// Length in bytes of a public Diffie-Hellman value. The last 128 bytes of the INTRODUCE1 plaintext
// are g^x, and the length check on RENDEZVOUS2 counts one such value too.
constexpr size_t kDhLen = 128;

// Shared by the functions here and handed out as a mutable pointer, so a replaced hook stays in
// force until rend_client_intro_hooks_reset().
rend_client_intro_hooks_t the_hooks;

// The last hop of a circuit's path.
const extend_info_t *final_hop(const origin_circuit_t *circ)
{
  // The path is a circular list whose head is the first hop, so the head's prev is the last hop;
  // on a one-hop path that is the head itself. An empty path gives null, which the caller has to
  // expect.
  return circ->cpath && circ->cpath->prev ? circ->cpath->prev->extend_info : nullptr;
}

void close_both(origin_circuit_t *introcirc, origin_circuit_t *rendcirc)
{
  // The introduction circuit may arrive here already marked, and a circuit is to be marked only
  // once. The rendezvous circuit gets no such test, so callers must pass one that is still open.
  if (!introcirc->base_.marked_for_close)
    circuit_mark_for_close(&introcirc->base_, END_CIRC_REASON_INTERNAL);
  circuit_mark_for_close(&rendcirc->base_, END_CIRC_REASON_INTERNAL);
}

}  // namespace

rend_client_intro_hooks_t *rend_client_intro_hooks(void)
{
  return &the_hooks;
}

void rend_client_intro_hooks_reset(void)
{
  the_hooks = rend_client_intro_hooks_t{};
}

// The cookie drawn here names this circuit at the rendezvous point.
// rend_client_send_introduction() later puts the same bytes into INTRODUCE1, so that the service
// can ask to be joined to it; they must not change in between.
void rend_client_rendcirc_has_opened(origin_circuit_t *circ)
{
  zub_require(circ->base_.purpose == CIRCUIT_PURPOSE_C_ESTABLISH_REND);
  zub_require(circ->rend_data);
  log_info(LD_REND, "rendcirc is open");
  log_info(LD_REND, "Sending an ESTABLISH_RENDEZVOUS cell");
  crypto_rand(reinterpret_cast<char *>(circ->rend_data->rend_cookie), REND_COOKIE_LEN);
  circ->base_.timestamp_dirty = time(nullptr);
  pathbias_count_use_attempt(circ);
  // A failed send is only logged here, and the purpose stays as it was.
  if (relay_send_command_from_edge(0, &circ->base_, RELAY_COMMAND_ESTABLISH_RENDEZVOUS,
                                   reinterpret_cast<const char *>(circ->rend_data->rend_cookie),
                                   REND_COOKIE_LEN, circ->cpath->prev) < 0)
    log_warn(LD_GENERAL, "Couldn't send ESTABLISH_RENDEZVOUS cell");
}

// Sends nothing itself. It has the pending streams tried again, now that an open introduction
// circuit exists.
void rend_client_introcirc_has_opened(origin_circuit_t *circ)
{
  zub_require(circ->base_.purpose == CIRCUIT_PURPOSE_C_INTRODUCING);
  zub_require(circ->cpath);
  log_info(LD_REND, "introcirc is open");
  the_hooks.connection_ap_attach_pending.get_or(connection_ap_attach_pending)(1);
}

// Returns 0 once INTRODUCE1 is sent, -1 when a later attempt may succeed (the descriptor is being
// refetched or the introduction circuit re-extended), and -2 after both circuits are marked for
// close. On -1 the rendezvous circuit is kept for the next attempt.
int rend_client_send_introduction(origin_circuit_t *introcirc, origin_circuit_t *rendcirc)
{
  zub_require(introcirc->base_.purpose == CIRCUIT_PURPOSE_C_INTRODUCING);
  zub_require(rendcirc->base_.purpose == CIRCUIT_PURPOSE_C_REND_READY);
  zub_require(introcirc->rend_data && rendcirc->rend_data);
  zub_require(!rend_cmp_service_ids(rend_data_get_address(introcirc->rend_data),
                                    rend_data_get_address(rendcirc->rend_data)));
  assert_circ_anonymity_ok(introcirc, get_options());
  assert_circ_anonymity_ok(rendcirc, get_options());
  // Address, authorization type and descriptor cookie come from the introduction circuit's data;
  // the rendezvous circuit's data supplies only the rendezvous cookie.
  const rend_data_v2_t *query = TO_REND_DATA_V2(introcirc->rend_data);
  const char *address = query->onion_address;

  rend_cache_entry_t *entry = nullptr;
  // A cached descriptor whose introduction points are all unusable is treated like a missing one.
  // The null test has to come before the usability test, which needs the entry.
  if (rend_cache_lookup_entry(address, -1, &entry) < 0 || !entry ||
      !rend_client_any_intro_points_usable(entry)) {
    log_info(LD_REND, "query %s didn't have valid rend desc in cache. Refetching descriptor.",
             safe_str_client(address));
    rend_client_refetch_v2_renddesc(introcirc->rend_data);
    rend_client_streams_back_to_desc_wait(address);
    return -1;
  }

  const extend_info_t *hop = final_hop(introcirc);
  crypto_pk_t *intro_key = nullptr;
  // Matches the circuit's last hop to the descriptor by identity digest. The key stays null if the
  // circuit has no last hop, or if the cached descriptor no longer lists that relay.
  SMARTLIST_FOREACH(entry->parsed->intro_nodes, rend_intro_point_t *, ip,
                    if (hop && zub_memeq(ip->extend_info->identity_digest, hop->identity_digest,
                                         DIGEST_LEN)) intro_key = ip->intro_key);
  if (!intro_key) {
    log_info(LD_REND,
             "Could not find intro key for %s at %s; we have a v2 rend desc with %d intro "
             "points. Trying a different intro point...",
             safe_str_client(address), safe_str_client(extend_info_describe(hop)),
             smartlist_len(entry->parsed->intro_nodes));
    // Zero means the circuit is on its way to another introduction point, so only this attempt is
    // over.
    if (the_hooks.reextend_intro_circuit(introcirc) == 0)
      return -1;
    close_both(introcirc, rendcirc);
    return -2;
  }

  // From here on, exits go through done, which wipes both buffers. These locals stand before the
  // first goto because C++ forbids jumping over an initialization; the block further down confines
  // its own for the same reason. ret starts at -2, so an early exit counts as permanent.
  char payload[RELAY_PAYLOAD_SIZE];
  char plain[RELAY_PAYLOAD_SIZE];
  size_t plain_len = 0;
  int ret = -2;
  int r = 0;
  cpath_build_state_t *bs = rendcirc->build_state;
  const extend_info_t *rp = bs ? bs->chosen_exit : nullptr;
  // The key digest goes first and unencrypted, since the introduction point uses it to find the
  // service's circuit.
  if (crypto_pk_get_digest(intro_key, payload) < 0) {
    log_warn(LD_BUG, "Internal error: couldn't hash public key.");
    goto done;
  }
  if (!rp) {
    log_warn(LD_BUG, "Internal error: rendezvous circuit has no final hop.");
    goto done;
  }
  // Kept across attempts: a second introduction on the same rendezvous circuit sends the same g^x.
  // The new hop is stored in the build state before its handshake is allocated, so the circuit
  // already holds it if a later step fails.
  if (!bs->pending_final_cpath) {
    crypt_path_t *cpath = zub_new_zero<crypt_path_t>();
    cpath->magic = CRYPT_PATH_MAGIC;
    bs->pending_final_cpath = cpath;
    if (!(cpath->rend_dh_handshake_state = crypto_dh_new(DH_TYPE_REND))) {
      log_warn(LD_BUG, "Internal error: couldn't allocate DH.");
      goto done;
    }
    if (crypto_dh_generate_public(cpath->rend_dh_handshake_state) < 0) {
      log_warn(LD_BUG, "Internal error: couldn't generate g^x.");
      goto done;
    }
  }
  {
    const uint16_t protocols = entry->parsed->protocols;
    const uint8_t *cookie = rendcirc->rend_data->rend_cookie;
    size_t n = 0;
    // Appends in network byte order and advances n: 0x1234 becomes 0x12, 0x34.
    auto put16 = [&](uint16_t v) {
      plain[n++] = char(v >> 8);
      plain[n++] = char(v & 0xff);
    };
    // Version 3 wins if both bits are set: protocols 0x0c gives 3, 0x04 gives 2. With neither bit,
    // the older nickname format below is used.
    if (protocols & (1 << 2) || protocols & (1 << 3)) {
      const bool v3 = protocols & (1 << 3);
      plain[n++] = char(v3 ? 3 : 2);
      if (v3) {
        plain[n++] = char(query->auth_type);
        // Length and cookie appear only with client authorization. Without them the address starts
        // at offset 6 in version 3 (version, type, four zero bytes); in version 2 it starts at
        // offset 1.
        if (query->auth_type != REND_NO_AUTH) {
          put16(REND_DESC_COOKIE_LEN);
          memcpy(plain + n, query->descriptor_cookie, REND_DESC_COOKIE_LEN);
          n += REND_DESC_COOKIE_LEN;
        }
        memset(plain + n, 0, 4);  // the timestamp is not sent
        n += 4;
      }
      // The field holds four bytes, so an address that is not IPv4 goes out as 0.
      const uint32_t addr = zub_addr_is_v4(&rp->addr) ? zub_addr_to_ipv4h(&rp->addr) : 0;
      for (int shift = 24; shift >= 0; shift -= 8)
        plain[n++] = char(addr >> shift);
      put16(rp->port);
      memcpy(plain + n, rp->identity_digest, DIGEST_LEN);
      n += DIGEST_LEN;
      // The key is written two bytes ahead, because its length goes before it and is known only
      // afterwards. The limit also reserves room for the cookie and g^x that follow. A missing
      // onion key takes the same exit as a failed encoding.
      const int klen = rp->onion_key
                           ? crypto_pk_asn1_encode(rp->onion_key, plain + n + 2,
                                                   sizeof(plain) - n - 2 - REND_COOKIE_LEN - kDhLen)
                           : -1;
      if (klen < 0) {
        log_warn(LD_BUG, "Internal error: can't encode public key.");
        goto done;
      }
      put16(uint16_t(klen));
      n += size_t(klen);
      memcpy(plain + n, cookie, REND_COOKIE_LEN);
      n += REND_COOKIE_LEN;
    } else {
      const size_t nick_len = strlen(rp->nickname);
      // At most 19 characters, so that at least one zero byte ends the name in its 20-byte field.
      if (nick_len > 19) {
        zub_bug_if_once(true);
        goto done;
      }
      // A 20-byte field, zero-padded.
      memset(plain, 0, 20);
      memcpy(plain, rp->nickname, nick_len);
      n = 20;
      memcpy(plain + n, cookie, REND_COOKIE_LEN);
      n += REND_COOKIE_LEN;
    }
    if (crypto_dh_get_public(bs->pending_final_cpath->rend_dh_handshake_state, plain + n,
                             kDhLen) < 0) {
      log_warn(LD_BUG, "Internal error: couldn't extract g^x.");
      goto done;
    }
    plain_len = n + kDhLen;
  }
  // r becomes the ciphertext length, and the cell carries DIGEST_LEN + r bytes rather than a full
  // payload.
  r = crypto_pk_obsolete_public_hybrid_encrypt(intro_key, payload + DIGEST_LEN,
                                               sizeof(payload) - DIGEST_LEN, plain, plain_len,
                                               PK_PADDING_OAEP, 0);
  if (r < 0) {
    log_warn(LD_BUG, "Internal error: hybrid pk encrypt failed.");
    goto done;
  }
  zub_require(DIGEST_LEN + size_t(r) <= RELAY_PAYLOAD_SIZE);
  // The ack handler has only this circuit's rend_data with which to look up the waiting rendezvous
  // circuit, so the cookie must be in place before an ack can arrive.
  memcpy(introcirc->rend_data->rend_cookie, rendcirc->rend_data->rend_cookie, REND_COOKIE_LEN);
  log_info(LD_REND, "Sending an INTRODUCE1 cell");
  if (relay_send_command_from_edge(0, &introcirc->base_, RELAY_COMMAND_INTRODUCE1, payload,
                                   DIGEST_LEN + size_t(r), introcirc->cpath->prev) < 0) {
    log_warn(LD_BUG, "Couldn't send INTRODUCE1 cell");
    goto done;
  }
  // Changed only after a successful send; a nack sets the purpose back to introducing.
  circuit_change_purpose(&introcirc->base_, CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT);
  introcirc->base_.timestamp_dirty = time(nullptr);
  pathbias_count_use_attempt(introcirc);
  ret = 0;

done:
  memwipe(plain, 0, sizeof(plain));
  memwipe(payload, 0, sizeof(payload));
  if (ret == -2)
    close_both(introcirc, rendcirc);
  return ret;
}

// An empty body is an ack and a body of one byte or more is a nack; its content is not read. The
// result is 0, except that a nack with introduction points left returns what the re-extension
// returned.
int rend_client_introduction_acked(origin_circuit_t *circ, const uint8_t *request,
                                   size_t request_len)
{
  (void)request;
  zub_require(circ->build_state && circ->build_state->chosen_exit);
  zub_require(circ->rend_data);
  assert_circ_anonymity_ok(circ, get_options());
  const char *address = rend_data_get_address(circ->rend_data);
  if (request_len > 0) {
    circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_INTRODUCING);
    log_info(LD_REND, "Got nack for %s from %s...", safe_str_client(address),
             safe_str_client(extend_info_describe(circ->build_state->chosen_exit)));
    // A positive result means usable introduction points remain, so this circuit is extended to
    // another instead of being closed.
    if (rend_client_report_intro_point_failure(circ->build_state->chosen_exit, circ->rend_data,
                                               INTRO_POINT_FAILURE_GENERIC) > 0)
      return the_hooks.reextend_intro_circuit(circ);
    circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_INTRODUCE_ACKED);
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
    return 0;
  }
  log_info(LD_REND, "Received ack. Telling rend circ...");
  // The rendezvous circuit may be gone by now. The ack is then of no use, but the introduction
  // circuits are closed all the same.
  origin_circuit_t *rendcirc = circuit_get_ready_rend_circ_by_rend_data(circ->rend_data);
  if (rendcirc) {
    assert_circ_anonymity_ok(rendcirc, get_options());
    circuit_change_purpose(&rendcirc->base_, CIRCUIT_PURPOSE_C_REND_READY_ACKED);
    rendcirc->base_.timestamp_dirty = time(nullptr);
  } else {
    log_info(LD_REND, "...Found no rend circ. Dropping on the floor.");
  }
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_C_INTRODUCE_ACKED);
  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
  // Introduction circuits built in parallel for this service are done.
  const uint8_t *digest = rend_data_get_pk_digest(circ->rend_data, nullptr);
  SMARTLIST_FOREACH_BEGIN(circuit_get_global_list(), circuit_t *, c) {
    // Both purposes count, since a parallel circuit may not have sent its INTRODUCE1 yet or may be
    // waiting for its own ack.
    if (c == &circ->base_ || c->marked_for_close ||
        (c->purpose != CIRCUIT_PURPOSE_C_INTRODUCING &&
         c->purpose != CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT))
      continue;
    origin_circuit_t *oc = TO_ORIGIN_CIRCUIT(c);
    if (!oc->rend_data || !rend_circuit_pk_digest_eq(oc, digest))
      continue;
    log_info(LD_REND | LD_CIRC, "Closing introduction circuit %d that we built in parallel (Purpose %d).",
             int(oc->global_identifier), int(c->purpose));
    circuit_mark_for_close(c, END_CIRC_REASON_IP_NOW_REDUNDANT);
  }
  SMARTLIST_FOREACH_END(c);
  return 0;
}

int rend_client_receive_rendezvous(origin_circuit_t *circ, const uint8_t *request,
                                   size_t request_len)
{
  // Exactly 128 + 20 = 148 bytes. The setup function is given no length, so this test must run
  // before it.
  if (request_len != kDhLen + DIGEST_LEN) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL, "Incorrect length (%d) on RENDEZVOUS2 cell.",
           int(request_len));
  } else if (hs_circuit_setup_e2e_rend_circ_legacy_client(circ, request) < 0) {
    log_warn(LD_GENERAL, "Failed to setup circ");
  } else {
    return 0;
  }
  // Reached from both failures above; success has already returned.
  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_ZUBPROTOCOL);
  return -1;
}
