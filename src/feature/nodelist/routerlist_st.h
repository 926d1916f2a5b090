#pragma once
// The process-wide store of server descriptors and extra-info documents,
// with the two on-disk stores that hold their texts.

#include <cstddef>

#include "lib/container/map.h"

struct smartlist_t;
struct zub_mmap_t;

enum store_type_t : int {
  ROUTER_STORE = 0,
  EXTRAINFO_STORE = 1,
};

// One store file with its journal ("<fname_base>" and "<fname_base>.new" in
// the cache directory).
struct desc_store_t {
  const char *fname_base;   // "cached-descriptors" or "cached-extrainfo"
  const char *description;  // for log lines
  zub_mmap_t *mmap;         // the mapped store file, or null
  store_type_t type;
  size_t journal_len;    // bytes in the journal
  size_t store_len;      // bytes in the store file as last written or loaded
  size_t bytes_dropped;  // text in either file of documents no longer held
};

struct routerlist_t {
  // RSA identity digest -> the current routerinfo_t of that relay.
  digestmap_t *identity_map;
  // Descriptor digest -> signed_descriptor_t of every held descriptor,
  // current (its cache_info) or old.
  digestmap_t *desc_digest_map;
  // Extra-info document digest -> extrainfo_t; owns them.
  digestmap_t *extra_info_map;
  // Announced extra-info digest (non-zero only) -> the announcing
  // signed_descriptor_t, current or old.
  digestmap_t *desc_by_eid_map;
  smartlist_t *routers;      // of routerinfo_t, current; owned
  smartlist_t *old_routers;  // of signed_descriptor_t, kept for serving; owned
  desc_store_t desc_store;
  desc_store_t extrainfo_store;
};
