#include "quendle/link_handshake.h"

// auth_challenge_cell_t

static constexpr quendle::record_def auth_challenge_cell_def{
    auth_challenge_cell_new, auth_challenge_cell_free_, [](auto &v, auto *r) {
      v.fixed(r->challenge);
      v.counted(r->n_methods, r->methods, "Length mismatch for methods");
    }};

auth_challenge_cell_t *auth_challenge_cell_new(void)
{
  return quendle::make<auth_challenge_cell_t>();
}

void auth_challenge_cell_free_(auth_challenge_cell_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->methods);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(auth_challenge_cell)

// certs_cell_cert_t

static constexpr quendle::record_def certs_cell_cert_def{
    certs_cell_cert_new, certs_cell_cert_free_, [](auto &v, auto *r) {
      v.num(r->cert_type);
      v.counted(r->cert_len, r->body, "Length mismatch for body");
    }};

certs_cell_cert_t *certs_cell_cert_new(void)
{
  return quendle::make<certs_cell_cert_t>();
}

void certs_cell_cert_free_(certs_cell_cert_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->body);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(certs_cell_cert)

static constexpr quendle::ops<certs_cell_cert_t> certs_cell_cert_ops{
    certs_cell_cert_check, certs_cell_cert_encoded_len, certs_cell_cert_encode,
    certs_cell_cert_parse};

// certs_cell_t

static constexpr quendle::record_def certs_cell_def{
    certs_cell_new, certs_cell_free_, [](auto &v, auto *r) {
      v.counted(r->n_certs, r->certs, "Length mismatch for certs", certs_cell_cert_ops);
    }};

certs_cell_t *certs_cell_new(void)
{
  return quendle::make<certs_cell_t>();
}

void certs_cell_free_(certs_cell_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->certs, certs_cell_cert_free_);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(certs_cell)

// rsa_ed_crosscert_t

static constexpr quendle::record_def rsa_ed_crosscert_def{
    rsa_ed_crosscert_new, rsa_ed_crosscert_free_, [](auto &v, auto *r) {
      v.fixed(r->ed_key);
      v.num(r->expiration);
      v.marker(r->end_of_signed);
      v.counted(r->sig_len, r->sig, "Length mismatch for sig");
    }};

rsa_ed_crosscert_t *rsa_ed_crosscert_new(void)
{
  return quendle::make<rsa_ed_crosscert_t>();
}

void rsa_ed_crosscert_free_(rsa_ed_crosscert_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->sig);
  quendle::destroy(obj);
}

QUENDLE_RECORD_FUNCTIONS(rsa_ed_crosscert)

// auth_ctx_t

auth_ctx_t *auth_ctx_new(void)
{
  return quendle::make<auth_ctx_t>();
}

void auth_ctx_free_(auth_ctx_t *obj)
{
  if (obj)
    quendle::destroy(obj);
}

// auth1_t

static constexpr quendle::record_def auth1_def{
    auth1_new, auth1_free_, [](auto &v, auto *r, const auth_ctx_t *ctx) {
      v.fixed(r->type);
      v.fixed(r->cid);
      v.fixed(r->sid);
      switch (ctx->is_ed) {
      case 0:
        break;
      case 1:
        v.fixed(r->u1_cid_ed);
        v.fixed(r->u1_sid_ed);
        break;
      default:
        v.bad_tag();
        break;
      }
      v.fixed(r->slog);
      v.fixed(r->clog);
      v.fixed(r->scert);
      v.fixed(r->tlssecrets);
      v.marker(r->end_of_fixed_part);
      v.fixed(r->rand);
      v.marker(r->end_of_signed);
      v.rest(r->sig);
    }};

auth1_t *auth1_new(void)
{
  return quendle::make<auth1_t>();
}

void auth1_free_(auth1_t *obj)
{
  if (!obj)
    return;
  quendle::release(obj->sig);
  quendle::destroy(obj);
}

const char *auth1_check(const auth1_t *obj, const auth_ctx_t *auth_ctx_ctx)
{
  return quendle::check(auth1_def, obj, auth_ctx_ctx);
}

ssize_t auth1_encoded_len(const auth1_t *obj, const auth_ctx_t *auth_ctx_ctx)
{
  return quendle::encoded_len(auth1_def, obj, auth_ctx_ctx);
}

int auth1_clear_errors(auth1_t *obj)
{
  return quendle::clear_errors(obj);
}

ssize_t auth1_encode(uint8_t *output, size_t avail, const auth1_t *obj,
                     const auth_ctx_t *auth_ctx_ctx)
{
  return quendle::encode(auth1_def, output, avail, obj, auth_ctx_ctx);
}

ssize_t auth1_parse(auth1_t **output, const uint8_t *input, size_t len_in,
                    const auth_ctx_t *auth_ctx_ctx)
{
  return quendle::parse(auth1_def, output, input, len_in, auth_ctx_ctx);
}
