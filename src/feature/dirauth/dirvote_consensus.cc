// Computing one flavour of the consensus from a round's votes. Authorities
// combine signatures only over byte-identical texts, so every choice below
// is a fixed median, a strict majority or a fixed tie-break, and nothing
// reaches the text in an order a map or a hash decides.

#include <bsd/string.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/or/protover.h"
#include "feature/dirauth/dircollate.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/dirvote_internal.h"
#include "feature/dirauth/recommend_pkg.h"
#include "feature/dirauth/shared_random.h"
#include "feature/nodelist/fmt_routerstatus.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

// Relies on the rule that a vote, unlike a consensus, carries exactly one voter entry. The check
// makes index 0 valid; a null or differently sized voter list stops here. The pointer still
// belongs to the vote.
networkstatus_voter_info_t *get_voter(const networkstatus_t *vote)
{
  zub_require(vote->voters && smartlist_len(vote->voters) == 1);
  return static_cast<networkstatus_voter_info_t *>(smartlist_get(vote->voters, 0));
}

std::string b64_nopad_of(const char *bytes, size_t len)
{
  // The buffer is larger than the encoding needs: 32 input bytes give 43 characters, and 72 are
  // reserved. The resize then cuts the string to the length actually written, and a negative
  // result gives an empty string.
  std::string out(len * 2 + 8, '\0');
  const int n = base64_encode_nopad(out.data(), out.size(), bytes, len);
  out.resize(n < 0 ? 0 : size_t(n));
  return out;
}

// Takes its argument by copy, so sorting leaves the caller's list alone. With an even count it
// picks the lower of the two middle values instead of averaging, so the result is a value somebody
// voted for: {10, 20, 30, 40} has index (4-1)/2 = 1 and gives 20. An empty list is a caller error.
template <class T>
T low_median(std::vector<T> v)
{
  zub_require(!v.empty());
  std::sort(v.begin(), v.end());
  return v[(v.size() - 1) / 2];
}

// The most frequent element of a sorted list; ties go to the one that sorts
// last.
template <class T, class Eq>
const T *most_frequent(const std::vector<T> &sorted, Eq eq)
{
  // Works on runs of adjacent equal elements, so the input must be sorted consistently with `eq`.
  // The result points into `sorted` and is valid only while that vector is unchanged; an empty
  // list gives null.
  const T *best = nullptr;
  size_t best_n = 0;
  for (size_t i = 0; i < sorted.size();) {
    size_t j = i + 1;
    while (j < sorted.size() && eq(sorted[i], sorted[j]))
      ++j;
    // `>=` is what makes a later run win a tie: for a, b, b, c, c the run of c replaces the
    // equally long run of b. Changing it to `>` would change the consensus text.
    if (j - i >= best_n) {
      best = &sorted[i];
      best_n = j - i;
    }
    i = j;
  }
  return best;
}

// The value of `keyword` ("maxunmeasuredbw=") in the joined parameter text,
// read to the end of its own item: a value read to the end of the whole text
// would be refused whenever a later parameter follows, and the consensus
// would then be computed with a value other than the one it publishes.
bool find_param_value(const std::string &params, const char *keyword, unsigned long max,
                      unsigned long *out, const char *bad_fmt)
{
  // The keyword must open the text or follow a space, so a longer key that merely ends in the same
  // letters isn't mistaken for it. In "bwweightscale=10000 maxunmeasuredbw=20" the search for the
  // second key finds the space at 19 and starts the item at 20.
  const std::string kw = keyword;
  size_t pos;
  if (params.compare(0, kw.size(), kw) == 0)
    pos = 0;
  else if ((pos = params.find(" " + kw)) != std::string::npos)
    pos += 1;
  else
    return false;
  // For the last parameter find() returns npos, and the min turns that into the end of the text.
  const size_t end = std::min(params.find(' ', pos), params.size());
  const std::string item = params.substr(pos, end - pos);
  int ok = 0;
  // Accepts 1 to `max`. On a refused value `out` is left untouched, so callers keep their default.
  const unsigned long v = zub_parse_ulong(item.c_str() + kw.size(), 10, 1, max, &ok, nullptr);
  if (!ok) {
    log_warn(LD_DIR, bad_fmt, escaped(item.c_str()));
    return false;
  }
  *out = v;
  return true;
}

// Copies the strings, so the result doesn't depend on the list's lifetime. A null list counts as
// an empty one.
std::vector<std::string> to_strings(smartlist_t *sl)
{
  std::vector<std::string> out;
  if (sl)
    SMARTLIST_FOREACH(sl, const char *, s, out.emplace_back(s));
  return out;
}

// Sorts texts in version order (parseable ones first), keeping duplicates.
void sort_versions(std::vector<std::string> &v)
{
  // The list only borrows the buffers of the strings in `v`, so the sorted texts are copied into
  // `out` before `v` is replaced. Duplicates have to survive because the caller counts them with
  // most_frequent.
  smartlist_t *sl = smartlist_new();
  for (auto &s : v)
    smartlist_add(sl, s.data());
  sort_version_list(sl, 0);
  std::vector<std::string> out;
  SMARTLIST_FOREACH(sl, const char *, s, out.emplace_back(s));
  smartlist_free(sl);
  v = std::move(out);
}

// The microdescriptor digest a vote entry gives for `method`, or empty.
std::string microdesc_digest_for_method(const vote_routerstatus_t *vrs, int method)
{
  // An entry's line starts with a comma-separated list of methods, followed by a space and the
  // digests. The first entry that lists `method` and has a decodable sha256 digest wins; lines
  // that lack a part or fail to decode are passed over.
  for (const vote_microdesc_hash_t *h = vrs->microdesc; h; h = h->next) {
    const char *line = h->microdesc_hash_line;
    const char *sp = strchr(line, ' ');
    if (!sp)
      continue;
    bool listed = false;
    std::string methods(line, sp);
    size_t start = 0;
    // `<=` lets the loop handle an empty last item, which simply fails to parse. For "25,26" the
    // items start at 0 and 3, and start then becomes 6, past the size of 5, which ends the loop.
    while (start <= methods.size()) {
      size_t comma = methods.find(',', start);
      if (comma == std::string::npos)
        comma = methods.size();
      int ok = 0;
      const long m = zub_parse_long(methods.substr(start, comma - start).c_str(), 10, 1, INT32_MAX,
                                    &ok, nullptr);
      if (ok && m == method)
        listed = true;
      start = comma + 1;
    }
    if (!listed)
      continue;
    // The search starts at the space that ends the method list, so a digest directly after that
    // list still matches the leading space of " sha256=".
    const char *d = strstr(sp, " sha256=");
    if (!d)
      continue;
    d += strlen(" sha256=");
    const char *end = d + strcspn(d, " ");
    char digest[DIGEST256_LEN];
    if (digest256_from_base64(digest, std::string(d, end).c_str()) == 0)
      return std::string(digest, DIGEST256_LEN);
  }
  return {};
}

int compare_orports(const std::pair<zub_addr_t, uint16_t> &a,
                    const std::pair<zub_addr_t, uint16_t> &b)
{
  // For one address the higher port sorts first. Since most_frequent gives ties to the last run,
  // the lower port wins: with one vote each for ports 9001 and 443 on the same address, the order
  // is 9001, 443 and 443 is chosen.
  const int c = zub_addr_compare(&a.first, &b.first, CMP_EXACT);
  if (c)
    return c;
  return a.second > b.second ? -1 : a.second < b.second;
}

// Two 20-byte naming markers, never identities.
const std::string kNameConflict(DIGEST_LEN, '\0');
// Stands for a name that some vote marks Unnamed and no vote binds with Named. Like the conflict
// marker it differs from the relay's identity in the later comparison, so a relay using that name
// comes out as Unnamed.
const std::string kNameUnknown(DIGEST_LEN, '\xff');

// Folds only ASCII A to Z, independent of the locale, so that hosts with different settings build
// the same name keys.
std::string lower(const char *s)
{
  std::string out(s);
  for (auto &c : out)
    c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

// Orders entries by identity and descriptor digest first, then by publication time, nickname,
// address and ports, these last in descending order. Zero means that all seven fields agree. IPv6
// addresses, flags and microdescriptor digests aren't compared, so entries of one group can still
// differ there and are voted on separately. Changing the order or the fields changes which entry
// is chosen.
int compare_vote_rs(const vote_routerstatus_t *a, const vote_routerstatus_t *b)
{
  const routerstatus_t *x = &a->status, *y = &b->status;
  int r;
  if ((r = memcmp(x->identity_digest, y->identity_digest, DIGEST_LEN)))
    return r;
  if ((r = memcmp(x->descriptor_digest, y->descriptor_digest, DIGEST_LEN)))
    return r;
  if (x->published_on != y->published_on)
    return x->published_on > y->published_on ? -1 : 1;
  if ((r = strcmp(y->nickname, x->nickname)))
    return r;
  if (x->addr != y->addr)
    return x->addr > y->addr ? -1 : 1;
  if (x->or_port != y->or_port)
    return x->or_port > y->or_port ? -1 : 1;
  if (x->dir_port != y->dir_port)
    return x->dir_port > y->dir_port ? -1 : 1;
  return 0;
}

// Clips the requested range to the supported methods, so the result is an empty string when the
// two don't overlap. The caller frees it.
char *make_consensus_method_list(int low, int high, const char *separator)
{
  std::string out;
  for (int i = std::max(low, MIN_SUPPORTED_CONSENSUS_METHOD);
       i <= std::min(high, MAX_SUPPORTED_CONSENSUS_METHOD); ++i) {
    if (!out.empty())
      out += separator;
    out += std::to_string(i);
  }
  return zub_strdup(out.c_str());
}

// Returns the highest method listed by more than two thirds of the votes, or 1 if none is. The
// result may lie outside the range this code supports, which the caller has to check.
int compute_consensus_method(smartlist_t *votes)
{
  std::vector<int> all;
  SMARTLIST_FOREACH_BEGIN (votes, networkstatus_t *, vote) {
    std::vector<int> mine;
    if (vote->supported_methods)
      SMARTLIST_FOREACH(vote->supported_methods, const char *, m, {
        int ok = 0;
        const long v = zub_parse_long(m, 10, 1, INT32_MAX, &ok, nullptr);
        if (ok)
          mine.push_back(int(v));
      });
    std::sort(mine.begin(), mine.end());
    // Without this, a vote that lists a method twice would count twice towards the threshold.
    mine.erase(std::unique(mine.begin(), mine.end()), mine.end());
    all.insert(all.end(), mine.begin(), mine.end());
  } SMARTLIST_FOREACH_END(vote);
  std::sort(all.begin(), all.end());
  // The division rounds down and the test below is strict: 9 votes give 6, so 7 must list the
  // method; 4 votes give 2, so 3 must.
  const size_t min = size_t(smartlist_len(votes)) * 2 / 3;
  int best = 1;
  for (size_t i = 0; i < all.size();) {
    size_t j = i;
    while (j < all.size() && all[j] == all[i])
      ++j;
    // Runs are visited in ascending order, so the last one to pass is the highest method.
    if (j - i > min)
      best = all[i];
    i = j;
  }
  return best;
}

// Keeps the strings that occur more than `min` times. `in` must be sorted so that equal strings
// are adjacent, and `out` receives pointers borrowed from `in`, which must therefore outlive it.
void get_frequent_members(smartlist_t *out, smartlist_t *in, int min)
{
  const char *cur = nullptr;
  int count = 0;
  SMARTLIST_FOREACH_BEGIN (in, const char *, s) {
    if (cur && !strcmp(cur, s)) {
      ++count;
      continue;
    }
    if (cur && count > min)
      smartlist_add(out, const_cast<char *>(cur));
    cur = s;
    count = 1;
  } SMARTLIST_FOREACH_END(s);
  // The loop reports a run only when the next different string appears, so the last run has to be
  // handled here. With an empty input `cur` is still null and nothing is added.
  if (cur && count > min)
    smartlist_add(out, const_cast<char *>(cur));
}

// Sorts `lst` in place and returns a comma-joined string for the caller to free. It counts
// occurrences, not voters, so each voter's own list must be free of duplicates before it is
// pooled.
char *compute_consensus_versions_list(smartlist_t *lst, int n_versioning)
{
  SMARTLIST_FOREACH(lst, const char *, v, {
    if (strchr(v, ' '))
      log_warn(LD_DIR,
               "At least one authority has voted for a version %s that contains a space. "
               "This probably wasn't intentional, and is likely to cause trouble. Please "
               "tell them to stop it.",
               escaped(v));
  });
  sort_version_list(lst, 0);
  smartlist_t *good = smartlist_new();
  // A strict majority of the voters that gave a version list: with 5 of them the minimum is 2, so
  // a version needs 3.
  get_frequent_members(good, lst, n_versioning / 2);
  char *result = smartlist_join_strings(good, ",", 0, nullptr);
  // Frees only the container, as its strings still belong to `lst`.
  smartlist_free(good);
  return result;
}

// Returns a new list of newly allocated "key=value" strings, one per key and in sorted key order;
// the caller frees both the strings and the list.
smartlist_t *dirvote_compute_params(smartlist_t *votes, int method, int total_authorities)
{
  (void)method;
  std::vector<std::string> params;
  SMARTLIST_FOREACH(votes, networkstatus_t *, v, {
    for (auto &p : to_strings(v->net_params))
      params.push_back(p);
  });
  // Sorting the texts puts all votes for one key next to each other, which the grouping below
  // needs.
  std::sort(params.begin(), params.end());
  smartlist_t *output = smartlist_new();
  for (size_t i = 0; i < params.size();) {
    // The key keeps its "=", so that a key which is a prefix of another isn't grouped with it.
    const size_t eq = params[i].find('=');
    const std::string key = params[i].substr(0, eq == std::string::npos ? params[i].size() : eq + 1);
    size_t j = i;
    std::vector<int32_t> values;
    while (j < params.size() && params[j].compare(0, key.size(), key) == 0) {
      int ok = 0;
      const long v = zub_parse_long(params[j].c_str() + key.size(), 10, INT32_MIN, INT32_MAX, &ok,
                                    nullptr);
      // The vote parser refuses anything else.
      zub_require(ok);
      // The texts are in byte order, not numeric order: "x=10", "x=100", "x=9" give 10, 100, 9.
      // low_median sorts the numbers again and yields 10.
      values.push_back(int32_t(v));
      ++j;
    }
    const int n = int(j - i);
    // Three votes are enough however many authorities there are, and with few authorities a strict
    // majority is enough as well: 3 of 9 pass, and so do 2 of 3. Below that the parameter is left
    // out.
    if (n > total_authorities / 2 || n >= 3)
      smartlist_add_asprintf(output, "%s%d", key.c_str(), int(low_median(values)));
    i = j;
  }
  return output;
}

// Returns the signed text of one flavour for the caller to free, or null if it can't be computed,
// signed or parsed back. `total_authorities` is the base for the majorities on listing relays, so
// an authority whose vote is missing counts against a relay. The two legacy arguments are used
// only if both are given. The votes stay the caller's. Steps run in document order, because each
// appends to the text that is finally hashed.
char *networkstatus_compute_consensus(smartlist_t *votes, int total_authorities,
                                      crypto_pk_t *identity_key, crypto_pk_t *signing_key,
                                      const char *legacy_id_key_digest,
                                      crypto_pk_t *legacy_signing_key, consensus_flavor_t flavor)
{
  zub_require(flavor == FLAV_NS || flavor == FLAV_MICRODESC);
  zub_require(total_authorities >= 1 && total_authorities >= smartlist_len(votes));
  const char *flavor_name = networkstatus_get_flavor_name(flavor);
  if (!smartlist_len(votes)) {
    log_warn(LD_DIR, "Can't compute a consensus from no votes.");
    return nullptr;
  }
  const int n_votes = smartlist_len(votes);
  // The index in this vector identifies a vote throughout: flag maps, Named and Unnamed positions
  // and the collator's slots all use it, so the order must not change later.
  std::vector<networkstatus_t *> vs;
  SMARTLIST_FOREACH(votes, networkstatus_t *, v, vs.push_back(v));

  int method = compute_consensus_method(votes);
  if (method < MIN_SUPPORTED_CONSENSUS_METHOD || method > MAX_SUPPORTED_CONSENSUS_METHOD) {
    log_warn(LD_DIR,
             "The other authorities will use consensus method %d, which I don't support.  "
             "Maybe I should upgrade!",
             method);
    // Work goes on with the highest method known here, although the result may then not match what
    // the other authorities sign.
    method = MAX_SUPPORTED_CONSENSUS_METHOD;
  } else {
    log_info(LD_DIR, "Generating consensus using method %d.", method);
  }

  // Timing: low medians. A vote the intake took always meets these bounds;
  // a median that does not is refused rather than trusted.
  std::vector<time_t> va, fu, vu;
  std::vector<int> vsecs, dsecs;
  for (auto *v : vs) {
    va.push_back(v->valid_after);
    fu.push_back(v->fresh_until);
    vu.push_back(v->valid_until);
    vsecs.push_back(v->vote_seconds);
    dsecs.push_back(v->dist_seconds);
  }
  // Each time is the median of its own column, so the values may come from different votes. If
  // fresh-until is at least the gap after valid-after in every single vote, the same holds for the
  // two medians, since both take the same position in their sorted columns.
  const time_t valid_after = low_median(va), fresh_until = low_median(fu),
               valid_until = low_median(vu);
  const int vote_seconds = low_median(vsecs), dist_seconds = low_median(dsecs);
  {
    const int min_gap = dirvote_testing_network() ? 10 : 300;
    if (fresh_until < valid_after + min_gap || valid_until < fresh_until + min_gap ||
        vote_seconds < 2 || dist_seconds < 2) {
      log_warn(LD_DIR,
               "The votes' median times do not make a valid consensus (valid-after %s, "
               "fresh-until %s, valid-until %s, voting delays %d %d); not computing one.",
               dirvote_iso_time(valid_after).c_str(), dirvote_iso_time(fresh_until).c_str(), dirvote_iso_time(valid_until).c_str(),
               vote_seconds, dist_seconds);
      return nullptr;
    }
  }

  // Versions.
  std::string client_versions, server_versions;
  {
    smartlist_t *combined_client = smartlist_new(), *combined_server = smartlist_new();
    // Only votes that carry a version list are counted. A vote without one has no opinion and must
    // not raise the majority needed.
    int n_client = 0, n_server = 0;
    auto add_list = [](smartlist_t *pool, const char *text) {
      smartlist_t *items = smartlist_new();
      smartlist_split_string(items, text, ",", SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0);
      // The 1 asks for duplicates to be removed, so one vote can't count twice for a version.
      sort_version_list(items, 1);
      // The strings pass to the pool, which is why only the container is freed here. The pool's
      // strings are freed after both results have been joined.
      smartlist_add_all(pool, items);
      smartlist_free(items);
    };
    for (auto *v : vs) {
      if (v->client_versions) {
        ++n_client;
        add_list(combined_client, v->client_versions);
      }
      if (v->server_versions) {
        ++n_server;
        add_list(combined_server, v->server_versions);
      }
    }
    char *c = compute_consensus_versions_list(combined_client, n_client);
    char *s = compute_consensus_versions_list(combined_server, n_server);
    client_versions = c;
    server_versions = s;
    zub_free(c);
    zub_free(s);
    SMARTLIST_FOREACH(combined_client, char *, x, zub_free(x));
    SMARTLIST_FOREACH(combined_server, char *, x, zub_free(x));
    smartlist_free(combined_client);
    smartlist_free(combined_server);
  }

  // Packages: per "name version" key, the line most of at least three
  // votes agree on.
  std::vector<std::string> package_lines;
  {
    std::map<std::string, std::vector<std::string>> by_key;
    for (auto *v : vs) {
      // Holds one line per key for this vote; if a vote repeats a key, its last line counts. This
      // keeps a single vote from reaching the count of three alone.
      std::map<std::string, std::string> mine;
      for (auto &line : to_strings(v->package_lines)) {
        if (!validate_recommended_package_line(line.c_str()))
          continue;
        // The key is the text before the second space. Lines that agree on it but differ
        // afterwards compete with each other.
        const size_t sp1 = line.find(' ');
        const size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
        if (sp2 == std::string::npos)
          continue;
        mine[line.substr(0, sp2)] = line;
      }
      for (auto &[k, line] : mine)
        by_key[k].push_back(line);
    }
    for (auto &[k, lines] : by_key) {
      if (lines.size() < 3)
        continue;
      std::sort(lines.begin(), lines.end());
      size_t best_n = 0;
      const std::string *best = nullptr;
      for (size_t i = 0; i < lines.size();) {
        size_t j = i;
        while (j < lines.size() && lines[j] == lines[i])
          ++j;
        if (j - i > best_n) {
          best_n = j - i;
          best = &lines[i];
        }
        i = j;
      }
      // The majority is taken among the votes that have a line for this key, not among all votes.
      // Of 5 lines, 3 identical ones pass; of 4 lines, 2 identical ones don't, and the package is
      // dropped.
      if (best && best_n > lines.size() / 2)
        package_lines.push_back(*best);
    }
    std::sort(package_lines.begin(), package_lines.end());
  }

  // Known flags.
  std::vector<std::string> flags{"NoEdConsensus"};
  for (auto *v : vs)
    for (auto &f : to_strings(v->known_flags))
      flags.push_back(f);
  // The sorted, unique list is both the published order and the index space for flag_map and the
  // counters. The lookups use binary search, so nothing may be added later.
  std::sort(flags.begin(), flags.end());
  flags.erase(std::unique(flags.begin(), flags.end()), flags.end());

  std::string out;
  char *line = nullptr;
  // Appends one formatted line to `out` and frees the temporary buffer. Arguments such as
  // `x.c_str()` on a temporary are fine, because the temporary lives until the whole call
  // statement ends.
  auto addf = [&](const char *fmt, auto... args) {
    zub_asprintf(&line, fmt, args...);
    out += line;
    zub_free(line);
  };
  addf("network-status-version 3%s\n", flavor == FLAV_MICRODESC ? " microdesc" : "");
  addf("vote-status consensus\n");
  addf("consensus-method %d\n", method);
  addf("valid-after %s\n", dirvote_iso_time(valid_after).c_str());
  addf("fresh-until %s\n", dirvote_iso_time(fresh_until).c_str());
  addf("valid-until %s\n", dirvote_iso_time(valid_until).c_str());
  addf("voting-delay %d %d\n", vote_seconds, dist_seconds);
  addf("client-versions %s\n", client_versions.c_str());
  addf("server-versions %s\n", server_versions.c_str());
  for (auto &p : package_lines)
    addf("package %s\n", p.c_str());
  {
    std::string joined;
    for (auto &f : flags)
      joined += (joined.empty() ? "" : " ") + f;
    addf("known-flags %s\n", joined.c_str());
  }

  // Protocol lines, by the number of configured authorities.
  {
    // These thresholds use the configured number of authorities, not `total_authorities`. Both
    // divisions round up: with 9 authorities a recommendation gets 5 and a requirement 6; with 8
    // they are 4 and 6, so a recommendation can need just half.
    const int n_auth = dirvote_get_n_v3_authorities();
    const struct {
      const char *keyword;
      // A pointer to member lets one loop handle all four protocol fields, each with its own
      // keyword and threshold.
      char *networkstatus_t::*field;
      int threshold;
    } lines[] = {
        {"recommended-client-protocols", &networkstatus_t::recommended_client_protocols,
         (n_auth + 1) / 2},
        {"recommended-relay-protocols", &networkstatus_t::recommended_relay_protocols,
         (n_auth + 1) / 2},
        {"required-client-protocols", &networkstatus_t::required_client_protocols,
         (2 * n_auth + 2) / 3},
        {"required-relay-protocols", &networkstatus_t::required_relay_protocols,
         (2 * n_auth + 2) / 3},
    };
    for (const auto &l : lines) {
      smartlist_t *texts = smartlist_new();
      // Votes without this line are left out of the input, but the threshold stays the same, so
      // their silence counts against a protocol.
      for (auto *v : vs)
        if (v->*(l.field))
          smartlist_add(texts, v->*(l.field));
      char *voted = protover_compute_vote(texts, l.threshold);
      addf("%s %s\n", l.keyword, voted);
      zub_free(voted);
      smartlist_free(texts);
    }
  }

  // Parameters.
  smartlist_t *param_list = dirvote_compute_params(votes, method, total_authorities);
  // The joined text is kept after printing: the bandwidth cap and the weight scale are read from
  // it, so they follow the published parameters and not a single vote.
  char *params_c = smartlist_join_strings(param_list, " ", 0, nullptr);
  const std::string params = params_c;
  zub_free(params_c);
  if (smartlist_len(param_list))
    addf("params %s\n", params.c_str());

  // Shared random.
  {
    // Two thirds of the configured authorities, rounded down, so 6 of 9, unless the consensus
    // parameters computed above carry their own value.
    int num_srv_agreements = (2 * dirvote_get_n_v3_authorities()) / 3;
    int found = 0;
    int32_t value = 0;
    SMARTLIST_FOREACH(param_list, const char *, p, {
      if (!strncmp(p, "AuthDirNumSRVAgreements=", strlen("AuthDirNumSRVAgreements="))) {
        int ok = 0;
        value = int32_t(zub_parse_long(p + strlen("AuthDirNumSRVAgreements="), 10, 1, INT32_MAX,
                                       &ok, nullptr));
        found = ok ? found + 1 : -1;
      }
    });
    if (found == 1)
      num_srv_agreements = value;
    else if (found < 0)
      zub_unreachable();  // the parameters were checked as they were voted
    char *sr = sr_get_string_for_consensus(votes, num_srv_agreements);
    if (sr)
      out += sr;
    zub_free(sr);
  }
  SMARTLIST_FOREACH(param_list, char *, p, zub_free(p));
  smartlist_free(param_list);

  // Dir sources, by identity, legacy ones beside them.
  {
    // One authority can yield two entries, its current identity and a legacy one, and both point
    // to the same vote.
    struct src_t {
      networkstatus_t *v;
      std::string digest;
      bool is_legacy;
    };
    std::vector<src_t> srcs;
    for (auto *v : vs) {
      networkstatus_voter_info_t *voter = get_voter(v);
      srcs.push_back({v, std::string(voter->identity_digest, DIGEST_LEN), false});
      if (!safe_mem_is_zero(voter->legacy_id_digest, DIGEST_LEN))
        srcs.push_back({v, std::string(voter->legacy_id_digest, DIGEST_LEN), true});
    }
    // Sorting by identity digest removes the influence of the order in which the votes arrived.
    std::stable_sort(srcs.begin(), srcs.end(),
                     [](const src_t &a, const src_t &b) { return a.digest < b.digest; });
    for (const auto &s : srcs) {
      networkstatus_voter_info_t *voter = get_voter(s.v);
      const std::string ip = fmt_addr32(voter->addr);
      addf("dir-source %s%s %s %s %s %d %d\n", voter->nickname, s.is_legacy ? "-legacy" : "",
           dirvote_hex(s.digest.data()).c_str(), voter->address, ip.c_str(), int(voter->dir_port),
           int(voter->or_port));
      // Contact and vote digest belong to the vote itself, so they are written once, under the
      // current identity only.
      if (!s.is_legacy) {
        addf("contact %s\n", voter->contact ? voter->contact : "");
        addf("vote-digest %s\n", dirvote_hex(voter->vote_digest).c_str());
      }
    }
  }

  // Unmeasured cap and the number of measuring authorities.
  unsigned long max_unmeasured_bw_kb = DEFAULT_MAX_UNMEASURED_BW_KB;
  {
    unsigned long v;
    // The upper bound is the largest 32-bit value, so the later cast to uint32_t can't cut the
    // cap. If the parameter is missing or refused, the default stays.
    if (find_param_value(params, "maxunmeasuredbw=", 4294967295UL, &v,
                         "Bad element '%s' in max unmeasured bw param"))
      max_unmeasured_bw_kb = v;
  }
  int n_authorities_measuring_bandwidth = 0;
  for (auto *v : vs)
    n_authorities_measuring_bandwidth += v->has_measured_bws ? 1 : 0;

  // Each vote's flag positions in the consensus list.
  const int n_flags = int(flags.size());
  // Bit j of an entry's flags refers to the j-th known flag of its own vote, so votes can't be
  // compared bit by bit. If the consensus list is Exit, NoEdConsensus, Running, Valid and a vote
  // knows Running, Valid, its map is {2, 3}, and its bit 0 counts towards position 2.
  std::vector<std::vector<int>> flag_map;
  flag_map.resize(size_t(n_votes));
  std::vector<int> n_voter_flags(size_t(n_flags), 0);
  std::vector<int> named_flag(size_t(n_votes), -1), unnamed_flag(size_t(n_votes), -1);
  for (int i = 0; i < n_votes; ++i) {
    const auto known = to_strings(vs[size_t(i)]->known_flags);
    if (known.size() > 64)
      log_warn(LD_BUG, "Somehow, a vote has %d entries in known_flags", int(known.size()));
    for (size_t j = 0; j < known.size(); ++j) {
      // The search always hits the exact flag, because the consensus list is the union of all the
      // votes' lists.
      const int p = int(std::lower_bound(flags.begin(), flags.end(), known[j]) - flags.begin());
      flag_map[size_t(i)].push_back(p);
      // Counts the votes that know a flag at all. This is the base for the majority on that flag.
      ++n_voter_flags[size_t(p)];
      if (known[j] == "Named")
        named_flag[size_t(i)] = int(j);
      if (known[j] == "Unnamed")
        unnamed_flag[size_t(i)] = int(j);
    }
  }
  // Gives -1 for a flag that isn't in the list; as positions start at 0, comparisons with it then
  // simply fail.
  auto flag_index = [&](const char *name) {
    auto it = std::lower_bound(flags.begin(), flags.end(), std::string(name));
    return it != flags.end() && *it == name ? int(it - flags.begin()) : -1;
  };

  // Names, case-insensitively.
  std::map<std::string, std::string> name_to_id;
  // First pass: votes with Named bind a name to an identity. Two different identities turn it into
  // a conflict, and a conflict stays one whatever later votes say.
  for (int i = 0; i < n_votes; ++i) {
    if (named_flag[size_t(i)] < 0)
      continue;
    SMARTLIST_FOREACH_BEGIN (vs[size_t(i)]->routerstatus_list, vote_routerstatus_t *, rs) {
      if (!(rs->flags & (uint64_t(1) << named_flag[size_t(i)])))
        continue;
      const std::string nick = lower(rs->status.nickname);
      const std::string id(rs->status.identity_digest, DIGEST_LEN);
      auto it = name_to_id.find(nick);
      if (it == name_to_id.end())
        name_to_id[nick] = id;
      else if (it->second != id && it->second != kNameConflict)
        it->second = kNameConflict;
    } SMARTLIST_FOREACH_END(rs);
  }
  // This pass must come second. An Unnamed entry for another identity leaves an existing binding
  // alone, and only one for the bound identity itself makes it a conflict. In reverse order the
  // unknown marker would already be in the map, and a valid Named vote would look like a conflict.
  for (int i = 0; i < n_votes; ++i) {
    if (unnamed_flag[size_t(i)] < 0)
      continue;
    SMARTLIST_FOREACH_BEGIN (vs[size_t(i)]->routerstatus_list, vote_routerstatus_t *, rs) {
      if (!(rs->flags & (uint64_t(1) << unnamed_flag[size_t(i)])))
        continue;
      const std::string nick = lower(rs->status.nickname);
      const std::string id(rs->status.identity_digest, DIGEST_LEN);
      auto it = name_to_id.find(nick);
      if (it == name_to_id.end())
        name_to_id[nick] = kNameUnknown;
      else if (it->second == id)
        it->second = kNameConflict;
    } SMARTLIST_FOREACH_END(rs);
  }

  // Relays.
  int64_t G = 0, M = 0, E = 0, D = 0, T = 0;
  // From this method on, the sums start at 1 and the total at their sum, 4, so none of them starts
  // at zero. The check depends on the method because the starting values affect the published
  // weights.
  if (method >= MIN_METHOD_FOR_INIT_BW_WEIGHTS_ONE) {
    G = M = E = D = 1;
    T = 4;
  }
  const int idx_named = flag_index("Named"), idx_unnamed = flag_index("Unnamed"),
            idx_noed = flag_index("NoEdConsensus"), idx_exit = flag_index("Exit"),
            idx_guard = flag_index("Guard"), idx_running = flag_index("Running"),
            idx_badexit = flag_index("BadExit"), idx_valid = flag_index("Valid");
  dircollator_t *collator = dircollator_new(n_votes, total_authorities);
  for (auto *v : vs)
    dircollator_add_vote(collator, v);
  // All votes must have been added before this call, and the routers can be read only after it.
  dircollator_collate(collator, method);
  const int n_routers = dircollator_n_routers(collator);
  for (int r = 0; r < n_routers; ++r) {
    // One slot per vote, in the order the votes were added, and null where a vote doesn't list
    // this relay. Slot i therefore goes with flag_map[i].
    vote_routerstatus_t **vrs_lst = dircollator_get_votes_for_router(collator, r);
    std::vector<int> flag_counts(size_t(n_flags), 0);
    std::vector<vote_routerstatus_t *> matching;
    std::vector<std::string> versions, protocols;
    std::vector<uint32_t> guardfractions, measured, claimed;
    int n_listing = 0, num_ed_consensus = 0;
    const uint8_t *ed_consensus_id = nullptr;
    std::string chosen_name;
    bool naming_conflict = false;
    for (int i = 0; i < n_votes; ++i) {
      vote_routerstatus_t *rs = vrs_lst[i];
      if (!rs)
        continue;
      ++n_listing;
      matching.push_back(rs);
      const auto &fm = flag_map[size_t(i)];
      // Only 64 bits exist in an entry's flags, so the bound keeps the shift defined even for a
      // vote with a longer flag list.
      for (size_t f = 0; f < fm.size() && f < 64; ++f)
        if (rs->flags & (uint64_t(1) << f))
          ++flag_counts[size_t(fm[f])];
      if (rs->version && rs->version[0])
        versions.emplace_back(rs->version);
      if (rs->protocols)
        protocols.emplace_back(rs->protocols);
      if (rs->status.has_guardfraction)
        guardfractions.push_back(rs->status.guardfraction_percentage);
      if (rs->has_measured_bw)
        measured.push_back(rs->measured_bw_kb);
      if (rs->status.has_bandwidth)
        claimed.push_back(rs->status.bandwidth_kb);
      if (rs->ed25519_reflects_consensus) {
        ++num_ed_consensus;
        // Entries said to reflect the consensus key must all carry the same one; a difference
        // means that collation broke its own rule, and the run stops.
        if (ed_consensus_id)
          zub_require(zub_memeq(ed_consensus_id, rs->ed25519_id, 32));
        else
          ed_consensus_id = rs->ed25519_id;
      }
      if (named_flag[size_t(i)] >= 0 && (rs->flags & (uint64_t(1) << named_flag[size_t(i)]))) {
        if (!chosen_name.empty() && chosen_name != rs->status.nickname) {
          log_notice(LD_DIR, "Conflict on naming for router: %s vs %s", chosen_name.c_str(),
                     rs->status.nickname);
          naming_conflict = true;
        }
        chosen_name = rs->status.nickname;
      }
    }
    // A relay needs a strict majority of all authorities, not just of the votes present: with 9
    // authorities, 4 listings drop it and 5 keep it, even if only 6 votes came in.
    if (n_listing <= total_authorities / 2)
      continue;
    if (num_ed_consensus > 0 && num_ed_consensus <= total_authorities / 2)
      log_warn(LD_BUG, "Not enough entries had ed_consensus set; how can we have a consensus of "
                       "%d?",
               num_ed_consensus);

    // The descriptor most voters saw.
    std::sort(matching.begin(), matching.end(),
              [](auto *a, auto *b) { return compare_vote_rs(a, b) < 0; });
    const vote_routerstatus_t *chosen = nullptr;
    // Starting from zero means the first group always sets `chosen`, so the tie check below never
    // reads a null pointer.
    size_t best_n = 0;
    for (size_t i = 0; i < matching.size();) {
      size_t j = i + 1;
      while (j < matching.size() && compare_vote_rs(matching[i], matching[j]) == 0)
        ++j;
      // A larger group wins, and between equal groups the later publication time does. If that is
      // equal too, the group that sorts first stays, so the result doesn't depend on vote order.
      if (j - i > best_n ||
          (j - i == best_n && matching[i]->status.published_on > chosen->status.published_on)) {
        chosen = matching[i];
        best_n = j - i;
      }
      i = j;
    }
    std::vector<std::pair<zub_addr_t, uint16_t>> orports;
    std::vector<std::string> md_digests;
    // Only votes that agree with the chosen entry have a say on its IPv6 address and
    // microdescriptor; a digest from another group could belong to a different descriptor.
    for (auto *m : matching) {
      if (compare_vote_rs(m, chosen))
        continue;
      if (!zub_addr_is_null(&m->status.ipv6_addr) && m->status.ipv6_orport)
        orports.emplace_back(m->status.ipv6_addr, m->status.ipv6_orport);
      std::string d = microdesc_digest_for_method(m, method);
      if (!d.empty())
        md_digests.push_back(std::move(d));
    }
    std::sort(orports.begin(), orports.end(),
              [](const auto &a, const auto &b) { return compare_orports(a, b) < 0; });
    const auto *orport = most_frequent(
        orports, [](const auto &a, const auto &b) { return compare_orports(a, b) == 0; });
    std::sort(md_digests.begin(), md_digests.end());
    // Points into `md_digests`, or is null if no agreeing vote gave a digest for this method.
    // Equal counts go to the digest that is greatest in byte order.
    const std::string *md_digest =
        most_frequent(md_digests, [](const auto &a, const auto &b) { return a == b; });

    routerstatus_t rs_out;
    // Clears the optional markers, so that bandwidth, guard fraction and IPv6 count as absent
    // unless set below.
    memset(&rs_out, 0, sizeof rs_out);
    memcpy(rs_out.identity_digest, chosen->status.identity_digest, DIGEST_LEN);
    memcpy(rs_out.descriptor_digest, chosen->status.descriptor_digest, DIGEST_LEN);
    rs_out.published_on = chosen->status.published_on;
    rs_out.addr = chosen->status.addr;
    rs_out.or_port = chosen->status.or_port;
    rs_out.dir_port = chosen->status.dir_port;
    if (orport) {
      rs_out.ipv6_addr = orport->first;
      rs_out.ipv6_orport = orport->second;
      log_debug(LD_DIR, "\"a\" line winner for %s is %s", dirvote_hex(rs_out.identity_digest).c_str(),
                fmt_addrport(&orport->first, orport->second));
    }
    // A name from Named votes takes precedence if those votes agree on it; otherwise the nickname
    // of the chosen entry is used.
    const std::string name =
        !chosen_name.empty() && !naming_conflict ? chosen_name : chosen->status.nickname;
    strlcpy(rs_out.nickname, name.c_str(), sizeof rs_out.nickname);
    bool is_named = false, is_unnamed = false;
    {
      // Checks the final nickname against the map. The same identity gives Named; another identity
      // or one of the markers gives Unnamed; a name not in the map gives neither.
      auto it = name_to_id.find(lower(rs_out.nickname));
      if (it != name_to_id.end()) {
        if (it->second == std::string(rs_out.identity_digest, DIGEST_LEN))
          is_named = true;
        else
          is_unnamed = true;
      }
    }

    std::vector<const char *> chosen_flags;
    bool is_exit = false, is_guard = false, is_running = false, is_bad_exit = false,
         is_valid = false;
    // Three flags are derived here and the rest are voted. A voted flag needs more than half of
    // the votes that know it, including votes that know it but don't list this relay: if 6 votes
    // know Exit, 4 must set it. Walking the sorted list also puts the relay's flags in order.
    for (int f = 0; f < n_flags; ++f) {
      bool on;
      if (f == idx_named)
        on = is_named;
      else if (f == idx_unnamed)
        on = is_unnamed;
      else if (f == idx_noed)
        on = num_ed_consensus <= total_authorities / 2;
      else
        on = flag_counts[size_t(f)] > n_voter_flags[size_t(f)] / 2;
      if (!on)
        continue;
      chosen_flags.push_back(flags[size_t(f)].c_str());
      if (f == idx_exit)
        is_exit = true;
      else if (f == idx_guard)
        is_guard = true;
      else if (f == idx_running)
        is_running = true;
      else if (f == idx_badexit)
        is_bad_exit = true;
      else if (f == idx_valid)
        is_valid = true;
    }
    // Relays without both Valid and Running are left out here, before the bandwidth sums, so they
    // have no effect on the weights.
    if (!is_valid || !is_running)
      continue;
    rs_out.is_exit = is_exit;
    rs_out.is_possible_guard = is_guard;
    rs_out.is_bad_exit = is_bad_exit;

    // Version order instead of byte order means that a tie goes to the version that sorts highest,
    // as most_frequent prefers the last run.
    sort_versions(versions);
    const std::string *version =
        most_frequent(versions, [](const auto &a, const auto &b) { return a == b; });
    std::sort(protocols.begin(), protocols.end());
    const std::string *protocol =
        most_frequent(protocols, [](const auto &a, const auto &b) { return a == b; });

    // Needs at least three values and the Guard flag as voted above, so this has to come after the
    // flag loop.
    if (guardfractions.size() > 2 && is_guard) {
      rs_out.has_guardfraction = 1;
      rs_out.guardfraction_percentage = low_median(guardfractions);
      zub_require(rs_out.guardfraction_percentage <= 100);
    }
    // With three or more measurements their median is used and the relays' claims are ignored.
    // With fewer, the median of the claims is used and marked as unmeasured.
    if (measured.size() > 2) {
      rs_out.has_bandwidth = 1;
      rs_out.bandwidth_kb = low_median(measured);
    } else if (!claimed.empty()) {
      rs_out.has_bandwidth = 1;
      rs_out.bw_is_unmeasured = 1;
      rs_out.bandwidth_kb = low_median(claimed);
      // The cap applies only if at least three votes contain measurements. Otherwise hardly any
      // relay could be measured, and the cap would flatten nearly all of them.
      if (n_authorities_measuring_bandwidth > 2 && rs_out.bandwidth_kb > max_unmeasured_bw_kb)
        rs_out.bandwidth_kb = uint32_t(max_unmeasured_bw_kb);
    }
    // A BadExit relay is passed as a non-exit. The call comes before the microdescriptor check
    // below, so both flavours work with the same sums and get the same weights.
    update_total_bandwidth_weights(&rs_out, is_exit && !is_bad_exit, is_guard, &G, &M, &E, &D,
                                   &T);

    // The exit policy summary of the chosen descriptor.
    std::string summary;
    {
      std::vector<std::string> of_chosen, all;
      for (auto *m : matching) {
        if (!m->status.has_exitsummary || !m->status.exitsummary)
          continue;
        all.emplace_back(m->status.exitsummary);
        // Compares only the descriptor digest, not the whole entry: votes that saw the same
        // descriptor can speak for its policy even if they differ in another field.
        if (zub_memeq(m->status.descriptor_digest, chosen->status.descriptor_digest, DIGEST_LEN))
          of_chosen.emplace_back(m->status.exitsummary);
      }
      const std::string id_hex = dirvote_hex(rs_out.identity_digest);
      const std::string dd_hex = dirvote_hex(rs_out.descriptor_digest);
      if (!of_chosen.empty()) {
        std::sort(of_chosen.begin(), of_chosen.end());
        if (of_chosen.front() != of_chosen.back())
          log_warn(LD_DIR,
                   "The voters disagreed on the exit policy summary  for router %s with "
                   "descriptor %s.  This really shouldn't have happened.",
                   id_hex.c_str(), dd_hex.c_str());
        // The list isn't empty here, so the result can't be null. If the voters disagree, the most
        // frequent summary is used, and a tie goes to the one that sorts last.
        summary = *most_frequent(of_chosen, [](const auto &a, const auto &b) { return a == b; });
      } else if (!all.empty()) {
        log_warn(LD_DIR,
                 "Not one of the voters that made us selectdescriptor %s for router %s had an "
                 "exit policysummary",
                 dd_hex.c_str(), id_hex.c_str());
        // Falls back to the summaries of all votes for this relay when none came with the chosen
        // descriptor.
        std::sort(all.begin(), all.end());
        summary = *most_frequent(all, [](const auto &a, const auto &b) { return a == b; });
      } else {
        log_warn(LD_DIR, "Wow, not one of the voters had an exit policy summary for %s.  Wow.",
                 id_hex.c_str());
      }
    }

    if (flavor == FLAV_MICRODESC) {
      // The microdescriptor flavour can't describe a relay without a digest, so it is left out of
      // this flavour while the other one may still list it. This also makes the later uses of
      // `md_digest` valid.
      if (!md_digest)
        continue;
      // Replaces the descriptor digest only now, because the summary selection and its log
      // messages above still need the original one.
      memcpy(rs_out.descriptor_digest, md_digest->data(), DIGEST256_LEN);
    }
    char *head = routerstatus_format_entry(
        &rs_out, nullptr, nullptr,
        flavor == FLAV_MICRODESC ? NS_V3_CONSENSUS_MICRODESC : NS_V3_CONSENSUS, method, nullptr);
    if (head)
      out += head;
    zub_free(head);
    if (flavor == FLAV_MICRODESC)
      addf("m %s\n", b64_nopad_of(md_digest->data(), DIGEST256_LEN).c_str());
    // The "s" line stays open until the newline after the version block: with a version the text
    // becomes "s Running Valid", then "v ..." on its own line, and without one the same newline
    // closes the "s" line.
    out += "s";
    for (const char *f : chosen_flags) {
      out += " ";
      out += f;
    }
    if (version) {
      out += "\nv ";
      out += *version;
    }
    out += "\n";
    if (protocol)
      addf("pr %s\n", protocol->c_str());
    // The guard fraction is part of the "w" line, so it is published only if there is a bandwidth
    // too.
    if (rs_out.has_bandwidth) {
      std::string gf;
      if (rs_out.has_guardfraction)
        gf = " GuardFraction=" + std::to_string(rs_out.guardfraction_percentage);
      addf("w Bandwidth=%d%s%s\n", int(rs_out.bandwidth_kb),
           rs_out.bw_is_unmeasured ? " Unmeasured=1" : "", gf.c_str());
    }
    if (flavor == FLAV_NS && !summary.empty())
      addf("p %s\n", summary.c_str());
  }
  dircollator_free(collator);

  // Footer and weights.
  out += "directory-footer\n";
  bool added_weights = false;
  {
    unsigned long scale = 10000;
    unsigned long v;
    // The scale comes from the published parameters; if it is missing or refused, 10000 is used.
    if (find_param_value(params, "bwweightscale=", INT32_MAX, &v,
                         "Bad element '%s' in bw weight param"))
      scale = v;
    smartlist_t *chunks = smartlist_new();
    // Runs after the relay loop because it needs the final sums. The result decides whether the
    // weights are checked at the end.
    added_weights = networkstatus_compute_bw_weights_v10(chunks, G, M, E, D, T, int64_t(scale));
    SMARTLIST_FOREACH(chunks, char *, c, {
      out += c;
      zub_free(c);
    });
    smartlist_free(chunks);
  }

  // Signatures over everything through "directory-signature ".
  {
    char id_fp[HEX_DIGEST_LEN + 1], sk_fp[HEX_DIGEST_LEN + 1];
    char id_digest[DIGEST_LEN], sk_digest[DIGEST_LEN];
    if (crypto_pk_get_digest(identity_key, id_digest) ||
        crypto_pk_get_digest(signing_key, sk_digest)) {
      log_warn(LD_BUG, "Couldn't sign consensus networkstatus.");
      return nullptr;
    }
    base16_encode(id_fp, sizeof id_fp, id_digest, DIGEST_LEN);
    base16_encode(sk_fp, sizeof sk_fp, sk_digest, DIGEST_LEN);
    // The signed text ends with this keyword and its space. The fingerprints and signatures that
    // follow aren't covered, so authorities with different keys sign the same digest, and
    // signatures can be added without spooling earlier ones.
    out += "directory-signature ";
    char digest[DIGEST256_LEN];
    size_t digest_len;
    int rv;
    if (flavor == FLAV_NS) {
      digest_len = DIGEST_LEN;
      rv = crypto_digest(digest, out.data(), out.size());
    } else {
      // The flavours differ in their digest: the plain one is signed over a 20-byte digest, the
      // microdescriptor one over SHA-256, which its signature line names.
      digest_len = DIGEST256_LEN;
      rv = crypto_digest256(digest, out.data(), out.size(), DIGEST_SHA256);
    }
    if (rv) {
      log_warn(LD_BUG, "Couldn't sign consensus networkstatus.");
      return nullptr;
    }
    // Reuses the digest computed above, even for a second signature. The first call must not write
    // the keyword, since it is already in the text as part of what was hashed.
    auto sign = [&](const char *idhex, const char *skhex, crypto_pk_t *key, bool first) {
      if (!first)
        out += "directory-signature ";
      if (flavor == FLAV_NS)
        addf("%s %s\n", idhex, skhex);
      else
        addf("sha256 %s %s\n", idhex, skhex);
      char *sig = router_get_dirobj_signature(digest, digest_len, key);
      if (!sig) {
        log_warn(LD_BUG, "Couldn't sign consensus networkstatus.");
        return false;
      }
      out += sig;
      zub_free(sig);
      return true;
    };
    if (!sign(id_fp, sk_fp, signing_key, true))
      return nullptr;
    // The legacy signature pairs the old identity digest with the legacy signing key and covers
    // the same digest as the first.
    if (legacy_id_key_digest && legacy_signing_key) {
      char lsk_digest[DIGEST_LEN], lsk_fp[HEX_DIGEST_LEN + 1];
      if (crypto_pk_get_digest(legacy_signing_key, lsk_digest)) {
        log_warn(LD_BUG, "Couldn't sign consensus networkstatus.");
        return nullptr;
      }
      base16_encode(lsk_fp, sizeof lsk_fp, lsk_digest, DIGEST_LEN);
      if (!sign(dirvote_hex(legacy_id_key_digest).c_str(), lsk_fp, legacy_signing_key, false))
        return nullptr;
    }
  }

  // Self-check.
  networkstatus_t *c = networkstatus_parse_vote_from_string(out.c_str(), nullptr,
                                                            NS_TYPE_CONSENSUS);
  if (!c) {
    log_err(LD_BUG, "Generated a networkstatus consensus we couldn't parse.");
    return nullptr;
  }
  // The check is only for diagnosis; its result is ignored and the text is returned either way.
  if (added_weights)
    (void)networkstatus_verify_bw_weights(c, method);
  networkstatus_vote_free(c);
  (void)flavor_name;
  return zub_strdup(out.c_str());
}
