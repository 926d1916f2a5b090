#include "quendle/pwbox.h"

static constexpr quendle::record_def pwbox_encoded_def{
    pwbox_encoded_new, pwbox_encoded_free_, [](auto &v, auto *r) {
      v.num_in(r->fixedbytes0, quendle::one_of<PWBOX_ENCODED_FIXEDBYTES0>{});
      v.num_in(r->fixedbytes1, quendle::one_of<PWBOX_ENCODED_FIXEDBYTES1>{});
      v.counted(r->header_len, r->skey_header, "Length mismatch for skey_header");
      v.fixed(r->iv);
      v.rest_before(r->data, sizeof(r->hmac));
      v.fixed(r->hmac);
    }};

pwbox_encoded_t *pwbox_encoded_new(void)
{
  auto *obj = quendle::make<pwbox_encoded_t>();
  obj->fixedbytes0 = PWBOX_ENCODED_FIXEDBYTES0;
  obj->fixedbytes1 = PWBOX_ENCODED_FIXEDBYTES1;
  return obj;
}

void pwbox_encoded_free_(pwbox_encoded_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->skey_header);
  quendle::release(obj->data);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(pwbox_encoded)
