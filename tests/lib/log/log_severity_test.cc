/*
 * Checks the parser that turns a severity setting into one domain mask per level, and the
 * conversion between level names and numbers. Each table row gives the text, the result, where the
 * read position must end and the masks. A callback sink collects the parser's warnings during the
 * run. It is a global sink, so the table test removes it at the end and puts the standard-error
 * sink back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/log/log.h"

namespace {

std::vector<std::string> warnings;
// Keeps configuration messages only, so unrelated log lines do not upset the count of warnings.
void capture(int, log_domain_mask_t domain, const char *msg)
{
  if (domain & LD_CONFIG)
    warnings.push_back(msg);
}

constexpr log_domain_mask_t ALL = ~log_domain_mask_t(0);

// Masks from err (index 0) to debug (index 4).
using Masks = std::vector<log_domain_mask_t>;

Masks masks_of(const log_severity_list_t &s)
{
  return Masks(std::begin(s.masks), std::end(s.masks));
}

}  // namespace

TEST(LogSeverity, ParseConfigTable)
{
  // The sink listens at every level, so a parser message is seen whatever its severity.
  log_severity_list_t cb = {};
  for (auto &m : cb.masks)
    m = LD_CONFIG;
  ASSERT_EQ(add_callback_log(&cb, capture), 0);

  const int FAIL = -1;
  const int AT_END = -1;
  // Several parts may add to one level: "[net] warn [dir]err StdErr" gives err both domains and
  // warn only net. On success the position stops at the sink word, here offset 20. A reversed
  // range such as "err-notice" parses but selects nothing.
  struct Case {
    const char *text;
    int result;
    int rest;  // offset where the position ends; -1: the end; -2: unchanged
    Masks masks;
    const char *warning;
  } cases[] = {
      {"notice stdout", 0, 7, {ALL, ALL, ALL, 0, 0}, nullptr},
      {"[net,dir]info file /x", 0, 14,
       {LD_NET | LD_DIR, LD_NET | LD_DIR, LD_NET | LD_DIR, LD_NET | LD_DIR, 0}, nullptr},
      {"info-err", 0, AT_END, {ALL, ALL, ALL, ALL, 0}, nullptr},
      {"INFO", 0, AT_END, {ALL, ALL, ALL, ALL, 0}, nullptr},
      {"  debug  # comment", 0, AT_END, {ALL, ALL, ALL, ALL, ALL}, nullptr},
      {"[~net,~dir]debug", 0, AT_END,
       {~(LD_NET | LD_DIR), ~(LD_NET | LD_DIR), ~(LD_NET | LD_DIR), ~(LD_NET | LD_DIR),
        ~(LD_NET | LD_DIR)},
       nullptr},
      {"[*,~net] warn-err [ Circ ]debug-debug syslog", 0, 38,
       {~LD_NET, ~LD_NET, 0, 0, LD_CIRC}, nullptr},
      {"[net] warn [dir]err StdErr", 0, 20, {LD_NET | LD_DIR, LD_NET, 0, 0, 0}, nullptr},
      {"err-notice", 0, AT_END, {0, 0, 0, 0, 0}, nullptr},
      {"warn notice stdout", FAIL, -2, {}, nullptr},
      {"[bogus]notice", FAIL, -2, {}, "No such logging domain as \"bogus\"\n"},
      {"[net,~Nope]notice", FAIL, -2, {}, "No such logging domain as \"Nope\"\n"},
      {"[]notice", FAIL, -2, {}, "No such logging domain as \"\"\n"},
      {"debug-", FAIL, -2, {}, nullptr},
      {"loud", FAIL, -2, {}, nullptr},
      {"[net", FAIL, -2, {}, nullptr},
      {"[net]", FAIL, -2, {}, nullptr},
      {"stdout", FAIL, 0, {}, nullptr},
      {"[net] file x", FAIL, 6, {}, nullptr},
      {"", FAIL, AT_END, {}, nullptr},
      {"  \t ", FAIL, AT_END, {}, nullptr},
  };
  for (const Case &c : cases) {
    warnings.clear();
    const char *pos = c.text;
    log_severity_list_t s;
    const int r = parse_log_severity_config(&pos, &s);
    EXPECT_EQ(r, c.result) << c.text;
    // A malformed setting leaves the position untouched, while text with no severity at all moves
    // it past the blanks.
    const char *want = c.rest == AT_END ? c.text + strlen(c.text)
                       : c.rest == -2   ? c.text
                                        : c.text + c.rest;
    EXPECT_EQ(pos, want) << c.text;
    // s starts uninitialized and is compared only when the parser reports success.
    if (r == 0) {
      EXPECT_EQ(masks_of(s), c.masks) << c.text;
    }
    if (c.warning) {
      // Stops the test on a wrong count, as the next line reads the first element.
      ASSERT_EQ(warnings.size(), 1u) << c.text;
      EXPECT_EQ(warnings[0], c.warning);
    } else {
      EXPECT_TRUE(warnings.empty()) << c.text;
    }
  }
  // Marking the present sinks as temporary and closing them removes the callback, which would
  // otherwise go on collecting.
  mark_logs_temp();
  close_temp_logs();
  // Back to what the test binary set up.
  log_severity_list_t s;
  set_log_severity_config(LOG_DEBUG, LOG_ERR, &s);
  add_stream_log(&s, "<stderr>", 2);
  // Set after the sink is added, because adding one changes this value as well.
  log_global_min_severity_ = LOG_NOTICE;
}

TEST(LogSeverity, LevelNames)
{
  const char *names[] = {"err", "warn", "notice", "info", "debug"};
  // The numbers rise as messages get less severe, from err to debug.
  for (int i = LOG_ERR; i <= LOG_DEBUG; ++i) {
    EXPECT_STREQ(log_level_to_string(i), names[i - LOG_ERR]);
    EXPECT_EQ(parse_log_level(names[i - LOG_ERR]), i);
  }
  EXPECT_EQ(parse_log_level("WaRn"), LOG_WARN);
  EXPECT_EQ(parse_log_level("warning"), -1);
  EXPECT_EQ(parse_log_level(""), -1);

  log_severity_list_t s;
  // The first bound is the less severe one and so the larger number. Info to warn fills indexes 1
  // to 3 and leaves err and debug empty; the swapped order ends the process.
  set_log_severity_config(LOG_INFO, LOG_WARN, &s);
  EXPECT_EQ(masks_of(s), (Masks{0, ALL, ALL, ALL, 0}));
  EXPECT_DEATH(set_log_severity_config(LOG_WARN, LOG_INFO, &s), "loglevelMin >= loglevelMax");
  EXPECT_DEATH(set_log_severity_config(8, LOG_INFO, &s),
               "loglevelMin >= LOG_ERR && loglevelMin <= LOG_DEBUG");
  EXPECT_DEATH(set_log_severity_config(LOG_INFO, 2, &s),
               "loglevelMax >= LOG_ERR && loglevelMax <= LOG_DEBUG");
}
