#include "feature/nodelist/node_select.h"

#include <cstdint>

#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_select_internal.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/math/fp.h"

bool warned_missing_bandwidth = false;

const char *bandwidth_weight_rule_to_string(bandwidth_weight_rule_t rule)
{
  switch (rule) {
    case NO_WEIGHTING:
      return "no weighting";
    case WEIGHT_FOR_EXIT:
      return "weight as exit";
    case WEIGHT_FOR_MID:
      return "weight as middle node";
    case WEIGHT_FOR_GUARD:
      return "weight as guard";
    case WEIGHT_FOR_DIR:
      return "weight as directory";
  }
  return "unknown rule";
}

void node_weights_for_rule(bandwidth_weight_rule_t rule, node_weights_t *out)
{
  const double scale = networkstatus_get_weight_scale_param(nullptr);
  auto w = [](const char *name) -> double {
    return networkstatus_get_bw_weight(nullptr, name, -1);
  };
  node_weights_t r;
  switch (rule) {
    case WEIGHT_FOR_GUARD:
      r = {w("Wgg"), w("Wgm"), 0, w("Wgd"), w("Wgb"), w("Wmb"), w("Web"), w("Wdb")};
      break;
    case WEIGHT_FOR_MID:
      r = {w("Wmg"), w("Wmm"), w("Wme"), w("Wmd"), w("Wgb"), w("Wmb"), w("Web"), w("Wdb")};
      break;
    case WEIGHT_FOR_EXIT:
      r = {w("Weg"), w("Wem"), w("Wee"), w("Wed"), w("Wgb"), w("Wmb"), w("Web"), w("Wdb")};
      break;
    case WEIGHT_FOR_DIR:
      r = {w("Wbg"), w("Wbm"), w("Wbe"), w("Wbd"), scale, scale, scale, scale};
      break;
    case NO_WEIGHTING:
      r = {scale, scale, scale, scale, scale, scale, scale, scale};
      break;
    default:
      zub_require_unreached();
  }
  double *all[] = {&r.wg, &r.wm, &r.we, &r.wd, &r.wgb, &r.wmb, &r.web, &r.wdb};
  bool negative = false;
  for (double *v : all)
    negative |= *v < 0;
  if (negative) {
    log_debug(LD_CIRC, "Got negative bandwidth weights. Defaulting to naive selection algorithm.");
    for (double *v : all)
      *v = scale;
  }
  for (double *v : all)
    *v /= scale;
  *out = r;
}

void scale_array_elements_to_u64(uint64_t *entries_out, const double *entries_in, int n_entries,
                                 uint64_t *total_out)
{
  double total = 0;
  for (int i = 0; i < n_entries; ++i)
    total += entries_in[i];
  // A quarter of the range leaves room for rounding up in every entry.
  const double scale_factor = total > 0 ? static_cast<double>(INT64_MAX) / total / 4 : 0;
  uint64_t sum = 0;
  for (int i = 0; i < n_entries; ++i) {
    entries_out[i] = static_cast<uint64_t>(zub_llround(entries_in[i] * scale_factor));
    sum += entries_out[i];
  }
  if (total_out)
    *total_out = sum;
}

int choose_array_element_by_weight(const uint64_t *entries, int n_entries)
{
  if (n_entries < 1)
    return -1;
  uint64_t total = 0;
  for (int i = 0; i < n_entries; ++i) {
    // Also catches a wrap past 2^64, which would otherwise look small.
    zub_require(entries[i] < static_cast<uint64_t>(INT64_MAX) - total);
    total += entries[i];
  }
  if (total == 0)
    return crypto_rand_int(static_cast<unsigned>(n_entries));
  const uint64_t rand_val = crypto_rand_uint64(total);
  return select_array_member_cumulative_timei(entries, n_entries, total, rand_val);
}
