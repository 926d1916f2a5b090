#include "ext/ed25519/edwards_bn.h"

#include <openssl/bn.h>

#include <cstring>
#include <memory>

#include "lib/crypt_ops/crypto_util.h"

namespace {

// 2^255 - 19, 2d with d = -121665/121666, and sqrt(-1) = 2^((p-1)/4).
constexpr const char *kPrimeHex = "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed";
constexpr const char *kD2Hex = "2406d9dc56dffce7198e80f2eef3d13000e0149a8283b156ebd69b9426b2f159";
constexpr const char *kDHex = "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";
constexpr const char *kSqrtM1Hex = "2b8324804fc1df0b2b4d00993dfbd7a72f431806ad2fe478c4ee1b274a0ea0b0";

struct ctx_deleter {
  void operator()(BN_CTX *c) const
  {
    BN_CTX_end(c);
    BN_CTX_free(c);
  }
};
using ctx_ptr = std::unique_ptr<BN_CTX, ctx_deleter>;

// The constants and the temporaries of one call, all in one BN_CTX. A null
// from BN_CTX_get sticks until the frame ends, so checking the last one of a
// group is enough.
struct field {
  ctx_ptr ctx;
  BIGNUM *p = nullptr, *d = nullptr, *d2 = nullptr, *sqrtm1 = nullptr;
  bool ok = false;

  field() : ctx(BN_CTX_new())
  {
    if (!ctx)
      return;
    BN_CTX_start(ctx.get());
    p = get();
    d = get();
    d2 = get();
    sqrtm1 = get();
    if (!sqrtm1 || !BN_hex2bn(&p, kPrimeHex) || !BN_hex2bn(&d, kDHex) ||
        !BN_hex2bn(&d2, kD2Hex) || !BN_hex2bn(&sqrtm1, kSqrtM1Hex))
      return;
    ok = true;
  }

  BIGNUM *get() { return BN_CTX_get(ctx.get()); }
  bool mul(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) { return BN_mod_mul(r, a, b, p, ctx.get()); }
  bool add(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) { return BN_mod_add(r, a, b, p, ctx.get()); }
  bool sub(BIGNUM *r, const BIGNUM *a, const BIGNUM *b) { return BN_mod_sub(r, a, b, p, ctx.get()); }
  bool sqr(BIGNUM *r, const BIGNUM *a) { return BN_mod_sqr(r, a, p, ctx.get()); }
  bool pow(BIGNUM *r, const BIGNUM *a, const BIGNUM *e) { return BN_mod_exp(r, a, e, p, ctx.get()); }
  // Fermat inverse; 0 maps to 0.
  bool inv(BIGNUM *r, const BIGNUM *a)
  {
    BN_CTX_start(ctx.get());
    BIGNUM *e = get();
    bool ok = e && BN_copy(e, p) && BN_sub_word(e, 2) && pow(r, a, e);
    BN_CTX_end(ctx.get());
    return ok;
  }
};

// Temporaries taken inside a scope are given back when it ends.
struct frame {
  field &f;
  explicit frame(field &fld) : f(fld) { BN_CTX_start(f.ctx.get()); }
  ~frame() { BN_CTX_end(f.ctx.get()); }
  frame(const frame &) = delete;
  frame &operator=(const frame &) = delete;
};

// Extended coordinates (X:Y:Z:T) with x = X/Z, y = Y/Z, xy = T/Z.
struct point {
  BIGNUM *X, *Y, *Z, *T;
};

bool point_alloc(field &f, point &pt)
{
  pt.X = f.get();
  pt.Y = f.get();
  pt.Z = f.get();
  pt.T = f.get();
  return pt.T != nullptr;
}

bool point_set_identity(point &pt)
{
  BN_zero(pt.X);
  BN_zero(pt.T);
  return BN_one(pt.Y) && BN_one(pt.Z);
}

// r = a + b with the complete addition law of the twisted Edwards curve
// (a = -1); it also doubles. r may alias a or b.
bool point_add(field &f, point &r, const point &a, const point &b)
{
  frame fr(f);
  BIGNUM *A = f.get(), *B = f.get(), *C = f.get(), *D = f.get(), *t = f.get();
  if (!t)
    return false;
  bool ok = f.sub(A, a.Y, a.X) && f.sub(t, b.Y, b.X) && f.mul(A, A, t) &&
            f.add(B, a.Y, a.X) && f.add(t, b.Y, b.X) && f.mul(B, B, t) &&
            f.mul(C, a.T, f.d2) && f.mul(C, C, b.T) &&
            f.mul(D, a.Z, b.Z) && f.add(D, D, D);
  if (!ok)
    return false;
  // E = B - A, F = D - C, G = D + C, H = B + A, reusing A..D and t.
  BIGNUM *E = t;
  ok = f.sub(E, B, A) && f.add(B, B, A) /* H */ && f.sub(A, D, C) /* F */ &&
       f.add(D, D, C) /* G */ &&
       f.mul(r.X, E, A) && f.mul(r.Y, D, B) && f.mul(r.T, E, B) && f.mul(r.Z, A, D);
  return ok;
}

// Strict decoding of a 32-byte encoding into pt; false when it does not
// decode (or, never in practice, when the library fails).
bool point_decode(field &f, point &pt, const uint8_t enc[32])
{
  frame fr(f);
  uint8_t ybytes[32];
  memcpy(ybytes, enc, 32);
  const int x0 = ybytes[31] >> 7;
  ybytes[31] &= 0x7f;
  BIGNUM *y = pt.Y;
  if (!BN_lebin2bn(ybytes, 32, y))
    return false;
  if (BN_cmp(y, f.p) >= 0)
    return false;

  BIGNUM *u = f.get(), *v = f.get(), *v3 = f.get(), *t = f.get(), *e = f.get(),
         *x = pt.X;
  if (!e)
    return false;
  // u = y^2 - 1, v = d y^2 + 1, x = u v^3 (u v^7)^((p-5)/8).
  if (!f.sqr(t, y) || !BN_one(e) || !f.sub(u, t, e) || !f.mul(v, t, f.d) || !f.add(v, v, e))
    return false;
  if (!f.sqr(v3, v) || !f.mul(v3, v3, v))  // v^3
    return false;
  if (!f.sqr(t, v3) || !f.mul(t, t, v) || !f.mul(t, t, u))  // u v^7
    return false;
  if (!BN_copy(e, f.p) || !BN_sub_word(e, 5) || !BN_rshift(e, e, 3) || !f.pow(t, t, e))
    return false;
  if (!f.mul(x, u, v3) || !f.mul(x, x, t))
    return false;
  // Check v x^2 against u and -u.
  if (!f.sqr(t, x) || !f.mul(t, t, v))
    return false;
  if (BN_cmp(t, u) != 0) {
    BN_zero(e);
    if (!f.sub(e, e, u) || BN_cmp(t, e) != 0)
      return false;
    if (!f.mul(x, x, f.sqrtm1))
      return false;
  }
  if (BN_is_zero(x) && x0)
    return false;
  if (BN_is_odd(x) != x0 && !BN_sub(x, f.p, x))
    return false;
  return BN_one(pt.Z) && f.mul(pt.T, x, y);
}

bool point_encode(field &f, uint8_t out[32], const point &pt)
{
  frame fr(f);
  BIGNUM *zi = f.get(), *x = f.get(), *y = f.get();
  if (!y || !f.inv(zi, pt.Z) || !f.mul(x, pt.X, zi) || !f.mul(y, pt.Y, zi))
    return false;
  if (BN_bn2lebinpad(y, out, 32) != 32)
    return false;
  out[31] |= uint8_t(BN_is_odd(x) << 7);
  return true;
}

}  // namespace

int edwards_bn_point_decodes(const uint8_t enc[32])
{
  field f;
  point pt;
  if (!f.ok || !point_alloc(f, pt))
    return 0;
  return point_decode(f, pt, enc) ? 1 : 0;
}

int edwards_bn_scalarmult(uint8_t out[32], const uint8_t scalar[32], const uint8_t enc[32])
{
  field f;
  point P, Q;
  if (!f.ok || !point_alloc(f, P) || !point_alloc(f, Q))
    return -1;
  if (!point_decode(f, P, enc))
    return -1;
  if (!point_set_identity(Q))
    return -1;
  // Public data only: plain double-and-add from the top bit.
  for (int i = 255; i >= 0; --i) {
    if (!point_add(f, Q, Q, Q))
      return -1;
    if (((scalar[i / 8] >> (i % 8)) & 1) && !point_add(f, Q, Q, P))
      return -1;
  }
  return point_encode(f, out, Q) ? 0 : -1;
}

int edwards_bn_y_from_montgomery_u(uint8_t out[32], const uint8_t u_in[32], bool fermat)
{
  field f;
  if (!f.ok)
    return -1;
  uint8_t ubytes[32];
  memcpy(ubytes, u_in, 32);
  ubytes[31] &= 0x7f;
  BIGNUM *u = f.get(), *num = f.get(), *den = f.get(), *inv = f.get(), *one = f.get();
  if (!one || !BN_lebin2bn(ubytes, 32, u) || !BN_one(one))
    return -1;
  // u may be up to 2^255 - 1; reduce it first.
  if (!BN_nnmod(u, u, f.p, f.ctx.get()) || !f.sub(num, u, one) || !f.add(den, u, one))
    return -1;
  if (fermat) {
    if (!f.inv(inv, den))
      return -1;
  } else if (BN_is_zero(den)) {
    BN_zero(inv);
  } else if (!BN_mod_inverse(inv, den, f.p, f.ctx.get())) {
    return -1;
  }
  if (!f.mul(num, num, inv) || BN_bn2lebinpad(num, out, 32) != 32)
    return -1;
  return 0;
}
