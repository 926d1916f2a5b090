// Link cells in wire form: packing, unpacking and variable-cell headers.
#include "core/or/cell.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Payload byte i is i * 13 + command, cut to eight bits. Because 13 is odd, the pattern repeats
// only after 256 bytes, so a payload copied a few bytes out of place fails the memcmp checks.
cell_t numbered_cell(circid_t id, uint8_t command)
{
  cell_t cell;
  cell.circ_id = id;
  cell.command = command;
  for (size_t i = 0; i < CELL_PAYLOAD_SIZE; ++i)
    cell.payload[i] = uint8_t(i * 13 + command);
  return cell;
}

}  // namespace

TEST(Cell, PackedBytesForWideAndNarrowIds)
{
  const cell_t cell = numbered_cell(0x12345678, CELL_RELAY);
  packed_cell_t packed;
  // The 0xee fill makes bytes that cell_pack leaves alone visible. It also overwrites the queue
  // fields, so those get their known values afterwards.
  memset(&packed, 0xee, sizeof(packed));
  packed.next = nullptr;
  packed.inserted_timestamp = 77;

  cell_pack(&packed, &cell, 1);
  const uint8_t wide_head[] = {0x12, 0x34, 0x56, 0x78, CELL_RELAY};
  EXPECT_EQ(memcmp(packed.body, wide_head, sizeof(wide_head)), 0);
  EXPECT_EQ(memcmp(packed.body + 5, cell.payload, CELL_PAYLOAD_SIZE), 0);
  EXPECT_EQ(get_cell_network_size(1), 514u);

  // A narrow cell is two bytes shorter (2 + 1 + 509 = 512), so bytes 512 and 513 would otherwise
  // still hold the end of the wide cell. Refilling them shows that cell_pack itself zeroes the
  // tail.
  memset(packed.body, 0xee, sizeof(packed.body));
  cell_pack(&packed, &cell, 0);
  // A two-byte ID field takes the low half of 0x12345678, high byte first.
  const uint8_t narrow_head[] = {0x56, 0x78, CELL_RELAY};
  EXPECT_EQ(memcmp(packed.body, narrow_head, sizeof(narrow_head)), 0);
  EXPECT_EQ(memcmp(packed.body + 3, cell.payload, CELL_PAYLOAD_SIZE), 0);
  EXPECT_EQ(packed.body[512], 0);
  EXPECT_EQ(packed.body[513], 0);
  EXPECT_EQ(get_cell_network_size(0), 512u);
  // The queue's own fields are the queue's business.
  EXPECT_EQ(packed.next, nullptr);
  EXPECT_EQ(packed.inserted_timestamp, 77u);
}

TEST(Cell, VersionsHeaderBothWidths)
{
  var_cell_t *cell = var_cell_new(6);
  cell->command = CELL_VERSIONS;
  uint8_t hdr[VAR_CELL_MAX_HEADER_SIZE];
  ASSERT_EQ(var_cell_pack_header(cell, hdr, 0), 5);
  // The header is the circuit ID, one command byte and a big-endian two-byte payload length, here
  // 6. The ID is zero because the test never sets it.
  const uint8_t narrow[] = {0x00, 0x00, 0x07, 0x00, 0x06};
  EXPECT_EQ(memcmp(hdr, narrow, sizeof(narrow)), 0);
  ASSERT_EQ(var_cell_pack_header(cell, hdr, 1), 7);
  const uint8_t wide[] = {0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x06};
  EXPECT_EQ(memcmp(hdr, wide, sizeof(wide)), 0);

  var_cell_free(cell);
  cell = var_cell_new(0x1234);
  cell->circ_id = 0x01020304;
  cell->command = CELL_CERTS;
  ASSERT_EQ(var_cell_pack_header(cell, hdr, 1), 7);
  const uint8_t certs[] = {0x01, 0x02, 0x03, 0x04, CELL_CERTS, 0x12, 0x34};
  EXPECT_EQ(memcmp(hdr, certs, sizeof(certs)), 0);
  ASSERT_EQ(var_cell_pack_header(cell, hdr, 0), 5);
  // The narrow header equals the wide one without its first two bytes: 0x01020304 shrinks to 03
  // 04, and command and length follow unchanged.
  EXPECT_EQ(memcmp(hdr, certs + 2, 5), 0);
  var_cell_free(cell);
  EXPECT_EQ(cell, nullptr);
  var_cell_free_(nullptr);
}

// Every command byte survives the round trip on both widths; a narrow link
// keeps only the low 16 bits of the ID.
TEST(Cell, PackThenUnpackKeepsEveryCommand)
{
  // Commands used with variable-length cells and the value 255 are included too, since the
  // fixed-size packer has to carry the command byte without interpreting it.
  const std::vector<uint8_t> commands = {
      CELL_PADDING, CELL_CREATE, CELL_CREATED, CELL_RELAY, CELL_DESTROY, CELL_CREATE_FAST,
      CELL_CREATED_FAST, CELL_VERSIONS, CELL_NETINFO, CELL_RELAY_EARLY, CELL_CREATE2,
      CELL_CREATED2, CELL_PADDING_NEGOTIATE, CELL_VPADDING, CELL_CERTS, CELL_AUTH_CHALLENGE,
      CELL_AUTHENTICATE, CELL_AUTHORIZE, 255};
  for (uint8_t command : commands) {
    for (int wide : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "command " << int(command) << " wide " << wide);
      const cell_t in = numbered_cell(0x8001fffe, command);
      packed_cell_t packed;
      cell_pack(&packed, &in, wide);
      cell_t out;
      memset(&out, 0, sizeof(out));
      cell_unpack(&out, packed.body, wide);
      EXPECT_EQ(out.command, command);
      EXPECT_EQ(out.circ_id, wide ? 0x8001fffeu : 0xfffeu);
      EXPECT_EQ(memcmp(out.payload, in.payload, CELL_PAYLOAD_SIZE), 0);
    }
  }
}

TEST(Cell, KnownLinkProtocols)
{
  // The range runs past both ends, so -1, 0, 6 and 7 must be refused while 1 to 5 are accepted.
  for (int v = -1; v <= 7; ++v)
    EXPECT_EQ(is_or_protocol_version_known(v), v >= 1 && v <= 5) << v;
  ASSERT_EQ(n_or_protocol_versions, 5);
  for (int i = 0; i < n_or_protocol_versions; ++i)
    EXPECT_EQ(or_protocol_versions[i], i + 1);
}

TEST(Cell, VarCellNewAndCopy)
{
  var_cell_t *empty = var_cell_new(0);
  EXPECT_EQ(empty->payload_len, 0);
  EXPECT_EQ(empty->command, 0);
  EXPECT_EQ(empty->circ_id, 0u);
  empty->command = CELL_AUTHORIZE;
  // The copy is an allocation of its own even when there is no payload, so both cells have to be
  // freed.
  var_cell_t *copy = var_cell_copy(empty);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, empty);
  EXPECT_EQ(copy->command, CELL_AUTHORIZE);
  EXPECT_EQ(copy->payload_len, 0);
  EXPECT_EQ(var_cell_copy(nullptr), nullptr);
  var_cell_free(copy);
  var_cell_free(empty);
}
