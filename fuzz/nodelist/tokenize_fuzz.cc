// The document tokenizer over arbitrary text held in a buffer of exactly its
// size, with a table that uses every argument, object, count and position
// rule. The first byte picks the flags. Every token must be well formed, and
// clearing the tokens must release every key, on failure too. A text
// without NUL must give the same items read whole as read item by item.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "feature/nodelist/parsecommon.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/memarea/memarea.h"

namespace {

const token_rule_t table[] = {
    {"router", K_ROUTER, 5, 5, 0, NO_OBJ, 1, 1, RULE_AT_START, 0},
    {"published", K_PUBLISHED, 1, 1, 1, NO_OBJ, 0, 1, 0, 0},
    {"family", K_FAMILY, 0, TOKEN_NO_LIMIT, 0, NO_OBJ, 0, TOKEN_NO_LIMIT, 0, 0},
    {"bandwidth", K_BANDWIDTH, 3, 4, 0, NO_OBJ, 0, 1, 0, 0},
    {"signing-key", K_SIGNING_KEY, 0, 0, 0, NEED_KEY_1024, 0, 1, 0, 0},
    {"dir-signing-key", K_DIR_SIGNING_KEY, 0, 0, 0, NEED_KEY, 0, 1, 0, 0},
    {"onion-key", K_ONION_KEY, 0, 0, 0, NEED_SKEY_1024, 0, 1, 0, 0},
    {"crosscert", K_ONION_KEY_CROSSCERT, 1, 1, 0, NEED_OBJ, 0, 1, 0, 0},
    {"anything", K_M, 0, TOKEN_NO_LIMIT, 0, OBJ_OK, 0, TOKEN_NO_LIMIT, 0, 0},
    {"opt", K_OPT, 0, TOKEN_NO_LIMIT, 1, OBJ_OK, 0, TOKEN_NO_LIMIT, 0, 0},
    {"@purpose", A_PURPOSE, 1, 1, 1, NO_OBJ, 0, 1, 0, 1},
    {"router-signature", K_ROUTER_SIGNATURE, 0, 0, 0, NEED_OBJ, 1, 1, RULE_AT_END, 0},
    TOKEN_RULE_END,
};

void check(const directory_token_t *t)
{
  if (t->tp < 0 || t->tp >= ERR_ || t->error || t->n_args < 0 || t->n_args > MAX_ARGS)
    abort();
  for (int i = 0; i < t->n_args; ++i)
    if (!t->args[i])
      abort();
  if (t->object_body && t->key)
    abort();
}

bool same_text(const char *a, const char *b)
{
  return (!a && !b) || (a && b && !strcmp(a, b));
}

// The items of [text, end) one at a time against `toks`, up to the first
// failure, where the whole reading stops too.
void compare_item_by_item(const char *text, const char *end, smartlist_t *toks)
{
  memarea_t *area = memarea_new();
  int i = 0;
  for (const char *s = text; s < end; ++i) {
    directory_token_t *t = get_next_token(area, &s, end, table);
    if (t->tp == ERR_) {
      token_clear(t);
      break;
    }
    if (i >= smartlist_len(toks))
      abort();
    const auto *w = static_cast<const directory_token_t *>(smartlist_get(toks, i));
    if (w->tp != t->tp || w->n_args != t->n_args || w->object_size != t->object_size ||
        !same_text(w->object_type, t->object_type) || !w->key != !t->key ||
        !w->object_body != !t->object_body ||
        (w->object_body && memcmp(w->object_body, t->object_body, w->object_size)))
      abort();
    for (int k = 0; k < t->n_args; ++k)
      if (strcmp(w->args[k], t->args[k]))
        abort();
    token_clear(t);
  }
  if (i != smartlist_len(toks))
    abort();
  memarea_drop_all(area);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static bool quiet = [] {
    log_global_min_severity_ = LOG_ERR;
    return true;
  }();
  (void)quiet;
  if (size < 1)
    return 0;
  const int flags = data[0] & 7;
  const size_t len = size - 1;
  std::unique_ptr<char[]> text(new char[len ? len : 1]);
  memcpy(text.get(), data + 1, len);

  memarea_t *area = memarea_new();
  smartlist_t *toks = smartlist_new();
  (void)tokenize_string(area, text.get(), text.get() + len, toks, table, flags);
  SMARTLIST_FOREACH(toks, directory_token_t *, t, check(t));
  if (!memchr(text.get(), '\0', len))
    compare_item_by_item(text.get(), text.get() + len, toks);
  SMARTLIST_FOREACH(toks, directory_token_t *, t, token_clear(t));
  smartlist_free(toks);
  memarea_drop_all(area);
  return 0;
}
