// Consensus diffs: generated pairs of both flavours turned into their
// targets byte for byte, with header digests checked against the crypto
// library's SHA3-256; a foreign ed script (diff -e) applied; the
// generator's and the applier's refusals with their messages; the pieces
// (identity order, line splitting, the LCS rows).
#include "feature/dircache/consdiff.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "feature/dircache/consdiff_internal.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/memarea/memarea.h"
#include "feature/dircache/dircache_helpers.h"
#include "support/dirdoc_gen.h"
#include "support/log_capture.h"
#include "support/strings.h"
#include "support/temp_dir.h"

namespace {

// The library returns text from its own allocator, so it must go back through zub_free rather than
// delete.
struct FreeDeleter {
  void operator()(char *p) const { zub_free(p); }
};
using text_ptr = std::unique_ptr<char, FreeDeleter>;

constexpr time_t kValidAfter = 1767225600;

// Builds a two-voter document of the chosen flavour. Calls that differ in one argument give pairs
// whose inputs differ in just that respect.
std::string consensus(const std::vector<dirgen::Entry> &entries, bool md, time_t valid_after,
                      const std::vector<std::string> &params = {"circwindow=1000"})
{
  dirgen::NsLayout l;
  l.microdesc = md;
  l.valid_after = valid_after;
  l.voters = {0, 1};
  l.entries = entries;
  l.params = params;
  return dirgen::networkstatus(l);
}

// A refusal, which the generator reports as null, becomes an empty string here; tests that need to
// tell null apart call the generator directly.
std::string generate(const std::string &a, const std::string &b)
{
  text_ptr d(consensus_diff_generate(a.c_str(), b.c_str()));
  return d ? std::string(d.get()) : std::string();
}

// The applied text, or "<null>".
std::string apply_text(const std::string &base, const std::string &diff)
{
  text_ptr r(consensus_diff_apply(base.c_str(), diff.c_str()));
  return r ? std::string(r.get()) : std::string("<null>");
}

// The generated diff turns base into target; its header names both by the
// digests computed here. Returns the diff's size.
size_t expect_round_trip(const std::string &base, const std::string &target)
{
  const std::string diff = generate(base, target);
  EXPECT_FALSE(diff.empty());
  const std::vector<std::string> lines = lines_of(diff);
  // The expectation above does not stop the function, so this guards the indexing below. An ASSERT
  // cannot be used, as it needs a function that returns void.
  if (lines.size() < 2) {
    ADD_FAILURE() << "no diff";
    return 0;
  }
  EXPECT_EQ(lines[0], "network-status-diff-version 1");
  // The two digests cover different things: the base is named by its signed part only, the target
  // by its whole text, signatures included.
  EXPECT_EQ(lines[1], "hash " + sha3_hex(signed_part(base)) + " " + sha3_hex(target));
  EXPECT_TRUE(looks_like_a_consensus_diff(diff.data(), diff.size()));
  const std::string result = apply_text(base, diff);
  EXPECT_EQ(result.size(), target.size());
  // Compared as a bool, so a failure does not print two whole documents; the size check before it
  // gives a first hint.
  EXPECT_TRUE(result == target);
  return diff.size();
}

// Wants the exact text at warning level. The domain is a set of bits, so the message may carry
// others beside LD_CONSDIFF.
bool has_warning(const LogCapture &logs, const std::string &text)
{
  for (const auto &m : logs.messages())
    if (message_text(m) == text && m.severity == LOG_WARN && (m.domain & LD_CONSDIFF))
      return true;
  return false;
}

// A smaller number is a more severe level, so this counts errors along with warnings and leaves
// out notices and info.
int warnings(const LogCapture &logs)
{
  int n = 0;
  for (const auto &m : logs.messages())
    n += m.severity <= LOG_WARN;
  return n;
}

TEST(ConsDiff, GeneratedPairsTurnIntoTheirTargets)
{
  constexpr int kEntries = 3000;
  const std::vector<dirgen::Entry> base_entries = dirgen::relays(kEntries, 11);
  std::vector<dirgen::Entry> ends_changed = base_entries;
  // Only the contents of the two outermost entries change, not their identities, so the edits fall
  // at both ends of the router list.
  ends_changed.front().w = {"Bandwidth=1"};
  ends_changed.back().flags = {"Running"};
  struct Case {
    const char *name;
    std::vector<dirgen::Entry> entries;
    time_t valid_after;
    std::vector<std::string> params;
    double max_share;  // of the target's size: the diff keeps what is common
  };
  const std::vector<std::string> params = {"circwindow=1000"};
  const time_t next = kValidAfter + 3600;
  // The bounds rise with the churn, because unchanged lines cost the diff nothing. The header-only
  // case keeps the entries and the valid-after time and changes one parameter.
  const Case cases[] = {
      {"churn 0", dirgen::successor(base_entries, 0.0, 1), next, params, 0.005},
      {"churn 1%", dirgen::successor(base_entries, 0.01, 2), next, params, 0.02},
      {"churn 10%", dirgen::successor(base_entries, 0.10, 3), next, params, 0.1},
      {"churn 50%", dirgen::successor(base_entries, 0.50, 4), next, params, 0.4},
      {"first and last entry", ends_changed, next, params, 0.005},
      {"header only", base_entries, kValidAfter, {"circwindow=999"}, 0.005},
  };
  for (bool md : {false, true}) {
    const std::string base = consensus(base_entries, md, kValidAfter);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (md ? " microdesc" : " ns"));
      const std::string target = consensus(c.entries, md, c.valid_after, c.params);
      // The bound is a fraction of the target: for a target of 1000000 bytes a share of 0.02
      // allows a diff of under 20000 bytes.
      EXPECT_LT(expect_round_trip(base, target), size_t(c.max_share * double(target.size())));
    }
  }
}

TEST(ConsDiff, IdenticalTargetReplacesOnlyTheSignatures)
{
  const std::string base = consensus(dirgen::relays(20, 3), false, kValidAfter);
  const std::vector<std::string> base_lines = lines_of(base);
  // The index of the first signature line, counted from 0, which is also the number of lines
  // before it. The loop has no end test, so the base must have a signature.
  size_t k = 0;
  while (base_lines[k].rfind("directory-signature ", 0) != 0)
    ++k;
  const std::vector<std::string> diff = lines_of(generate(base, base));
  ASSERT_GE(diff.size(), 5u);
  // Commands count lines from 1, so the first signature is line k + 1. With k = 100 the diff says
  // "101,$d" and then "100a": drop everything from the first signature on, then append after the
  // last line kept.
  EXPECT_EQ(diff[2], std::to_string(k + 1) + ",$d");
  EXPECT_EQ(diff[3], std::to_string(k) + "a");
  // Then every signature line, ended by ".".
  EXPECT_EQ(diff.size(), 4 + (base_lines.size() - k) + 1);
  EXPECT_EQ(diff.back(), ".");
  expect_round_trip(base, base);

  // Without a signature there is no "$" command.
  const std::string unsigned_base = base.substr(0, base.find("directory-signature "));
  // The base ends where its signatures would begin, so they only have to be appended and nothing
  // is deleted.
  const std::string d = generate(unsigned_base, base);
  EXPECT_EQ(d.find('$'), std::string::npos);
  EXPECT_EQ(apply_text(unsigned_base, d), base);
}

TEST(ConsDiff, RandomPairsTurnIntoTheirTargets)
{
  // The seed is fixed and the generator's sequence is set by the C++ standard, so each run tries
  // the same 40 pairs. Taking remainders keeps that true, while the library's distributions may
  // differ between implementations.
  std::mt19937 rng(20260101);
  for (int round = 0; round < 40; ++round) {
    const uint32_t seed = rng();
    // From 0 to 399 relays, so a document without any router entry can come up. The churn runs
    // from 0.000 to 0.999.
    const int n = int(rng() % 400);
    const double churn = (rng() % 1000) / 1000.0;
    const bool md = rng() & 1;
    SCOPED_TRACE("seed " + std::to_string(seed) + " n " + std::to_string(n) + " churn " +
                 std::to_string(churn));
    const std::vector<dirgen::Entry> a = dirgen::relays(n, seed);
    const std::vector<dirgen::Entry> b = dirgen::successor(a, churn, seed);
    expect_round_trip(consensus(a, md, kValidAfter), consensus(b, md, kValidAfter + 3600));
  }
}

// A script written by another program (diff -e: the same commands, in
// reverse order) applies once the two header lines are in front.
TEST(ConsDiff, ForeignEdScriptApplies)
{
  if (system("diff --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no diff program";
  TempDir dir;
  const std::vector<dirgen::Entry> a = dirgen::relays(1000, 5);
  for (bool md : {false, true}) {
    SCOPED_TRACE(md ? "microdesc" : "ns");
    const std::string base = consensus(a, md, kValidAfter);
    const std::string target = consensus(dirgen::successor(a, 0.10, 6), md, kValidAfter + 3600);
    // Each temporary stream is flushed and closed at the end of its statement, so both files are
    // complete before the command reads them.
    std::ofstream(dir.path("base")) << base;
    std::ofstream(dir.path("target")) << target;
    const std::string cmd = "diff -e " + dir.path("base") + " " + dir.path("target") + " > " +
                            dir.path("script");
    // system() returns a wait status, from which the exit code has to be taken. diff exits with 1
    // when the files differ, 0 when they are equal and more than 1 on trouble, so 1 is the only
    // good answer here.
    ASSERT_EQ(WEXITSTATUS(system(cmd.c_str())), 1);
    std::ifstream in(dir.path("script"));
    // The extra parentheses around the first argument keep this from being read as a function
    // declaration.
    const std::string script((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    ASSERT_FALSE(script.empty());
    // An ed script carries no digests, and the applier checks both, so they are computed here from
    // the same two documents.
    const std::string diff = "network-status-diff-version 1\nhash " + sha3_hex(signed_part(base)) +
                             " " + sha3_hex(target) + "\n" + script;
    EXPECT_TRUE(apply_text(base, diff) == target);
  }
}

TEST(ConsDiffGenerate, Refusals)
{
  const std::vector<dirgen::Entry> entries = dirgen::relays(30, 8);
  const std::string base = consensus(entries, false, kValidAfter);
  // Makes a target that is a plain successor of the base apart from one added header line, so a
  // refusal comes down to that line.
  auto with_header_line = [&](const std::string &line) {
    dirgen::NsLayout l;
    l.valid_after = kValidAfter + 3600;
    l.voters = {0, 1};
    l.entries = dirgen::successor(entries, 0.2, 9);
    l.extra_header = {line};
    return dirgen::networkstatus(l);
  };
  std::vector<dirgen::Entry> duplicated = entries;
  // Positions 5 and 6 now hold the same identity. The list never goes down, yet it is refused as
  // unsorted: identities must rise strictly.
  duplicated.insert(duplicated.begin() + 5, entries[5]);
  std::vector<dirgen::Entry> unsorted = entries;
  // Swapping two neighbours is the smallest disorder a list can have.
  std::swap(unsorted[10], unsorted[11]);
  // No identity in common and over 10000 lines in each.
  const std::string big_a = consensus(dirgen::relays(2000, 1), false, kValidAfter);
  const std::string big_b = consensus(dirgen::relays(2000, 2), false, kValidAfter + 3600);
  const std::string sorted_msg = "Refusing to generate consensus diff because the %s consensus "
                                 "doesn't have its router entries sorted properly.";
  // Puts the document's role in place of the two characters "%s", giving the exact text to search
  // for in the log.
  auto sorted = [&](const char *which) {
    std::string m = sorted_msg;
    return m.replace(m.find("%s"), 2, which);
  };

  struct Case {
    const char *name;
    std::string base, target;
    std::string warning;  // empty: refused without one
  };
  // A line holding only "." ends the inserted text in an ed script, so a target that needs such a
  // line added cannot be expressed. The two cases on a missing final newline cut off just the last
  // byte of a good document.
  const Case cases[] = {
      {"a \".\" line to insert", base, with_header_line("."),
       "Cannot generate consensus diff because one of the lines to be added is \".\"."},
      {"base without final newline", base.substr(0, base.size() - 1), base, ""},
      {"target without final newline", base, base.substr(0, base.size() - 1), ""},
      {"1048577-byte line", base, with_header_line(std::string(1048577, 'x')), ""},
      {"duplicate identity in base", consensus(duplicated, false, kValidAfter), base,
       sorted("base")},
      {"unsorted target", base, consensus(unsorted, false, kValidAfter + 3600),
       sorted("target")},
      {"duplicate identity in target", base, consensus(duplicated, true, kValidAfter),
       sorted("target")},
      {"stretch over 10000 lines", big_a, big_b,
       "Refusing to generate consensus diff because we found too few common router ids."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    text_ptr d(consensus_diff_generate(c.base.c_str(), c.target.c_str()));
    EXPECT_EQ(d, nullptr);
    // Both kinds of refusal return null; the log tells them apart. A case without a text must
    // leave no warning at all, not merely a different one.
    if (!c.warning.empty())
      EXPECT_TRUE(has_warning(logs, c.warning));
    else
      EXPECT_EQ(warnings(logs), 0);
  }
  // A line of exactly 1048576 bytes is still one.
  expect_round_trip(base, with_header_line(std::string(1048576, 'x')));
}

// Works on a small base of three relays. The tables write commands with line numbers from 1 and
// build the expected text from slices of the base counted from 0.
class ConsDiffApply : public ::testing::Test {
 protected:
  void SetUp() override
  {
    base_ = consensus(dirgen::relays(3, 4), false, kValidAfter);
    lines_ = lines_of(base_);
  }
  // The text of base lines [from, to) (0-based).
  std::string base_lines(size_t from, size_t to) const
  {
    // The end is clamped to the document, and each line gets back the newline that splitting took
    // off. base_lines(1, n) is the base without its first line.
    std::string out;
    for (size_t i = from; i < to && i < lines_.size(); ++i)
      out += lines_[i] + "\n";
    return out;
  }
  // A diff of these commands whose header names this base and `result`.
  std::string diff(const std::string &commands, const std::string &result) const
  {
    // The header is always right for the base, so an outcome depends on the commands and on the
    // result that is named.
    return "network-status-diff-version 1\nhash " + sha3_hex(signed_part(base_)) + " " +
           sha3_hex(result) + "\n" + commands;
  }
  std::string base_;
  std::vector<std::string> lines_;
};

TEST_F(ConsDiffApply, EdCommandRefusals)
{
  const std::string n = std::to_string(lines_.size());
  // One more than the last line. The first command is held to the document's end just as later
  // ones are held to the command before them, so this is reported as an ordering error.
  const std::string past_end = std::to_string(lines_.size() + 1);
  const std::string prefix = "Could not apply consensus diff because ";
  struct Case {
    std::string commands;
    std::string reason;
  };
  // The first command is 126 zeros, "1" and "d": 128 bytes, one more than the longest accepted.
  // 2147483648 is 2^31, too big for a 32-bit int, and counts as no number at all. A range must end
  // after it starts, so "5,5d" is refused where "5d" would do. A space is not skipped: "5 d" has a
  // two-character command, and "5 " has a command that is a space.
  const Case cases[] = {
      {std::string(126, '0') + "1d\n", "an ed command was far too long"},
      {"d\n", "an ed command was missing a line number."},
      {",5d\n", "an ed command was missing a line number."},
      {"-1d\n", "an ed command was missing a line number."},
      {"2147483648d\n", "an ed command was missing a line number."},
      {"1,d\n", "an ed command was missing a range end line number."},
      {"1,xd\n", "an ed command was missing a range end line number."},
      {"5,5d\n", "an invalid range was found in an ed command."},
      {"5,3d\n", "an invalid range was found in an ed command."},
      {"2d\n3d\n", "its commands are not properly sorted in reverse order."},
      {past_end + "d\n", "its commands are not properly sorted in reverse order."},
      {"3,$d\n2,$d\n", "its commands are not properly sorted in reverse order."},
      {"5\n", "a line with no ed command was found"},
      {"5dd\n", "an ed command longer than one char was found."},
      {"5x\n", "an unrecognised ed command was found."},
      {"5 d\n", "an ed command longer than one char was found."},
      {"5 \n", "an unrecognised ed command was found."},
      {"1,$a\nx\n.\n", "it wanted to use $ with a command other than delete"},
      {"1,$c\nx\n.\n", "it wanted to use $ with a command other than delete"},
      {"1,3a\nx\n.\n", "it wanted to add lines after a range."},
      {"1a\n", "it has an ed command that tries to insert zero lines."},
      {"1a\n.\n", "it has an ed command that tries to insert zero lines."},
      {"2c\n.\n", "it has an ed command that tries to insert zero lines."},
      {"1a\nx\ny\n", "it has lines to be inserted that don't end with a \".\"."},
      // There is no line 0 to change or delete.
      {"0d\n", "it wanted to change or delete line 0, which does not exist."},
      {"0c\nx\n.\n", "it wanted to change or delete line 0, which does not exist."},
      {"0,5c\nx\n.\n", "it wanted to change or delete line 0, which does not exist."},
      {"0,$d\n", "it wanted to change or delete line 0, which does not exist."},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.commands);
    LogCapture logs;
    EXPECT_EQ(apply_text(base_, diff(c.commands, base_)), "<null>");
    // Null alone would not prove much, since a digest mismatch gives it too. The message shows
    // that the command itself was refused.
    EXPECT_TRUE(has_warning(logs, prefix + c.reason));
  }
}

TEST_F(ConsDiffApply, EdCommandsThatApply)
{
  const size_t n = lines_.size();
  const std::string last = std::to_string(n);
  struct Case {
    const char *name;
    std::string commands;
    std::string result;
  };
  const Case cases[] = {
      {"127-byte command", std::string(125, '0') + "1d\n", base_lines(1, n)},
      {"0a inserts before the first line", "0a\nfirst\n.\n", "first\n" + base_lines(0, n)},
      {"append after the last", last + "a\nz\n.\n", base_lines(0, n) + "z\n"},
      {"delete to the end", "3,$d\n", base_lines(0, 2)},
      {"change a range", "2,4c\nx\ny\n.\n1d\n", "x\ny\n" + base_lines(4, n)},
      {"change one, keep order", "5c\nfive\n.\n3a\nafter3\n.\n",
       base_lines(0, 3) + "after3\n" + base_lines(3, 4) + "five\n" + base_lines(5, n)},
      {"no commands", "", base_},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_text(base_, diff(c.commands, c.result)), c.result);
  }
}

TEST_F(ConsDiffApply, HeaderRefusals)
{
  // These digests describe a diff that turns the base into itself with no commands. Such a header
  // applies, as the lower-case check at the end shows, so each case below fails only through its
  // own defect.
  const std::string d1 = sha3_hex(signed_part(base_));
  const std::string d2 = sha3_hex(base_);
  struct Case {
    std::string diff;
    int severity;
    std::string message;
  };
  // Fields are matched strictly: one trailing or doubled space is enough for a refusal. A digest
  // is 64 hex digits, so d1.substr(1) is one short and d2 + "0" one too long, while 64 times "G"
  // has the right length but is not hex. An unknown format is logged as a warning, the other
  // defects at info level.
  const Case cases[] = {
      {"", LOG_INFO, "The provided consensus diff is too short."},
      {"network-status-diff-version 1\n", LOG_INFO, "The provided consensus diff is too short."},
      {"network-status-diff-version 2\nhash " + d1 + " " + d2 + "\n", LOG_WARN,
       "The provided consensus diff format is not known."},
      {"network-status-diff-version 1 \nhash " + d1 + " " + d2 + "\n", LOG_WARN,
       "The provided consensus diff format is not known."},
      {"network-status-diff-version 1\nhash " + d1 + "\n", LOG_INFO,
       "The provided consensus diff does not include the necessary digests."},
      {"network-status-diff-version 1\nhsah " + d1 + " " + d2 + "\n", LOG_INFO,
       "The provided consensus diff does not include the necessary digests."},
      {"network-status-diff-version 1\nhash  " + d1 + " " + d2 + "\n", LOG_INFO,
       "The provided consensus diff does not include the necessary digests."},
      {"network-status-diff-version 1\nhash " + d1 + " " + d2 + " \n", LOG_INFO,
       "The provided consensus diff does not include the necessary digests."},
      {"network-status-diff-version 1\nhash " + d1.substr(1) + " " + d2 + "\n", LOG_INFO,
       "The provided consensus diff includes base16-encoded digests of incorrect size."},
      {"network-status-diff-version 1\nhash " + d1 + " " + d2 + "0\n", LOG_INFO,
       "The provided consensus diff includes base16-encoded digests of incorrect size."},
      {"network-status-diff-version 1\nhash " + d1 + " " + std::string(64, 'G') + "\n",
       LOG_INFO, "The provided consensus diff includes malformed digests."},
      // Not a diff at all: no final newline.
      {"network-status-diff-version 1\nhash " + d1 + " " + d2, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.diff.substr(0, 60));
    LogCapture logs;
    EXPECT_EQ(apply_text(base_, c.diff), "<null>");
    // A negative severity marks a case where only the null result is checked.
    if (c.severity < 0)
      continue;
    bool seen = false;
    // One message with this text, level and domain is enough; others may be logged beside it.
    for (const auto &m : logs.messages())
      seen |= message_text(m) == c.message && m.severity == c.severity &&
              (m.domain & LD_CONSDIFF);
    EXPECT_TRUE(seen) << c.message;
  }
  // Digests in lower case are read too.
  std::string lower = "network-status-diff-version 1\nhash " + d1 + " " + d2 + "\n";
  // The keywords in the header are in lower case already, so only the hex digits can change.
  for (char &c : lower)
    c = char(tolower(c));
  EXPECT_EQ(apply_text(base_, lower), base_);
}

TEST_F(ConsDiffApply, DigestMismatches)
{
  const std::string d1 = sha3_hex(signed_part(base_));
  const std::string other = sha3_hex("other");
  {
    LogCapture logs;
    // The command removes the first line while the header promises the unchanged base, so the
    // check on the finished text fails.
    EXPECT_EQ(apply_text(base_, diff("1d\n", base_)), "<null>");
    EXPECT_TRUE(has_warning(logs, "Refusing to apply consensus diff because the resulting "
                                  "consensus doesn't match the digest as found in the consensus "
                                  "diff header."));
    // In both messages "Expected" is the digest computed from the text at hand and "found" is the
    // one read from the diff header.
    EXPECT_TRUE(has_warning(logs, "Expected: " + sha3_hex(base_lines(1, lines_.size())) +
                                      "; found: " + sha3_hex(base_)));
  }
  {
    LogCapture logs;
    // The digest of the result is correct and there are no commands, so the base digest is the
    // only thing that can stop this diff.
    const std::string wrong_base =
        "network-status-diff-version 1\nhash " + other + " " + sha3_hex(base_) + "\n";
    EXPECT_EQ(apply_text(base_, wrong_base), "<null>");
    EXPECT_TRUE(has_warning(logs, "Refusing to apply consensus diff because the base consensus "
                                  "doesn't match the digest as found in the consensus diff "
                                  "header."));
    EXPECT_TRUE(has_warning(logs, "Expected: " + d1 + "; found: " + other));
  }
}

// Only the signed part binds the base: other signatures on the same
// document do not stop the diff.
TEST(ConsDiff, BaseWithOtherSignaturesStillApplies)
{
  const std::vector<dirgen::Entry> a = dirgen::relays(200, 21);
  dirgen::NsLayout l;
  l.valid_after = kValidAfter;
  l.voters = {0, 1, 2};
  l.entries = a;
  const std::string base = dirgen::networkstatus(l);
  // Only the signers change between the two documents. The assertions below confirm that the texts
  // differ while the signed parts are equal; without that the test would prove nothing.
  l.signers = {dirgen::Signer{2, "sha256", nullptr, "", ""}, dirgen::Signer{1, "", nullptr, "", ""}};
  const std::string resigned = dirgen::networkstatus(l);
  ASSERT_NE(base, resigned);
  ASSERT_EQ(signed_part(base), signed_part(resigned));
  // Back to the signers that the base was made with.
  l.signers.clear();
  l.valid_after = kValidAfter + 3600;
  l.entries = dirgen::successor(a, 0.1, 22);
  const std::string target = dirgen::networkstatus(l);
  // Made against one set of signatures and applied to another. This works because the signatures
  // are deleted as a range up to "$", however many lines they take.
  const std::string diff = generate(base, target);
  EXPECT_TRUE(apply_text(resigned, diff) == target);
}

TEST(ConsDiff, LooksLikeADiff)
{
  // The check is on the start of the text only: no newline is needed and what follows is not
  // looked at. The line is 29 bytes, so its first 28 end in the space before the version and are
  // not enough.
  const std::string line = "network-status-diff-version 1";
  struct Case {
    std::string doc;
    int expected;
  };
  const Case cases[] = {
      {line, 1},
      {line + "\nhash", 1},
      {line.substr(0, 28), 0},
      {"network-status-diff-version 2", 0},
      {"network-status-diff-version 0\n", 0},
      {"network-status-version 3\n", 0},
      {"", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(looks_like_a_consensus_diff(c.doc.data(), c.doc.size()), c.expected) << c.doc;
}

// ---- The pieces ----

struct Lines {
  // The area owns what splitting allocates, and the list only points to it.
  memarea_t *area = memarea_new();
  smartlist_t *list = smartlist_new();
  ~Lines()
  {
    // The elements are not freed one by one; dropping the area releases them together.
    smartlist_free(list);
    memarea_drop_all(area);
  }
  // Repeated calls on one object add to the same list.
  int split(const char *s) { return consensus_split_lines(list, s, area); }
};

cdline_t view(const std::string &s)
{
  // Points into the string without copying and carries no terminator, so the string must outlive
  // the view. That is why callers keep named strings instead of passing temporaries.
  return cdline_t{s.data(), uint32_t(s.size())};
}

TEST(ConsDiffPieces, IdentityOrder)
{
  struct Case {
    const char *a, *b;
    int expected;
  };
  // The order is that of the base64 alphabet, A-Z, a-z, 0-9, "+", "/", and not of ASCII, where "0"
  // comes before "z" and "+" before "9". A prefix sorts before the longer text, and "=" sorts
  // before "B".
  const Case cases[] = {
      {"AAAA", "AAAA", 0}, {"AAAA", "AAAB", -1}, {"Z", "a", -1}, {"z", "0", -1},
      {"9", "+", -1},      {"+", "/", -1},       {"AB", "ABC", -1}, {"ABC", "AB", 1},
      {"A=", "A=", 0},     {"A=", "AB", -1},     {"AB", "A=", 1},
  };
  for (const Case &c : cases) {
    const std::string a = c.a, b = c.b;
    const cdline_t la = view(a), lb = view(b);
    EXPECT_EQ(base64cmp(&la, &lb), c.expected) << a << " " << b;
  }
  // A line with null text sorts before any other, and counts as equal to a null pointer.
  const cdline_t null_line = {nullptr, 0};
  const std::string x = "A";
  const cdline_t lx = view(x);
  EXPECT_EQ(base64cmp(&null_line, &lx), -1);
  EXPECT_EQ(base64cmp(&lx, &null_line), 1);
  EXPECT_EQ(base64cmp(&null_line, nullptr), 0);

  struct IdCase {
    const char *line;
    const char *id;  // null: none
  };
  // The identity follows the next space and runs while the characters are base64 digits, so the
  // "=" padding is left out. In "r  nick" the byte at index 2 is the second space, and the
  // identity starts right after it. An empty identity is refused, as for "r nick =A".
  const IdCase ids[] = {
      {"r nick AAAB/+== xyz", "AAAB/+"},
      {"r nick AAAB", "AAAB"},
      {"r  nick", "nick"},  // the search starts at the third byte
      {"r nick ", nullptr},
      {"r nick =A", nullptr},
      {"r nick", nullptr},
      {"r", nullptr},
  };
  for (const IdCase &c : ids) {
    const std::string s = c.line;
    const cdline_t line = view(s);
    cdline_t id = {nullptr, 0};
    const int r = get_id_hash(&line, &id);
    if (c.id) {
      ASSERT_EQ(r, 0) << s;
      // The result is a pointer and a length, so the length has to be used to build the string.
      EXPECT_EQ(std::string(id.s, id.len), c.id);
    } else {
      EXPECT_EQ(r, -1) << s;
    }
  }
}

TEST(ConsDiffPieces, SplitAndJoin)
{
  {
    Lines l;
    // Empty text is a valid document of no lines, and joining no lines gives an empty string
    // rather than null.
    EXPECT_EQ(l.split(""), 0);
    EXPECT_EQ(smartlist_len(l.list), 0);
    text_ptr joined(consensus_join_lines(l.list));
    EXPECT_STREQ(joined.get(), "");
  }
  {
    Lines l;
    // The empty line in the middle is kept as a line of its own, so the join restores the text
    // exactly.
    EXPECT_EQ(l.split("a\n\nbc\n"), 0);
    ASSERT_EQ(smartlist_len(l.list), 3);
    text_ptr joined(consensus_join_lines(l.list));
    EXPECT_STREQ(joined.get(), "a\n\nbc\n");
  }
  // The limit applies to one line without its newline: 1048576 bytes pass and one more fails the
  // whole split, even with a good line before it.
  for (size_t len : {size_t(1048576), size_t(1048577)}) {
    Lines l;
    const std::string text = "x\n" + std::string(len, 'y') + "\n";
    EXPECT_EQ(l.split(text.c_str()), len == 1048576 ? 0 : -1) << len;
  }
  Lines l;
  // Text whose last line has no newline is refused.
  EXPECT_EQ(l.split("a\nb"), -1);
}

TEST(ConsDiffPieces, LcsRows)
{
  Lines a, b;
  ASSERT_EQ(a.split("A\nB\nC\nB\nD\nA\nB\n"), 0);
  ASSERT_EQ(b.split("B\nD\nC\nA\nB\nA\n"), 0);
  // An end of -1 stands for the end of the list.
  const smartlist_slice_t sa = smartlist_slice(a.list, 0, -1);
  const smartlist_slice_t sb = smartlist_slice(b.list, 0, -1);
  // The classic pair: a longest common subsequence has four lines.
  EXPECT_EQ(lcs_lengths(&sa, &sb, 1), (std::vector<int>{0, 1, 2, 2, 3, 4, 4}));
  // Entry j is the length of the longest common subsequence of all of a with j lines of b, counted
  // from the front for 1 and from the back for -1. The last three lines of b, A B A, all occur in
  // order in a, so entry 3 is 3 here; the first three, B D C, give only 2. Six lines make seven
  // entries, as entry 0 stands for no lines.
  EXPECT_EQ(lcs_lengths(&sa, &sb, -1), (std::vector<int>{0, 1, 2, 3, 3, 3, 4}));
  bitarray_t *c1 = bitarray_init_zero(7);
  bitarray_t *c2 = bitarray_init_zero(6);
  // Copies, because calc_changes takes its slices as non-const and the originals are const.
  smartlist_slice_t s1 = sa, s2 = sb;
  calc_changes(&s1, &s2, c1, c2);
  // A set bit marks a changed line, so the clear ones are the common subsequence: 7 lines less 3
  // and 6 lines less 2 both leave 4. Only the counts are checked, since several subsequences of
  // that length exist, among them B D A B and B C A B.
  int kept1 = 0, kept2 = 0;
  for (int i = 0; i < 7; ++i)
    kept1 += !bitarray_is_set(c1, i);
  for (int i = 0; i < 6; ++i)
    kept2 += !bitarray_is_set(c2, i);
  EXPECT_EQ(kept1, 4);
  EXPECT_EQ(kept2, 4);
  bitarray_free(c1);
  bitarray_free(c2);
}

}  // namespace
