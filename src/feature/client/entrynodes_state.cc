// Guards across restarts and toward controllers: the "Guard" lines of the
// state file, the "entry-guards" answer, dropping every guard, guard
// fractions and the missing-descriptor message.
#include <cmath>
#include <cstdio>
#include <cstring>

#include <bsd/string.h>
#include <string>
#include <string_view>

#include "app/config/or_options_st.h"
#include "app/config/options.h"
#include "app/config/statefile.h"
#include "feature/client/circpathbias.h"
#include "feature/client/entrynodes.h"
#include "feature/client/entrynodes_internal.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/math/fp.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"
#include "lib/wallclock/wallclock.h"

// ---- The Guard line ----

namespace {

// The path-bias counters in the order they are written.
struct pb_field_t {
  const char *key;  // without "pb_"
  double guard_pathbias_t::*field;
};
constexpr pb_field_t pb_fields[] = {
    {"use_attempts", &guard_pathbias_t::use_attempts},
    {"use_successes", &guard_pathbias_t::use_successes},
    {"circ_attempts", &guard_pathbias_t::circ_attempts},
    {"circ_successes", &guard_pathbias_t::circ_successes},
    {"successful_circuits_closed", &guard_pathbias_t::successful_circuits_closed},
    {"collapsed_circuits", &guard_pathbias_t::collapsed_circuits},
    {"unusable_circuits", &guard_pathbias_t::unusable_circuits},
    {"timeouts", &guard_pathbias_t::timeouts},
};

// The keys a line may carry, in the order they are written.
enum known_key_t {
  K_IN,
  K_RSA_ID,
  K_BRIDGE_ADDR,
  K_NICKNAME,
  K_SAMPLED_ON,
  K_SAMPLED_BY,
  K_UNLISTED_SINCE,
  K_LISTED,
  K_CONFIRMED_ON,
  K_CONFIRMED_IDX,
  K_PB_FIRST,
  K_COUNT = K_PB_FIRST + sizeof(pb_fields) / sizeof(pb_fields[0]),
};
constexpr const char *plain_keys[K_PB_FIRST] = {
    "in",       "rsa_id",         "bridge_addr", "nickname",     "sampled_on",
    "sampled_by", "unlisted_since", "listed",      "confirmed_on", "confirmed_idx",
};

int key_index(std::string_view key)
{
  for (int i = 0; i < K_PB_FIRST; ++i)
    if (key == plain_keys[i])
      return i;
  if (key.substr(0, 3) == "pb_") {
    for (int i = 0; i < K_COUNT - K_PB_FIRST; ++i)
      if (key.substr(3) == pb_fields[i].key)
        return K_PB_FIRST + i;
  }
  return -1;
}

void parse_date(const char *key, const char *value, time_t *out)
{
  if (!value)
    return;
  if (parse_iso_time_(value, out, 1, 1) < 0) {
    log_warn(LD_CIRC, "Unable to parse %s %s from guard", key, escaped(value));
    *out = 0;
  }
}

void append_date(std::string &out, const char *key, time_t t)
{
  char tbuf[ISO_TIME_LEN + 1];
  format_iso_time_nospace(tbuf, t);
  out += std::string(" ") + key + "=" + tbuf;
}

}  // namespace

int entry_guard_state_word_is_known(const char *word)
{
  const char *eq = strchr(word, '=');
  return eq && key_index(std::string_view(word, eq - word)) >= 0;
}

entry_guard_t *entry_guard_parse_from_state(const char *s)
{
  const char *values[K_COUNT] = {};
  smartlist_t *words = smartlist_new();
  smartlist_split_string(words, s, " ", SPLIT_SKIP_EMPTY, 0);
  smartlist_t *extra = smartlist_new();
  SMARTLIST_FOREACH_BEGIN (words, char *, word) {
    const char *eq = strchr(word, '=');
    const int k = eq ? key_index(std::string_view(word, eq - word)) : -1;
    if (k < 0 || values[k]) {
      smartlist_add(extra, word);
      continue;
    }
    values[k] = eq + 1;
  } SMARTLIST_FOREACH_END(word);

  entry_guard_t *guard = nullptr;
  if (!values[K_IN]) {
    log_warn(LD_CIRC, "Guard missing 'in' field");
    goto done;
  }
  if (!values[K_RSA_ID]) {
    log_warn(LD_CIRC, "Guard missing RSA ID field");
    goto done;
  }
  {
    char identity[DIGEST_LEN];
    if (strlen(values[K_RSA_ID]) != HEX_DIGEST_LEN ||
        base16_decode(identity, DIGEST_LEN, values[K_RSA_ID], HEX_DIGEST_LEN) != DIGEST_LEN) {
      log_warn(LD_CIRC, "Unable to decode guard identity %s", escaped(values[K_RSA_ID]));
      goto done;
    }
    guard = zub_new_zero<entry_guard_t>();
    guard->is_persistent = 1;
    guard->selection_name = zub_strdup(values[K_IN]);
    memcpy(guard->identity, identity, DIGEST_LEN);
  }
  if (values[K_NICKNAME]) {
    strlcpy(guard->nickname, values[K_NICKNAME], sizeof(guard->nickname));
  } else {
    guard->nickname[0] = '$';
    base16_encode(guard->nickname + 1, sizeof(guard->nickname) - 1, guard->identity, DIGEST_LEN);
  }
  if (values[K_BRIDGE_ADDR]) {
    zub_addr_port_t ap;
    if (zub_addr_port_parse(LOG_WARN, values[K_BRIDGE_ADDR], &ap.addr, &ap.port, -1) == 0)
      guard->bridge_addr = zub_addr_port_new(&ap.addr, ap.port);
  }
  parse_date("sampled_on", values[K_SAMPLED_ON], &guard->sampled_on_date);
  if (guard->sampled_on_date <= 0)
    guard->sampled_on_date = approx_time();
  parse_date("unlisted_since", values[K_UNLISTED_SINCE], &guard->unlisted_since_date);
  parse_date("confirmed_on", values[K_CONFIRMED_ON], &guard->confirmed_on_date);
  if (values[K_SAMPLED_BY])
    guard->sampled_by_version = zub_strdup(values[K_SAMPLED_BY]);
  guard->currently_listed = values[K_LISTED] && strcmp(values[K_LISTED], "0") != 0;
  guard->confirmed_idx = -1;
  if (values[K_CONFIRMED_IDX]) {
    int ok = 0;
    const long idx = zub_parse_long(values[K_CONFIRMED_IDX], 10, 0, INT32_MAX, &ok, nullptr);
    if (ok)
      guard->confirmed_idx = static_cast<int>(idx);
    else
      log_warn(LD_GUARD, "Guard has invalid confirmed_idx %s", escaped(values[K_CONFIRMED_IDX]));
  }
  if (smartlist_len(extra))
    guard->extra_state_fields = smartlist_join_strings(extra, " ", 0, nullptr);
  guard->is_reachable = GUARD_REACH_MAYBE;

  for (int i = 0; i < K_COUNT - K_PB_FIRST; ++i) {
    const char *value = values[K_PB_FIRST + i];
    if (!value)
      continue;
    int ok = 0;
    const double d = zub_parse_double(value, 0.0, 1e9, &ok, nullptr);
    // NaN passes the range check; it is no count.
    if (ok && !std::isnan(d))
      guard->pb.*pb_fields[i].field = d;
    else
      log_warn(LD_CIRC, "Guard has invalid pb_%s %s", pb_fields[i].key, escaped(value));
  }

  {
    const or_options_t *options = get_options();
    const double use_successes = pathbias_get_use_success_count(guard);
    if (guard->pb.use_attempts > 1e-9 &&
        use_successes / guard->pb.use_attempts < pathbias_get_extreme_use_rate(options) &&
        pathbias_get_dropguards(options)) {
      guard->pb.path_bias_disabled = 1;
      log_info(LD_GENERAL, "Path use bias is too high (%f/%f); disabling node %s",
               use_successes, guard->pb.use_attempts, guard->nickname);
    }
    const double close_successes = pathbias_get_close_success_count(guard);
    if (guard->pb.circ_attempts > 1e-9 &&
        close_successes / guard->pb.circ_attempts < pathbias_get_extreme_rate(options) &&
        pathbias_get_dropguards(options)) {
      guard->pb.path_bias_disabled = 1;
      log_info(LD_GENERAL, "Path bias is too high (%f/%f); disabling node %s",
               guard->pb.circ_successes, guard->pb.circ_attempts, guard->nickname);
    }
  }

done:
  smartlist_free(extra);
  SMARTLIST_FOREACH(words, char *, w, zub_free(w));
  smartlist_free(words);
  return guard;
}

char *entry_guard_encode_for_state(entry_guard_t *guard)
{
  zub_require(guard);
  std::string out = std::string("in=") + guard->selection_name;
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), guard->identity, DIGEST_LEN);
  out += std::string(" rsa_id=") + hex;
  if (guard->bridge_addr)
    out += std::string(" bridge_addr=") +
           fmt_addrport(&guard->bridge_addr->addr, guard->bridge_addr->port);
  if (guard->nickname[0] && is_legal_nickname(guard->nickname))
    out += std::string(" nickname=") + guard->nickname;
  append_date(out, "sampled_on", guard->sampled_on_date);
  if (guard->sampled_by_version)
    out += std::string(" sampled_by=") + guard->sampled_by_version;
  if (guard->unlisted_since_date > 0)
    append_date(out, "unlisted_since", guard->unlisted_since_date);
  out += std::string(" listed=") + (guard->currently_listed ? "1" : "0");
  if (guard->confirmed_idx >= 0) {
    append_date(out, "confirmed_on", guard->confirmed_on_date);
    out += " confirmed_idx=" + std::to_string(guard->confirmed_idx);
  }
  for (const pb_field_t &f : pb_fields) {
    double value = guard->pb.*f.field;
    if (f.field == &guard_pathbias_t::use_successes)
      value = pathbias_get_use_success_count(guard);
    else if (f.field == &guard_pathbias_t::successful_circuits_closed)
      value = pathbias_get_close_success_count(guard);
    if (value >= 0.000001) {
      char buf[64];
      snprintf(buf, sizeof(buf), " pb_%s=%f", f.key, value);
      out += buf;
    }
  }
  if (guard->extra_state_fields)
    out += std::string(" ") + guard->extra_state_fields;
  return zub_strdup(out.c_str());
}

// ---- The state file ----

int entry_guards_parse_state(or_state_t *state, int set, char **msg)
{
  smartlist_t *contexts = get_guard_contexts();
  if (set) {
    SMARTLIST_FOREACH(contexts, guard_selection_t *, gs, guard_selection_free(gs));
    smartlist_clear(contexts);
    // Chosen again on next use.
    entry_guards_forget_current_context();
  }

  int n_errors = 0;
  smartlist_t *guards = smartlist_new();
  for (const config_line_t *line = state->Guard; line; line = line->next) {
    entry_guard_t *guard = entry_guard_parse_from_state(line->value);
    if (!guard) {
      ++n_errors;
      continue;
    }
    if (!strcmp(guard->selection_name, "legacy")) {
      ++n_errors;
      entry_guard_free(guard);
      continue;
    }
    smartlist_add(guards, guard);
  }

  SMARTLIST_FOREACH_BEGIN (guards, entry_guard_t *, guard) {
    if (!set) {
      entry_guard_free(guard);
      continue;
    }
    guard_selection_t *gs = get_guard_selection_by_name(guard->selection_name, GS_TYPE_INFER, 1);
    smartlist_add(gs->sampled_entry_guards, guard);
    guard->in_selection = gs;
  } SMARTLIST_FOREACH_END(guard);
  smartlist_free(guards);

  if (set) {
    SMARTLIST_FOREACH(contexts, guard_selection_t *, gs, entry_guards_update_all(gs));
  }

  if (n_errors) {
    if (msg && !*msg)
      *msg = zub_strdup("parsing error");
    return -1;
  }
  return 0;
}

void entry_guards_update_state(or_state_t *state)
{
  smartlist_t *contexts = get_guard_contexts_if_any();
  if (!contexts)
    return;
  config_line_t *lines = nullptr;
  config_line_t **next = &lines;
  SMARTLIST_FOREACH_BEGIN (contexts, guard_selection_t *, gs) {
    SMARTLIST_FOREACH_BEGIN (gs->sampled_entry_guards, entry_guard_t *, guard) {
      if (!guard->is_persistent)
        continue;
      *next = zub_new_zero<config_line_t>();
      (*next)->key = zub_strdup("Guard");
      (*next)->value = entry_guard_encode_for_state(guard);
      next = &(*next)->next;
    } SMARTLIST_FOREACH_END(guard);
  } SMARTLIST_FOREACH_END(gs);
  config_free_lines(state->Guard);
  state->Guard = lines;
  if (!get_options()->AvoidDiskWrites)
    entrynodes_hooks()->or_state_mark_dirty(state, 0);
}

// ---- Controller ----

int getinfo_helper_entry_guards(control_connection_t *conn, const char *question, char **answer,
                                const char **errmsg)
{
  (void)conn;
  (void)errmsg;
  if (strcmp(question, "entry-guards") && strcmp(question, "helper-nodes"))
    return 0;
  guard_selection_t *gs = get_guard_selection_info();
  std::string out;
  SMARTLIST_FOREACH_BEGIN (gs->sampled_entry_guards, const entry_guard_t *, guard) {
    char name[MAX_VERBOSE_NICKNAME_LEN + 1];
    if (const node_t *node = node_get_by_id(guard->identity)) {
      node_get_verbose_nickname(node, name);
    } else {
      name[0] = '$';
      base16_encode(name + 1, HEX_DIGEST_LEN + 1, guard->identity, DIGEST_LEN);
    }
    const char *status;
    time_t when = 0;
    if (guard->confirmed_idx < 0) {
      status = "never-connected";
    } else if (!guard->currently_listed) {
      status = "unusable";
      when = guard->unlisted_since_date;
    } else if (guard->is_filtered_guard) {
      if (guard->is_reachable != GUARD_REACH_NO) {
        status = "up";
      } else {
        status = "down";
        when = guard->failing_since;
      }
    } else {
      status = "unusable";
    }
    out += std::string(name) + " " + status;
    if (when) {
      char tbuf[ISO_TIME_LEN + 1];
      format_iso_time(tbuf, when);
      out += std::string(" ") + tbuf;
    }
    out += "\n";
  } SMARTLIST_FOREACH_END(guard);
  *answer = zub_strdup(out.c_str());
  return 0;
}

void remove_all_entry_guards(void)
{
  guard_selection_t *gs = get_guard_selection_info();
  char *name = zub_strdup(gs->name);
  const guard_selection_type_t type = gs->type;
  SMARTLIST_FOREACH(gs->sampled_entry_guards, entry_guard_t *, guard,
                    control_event_guard(guard->nickname, guard->identity, "DROPPED"));
  if (gs == get_curr_guard_context())
    entry_guards_forget_current_context();
  smartlist_remove_keeporder(get_guard_contexts(), gs);
  guard_selection_free(gs);
  gs = get_guard_selection_by_name(name, type, 1);
  entry_guards_changed_for_guard_selection(gs);
  zub_free(name);
}

// ---- Guard fraction ----

int should_apply_guardfraction(const networkstatus_t *ns)
{
  const or_options_t *options = get_options();
  if (options->UseGuardFraction != -1)
    return options->UseGuardFraction;
  return networkstatus_get_param(ns, "UseGuardFraction", 0, 0, 1);
}

void guard_get_guardfraction_bandwidth(guardfraction_bandwidth_t *guardfraction_bw,
                                       int orig_bandwidth, uint32_t guardfraction_percentage)
{
  zub_require(guardfraction_percentage <= 100);
  const double guard_part = guardfraction_percentage / 100.0 * orig_bandwidth;
  const long rounded = zub_lround(guard_part);
  zub_require(rounded >= INT32_MIN && rounded <= INT32_MAX);
  guardfraction_bw->guard_bw = static_cast<int>(rounded);
  guardfraction_bw->non_guard_bw = orig_bandwidth - static_cast<int>(rounded);
}

// ---- Missing descriptors ----

char *guard_selection_get_err_str_if_dir_info_missing(guard_selection_t *gs, int using_mds,
                                                      int num_present, int num_usable)
{
  if (!gs->primary_guards_up_to_date)
    entry_guards_update_primary(gs);
  const int num_to_check = get_n_primary_guards_to_use(GUARD_USAGE_TRAFFIC) + 1;
  int n_considered = 0, n_missing_descriptors = 0;
  SMARTLIST_FOREACH_BEGIN (gs->primary_entry_guards, entry_guard_t *, guard) {
    entry_guard_consider_retry(guard);
    if (guard->is_reachable == GUARD_REACH_NO)
      continue;
    ++n_considered;
    if (!entry_guard_has_usable_descriptor(guard))
      ++n_missing_descriptors;
    if (n_considered >= num_to_check)
      break;
  } SMARTLIST_FOREACH_END(guard);
  if (!n_missing_descriptors)
    return nullptr;
  char *msg = nullptr;
  zub_asprintf(&msg,
               "We're missing descriptors for %d/%d of our primary entry guards (total "
               "%sdescriptors: %d/%d).",
               n_missing_descriptors, num_to_check, using_mds ? "micro" : "", num_present,
               num_usable);
  return msg;
}

char *entry_guards_get_err_str_if_dir_info_missing(int using_mds, int num_present,
                                                   int num_usable)
{
  return guard_selection_get_err_str_if_dir_info_missing(get_guard_selection_info(), using_mds,
                                                         num_present, num_usable);
}
