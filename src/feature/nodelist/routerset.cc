#include "feature/nodelist/routerset.h"

#include <cstring>

#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

routerset_t *routerset_new(void)
{
  routerset_t *result = zub_new_zero<routerset_t>();
  result->list = smartlist_new();
  result->names = strmap_new();
  result->digests = digestmap_new();
  result->policies = smartlist_new();
  result->country_names = smartlist_new();
  return result;
}

// Entries are kept in their text form for now; matching them against relays
// comes with the node list.
int routerset_parse(routerset_t *target, const char *s, const char *description)
{
  smartlist_t *list = smartlist_new();
  smartlist_split_string(list, s, ",", SPLIT_SKIP_EMPTY | SPLIT_TRIM, 0);
  for (char *entry : smartlist_range<char>(list))
    log_debug(LD_CONFIG, "Adding %s to %s", entry, description);
  smartlist_add_all(target->list, list);
  smartlist_free(list);
  return 0;
}

char *routerset_to_string(const routerset_t *set)
{
  if (!set || !set->list)
    return zub_strdup("");
  return smartlist_join_strings(set->list, ",", 0, nullptr);
}

int routerset_needs_geoip(const routerset_t *set)
{
  if (!set || !set->list)
    return 0;
  for (const char *entry : smartlist_range<char>(set->list))
    if (entry[0] == '{')
      return 1;
  return 0;
}

int routerset_equal(const routerset_t *old, const routerset_t *new_)
{
  const int n_old = (old && old->list) ? smartlist_len(old->list) : 0;
  const int n_new = (new_ && new_->list) ? smartlist_len(new_->list) : 0;
  if (n_old != n_new)
    return 0;
  for (int i = 0; i < n_old; ++i)
    if (strcmp(static_cast<const char *>(smartlist_get(old->list, i)),
               static_cast<const char *>(smartlist_get(new_->list, i))))
      return 0;
  return 1;
}

void routerset_free_(routerset_t *routerset)
{
  if (!routerset)
    return;
  SMARTLIST_FOREACH(routerset->list, char *, cp, zub_free(cp));
  smartlist_free(routerset->list);
  smartlist_free(routerset->policies);
  SMARTLIST_FOREACH(routerset->country_names, char *, cp, zub_free(cp));
  smartlist_free(routerset->country_names);
  strmap_free(routerset->names, nullptr);
  digestmap_free(routerset->digests, nullptr);
  zub_free(routerset);
}
