// Operations of both onion-service sides: link specifiers, a rendezvous
// stream's target and count, and the single-onion predicates.
#include <sys/socket.h>

#include <cstring>

#include "app/config/options.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit.h"
#include "core/or/edge_connection_st.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs_common/hs_common.h"
#include "feature/rend/rend_port_config.h"
#include "feature/rend/rendcommon.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_util.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "quendle/ed25519_cert.h"

link_specifier_t *hs_link_specifier_dup(const link_specifier_t *src)
{
  zub_require(src);
  // Through the wire form, so that what the record does not name survives.
  const ssize_t len = link_specifier_encoded_len(src);
  if (zub_bug_if(len <= 0))
    return nullptr;
  auto *buf = static_cast<uint8_t *>(zub_malloc(size_t(len)));
  link_specifier_t *dup = nullptr;
  if (link_specifier_encode(buf, size_t(len), src) != len ||
      link_specifier_parse(&dup, buf, size_t(len)) != len) {
    link_specifier_free(dup);
    zub_unreachable();
  }
  memwipe(buf, 0, size_t(len));
  zub_free(buf);
  return dup;
}

int hs_set_conn_addr_port(const smartlist_t *ports, edge_connection_t *conn)
{
  zub_require(ports);
  zub_require(conn);
  smartlist_t *matching = smartlist_new();
  for (int i = 0; i < smartlist_len(ports); ++i) {
    auto *p = static_cast<rend_service_port_config_t *>(smartlist_get(ports, i));
    if (p->virtual_port == conn->base_.port)
      smartlist_add(matching, p);
  }
  const rend_service_port_config_t *chosen =
      smartlist_len(matching)
          ? static_cast<const rend_service_port_config_t *>(
                smartlist_get(matching, crypto_rand_int(unsigned(smartlist_len(matching)))))
          : nullptr;
  smartlist_free(matching);
  if (!chosen)
    return -1;
  if (chosen->is_unix_addr) {
    conn->base_.socket_family = AF_UNIX;
    zub_addr_make_unspec(&conn->base_.addr);
    conn->base_.port = 1;
    zub_free(conn->base_.address);
    conn->base_.address = zub_strdup(chosen->unix_addr);
  } else {
    zub_addr_copy(&conn->base_.addr, &chosen->real_addr);
    conn->base_.port = chosen->real_port;
  }
  return 0;
}

int hs_service_requires_uptime_circ(const smartlist_t *ports)
{
  zub_require(ports);
  const smartlist_t *long_lived = get_options()->LongLivedPorts;
  if (!long_lived)
    return 0;
  for (int i = 0; i < smartlist_len(ports); ++i) {
    auto *p = static_cast<const rend_service_port_config_t *>(smartlist_get(ports, i));
    if (smartlist_contains_int_as_string(long_lived, p->virtual_port))
      return 1;
  }
  return 0;
}

int hs_get_service_max_rend_failures(void)
{
  return hs_common_hooks()->networkstatus_get_param(nullptr, "hs_service_max_rdv_failures", 2, 1,
                                                    10);
}

namespace {

void add_rdv_streams(origin_circuit_t *circ, int delta)
{
  zub_require(circ);
  if (circ->rend_data)
    circ->rend_data->nr_streams += delta;
  else if (circ->hs_ident)
    circ->hs_ident->num_rdv_streams += uint64_t(int64_t(delta));
  else
    zub_unreachable();  // only a service's rendezvous circuit counts streams
}

}  // namespace

void hs_inc_rdv_stream_counter(origin_circuit_t *circ)
{
  add_rdv_streams(circ, 1);
}

void hs_dec_rdv_stream_counter(origin_circuit_t *circ)
{
  add_rdv_streams(circ, -1);
}

namespace {

// Validation refuses one of the pair without the other; a set of options
// that reaches here so is a broken invariant.
void require_consistent_modes(const or_options_t *options)
{
  zub_require(options);
  zub_require(!options->HiddenServiceSingleHopMode == !options->HiddenServiceNonAnonymousMode);
}

}  // namespace

int rend_service_allow_non_anonymous_connection(const or_options_t *options)
{
  require_consistent_modes(options);
  return rend_allow_non_anonymous_connection(options);
}

int rend_service_non_anonymous_mode_enabled(const or_options_t *options)
{
  require_consistent_modes(options);
  return rend_non_anonymous_mode_enabled(options);
}

int rend_service_reveal_startup_time(const or_options_t *options)
{
  require_consistent_modes(options);
  return rend_non_anonymous_mode_enabled(options);
}

int rend_allow_non_anonymous_connection(const or_options_t *options)
{
  return options->HiddenServiceSingleHopMode ? 1 : 0;
}

int rend_non_anonymous_mode_enabled(const or_options_t *options)
{
  return options->HiddenServiceNonAnonymousMode ? 1 : 0;
}

void assert_circ_anonymity_ok(const origin_circuit_t *circ, const or_options_t *options)
{
  zub_require(options);
  zub_require(circ);
  zub_require(circ->build_state);
  if (circ->build_state->onehop_tunnel)
    zub_require(rend_allow_non_anonymous_connection(options));
}
