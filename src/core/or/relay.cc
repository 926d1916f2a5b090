#include "core/or/relay.h"

#include <cstring>

namespace {
uint16_t get_be16(const uint8_t *p)
{
  return uint16_t((p[0] << 8) | p[1]);
}
void set_be16(uint8_t *p, uint16_t v)
{
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
} // namespace

void relay_header_unpack(relay_header_t *dest, const uint8_t *src)
{
  dest->command = src[0];
  dest->recognized = get_be16(src + 1);
  dest->stream_id = get_be16(src + 3);
  memcpy(dest->integrity, src + 5, 4);
  dest->length = get_be16(src + 9);
}

void relay_header_pack(uint8_t *dest, const relay_header_t *src)
{
  dest[0] = src->command;
  set_be16(dest + 1, src->recognized);
  set_be16(dest + 3, src->stream_id);
  memcpy(dest + 5, src->integrity, 4);
  set_be16(dest + 9, src->length);
}

// Cell queues have no limit to re-read until they are built.
void relay_consensus_has_changed(const networkstatus_t *) {}
