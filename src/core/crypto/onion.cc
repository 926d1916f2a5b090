#include "core/crypto/onion.h"

#include <cstring>

#include "app/config/options.h"
#include "core/crypto/onion_crypto.h"
#include "core/crypto/onion_fast.h"
#include "core/crypto/onion_ntor.h"
#include "core/crypto/onion_tap.h"
#include "lib/arch/bytes.h"
#include "lib/log/util_bug.h"
#include "lib/string/util_string.h"
#include "quendle/ed25519_cert.h"

namespace {

onion_hooks_t hooks;

// The room of an EXTENDED2 body for the reply.
constexpr uint16_t kMaxCreated2Len = RELAY_PAYLOAD_SIZE - 2;
// EXTEND: address, port, onion-skin area, identity.
constexpr uint16_t kExtend1Len = 4 + 2 + TAP_ONIONSKIN_CHALLENGE_LEN + DIGEST_LEN;

bool starts_with_ntor_magic(const uint8_t *p)
{
  return memcmp(p, NTOR_CREATE_MAGIC, NTOR_CREATE_MAGIC_LEN) == 0;
}

// 0 when the request's cell type, handshake type and length agree; an
// unknown handshake type passes only with `unknown_ok`.
int check_create_cell(const create_cell_t *cell, bool unknown_ok)
{
  switch (cell->cell_type) {
    case CELL_CREATE:
      if (cell->handshake_type != ONION_HANDSHAKE_TYPE_TAP &&
          cell->handshake_type != ONION_HANDSHAKE_TYPE_NTOR)
        return -1;
      break;
    case CELL_CREATE_FAST:
      if (cell->handshake_type != ONION_HANDSHAKE_TYPE_FAST)
        return -1;
      break;
    case CELL_CREATE2:
      break;
    default:
      return -1;
  }
  switch (cell->handshake_type) {
    case ONION_HANDSHAKE_TYPE_TAP:
      return cell->handshake_len == TAP_ONIONSKIN_CHALLENGE_LEN ? 0 : -1;
    case ONION_HANDSHAKE_TYPE_FAST:
      return cell->handshake_len == CREATE_FAST_LEN ? 0 : -1;
    case ONION_HANDSHAKE_TYPE_NTOR:
      return cell->handshake_len == NTOR_ONIONSKIN_LEN ? 0 : -1;
    default:
      return unknown_ok ? 0 : -1;
  }
}

int check_created_cell(const created_cell_t *cell)
{
  switch (cell->cell_type) {
    case CELL_CREATED:
      return cell->handshake_len == TAP_ONIONSKIN_REPLY_LEN ||
                     cell->handshake_len == NTOR_REPLY_LEN
                 ? 0
                 : -1;
    case CELL_CREATED_FAST:
      return cell->handshake_len == CREATED_FAST_LEN ? 0 : -1;
    case CELL_CREATED2:
      return cell->handshake_len <= kMaxCreated2Len ? 0 : -1;
    default:
      // Only the three replies are replies.
      return -1;
  }
}

int check_extend_cell(const extend_cell_t *cell)
{
  if (zub_mem_is_zero(cell->node_id, sizeof(cell->node_id)))
    return -1;
  // An EXTEND2 without an IPv4 address is never accepted.
  if (zub_addr_family(&cell->orport_ipv4.addr) == AF_UNSPEC)
    return -1;
  const create_cell_t *create = &cell->create_cell;
  if (create->cell_type == CELL_CREATE) {
    if (cell->cell_type != RELAY_COMMAND_EXTEND)
      return -1;
  } else if (create->cell_type == CELL_CREATE2) {
    if (cell->cell_type != RELAY_COMMAND_EXTEND && cell->cell_type != RELAY_COMMAND_EXTEND2)
      return -1;
  } else {
    // CREATE_FAST in particular never travels inside an extension.
    return -1;
  }
  if (create->handshake_type == ONION_HANDSHAKE_TYPE_FAST)
    return -1;
  return check_create_cell(create, true);
}

int check_extended_cell(const extended_cell_t *cell)
{
  zub_require(cell);
  if (cell->created_cell.cell_type == CELL_CREATED) {
    if (cell->cell_type != RELAY_COMMAND_EXTENDED)
      return -1;
  } else if (cell->created_cell.cell_type == CELL_CREATED2) {
    if (cell->cell_type != RELAY_COMMAND_EXTENDED2)
      return -1;
  } else {
    return -1;
  }
  return check_created_cell(&cell->created_cell);
}

// The request in a CREATE2 cell's payload.
int parse_create2_payload(create_cell_t *cell_out, const uint8_t *p)
{
  const uint16_t handshake_type = get_uint16_be(p);
  const uint16_t handshake_len = get_uint16_be(p + 2);
  if (handshake_len > CELL_PAYLOAD_SIZE - 4)
    return -1;
  if (handshake_type == ONION_HANDSHAKE_TYPE_FAST)
    return -1;
  create_cell_init(cell_out, CELL_CREATE2, handshake_type, handshake_len, p + 4);
  return 0;
}

void clear_extend_cell(extend_cell_t *cell_out, uint8_t cell_type)
{
  memset(cell_out, 0, sizeof(*cell_out));
  zub_addr_make_unspec(&cell_out->orport_ipv4.addr);
  zub_addr_make_unspec(&cell_out->orport_ipv6.addr);
  cell_out->cell_type = cell_type;
}

void set_ipv4(zub_addr_port_t *out, uint32_t addr_host_order, uint16_t port)
{
  zub_addr_from_ipv4n(&out->addr, htonl(addr_host_order));
  out->port = port;
}

// An old-style EXTEND: an ntor request behind the marker is passed on as a
// CREATE2, anything else as a TAP CREATE.
void extend_cell_from_extend1(extend_cell_t *cell_out, const extend1_cell_body_t *body)
{
  clear_extend_cell(cell_out, RELAY_COMMAND_EXTEND);
  set_ipv4(&cell_out->orport_ipv4, body->ipv4addr, body->port);
  if (starts_with_ntor_magic(body->onionskin))
    create_cell_init(&cell_out->create_cell, CELL_CREATE2, ONION_HANDSHAKE_TYPE_NTOR,
                     NTOR_ONIONSKIN_LEN, body->onionskin + NTOR_CREATE_MAGIC_LEN);
  else
    create_cell_init(&cell_out->create_cell, CELL_CREATE, ONION_HANDSHAKE_TYPE_TAP,
                     TAP_ONIONSKIN_CHALLENGE_LEN, body->onionskin);
  memcpy(cell_out->node_id, body->identity, DIGEST_LEN);
}

int extend_cell_from_extend2(extend_cell_t *cell_out, const extend2_cell_body_t *body)
{
  clear_extend_cell(cell_out, RELAY_COMMAND_EXTEND2);
  const size_t n_specs = extend2_cell_body_getlen_ls(body);
  if (n_specs == 0)
    return -1;
  bool found_ipv4 = false, found_ipv6 = false, found_rsa_id = false, found_ed_id = false;
  for (size_t i = 0; i < n_specs; ++i) {
    const link_specifier_t *ls = extend2_cell_body_getconst_ls(body, i);
    switch (ls->ls_type) {
      case LS_IPV4:
        // Only the first address of each family counts.
        if (found_ipv4)
          break;
        found_ipv4 = true;
        set_ipv4(&cell_out->orport_ipv4, ls->un_ipv4_addr, ls->un_ipv4_port);
        break;
      case LS_IPV6:
        if (found_ipv6)
          break;
        found_ipv6 = true;
        zub_addr_from_ipv6_bytes(&cell_out->orport_ipv6.addr, ls->un_ipv6_addr);
        cell_out->orport_ipv6.port = ls->un_ipv6_port;
        break;
      case LS_LEGACY_ID:
        // Two identities of one kind leave the next hop ambiguous.
        if (found_rsa_id)
          return -1;
        found_rsa_id = true;
        memcpy(cell_out->node_id, ls->un_legacy_id, DIGEST_LEN);
        break;
      case LS_ED25519_ID:
        if (found_ed_id)
          return -1;
        found_ed_id = true;
        memcpy(cell_out->ed_pubkey.pubkey, ls->un_ed25519_id, ED25519_PUBKEY_LEN);
        break;
      default:
        break;
    }
  }
  if (!found_rsa_id || !found_ipv4)
    return -1;
  const create2_cell_body_t *create2 = body->create2;
  if (!create2)
    return -1;
  // The body's size limit keeps this unreachable from the wire.
  if (zub_bug_if(create2->handshake_len > sizeof(cell_out->create_cell.onionskin)))
    return -1;
  create_cell_init(&cell_out->create_cell, CELL_CREATE2, create2->handshake_type,
                   create2->handshake_len, create2_cell_body_getconstarray_handshake_data(create2));
  return 0;
}

link_specifier_t *new_link_specifier(uint8_t type, uint8_t len)
{
  link_specifier_t *ls = link_specifier_new();
  ls->ls_type = type;
  ls->ls_len = len;
  return ls;
}

// Whether EXTEND2 bodies name the next hop's Ed25519 identity: the option,
// or under its automatic value the consensus.
bool should_include_ed25519_id_extend_cells(void)
{
  const int option = get_options()->ExtendByEd25519ID;
  if (option != -1)
    return option != 0;
  return hooks.networkstatus_get_param(nullptr, "ExtendByEd25519ID", 0, 0, 1) != 0;
}

// An EXTEND2 body from the record: IPv4 address, RSA identity and, when it
// is to be sent and known, the Ed25519 identity, then the request.
int format_extend2(uint16_t *len_out, uint8_t *payload_out, const extend_cell_t *cell_in)
{
  extend2_cell_body_t *body = extend2_cell_body_new();
  link_specifier_t *ls = new_link_specifier(LS_IPV4, 6);
  ls->un_ipv4_addr = zub_addr_to_ipv4h(&cell_in->orport_ipv4.addr);
  ls->un_ipv4_port = cell_in->orport_ipv4.port;
  (void)extend2_cell_body_add_ls(body, ls);
  ls = new_link_specifier(LS_LEGACY_ID, DIGEST_LEN);
  memcpy(ls->un_legacy_id, cell_in->node_id, DIGEST_LEN);
  (void)extend2_cell_body_add_ls(body, ls);
  if (should_include_ed25519_id_extend_cells() &&
      !ed25519_public_key_is_zero(&cell_in->ed_pubkey)) {
    ls = new_link_specifier(LS_ED25519_ID, ED25519_PUBKEY_LEN);
    memcpy(ls->un_ed25519_id, cell_in->ed_pubkey.pubkey, ED25519_PUBKEY_LEN);
    (void)extend2_cell_body_add_ls(body, ls);
  }
  body->n_specifiers = uint8_t(extend2_cell_body_getlen_ls(body));

  const create_cell_t *create = &cell_in->create_cell;
  create2_cell_body_t *create2 = create2_cell_body_new();
  create2->handshake_type = create->handshake_type;
  create2->handshake_len = create->handshake_len;
  // An empty request has no array to copy into.
  if (create->handshake_len) {
    (void)create2_cell_body_setlen_handshake_data(create2, create->handshake_len);
    memcpy(create2_cell_body_getarray_handshake_data(create2), create->onionskin,
           create->handshake_len);
  }
  (void)extend2_cell_body_set_create2(body, create2);

  const ssize_t len = extend2_cell_body_encode(payload_out, RELAY_PAYLOAD_SIZE, body);
  extend2_cell_body_free(body);
  if (len < 0 || len > UINT16_MAX)
    return -1;
  *len_out = uint16_t(len);
  return 0;
}

int create_cell_format_impl(cell_t *cell_out, const create_cell_t *cell_in, bool relayed)
{
  if (check_create_cell(cell_in, relayed) < 0)
    return -1;
  memset(cell_out->payload, 0, sizeof(cell_out->payload));
  cell_out->command = cell_in->cell_type;
  uint8_t *p = cell_out->payload;
  size_t space = sizeof(cell_out->payload);
  switch (cell_in->cell_type) {
    case CELL_CREATE:
      if (cell_in->handshake_type == ONION_HANDSHAKE_TYPE_NTOR) {
        memcpy(p, NTOR_CREATE_MAGIC, NTOR_CREATE_MAGIC_LEN);
        p += NTOR_CREATE_MAGIC_LEN;
        space -= NTOR_CREATE_MAGIC_LEN;
      }
      [[fallthrough]];
    case CELL_CREATE_FAST:
      zub_require(cell_in->handshake_len <= space);
      memcpy(p, cell_in->onionskin, cell_in->handshake_len);
      return 0;
    case CELL_CREATE2:
      zub_require(cell_in->handshake_len <= sizeof(cell_out->payload) - 4);
      set_uint16_be(p, cell_in->handshake_type);
      set_uint16_be(p + 2, cell_in->handshake_len);
      memcpy(p + 4, cell_in->onionskin, cell_in->handshake_len);
      return 0;
    default:
      return -1;
  }
}

}  // namespace

onion_hooks_t *onion_hooks(void)
{
  return &hooks;
}

void onion_hooks_reset(void)
{
  hooks = onion_hooks_t{};
}

void create_cell_init(create_cell_t *cell_out, uint8_t cell_type, uint16_t handshake_type,
                      uint16_t handshake_len, const uint8_t *onionskin)
{
  zub_require(handshake_len <= sizeof(cell_out->onionskin));
  memset(cell_out, 0, sizeof(*cell_out));
  cell_out->cell_type = cell_type;
  cell_out->handshake_type = handshake_type;
  cell_out->handshake_len = handshake_len;
  // An empty request may come without bytes to point at.
  if (handshake_len)
    memcpy(cell_out->onionskin, onionskin, handshake_len);
}

int create_cell_parse(create_cell_t *cell_out, const cell_t *cell_in)
{
  switch (cell_in->command) {
    case CELL_CREATE:
      if (starts_with_ntor_magic(cell_in->payload))
        create_cell_init(cell_out, CELL_CREATE, ONION_HANDSHAKE_TYPE_NTOR, NTOR_ONIONSKIN_LEN,
                         cell_in->payload + NTOR_CREATE_MAGIC_LEN);
      else
        create_cell_init(cell_out, CELL_CREATE, ONION_HANDSHAKE_TYPE_TAP,
                         TAP_ONIONSKIN_CHALLENGE_LEN, cell_in->payload);
      break;
    case CELL_CREATE_FAST:
      create_cell_init(cell_out, CELL_CREATE_FAST, ONION_HANDSHAKE_TYPE_FAST, CREATE_FAST_LEN,
                       cell_in->payload);
      break;
    case CELL_CREATE2:
      if (parse_create2_payload(cell_out, cell_in->payload) < 0)
        return -1;
      break;
    default:
      return -1;
  }
  // A request received directly must be of a handshake we speak.
  return check_create_cell(cell_out, false);
}

int created_cell_parse(created_cell_t *cell_out, const cell_t *cell_in)
{
  memset(cell_out, 0, sizeof(*cell_out));
  switch (cell_in->command) {
    case CELL_CREATED:
      cell_out->handshake_len = TAP_ONIONSKIN_REPLY_LEN;
      break;
    case CELL_CREATED_FAST:
      cell_out->handshake_len = CREATED_FAST_LEN;
      break;
    case CELL_CREATED2: {
      const uint16_t len = get_uint16_be(cell_in->payload);
      if (len > CELL_PAYLOAD_SIZE - 2)
        return -1;
      cell_out->cell_type = CELL_CREATED2;
      cell_out->handshake_len = len;
      memcpy(cell_out->reply, cell_in->payload + 2, len);
      return check_created_cell(cell_out);
    }
    default:
      return -1;
  }
  cell_out->cell_type = cell_in->command;
  memcpy(cell_out->reply, cell_in->payload, cell_out->handshake_len);
  return check_created_cell(cell_out);
}

int extend_cell_parse(extend_cell_t *cell_out, uint8_t command, const uint8_t *payload,
                      size_t payload_len)
{
  zub_require(cell_out);
  zub_require(payload);
  if (payload_len > RELAY_PAYLOAD_SIZE)
    return -1;
  switch (command) {
    case RELAY_COMMAND_EXTEND: {
      extend1_cell_body_t *body = nullptr;
      if (extend1_cell_body_parse(&body, payload, payload_len) < 0 || !body) {
        extend1_cell_body_free(body);
        return -1;
      }
      extend_cell_from_extend1(cell_out, body);
      extend1_cell_body_free(body);
      break;
    }
    case RELAY_COMMAND_EXTEND2: {
      extend2_cell_body_t *body = nullptr;
      if (extend2_cell_body_parse(&body, payload, payload_len) < 0 || !body) {
        extend2_cell_body_free(body);
        return -1;
      }
      const int r = extend_cell_from_extend2(cell_out, body);
      extend2_cell_body_free(body);
      if (r < 0)
        return -1;
      break;
    }
    default:
      return -1;
  }
  return check_extend_cell(cell_out);
}

int extended_cell_parse(extended_cell_t *cell_out, uint8_t command, const uint8_t *payload,
                        size_t payload_len)
{
  zub_require(cell_out);
  zub_require(payload);
  memset(cell_out, 0, sizeof(*cell_out));
  if (payload_len > RELAY_PAYLOAD_SIZE)
    return -1;
  created_cell_t *created = &cell_out->created_cell;
  switch (command) {
    case RELAY_COMMAND_EXTENDED:
      if (payload_len != TAP_ONIONSKIN_REPLY_LEN)
        return -1;
      cell_out->cell_type = RELAY_COMMAND_EXTENDED;
      created->cell_type = CELL_CREATED;
      created->handshake_len = TAP_ONIONSKIN_REPLY_LEN;
      memcpy(created->reply, payload, TAP_ONIONSKIN_REPLY_LEN);
      break;
    case RELAY_COMMAND_EXTENDED2: {
      if (payload_len < 2)
        return -1;
      const uint16_t len = get_uint16_be(payload);
      // Written so that neither side can wrap.
      if (len > kMaxCreated2Len || size_t(len) + 2 > payload_len)
        return -1;
      cell_out->cell_type = RELAY_COMMAND_EXTENDED2;
      created->cell_type = CELL_CREATED2;
      created->handshake_len = len;
      memcpy(created->reply, payload + 2, len);
      break;
    }
    default:
      return -1;
  }
  return check_extended_cell(cell_out);
}

int create_cell_format(cell_t *cell_out, const create_cell_t *cell_in)
{
  return create_cell_format_impl(cell_out, cell_in, false);
}

int create_cell_format_relayed(cell_t *cell_out, const create_cell_t *cell_in)
{
  return create_cell_format_impl(cell_out, cell_in, true);
}

int created_cell_format(cell_t *cell_out, const created_cell_t *cell_in)
{
  if (check_created_cell(cell_in) < 0)
    return -1;
  memset(cell_out->payload, 0, sizeof(cell_out->payload));
  cell_out->command = cell_in->cell_type;
  switch (cell_in->cell_type) {
    case CELL_CREATED:
    case CELL_CREATED_FAST:
      zub_require(cell_in->handshake_len <= sizeof(cell_out->payload));
      memcpy(cell_out->payload, cell_in->reply, cell_in->handshake_len);
      return 0;
    case CELL_CREATED2:
      zub_require(cell_in->handshake_len <= sizeof(cell_out->payload) - 2);
      set_uint16_be(cell_out->payload, cell_in->handshake_len);
      memcpy(cell_out->payload + 2, cell_in->reply, cell_in->handshake_len);
      return 0;
    default:
      return -1;
  }
}

int extend_cell_format(uint8_t *command_out, uint16_t *len_out, uint8_t *payload_out,
                       const extend_cell_t *cell_in)
{
  if (check_extend_cell(cell_in) < 0)
    return -1;
  memset(payload_out, 0, RELAY_PAYLOAD_SIZE);
  const create_cell_t *create = &cell_in->create_cell;
  switch (cell_in->cell_type) {
    case RELAY_COMMAND_EXTEND: {
      *command_out = RELAY_COMMAND_EXTEND;
      *len_out = kExtend1Len;
      set_uint32_be(payload_out, zub_addr_to_ipv4h(&cell_in->orport_ipv4.addr));
      set_uint16_be(payload_out + 4, cell_in->orport_ipv4.port);
      uint8_t *skin = payload_out + 6;
      if (create->handshake_type == ONION_HANDSHAKE_TYPE_NTOR) {
        memcpy(skin, NTOR_CREATE_MAGIC, NTOR_CREATE_MAGIC_LEN);
        memcpy(skin + NTOR_CREATE_MAGIC_LEN, create->onionskin, NTOR_ONIONSKIN_LEN);
      } else {
        memcpy(skin, create->onionskin, TAP_ONIONSKIN_CHALLENGE_LEN);
      }
      memcpy(skin + TAP_ONIONSKIN_CHALLENGE_LEN, cell_in->node_id, DIGEST_LEN);
      return 0;
    }
    case RELAY_COMMAND_EXTEND2:
      *command_out = RELAY_COMMAND_EXTEND2;
      return format_extend2(len_out, payload_out, cell_in);
    default:
      return -1;
  }
}

int extended_cell_format(uint8_t *command_out, uint16_t *len_out, uint8_t *payload_out,
                         const extended_cell_t *cell_in)
{
  if (check_extended_cell(cell_in) < 0)
    return -1;
  memset(payload_out, 0, RELAY_PAYLOAD_SIZE);
  const created_cell_t *created = &cell_in->created_cell;
  switch (cell_in->cell_type) {
    case RELAY_COMMAND_EXTENDED:
      *command_out = RELAY_COMMAND_EXTENDED;
      *len_out = TAP_ONIONSKIN_REPLY_LEN;
      memcpy(payload_out, created->reply, TAP_ONIONSKIN_REPLY_LEN);
      return 0;
    case RELAY_COMMAND_EXTENDED2:
      if (created->handshake_len > kMaxCreated2Len)
        return -1;
      *command_out = RELAY_COMMAND_EXTENDED2;
      *len_out = uint16_t(2 + created->handshake_len);
      set_uint16_be(payload_out, created->handshake_len);
      memcpy(payload_out + 2, created->reply, created->handshake_len);
      return 0;
    default:
      return -1;
  }
}
