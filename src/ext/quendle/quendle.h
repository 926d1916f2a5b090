#pragma once
// Shared runtime of the wire-format records. Every record is a plain struct
// whose members follow its wire order; its codec is one layout function
// (a generic lambda over a visitor) that the drivers below run to check,
// size, encode and parse it. All position arithmetic lives in the reader and
// writer here, so no record touches a raw pointer offset.
//
// Results: encode and parse return the byte count, -1 for an invalid record
// or input, -2 for a truncated input or a short output buffer.

#include <sys/types.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "lib/arch/bytes.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"

// Frees one element of a record array (a record type's _free_ function).
typedef void (*quendle_free_fn_t)(void *);

// Head of a growable array: n_ elements in use out of allocated_, in storage
// that stays null until the first growth.
template <class E>
struct quendle_dynarray_t {
  size_t n_;
  size_t allocated_;
  E *elts_;
};

// A counted string; once set through the string operations its storage holds
// a NUL right after the n_ characters.
typedef quendle_dynarray_t<char> quendle_string_t;

// Host order to big-endian and back.
uint64_t quendle_htonll(uint64_t a);
uint64_t quendle_ntohll(uint64_t a);

// Grows the storage of an array of `*allocated_p` elements of `eltsize`
// bytes so that `howmanymore` more fit: at least doubling, never below 8.
// Returns the new storage (and updates the capacity), or null with nothing
// changed when the size cannot be represented.
[[nodiscard]] void *quendle_dynarray_expand(size_t *allocated_p, void *ptr, size_t howmanymore,
                                            size_t eltsize);

// Sets the element count of an array to `newlen`, growing it as needed and
// zero-filling new elements; with `free_fn`, elements cut off are freed and
// their slots cleared. Returns the (possibly moved) storage, or null after
// setting *errcode_ptr to 1 when it cannot grow. Null with `newlen` 0 and no
// storage is no failure.
[[nodiscard]] void *quendle_dynarray_setlen(size_t *allocated_p, size_t *len_p, void *ptr,
                                            size_t newlen, size_t eltsize,
                                            quendle_free_fn_t free_fn, uint8_t *errcode_ptr);

// Returns the string NUL-terminated (growing it by one when full), or null
// when it cannot grow.
const char *quendle_string_getstr(quendle_string_t *str);
// Copies `len` bytes of `val` into the string. Returns 0, or -1 after setting
// *errcode_ptr to 1.
int quendle_string_setstr0(quendle_string_t *str, const char *val, size_t len,
                           uint8_t *errcode_ptr);
// Sets the string's length, zero-filling new characters. Returns 0, or -1
// after setting *errcode_ptr to 1.
int quendle_string_setlen(quendle_string_t *str, size_t newlen, uint8_t *errcode_ptr);

namespace quendle {

constexpr size_t NO_LIMIT = SIZE_MAX;

// Integers are big-endian on the wire.
using ::load_be;
using ::store_be;

// Bounds-checked cursor over an input. A window narrows the end to a body of
// known length; widen() restores the end saved by narrow().
class reader {
 public:
  reader(const uint8_t *in, size_t len) : start_(in), pos_(in), end_(in + len) {}

  size_t left() const { return size_t(end_ - pos_); }
  size_t consumed() const { return size_t(pos_ - start_); }
  const uint8_t *pos() const { return pos_; }

  // Points `p` at the next `n` bytes and moves past them; false when fewer
  // remain.
  bool take(size_t n, const uint8_t *&p)
  {
    if (left() < n)
      return false;
    p = pos_;
    pos_ += n;
    return true;
  }
  // Moves past `n` bytes that a nested parser consumed.
  void skip(size_t n)
  {
    zub_require(n <= left());
    pos_ += n;
  }
  // Index of the first `byte` among the remaining bytes, or SIZE_MAX.
  size_t find(uint8_t byte) const
  {
    if (!left())
      return SIZE_MAX;
    const void *hit = memchr(pos_, byte, left());
    return hit ? size_t(static_cast<const uint8_t *>(hit) - pos_) : SIZE_MAX;
  }
  const uint8_t *narrow(size_t n)
  {
    zub_require(n <= left());
    const uint8_t *old = end_;
    end_ = pos_ + n;
    return old;
  }
  void widen(const uint8_t *old_end)
  {
    zub_require(pos_ <= end_ && end_ <= old_end);
    end_ = old_end;
  }

 private:
  const uint8_t *start_, *pos_, *end_;
};

// Bounds-checked cursor over an output buffer of `avail` bytes.
class writer {
 public:
  writer(uint8_t *out, size_t avail) : start_(out), pos_(out), avail_(avail) {}

  size_t written() const { return size_t(pos_ - start_); }
  size_t room() const { return avail_ - written(); }
  uint8_t *pos() { return pos_; }
  uint8_t *at(size_t offset)
  {
    zub_require(offset < written());
    return start_ + offset;
  }

  // Points `p` at room for the next `n` bytes and moves past it; false when
  // they do not fit.
  bool put(size_t n, uint8_t *&p)
  {
    if (room() < n)
      return false;
    p = pos_;
    pos_ += n;
    return true;
  }
  // Moves past `n` bytes that a nested encoder wrote at pos().
  void advance(size_t n)
  {
    zub_require(n <= room());
    pos_ += n;
  }

 private:
  uint8_t *start_, *pos_;
  size_t avail_;
};

// The public operations of a record type, for records that hold it as an
// element or a nested record (possibly from another schema).
template <class T>
struct ops {
  const char *(*check)(const T *);
  ssize_t (*encoded_len)(const T *);
  ssize_t (*encode)(uint8_t *, size_t, const T *);
  ssize_t (*parse)(T **, const uint8_t *, size_t);
};

// A restricted integer: one_of<1, 2>{} accepts 1 and 2 only.
template <auto... Vs>
struct one_of {
  template <class I>
  static constexpr bool ok(I v)
  {
    return ((v == Vs) || ...);
  }
};

// Token of a length field that gives the size of a later union body.
template <class L>
struct len_slot {
  size_t offset;  // where the length was written (encode)
  L value;        // what was read (parse)
};

// Layout functions call these, in wire order:
//   num(i)                 integer, big-endian
//   num_in(i, one_of<>{})  restricted integer
//   fixed(a)               fixed byte array
//   counted(n, arr, msg)   count field, then that many u8/u16/char elements
//   counted(n, arr, msg, ops)  count field, then that many records
//   nested(p, ops)         nested record
//   rest(arr)              every byte to the end of the input (or union body)
//   rest_before(arr, k)    every byte but the last k
//   cstring(s, msg)        NUL-terminated string
//   marker(m)              position marker
//   len_field(n) ... len_body(slot, fn)  union body sized by an earlier field
//   bad_tag()              a union selector that names no case
// A union is a switch on its selector inside the layout (each case visiting
// its own members); one that carries its own length runs that switch inside
// len_body. Records never store into the output or read the input directly.

class check_visitor {
 public:
  const char *msg = nullptr;

  template <class I>
  void num(const I &)
  {
  }
  template <class I, class Ok>
  void num_in(const I &f, Ok)
  {
    if (!Ok::ok(f))
      fail("Integer out of bounds");
  }
  template <size_t N>
  void fixed(const uint8_t (&)[N])
  {
  }
  template <class C, class E>
  void counted(const C &count, const quendle_dynarray_t<E> &a, const char *mismatch)
  {
    static_assert(!std::is_pointer_v<E>, "record arrays need their ops");
    if (count != a.n_)
      fail(mismatch);
  }
  template <class C, class E>
  void counted(const C &count, const quendle_dynarray_t<E *> &a, const char *mismatch,
               const ops<E> &o)
  {
    for (size_t i = 0; i < a.n_ && !msg; ++i)
      element(a.elts_[i], o);
    if (count != a.n_)
      fail(mismatch);
  }
  template <class E>
  void nested(E *const &p, const ops<E> &o)
  {
    element(p, o);
  }
  void rest(const quendle_dynarray_t<uint8_t> &) {}
  void rest_before(const quendle_dynarray_t<uint8_t> &, size_t) {}
  void cstring(const char *const &s, const char *missing)
  {
    if (!s)
      fail(missing);
  }
  template <class P>
  void marker(const P &)
  {
  }
  template <class L>
  len_slot<L> len_field(const L &)
  {
    return {};
  }
  template <class L, class Body>
  void len_body(const len_slot<L> &, Body body)
  {
    body();
  }
  void bad_tag() { fail("Bad tag for union"); }

 private:
  void fail(const char *m)
  {
    if (!msg)
      msg = m;
  }
  template <class E>
  void element(const E *e, const ops<E> &o)
  {
    if (!e)
      fail("Object was NULL");
    else if (const char *m = o.check(e))
      fail(m);
  }
};

class size_visitor {
 public:
  ssize_t n = 0;

  template <class I>
  void num(const I &)
  {
    n += sizeof(I);
  }
  template <class I, class Ok>
  void num_in(const I &, Ok)
  {
    n += sizeof(I);
  }
  template <size_t N>
  void fixed(const uint8_t (&)[N])
  {
    n += N;
  }
  template <class C, class E>
  void counted(const C &, const quendle_dynarray_t<E> &a, const char *)
  {
    n += sizeof(C) + a.n_ * sizeof(E);
  }
  template <class C, class E>
  void counted(const C &, const quendle_dynarray_t<E *> &a, const char *, const ops<E> &o)
  {
    n += sizeof(C);
    for (size_t i = 0; i < a.n_; ++i)
      element(a.elts_[i], o);
  }
  template <class E>
  void nested(E *const &p, const ops<E> &o)
  {
    element(p, o);
  }
  void rest(const quendle_dynarray_t<uint8_t> &a) { n += a.n_; }
  void rest_before(const quendle_dynarray_t<uint8_t> &a, size_t) { n += a.n_; }
  void cstring(const char *const &s, const char *) { n += strlen(s) + 1; }
  template <class P>
  void marker(const P &)
  {
  }
  template <class L>
  len_slot<L> len_field(const L &)
  {
    n += sizeof(L);
    return {};
  }
  template <class L, class Body>
  void len_body(const len_slot<L> &, Body body)
  {
    body();
  }
  void bad_tag() { zub_require_unreached(); }

 private:
  template <class E>
  void element(const E *e, const ops<E> &o)
  {
    ssize_t len = o.encoded_len(e);
    zub_require(len >= 0);
    n += len;
  }
};

class encode_visitor {
 public:
  encode_visitor(uint8_t *out, size_t avail) : w_(out, avail) {}
  ssize_t result() const { return status_ ? status_ : ssize_t(w_.written()); }

  template <class I>
  void num(const I &f)
  {
    if (uint8_t *p = put(sizeof(I)))
      store_be(p, f);
  }
  template <class I, class Ok>
  void num_in(const I &f, Ok)
  {
    num(f);
  }
  template <size_t N>
  void fixed(const uint8_t (&a)[N])
  {
    if (uint8_t *p = put(N))
      memcpy(p, a, N);
  }
  template <class C, class E>
  void counted(const C &count, const quendle_dynarray_t<E> &a, const char *)
  {
    num(count);
    elements(a);
  }
  template <class C, class E>
  void counted(const C &count, const quendle_dynarray_t<E *> &a, const char *, const ops<E> &o)
  {
    num(count);
    for (size_t i = 0; i < a.n_; ++i)
      element(a.elts_[i], o);
  }
  template <class E>
  void nested(E *const &p, const ops<E> &o)
  {
    element(p, o);
  }
  void rest(const quendle_dynarray_t<uint8_t> &a) { elements(a); }
  void rest_before(const quendle_dynarray_t<uint8_t> &a, size_t) { elements(a); }
  void cstring(const char *const &s, const char *)
  {
    size_t len = strlen(s) + 1;
    if (uint8_t *p = put(len))
      memcpy(p, s, len);
  }
  template <class P>
  void marker(const P &)
  {
  }
  // The stored length goes out first and is replaced by the body's real size.
  template <class L>
  len_slot<L> len_field(const L &f)
  {
    size_t offset = w_.written();
    num(f);
    return {offset, f};
  }
  template <class L, class Body>
  void len_body(const len_slot<L> &slot, Body body)
  {
    if (status_)
      return;
    size_t before = w_.written();
    body();
    if (status_)
      return;
    size_t len = w_.written() - before;
    if (len > std::numeric_limits<L>::max()) {
      status_ = -1;
      return;
    }
    store_be(w_.at(slot.offset), L(len));
  }
  void bad_tag() { status_ = status_ ? status_ : -1; }

 private:
  // Room for `n` more bytes (n > 0), or null once the output is full.
  uint8_t *put(size_t n)
  {
    uint8_t *p = nullptr;
    if (status_)
      return nullptr;
    if (!w_.put(n, p))
      status_ = -2;
    return p;
  }
  template <class E>
  void elements(const quendle_dynarray_t<E> &a)
  {
    if (!a.n_)
      return;
    uint8_t *p = put(a.n_ * sizeof(E));
    if (!p)
      return;
    if constexpr (sizeof(E) == 1) {
      memcpy(p, a.elts_, a.n_);
    } else {
      for (size_t i = 0; i < a.n_; ++i)
        store_be(p + i * sizeof(E), a.elts_[i]);
    }
  }
  template <class E>
  void element(const E *e, const ops<E> &o)
  {
    if (status_)
      return;
    ssize_t len = o.encode(w_.pos(), w_.room(), e);
    if (len < 0)
      status_ = int(len);
    else
      w_.advance(size_t(len));
  }

  writer w_;
  int status_ = 0;
};

class parse_visitor {
 public:
  parse_visitor(const uint8_t *in, size_t len) : r_(in, len) {}
  ssize_t result() const { return status_ ? status_ : ssize_t(r_.consumed()); }

  template <class I>
  bool num(I &f)
  {
    const uint8_t *p = take(sizeof(I));
    if (p)
      f = load_be<I>(p);
    return p != nullptr;
  }
  // A restricted value fails at once, even when the rest is missing.
  template <class I, class Ok>
  void num_in(I &f, Ok)
  {
    if (num(f) && !Ok::ok(f))
      fail(-1);
  }
  template <size_t N>
  void fixed(uint8_t (&a)[N])
  {
    if (const uint8_t *p = take(N))
      memcpy(a, p, N);
  }
  template <class C, class E>
  void counted(C &count, quendle_dynarray_t<E> &a, const char *)
  {
    if (num(count))
      elements(a, count);
  }
  template <class C, class E>
  void counted(C &count, quendle_dynarray_t<E *> &a, const char *, const ops<E> &o)
  {
    if (!num(count) || !reserve(a, count))
      return;
    for (size_t i = 0; i < count && !status_; ++i)
      element(a.elts_[a.n_++], o);
  }
  template <class E>
  void nested(E *&p, const ops<E> &o)
  {
    element(p, o);
  }
  void rest(quendle_dynarray_t<uint8_t> &a) { elements(a, r_.left()); }
  void rest_before(quendle_dynarray_t<uint8_t> &a, size_t keep)
  {
    if (status_)
      return;
    if (r_.left() < keep)
      return fail(shortage());
    elements(a, r_.left() - keep);
  }
  void cstring(char *&s, const char *)
  {
    if (status_)
      return;
    size_t len = r_.find(0);
    if (len == SIZE_MAX)
      return fail(shortage());
    const uint8_t *p = take(len + 1);
    s = zub_memdup_nulterm_(p, len);
  }
  void marker(const uint8_t *&m)
  {
    if (!status_)
      m = r_.pos();
  }
  template <class L>
  len_slot<L> len_field(L &f)
  {
    num(f);
    return {0, f};
  }
  // The body must fill exactly the announced length: running past it or
  // leaving some of it unread is invalid, not truncated.
  template <class L, class Body>
  void len_body(const len_slot<L> &slot, Body body)
  {
    if (status_)
      return;
    if (r_.left() < slot.value)
      return fail(shortage());
    const uint8_t *end = r_.narrow(slot.value);
    bool outer = in_union_;
    in_union_ = true;
    body();
    in_union_ = outer;
    if (!status_ && r_.left())
      fail(-1);
    if (!status_)
      r_.widen(end);
  }
  void bad_tag() { fail(-1); }

 private:
  int shortage() const { return in_union_ ? -1 : -2; }
  void fail(int code)
  {
    if (!status_)
      status_ = code;
  }
  // The next `n` bytes (n > 0), or null after a failure.
  const uint8_t *take(size_t n)
  {
    const uint8_t *p = nullptr;
    if (status_)
      return nullptr;
    if (!r_.take(n, p))
      fail(shortage());
    return p;
  }
  // Room for `n` more elements; a parsed array has storage even when empty.
  template <class E>
  bool reserve(quendle_dynarray_t<E> &a, size_t n)
  {
    if (a.elts_ && a.allocated_ - a.n_ >= n)
      return true;
    void *p = quendle_dynarray_expand(&a.allocated_, a.elts_, n - (a.allocated_ - a.n_), sizeof(E));
    if (!p)
      fail(-1);
    else
      a.elts_ = static_cast<E *>(p);
    return p != nullptr;
  }
  // Takes `count` integer elements (a string keeps room for its NUL).
  template <class E>
  void elements(quendle_dynarray_t<E> &a, size_t count)
  {
    constexpr bool is_string = std::is_same_v<E, char>;
    if (status_)
      return;
    // The whole array must be present; checking first spares allocating
    // for a count the input cannot hold.
    if (r_.left() / sizeof(E) < count)
      return fail(shortage());
    if (!reserve(a, count + is_string))
      return;
    const uint8_t *p = nullptr;
    bool present = r_.take(count * sizeof(E), p);
    zub_require(present);
    if constexpr (sizeof(E) == 1) {
      if (count)
        memcpy(a.elts_, p, count);
    } else {
      for (size_t i = 0; i < count; ++i)
        a.elts_[i] = load_be<E>(p + i * sizeof(E));
    }
    a.n_ = count;
    if constexpr (is_string)
      a.elts_[count] = '\0';
  }
  template <class E>
  void element(E *&slot, const ops<E> &o)
  {
    if (status_)
      return;
    ssize_t len = o.parse(&slot, r_.pos(), r_.left());
    if (len < 0)
      fail(int(len));
    else
      r_.skip(size_t(len));
  }

  reader r_;
  int status_ = 0;
  bool in_union_ = false;
};

// One record type: its constructor, its free function and its layout.
template <class T, class Fields>
struct record_def {
  T *(*make)(void);
  void (*free)(T *);
  Fields fields;
};
template <class T, class Fields>
record_def(T *(*)(void), void (*)(T *), Fields) -> record_def<T, Fields>;

template <class T>
[[nodiscard]] inline T *make()
{
  return static_cast<T *>(zub_calloc_(1, sizeof(T)));
}

// Drivers. A record whose layout depends on a context passes it last.

template <class... C>
constexpr bool any_null(const C *...p)
{
  return (false || ... || (p == nullptr));
}

template <class T, class F, class... C>
const char *check(const record_def<T, F> &d, const T *obj, const C *...ctx)
{
  if (!obj)
    return "Object was NULL";
  if (obj->quendle_error_code_)
    return "A set function failed on this object";
  if (any_null(ctx...))
    return "Context was NULL";
  check_visitor v;
  d.fields(v, obj, ctx...);
  return v.msg;
}

template <class T, class F, class... C>
ssize_t encoded_len(const record_def<T, F> &d, const T *obj, const C *...ctx)
{
  if (check(d, obj, ctx...))
    return -1;
  size_visitor v;
  d.fields(v, obj, ctx...);
  return v.n;
}

template <class T, class F, class... C>
ssize_t encode(const record_def<T, F> &d, uint8_t *output, size_t avail, const T *obj,
               const C *...ctx)
{
  if (check(d, obj, ctx...))
    return -1;
  encode_visitor v(output, avail);
  d.fields(v, obj, ctx...);
  ssize_t res = v.result();
  zub_require(res < 0 || size_t(res) <= avail);
  return res;
}

template <class T, class F, class... C>
ssize_t parse(const record_def<T, F> &d, T **output, const uint8_t *input, size_t len_in,
              const C *...ctx)
{
  *output = nullptr;
  if (any_null(ctx...))
    return -1;
  T *obj = d.make();
  parse_visitor v(input, len_in);
  d.fields(v, obj, ctx...);
  ssize_t res = v.result();
  if (res < 0) {
    d.free(obj);
    return res;
  }
  zub_require(size_t(res) <= len_in);
  *output = obj;
  return res;
}

template <class T>
int clear_errors(T *obj)
{
  int was = obj->quendle_error_code_;
  obj->quendle_error_code_ = 0;
  return was;
}

// Freeing: every owned buffer is wiped over its whole capacity first.

template <class E>
void release(quendle_dynarray_t<E> &a)
{
  static_assert(!std::is_pointer_v<E>, "record arrays need their element free");
  memwipe(a.elts_, 0, a.allocated_ * sizeof(E));
  zub_free_(a.elts_);
  a = {};
}

template <class E>
void release(quendle_dynarray_t<E *> &a, void (*free_fn)(E *))
{
  for (size_t i = 0; i < a.n_; ++i) {
    if (a.elts_[i])
      free_fn(a.elts_[i]);
  }
  memwipe(a.elts_, 0, a.allocated_ * sizeof(E *));
  zub_free_(a.elts_);
  a = {};
}

template <class E>
void release(E *&nested, void (*free_fn)(E *))
{
  free_fn(nested);
  nested = nullptr;
}

inline void release(char *&s)
{
  if (s)
    memwipe(s, 0, strlen(s));
  zub_free_(s);
  s = nullptr;
}

template <class T>
void destroy(T *obj)
{
  memwipe(obj, 0, sizeof(T));
  zub_free_(obj);
}

// Accessor helpers; a refusal sets the record's error byte and returns -1.

template <class T, class I, class Ok>
int set_in(T *obj, I &field, std::type_identity_t<I> val, Ok)
{
  if (!Ok::ok(val)) {
    obj->quendle_error_code_ = 1;
    return -1;
  }
  field = val;
  return 0;
}

template <class E, size_t N>
E &at(E (&a)[N], size_t idx)
{
  zub_require(idx < N);
  return a[idx];
}
template <class E, size_t N>
const E &at(const E (&a)[N], size_t idx)
{
  zub_require(idx < N);
  return a[idx];
}
template <class E>
E &at(quendle_dynarray_t<E> &a, size_t idx)
{
  zub_require(idx < a.n_);
  return a.elts_[idx];
}
template <class E>
const E &at(const quendle_dynarray_t<E> &a, size_t idx)
{
  zub_require(idx < a.n_);
  return a.elts_[idx];
}

template <class T, class E>
int add(T *obj, quendle_dynarray_t<E> &a, std::type_identity_t<E> elt, size_t limit)
{
  if (a.n_ >= limit) {
    obj->quendle_error_code_ = 1;
    return -1;
  }
  if (a.n_ == a.allocated_) {
    void *p = quendle_dynarray_expand(&a.allocated_, a.elts_, 1, sizeof(E));
    if (!p) {
      obj->quendle_error_code_ = 1;
      return -1;
    }
    a.elts_ = static_cast<E *>(p);
  }
  a.elts_[a.n_++] = elt;
  return 0;
}

template <class T, class E>
int setlen(T *obj, quendle_dynarray_t<E> &a, size_t newlen, size_t limit)
{
  static_assert(!std::is_pointer_v<E>, "record arrays need their element free");
  if (newlen > limit) {
    obj->quendle_error_code_ = 1;
    return -1;
  }
  void *p = quendle_dynarray_setlen(&a.allocated_, &a.n_, a.elts_, newlen, sizeof(E), nullptr,
                                    &obj->quendle_error_code_);
  if (!p && newlen)
    return -1;
  a.elts_ = static_cast<E *>(p);
  return 0;
}

template <auto FreeFn, class T, class E>
int setlen(T *obj, quendle_dynarray_t<E *> &a, size_t newlen, size_t limit)
{
  if (newlen > limit) {
    obj->quendle_error_code_ = 1;
    return -1;
  }
  quendle_free_fn_t thunk = [](void *p) { FreeFn(static_cast<E *>(p)); };
  void *p = quendle_dynarray_setlen(&a.allocated_, &a.n_, a.elts_, newlen, sizeof(E *), thunk,
                                    &obj->quendle_error_code_);
  if (!p && newlen)
    return -1;
  a.elts_ = static_cast<E **>(p);
  return 0;
}

// A counted string keeps its NUL: its length goes through the string
// operations, under the same limit as a byte array counted by that field.
template <class T>
int setlen(T *obj, quendle_string_t &s, size_t newlen, size_t limit)
{
  if (newlen > limit) {
    obj->quendle_error_code_ = 1;
    return -1;
  }
  return quendle_string_setlen(&s, newlen, &obj->quendle_error_code_);
}

template <class T>
int setstr0(T *obj, quendle_string_t &s, const char *val, size_t len, size_t limit)
{
  if (len > limit) {
    obj->quendle_error_code_ = 1;
    return -1;
  }
  return quendle_string_setstr0(&s, val, len, &obj->quendle_error_code_);
}

// Stores `elt` at `idx`, freeing the element it replaces.
template <auto FreeFn, class E>
int set_elt(quendle_dynarray_t<E *> &a, size_t idx, E *elt)
{
  E *&slot = at(a, idx);
  if (slot && slot != elt)
    FreeFn(slot);
  slot = elt;
  return 0;
}

// Stores `elt` as the nested record, freeing the one it replaces.
template <auto FreeFn, class E>
int set_nested(E *&held, E *elt)
{
  if (held && held != elt)
    FreeFn(held);
  held = elt;
  return 0;
}

}  // namespace quendle

// Defines the five operations every record without a context offers under
// its own names, NAME_check, NAME_encoded_len, NAME_clear_errors,
// NAME_encode and NAME_parse, from its definition NAME_def; the drivers
// above do the work. A record's _new and _free_ stay its own: defaults and
// owned members differ from record to record.
#define QUENDLE_RECORD_FUNCTIONS(NAME)                                                   \
  const char *NAME##_check(const NAME##_t *obj)                                          \
  {                                                                                      \
    return quendle::check(NAME##_def, obj);                                              \
  }                                                                                      \
  ssize_t NAME##_encoded_len(const NAME##_t *obj)                                        \
  {                                                                                      \
    return quendle::encoded_len(NAME##_def, obj);                                        \
  }                                                                                      \
  int NAME##_clear_errors(NAME##_t *obj)                                                 \
  {                                                                                      \
    return quendle::clear_errors(obj);                                                   \
  }                                                                                      \
  ssize_t NAME##_encode(uint8_t *output, size_t avail, const NAME##_t *obj)              \
  {                                                                                      \
    return quendle::encode(NAME##_def, output, avail, obj);                              \
  }                                                                                      \
  ssize_t NAME##_parse(NAME##_t **output, const uint8_t *input, size_t len_in)           \
  {                                                                                      \
    return quendle::parse(NAME##_def, output, input, len_in);                            \
  }

// The declarations that go with QUENDLE_RECORD_FUNCTIONS, plus the record's
// own _new and _free_. The clearing NAME_free(p) stays a macro of the
// record's header.
#define QUENDLE_RECORD_DECLS(NAME)                                                       \
  NAME##_t *NAME##_new(void);                                                            \
  void NAME##_free_(NAME##_t *obj);                                                      \
  const char *NAME##_check(const NAME##_t *obj);                                         \
  ssize_t NAME##_encoded_len(const NAME##_t *obj);                                       \
  int NAME##_clear_errors(NAME##_t *obj);                                                \
  [[nodiscard]] ssize_t NAME##_encode(uint8_t *output, size_t avail, const NAME##_t *obj); \
  [[nodiscard]] ssize_t NAME##_parse(NAME##_t **output, const uint8_t *input, size_t len_in);

// Accessor families, one per kind of member; each defines the inline
// functions REC_<op>_FIELD that callers use by name.

// A plain integer member: get and an unchecked set.
#define QUENDLE_FIELD_GET(REC, FIELD, TYPE)                                              \
  inline TYPE REC##_get_##FIELD(const REC##_t *o) { return o->FIELD; }
#define QUENDLE_FIELD(REC, FIELD, TYPE)                                                  \
  QUENDLE_FIELD_GET(REC, FIELD, TYPE)                                                    \
  inline int REC##_set_##FIELD(REC##_t *o, TYPE v) { o->FIELD = v; return 0; }

// An integer member limited to the listed values: set refuses any other.
#define QUENDLE_FIELD_IN(REC, FIELD, TYPE, ...)                                          \
  QUENDLE_FIELD_GET(REC, FIELD, TYPE)                                                    \
  inline int REC##_set_##FIELD(REC##_t *o, TYPE v)                                       \
  { return quendle::set_in(o, o->FIELD, v, quendle::one_of<__VA_ARGS__>{}); }

// A NUL-terminated text member; set stores a copy.
#define QUENDLE_CSTRING_FIELD(REC, FIELD)                                                \
  inline const char *REC##_get_##FIELD(const REC##_t *o) { return o->FIELD; }            \
  inline int REC##_set_##FIELD(REC##_t *o, const char *v)                                \
  {                                                                                      \
    quendle::release(o->FIELD);                                                          \
    o->FIELD = v ? zub_strdup_(v) : nullptr;                                             \
    return 0;                                                                            \
  }

// The element operations shared by fixed and growable arrays of integers.
#define QUENDLE_ELEMENTS_(REC, FIELD, TYPE)                                              \
  inline TYPE REC##_get_##FIELD(REC##_t *o, size_t idx) { return quendle::at(o->FIELD, idx); } \
  inline TYPE REC##_getconst_##FIELD(const REC##_t *o, size_t idx)                       \
  { return quendle::at(o->FIELD, idx); }                                                 \
  inline int REC##_set_##FIELD(REC##_t *o, size_t idx, TYPE elt)                         \
  { quendle::at(o->FIELD, idx) = elt; return 0; }

// A fixed array of LEN integers.
#define QUENDLE_FIXED_ARRAY_FIELD(REC, FIELD, TYPE, LEN)                                 \
  inline size_t REC##_getlen_##FIELD(const REC##_t *) { return LEN; }                    \
  QUENDLE_ELEMENTS_(REC, FIELD, TYPE)                                                    \
  inline TYPE *REC##_getarray_##FIELD(REC##_t *o) { return o->FIELD; }                   \
  inline const TYPE *REC##_getconstarray_##FIELD(const REC##_t *o) { return o->FIELD; }

// A growable array of integers whose count field can say at most LIMIT.
#define QUENDLE_ARRAY_FIELD(REC, FIELD, TYPE, LIMIT)                                     \
  inline size_t REC##_getlen_##FIELD(const REC##_t *o) { return o->FIELD.n_; }           \
  QUENDLE_ELEMENTS_(REC, FIELD, TYPE)                                                    \
  inline int REC##_add_##FIELD(REC##_t *o, TYPE elt)                                     \
  { return quendle::add(o, o->FIELD, elt, LIMIT); }                                      \
  inline TYPE *REC##_getarray_##FIELD(REC##_t *o) { return o->FIELD.elts_; }             \
  inline const TYPE *REC##_getconstarray_##FIELD(const REC##_t *o) { return o->FIELD.elts_; } \
  inline int REC##_setlen_##FIELD(REC##_t *o, size_t newlen)                             \
  { return quendle::setlen(o, o->FIELD, newlen, LIMIT); }

// A counted text: the array operations plus whole-string access.
#define QUENDLE_STRING_FIELD(REC, FIELD, LIMIT)                                          \
  QUENDLE_ARRAY_FIELD(REC, FIELD, char, LIMIT)                                           \
  inline const char *REC##_getstr_##FIELD(REC##_t *o)                                    \
  { return quendle_string_getstr(&o->FIELD); }                                           \
  inline int REC##_setstr0_##FIELD(REC##_t *o, const char *val, size_t len)              \
  { return quendle::setstr0(o, o->FIELD, val, len, LIMIT); }                             \
  inline int REC##_setstr_##FIELD(REC##_t *o, const char *val)                           \
  { return quendle::setstr0(o, o->FIELD, val, strlen(val), LIMIT); }

// A growable array of owned ELEM records: set and setlen free what they
// replace or cut off, set0 does not, add takes ownership.
#define QUENDLE_RECORD_ARRAY_FIELD(REC, FIELD, ELEM, LIMIT)                              \
  inline size_t REC##_getlen_##FIELD(const REC##_t *o) { return o->FIELD.n_; }           \
  inline ELEM##_t *REC##_get_##FIELD(REC##_t *o, size_t idx)                             \
  { return quendle::at(o->FIELD, idx); }                                                 \
  inline const ELEM##_t *REC##_getconst_##FIELD(const REC##_t *o, size_t idx)            \
  { return quendle::at(o->FIELD, idx); }                                                 \
  inline int REC##_set_##FIELD(REC##_t *o, size_t idx, ELEM##_t *elt)                    \
  { return quendle::set_elt<ELEM##_free_>(o->FIELD, idx, elt); }                         \
  inline int REC##_set0_##FIELD(REC##_t *o, size_t idx, ELEM##_t *elt)                   \
  { quendle::at(o->FIELD, idx) = elt; return 0; }                                        \
  inline int REC##_add_##FIELD(REC##_t *o, ELEM##_t *elt)                                \
  { return quendle::add(o, o->FIELD, elt, LIMIT); }                                      \
  inline ELEM##_t **REC##_getarray_##FIELD(REC##_t *o) { return o->FIELD.elts_; }        \
  inline const ELEM##_t *const *REC##_getconstarray_##FIELD(const REC##_t *o)            \
  { return o->FIELD.elts_; }                                                             \
  inline int REC##_setlen_##FIELD(REC##_t *o, size_t newlen)                             \
  { return quendle::setlen<ELEM##_free_>(o, o->FIELD, newlen, LIMIT); }

// One owned nested ELEM record: set frees the one it replaces, set0 does not.
#define QUENDLE_NESTED_FIELD(REC, FIELD, ELEM)                                           \
  inline ELEM##_t *REC##_get_##FIELD(REC##_t *o) { return o->FIELD; }                    \
  inline const ELEM##_t *REC##_getconst_##FIELD(const REC##_t *o) { return o->FIELD; }   \
  inline int REC##_set_##FIELD(REC##_t *o, ELEM##_t *v)                                  \
  { return quendle::set_nested<ELEM##_free_>(o->FIELD, v); }                             \
  inline int REC##_set0_##FIELD(REC##_t *o, ELEM##_t *v) { o->FIELD = v; return 0; }
