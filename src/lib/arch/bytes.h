/*
 * Loads copy sizeof(T) bytes into a local and swap it when the host's order differs from the
 * requested one, stores swap first and then copy, and the named helpers at the end fix width and
 * order.
 */
#pragma once
// Loading and storing fixed-width integers at any alignment, in little- or
// big-endian (network) order. memcpy compiles to a single move.

#include <bit>
#include <cstdint>
#include <cstring>

// The branch is picked at compile time from the size, so 0x1234 as uint16_t becomes 0x3412. Sizes
// other than 1, 2 and 4 take the 64-bit path.
template <class T>
inline T zub_bswap(T v)
{
  if constexpr (sizeof(T) == 1)
    return v;
  else if constexpr (sizeof(T) == 2)
    return T(__builtin_bswap16(uint16_t(v)));
  else if constexpr (sizeof(T) == 4)
    return T(__builtin_bswap32(uint32_t(v)));
  else
    return T(__builtin_bswap64(uint64_t(v)));
}

template <class T>
inline T load_le(const void *p)
{
  T v;
  memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big)
    v = zub_bswap(v);
  return v;
}

// The bytes 01 02 read as uint16_t give 0x0102, or 258, on either kind of host.
template <class T>
inline T load_be(const void *p)
{
  T v;
  memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::little)
    v = zub_bswap(v);
  return v;
}

template <class T>
inline void store_le(void *p, T v)
{
  if constexpr (std::endian::native == std::endian::big)
    v = zub_bswap(v);
  memcpy(p, &v, sizeof(v));
}

template <class T>
inline void store_be(void *p, T v)
{
  if constexpr (std::endian::native == std::endian::little)
    v = zub_bswap(v);
  memcpy(p, &v, sizeof(v));
}

inline uint64_t load_le64(const void *p) { return load_le<uint64_t>(p); }
inline uint32_t load_le32(const void *p) { return load_le<uint32_t>(p); }
inline uint16_t get_uint16_be(const void *p) { return load_be<uint16_t>(p); }
inline uint32_t get_uint32_be(const void *p) { return load_be<uint32_t>(p); }
inline uint64_t get_uint64_be(const void *p) { return load_be<uint64_t>(p); }
// The parameter type decides how many bytes store_be writes, here two.
inline void set_uint16_be(void *p, uint16_t v) { store_be(p, v); }
inline void set_uint32_be(void *p, uint32_t v) { store_be(p, v); }
inline void set_uint64_be(void *p, uint64_t v) { store_be(p, v); }
