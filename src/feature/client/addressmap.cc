// The client's address map.

#include "feature/client/addressmap.h"

#include <cctype>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "lib/container/map.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

namespace {

struct addressmap_entry_t {
  char *new_address;
  time_t expires;
  addressmap_entry_source_t source;
  unsigned src_wildcard : 1;
  unsigned dst_wildcard : 1;
};

strmap_t *addressmap = nullptr;

void addressmap_ent_free(void *ent_)
{
  auto *ent = static_cast<addressmap_entry_t *>(ent_);
  if (!ent)
    return;
  zub_free(ent->new_address);
  zub_free(ent);
}

// Removes the entries for which `remove` holds.
template <class Pred>
void remove_if(Pred remove)
{
  if (!addressmap)
    return;
  for (strmap_iter_t it = strmap_iter_init(addressmap); !strmap_iter_done(it);) {
    const char *key;
    void *val;
    strmap_iter_get(it, &key, &val);
    auto *ent = static_cast<addressmap_entry_t *>(val);
    if (remove(ent)) {
      addressmap_ent_free(ent);
      it = strmap_iter_next_rmv(addressmap, it);
    } else {
      it = strmap_iter_next(addressmap, it);
    }
  }
}

}  // namespace

void addressmap_init(void)
{
  if (!addressmap)
    addressmap = strmap_new();
}

void addressmap_free_all(void)
{
  if (addressmap)
    strmap_free(addressmap, addressmap_ent_free);
}

void addressmap_clear_configured(void)
{
  remove_if([](const addressmap_entry_t *ent) { return ent->expires == 0; });
}

void addressmap_clear_transient(void)
{
  remove_if([](const addressmap_entry_t *ent) { return ent->expires != 0; });
}

void addressmap_register(const char *address, char *new_address, time_t expires,
                         addressmap_entry_source_t source, int wildcard_addr,
                         int wildcard_new_addr)
{
  addressmap_init();
  auto *ent = static_cast<addressmap_entry_t *>(zub_malloc_zero(sizeof(addressmap_entry_t)));
  ent->new_address = new_address;
  ent->expires = expires;
  ent->source = source;
  ent->src_wildcard = wildcard_addr ? 1 : 0;
  ent->dst_wildcard = wildcard_new_addr ? 1 : 0;
  addressmap_ent_free(strmap_set_lc(addressmap, address, ent));
}

int addressmap_register_auto(const char *from, const char *to, time_t expires,
                             addressmap_entry_source_t source, const char **msg)
{
  const char *reason = "whoops, forgot the error message";
  int from_wildcard = 0, to_wildcard = 0;
  if (!strcmp(to, "*") || !strcmp(from, "*")) {
    reason = "can't remap from or to *";
    goto err;
  }
  if (!strncmp(from, "*.", 2)) {
    from += 2;
    from_wildcard = 1;
    if (!strncmp(to, "*.", 2)) {
      to += 2;
      to_wildcard = 1;
    }
  }
  if (!from_wildcard && !strncmp(to, "*.", 2)) {
    reason = "can only use wildcard (i.e. '*.') if 'from' address uses wildcard also";
    goto err;
  }
  if (address_is_invalid_destination(to, 1)) {
    reason = "destination is invalid";
    goto err;
  }
  addressmap_register(from, zub_strdup(to), expires, source, from_wildcard, to_wildcard);
  return 0;
err:
  if (msg)
    *msg = reason;
  return -1;
}

const char *addressmap_get_mapping(const char *address, time_t *expires,
                                   addressmap_entry_source_t *source, int *wildcard_addr,
                                   int *wildcard_new_addr)
{
  if (!addressmap)
    return nullptr;
  const auto *ent = static_cast<const addressmap_entry_t *>(strmap_get_lc(addressmap, address));
  if (!ent)
    return nullptr;
  if (expires)
    *expires = ent->expires;
  if (source)
    *source = ent->source;
  if (wildcard_addr)
    *wildcard_addr = ent->src_wildcard;
  if (wildcard_new_addr)
    *wildcard_new_addr = ent->dst_wildcard;
  return ent->new_address;
}

int addressmap_size(void)
{
  return addressmap ? strmap_size(addressmap) : 0;
}

int address_is_invalid_destination(const char *address, int client)
{
  const or_options_t *options = get_options();
  if (client ? options->AllowNonRFC953Hostnames : options->ServerDNSAllowNonRFC953Hostnames)
    return 0;
  zub_addr_t a;
  if (zub_addr_parse(&a, address) >= 0)
    return 0;
  for (; *address; ++address) {
    const unsigned char c = static_cast<unsigned char>(*address);
    if (!isalnum(c) && c != '-' && c != '.' && c != '_')
      return 1;
  }
  return 0;
}
