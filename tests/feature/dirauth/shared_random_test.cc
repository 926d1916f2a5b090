/*
 * Exercises the shared random protocol of a directory authority: making, parsing and receiving
 * commits, computing the value, choosing it for a consensus, writing vote lines and keeping the
 * state on disk. The fixture makes the process authority 0, with hour-long rounds and a controlled
 * clock, so that phases and timestamps can be predicted. Tests begin with sr_state_init() when
 * they need the global state, then either advance the clock or set the phase directly. Expected
 * digests are built here with OpenSSL from the documented parts, so the protocol code does not
 * check itself. Commits and values handed to the state are not freed by the tests, whereas copies
 * kept for comparison are.
 */
#include "feature/dirauth/shared_random.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "dirauth_test_util.h"
#include "feature/dirauth/shared_random_internal.h"
#include "feature/dirauth/shared_random_state.h"
#include "feature/dircommon/voting_schedule.h"
#include "feature/hs_common/hs_common.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerparse.h"
#include "feature/relay/router.h"
#include "feature/relay/router_internal.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/wallclock.h"
#include "support/dir_authorities.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"

namespace {

// 2026-01-01 00:00:00 UTC starts a protocol run (round 0) with hour-long
// rounds.
constexpr time_t kRunStart = 1767225600;
// Length of one round in seconds. A run lasts 24 rounds, so the next one starts at kRunStart + 24
// * kHour.
constexpr time_t kHour = 3600;

// Hashes through OpenSSL directly and returns the 32 raw bytes, which may include NULs, hence the
// explicit length.
std::string sha3_256(const std::string &in)
{
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out, &len, EVP_sha3_256(), nullptr);
  return std::string(reinterpret_cast<char *>(out), len);
}

// Writes the number as eight bytes, highest first, by filling from the end: be64(3) is seven zero
// bytes followed by 0x03. Commits, reveals and the hashed input of the value use this form.
std::string be64(uint64_t v)
{
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8)
    s[i] = char(v & 0xff);
  return s;
}

// Decodes padded base64, giving an empty string on bad input. The text length must be a multiple
// of four.
std::string b64_decode(const std::string &text)
{
  std::string out(text.size(), '\0');
  // EVP_DecodeBlock yields three bytes for every four characters and counts padding as zero bytes.
  // A 56-character text ending in "==" gives 42, so the two padding bytes are cut off to leave 40.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                                reinterpret_cast<const unsigned char *>(text.data()),
                                int(text.size()));
  if (n < 0)
    return "";
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=')
    ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

// A list of owned copies of the words, freed with it.
class Args {
 public:
  // Each word is duplicated, so the list does not depend on the lifetime of the strings passed in.
  explicit Args(const std::vector<std::string> &words) : list_(smartlist_new())
  {
    for (const auto &w : words)
      smartlist_add(list_, zub_strdup(w.c_str()));
  }
  ~Args()
  {
    // The words go before the list, because the list holds just their pointers.
    SMARTLIST_FOREACH(list_, char *, s, zub_free(s));
    smartlist_free(list_);
  }
  smartlist_t *list() const { return list_; }

 private:
  smartlist_t *list_;
};

// Makes a value whose 32 bytes are all `fill`, so that one byte is enough to recognise it later.
// It is allocated on the heap, as the state setters receive it for keeping; a test that does not
// hand it over frees it.
sr_srv_t *srv_of(uint8_t fill, uint64_t reveals)
{
  auto *srv = zub_new_zero<sr_srv_t>();
  memset(srv->value, fill, sizeof srv->value);
  srv->num_reveals = reveals;
  return srv;
}

// An authority taking part in the protocol in a private data directory,
// with hour-long rounds, test authorities 0..n-1 configured (we are 0) and
// no consensus.
class SharedRandom : public ::testing::Test {
 protected:
  void SetUp() override
  {
    or_options_t *o = get_options_mutable();
    // Copies the whole options struct, so TearDown can undo every change made by a test, including
    // switching the protocol off.
    saved_ = *o;
    o->DataDirectory = zub_strdup(dir_.root().c_str());
    o->AuthoritativeDir = o->V3AuthoritativeDir = 1;
    o->BridgeAuthoritativeDir = 0;
    o->AuthDirSharedRandomness = 1;
    o->V3AuthVotingInterval = int(kHour);
    o->TestingV3AuthInitialVotingInterval = int(kHour);
    o->TestingV3AuthVotingStartOffset = 0;
    // Both modules ask for a live consensus through hooks of their own, so each needs replacing.
    // Without a consensus the timing comes from the intervals set above.
    hs_common_hooks()->networkstatus_get_live_consensus = [](time_t) -> networkstatus_t * {
      return nullptr;
    };
    voting_schedule_hooks()->networkstatus_get_live_consensus =
        [](time_t) -> networkstatus_t * { return nullptr; };
    // Four certificates are made although three authorities are configured: authority 3 can
    // produce well-formed commits that come from nobody recognised.
    for (int i = 0; i < 4; ++i) {
      dirgen::CertLayout l;
      l.authority = i;
      const std::string text = dirgen::certificate(l);
      certs_[i] = authority_cert_parse_from_string(text.c_str(), nullptr);
      ASSERT_NE(certs_[i], nullptr);
    }
    configure(3);
    // The slot holds this process's own certificate. Authority 0 takes it over, which is why the
    // commit generated by the state is found under id(0).
    saved_cert_ = *router_authority_cert_slot(0);
    *router_authority_cert_slot(0) = certs_[0];
    // The clock stands at 05:10, so the next consensus is the one valid after 06:00. This comes
    // after the intervals are set, because the schedule is computed from them.
    set_time(kRunStart + 5 * kHour + 600);
  }
  void TearDown() override
  {
    // The order matters: the state goes first, and the certificate slot gets its old value back
    // before the test certificates are freed, so it is not left pointing at freed memory.
    sr_state_free_all();
    clear_dir_servers();
    *router_authority_cert_slot(0) = saved_cert_;
    for (auto &c : certs_)
      authority_cert_free(c);
    or_options_t *o = get_options_mutable();
    // The directory string was allocated in SetUp and has to be freed before the saved struct
    // overwrites its pointer.
    zub_free(o->DataDirectory);
    *o = saved_;
  }
  // Authorities 0..n-1 are the configured ones.
  void configure(int n)
  {
    // Clearing first makes a later call replace the earlier set, so MajorityCases can go from nine
    // authorities to three.
    clear_dir_servers();
    for (int i = 0; i < n; ++i)
      dirgen::configure_authority(i);
  }
  // Moves the cached time, the fake clock and the voting schedule together. If one lagged behind,
  // the state would work out its round from a different time than the rest.
  void set_time(time_t t)
  {
    now_ = t;
    update_approx_time(t);
    clock_.set(t);
    voting_schedule_recalculate_timing(get_options(), t);
  }
  std::string id(int i) const { return dirgen::authority(i).id_digest; }
  std::string hex(int i) const { return dirgen::hex(id(i)); }
  // Authority i's commit and reveal for `ts`.
  sr_commit_t *commit_of(int i, time_t ts) const { return sr_generate_our_commit(ts, certs_[i]); }
  // Without its reveal, as votes carry it in the commit phase.
  static sr_commit_t *without_reveal(sr_commit_t *c)
  {
    // Wipes the reveal text, the random number and the time in place and returns the same commit,
    // so calls can be nested. The commit text and the hash of the reveal remain.
    memset(c->encoded_reveal, 0, sizeof c->encoded_reveal);
    memset(c->random_number, 0, sizeof c->random_number);
    c->reveal_ts = 0;
    return c;
  }
  // Copies the struct into an allocation of its own, so the copy can be altered, freed or given
  // away while the original stays as the reference. Generating a second commit instead would not
  // do, because its random number would differ.
  static sr_commit_t *copy(const sr_commit_t *c)
  {
    auto *d = zub_new_zero<sr_commit_t>();
    *d = *c;
    return d;
  }
  std::string state_path() const { return dir_.path("sr-state"); }
  // Returns the raw bytes of the state file, or an empty string if it cannot be opened.
  std::string state_file() const
  {
    std::ifstream in(state_path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  TempDir dir_;
  // Options as they were before SetUp.
  or_options_t saved_;
  FakeClock clock_{kRunStart};
  // Both members are constructed before SetUp runs, so they see the hooks while they are still
  // unchanged.
  HookRestore<hs_common_hooks_t> restore_hs_{hs_common_hooks()};
  HookRestore<voting_schedule_hooks_t> restore_vs_{voting_schedule_hooks()};
  // Indexed by authority number and owned by the fixture; the own-certificate slot just borrows
  // entry 0.
  authority_cert_t *certs_[4] = {};
  authority_cert_t *saved_cert_ = nullptr;
  time_t now_ = 0;
};

TEST_F(SharedRandom, OurCommitAndRevealVerifyAndEncodeTheirParts)
{
  // Any time will do as long as commit and reveal share it; this one differs from the clock, so
  // the timestamp must come from the argument.
  const time_t ts = kRunStart + 3 * kHour;
  LogCapture logs;
  sr_commit_t *c = commit_of(0, ts);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->valid);
  EXPECT_EQ(std::string(c->rsa_identity, DIGEST_LEN), id(0));
  EXPECT_EQ(c->rsa_identity_hex, hex(0));
  EXPECT_EQ(verify_commit_and_reveal(c), 0);
  // The reveal is the time and the random number; the commit the time and
  // the reveal text's hash.
  ASSERT_EQ(strlen(c->encoded_reveal), 56u);
  ASSERT_EQ(strlen(c->encoded_commit), 56u);
  // Eight time bytes and 32 random bytes make 40, which base64 turns into 56 characters ending in
  // "==". The commit has the same size because a SHA3-256 digest is also 32 bytes.
  EXPECT_EQ(b64_decode(c->encoded_reveal),
            be64(uint64_t(ts)) + std::string(c->random_number, 32));
  // The digest covers the 56 characters of the encoded reveal, not the 40 bytes they decode to.
  EXPECT_EQ(b64_decode(c->encoded_commit),
            be64(uint64_t(ts)) + sha3_256(std::string(c->encoded_reveal, 56)));
  // The reveal is still secret: only its time reaches the log.
  EXPECT_TRUE(logs.contains("SR: Reveal: [TS: " + std::to_string(ts) + "]"));
  EXPECT_FALSE(logs.contains(c->encoded_reveal));

  // Each change breaks one link between the commit and its reveal, and the message shows which
  // check caught it.
  struct Tamper {
    const char *name;
    std::function<void(sr_commit_t *)> change;
    const char *message;
  };
  // The first change swaps in 'A', or 'B' if 'A' was already there, so the character is sure to
  // differ. The second leaves the reveal text alone, so its hash still matches and the time
  // comparison has to fail.
  const Tamper cases[] = {
      {"one character of the reveal",
       [](sr_commit_t *t) { t->encoded_reveal[10] = t->encoded_reveal[10] == 'A' ? 'B' : 'A'; },
       "doesn't match the commit value."},
      {"another reveal time", [](sr_commit_t *t) { t->reveal_ts += 1; },
       "doesn't match reveal timestamp"},
  };
  for (const Tamper &t : cases) {
    SCOPED_TRACE(t.name);
    sr_commit_t *d = copy(c);
    // Working on a copy keeps the changes of one case out of the next.
    t.change(d);
    logs.clear();
    EXPECT_EQ(verify_commit_and_reveal(d), -1);
    EXPECT_TRUE(logs.contains(t.message));
    sr_commit_free(d);
  }
  sr_commit_free(c);
}

TEST_F(SharedRandom, ParseCommitCases)
{
  // Authority 1's genuine commit supplies the valid fields, and each case spoils one of them.
  sr_commit_t *good = commit_of(1, kRunStart);
  const std::string commit = good->encoded_commit, reveal = good->encoded_reveal;
  const std::string h = hex(1);
  // 56 characters of base64 without padding decode to 42 bytes.
  const std::string long_b64(56, 'A');
  // 52 characters: 39 bytes.
  const std::string short_b64 = commit.substr(0, 52);
  // `args` are the words of a commit line after its keyword: version, algorithm, identity in hex,
  // commit and, optionally, the reveal.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    bool parses;
    const char *message;  // or null
  };
  // The lengths around 40 bytes are tried from both sides, 39 and 42, for input that is valid
  // base64. A commit of 57 characters is refused as well, though no message is required there. An
  // unreadable version is accepted, while version 2 is not.
  const Case cases[] = {
      {"commit", {"1", "sha3-256", h, commit}, true, nullptr},
      {"commit and reveal", {"1", "sha3-256", h, commit, reveal}, true, nullptr},
      {"unreadable version counts as 0", {"x", "sha3-256", h, commit}, true, nullptr},
      {"three arguments", {"1", "sha3-256", h}, false, nullptr},
      {"version 2", {"2", "sha3-256", h, commit}, false, "SR: Commit version 2 (\"2\") is not supported."},
      {"another algorithm", {"1", "sha256", h, commit}, false, "SR: Commit algorithm \"sha256\" is not recognized."},
      {"identity not hex", {"1", "sha3-256", std::string(40, 'Z'), commit}, false, "not decodable"},
      {"identity too short", {"1", "sha3-256", h.substr(2), commit}, false, "not decodable"},
      {"commit longer than 56", {"1", "sha3-256", h, commit + "A"}, false, nullptr},
      {"commit not base64", {"1", "sha3-256", h, std::string(56, '*')}, false,
       "SR: Commit from authority " "%ID" " can't be decoded."},
      {"commit of 42 bytes", {"1", "sha3-256", h, long_b64}, false,
       "decoded length doesn't match the expected length (42 vs 40)."},
      {"commit of 39 bytes", {"1", "sha3-256", h, short_b64}, false,
       "decoded length doesn't match the expected length (39 vs 40)."},
      {"reveal not base64", {"1", "sha3-256", h, commit, std::string(56, '*')}, false,
       "SR: Reveal from authority %ID can't be decoded."},
      {"reveal of 42 bytes", {"1", "sha3-256", h, commit, long_b64}, false,
       "SR: Reveal from authority %ID decoded length is doesn't match the expected length (42 vs 40)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Args args(c.args);
    sr_commit_t *parsed = sr_parse_commit(args.list());
    EXPECT_EQ(parsed != nullptr, c.parses);
    if (c.message) {
      std::string m = c.message;
      // The table cannot contain the identity, which is known only at run time, so "%ID" is
      // replaced by authority 1's hex digest before the log is searched.
      if (const size_t at = m.find("%ID"); at != std::string::npos)
        m.replace(at, 3, h);
      EXPECT_TRUE(logs.contains(m)) << m;
    }
    if (parsed) {
      EXPECT_STREQ(parsed->encoded_commit, commit.c_str());
      EXPECT_EQ(parsed->commit_ts, uint64_t(kRunStart));
      EXPECT_EQ(std::string(parsed->hashed_reveal, 32), std::string(good->hashed_reveal, 32));
      EXPECT_EQ(std::string(parsed->rsa_identity, 20), id(1));
      // Five words mean that the reveal was given too; its random number must then be recovered
      // from the text, and the pair must verify.
      if (c.args.size() == 5) {
        EXPECT_STREQ(parsed->encoded_reveal, reveal.c_str());
        EXPECT_EQ(std::string(parsed->random_number, 32), std::string(good->random_number, 32));
        EXPECT_EQ(verify_commit_and_reveal(parsed), 0);
      }
    }
    sr_commit_free(parsed);
  }
  sr_commit_free(good);
}

// Commits of one authority's vote meeting the state in either phase.
TEST_F(SharedRandom, ReceivedCommitCases)
{
  ASSERT_EQ(sr_state_init(0, 0), 0);
  const time_t ts = kRunStart;
  // None leaves the state without a commit from the author. Same stores the received commit
  // without its reveal, and SameRevealed stores it with the reveal. Other stores a commit made for
  // a time one second later, so its text differs.
  enum Stored { None, Same, SameRevealed, Other };
  // The voter and the author are separate because an authority may only speak for itself; they
  // differ in the case that tests this.
  struct Case {
    const char *name;
    sr_phase_t phase;
    int voter;         // the vote's authority
    int author;        // the commit's authority
    bool with_reveal;  // the received commit carries its reveal
    Stored stored;     // what the state holds of the author
    std::function<void(sr_commit_t *)> tamper;
    bool taken;  // added (commit phase) or its reveal learned (reveal phase)
    const char *message;
  };
  // The same input can be right in one phase and wrong in the other: a reveal is refused while
  // commits are collected, and a new commit is refused, even with a valid reveal, once reveals are
  // collected.
  const Case cases[] = {
      {"new commit", SR_PHASE_COMMIT, 1, 1, false, None, {}, true, nullptr},
      {"another authority's commit", SR_PHASE_COMMIT, 1, 2, false, None, {}, false,
       "SR: Ignoring non-authoritative commit."},
      {"unrecognized authority", SR_PHASE_COMMIT, 3, 3, false, None, {}, false,
       "is not from a recognized authority. Discarding commit."},
      {"reveal in commit phase", SR_PHASE_COMMIT, 1, 1, true, None, {}, false,
       "has a reveal value during COMMIT phase. (voter: %V)"},
      {"known commit", SR_PHASE_COMMIT, 1, 1, false, Same, {}, false,
       "SR: Ignoring known commit during commit phase."},
      {"altered commit", SR_PHASE_COMMIT, 1, 1, false, Other, {}, false,
       "SR: Received altered commit from %A in commit phase."},
      {"reveal", SR_PHASE_REVEAL, 1, 1, true, Same, {}, true, nullptr},
      {"first seen in reveal phase, valid reveal", SR_PHASE_REVEAL, 1, 1, true, None, {}, false,
       "SR: Ignoring commit first seen in reveal phase."},
      {"different commit in reveal phase", SR_PHASE_REVEAL, 1, 1, true, Other, {}, false,
       "is different from previous commit in our state (voter: %V)"},
      {"reveal known already", SR_PHASE_REVEAL, 1, 1, true, SameRevealed, {}, false,
       "SR: Ignoring commit with known reveal info."},
      {"no reveal in reveal phase", SR_PHASE_REVEAL, 1, 1, false, Same, {}, false,
       "SR: Ignoring commit without reveal value."},
      {"reveal that does not match", SR_PHASE_REVEAL, 1, 1, true, Same,
       [](sr_commit_t *c) { c->encoded_reveal[3] = c->encoded_reveal[3] == 'A' ? 'B' : 'A'; },
       false, "has an invalid reveal value. (voter: %V)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The state outlives the cases and also starts with our own commit, so it is emptied each
    // time. The phase is then set by hand, without moving the clock.
    sr_state_delete_commits();
    get_sr_state()->phase = c.phase;
    // Stays with the test as the untouched reference; the state and the handler receive copies of
    // it.
    sr_commit_t *full = commit_of(c.author, ts);
    if (c.stored == Same)
      sr_state_add_commit(without_reveal(copy(full)));
    else if (c.stored == SameRevealed)
      sr_state_add_commit(copy(full));
    else if (c.stored == Other)
      sr_state_add_commit(without_reveal(commit_of(c.author, ts + 1)));
    sr_commit_t *received = c.with_reveal ? copy(full) : without_reveal(copy(full));
    if (c.tamper)
      c.tamper(received);
    smartlist_t *commits = smartlist_new();
    smartlist_add(commits, received);
    LogCapture logs;
    sr_handle_received_commits(commits, certs_[c.voter]->identity_key);
    // The handler empties the list and takes charge of the commits in it, taken or refused, so
    // `received` is not freed here.
    EXPECT_EQ(smartlist_len(commits), 0);
    smartlist_free(commits);

    const sr_commit_t *held = sr_state_get_commit(id(c.author).data());
    if (c.phase == SR_PHASE_COMMIT) {
      // A matching commit in the state proves an addition only if none was there before. In the
      // "known commit" case the texts match as well, but Same was stored, so the result is false
      // as expected.
      EXPECT_EQ(held && !strcmp(held->encoded_commit, full->encoded_commit) && c.stored == None,
                c.taken);
      if (held && c.taken) {
        EXPECT_TRUE(zub_mem_is_zero(held->encoded_reveal, sizeof held->encoded_reveal));
      }
    } else {
      // The stored commit began without a reveal, so finding the full text there means it was
      // learned from the vote. SameRevealed is left out because it had the reveal from the start.
      const bool learned = held && c.stored == Same && !strcmp(held->encoded_reveal, full->encoded_reveal);
      EXPECT_EQ(learned, c.taken);
      if (learned) {
        EXPECT_EQ(std::string(held->random_number, 32), std::string(full->random_number, 32));
      }
    }
    if (c.message) {
      // "%V" becomes the voter's identity and "%A" the author's, so a message naming the wrong
      // authority is not found.
      std::string m = c.message;
      if (const size_t at = m.find("%V"); at != std::string::npos)
        m.replace(at, 2, hex(c.voter));
      if (const size_t at = m.find("%A"); at != std::string::npos)
        m.replace(at, 2, hex(c.author));
      EXPECT_TRUE(logs.contains(m)) << m;
    }
    sr_commit_free(full);
  }
}

// The value from fixed reveals, checked against OpenSSL's SHA3-256 of the
// same input.
TEST_F(SharedRandom, SharedRandomValueOfTheReveals)
{
  ASSERT_EQ(sr_state_init(0, 0), 0);
  configure(3);
  // The two lists say which authorities' commits the state holds with a reveal and which without.
  struct Case {
    const char *name;
    std::vector<int> revealed;  // authorities whose reveal we know
    std::vector<int> unrevealed;
    bool previous;
  };
  const Case cases[] = {
      {"three reveals, no previous value", {0, 1, 2}, {}, false},
      {"two reveals and one commit alone, after a previous value", {1, 2}, {0}, true},
      {"no reveals", {}, {0, 1, 2}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sr_state_delete_commits();
    // Removes the values of the preceding case; a leftover previous value would enter the next
    // hash.
    sr_state_clean_srvs();
    get_sr_state()->phase = SR_PHASE_REVEAL;
    if (c.previous)
      sr_state_set_previous_srv(srv_of(0x5a, 7));
    std::vector<const sr_commit_t *> revealed;
    for (int i : c.revealed) {
      sr_commit_t *cm = commit_of(i, kRunStart + i);
      // The pointer is kept for the expected value although the commit is handed to the state. It
      // stays usable because the commits are not deleted until the next case begins.
      revealed.push_back(cm);
      sr_state_add_commit(cm);
    }
    for (int i : c.unrevealed)
      sr_state_add_commit(without_reveal(commit_of(i, kRunStart + i)));
    // One from outside the configured authorities does not count.
    sr_state_add_commit(commit_of(3, kRunStart));
    LogCapture logs;
    sr_compute_srv();
    EXPECT_TRUE(logs.contains("Discarding commit for the SRV computation."));

    // The reveals enter the hash in ascending byte order of their hashed reveals, so the order in
    // which they were added must not affect the value.
    std::sort(revealed.begin(), revealed.end(), [](const sr_commit_t *a, const sr_commit_t *b) {
      return memcmp(a->hashed_reveal, b->hashed_reveal, 32) < 0;
    });
    std::string reveals;
    // Each reveal contributes 40 hex digits of identity and its 56 characters of text, so three
    // reveals make 288 bytes to hash.
    for (const sr_commit_t *cm : revealed)
      reveals += std::string(cm->rsa_identity_hex) + cm->encoded_reveal;
    // When there is no previous value, 32 zero bytes take its place, so the hashed input keeps its
    // length.
    const std::string previous =
        c.previous ? std::string(32, char(0x5a)) : std::string(32, '\0');
    // The input is the 13-character label, the number of reveals in eight bytes, the number 1 in
    // four bytes, the digest of the reveals and the previous value: 13 + 8 + 4 + 32 + 32 = 89
    // bytes. With no reveals the count is 0 and the digest is that of empty input, so a value
    // still results.
    const std::string expected = sha3_256("shared-random" + be64(revealed.size()) +
                                          std::string("\0\0\0\1", 4) + sha3_256(reveals) +
                                          previous);
    const sr_srv_t *srv = sr_state_get_current_srv();
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(srv->num_reveals, revealed.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(srv->value), 32), expected);
    EXPECT_TRUE(sr_state_srv_is_fresh());
    // Clears the mark so that the next case has to set it again to pass.
    sr_state_unset_fresh_srv();
  }
}

// The consensus takes the value most votes carry, when a majority of the
// configured authorities agree, and a fresh one only with the agreement
// threshold.
TEST_F(SharedRandom, MajorityCases)
{
  ASSERT_EQ(sr_state_init(0, 0), 0);
  // `agreements` is the threshold passed to the call, and it matters only when `fresh` is set.
  struct Case {
    const char *name;
    int authorities;
    std::vector<uint8_t> votes;  // each vote's current value (fill byte); 0: not participating
    bool fresh;
    int agreements;
    int chosen;  // fill byte, or -1
    const char *message;
  };
  // A majority of nine is 9 / 2 + 1 = 5. Six votes therefore pass the majority but miss an
  // agreement threshold of seven, and seven meet both. In the tie, three authorities need two
  // votes and both values have two, so the value with the higher bytes, 9, wins.
  const Case cases[] = {
      {"5 of 9", 9, {1, 1, 1, 1, 1, 2, 2}, false, 0, 1, nullptr},
      {"4 of 9", 9, {1, 1, 1, 1, 2, 2, 2}, false, 0, -1, "SR: SRV didn't reach majority [4/5]!"},
      {"non-participants do not count", 9, {1, 1, 1, 1, 0, 0}, false, 0, -1,
       "SR: SRV didn't reach majority [4/5]!"},
      {"fresh value needs the agreements", 9, {1, 1, 1, 1, 1, 1}, true, 7, -1,
       "SR: New SRV didn't reach agreement [6/7]!"},
      {"fresh value with the agreements", 9, {1, 1, 1, 1, 1, 1, 1}, true, 7, 1, nullptr},
      {"a tie goes to the value that sorts higher", 3, {2, 9, 9, 2}, false, 0, 9, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.authorities);
    get_sr_state()->is_srv_fresh = c.fresh;
    // The vector gets its full size at once, because the list below keeps pointers to its elements
    // and growth would move them.
    std::vector<networkstatus_t> votes(c.votes.size());
    smartlist_t *list = smartlist_new();
    for (size_t i = 0; i < c.votes.size(); ++i) {
      votes[i] = networkstatus_t{};
      votes[i].sr_info.participate = c.votes[i] != 0;
      // A vote that does not participate still carries the value 1. If it were counted, the third
      // case would reach six votes and pass instead of stopping at four.
      votes[i].sr_info.current_srv = srv_of(c.votes[i] ? c.votes[i] : 1, 3);
      smartlist_add(list, &votes[i]);
    }
    LogCapture logs;
    char *lines = sr_get_string_for_consensus(list, c.agreements);
    if (c.chosen < 0) {
      EXPECT_EQ(lines, nullptr);
    } else {
      // The expected line is built by encoding the same value again, including the reveal count of
      // 3.
      sr_srv_t *want = srv_of(uint8_t(c.chosen), 3);
      char encoded[SR_SRV_VALUE_BASE64_LEN + 1];
      sr_srv_encode(encoded, sizeof encoded, want);
      zub_free(want);
      EXPECT_STREQ(lines, (std::string("shared-rand-current-value 3 ") + encoded + "\n").c_str());
    }
    if (c.message) {
      EXPECT_TRUE(logs.contains(c.message));
    }
    zub_free(lines);
    // The votes keep their values after the call, so they are released here.
    for (auto &v : votes)
      zub_free(v.sr_info.current_srv);
    smartlist_free(list);
  }
  // With the protocol switched off, even an empty list of votes gets a logged refusal and no
  // lines. TearDown restores the option.
  get_options_mutable()->AuthDirSharedRandomness = 0;
  smartlist_t *none = smartlist_new();
  LogCapture logs;
  EXPECT_EQ(sr_get_string_for_consensus(none, 0), nullptr);
  EXPECT_TRUE(logs.contains("SR: Support disabled (AuthDirSharedRandomness 0)"));
  smartlist_free(none);
}

TEST_F(SharedRandom, VoteLines)
{
  ASSERT_EQ(sr_state_init(0, 0), 0);
  // Initialisation added our own commit, which would put a third line into the vote.
  sr_state_delete_commits();
  sr_commit_t *a = commit_of(1, kRunStart), *b = commit_of(2, kRunStart);
  // The lines are copied out while the commits still belong to the test; `b` also loses its reveal
  // shortly afterwards.
  const std::string line_a = std::string("shared-rand-commit 1 sha3-256 ") + a->rsa_identity_hex +
                             " " + a->encoded_commit;
  const std::string line_b = std::string("shared-rand-commit 1 sha3-256 ") + b->rsa_identity_hex +
                             " " + b->encoded_commit;
  const std::string reveal_a = a->encoded_reveal;
  sr_state_add_commit(a);
  sr_state_add_commit(without_reveal(b));
  std::vector<std::string> commit_lines = {line_a, line_b};
  // Both lines share their opening words, so sorting the text orders them by identity, the order
  // in which the vote must list them.
  std::sort(commit_lines.begin(), commit_lines.end());

  // Takes the C string into a std::string and frees it, so the comparisons below do not leak it.
  auto vote = [] {
    char *s = sr_get_string_for_vote();
    std::string out = s;
    zub_free(s);
    return out;
  };
  get_sr_state()->phase = SR_PHASE_COMMIT;
  // Authority 1's reveal is held by the state, yet the vote must leave it out during the commit
  // phase.
  EXPECT_EQ(vote(), "shared-rand-participate\n" + commit_lines[0] + "\n" + commit_lines[1] + "\n");

  // In the reveal phase an unknown reveal leaves a space at the line's end.
  get_sr_state()->phase = SR_PHASE_REVEAL;
  sr_state_set_previous_srv(srv_of(0x11, 2));
  sr_state_set_current_srv(srv_of(0x22, 3));
  char prev[SR_SRV_VALUE_BASE64_LEN + 1], cur[SR_SRV_VALUE_BASE64_LEN + 1];
  sr_srv_encode(prev, sizeof prev, sr_state_get_previous_srv());
  sr_srv_encode(cur, sizeof cur, sr_state_get_current_srv());
  // Sorted again with the reveals attached; the identities still come first and decide the order.
  std::vector<std::string> reveal_lines = {line_a + " " + reveal_a, line_b + " "};
  std::sort(reveal_lines.begin(), reveal_lines.end());
  // The previous value comes before the current one, and each carries its own reveal count.
  EXPECT_EQ(vote(), "shared-rand-participate\n" + reveal_lines[0] + "\n" + reveal_lines[1] +
                        "\nshared-rand-previous-value 2 " + prev +
                        "\nshared-rand-current-value 3 " + cur + "\n");

  get_options_mutable()->AuthDirSharedRandomness = 0;
  // Switching the protocol off gives an empty string, which can be added to a vote as it is.
  EXPECT_EQ(vote(), "");
}

TEST_F(SharedRandom, SecondUpdateForTheSameTimeChangesNothing)
{
  ASSERT_EQ(sr_state_init(0, 0), 0);
  // A copy of the struct keeps the old counters, but its pointers still lead to the live state, so
  // only the plain numbers are compared with it.
  const sr_state_t before = *get_sr_state();
  LogCapture logs;
  sr_state_update(before.valid_after);
  EXPECT_TRUE(logs.contains("SR: Asked to update state twice. Ignoring."));
  const sr_state_t *after = get_sr_state();
  EXPECT_EQ(after->n_commit_rounds, before.n_commit_rounds);
  EXPECT_EQ(after->valid_after, before.valid_after);
  // The single entry is our own commit from initialisation; a repeated update must not replace or
  // drop it.
  EXPECT_EQ(digestmap_size(after->commits), 1);
}

// Starting in the middle of a commit phase we take part at once.
TEST_F(SharedRandom, StartInTheCommitPhaseAddsOurCommit)
{
  ASSERT_EQ(sr_state_init(0, 0), 0);
  const sr_state_t *s = get_sr_state();
  EXPECT_EQ(s->phase, SR_PHASE_COMMIT);
  // At 05:10 the state is prepared for the consensus of 06:00 and remains valid until the run ends
  // at midnight.
  EXPECT_EQ(s->valid_after, kRunStart + 6 * kHour);
  EXPECT_EQ(s->valid_until, kRunStart + 24 * kHour);
  // The round we start in already counts.
  EXPECT_EQ(s->n_commit_rounds, 1u);
  const sr_commit_t *ours = sr_state_get_commit(id(0).data());
  ASSERT_NE(ours, nullptr);
  // Our commit carries the time of the coming consensus, not the current clock time of 05:10.
  EXPECT_EQ(ours->commit_ts, uint64_t(kRunStart + 6 * kHour));
  EXPECT_EQ(verify_commit_and_reveal(ours), 0);
}

// From round 23 to round 0: the values rotate, a fresh one is computed
// from the reveals, the commits go and ours for the new run comes.
TEST_F(SharedRandom, NewRunRotatesComputesAndRecommits)
{
  // At 22:10 the next consensus is that of 23:00, the last round of the run.
  set_time(kRunStart + 22 * kHour + 600);
  ASSERT_EQ(sr_state_init(0, 0), 0);
  ASSERT_EQ(get_sr_state()->phase, SR_PHASE_REVEAL);
  // Joining while reveals are collected adds no commit of ours, since others would ignore one
  // first seen then.
  EXPECT_EQ(digestmap_size(get_sr_state()->commits), 0);
  sr_state_add_commit(commit_of(1, kRunStart));
  sr_state_add_commit(commit_of(2, kRunStart));
  // This value should turn up as the previous one after the change of run.
  sr_state_set_current_srv(srv_of(0x33, 2));

  set_time(kRunStart + 23 * kHour + 600);
  // The clock says 23:10, but the update is for midnight, which is round 0 of the next run.
  sr_state_update(kRunStart + 24 * kHour);
  const sr_state_t *s = get_sr_state();
  EXPECT_EQ(s->phase, SR_PHASE_COMMIT);
  EXPECT_EQ(s->n_protocol_runs, 1u);
  EXPECT_EQ(s->n_commit_rounds, 1u);
  EXPECT_EQ(s->n_reveal_rounds, 0u);
  ASSERT_NE(s->previous_srv, nullptr);
  EXPECT_EQ(s->previous_srv->value[0], 0x33);
  ASSERT_NE(s->current_srv, nullptr);
  // Two of the stored commits had reveals. Both commits are gone afterwards, so the value must be
  // computed before they are deleted.
  EXPECT_EQ(s->current_srv->num_reveals, 2u);
  EXPECT_TRUE(sr_state_srv_is_fresh());
  // What remains is the commit made for the new run, with the new run's first time.
  EXPECT_EQ(digestmap_size(s->commits), 1);
  const sr_commit_t *ours = sr_state_get_commit(id(0).data());
  ASSERT_NE(ours, nullptr);
  EXPECT_EQ(ours->commit_ts, uint64_t(kRunStart + 24 * kHour));

  // A consensus ends the freshness and brings its own values.
  networkstatus_t ns{};
  // Just the previous value is set, so the state has to take 0x44 and also drop the current value
  // it had computed itself.
  ns.sr_info.previous_srv = srv_of(0x44, 1);
  sr_act_post_consensus(&ns);
  EXPECT_FALSE(sr_state_srv_is_fresh());
  ASSERT_NE(s->previous_srv, nullptr);
  EXPECT_EQ(s->previous_srv->value[0], 0x44);
  EXPECT_EQ(s->current_srv, nullptr);
  // The consensus still owns its value after the call, so it is freed here.
  zub_free(ns.sr_info.previous_srv);
}

TEST_F(SharedRandom, SavedStateLoadsBackTheSame)
{
  ASSERT_EQ(sr_state_init(1, 1), 0);
  // Set by hand to see what a load makes of it: the phase comes back as COMMIT below, because it
  // follows from the time.
  get_sr_state()->phase = SR_PHASE_REVEAL;
  sr_commit_t *revealed = commit_of(1, kRunStart);
  // The texts are copied before the commit is handed over, for comparison with the file and with
  // the loaded state.
  const std::string reveal = revealed->encoded_reveal, commit1 = revealed->encoded_commit;
  sr_state_add_commit(revealed);
  sr_state_add_commit(without_reveal(commit_of(2, kRunStart)));
  sr_state_set_previous_srv(srv_of(0x11, 2));
  sr_state_set_current_srv(srv_of(0x22, 3));
  const std::string ours = sr_state_get_commit(id(0).data())->encoded_commit;

  // No save is requested before this read, so the changes above must have written the file
  // themselves.
  const std::string text = state_file();
  EXPECT_EQ(text.rfind("# Zub shared random state file last generated on ", 0), 0u) << text;
  EXPECT_NE(text.find(" local time\n# Other times below are in UTC\n"
                      "# Please *do not* edit this file.\n\nVersion 1\nZubVersion Zub "),
            std::string::npos)
      << text;
  const size_t prev = text.find("\nSharedRandPreviousValue 2 ");
  const size_t cur = text.find("\nSharedRandCurrentValue 3 ");
  ASSERT_NE(prev, std::string::npos);
  ASSERT_NE(cur, std::string::npos);
  EXPECT_LT(prev, cur);
  // A known reveal ends its commit line; the commit of authority 2 has none and is checked only up
  // to its identity.
  EXPECT_NE(text.find("\nCommit 1 sha3-256 " + hex(1) + " " + commit1 + " " + reveal + "\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nCommit 1 sha3-256 " + hex(2) + " "), std::string::npos);
  EXPECT_NE(text.find("\nValidAfter 2026-01-01 06:00:00\nValidUntil 2026-01-02 00:00:00\n"),
            std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(state_path().c_str(), &st), 0);
  // Only the owner may read or write the file, which holds reveals that have not been published
  // yet.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An unknown key survives a load and a save.
  std::ofstream(state_path(), std::ios::app) << "FutureKey some value\n";
  // The old state has to go first, or the checks could be met from memory instead of from the
  // file.
  sr_state_free_all();
  LogCapture logs;
  ASSERT_EQ(sr_state_init(1, 1), 0);
  EXPECT_TRUE(logs.contains("SR: State loaded successfully from file"));
  const sr_state_t *s = get_sr_state();
  EXPECT_EQ(s->valid_after, kRunStart + 6 * kHour);
  EXPECT_EQ(s->valid_until, kRunStart + 24 * kHour);
  EXPECT_EQ(s->phase, SR_PHASE_COMMIT);
  ASSERT_NE(s->previous_srv, nullptr);
  EXPECT_EQ(s->previous_srv->num_reveals, 2u);
  EXPECT_EQ(s->previous_srv->value[31], 0x11);
  ASSERT_NE(s->current_srv, nullptr);
  EXPECT_EQ(s->current_srv->value[0], 0x22);
  // Our own commit and those of authorities 1 and 2. Ours is compared below with its old text,
  // because a newly generated one would also give the right count.
  EXPECT_EQ(digestmap_size(s->commits), 3);
  EXPECT_STREQ(sr_state_get_commit(id(1).data())->encoded_reveal, reveal.c_str());
  // The random number is not stored separately: it is the decoded reveal without its first eight
  // bytes, which hold the time.
  EXPECT_EQ(std::string(sr_state_get_commit(id(1).data())->random_number, 32),
            b64_decode(reveal).substr(8));
  // The 57 bytes are the 56 characters of a reveal and the terminating NUL.
  EXPECT_TRUE(zub_mem_is_zero(sr_state_get_commit(id(2).data())->encoded_reveal, 57));
  EXPECT_EQ(sr_state_get_commit(id(0).data())->encoded_commit, ours);
  sr_state_save();
  EXPECT_NE(state_file().find("\nFutureKey some value\n"), std::string::npos);
}

// Every unusable file gives a fresh state, says why, and is replaced by a
// valid one.
TEST_F(SharedRandom, BadStateFileCases)
{
  // A valid beginning for the cases whose fault comes later. At 05:10 its period is still running,
  // so the state is not refused as expired first.
  const std::string head = "Version 1\nValidAfter 2026-01-01 05:00:00\nValidUntil 2026-01-02 00:00:00\n";
  // A well-formed value: 43 characters and one "=" decode to 32 bytes. Repeating it makes the
  // repetition the only fault.
  const std::string value = " 3 " + std::string(43, 'A') + "=\n";
  struct Case {
    const char *name;
    std::string text;
    const char *message;
  };
  // The case with NUL bytes gives its length explicitly, because a plain conversion from the
  // literal would stop at the first NUL, after "Commit ". The last case ends in the middle of a
  // date and without a newline.
  const Case cases[] = {
      {"expired", "Version 1\nValidAfter 2025-12-30 00:00:00\nValidUntil 2025-12-31 00:00:00\n",
       "SR: Disk state has expired. Ignoring it."},
      {"valid after not before valid until",
       "Version 1\nValidAfter 2026-01-02 00:00:00\nValidUntil 2026-01-02 00:00:00\n",
       "SR: Disk state valid after/until times are invalid."},
      {"two current values", head + "SharedRandCurrentValue" + value + "SharedRandCurrentValue" + value,
       "SR: Second current SRV value seen. Bad state"},
      {"two previous values", head + "SharedRandPreviousValue" + value + "SharedRandPreviousValue" + value,
       "SR: Second previous SRV value seen. Bad state"},
      {"version 0", "Version 0\nValidAfter 2026-01-01 05:00:00\nValidUntil 2026-01-02 00:00:00\n",
       "has version 0, which we do not use"},
      {"version missing", "ValidAfter 2026-01-01 05:00:00\nValidUntil 2026-01-02 00:00:00\n",
       "has version 0, which we do not use"},
      {"version 2", "Version 2\nValidAfter 2026-01-01 05:00:00\nValidUntil 2026-01-02 00:00:00\n",
       "has version 2, which we do not use"},
      {"value with one field", head + "SharedRandCurrentValue 3\n",
       "SR: Too few arguments in shared random value. Line: \"3\""},
      {"value that does not parse", head + "SharedRandCurrentValue 3 notbase64\n",
       "SR: Broken current SRV line in state"},
      {"commit with two fields", head + "Commit 1 sha3-256\n",
       "SR: Too few arguments in Commit Line: \"1 sha3-256\""},
      {"garbage with NUL bytes", head + std::string("Commit \0\0\x01garbage\n", 17),
       "is not readable as state lines"},
      {"cut inside a line", "Version 1\nValidAfter 2026-01-01 05:00:00\nValidUntil 2026-01-0",
       "SR: Reading state error:"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a state that is not initialised and a file of its own, since the preceding
    // case left a repaired one behind.
    sr_state_free_all();
    unlink(state_path().c_str());
    std::ofstream(state_path(), std::ios::binary) << c.text;
    LogCapture logs;
    ASSERT_EQ(sr_state_init(1, 1), 0);
    EXPECT_TRUE(logs.contains(c.message)) << c.message;
    const sr_state_t *s = get_sr_state();
    // Nothing from the refused file may survive, even when its opening lines were valid. The
    // period and the single commit are those of a first start at 05:10.
    EXPECT_EQ(s->previous_srv, nullptr);
    EXPECT_EQ(s->current_srv, nullptr);
    EXPECT_EQ(s->valid_after, kRunStart + 6 * kHour);
    EXPECT_EQ(digestmap_size(s->commits), 1);  // ours alone
    // The file written in its place loads.
    sr_state_free_all();
    logs.clear();
    // The second start uses what the first one wrote; the success message shows that the file was
    // read and not replaced once more.
    ASSERT_EQ(sr_state_init(1, 1), 0);
    EXPECT_TRUE(logs.contains("SR: State loaded successfully from file")) << state_file();
  }

  // A link to itself cannot be read, even by root; the fresh state
  // replaces it.
  sr_state_free_all();
  unlink(state_path().c_str());
  // Opening such a link fails because it never leads to a file, whatever rights the process has. A
  // file without read permission would not stop root.
  ASSERT_EQ(symlink(state_path().c_str(), state_path().c_str()), 0);
  {
    LogCapture logs;
    ASSERT_EQ(sr_state_init(1, 1), 0);
    EXPECT_TRUE(logs.contains("SR: Unable to read SR state file " + state_path()));
    EXPECT_EQ(digestmap_size(get_sr_state()->commits), 1);
    struct stat st;
    // lstat looks at the name itself, so the check sees whether the link is gone, without
    // following it.
    ASSERT_EQ(lstat(state_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  // When not even the fresh state can be written, start-up fails.
  sr_state_free_all();
  unlink(state_path().c_str());
  // The new state is written under this name before it replaces the real file. A directory in its
  // place blocks the write, for root as well.
  ASSERT_EQ(mkdir((state_path() + ".tmp").c_str(), 0700), 0);
  {
    LogCapture logs;
    EXPECT_EQ(sr_state_init(1, 1), -1);
    EXPECT_TRUE(logs.contains("SR: Unable to write SR state to file " + state_path()));
    // After the failure no state may remain, or later calls would work with one that was never
    // saved.
    EXPECT_FALSE(sr_state_is_initialized());
  }
  // Removes the obstacle again, so the data directory is left without it.
  rmdir((state_path() + ".tmp").c_str());
}

}  // namespace
