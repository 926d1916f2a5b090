// The circuit-creation and extension cell bodies: each kind parsed from and
// written to its exact bytes, the refusals, the Ed25519 identity choice of
// EXTEND2, and records that come back unchanged through the wire.
#include "core/crypto/onion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/options.h"
#include "core/crypto/onion_crypto.h"
#include "core/crypto/onion_fast.h"
#include "core/crypto/onion_ntor.h"
#include "core/crypto/onion_tap.h"
#include "lib/encoding/binascii.h"
#include "support/hooks.h"

namespace {

using bytes = std::vector<uint8_t>;

// Distinct filler, so a shifted copy shows.
bytes fill(size_t n, uint8_t seed)
{
  // The step of 7 shares no factor with 256, so no value repeats within 256 bytes: fill(4, 0x40)
  // is 40 47 4E 55. A copy off by one byte therefore differs in every place.
  bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = uint8_t(seed + i * 7);
  return b;
}
// High byte first whatever the host's order: be16(9001) is 23 29.
bytes be16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
bytes cat(std::initializer_list<bytes> parts)
{
  bytes out;
  for (const bytes &p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}
bytes text(const char *s) { return bytes(s, s + strlen(s)); }
bytes zeros(size_t n) { return bytes(n, 0); }
std::string hex(const uint8_t *p, size_t n)
{
  // The extra byte is room for the terminating NUL that base16_encode writes; resize drops it
  // again so that strings can be joined.
  std::string out(n * 2 + 1, '\0');
  base16_encode(out.data(), out.size(), p, n);
  out.resize(n * 2);
  return out;
}
std::string hex(const bytes &b) { return hex(b.data(), b.size()); }
// A body's bytes; never null, as the parsers require, even when empty.
const uint8_t *body_of(const bytes &b)
{
  static const uint8_t none = 0;
  return b.empty() ? &none : b.data();
}

const bytes kMagic = text(NTOR_CREATE_MAGIC);
const bytes kId = fill(DIGEST_LEN, 0x40);
const bytes kEd = fill(ED25519_PUBKEY_LEN, 0x90);

// The cell starts zeroed, so a payload shorter than the cell is padded with zeros, and one that is
// too long is cut at the payload's size.
cell_t make_cell(uint8_t command, const bytes &payload)
{
  cell_t cell{};
  cell.command = command;
  std::copy_n(payload.begin(), std::min(payload.size(), sizeof(cell.payload)), cell.payload);
  return cell;
}

// skin.size() becomes the handshake length as it stands. Nothing here checks it against the type,
// so tests can build records that the writers must refuse.
create_cell_t create(uint8_t cell_type, uint16_t htype, const bytes &skin)
{
  create_cell_t c;
  create_cell_init(&c, cell_type, htype, uint16_t(skin.size()), skin.data());
  return c;
}

// Zeroed first because describe prints the whole reply buffer, including what lies past
// handshake_len. The copy has no cap, so reply must fit c.reply.
created_cell_t created(uint8_t cell_type, const bytes &reply)
{
  created_cell_t c{};
  c.cell_type = cell_type;
  c.handshake_len = uint16_t(reply.size());
  std::copy(reply.begin(), reply.end(), c.reply);
  return c;
}

// Records are compared through text: a failed EXPECT_EQ shows the fields, and struct padding plays
// no part as it would in memcmp. The whole onionskin buffer is printed, not just handshake_len
// bytes, so leftover bytes past the handshake count as a difference.
std::string describe(const create_cell_t &c)
{
  return "create{" + std::to_string(c.cell_type) + "," + std::to_string(c.handshake_type) + "," +
         std::to_string(c.handshake_len) + "," + hex(c.onionskin, sizeof(c.onionskin)) + "}";
}
std::string describe(const created_cell_t &c)
{
  return "created{" + std::to_string(c.cell_type) + "," + std::to_string(c.handshake_len) + "," +
         hex(c.reply, sizeof(c.reply)) + "}";
}
std::string describe(const zub_addr_port_t &ap)
{
  char buf[ZUB_ADDR_BUF_LEN] = "unspec";
  if (zub_addr_family(&ap.addr) != AF_UNSPEC)
    zub_addr_to_str(buf, &ap.addr, sizeof(buf), 1);
  return std::string(buf) + ":" + std::to_string(ap.port);
}
// Covers both addresses, both identities and the nested create cell, so a parser that drops or
// misplaces one of them fails the comparison.
std::string describe(const extend_cell_t &c)
{
  return "extend{" + std::to_string(c.cell_type) + "," + describe(c.orport_ipv4) + "," +
         describe(c.orport_ipv6) + "," + hex(c.node_id, DIGEST_LEN) + "," +
         hex(c.ed_pubkey.pubkey, ED25519_PUBKEY_LEN) + "," + describe(c.create_cell) + "}";
}
std::string describe(const extended_cell_t &c)
{
  return "extended{" + std::to_string(c.cell_type) + "," + describe(c.created_cell) + "}";
}

zub_addr_port_t ipv4(const char *addr, uint16_t port)
{
  zub_addr_port_t ap{};
  EXPECT_EQ(AF_INET, zub_addr_parse(&ap.addr, addr));
  ap.port = port;
  return ap;
}
zub_addr_port_t ipv6(const char *addr, uint16_t port)
{
  zub_addr_port_t ap{};
  EXPECT_EQ(AF_INET6, zub_addr_parse(&ap.addr, addr));
  ap.port = port;
  return ap;
}
zub_addr_port_t unspec()
{
  zub_addr_port_t ap{};
  zub_addr_make_unspec(&ap.addr);
  return ap;
}

// The defaults describe the plain case: no Ed25519 identity and no IPv6 address. id must hold at
// least DIGEST_LEN bytes, and ed must be empty or a full key. Neither the identity's value nor the
// pairing of cell_type with req is checked, which the refusal tests depend on.
extend_cell_t extend(uint8_t cell_type, zub_addr_port_t v4, const bytes &id,
                     const create_cell_t &req, const bytes &ed = {},
                     zub_addr_port_t v6 = unspec())
{
  extend_cell_t c;
  // Without this the Ed25519 field would be indeterminate when ed is empty, and describe prints
  // that field.
  memset(&c, 0, sizeof(c));
  c.cell_type = cell_type;
  c.orport_ipv4 = v4;
  c.orport_ipv6 = v6;
  memcpy(c.node_id, id.data(), DIGEST_LEN);
  if (!ed.empty())
    memcpy(c.ed_pubkey.pubkey, ed.data(), ED25519_PUBKEY_LEN);
  c.create_cell = req;
  return c;
}

// cell_type and the reply's own type may disagree; RefusesBodiesThatDoNotHoldTheirReply builds
// such pairs on purpose.
extended_cell_t extended(uint8_t cell_type, const created_cell_t &reply)
{
  extended_cell_t c{};
  c.cell_type = cell_type;
  c.created_cell = reply;
  return c;
}

// EXTEND2 pieces on the wire.
bytes ls_ipv4(uint32_t addr, uint16_t port)
{
  return cat({{0, 6, uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr)},
              be16(port)});
}
// The length 18 is 16 address bytes plus 2 of port.
bytes ls_ipv6(const bytes &addr16, uint16_t port) { return cat({{1, 18}, addr16, be16(port)}); }
bytes ls_legacy(const bytes &id) { return cat({{2, 20}, id}); }
bytes ls_ed(const bytes &key) { return cat({{3, 32}, key}); }
// Handshake type, data length and data, each number in two bytes. 84 bytes of ntor give 00 02 00
// 54 and then the skin, 88 bytes in all.
bytes create2_part(uint16_t htype, const bytes &data)
{
  return cat({be16(htype), be16(uint16_t(data.size())), data});
}
bytes extend2_body(std::initializer_list<bytes> specs, const bytes &create2)
{
  // Braces make a vector of one byte holding the count; parentheses would make that many zero
  // bytes. The count comes from the list itself.
  bytes out{uint8_t(specs.size())};
  for (const bytes &s : specs)
    out.insert(out.end(), s.begin(), s.end());
  return cat({out, create2});
}

const bytes kNtorSkin = fill(NTOR_ONIONSKIN_LEN, 0x11);
const bytes kTapSkin = fill(TAP_ONIONSKIN_CHALLENGE_LEN, 0x22);
const bytes kFastKey = fill(CREATE_FAST_LEN, 0x33);
const bytes kLoopback6 = cat({zeros(15), {1}});

bool same(const create_cell_t &a, const create_cell_t &b)
{
  return describe(a) == describe(b);
}
bool same(const extend_cell_t &a, const extend_cell_t &b)
{
  return describe(a) == describe(b);
}

// ---- CREATE, CREATE_FAST, CREATE2

struct CreateCase {
  const char *name;
  uint8_t command;
  bytes payload;  // the rest of the 509 bytes is zero
  bool ok;
  // What parsing payload must give, and also what writing must turn back into the same payload, so
  // each row checks both directions.
  create_cell_t record;
};

// Shared by the byte-for-byte test and the round trip at the end. In the marker row the record
// holds the bare ntor skin: the marker is wire format, stripped on parsing and put back on
// writing.
std::vector<CreateCase> create_cases()
{
  return {
      {"tap", CELL_CREATE, kTapSkin, true, create(CELL_CREATE, ONION_HANDSHAKE_TYPE_TAP, kTapSkin)},
      {"ntor behind the marker", CELL_CREATE, cat({kMagic, kNtorSkin}), true,
       create(CELL_CREATE, ONION_HANDSHAKE_TYPE_NTOR, kNtorSkin)},
      {"fast", CELL_CREATE_FAST, kFastKey, true,
       create(CELL_CREATE_FAST, ONION_HANDSHAKE_TYPE_FAST, kFastKey)},
      {"create2 ntor", CELL_CREATE2, create2_part(ONION_HANDSHAKE_TYPE_NTOR, kNtorSkin), true,
       create(CELL_CREATE2, ONION_HANDSHAKE_TYPE_NTOR, kNtorSkin)},
      {"create2 tap", CELL_CREATE2, create2_part(ONION_HANDSHAKE_TYPE_TAP, kTapSkin), true,
       create(CELL_CREATE2, ONION_HANDSHAKE_TYPE_TAP, kTapSkin)},
  };
}

TEST(CreateCell, ParsesAndWritesEachKindByteForByte)
{
  for (const CreateCase &c : create_cases()) {
    SCOPED_TRACE(c.name);
    const cell_t in = make_cell(c.command, c.payload);
    create_cell_t parsed;
    ASSERT_EQ(0, create_cell_parse(&parsed, &in));
    EXPECT_EQ(describe(c.record), describe(parsed));

    cell_t out;
    // Filled with 0xEE so that bytes create_cell_format leaves unwritten show up against the zero
    // padding of in.
    memset(&out, 0xEE, sizeof(out));
    ASSERT_EQ(0, create_cell_format(&out, &c.record));
    EXPECT_EQ(c.command, out.command);
    EXPECT_EQ(hex(in.payload, CELL_PAYLOAD_SIZE), hex(out.payload, CELL_PAYLOAD_SIZE));
  }
}

TEST(CreateCell, RefusesMalformedRequests)
{
  // The oversized row claims 506 bytes: the 509-byte payload less 4 bytes of type and length
  // leaves 505, so it is one too many. The unknown type 0x0300 is refused here, although such a
  // request inside an EXTEND2 is passed on. The last two rows are cells that are not requests.
  struct {
    const char *name;
    uint8_t command;
    bytes payload;
  } cases[] = {
      {"create2 carrying create-fast", CELL_CREATE2,
       create2_part(ONION_HANDSHAKE_TYPE_FAST, kFastKey)},
      {"create2 longer than the cell", CELL_CREATE2, cat({be16(0x0300), be16(506)})},
      {"create2 of an unknown type", CELL_CREATE2, create2_part(0x0300, fill(40, 1))},
      {"create2 ntor one byte short", CELL_CREATE2,
       create2_part(ONION_HANDSHAKE_TYPE_NTOR, fill(NTOR_ONIONSKIN_LEN - 1, 1))},
      {"create2 ntor one byte long", CELL_CREATE2,
       create2_part(ONION_HANDSHAKE_TYPE_NTOR, fill(NTOR_ONIONSKIN_LEN + 1, 1))},
      {"create2 tap of the wrong length", CELL_CREATE2,
       create2_part(ONION_HANDSHAKE_TYPE_TAP, fill(100, 1))},
      {"a reply", CELL_CREATED, kTapSkin},
      {"a relay cell", CELL_RELAY, kTapSkin},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const cell_t in = make_cell(c.command, c.payload);
    create_cell_t parsed;
    EXPECT_EQ(-1, create_cell_parse(&parsed, &in));
  }
}

// A CREATE has no type or length field: without the marker at offset 0 the payload is read as TAP
// at its full 186 bytes. One zero byte in front of the marker is enough to cause that.
TEST(CreateCell, MarkerCountsOnlyAtTheStart)
{
  const cell_t in = make_cell(CELL_CREATE, cat({{0}, kMagic, kNtorSkin}));
  create_cell_t parsed;
  ASSERT_EQ(0, create_cell_parse(&parsed, &in));
  EXPECT_EQ(ONION_HANDSHAKE_TYPE_TAP, parsed.handshake_type);
  EXPECT_EQ(TAP_ONIONSKIN_CHALLENGE_LEN, parsed.handshake_len);
}

TEST(CreateCell, OnlyTheRelayedFormPassesUnknownTypesOn)
{
  const create_cell_t unknown = create(CELL_CREATE2, 0x0300, fill(40, 5));
  cell_t out;
  EXPECT_EQ(-1, create_cell_format(&out, &unknown));
  ASSERT_EQ(0, create_cell_format_relayed(&out, &unknown));
  EXPECT_EQ(CELL_CREATE2, out.command);
  EXPECT_EQ(hex(cat({create2_part(0x0300, fill(40, 5)), zeros(CELL_PAYLOAD_SIZE - 44)})),
            hex(out.payload, CELL_PAYLOAD_SIZE));

  // Relaying loosens the rule for unknown types and not for these: a known type must still fit its
  // cell and have its own length, and the cell must be a request, so both writers refuse.
  struct {
    const char *name;
    create_cell_t record;
  } refused[] = {
      {"create with create-fast type", create(CELL_CREATE, ONION_HANDSHAKE_TYPE_FAST, kFastKey)},
      {"create-fast with ntor type", create(CELL_CREATE_FAST, ONION_HANDSHAKE_TYPE_NTOR, kNtorSkin)},
      {"ntor of the wrong length", create(CELL_CREATE2, ONION_HANDSHAKE_TYPE_NTOR, kTapSkin)},
      {"fast of the wrong length", create(CELL_CREATE_FAST, ONION_HANDSHAKE_TYPE_FAST, kNtorSkin)},
      {"not a request", create(CELL_CREATED2, ONION_HANDSHAKE_TYPE_NTOR, kNtorSkin)},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(-1, create_cell_format(&out, &c.record));
    EXPECT_EQ(-1, create_cell_format_relayed(&out, &c.record));
  }
}

// ---- CREATED, CREATED_FAST, CREATED2

TEST(CreatedCell, ParsesAndWritesEachKindByteForByte)
{
  const bytes tap_reply = fill(TAP_ONIONSKIN_REPLY_LEN, 0x50);
  const bytes fast_reply = fill(CREATED_FAST_LEN, 0x60);
  const bytes ntor_reply = fill(NTOR_REPLY_LEN, 0x70);
  // 496 bytes, the most an EXTENDED2 body of 498 can carry behind its two-byte length.
  const bytes longest = fill(RELAY_PAYLOAD_SIZE - 2, 0x80);
  // CREATED and CREATED_FAST carry no length on the wire; CREATED2 puts two bytes of it in front,
  // and a length of 0 is accepted.
  struct {
    const char *name;
    uint8_t command;
    bytes payload;
    created_cell_t record;
  } cases[] = {
      {"created", CELL_CREATED, tap_reply, created(CELL_CREATED, tap_reply)},
      {"created-fast", CELL_CREATED_FAST, fast_reply, created(CELL_CREATED_FAST, fast_reply)},
      {"created2 ntor", CELL_CREATED2, cat({be16(NTOR_REPLY_LEN), ntor_reply}),
       created(CELL_CREATED2, ntor_reply)},
      {"created2 as long as an extended2 holds", CELL_CREATED2,
       cat({be16(uint16_t(longest.size())), longest}), created(CELL_CREATED2, longest)},
      {"created2 empty", CELL_CREATED2, be16(0), created(CELL_CREATED2, {})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const cell_t in = make_cell(c.command, c.payload);
    created_cell_t parsed;
    ASSERT_EQ(0, created_cell_parse(&parsed, &in));
    EXPECT_EQ(describe(c.record), describe(parsed));

    cell_t out;
    memset(&out, 0xEE, sizeof(out));
    ASSERT_EQ(0, created_cell_format(&out, &c.record));
    EXPECT_EQ(c.command, out.command);
    EXPECT_EQ(hex(in.payload, CELL_PAYLOAD_SIZE), hex(out.payload, CELL_PAYLOAD_SIZE));
  }
}

TEST(CreatedCell, RefusesRepliesThatDoNotFit)
{
  struct {
    const char *name;
    uint8_t command;
    bytes payload;
  } cases[] = {
      // Past the cell's own limit of 507, then past the 496 an EXTENDED2
      // could carry on.
      {"created2 longer than the cell", CELL_CREATED2, be16(508)},
      {"created2 of 500 bytes", CELL_CREATED2, be16(500)},
      {"created2 of 497 bytes", CELL_CREATED2, be16(497)},
      // Callers pass only the three replies; anything else is no reply.
      {"a request", CELL_CREATE, fill(TAP_ONIONSKIN_REPLY_LEN, 1)},
      {"a destroy", CELL_DESTROY, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const cell_t in = make_cell(c.command, c.payload);
    created_cell_t parsed;
    EXPECT_EQ(-1, created_cell_parse(&parsed, &in));
  }

  // The same limits on the writing side. A CREATED may be TAP's 148 bytes or, as the next test
  // shows, ntor's 64, but not 100.
  struct {
    const char *name;
    created_cell_t record;
  } refused[] = {
      {"created of 100 bytes", created(CELL_CREATED, fill(100, 1))},
      {"created-fast of 20 bytes", created(CELL_CREATED_FAST, fill(20, 1))},
      {"created2 of 497 bytes", created(CELL_CREATED2, fill(497, 1))},
      {"not a reply", created(CELL_CREATE2, fill(64, 1))},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    cell_t out;
    EXPECT_EQ(-1, created_cell_format(&out, &c.record));
  }
}

// An old CREATED has no length field, so the 64 bytes are followed by zeros to the cell's end. out
// is not initialised here, so those zeros must come from created_cell_format.
TEST(CreatedCell, AnNtorReplyInAnOldCreatedIsWrittenAtItsLength)
{
  const bytes ntor_reply = fill(NTOR_REPLY_LEN, 0x70);
  const created_cell_t record = created(CELL_CREATED, ntor_reply);
  cell_t out;
  ASSERT_EQ(0, created_cell_format(&out, &record));
  EXPECT_EQ(hex(cat({ntor_reply, zeros(CELL_PAYLOAD_SIZE - NTOR_REPLY_LEN)})),
            hex(out.payload, CELL_PAYLOAD_SIZE));
}

// ---- EXTEND, EXTEND2

// Sets ExtendByEd25519ID and the consensus parameter behind its automatic
// value for the life of the guard.
class Ed25519Choice {
 public:
  // restore_ is set up in the initialiser list, before the body replaces the hook, so that it sees
  // the hooks as they were. The option is saved before it is overwritten for the same reason.
  Ed25519Choice(int option, int32_t consensus) : restore_(onion_hooks())
  {
    saved_option_ = get_options_mutable()->ExtendByEd25519ID;
    get_options_mutable()->ExtendByEd25519ID = option;
    // Kept in a static because the lambda below captures nothing. A second live guard would
    // overwrite the first one's value, so use one at a time.
    consensus_ = consensus;
    onion_hooks()->networkstatus_get_param = [](const networkstatus_t *, const char *name,
                                                int32_t def, int32_t min, int32_t max) {
      EXPECT_STREQ("ExtendByEd25519ID", name);
      EXPECT_EQ(0, def);
      EXPECT_EQ(0, min);
      EXPECT_EQ(1, max);
      return consensus_;
    };
  }
  ~Ed25519Choice() { get_options_mutable()->ExtendByEd25519ID = saved_option_; }

 private:
  HookRestore<onion_hooks_t> restore_;
  int saved_option_;
  static inline int32_t consensus_ = 0;
};


struct ExtendCase {
  const char *name;
  uint8_t command;
  bytes body;
  extend_cell_t record;
};

std::vector<ExtendCase> extend_cases()
{
  const zub_addr_port_t kHop = ipv4("127.0.0.1", 9001);
  const create_cell_t ntor2 = create(CELL_CREATE2, ONION_HANDSHAKE_TYPE_NTOR, kNtorSkin);
  const bytes ntor_part = create2_part(ONION_HANDSHAKE_TYPE_NTOR, kNtorSkin);
  const bytes addr = ls_ipv4(0x7f000001, 9001);
  // An EXTEND body has fixed offsets: 4 bytes of address, 2 of port, 186 of onionskin, then the
  // identity at 192, 212 bytes in all. The ntor row fills 186 - 16 - 84 = 86 bytes with zeros so
  // that its identity lands there too. An EXTEND2 names its parts by specifiers instead and ends
  // with the request's type, length and data.
  return {
      {"extend tap", RELAY_COMMAND_EXTEND,
       cat({{127, 0, 0, 1}, be16(9001), kTapSkin, kId}),
       extend(RELAY_COMMAND_EXTEND, kHop, kId,
              create(CELL_CREATE, ONION_HANDSHAKE_TYPE_TAP, kTapSkin))},
      // An ntor request in an old-style EXTEND goes on as a CREATE2.
      {"extend ntor behind the marker", RELAY_COMMAND_EXTEND,
       cat({{127, 0, 0, 1}, be16(9001), kMagic, kNtorSkin, zeros(186 - 16 - 84), kId}),
       extend(RELAY_COMMAND_EXTEND, kHop, kId, ntor2)},
      {"extend2 with two specifiers", RELAY_COMMAND_EXTEND2,
       extend2_body({addr, ls_legacy(kId)}, ntor_part),
       extend(RELAY_COMMAND_EXTEND2, kHop, kId, ntor2)},
      {"extend2 with three specifiers", RELAY_COMMAND_EXTEND2,
       extend2_body({addr, ls_legacy(kId), ls_ed(kEd)}, ntor_part),
       extend(RELAY_COMMAND_EXTEND2, kHop, kId, ntor2, kEd)},
      {"extend2 carrying tap", RELAY_COMMAND_EXTEND2,
       extend2_body({addr, ls_legacy(kId)}, create2_part(ONION_HANDSHAKE_TYPE_TAP, kTapSkin)),
       extend(RELAY_COMMAND_EXTEND2, kHop, kId,
              create(CELL_CREATE2, ONION_HANDSHAKE_TYPE_TAP, kTapSkin))},
      // An unknown handshake may carry no data at all.
      {"extend2 with an empty request of an unknown type", RELAY_COMMAND_EXTEND2,
       extend2_body({addr, ls_legacy(kId)}, create2_part(0x0300, {})),
       extend(RELAY_COMMAND_EXTEND2, kHop, kId, create(CELL_CREATE2, 0x0300, {}))},
  };
}

TEST(ExtendCell, ParsesAndWritesEachKindByteForByte)
{
  // Option 1 makes the writer include the Ed25519 identity; without it the row with three
  // specifiers would be written with two. The guard must live through the loop.
  Ed25519Choice send_ed(1, 0);
  for (const ExtendCase &c : extend_cases()) {
    SCOPED_TRACE(c.name);
    extend_cell_t parsed;
    ASSERT_EQ(0, extend_cell_parse(&parsed, c.command, body_of(c.body), c.body.size()));
    EXPECT_EQ(describe(c.record), describe(parsed));

    uint8_t command = 0;
    uint16_t len = 0;
    uint8_t payload[RELAY_PAYLOAD_SIZE];
    memset(payload, 0xEE, sizeof(payload));
    ASSERT_EQ(0, extend_cell_format(&command, &len, payload, &c.record));
    EXPECT_EQ(c.command, command);
    // Stops the test on a wrong length, since the padding below is computed as RELAY_PAYLOAD_SIZE
    // - len and would wrap for a len above that.
    ASSERT_EQ(c.body.size(), len);
    EXPECT_EQ(hex(cat({c.body, zeros(RELAY_PAYLOAD_SIZE - len)})), hex(payload, sizeof(payload)));
  }
}

// The other tests build their expected bytes with ls_ipv4 and its neighbours; here the head is
// typed out as hex, so a mistake in those helpers cannot hide one in the writer.
TEST(ExtendCell, Extend2MatchesItsLayoutWrittenOut)
{
  const zub_addr_port_t kHop = ipv4("127.0.0.1", 9001);
  // Count, IPv4 127.0.0.1:9001, legacy identity, then HTYPE 2, HLEN 84.
  const std::string expected_head = "02" "0006" "7F000001" "2329" "0214" + hex(kId) + "0002" "0054";
  const extend_cell_t record = extend(RELAY_COMMAND_EXTEND2, kHop, kId,
                                      create(CELL_CREATE2, ONION_HANDSHAKE_TYPE_NTOR, kNtorSkin));
  uint8_t command = 0;
  uint16_t len = 0;
  uint8_t payload[RELAY_PAYLOAD_SIZE];
  ASSERT_EQ(0, extend_cell_format(&command, &len, payload, &record));
  EXPECT_EQ(expected_head + hex(kNtorSkin), hex(payload, len));
}

TEST(ExtendCell, SendsTheEd25519IdentityAsConfigured)
{
  const zub_addr_port_t kHop = ipv4("127.0.0.1", 9001);
  const extend_cell_t with_ed =
      extend(RELAY_COMMAND_EXTEND2, kHop, kId,
             create(CELL_CREATE2, ONION_HANDSHAKE_TYPE_NTOR, kNtorSkin), kEd);
  const extend_cell_t without_ed =
      extend(RELAY_COMMAND_EXTEND2, kHop, kId,
             create(CELL_CREATE2, ONION_HANDSHAKE_TYPE_NTOR, kNtorSkin));
  const bytes ntor_part = create2_part(ONION_HANDSHAKE_TYPE_NTOR, kNtorSkin);
  const bytes two = extend2_body({ls_ipv4(0x7f000001, 9001), ls_legacy(kId)}, ntor_part);
  const bytes three =
      extend2_body({ls_ipv4(0x7f000001, 9001), ls_legacy(kId), ls_ed(kEd)}, ntor_part);
  // An option of 0 or 1 wins over the consensus, so the first two rows pair it with the opposite
  // value; -1 defers to the consensus. In the last row both say yes, but the record has no Ed25519
  // identity to send, so two specifiers go out.
  struct {
    const char *name;
    int option;
    int32_t consensus;
    const extend_cell_t *record;
    const bytes *body;
  } cases[] = {
      {"option 0", 0, 1, &with_ed, &two},
      {"option 1", 1, 0, &with_ed, &three},
      {"auto, consensus 0", -1, 0, &with_ed, &two},
      {"auto, consensus 1", -1, 1, &with_ed, &three},
      {"option 1 without a known key", 1, 1, &without_ed, &two},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new guard for each row, undone at the end of the pass, so no setting carries over to the
    // next.
    Ed25519Choice choice(c.option, c.consensus);
    uint8_t command = 0;
    uint16_t len = 0;
    uint8_t payload[RELAY_PAYLOAD_SIZE];
    ASSERT_EQ(0, extend_cell_format(&command, &len, payload, c.record));
    EXPECT_EQ(hex(*c.body), hex(payload, len));
  }
}

TEST(ExtendCell, ReadsLinkSpecifiersAsTheyCome)
{
  const zub_addr_port_t kHop = ipv4("127.0.0.1", 9001);
  const bytes ntor_part = create2_part(ONION_HANDSHAKE_TYPE_NTOR, kNtorSkin);
  const create_cell_t ntor2 = create(CELL_CREATE2, ONION_HANDSHAKE_TYPE_NTOR, kNtorSkin);
  // Type 9, length 3, then three bytes of data. The parser has to use the length to step over it
  // and still find the IPv4 address behind it.
  const bytes unknown_spec = {9, 3, 1, 2, 3};
  // Order is free and the first address of each family counts: the IPv6 row has its IPv4 address
  // last and keeps ::1 at port 443 over the second one. Bytes after the request are ignored while
  // the body stays within a relay payload.
  struct {
    const char *name;
    bytes body;
    extend_cell_t record;
  } cases[] = {
      {"the first of two IPv4 addresses",
       extend2_body({ls_ipv4(0x7f000001, 9001), ls_ipv4(0x7f000002, 9002), ls_legacy(kId)},
                    ntor_part),
       extend(RELAY_COMMAND_EXTEND2, kHop, kId, ntor2)},
      {"an IPv6 address beside IPv4, first of two",
       extend2_body({ls_ipv6(kLoopback6, 443), ls_legacy(kId), ls_ipv6(fill(16, 1), 80),
                     ls_ipv4(0x7f000001, 9001)},
                    ntor_part),
       extend(RELAY_COMMAND_EXTEND2, kHop, kId, ntor2, {}, ipv6("::1", 443))},
      {"an unknown specifier passed over",
       extend2_body({unknown_spec, ls_ipv4(0x7f000001, 9001), ls_legacy(kId)}, ntor_part),
       extend(RELAY_COMMAND_EXTEND2, kHop, kId, ntor2)},
      // Unknown handshakes are the next hop's business.
      {"an unknown handshake passed on",
       extend2_body({ls_ipv4(0x7f000001, 9001), ls_legacy(kId)},
                    create2_part(0x0300, fill(33, 9))),
       extend(RELAY_COMMAND_EXTEND2, kHop, kId, create(CELL_CREATE2, 0x0300, fill(33, 9)))},
      {"trailing bytes after the request",
       cat({extend2_body({ls_ipv4(0x7f000001, 9001), ls_legacy(kId)}, ntor_part), fill(10, 3)}),
       extend(RELAY_COMMAND_EXTEND2, kHop, kId, ntor2)},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    extend_cell_t parsed;
    ASSERT_EQ(0, extend_cell_parse(&parsed, RELAY_COMMAND_EXTEND2, c.body.data(), c.body.size()));
    EXPECT_EQ(describe(c.record), describe(parsed));
  }
}

TEST(ExtendCell, RefusesWhatCannotBePassedOn)
{
  const zub_addr_port_t kHop = ipv4("127.0.0.1", 9001);
  const bytes ntor_part = create2_part(ONION_HANDSHAKE_TYPE_NTOR, kNtorSkin);
  const bytes addr = ls_ipv4(0x7f000001, 9001);
  // A valid body of 212 bytes, from which the rows make one that is a byte short and one under the
  // wrong command, so the change itself is what gets refused.
  const bytes extend1 = cat({{127, 0, 0, 1}, be16(9001), kTapSkin, kId});
  // An EXTEND2 needs an IPv4 address and exactly one non-zero legacy identity, with at most one
  // Ed25519 identity. The row that runs past the body claims 84 bytes with 20 present. The
  // oversized row is a valid body with 498 zeros behind it: trailing bytes are allowed, but the
  // whole is then longer than a relay payload.
  struct {
    const char *name;
    uint8_t command;
    bytes body;
  } cases[] = {
      {"extend one byte short", RELAY_COMMAND_EXTEND, bytes(extend1.begin(), extend1.end() - 1)},
      {"extend without an identity", RELAY_COMMAND_EXTEND,
       cat({{127, 0, 0, 1}, be16(9001), kTapSkin, zeros(DIGEST_LEN)})},
      {"extend2 without specifiers", RELAY_COMMAND_EXTEND2, extend2_body({}, ntor_part)},
      {"extend2 without an IPv4 address", RELAY_COMMAND_EXTEND2,
       extend2_body({ls_ipv6(kLoopback6, 443), ls_legacy(kId)}, ntor_part)},
      {"extend2 without a legacy identity", RELAY_COMMAND_EXTEND2,
       extend2_body({addr, ls_ed(kEd)}, ntor_part)},
      {"extend2 with two legacy identities", RELAY_COMMAND_EXTEND2,
       extend2_body({addr, ls_legacy(kId), ls_legacy(fill(20, 1))}, ntor_part)},
      {"extend2 with two Ed25519 identities", RELAY_COMMAND_EXTEND2,
       extend2_body({addr, ls_legacy(kId), ls_ed(kEd), ls_ed(kEd)}, ntor_part)},
      {"extend2 with a zero legacy identity", RELAY_COMMAND_EXTEND2,
       extend2_body({addr, ls_legacy(zeros(DIGEST_LEN))}, ntor_part)},
      {"extend2 carrying create-fast", RELAY_COMMAND_EXTEND2,
       extend2_body({addr, ls_legacy(kId)}, create2_part(ONION_HANDSHAKE_TYPE_FAST, kFastKey))},
      {"extend2 ntor of the wrong length", RELAY_COMMAND_EXTEND2,
       extend2_body({addr, ls_legacy(kId)},
                    create2_part(ONION_HANDSHAKE_TYPE_NTOR, fill(NTOR_ONIONSKIN_LEN - 1, 1)))},
      {"extend2 whose request runs past the body", RELAY_COMMAND_EXTEND2,
       extend2_body({addr, ls_legacy(kId)}, cat({be16(2), be16(84), fill(20, 1)}))},
      {"extend2 over a relay body", RELAY_COMMAND_EXTEND2,
       cat({extend2_body({addr, ls_legacy(kId)}, ntor_part), zeros(RELAY_PAYLOAD_SIZE)})},
      {"a reply command", RELAY_COMMAND_EXTENDED, extend1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    extend_cell_t parsed;
    EXPECT_EQ(-1, extend_cell_parse(&parsed, c.command, body_of(c.body), c.body.size()));
  }

  const create_cell_t ntor2 = create(CELL_CREATE2, ONION_HANDSHAKE_TYPE_NTOR, kNtorSkin);
  // The inner cell must suit the outer one: EXTEND2 refuses a CREATE, and EXTEND refuses a
  // CREATE_FAST, though it accepts ntor as a CREATE2, as extend_cases shows. The create-fast
  // handshake type is refused inside a CREATE2 too.
  struct {
    const char *name;
    extend_cell_t record;
  } refused[] = {
      {"zero identity", extend(RELAY_COMMAND_EXTEND2, kHop, zeros(DIGEST_LEN), ntor2)},
      {"no IPv4 address", extend(RELAY_COMMAND_EXTEND2, unspec(), kId, ntor2)},
      {"create inside extend2",
       extend(RELAY_COMMAND_EXTEND2, kHop, kId,
              create(CELL_CREATE, ONION_HANDSHAKE_TYPE_TAP, kTapSkin))},
      {"create-fast inside extend",
       extend(RELAY_COMMAND_EXTEND, kHop, kId,
              create(CELL_CREATE_FAST, ONION_HANDSHAKE_TYPE_FAST, kFastKey))},
      {"create2 of create-fast type",
       extend(RELAY_COMMAND_EXTEND2, kHop, kId,
              create(CELL_CREATE2, ONION_HANDSHAKE_TYPE_FAST, kFastKey))},
      {"not an extension", extend(RELAY_COMMAND_EXTENDED2, kHop, kId, ntor2)},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    uint8_t command = 0;
    uint16_t len = 0;
    uint8_t payload[RELAY_PAYLOAD_SIZE];
    EXPECT_EQ(-1, extend_cell_format(&command, &len, payload, &c.record));
  }
}

TEST(ExtendCell, WrittenRecordsParseBackToThemselves)
{
  // What the format never writes (IPv6, an unsent Ed25519 identity) is
  // left out of these records.
  Ed25519Choice send_ed(1, 0);
  for (const ExtendCase &c : extend_cases()) {
    SCOPED_TRACE(c.name);
    uint8_t command = 0;
    uint16_t len = 0;
    uint8_t payload[RELAY_PAYLOAD_SIZE];
    ASSERT_EQ(0, extend_cell_format(&command, &len, payload, &c.record));
    extend_cell_t back;
    // Parses the command and length the writer returned, not those of the row, so a wrong value in
    // either shows.
    ASSERT_EQ(0, extend_cell_parse(&back, command, payload, len));
    EXPECT_TRUE(same(c.record, back)) << describe(back);
  }
}

// ---- EXTENDED, EXTENDED2

TEST(ExtendedCell, ParsesAndWritesEachKindByteForByte)
{
  const bytes tap_reply = fill(TAP_ONIONSKIN_REPLY_LEN, 0x50);
  const bytes ntor_reply = fill(NTOR_REPLY_LEN, 0x70);
  const bytes longest = fill(RELAY_PAYLOAD_SIZE - 2, 0x80);
  // EXTENDED holds a bare TAP reply. EXTENDED2 puts two bytes of length before its reply; 2 + 496
  // fills the 498 bytes of a relay body exactly.
  struct {
    const char *name;
    uint8_t command;
    bytes body;
    extended_cell_t record;
  } cases[] = {
      {"extended", RELAY_COMMAND_EXTENDED, tap_reply,
       extended(RELAY_COMMAND_EXTENDED, created(CELL_CREATED, tap_reply))},
      {"extended2 ntor", RELAY_COMMAND_EXTENDED2, cat({be16(NTOR_REPLY_LEN), ntor_reply}),
       extended(RELAY_COMMAND_EXTENDED2, created(CELL_CREATED2, ntor_reply))},
      {"extended2 filling the body", RELAY_COMMAND_EXTENDED2,
       cat({be16(uint16_t(longest.size())), longest}),
       extended(RELAY_COMMAND_EXTENDED2, created(CELL_CREATED2, longest))},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    extended_cell_t parsed;
    ASSERT_EQ(0, extended_cell_parse(&parsed, c.command, body_of(c.body), c.body.size()));
    EXPECT_EQ(describe(c.record), describe(parsed));

    uint8_t command = 0;
    uint16_t len = 0;
    uint8_t payload[RELAY_PAYLOAD_SIZE];
    memset(payload, 0xEE, sizeof(payload));
    ASSERT_EQ(0, extended_cell_format(&command, &len, payload, &c.record));
    EXPECT_EQ(c.command, command);
    ASSERT_EQ(c.body.size(), len);
    EXPECT_EQ(hex(cat({c.body, zeros(RELAY_PAYLOAD_SIZE - len)})), hex(payload, sizeof(payload)));

    extended_cell_t back;
    ASSERT_EQ(0, extended_cell_parse(&back, command, payload, len));
    EXPECT_EQ(describe(c.record), describe(back));
  }

  // Bytes after the reply are not part of it.
  const bytes padded = cat({be16(NTOR_REPLY_LEN), ntor_reply, fill(30, 1)});
  extended_cell_t parsed;
  ASSERT_EQ(0, extended_cell_parse(&parsed, RELAY_COMMAND_EXTENDED2, padded.data(), padded.size()));
  EXPECT_EQ(describe(created(CELL_CREATED2, ntor_reply)), describe(parsed.created_cell));
}

TEST(ExtendedCell, RefusesBodiesThatDoNotHoldTheirReply)
{
  // An EXTENDED has no length field, so its body must be exactly 148 bytes. For the 65535 row, 2 +
  // 65535 in 16 bits would come out as 1 and pass as shorter than the body. The 497 row has 498
  // bytes present but needs 499. The oversized row has a fitting 64-byte reply and is refused for
  // its 499 bytes in total.
  struct {
    const char *name;
    uint8_t command;
    bytes body;
  } cases[] = {
      {"extended of 147 bytes", RELAY_COMMAND_EXTENDED, fill(147, 1)},
      {"extended of 149 bytes", RELAY_COMMAND_EXTENDED, fill(149, 1)},
      {"extended2 of no bytes", RELAY_COMMAND_EXTENDED2, {}},
      {"extended2 of one byte", RELAY_COMMAND_EXTENDED2, {0}},
      {"extended2 one byte short", RELAY_COMMAND_EXTENDED2, cat({be16(65), fill(64, 1)})},
      // A length near the top must not wrap the comparison.
      {"extended2 claiming 65535 bytes", RELAY_COMMAND_EXTENDED2, cat({be16(0xFFFF), fill(64, 1)})},
      {"extended2 claiming 497 bytes", RELAY_COMMAND_EXTENDED2, cat({be16(497), fill(496, 1)})},
      {"extended2 over a relay body", RELAY_COMMAND_EXTENDED2,
       cat({be16(64), fill(RELAY_PAYLOAD_SIZE - 1, 1)})},
      {"an extension command", RELAY_COMMAND_EXTEND2, cat({be16(64), fill(64, 1)})},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    extended_cell_t parsed;
    EXPECT_EQ(-1, extended_cell_parse(&parsed, c.command, body_of(c.body), c.body.size()));
  }

  // EXTENDED goes with CREATED and EXTENDED2 with CREATED2; the other pairs here are refused even
  // with a reply of proper length. The last row needs 2 + 497 = 499 bytes, one over a relay body.
  struct {
    const char *name;
    extended_cell_t record;
  } refused[] = {
      {"extended carrying created2",
       extended(RELAY_COMMAND_EXTENDED, created(CELL_CREATED2, fill(64, 1)))},
      {"extended2 carrying created",
       extended(RELAY_COMMAND_EXTENDED2, created(CELL_CREATED, fill(148, 1)))},
      {"extended2 carrying created-fast",
       extended(RELAY_COMMAND_EXTENDED2, created(CELL_CREATED_FAST, fill(40, 1)))},
      {"extended2 of 497 bytes",
       extended(RELAY_COMMAND_EXTENDED2, created(CELL_CREATED2, fill(497, 1)))},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    uint8_t command = 0;
    uint16_t len = 0;
    uint8_t payload[RELAY_PAYLOAD_SIZE];
    EXPECT_EQ(-1, extended_cell_format(&command, &len, payload, &c.record));
  }
}

TEST(CreateCell, WrittenRecordsParseBackToThemselves)
{
  for (const CreateCase &c : create_cases()) {
    SCOPED_TRACE(c.name);
    cell_t out;
    ASSERT_EQ(0, create_cell_format(&out, &c.record));
    create_cell_t back;
    // Reads the cell just written, with no make_cell in between, so the command and the zero
    // padding come from the writer.
    ASSERT_EQ(0, create_cell_parse(&back, &out));
    EXPECT_TRUE(same(c.record, back)) << describe(back);
  }
}

}  // namespace
