// Checks a consensus's bandwidth weights against the balancing equations
// of the case its bandwidth totals fall into. Logs and answers only.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "feature/nodelist/describe.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {

// The eleven weights in the order the failure messages and reading use.
struct weights {
  // Held on the consensus's own scale at first. networkstatus_verify_bw_weights later divides each
  // field in place, after which 1.0 is the full scale. weight_sums_hold needs the first form,
  // sum_entries the second.
  double Wgg, Wgm, Wgd, Wmg, Wmm, Wme, Wmd, Weg, Wem, Wee, Wed;
};

// Class totals (kilobytes) and weighted position totals.
struct totals {
  // sum_entries adds each counted entry to exactly one of G, M, E and D and also to T, so the
  // first four sum to T.
  int64_t G = 0, M = 0, E = 0, D = 0, T = 0;
  double Gtotal = 0, Mtotal = 0, Etotal = 0;
};

// The tolerance is one percent of the larger value: 1000 and 991 pass (9 against 10), 1000 and 989
// fail (11 against 10). Two zeros pass.
bool close_enough(double x, double y) { return std::fabs(x - y) <= 0.01 * std::max(x, y); }

// The shared checks, each failure logged with the case name and the tail.
struct verifier {
  const char *casename = "";
  // Held by reference, so both objects must outlive the verifier.
  const totals &t;
  const weights &w;
  bool valid = true;

  void fail_cmp(const char *lhs, double a, const char *op, const char *rhs, double b)
  {
    log_warn(LD_DIR,
             "Bw Weight Failure for %s: %s %f %s %s %f. G=%ld M=%ld E=%ld D=%ld T=%ld. "
             "Wgg=%f Wgd=%f Wmg=%f Wme=%f Wmd=%f Wee=%f Wed=%f",
             casename, lhs, a, op, rhs, b, (long)t.G, (long)t.M, (long)t.E, (long)t.D,
             (long)t.T, w.Wgg, w.Wgd, w.Wmg, w.Wme, w.Wmd, w.Wee, w.Wed);
    // Records the failure without stopping, so one run can log several broken equations.
    valid = false;
  }
  // Against T, which prints as an integer.
  void fail_t(const char *lhs, double a, const char *op)
  {
    log_warn(LD_DIR,
             "Bw Weight Failure for %s: %s %f %s T %ld. G=%ld M=%ld E=%ld D=%ld T=%ld. "
             "Wgg=%f Wgd=%f Wmg=%f Wme=%f Wmd=%f Wee=%f Wed=%f",
             casename, lhs, a, op, (long)t.T, (long)t.G, (long)t.M, (long)t.E, (long)t.D,
             (long)t.T, w.Wgg, w.Wgd, w.Wmg, w.Wme, w.Wmd, w.Wee, w.Wed);
    valid = false;
  }
  // Tests all three pairs because closeness does not chain: 100 is close to 100.9 and 100.9 to
  // 101.8, yet 100 and 101.8 differ by 1.8 against an allowed 1.018.
  void all_equal()
  {
    if (!close_enough(t.Etotal, t.Mtotal))
      fail_cmp("Etotal", t.Etotal, "!=", "Mtotal", t.Mtotal);
    if (!close_enough(t.Etotal, t.Gtotal))
      fail_cmp("Etotal", t.Etotal, "!=", "Gtotal", t.Gtotal);
    if (!close_enough(t.Gtotal, t.Mtotal))
      fail_cmp("Mtotal", t.Mtotal, "!=", "Gtotal", t.Gtotal);
  }
};

// Step 2: sums the weights must meet whatever the case.
bool weight_sums_hold(const weights &w, int64_t scale)
{
  bool ok = true;
  // At a scale of 10000 the sums may be off by 10, while the direct comparisons allow a difference
  // of 1. That 1 is in consensus units, so this has to run before the weights are divided.
  const double s = (double)scale, tol = 0.001 * s;
  if (std::fabs(w.Wmm - s) > 1) {
    log_warn(LD_BUG, "Wmm=%f != %ld", w.Wmm, (long)scale);
    ok = false;
  }
  if (std::fabs(w.Wem - w.Wee) > 1) {
    log_warn(LD_BUG, "Wem=%f != Wee=%f", w.Wem, w.Wee);
    ok = false;
  }
  if (std::fabs(w.Wgm - w.Wgg) > 1) {
    log_warn(LD_BUG, "Wgm=%f != Wgg=%f", w.Wgm, w.Wgg);
    ok = false;
  }
  if (std::fabs(w.Weg - w.Wed) > 1) {
    log_warn(LD_BUG, "Wed=%f != Weg=%f", w.Wed, w.Weg);
    ok = false;
  }
  if (std::fabs(w.Wgg + w.Wmg - s) > tol) {
    log_warn(LD_BUG, "Wgg=%f != %ld - Wmg=%f", w.Wgg, (long)scale, w.Wmg);
    ok = false;
  }
  if (std::fabs(w.Wee + w.Wme - s) > tol) {
    log_warn(LD_BUG, "Wee=%f != %ld - Wme=%f", w.Wee, (long)scale, w.Wme);
    ok = false;
  }
  if (std::fabs(w.Wgd + w.Wmd + w.Wed - s) > tol) {
    log_warn(LD_BUG, "Wgd=%f + Wmd=%f + Wed=%f != %ld", w.Wgd, w.Wmd, w.Wed, (long)scale);
    ok = false;
  }
  return ok;
}

totals sum_entries(networkstatus_t *ns, const weights &w)
{
  totals t;
  SMARTLIST_FOREACH_BEGIN (ns->routerstatus_list, const routerstatus_t *, rs) {
    // A skipped entry stays out of T as well, so it has no influence on which case is chosen.
    if (!rs->has_bandwidth) {
      log_warn(LD_BUG, "Missing consensus bandwidth for router %s", routerstatus_describe(rs));
      continue;
    }
    const int64_t b = rs->bandwidth_kb;
    // A bad exit counts as no exit: with the guard flag it goes to G, without it to M.
    const bool exit = rs->is_exit && !rs->is_bad_exit;
    const bool guard = rs->is_possible_guard;
    t.T += b;
    if (exit && guard) {
      t.D += b;
      // The entry is split over three positions: with Wgd=0.2, Wmd=0.3, Wed=0.5 and b=1000 it adds
      // 200, 300 and 500.
      t.Gtotal += w.Wgd * b;
      t.Mtotal += w.Wmd * b;
      t.Etotal += w.Wed * b;
    } else if (exit) {
      t.E += b;
      t.Mtotal += w.Wme * b;
      t.Etotal += w.Wee * b;
    } else if (guard) {
      t.G += b;
      t.Gtotal += w.Wgg * b;
      t.Mtotal += w.Wmg * b;
    } else {
      t.M += b;
      t.Mtotal += w.Wmm * b;
    }
  } SMARTLIST_FOREACH_END(rs);
  return t;
}

}  // namespace

int networkstatus_verify_bw_weights(networkstatus_t *ns, int consensus_method)
{
  (void)consensus_method;
  const int64_t scale = routerparse_hooks()->get_weight_scale_param(ns);
  zub_require(scale >= 1);

  static const char *const names[] = {"Wgg", "Wgm", "Wgd", "Wmg", "Wmm", "Wme",
                                      "Wmd", "Weg", "Wem", "Wee", "Wed"};
  double raw[11];
  for (int i = 0; i < 11; ++i) {
    // The fallback of -1 marks a weight the consensus lacks.
    raw[i] = routerparse_hooks()->get_bw_weight(ns, names[i], -1);
    if (raw[i] < 0) {
      log_warn(LD_BUG, "No bandwidth weights produced in consensus!");
      return 0;
    }
  }
  // Filled by position, so names, raw and the struct's fields must keep one order or weights
  // silently change places.
  weights w = {raw[0], raw[1], raw[2], raw[3], raw[4], raw[5],
               raw[6], raw[7], raw[8], raw[9], raw[10]};
  // A failure here does not return early: the case equations are still tested and logged, and both
  // results are joined at the end.
  bool valid = weight_sums_hold(w, scale);

  for (double *p : {&w.Wgg, &w.Wgm, &w.Wgd, &w.Wmg, &w.Wmm, &w.Wme, &w.Wmd, &w.Weg, &w.Wem,
                    &w.Wee, &w.Wed})
    *p /= (double)scale;

  const totals t = sum_entries(ns, w);
  verifier v{"", t, w};
  // Multiplying by 3 avoids rounding T/3: with T=100, a class of 33 is scarce (99 < 100) and one
  // of 34 is not. An empty list has T=0 and lands here with equal totals of zero.
  if (3 * t.E >= t.T && 3 * t.G >= t.T) {
    v.casename = "Case 1";
    v.all_equal();
  } else if (3 * t.E < t.T && 3 * t.G < t.T) {
    const int64_t R = std::min(t.E, t.G), S = std::max(t.E, t.G);
    // With E=10, G=20, D=5, M=65, T=100, both are scarce and 10 + 5 < 20: even all of D cannot
    // lift the scarcer class to the other.
    if (R + t.D < S) {
      v.casename = "Case 2a";
      const double Rtotal = t.E < t.G ? t.Etotal : t.Gtotal;
      const double Stotal = t.E < t.G ? t.Gtotal : t.Etotal;
      if (Rtotal > Stotal)
        v.fail_cmp("Rtotal", Rtotal, ">", "Stotal", Stotal);
      if (3 * Rtotal > t.T)
        v.fail_t("3*Rtotal", 3 * Rtotal, ">");
      if (3 * Stotal > t.T)
        v.fail_t("3*Stotal", 3 * Stotal, ">");
      if (3 * t.Mtotal < t.T)
        v.fail_t("3*Mtotal", 3 * t.Mtotal, "<");
    } else if (t.D != 0 && 3 * t.M < t.T) {
      v.casename = "Case 2b (balanced)";
      v.all_equal();
    } else {
      v.casename = "Case 2b";
      if (!close_enough(t.Etotal, t.Gtotal))
        v.fail_cmp("Etotal", t.Etotal, "!=", "Gtotal", t.Gtotal);
    }
  } else {
    const int64_t S = std::min(t.E, t.G), NS = std::max(t.E, t.G);
    // With E=10, G=50, D=5, M=35, T=100, 3 * (10 + 5) is below 100, so E stays scarce even with
    // all of D. As 50 >= 35, Gtotal must then match Mtotal.
    if (3 * (S + t.D) < t.T) {
      const bool g_scarce = t.G < t.E;
      v.casename = g_scarce ? "Case 3a (G scarce)" : "Case 3a (E scarce)";
      const double Stotal = g_scarce ? t.Gtotal : t.Etotal;
      const double NStotal = g_scarce ? t.Etotal : t.Gtotal;
      if (3 * Stotal > t.T)
        v.fail_t("3*Stotal", 3 * Stotal, ">");
      if (NS >= t.M) {
        if (!close_enough(NStotal, t.Mtotal))
          v.fail_cmp("NStotal", NStotal, "!=", "Mtotal", t.Mtotal);
      } else if (3 * NStotal < t.T) {
        v.fail_t("3*NStotal", 3 * NStotal, "<");
      }
    } else {
      v.casename = "Case 3b";
      v.all_equal();
    }
  }

  if (!valid || !v.valid)
    return 0;
  log_notice(LD_DIR, "Bandwidth-weight %s is verified and valid.", v.casename);
  return 1;
}
