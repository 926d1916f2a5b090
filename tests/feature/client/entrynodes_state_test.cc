// Guards in the state file and toward controllers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/statefile.h"
#include "feature/control/control_events_internal.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "support/log_capture.h"
#include "entrynodes_fixture.h"
#include "support/control_event_watch.h"

namespace {

// Forty upper-case hexadecimal digits, which is 20 bytes. Written lines are compared as whole
// strings, so the case used here has to match what the encoder writes.
const std::string kId = "00002705E1A6F0B9A6F55E7C0A1F5A2D4AC2E0FB";
const std::string kId2 = "00004E0A2D1B44A1E1F3C5D6B9E27F2A1C3E5D70";

// Gives each test its own state object on top of the shared guard setup. Tests put text into the
// Guard lines, load it into the guard contexts, save those contexts back into the same list and
// compare the text.
class GuardStateTest : public GuardTest {
 protected:
  void TearDown() override
  {
    // The list is owned by this fixture, so whatever a test left in it is released here.
    config_free_lines(state_.Guard);
    GuardTest::TearDown();
  }
  void set_lines(const std::vector<std::string> &values)
  {
    // Replaces the old lines instead of adding to them, so a case in a loop never sees lines from
    // the case before.
    config_free_lines(state_.Guard);
    for (const std::string &v : values)
      config_line_append(&state_.Guard, "Guard", v.c_str());
  }
  // Copies every value into a string, so the result stays valid after the list is freed or
  // rewritten. The key is checked on the way, because a saved line under another key would not be
  // read as a guard.
  std::vector<std::string> lines() const
  {
    std::vector<std::string> out;
    for (const config_line_t *l = state_.Guard; l; l = l->next) {
      EXPECT_STREQ(l->key, "Guard");
      out.push_back(l->value);
    }
    return out;
  }
  // Loads the lines and writes them back.
  std::vector<std::string> round_trip(const std::vector<std::string> &values, int expect = 0)
  {
    // The flag 1 makes the parse install the guards, and the save then rebuilds the same list from
    // them. The returned lines therefore come from the guards in memory and not from the input
    // text. With a nonzero expect the save still runs, which shows what survived the errors.
    set_lines(values);
    char *msg = nullptr;
    EXPECT_EQ(entry_guards_parse_state(&state_, 1, &msg), expect);
    if (expect) {
      EXPECT_STREQ(msg, "parsing error");
    }
    zub_free(msg);
    entry_guards_update_state(&state_);
    return lines();
  }
  or_state_t state_ = {};
};

// Without a consensus nothing is re-listed or re-sampled, so what is read
// is what is written, in table order.
TEST_F(GuardStateTest, LinesAreWrittenBackInTableOrder)
{
  // Has the fields in the order the encoder writes them and counters with six decimals, so it must
  // come back unchanged.
  const std::string canonical =
      "in=default rsa_id=" + kId +
      " nickname=relay1 sampled_on=2026-01-01T00:00:00 sampled_by=0.1.0"
      " unlisted_since=2026-01-03T00:00:00 listed=0 confirmed_on=2026-01-02T10:20:30"
      " confirmed_idx=0 pb_use_attempts=3.000000 pb_circ_attempts=10.000000"
      " pb_circ_successes=9.500000 pb_timeouts=1.000000";
  // In the shuffled case the first listed=1 wins. The second listed=0 and in=other are kept as
  // unrecognized text behind frobs=7 and bareword, in input order. In the last case the bad values
  // vanish while the load still returns 0. The well-formed confirmed_on goes as well, since its
  // partner confirmed_idx=1x cannot be read.
  struct Case {
    const char *what;
    std::string in;
    std::string out;
  } cases[] = {
      {"canonical", canonical, canonical},
      {"shuffled, spaced, unknown key, bare word, key twice",
       "  nickname=relay1 listed=1 rsa_id=" + kId + "  in=default sampled_on=2026-01-01T00:00:00"
           " frobs=7 bareword listed=0 in=other",
       "in=default rsa_id=" + kId +
           " nickname=relay1 sampled_on=2026-01-01T00:00:00 listed=1 frobs=7 bareword listed=0"
           " in=other"},
      {"no nickname", "in=default rsa_id=" + kId + " sampled_on=2026-01-01T00:00:00 listed=1",
       "in=default rsa_id=" + kId + " sampled_on=2026-01-01T00:00:00 listed=1"},
      {"listed missing", "in=default rsa_id=" + kId + " sampled_on=2026-01-01T00:00:00",
       "in=default rsa_id=" + kId + " sampled_on=2026-01-01T00:00:00 listed=0"},
      {"listed other than 0",
       "in=default rsa_id=" + kId + " sampled_on=2026-01-01T00:00:00 listed=yes",
       "in=default rsa_id=" + kId + " sampled_on=2026-01-01T00:00:00 listed=1"},
      {"sampled_on in the future",
       "in=default rsa_id=" + kId + " sampled_on=2030-05-05T05:05:05 listed=1",
       "in=default rsa_id=" + kId + " sampled_on=2030-05-05T05:05:05 listed=1"},
      {"bad date, index and counters only warn",
       "in=default rsa_id=" + kId +
           " sampled_on=2026-01-01T00:00:00 unlisted_since=soon listed=1"
           " confirmed_on=2026-01-02T00:00:00 confirmed_idx=1x pb_timeouts=1000000001"
           " pb_circ_attempts=-1 pb_use_attempts=nan pb_collapsed_circuits=0.0000001",
       "in=default rsa_id=" + kId + " sampled_on=2026-01-01T00:00:00 listed=1"},
  };
  for (const Case &c : cases) {
    drop_all();
    EXPECT_EQ(round_trip({c.in}), std::vector<std::string>{c.out}) << c.what;
  }
}

// A bridge guard keeps its address; one that does not parse is dropped.
TEST_F(GuardStateTest, BridgeAddresses)
{
  struct Case {
    const char *in, *out;
  } cases[] = {
      {"bridge_addr=[::1]:443", " bridge_addr=[::1]:443"},
      {"bridge_addr=127.0.0.1:9001", " bridge_addr=127.0.0.1:9001"},
      {"bridge_addr=127.0.0.1", ""},
      {"bridge_addr=nowhere:x", ""},
  };
  for (const Case &c : cases) {
    // Parsing a single line directly returns a guard that no context holds, so the test has to
    // free it itself. A bad address still gives a guard, hence the fatal check for null.
    entry_guard_t *g =
        entry_guard_parse_from_state(("in=bridges rsa_id=" + kId + " " + c.in).c_str());
    ASSERT_NE(g, nullptr) << c.in;
    // The input has no sampled_on, so a fixed time is set to make the date in the expected text
    // predictable.
    g->sampled_on_date = kValidAfter;
    char *text = entry_guard_encode_for_state(g);
    EXPECT_EQ(std::string(text),
              "in=bridges rsa_id=" + kId + c.out + " sampled_on=2026-01-01T00:00:00 listed=0")
        << c.in;
    zub_free(text);
    entry_guard_free(g);
  }
}

TEST_F(GuardStateTest, ReadingFillsTheGuard)
{
  // A value that none of the lines contain, so a sampled_on_date equal to it can only have come
  // from the clock. Both guards need that fallback: one has no sampled_on, the other has
  // 1970-01-01T00:00:00, which is time 0.
  update_approx_time(1800000000);
  round_trip({"in=default rsa_id=" + kId + " sampled_by=9.9 listed=1",
              "in=restricted rsa_id=" + kId2 + " nickname=" + std::string(50, 'n') +
                  " sampled_on=1970-01-01T00:00:00 confirmed_on=2026-01-01T00:00:00"
                  " confirmed_idx=4"});
  // The last argument 0 looks up without creating, so a context that loading failed to make shows
  // up as null. The type is inferred from the name.
  guard_selection_t *d = get_guard_selection_by_name("default", GS_TYPE_INFER, 0);
  guard_selection_t *r = get_guard_selection_by_name("restricted", GS_TYPE_INFER, 0);
  ASSERT_TRUE(d && r);
  EXPECT_EQ(r->type, GS_TYPE_RESTRICTED);
  auto *g = static_cast<entry_guard_t *>(smartlist_get(d->sampled_entry_guards, 0));
  // A guard saved without a nickname gets "$" plus its identity as one, so its description shows
  // the identity twice.
  EXPECT_EQ(std::string(g->nickname), "$" + kId);
  EXPECT_EQ(std::string(entry_guard_describe(g)), "$" + kId + " ($" + kId + ")");
  EXPECT_EQ(g->sampled_on_date, 1800000000);
  EXPECT_STREQ(g->sampled_by_version, "9.9");
  // Reachability is not part of the line, so a loaded guard starts out as a maybe whatever it was
  // before.
  EXPECT_EQ(g->is_reachable, GUARD_REACH_MAYBE);
  EXPECT_TRUE(g->is_persistent);
  EXPECT_EQ(g->in_selection, d);
  auto *g2 = static_cast<entry_guard_t *>(smartlist_get(r->sampled_entry_guards, 0));
  // The 50 characters are cut to 41, the same length as the "$" and 40 digits used for a nameless
  // guard.
  EXPECT_EQ(strlen(g2->nickname), 41u);
  EXPECT_EQ(g2->sampled_on_date, 1800000000);  // not after the epoch
  // The only confirmed guard of its context is renumbered from 0.
  EXPECT_EQ(g2->confirmed_idx, 0);
  EXPECT_EQ(get_curr_guard_context(), nullptr);
}

TEST_F(GuardStateTest, BadLinesSetTheFileAsideButKeepTheRest)
{
  // Placed after the bad line in each case, so it survives only if loading carries on past the
  // error.
  const std::string good = "in=default rsa_id=" + kId2 + " sampled_on=2026-01-01T00:00:00 listed=1";
  struct Case {
    const char *what;
    std::string line;
    const char *warning;
  } cases[] = {
      {"no context", "rsa_id=" + kId, "Guard missing 'in' field"},
      {"no identity", "in=default nickname=x", "Guard missing RSA ID field"},
      {"short identity", "in=default rsa_id=ABCD", "Unable to decode guard identity \"ABCD\""},
      {"not hexadecimal", "in=default rsa_id=" + std::string(40, 'Z'),
       "Unable to decode guard identity"},
      {"legacy context", "in=legacy rsa_id=" + kId, nullptr},
  };
  for (const Case &c : cases) {
    // The round trip at the end of each pass leaves a "default" context behind, which would break
    // the check below that validation creates none.
    drop_all();
    // Created anew for each case, so a warning from an earlier case cannot satisfy this one.
    LogCapture logs(LOG_WARN);
    set_lines({c.line, good});
    char *msg = nullptr;
    // With flag 0 the lines are only checked. The result and message are the same as for a real
    // load.
    EXPECT_EQ(entry_guards_parse_state(&state_, 0, &msg), -1) << c.what;
    EXPECT_STREQ(msg, "parsing error") << c.what;
    zub_free(msg);
    // The legacy context counts as an error, but no particular warning text is expected for it.
    if (c.warning) {
      EXPECT_TRUE(logs.contains(c.warning)) << c.what;
    }
    // Validation installs nothing.
    EXPECT_EQ(get_guard_selection_by_name("default", GS_TYPE_INFER, 0), nullptr) << c.what;
    // The same lines with installing switched on: the call still reports -1, yet the good guard is
    // loaded and is the only line written back.
    EXPECT_EQ(round_trip({c.line, good}, -1), std::vector<std::string>{good}) << c.what;
  }
}

TEST_F(GuardStateTest, PathBiasValuesAreEscapedInWarnings)
{
  LogCapture logs(LOG_WARN);
  // The value starts with the ESC byte, 27 or octal 033. The log must show it as a backslash and
  // three digits, so that the raw byte never reaches a terminal.
  round_trip({"in=default rsa_id=" + kId + " pb_timeouts=\x1b[31m"});
  EXPECT_TRUE(logs.contains("Guard has invalid pb_timeouts \"\\033[31m\""));
}

// Path bias disables guards at load only when dropping them is enabled.
TEST_F(GuardStateTest, PathBiasSanityChecksAtLoad)
{
  // The counters record 100 attempts and 100 successes, but only 10 circuits closed successfully.
  const std::string line = "in=default rsa_id=" + kId +
                           " pb_circ_attempts=100.000000 pb_circ_successes=100.000000"
                           " pb_successful_circuits_closed=10.000000";
  for (int drop : {0, 1}) {
    drop_all();
    // Set before the round trip, because the check runs while the line is loaded.
    get_options_mutable()->PathBiasDropGuards = drop;
    get_options_mutable()->PathBiasExtremeRate = -1;
    round_trip({line});
    guard_selection_t *gs = get_guard_selection_by_name("default", GS_TYPE_INFER, 0);
    auto *g = static_cast<entry_guard_t *>(smartlist_get(gs->sampled_entry_guards, 0));
    // Both sides are 0 or 1, so the flag must simply follow the option.
    EXPECT_EQ(g->pb.path_bias_disabled, drop) << drop;
    // Disabled guards stay in the file.
    EXPECT_EQ(lines().size(), 1u);
  }
}

TEST_F(GuardStateTest, SampledGuardsAreSavedInContextAndSampleOrder)
{
  install(guard_relays(40));
  guard_selection_t *gs = get_guard_selection_info();
  entry_guards_update_all(gs);
  guard_selection_t *other = get_guard_selection_by_name("restricted", GS_TYPE_INFER, 1);
  // Puts one guard in a second context, which accounts for the extra line in the size check below.
  entry_guard_add_to_sample(other, node(39));
  entry_guards_update_state(&state_);
  std::vector<std::string> saved = lines();
  ASSERT_EQ(saved.size(), static_cast<size_t>(smartlist_len(gs->sampled_entry_guards) + 1));
  for (int i = 0; i < smartlist_len(gs->sampled_entry_guards); ++i) {
    auto *g = static_cast<entry_guard_t *>(smartlist_get(gs->sampled_entry_guards, i));
    char *expected = entry_guard_encode_for_state(g);
    EXPECT_EQ(saved[i], expected);
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(saved[i].rfind("in=default rsa_id=", 0), 0u);
    zub_free(expected);
  }
  EXPECT_EQ(saved.back().rfind("in=restricted ", 0), 0u);
  // Read back, a full sample is not sampled again and the same lines come
  // out.
  saved.pop_back();
  // Both contexts are still in memory here and the restricted line was just removed from the
  // input. The result can only equal it if loading replaces the existing contexts instead of
  // adding to them.
  EXPECT_EQ(round_trip(saved), saved);
}

TEST_F(GuardStateTest, WritingAsksForAnImmediateSave)
{
  // Makes sure a context exists, since without one a save leaves the lines as they are.
  get_guard_selection_info();
  for (int avoid : {0, 1}) {
    get_options_mutable()->AvoidDiskWrites = avoid;
    dirty_marks.clear();
    entry_guards_update_state(&state_);
    // A mark of time 0 asks for the write at once. With AvoidDiskWrites set, no such mark is
    // recorded.
    EXPECT_EQ(dirty_marks, avoid ? std::vector<time_t>{} : std::vector<time_t>{0});
  }
}

TEST_F(GuardStateTest, NoContextsLeavesTheLinesAlone)
{
  set_lines({"in=default rsa_id=" + kId});
  entry_guards_update_state(&state_);
  // With no context there are no guards to write, so a save that went ahead would empty the list
  // and lose the line.
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(GuardStateTest, EntryGuardsAnswerPerStatus)
{
  install(guard_relays(6));
  // Relay 4 stays listed but may not be used, so its guard is reported as unusable without a date.
  use_options("ExcludeNodes relay4\n");
  guard_selection_t *gs = get_guard_selection_info();
  // Sampled by hand, so the answer's order is known.
  entry_guard_t *g[5];
  for (int i = 0; i < 5; ++i)
    g[i] = entry_guard_add_to_sample(gs, node(i));
  // Guard 0 is left unconfirmed and so reports never-connected.
  for (int i = 1; i < 5; ++i)
    make_guard_confirmed(gs, g[i]);
  // An unlisted guard is unusable from the date it left the list: 3600 seconds after midnight
  // prints as 01:00:00. In the same way 7200 seconds gives 02:00:00 for the failing guard below.
  g[1]->currently_listed = 0;
  g[1]->unlisted_since_date = kValidAfter + 3600;
  g[3]->is_reachable = GUARD_REACH_NO;
  g[3]->failing_since = kValidAfter + 7200;
  g[2]->is_reachable = GUARD_REACH_YES;
  // An unconfirmed guard whose relay is gone.
  entry_guard_t *gone = entry_guard_add_to_sample(gs, node(5));
  // Flipping one bit makes the identity match none of the installed relays. The answer then has
  // only "$" and the digits, without the "~relay5" part.
  gone->identity[19] ^= 1;
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), gone->identity, DIGEST_LEN);
  auto name = [this](int i) { return "$" + dirgen::hex(relays_[i].identity) + "~relay" + std::to_string(i); };

  char *answer = nullptr;
  const char *err = nullptr;
  ASSERT_EQ(getinfo_helper_entry_guards(nullptr, "entry-guards", &answer, &err), 0);
  EXPECT_EQ(std::string(answer), name(0) + " never-connected\n" + name(1) +
                                     " unusable 2026-01-01 01:00:00\n" + name(2) + " up\n" +
                                     name(3) + " down 2026-01-01 02:00:00\n" + name(4) +
                                     " unusable\n" + "$" + hex + " never-connected\n");
  char *old_name = nullptr;
  ASSERT_EQ(getinfo_helper_entry_guards(nullptr, "helper-nodes", &old_name, &err), 0);
  EXPECT_STREQ(old_name, answer);
  zub_free(answer);
  zub_free(old_name);
  char *none = nullptr;
  // An unknown key is not an error. The call returns 0 and leaves the answer null, so callers must
  // look at the answer and not only at the result.
  EXPECT_EQ(getinfo_helper_entry_guards(nullptr, "entry-guardsX", &none, &err), 0);
  EXPECT_EQ(none, nullptr);
}

// At namespace scope because the callback that fills it captures nothing and so cannot use a local
// variable.
std::vector<std::string> events;

TEST_F(GuardStateTest, DroppingAllGuards)
{
  install(guard_relays(30));
  guard_selection_t *gs = get_guard_selection_info();
  entry_guards_update_all(gs);
  const int n = smartlist_len(gs->sampled_entry_guards);
  ASSERT_GT(n, 0);
  auto *first = static_cast<entry_guard_t *>(smartlist_get(gs->sampled_entry_guards, 0));
  // Built before the drop, because the guard it reads from no longer exists afterwards.
  const std::string first_event =
      "650 GUARD ENTRY $" + dirgen::hex(std::string(first->identity, DIGEST_LEN)) + "~" +
      first->nickname + " DROPPED\r\n";
  // Refers to the guard through a handle, so after the drop it yields null instead of a dangling
  // pointer. The state itself still belongs to the test and is freed below.
  circuit_guard_state_t *s = circuit_guard_state_new(first, CGS_USE_WHEN_BUILT, nullptr);
  events.clear();
  watch_control_events([](const char *e) { events.push_back(e); });
  dirty_marks.clear();
  remove_all_entry_guards();
  unwatch_control_events();
  ASSERT_EQ(static_cast<int>(events.size()), n);
  EXPECT_EQ(events[0], first_event);
  // There is one event per guard, but the whole drop marks the state only once.
  EXPECT_EQ(dirty_marks.size(), 1u);
  EXPECT_EQ(entry_guard_handle_get(s->guard), nullptr);
  circuit_guard_state_free(s);
  entry_guards_update_state(&state_);
  EXPECT_TRUE(lines().empty());
  // The next use finds the new, empty context of the same name.
  EXPECT_STREQ(get_guard_selection_info()->name, "default");
  // The old context was replaced, not joined by a second one.
  EXPECT_EQ(smartlist_len(get_guard_contexts()), 1);
}

TEST_F(GuardStateTest, GuardFraction)
{
  // The guard share is rounded to the nearest whole number and the rest is non-guard: 25% of 1001
  // is 250.25, giving 250 and 751, and 50% of 3 is 1.5, giving 2 and 1. The largest int at 100%
  // must come back whole, although multiplying it by 100 does not fit in 32 bits.
  struct Case {
    int bandwidth;
    uint32_t percent;
    int guard, non_guard;
  } cases[] = {{1001, 25, 250, 751}, {3, 50, 2, 1}, {0, 100, 0, 0}, {2147483647, 100, 2147483647, 0},
               {7, 0, 0, 7}};
  for (const Case &c : cases) {
    guardfraction_bandwidth_t out;
    guard_get_guardfraction_bandwidth(&out, c.bandwidth, c.percent);
    EXPECT_EQ(out.guard_bw, c.guard) << c.bandwidth << " " << c.percent;
    EXPECT_EQ(out.non_guard_bw, c.non_guard) << c.bandwidth << " " << c.percent;
  }
}

TEST_F(GuardStateTest, MissingDescriptorMessage)
{
  install(guard_relays(30));
  give_descriptors();
  guard_selection_t *gs = get_guard_selection_info();
  entry_guards_update_all(gs);
  // Null means that nothing is missing. The flag picks the word "microdescriptors" or
  // "descriptors", and the last two numbers are only printed as the total.
  EXPECT_EQ(guard_selection_get_err_str_if_dir_info_missing(gs, 1, 5, 10), nullptr);
  auto primary = [gs](int i) {
    return static_cast<entry_guard_t *>(smartlist_get(gs->primary_entry_guards, i));
  };
  // The first primary is down and not looked at; the next two are, and only
  // the third lacks its descriptor.
  primary(0)->is_reachable = GUARD_REACH_NO;
  primary(0)->last_tried_to_connect = approx_time();
  primary(0)->failing_since = approx_time();
  nodelist_remove_routerinfo(node_get_mutable_by_id(primary(2)->identity)->ri);
  char *msg = guard_selection_get_err_str_if_dir_info_missing(gs, 1, 5, 10);
  EXPECT_STREQ(msg, "We're missing descriptors for 1/2 of our primary entry guards (total "
                    "microdescriptors: 5/10).");
  zub_free(msg);
  // Adds to the earlier removal, so both primaries that are looked at now lack a descriptor and
  // the count goes from 1/2 to 2/2.
  nodelist_remove_routerinfo(node_get_mutable_by_id(primary(1)->identity)->ri);
  msg = guard_selection_get_err_str_if_dir_info_missing(gs, 0, 3, 4);
  EXPECT_STREQ(msg, "We're missing descriptors for 2/2 of our primary entry guards (total "
                    "descriptors: 3/4).");
  zub_free(msg);
}

}  // namespace
