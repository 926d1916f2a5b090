// Bandwidth weights of a consensus: the five class totals and the weights
// that balance guard, middle and exit capacity. Every authority must reach
// the same numbers, so everything is integer arithmetic with fixed
// truncation; products are formed in 128 bits because a large weight scale
// times a sum of bandwidths near 2^32 passes 2^63.

#include <cinttypes>
#include <cstdint>

#include "feature/client/entrynodes.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/dirvote_internal.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"

namespace {

using i128 = __int128;

// a * b / c, truncating toward zero like the 64-bit form.
int64_t muldiv(int64_t a, int64_t b, int64_t c)
{
  // Only the product needs 128 bits; the quotient has to fit 64 again. `c` must not be zero, which
  // the callers ensure by rejecting empty classes first.
  return int64_t(i128(a) * i128(b) / i128(c));
}

// The margin is inclusive on both sides.
bool within(int64_t a, int64_t b, int64_t margin)
{
  const int64_t d = a - b;
  return d <= margin && d >= -margin;
}

// In each name the first small letter is the position and the second the relay class: Wgd is the
// share of guard-and-exit bandwidth used in the guard position. A share is a fraction of the
// weight scale, so with scale 10000 a value of 2500 means a quarter.
struct weights_t {
  int64_t Wgg = 0, Wgd = 0, Wmg = 0, Wme = 0, Wmd = 0, Wee = 0, Wed = 0;
};

}  // namespace

// Adds one relay to the running sums; the caller sets them to zero beforehand. D collects relays
// that are both guard and exit, E exits only, G guards only and M the others. A relay without a
// bandwidth is skipped.
void update_total_bandwidth_weights(const routerstatus_t *rs, int is_exit, int is_guard,
                                    int64_t *G, int64_t *M, int64_t *E, int64_t *D, int64_t *T)
{
  if (!rs->has_bandwidth) {
    log_info(LD_BUG, "Missing consensus bandwidth for router %s", routerstatus_describe(rs));
    return;
  }
  const int64_t b = rs->bandwidth_kb;
  int64_t guard_part = b, rest = 0;
  // A relay that has been a guard for only part of the time is split. If 1000 divides into 250 and
  // 750, a guard adds 250 to G and 750 to M, while a guard that is also an exit adds them to D and
  // E.
  if (rs->has_guardfraction) {
    zub_require(is_guard);
    guardfraction_bandwidth_t gf;
    guard_get_guardfraction_bandwidth(&gf, int(rs->bandwidth_kb), rs->guardfraction_percentage);
    guard_part = gf.guard_bw;
    rest = gf.non_guard_bw;
  }
  *T += guard_part;
  if (is_exit && is_guard) {
    *D += guard_part;
    if (rs->has_guardfraction)
      *E += rest;
  } else if (is_exit) {
    *E += b;
  } else if (is_guard) {
    *G += guard_part;
    if (rs->has_guardfraction)
      *M += rest;
  } else {
    *M += b;
  }
}

// Tests that the shares of each class add up to the scale, that each weight lies between 0 and the
// scale, and that guard, exit and middle capacity agree. Later tests run only if the earlier ones
// pass, so the code returned names the first group that failed. The margin of 10 absorbs
// truncation: three times 3333 is 9999, not 10000.
int networkstatus_check_weights(int64_t Wgg, int64_t Wgd, int64_t Wmg, int64_t Wme, int64_t Wmd,
                                int64_t Wee, int64_t Wed, int64_t scale, int64_t G, int64_t M,
                                int64_t E, int64_t D, int64_t T)
{
  const int64_t margin = 10;
  int berr = BW_WEIGHTS_NO_ERROR;
  if (!within(Wed + Wmd + Wgd, scale, margin))
    berr = BW_WEIGHTS_SUMD_ERROR;
  else if (!within(Wmg + Wgg, scale, margin))
    berr = BW_WEIGHTS_SUMG_ERROR;
  else if (!within(Wme + Wee, scale, margin))
    berr = BW_WEIGHTS_SUME_ERROR;
  else {
    for (int64_t w : {Wgg, Wgd, Wmg, Wme, Wmd, Wee, Wed})
      if (w < 0 || w > scale)
        berr = BW_WEIGHTS_RANGE_ERROR;
  }
  if (berr == BW_WEIGHTS_NO_ERROR) {
    const i128 balance_margin = i128((margin * T) / 3);
    // Capacities are sums of weight times bandwidth, so the ideal value for each position is scale
    // times T / 3.
    const i128 guard = i128(Wgg) * G + i128(Wgd) * D;
    const i128 exit = i128(Wee) * E + i128(Wed) * D;
    const i128 middle = i128(M) * scale + i128(Wmd) * D + i128(Wme) * E + i128(Wmg) * G;
    auto close = [&](i128 a, i128 b) { return a - b <= balance_margin && b - a <= balance_margin; };
    if (!close(guard, exit))
      berr = BW_WEIGHTS_BALANCE_EG_ERROR;
    else if (!close(guard, middle))
      berr = BW_WEIGHTS_BALANCE_MID_ERROR;
  }
  if (berr != BW_WEIGHTS_NO_ERROR)
    log_info(LD_DIR,
             "Bw weight mismatch %d. G=%" PRId64 " M=%" PRId64 " E=%" PRId64 " D=%" PRId64
             " T=%" PRId64 " Wmd=%d Wme=%d Wmg=%d Wed=%d Wee=%d Wgd=%d Wgg=%d Wme=%d Wmg=%d",
             berr, G, M, E, D, T, int(Wmd), int(Wme), int(Wmg), int(Wed), int(Wee), int(Wgd),
             int(Wgg), int(Wme), int(Wmg));
  return berr;
}

// Picks a case by comparing guard and exit bandwidth with a third of the total, then appends one
// line to `chunks` and returns 1. On empty classes or a failed check it appends nothing and
// returns 0. The first test also keeps the divisors below from being zero.
int networkstatus_compute_bw_weights_v10(smartlist_t *chunks, int64_t G, int64_t M, int64_t E,
                                         int64_t D, int64_t T, int64_t weight_scale)
{
  if (G <= 0 || M <= 0 || E <= 0 || D <= 0) {
    log_warn(LD_DIR,
             "Consensus with empty bandwidth: G=%" PRId64 " M=%" PRId64 " E=%" PRId64
             " D=%" PRId64 " T=%" PRId64,
             G, M, E, D, T);
    return 0;
  }
  const int64_t S = weight_scale;
  weights_t w;
  const char *casename = "";
  int berr = BW_WEIGHTS_NO_ERROR;
  auto check = [&] {
    return networkstatus_check_weights(w.Wgg, w.Wgd, w.Wmg, w.Wme, w.Wmd, w.Wee, w.Wed, S, G,
                                       M, E, D, T);
  };
  // Neither class is scarce. With scale 10000, G and E 400, M and D 100 and T 1000, the D shares
  // are 3333 each, Wee and Wgg 7500, Wme and Wmg 2500, and each position gets 3333300.
  if (3 * E >= T && 3 * G >= T) {
    casename = "Case 1 (Wgd=Wmd=Wed)";
    w.Wgd = w.Wed = w.Wmd = S / 3;
    w.Wee = muldiv(S, E + G + M, 3 * E);
    w.Wme = S - w.Wee;
    w.Wmg = int64_t(i128(S) * (2 * G - E - M) / i128(3 * G));
    w.Wgg = S - w.Wmg;
    berr = check();
  } else if (3 * E < T && 3 * G < T) {
    const int64_t R = E < G ? E : G;
    const int64_t Smax = E < G ? G : E;
    // Even all of D can't lift the scarcer class to the other one, so it gets D entirely. Balance
    // is out of reach and the check is skipped.
    if (R + D < Smax) {
      w.Wgg = w.Wee = S;
      w.Wmg = w.Wme = w.Wmd = 0;
      if (E < G) {
        casename = "Case 2a (E scarce)";
        w.Wed = S;
        w.Wgd = 0;
      } else {
        casename = "Case 2a (G scarce)";
        w.Wed = 0;
        w.Wgd = S;
      }
    } else {
      casename = "Case 2b1 (Wgg=weight_scale, Wmd=Wgd)";
      w.Wee = int64_t(i128(S) * (E - G + M) / i128(E));
      w.Wed = int64_t(i128(S) * (D - 2 * E + 4 * G - 2 * M) / i128(3 * D));
      w.Wme = int64_t(i128(S) * (G - M) / i128(E));
      w.Wmg = 0;
      w.Wgg = S;
      w.Wmd = w.Wgd = (S - w.Wed) / 2;
      berr = check();
      // This happens when M is well above G, which makes Wme negative. With G 100, M 300, E 200
      // and D 300 it would be -10000; the second attempt gives Wed 3333, Wmd 0 and Wgd 6667, which
      // balances.
      if (berr != BW_WEIGHTS_NO_ERROR) {
        casename = "Case 2b2 (Wgg=weight_scale, Wee=weight_scale)";
        w.Wgg = w.Wee = S;
        w.Wed = int64_t(i128(S) * (D - 2 * E + G + M) / i128(3 * D));
        w.Wmd = int64_t(i128(S) * (D - 2 * M + G + E) / i128(3 * D));
        w.Wme = w.Wmg = 0;
        if (w.Wmd < 0) {
          casename = "Case 2b3 (Wmd=0)";
          w.Wmd = 0;
          log_warn(LD_DIR, "Too much Middle bandwidth on the network to calculate balanced "
                           "bandwidth-weights. Consider increasing the number of Guard nodes "
                           "by lowering the requirements.");
        }
        // Taken as the remainder, so the three D shares add up to the scale even after Wmd was
        // raised to 0.
        w.Wgd = S - w.Wed - w.Wmd;
        berr = check();
        // The middle position may stay out of balance here.
        if (berr == BW_WEIGHTS_BALANCE_MID_ERROR)
          berr = BW_WEIGHTS_NO_ERROR;
      }
    }
  } else {
    const int64_t Smin = E < G ? E : G;
    // The scarce class stays below a third even with all of D, so the check is skipped here too.
    // The plentiful class gives half its surplus to the middle: E 600 and M 200 give Wme 3333,
    // leaving about 400 for each.
    if (3 * (Smin + D) < T) {
      if (G < E) {
        casename = "Case 3a (G scarce)";
        w.Wgg = w.Wgd = S;
        w.Wmd = w.Wed = w.Wmg = 0;
        w.Wme = E < M ? 0 : int64_t(i128(S) * (E - M) / i128(2 * E));
        w.Wee = S - w.Wme;
      } else {
        casename = "Case 3a (E scarce)";
        w.Wee = w.Wed = S;
        w.Wmd = w.Wgd = w.Wme = 0;
        w.Wmg = G < M ? 0 : int64_t(i128(S) * (G - M) / i128(2 * G));
        w.Wgg = S - w.Wmg;
      }
    } else {
      if (G < E) {
        casename = "Case 3bg (G scarce, Wgg=weight_scale, Wmd == Wed)";
        w.Wgg = S;
        w.Wgd = int64_t(i128(S) * (D - 2 * G + E + M) / i128(3 * D));
        w.Wmg = 0;
        // Exit and middle are levelled first, then D is shared out. G 100, E 400, M 200 and D 200
        // give Wee 7500 and Wgd 10000, which is 300 for each position.
        w.Wee = muldiv(S, E + M, 2 * E);
        w.Wme = S - w.Wee;
        w.Wmd = w.Wed = (S - w.Wgd) / 2;
      } else {
        casename = "Case 3be (E scarce, Wee=weight_scale, Wmd == Wgd)";
        w.Wee = S;
        w.Wed = int64_t(i128(S) * (D - 2 * E + G + M) / i128(3 * D));
        w.Wme = 0;
        w.Wgg = muldiv(S, G + M, 2 * G);
        w.Wmg = S - w.Wgg;
        w.Wmd = w.Wgd = (S - w.Wed) / 2;
      }
      berr = check();
    }
  }
  if (berr != BW_WEIGHTS_NO_ERROR) {
    log_warn(LD_DIR,
             "Bw Weights error %d for %s v10. G=%" PRId64 " M=%" PRId64 " E=%" PRId64
             " D=%" PRId64 " T=%" PRId64
             " Wmd=%d Wme=%d Wmg=%d Wed=%d Wee=%d Wgd=%d Wgg=%d Wme=%d Wmg=%d weight_scale=%d",
             berr, casename, G, M, E, D, T, int(w.Wmd), int(w.Wme), int(w.Wmg), int(w.Wed),
             int(w.Wee), int(w.Wgd), int(w.Wgg), int(w.Wme), int(w.Wmg), int(S));
    return 0;
  }
  // The weights are printed as int, so the scale has to fit one.
  zub_require(S >= 1 && S <= INT32_MAX);
  // The line has 19 keys but only seven computed values. The Wb keys reuse the middle weights, Weg
  // repeats Wed, Wem repeats Wee, Wgm repeats Wgg, and the remaining keys carry the full scale.
  // Arguments match the keys by position alone, so change both together.
  smartlist_add_asprintf(chunks,
                         "bandwidth-weights Wbd=%d Wbe=%d Wbg=%d Wbm=%d Wdb=%d Web=%d Wed=%d "
                         "Wee=%d Weg=%d Wem=%d Wgb=%d Wgd=%d Wgg=%d Wgm=%d Wmb=%d Wmd=%d "
                         "Wme=%d Wmg=%d Wmm=%d\n",
                         int(w.Wmd), int(w.Wme), int(w.Wmg), int(S), int(S), int(S), int(w.Wed),
                         int(w.Wee), int(w.Wed), int(w.Wee), int(S), int(w.Wgd), int(w.Wgg),
                         int(w.Wgg), int(S), int(w.Wmd), int(w.Wme), int(w.Wmg), int(S));
  log_notice(LD_CIRC,
             "Computed bandwidth weights for %s with v10: G=%" PRId64 " M=%" PRId64
             " E=%" PRId64 " D=%" PRId64 " T=%" PRId64,
             casename, G, M, E, D, T);
  return 1;
}
