// The relay header's wire form, and the checked circuit conversions.
#include "core/or/relay.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/or/circuit.h"
#include "core/or/extend_info.h"

TEST(RelayHeader, PackAndUnpackUseNetworkOrder)
{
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
  or_circuit_t relay{};
  relay.base_.magic = OR_CIRCUIT_MAGIC;
  relay.base_.purpose = CIRCUIT_PURPOSE_OR;
  origin_circuit_t origin{};
  origin.base_.magic = ORIGIN_CIRCUIT_MAGIC;
  origin.base_.purpose = CIRCUIT_PURPOSE_OR_MAX_ + 1;
  EXPECT_EQ(TO_OR_CIRCUIT(&relay.base_), &relay);
  EXPECT_EQ(CONST_TO_ORIGIN_CIRCUIT(&origin.base_), &origin);
  EXPECT_FALSE(CIRCUIT_IS_ORIGIN(&relay.base_));
  EXPECT_TRUE(CIRCUIT_IS_ORIGIN(&origin.base_));
  EXPECT_DEATH((void)TO_ORIGIN_CIRCUIT(&relay.base_), "x->magic == ORIGIN_CIRCUIT_MAGIC");
  EXPECT_DEATH((void)CONST_TO_OR_CIRCUIT(&origin.base_), "x->magic == OR_CIRCUIT_MAGIC");
  EXPECT_DEATH((void)extend_info_supports_ntor(nullptr), "ei");
}
