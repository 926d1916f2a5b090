// PADDING_NEGOTIATE bodies, as received from a link peer.
#include "quendle/channelpadding_negotiation.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  round_trip(data, size, channelpadding_negotiate_parse, channelpadding_negotiate_encode,
             channelpadding_negotiate_encoded_len, channelpadding_negotiate_free_);
  return 0;
}
