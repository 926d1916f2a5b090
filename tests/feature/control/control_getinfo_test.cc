// GETINFO's text forms through the table: download statuses and their
// queries' errors, the old one-line server status, and the GeoIP rows.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "feature/control/control.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_getinfo.h"
#include "feature/control/control_getinfo_internal.h"
#include "feature/dircommon/download_status_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "support/options.h"

namespace {

// Null pointers are folded into "", so the two strings can't tell a missing answer from an empty
// one. A failure shows in a negative rc; a question that no row takes comes back as rc 0 with both
// strings empty.
struct Answer {
  int rc;
  std::string text;  // "" with no answer
  std::string err;   // "" with no message
};

// Through the table, or straight to one routine.
Answer ask(const char *question, getinfo_helper_t fn = handle_getinfo_helper)
{
  // The connection is never added to the main loop, so it is released directly below instead of
  // through the loop's own cleanup.
  control_connection_t *conn = control_connection_new(AF_INET);
  char *answer = nullptr;
  const char *errmsg = nullptr;
  const int rc = fn(conn, question, &answer, &errmsg);
  // Both texts are copied before the answer is freed. Only the answer is owned here; the message
  // is a const pointer and must not be freed.
  Answer a{rc, answer ? answer : "", errmsg ? errmsg : ""};
  zub_free(answer);
  connection_free_minimal(&conn->base_);
  return a;
}

TEST(GetinfoForms, DownloadStatusLines)
{
  download_status_t consensus = {};
  consensus.next_attempt_at = 1767225600;  // 2026-01-01 00:00:00
  consensus.n_download_failures = 3;
  consensus.n_download_attempts = 5;
  consensus.schedule = DL_SCHED_CONSENSUS;
  consensus.want_authority = DL_WANT_AUTHORITY;
  consensus.increment_on = DL_SCHED_INCREMENT_ATTEMPT;
  consensus.last_backoff_position = 2;
  consensus.last_delay_used = 60;
  // Covers the fallbacks. Schedule 7 has no name and prints as "unknown". The fields left at zero
  // print as DL_WANT_ANY_DIRSERVER and DL_SCHED_INCREMENT_FAILURE. The delay of -1 shows that the
  // number is printed signed, and 86400 seconds is one day after the epoch.
  download_status_t odd = {};
  odd.next_attempt_at = 86400;
  odd.schedule = download_schedule_t(7);
  odd.last_delay_used = -1;
  const struct {
    const download_status_t *dl;
    const char *text;
  } cases[] = {
      {&consensus,
       "next-attempt-at 2026-01-01 00:00:00\nn-download-failures 3\nn-download-attempts 5\n"
       "schedule DL_SCHED_CONSENSUS\nwant-authority DL_WANT_AUTHORITY\n"
       "increment-on DL_SCHED_INCREMENT_ATTEMPT\nbackoff DL_SCHED_RANDOM_EXPONENTIAL\n"
       "last-backoff-position 2\nlast-delay-used 60\n"},
      {&odd,
       "next-attempt-at 1970-01-02 00:00:00\nn-download-failures 0\nn-download-attempts 0\n"
       "schedule unknown\nwant-authority DL_WANT_ANY_DIRSERVER\n"
       "increment-on DL_SCHED_INCREMENT_FAILURE\nbackoff DL_SCHED_RANDOM_EXPONENTIAL\n"
       "last-backoff-position 0\nlast-delay-used -1\n"},
  };
  for (const auto &c : cases) {
    // The text is allocated for the caller, so each round frees its own.
    char *text = download_status_to_string(c.dl);
    EXPECT_STREQ(text, c.text);
    zub_free(text);
  }
}

TEST(GetinfoForms, DownloadQueriesAndTheirFailures)
{
  ScopedOptions options;
  options.use("");
  // Forty hex digits make a well-formed digest, so a question with this id gets past parsing and
  // fails at the lookup. Forty 'Z's have the right length but aren't hex, and so fail earlier with
  // a different message.
  const std::string id(40, 'A');
  const struct {
    std::string question;
    const char *err;
  } failing[] = {
      {"downloads/networkstatus/foo", "Unknown flavor"},
      {"downloads/cert/nothing", "Unknown certificate download status query"},
      {"downloads/cert/fp/ABC", "That didn't look like a digest"},
      {"downloads/cert/fp/" + id, "Failed to get download status for this authority identity digest"},
      {"downloads/cert/fp/XYZ/sks", "That didn't look like an identity digest"},
      {"downloads/cert/fp/" + id + "/sks",
       "Failed to get list of signing key digests for this authority identity digest"},
      {"downloads/cert/fp/" + id + "/zz", "That didn't look like a signing key digest"},
      {"downloads/cert/fp/" + id + "/" + id,
       "Failed to get download status for this identity/signing key digest pair"},
      {"downloads/desc/123", "Unknown router descriptor download status query"},
      {"downloads/desc/" + std::string(40, 'Z'), "That didn't look like a digest"},
      {"downloads/desc/" + id, "No such descriptor digest found"},
      {"downloads/bridge/bridges", "We don't seem to be using bridges"},
      {"downloads/bridge/12", "Unknown bridge descriptor download status query"},
  };
  for (const auto &c : failing) {
    SCOPED_TRACE(c.question);
    const Answer a = ask(c.question.c_str());
    // A failure must leave no text behind, only the message.
    EXPECT_LT(a.rc, 0);
    EXPECT_EQ(a.text, "");
    EXPECT_EQ(a.err, c.err);
  }
  // The table routes only the four families; the routine itself refuses
  // any other downloads/ key.
  EXPECT_EQ(ask("downloads/foo").rc, 0);
  // rc 0 with neither text nor message is how the table reports a key that it doesn't know. Going
  // straight to the routine on the next line skips the table and brings out the routine's own
  // refusal.
  EXPECT_EQ(ask("downloads/foo").text + ask("downloads/foo").err, "");
  EXPECT_EQ(ask("downloads/foo", getinfo_helper_downloads).err, "Unknown download status query");
  for (const char *flavour : {"ns", "ns/bootstrap", "ns/running", "microdesc",
                              "microdesc/bootstrap", "microdesc/running"}) {
    SCOPED_TRACE(flavour);
    const Answer a = ask((std::string("downloads/networkstatus/") + flavour).c_str());
    EXPECT_EQ(a.rc, 0);
    EXPECT_TRUE(a.text.starts_with("next-attempt-at ")) << a.text;
    // The line feeds on both sides tie the match to a whole line. The counts and times aren't
    // compared, only the form and the schedule.
    EXPECT_NE(a.text.find("\nschedule DL_SCHED_CONSENSUS\n"), std::string::npos) << a.text;
  }
}

TEST(GetinfoForms, GeoipRowsAnswerWithoutTables)
{
  // No GeoIP table has been loaded at this point, so both families report "0".
  EXPECT_EQ(ask("ip-to-country/ipv4-available").text, "0");
  EXPECT_EQ(ask("ip-to-country/ipv6-available").text, "0");
  // A well-formed address gets as far as the missing tables; "nowhere" below is refused earlier
  // because it is no address of either family.
  const Answer a = ask("ip-to-country/1.2.3.4");
  EXPECT_LT(a.rc, 0);
  EXPECT_EQ(a.err, "GeoIP data not loaded");
  EXPECT_EQ(ask("ip-to-country/nowhere").err, "Invalid address family");
}

TEST(GetinfoForms, OneLineServerStatus)
{
  ScopedOptions options;
  options.use("");
  // Publication times are set relative to the real clock, because the directory form drops routers
  // by age.
  const time_t now = time(nullptr);
  struct Router {
    const char *nickname;
    char id;
    time_t age;
    bool running, valid;
  } routers[] = {
      {"alpha", '\x11', 60, true, true},
      {"beta", '\x22', 60, false, true},
      {"gamma", '\x33', 2 * 86400, true, false},  // too old for a directory's list
  };
  smartlist_t *list = smartlist_new();
  std::vector<routerinfo_t *> owned;
  for (const auto &r : routers) {
    auto *ri = zub_new_zero<routerinfo_t>();
    // Every digest byte gets the same value, so 0x11 reads as forty '1's in hex. The strings a, b
    // and g below rely on this.
    memset(ri->cache_info.identity_digest, r.id, DIGEST_LEN);
    ri->nickname = zub_strdup(r.nickname);
    ri->addr = 0x0a000001;
    ri->or_port = 9001;
    ri->purpose = ROUTER_PURPOSE_GENERAL;
    ri->cache_info.routerlist_index = -1;
    ri->cache_info.published_on = now - r.age;
    routerinfo_t *old = nullptr;
    node_t *node = nodelist_set_routerinfo(ri, &old);
    ASSERT_NE(node, nullptr);
    // Running and valid are set on the node, not on the routerinfo, so each router must be in the
    // nodelist before the status is listed.
    node->is_running = r.running;
    node->is_valid = r.valid;
    smartlist_add(list, ri);
    owned.push_back(ri);
  }
  const std::string a(40, '1'), b(40, '2'), g(40, '3');
  char *out = nullptr;
  // With 1 the controller's form lists every router as $digest~nickname. The "!" marks a router
  // that isn't running, and validity plays no part: gamma is not valid and still has no mark.
  ASSERT_EQ(list_server_status_v1(list, &out, 1), 0);
  EXPECT_STREQ(out, ("$" + a + "~alpha !$" + b + "~beta $" + g + "~gamma").c_str());
  zub_free(out);
  // With 0 the form is nickname=$digest, and gamma, published two days ago, is left out. The first
  // text was freed above because this call overwrites the pointer.
  ASSERT_EQ(list_server_status_v1(list, &out, 0), 0);
  EXPECT_STREQ(out, ("alpha=$" + a + " !beta=$" + b).c_str());
  zub_free(out);

  for (routerinfo_t *ri : owned) {
    // The nodelist still points at the routerinfo, so it has to let go before the routerinfo is
    // freed.
    nodelist_remove_routerinfo(ri);
    routerinfo_free(ri);
  }
  // This frees the list alone; its elements were freed through `owned` above.
  smartlist_free(list);
  nodelist_free_all();
}

}  // namespace
