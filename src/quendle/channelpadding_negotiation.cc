/*
 * Lists the body's fields once, in wire order, for the record macro to build the codec from.
 */
#include "quendle/channelpadding_negotiation.h"

static constexpr quendle::record_def channelpadding_negotiate_def{
    channelpadding_negotiate_new, channelpadding_negotiate_free_, [](auto &v, auto *r) {
      v.num_in(r->version, quendle::one_of<0>{});
      v.num_in(r->command, quendle::one_of<1, 2>{});
      v.num(r->ito_low_ms);
      v.num(r->ito_high_ms);
    }};

channelpadding_negotiate_t *channelpadding_negotiate_new(void)
{
  auto *obj = quendle::make<channelpadding_negotiate_t>();
  // A zeroed command would break the 1-or-2 rule above; with 2 a new record can be encoded
  // unchanged.
  obj->command = 2;
  return obj;
}

void channelpadding_negotiate_free_(channelpadding_negotiate_t *obj)
{
  if (obj)
    quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(channelpadding_negotiate)
