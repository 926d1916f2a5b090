// The relay header's wire form, and the checked circuit conversions.
#include "core/or/relay.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/or/circuit.h"
#include "core/or/extend_info.h"

TEST(RelayHeader, PackAndUnpackUseNetworkOrder)
{
  // Neighbouring bytes differ within each multi-byte field, so a swapped order shows. The last two
  // are the length, 0x01f2 = 498, a full body.
  const uint8_t wire[RELAY_HEADER_SIZE] = {0x02, 0x12, 0x34, 0xab, 0xcd, 1, 2, 3, 4, 0x01, 0xf2};
  relay_header_t rh;
  relay_header_unpack(&rh, wire);
  EXPECT_EQ(rh.command, 0x02);
  EXPECT_EQ(rh.recognized, 0x1234);
  EXPECT_EQ(rh.stream_id, 0xabcd);
  EXPECT_EQ(memcmp(rh.integrity, "\x01\x02\x03\x04", 4), 0);
  EXPECT_EQ(rh.length, 0x01f2);
  uint8_t back[RELAY_HEADER_SIZE];
  relay_header_pack(back, &rh);
  EXPECT_EQ(memcmp(back, wire, sizeof(wire)), 0);
}

TEST(CircuitDeath, ConversionsCheckTheKind)
{
  // Built by hand with just the two fields the conversions and the kind check are tested on;
  // everything else is zero.
  or_circuit_t relay{};
  relay.base_.magic = OR_CIRCUIT_MAGIC;
  relay.base_.purpose = CIRCUIT_PURPOSE_OR;
  origin_circuit_t origin{};
  origin.base_.magic = ORIGIN_CIRCUIT_MAGIC;
  // The first purpose above the relay range, which is where origin circuits begin.
  origin.base_.purpose = CIRCUIT_PURPOSE_OR_MAX_ + 1;
  EXPECT_EQ(TO_OR_CIRCUIT(&relay.base_), &relay);
  EXPECT_EQ(CONST_TO_ORIGIN_CIRCUIT(&origin.base_), &origin);
  EXPECT_FALSE(CIRCUIT_IS_ORIGIN(&relay.base_));
  EXPECT_TRUE(CIRCUIT_IS_ORIGIN(&origin.base_));
  // The failing conversion runs in a child process, so the test itself goes on. The pattern is
  // matched against the text of the failed check.
  EXPECT_DEATH((void)TO_ORIGIN_CIRCUIT(&relay.base_), "x->magic == ORIGIN_CIRCUIT_MAGIC");
  EXPECT_DEATH((void)CONST_TO_OR_CIRCUIT(&origin.base_), "x->magic == OR_CIRCUIT_MAGIC");
  EXPECT_DEATH((void)extend_info_supports_ntor(nullptr), "ei");
}

// ---- Relay commands and cells in wire form

TEST(RelayCommands, NamesForLogLines)
{
  const std::pair<uint8_t, const char *> names[] = {
      {1, "BEGIN"},          {2, "DATA"},
      {3, "END"},            {4, "CONNECTED"},
      {5, "SENDME"},         {6, "EXTEND"},
      {7, "EXTENDED"},       {8, "TRUNCATE"},
      {9, "TRUNCATED"},      {10, "DROP"},
      {11, "RESOLVE"},       {12, "RESOLVED"},
      {13, "BEGIN_DIR"},     {14, "EXTEND2"},
      {15, "EXTENDED2"},     {32, "ESTABLISH_INTRO"},
      {33, "ESTABLISH_RENDEZVOUS"}, {34, "INTRODUCE1"},
      {35, "INTRODUCE2"},    {36, "RENDEZVOUS1"},
      {37, "RENDEZVOUS2"},   {38, "INTRO_ESTABLISHED"},
      {39, "RENDEZVOUS_ESTABLISHED"}, {40, "INTRODUCE_ACK"},
      {0, "Unrecognized relay command 0"}, {16, "Unrecognized relay command 16"},
      {255, "Unrecognized relay command 255"},
  };
  for (const auto &[command, name] : names)
    EXPECT_STREQ(relay_command_to_string(command), name);
  // A 509-byte cell payload less the 11-byte relay header.
  EXPECT_EQ(RELAY_PAYLOAD_SIZE, 498);
}

TEST(CellWireForms, CircuitIdsAndDestroyCells)
{
  packed_cell_t *cell = packed_cell_new();
  const uint8_t head[] = {0x00, 0x00, 0x01, 0x02};
  memcpy(cell->body, head, sizeof(head));
  EXPECT_EQ(packed_cell_get_circid(cell, 1), 258u);
  // Moves 01 02 to the front: a narrow ID is read from the first two bytes, a wide one from four,
  // and both give 1 * 256 + 2 = 258.
  memcpy(cell->body, head + 2, 2);
  EXPECT_EQ(packed_cell_get_circid(cell, 0), 258u);
  packed_cell_free(cell);

  for (int wide : {1, 0}) {
    destroy_cell_queue_t q;
    destroy_cell_queue_init(&q);
    destroy_cell_queue_append(&q, 5, 3);
    packed_cell_t *d = destroy_cell_to_packed_cell(destroy_cell_queue_pop(&q), wide);
    // Zeroed at the largest cell size for both widths. A narrow cell's header is two bytes
    // shorter, so the comparison also requires the unused bytes at the end of the buffer to be
    // zero.
    uint8_t expect[CELL_MAX_NETWORK_SIZE] = {};
    const uint8_t wide_head[] = {0, 0, 0, 5, CELL_DESTROY, 3};
    const uint8_t narrow_head[] = {0, 5, CELL_DESTROY, 3};
    if (wide)
      memcpy(expect, wide_head, sizeof(wide_head));
    else
      memcpy(expect, narrow_head, sizeof(narrow_head));
    EXPECT_EQ(memcmp(d->body, expect, sizeof(expect)), 0) << wide;
    // Conversion leaves the queueing time unset.
    EXPECT_EQ(d->inserted_timestamp, 0u);
    packed_cell_free(d);
  }
}
