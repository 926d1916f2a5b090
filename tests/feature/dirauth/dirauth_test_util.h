#pragma once
// Small fixtures the authority's tests share: a settable clock, files
// written into a private directory, identities and vote entries.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "feature/dirauth/dirauth_hooks.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "support/hooks.h"
#include "support/temp_dir.h"

// The authority's clock, set by the test, and put back when it goes.
class FakeClock {
 public:
  explicit FakeClock(time_t now) : restore_(dirauth_hooks())
  {
    now_ = now;
    dirauth_hooks()->now = [] { return now_; };
  }
  void set(time_t now) { now_ = now; }
  time_t now() const { return now_; }

 private:
  HookRestore<dirauth_hooks_t> restore_;
  static inline time_t now_ = 0;
};

// A 20-byte identity made of one repeated byte, and its upper-case hex.
inline std::string identity(uint8_t b)
{
  return std::string(DIGEST_LEN, char(b));
}
inline std::string identity_hex(uint8_t b)
{
  char hex[HEX_DIGEST_LEN + 1];
  const std::string id = identity(b);
  base16_encode(hex, sizeof hex, id.data(), id.size());
  return hex;
}

inline std::string write_file(const TempDir &dir, const std::string &name, const std::string &text)
{
  const std::string path = dir.path(name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Vote entries for the given identity bytes, in the order given (the
// readers sort them); freed with the list.
class VoteEntries {
 public:
  explicit VoteEntries(std::initializer_list<uint8_t> ids) : list_(smartlist_new())
  {
    for (uint8_t b : ids) {
      auto *vrs = zub_new_zero<vote_routerstatus_t>();
      memset(vrs->status.identity_digest, b, DIGEST_LEN);
      smartlist_add(list_, vrs);
    }
  }
  ~VoteEntries()
  {
    SMARTLIST_FOREACH(list_, vote_routerstatus_t *, vrs, vote_routerstatus_free(vrs));
    smartlist_free(list_);
  }
  VoteEntries(const VoteEntries &) = delete;
  VoteEntries &operator=(const VoteEntries &) = delete;

  smartlist_t *list() { return list_; }
  // The entry with that identity byte.
  vote_routerstatus_t *get(uint8_t b)
  {
    SMARTLIST_FOREACH(list_, vote_routerstatus_t *, vrs, {
      if (static_cast<uint8_t>(vrs->status.identity_digest[0]) == b)
        return vrs;
    });
    ADD_FAILURE() << "no entry " << int(b);
    return nullptr;
  }

 private:
  smartlist_t *list_;
};

// The strings of a list of owned strings, in order, and the list freed.
class StringList {
 public:
  StringList() : list_(smartlist_new()) {}
  ~StringList()
  {
    SMARTLIST_FOREACH(list_, char *, s, zub_free(s));
    smartlist_free(list_);
  }
  StringList(const StringList &) = delete;
  StringList &operator=(const StringList &) = delete;
  smartlist_t *list() { return list_; }
  std::vector<std::string> strings() const
  {
    std::vector<std::string> out;
    SMARTLIST_FOREACH(list_, const char *, s, out.emplace_back(s));
    return out;
  }

 private:
  smartlist_t *list_;
};
