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
  obj->command = 2;
  return obj;
}

void channelpadding_negotiate_free_(channelpadding_negotiate_t *obj)
{
  if (obj)
    quendle::destroy(obj);
}

const char *channelpadding_negotiate_check(const channelpadding_negotiate_t *obj)
{
  return quendle::check(channelpadding_negotiate_def, obj);
}

ssize_t channelpadding_negotiate_encoded_len(const channelpadding_negotiate_t *obj)
{
  return quendle::encoded_len(channelpadding_negotiate_def, obj);
}

int channelpadding_negotiate_clear_errors(channelpadding_negotiate_t *obj)
{
  return quendle::clear_errors(obj);
}

ssize_t channelpadding_negotiate_encode(uint8_t *output, size_t avail,
                                        const channelpadding_negotiate_t *obj)
{
  return quendle::encode(channelpadding_negotiate_def, output, avail, obj);
}

ssize_t channelpadding_negotiate_parse(channelpadding_negotiate_t **output, const uint8_t *input,
                                       size_t len_in)
{
  return quendle::parse(channelpadding_negotiate_def, output, input, len_in);
}
