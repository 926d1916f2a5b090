// The option table: every row against the engine, the abbreviation and
// deprecation tables, dumps, and the accessor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/config/config.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/smartlist.h"
#include "support/log_capture.h"
#include "support/options.h"

namespace {

int count_rows(const config_var_t *v)
{
  int n = 0;
  while (v[n].name)
    ++n;
  return n;
}

TEST(OptionTable, TableSizes)
{
  EXPECT_EQ(count_rows(options_format.vars), 400);
  int n = 0;
  while (options_format.abbrevs[n].abbreviated)
    ++n;
  EXPECT_EQ(n, 53);
  n = 0;
  while (options_format.deprecations[n].name)
    ++n;
  EXPECT_EQ(n, 4);
  EXPECT_EQ(count_rows(testing_zub_network_defaults), 33);
}

TEST(OptionTable, EveryDefaultAssigns)
{
  LogCapture cap(LOG_WARN);
  options_ptr o = default_options();
  EXPECT_FALSE(cap.contains("Failed to assign default")) << cap.messages()[0].msg;
  EXPECT_EQ(o->ConnLimit, 1000);
  EXPECT_EQ(o->BandwidthRate, uint64_t(1) << 30);
  EXPECT_EQ(o->OwningControllerFD, UINT64_MAX);
  EXPECT_EQ(o->UseEntryGuards_option, 1);
  EXPECT_EQ(o->ClientPreferIPv6ORPort, -1);
  EXPECT_EQ(o->PathBiasDropGuards, 0);
  EXPECT_EQ(o->LogTimeGranularity, 1000);
  EXPECT_EQ(o->ClientBootstrapConsensusAuthorityDownloadInitialDelay, 6);
  EXPECT_DOUBLE_EQ(o->DirAuthorityFallbackRate, 0.1);
  ASSERT_NE(o->AuthDirBadExitCCs, nullptr);
  EXPECT_EQ(smartlist_len(o->AuthDirBadExitCCs), 0);
  ASSERT_NE(o->Schedulers, nullptr);
  EXPECT_EQ(smartlist_len(o->Schedulers), 3);
  EXPECT_STREQ(o->TransProxyType, "default");
  EXPECT_EQ(o->ExitNodes, nullptr);
  EXPECT_EQ(o->SocksPort_lines, nullptr);
}

TEST(OptionTable, AccessorBeforeAndAfterInstall)
{
  const or_options_t *d = get_options();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ConnLimit, 1000);
  options_ptr o = default_options();
  o->ConnLimit = 77;
  config_replace_global_options(o.release());
  EXPECT_EQ(get_options()->ConnLimit, 77);
  get_options_mutable()->ConnLimit_ = 5;
  EXPECT_EQ(get_options()->ConnLimit_, 5);
  config_free_all();
  EXPECT_EQ(get_options()->ConnLimit, 1000);
  config_free_all();
}

std::string take(char *s)
{
  std::string r = s ? s : "(null)";
  zub_free(s);
  return r;
}

// A value of the row's type that differs from every default in the table.
const char *sample_value(const config_var_t *v)
{
  switch (v->type) {
    case CONFIG_TYPE_STRING: return "sample text";
    case CONFIG_TYPE_FILENAME: return "/tmp/sample";
    case CONFIG_TYPE_UINT: return "7";
    case CONFIG_TYPE_INT: return "-7";
    case CONFIG_TYPE_UINT64: return "123456789012";
    case CONFIG_TYPE_PORT: return "auto";
    case CONFIG_TYPE_INTERVAL: return "91 minutes";
    case CONFIG_TYPE_MSEC_INTERVAL: return "251 msec";
    case CONFIG_TYPE_MEMUNIT: return "3 MB";
    case CONFIG_TYPE_DOUBLE: return "0.25";
    case CONFIG_TYPE_BOOL: return v->initvalue && !strcmp(v->initvalue, "1") ? "0" : "1";
    case CONFIG_TYPE_AUTOBOOL: return "1";
    case CONFIG_TYPE_ISOTIME: return "2001-02-03 04:05:06";
    case CONFIG_TYPE_CSV: return "x,y";
    case CONFIG_TYPE_CSV_INTERVAL: return "17";
    case CONFIG_TYPE_LINELIST:
    case CONFIG_TYPE_LINELIST_S: return "sample line";
    case CONFIG_TYPE_ROUTERSET: return "nodeA,nodeB";
    default: return nullptr;
  }
}

bool shares_member(const config_var_t *a, const config_var_t *b)
{
  auto grouped = [](const config_var_t *v) {
    return v->type == CONFIG_TYPE_LINELIST_S || v->type == CONFIG_TYPE_LINELIST_V;
  };
  return a == b || (grouped(a) && grouped(b) && a->var_offset == b->var_offset);
}

// Rows other than `changed` (and its group) read back as in `defaults`.
void expect_only_row_changed(const or_options_t *o, const or_options_t *defaults,
                             const config_var_t *changed)
{
  for (const config_var_t *v = options_format.vars; v->name; ++v) {
    if (v->type == CONFIG_TYPE_OBSOLETE || shares_member(v, changed))
      continue;
    EXPECT_TRUE(config_is_same(&options_format, o, defaults, v->name))
        << v->name << " changed by " << changed->name;
  }
}

// What reading back the non-built-in dump of `o` gives; *text_out gets
// the dump.
options_ptr read_back_dump(const or_options_t *o, std::string *text_out)
{
  *text_out = take(options_dump(o, DUMP_HOW_NONBUILTIN));
  config_line_t *lines = nullptr;
  EXPECT_EQ(config_get_lines(text_out->c_str(), &lines, 0), 0) << *text_out;
  options_ptr again = default_options();
  char *msg = nullptr;
  EXPECT_EQ(config_assign(&options_format, again.get(), lines, 0, &msg), 0) << (msg ? msg : "");
  zub_free(msg);
  config_free_lines(lines);
  return again;
}

TEST(OptionTable, EveryRowKeepsItsOwnValueThroughCopyAndDump)
{
  options_ptr defaults = default_options();
  LogCapture quiet(LOG_ERR);
  for (const config_var_t *var = options_format.vars; var->name; ++var) {
    const char *value = sample_value(var);
    if (!value)
      continue;
    SCOPED_TRACE(var->name);
    options_ptr o = default_options();
    config_line_t *line = nullptr;
    config_line_append(&line, var->name, value);
    char *msg = nullptr;
    ASSERT_EQ(config_assign(&options_format, o.get(), line, 0, &msg), 0) << msg;
    config_free_lines(line);
    ASSERT_FALSE(config_is_same(&options_format, o.get(), defaults.get(), var->name));
    expect_only_row_changed(o.get(), defaults.get(), var);

    options_ptr copy(static_cast<or_options_t *>(config_dup(&options_format, o.get())));
    EXPECT_TRUE(config_is_same(&options_format, o.get(), copy.get(), var->name));

    // Controller-only rows are never dumped, so they cannot come back.
    if (!strncmp(var->name, "__", 2))
      continue;
    std::string text;
    options_ptr again = read_back_dump(o.get(), &text);
    EXPECT_TRUE(config_is_same(&options_format, o.get(), again.get(), var->name)) << text;
    expect_only_row_changed(again.get(), defaults.get(), var);
  }
}

// A text option cleared where its default is not (an empty value, as a
// configuration file may give) is dumped with an empty value: with no line
// at all, reading the dump back would bring the default back instead.
TEST(OptionTable, ClearedTextOptionsStayClearedThroughADump)
{
  LogCapture quiet(LOG_ERR);
  for (const config_var_t *var = options_format.vars; var->name; ++var) {
    if ((var->type != CONFIG_TYPE_STRING && var->type != CONFIG_TYPE_FILENAME) ||
        !var->initvalue || !*var->initvalue || !strncmp(var->name, "__", 2))
      continue;
    SCOPED_TRACE(var->name);
    options_ptr o = default_options();
    config_line_t *line = nullptr;
    config_line_append(&line, var->name, "");
    char *msg = nullptr;
    ASSERT_EQ(config_assign(&options_format, o.get(), line, 0, &msg), 0) << msg;
    config_free_lines(line);
    config_line_t *value = config_get_assigned_option(&options_format, o.get(), var->name, 0);
    ASSERT_EQ(value, nullptr);
    std::string text;
    options_ptr again = read_back_dump(o.get(), &text);
    EXPECT_NE(text.find(std::string(var->name) + " \n"), std::string::npos) << text;
    EXPECT_TRUE(config_is_same(&options_format, o.get(), again.get(), var->name)) << text;
  }
}

TEST(OptionTable, Lookup)
{
  LogCapture cap;
  EXPECT_TRUE(option_is_recognized("nickname"));
  EXPECT_STREQ(option_get_canonical_name("NICKNAME"), "Nickname");
  EXPECT_TRUE(option_is_recognized("Nick"));
  EXPECT_TRUE(cap.contains("The abbreviation 'Nick' is deprecated. Please use 'Nickname' instead"));
  EXPECT_FALSE(option_is_recognized("NoSuchOptionAtAll"));

  EXPECT_STREQ(config_expand_abbrev(&options_format, "l", 1, 0), "Log");
  EXPECT_STREQ(config_expand_abbrev(&options_format, "l", 0, 0), "l");
  EXPECT_STREQ(config_expand_abbrev(&options_format, "HashedControlPassword", 1, 0),
               "__HashedControlSessionPassword");
  EXPECT_STREQ(config_expand_abbrev(&options_format, "HashedControlPassword", 0, 0),
               "HashedControlPassword");
  cap.clear();
  options_ptr o = default_options();
  config_line_t *lines = nullptr;
  ASSERT_EQ(config_get_lines("MaxConn 50\nAutomapHostSuffixes .a,.b\n", &lines, 0), 0);
  char *msg = nullptr;
  ASSERT_EQ(config_assign(&options_format, o.get(), lines, 0, &msg), 0);
  EXPECT_STREQ(lines->key, "ConnLimit");
  EXPECT_STREQ(lines->next->key, "AutomapHostsSuffixes");
  config_free_lines(lines);
  EXPECT_EQ(o->ConnLimit, 50);
  EXPECT_EQ(take(smartlist_join_strings(o->AutomapHostsSuffixes, "|", 0, nullptr)), ".a|.b");
  EXPECT_TRUE(cap.contains("The configuration option 'MaxConn' is deprecated; use 'ConnLimit' instead."));
  EXPECT_FALSE(cap.contains("AutomapHostSuffixes"));
  EXPECT_FALSE(cap.contains("abbreviation"));
}

// Assigns extended-syntax text as one source.
int assign_text(or_options_t *o, const char *text, std::string *msg_out = nullptr)
{
  config_line_t *lines = nullptr;
  EXPECT_EQ(config_get_lines(text, &lines, 1), 0);
  char *msg = nullptr;
  const int r = config_assign(&options_format, o, lines, 0, &msg);
  if (msg_out)
    *msg_out = msg ? msg : "";
  zub_free(msg);
  config_free_lines(lines);
  return r;
}

std::string assignment(const or_options_t *o, const char *key)
{
  config_line_t *l = option_get_assignment(o, key);
  std::string out;
  for (const config_line_t *p = l; p; p = p->next)
    out += std::string(p->key) + " " + p->value + "\n";
  config_free_lines(l);
  return out;
}

TEST(OptionTable, SuccessiveSources)
{
  options_ptr o = default_options();
  ASSERT_EQ(assign_text(o.get(), "Log notice stdout\nLog info file /tmp/a\n"), 0);
  ASSERT_EQ(assign_text(o.get(), "Log warn stderr\n"), 0);
  EXPECT_EQ(assignment(o.get(), "Log"), "Log warn stderr\n");
  ASSERT_EQ(assign_text(o.get(), "+Log err syslog\n"), 0);
  EXPECT_EQ(assignment(o.get(), "Log"), "Log warn stderr\nLog err syslog\n");
  ASSERT_EQ(assign_text(o.get(), "/Log\n"), 0);
  EXPECT_EQ(o->Logs, nullptr);

  ASSERT_EQ(assign_text(o.get(), "ExitPolicy accept *:80\n"), 0);
  {
    LogCapture cap;
    ASSERT_EQ(assign_text(o.get(), "ExitPolicy\n"), 0);
    EXPECT_TRUE(cap.contains("Linelist option 'ExitPolicy' has no value. Skipping."));
  }
  EXPECT_EQ(assignment(o.get(), "ExitPolicy"), "ExitPolicy accept *:80\n");
  {
    LogCapture cap;
    ASSERT_EQ(assign_text(o.get(), "ConnLimit 10\nConnLimit 20\n"), 0);
    EXPECT_EQ(cap.count("Option 'ConnLimit' used more than once; all but the last value will be ignored."), 1);
    EXPECT_EQ(o->ConnLimit, 20);
  }
  ASSERT_EQ(assign_text(o.get(), "HiddenServiceDir /hs1\nHiddenServicePort 80\n"
                                 "HiddenServiceDirGroupReadable 1\nHiddenServiceDir /hs2\n"), 0);
  EXPECT_EQ(assignment(o.get(), "HiddenServiceDir"),
            "HiddenServiceDir /hs1\nHiddenServiceDirGroupReadable 1\nHiddenServiceDir /hs2\n");
  EXPECT_EQ(assignment(o.get(), "HiddenServiceOptions"),
            "HiddenServiceDir /hs1\nHiddenServicePort 80\nHiddenServiceDirGroupReadable 1\n"
            "HiddenServiceDir /hs2\n");
  std::string msg;
  EXPECT_EQ(assign_text(o.get(), "NoSuchOptionAtAll 1\n", &msg), -1);
  EXPECT_EQ(msg, "Unknown option 'NoSuchOptionAtAll'.  Failing.");
}

TEST(OptionTable, DeprecatedOptionsWarnWhenAsked)
{
  options_ptr o = default_options();
  LogCapture cap;
  config_line_t *lines = nullptr;
  ASSERT_EQ(config_get_lines("HTTPProxy 127.0.0.1:8080\n", &lines, 0), 0);
  char *msg = nullptr;
  ASSERT_EQ(config_assign(&options_format, o.get(), lines, ASSIGN_WARN_DEPRECATIONS, &msg), 0);
  config_free_lines(lines);
  EXPECT_TRUE(cap.contains(
      "The HTTPProxy option is deprecated, and will most likely be removed in a future version "
      "of Zub. It only applies to direct unencrypted HTTP connections to your directory server, "
      "which your Zub probably wasn't using. (If you think this is a mistake, please let us "
      "know!)"));
}

TEST(OptionTable, TestingNetworkRowsMatchTheTable)
{
  LogCapture cap(LOG_WARN);
  options_ptr o = default_options();
  for (const config_var_t *t = testing_zub_network_defaults; t->name; ++t) {
    SCOPED_TRACE(t->name);
    const config_var_t *v = config_find_option(&options_format, t->name);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->name, t->name);
    EXPECT_EQ(v->type, t->type);
    EXPECT_EQ(v->var_offset, t->var_offset);
    config_reset(&options_format, o.get(), t, 1);
  }
  EXPECT_FALSE(cap.contains("Failed to assign default"));
  EXPECT_EQ(o->V3AuthVotingInterval, 300);
  EXPECT_EQ(o->TestingV3AuthInitialVotingInterval, 150);
  EXPECT_EQ(o->TestingBridgeDownloadInitialDelay, 10);
  EXPECT_EQ(o->EnforceDistinctSubnets, 0);
  EXPECT_EQ(o->UsingTestNetworkDefaults_, 1);
  EXPECT_EQ(o->RendPostPeriod, 120);
}

TEST(OptionDump, AllMinimalAndBogus)
{
  options_ptr o = default_options();
  EXPECT_EQ(take(options_dump(o.get(), DUMP_HOW_MINIMAL)), "");
  EXPECT_EQ(take(options_dump(o.get(), DUMP_HOW_NONBUILTIN)), "");
  {
    LogCapture cap;
    EXPECT_EQ(options_dump(o.get(), 4), nullptr);
    EXPECT_TRUE(cap.contains("Bogus value for how_to_dump==4"));
  }
  ASSERT_EQ(assign_text(o.get(), "SocksPort 9050\n__SocksPort 9051\nORPort 9001\n"
                                 "__OwningControllerProcess 1\n"), 0);
  const std::string all = take(options_dump(o.get(), DUMP_HOW_ALL));
  // Lines follow table order; no obsolete, member-of-group or "__" row.
  int last_row = -1;
  config_line_t *lines = nullptr;
  ASSERT_EQ(config_get_lines(all.c_str(), &lines, 0), 0);
  for (const config_line_t *l = lines; l; l = l->next) {
    SCOPED_TRACE(l->key);
    EXPECT_NE(strncmp(l->key, "__", 2), 0);
    const config_var_t *v = config_find_option(&options_format, l->key);
    ASSERT_NE(v, nullptr);
    ASSERT_STREQ(v->name, l->key);
    int row = int(v - options_format.vars);
    if (v->type == CONFIG_TYPE_LINELIST_S) {
      // Port lines come under their list's row, just before the member rows.
      while (options_format.vars[row].type != CONFIG_TYPE_LINELIST_V)
        --row;
    }
    EXPECT_NE(v->type, CONFIG_TYPE_OBSOLETE);
    EXPECT_GE(row, last_row);
    last_row = row;
  }
  config_free_lines(lines);
  EXPECT_NE(all.find("\nORPort 9001\n"), std::string::npos);
  EXPECT_NE(all.find("\nSocksPort 9050\n"), std::string::npos);
  EXPECT_EQ(all.find("9051"), std::string::npos);
  EXPECT_EQ(all.find("OwningController"), std::string::npos);
  EXPECT_NE(all.find("\nConnLimit 1000\n"), std::string::npos);
  EXPECT_EQ(take(options_dump(o.get(), DUMP_HOW_MINIMAL)), "ORPort 9001\nSocksPort 9050\n");
}

TEST(OptionRecord, FreeReleasesComputedMembers)
{
  options_ptr o = default_options();
  o->ExcludeExitNodesUnion_ = routerset_new();
  o->NodeFamilySets = smartlist_new();
  smartlist_add(o->NodeFamilySets, routerset_new());
  o->SchedulerTypes_ = smartlist_new();
  smartlist_add_strdup(o->SchedulerTypes_, "KIST");
  o->FilesOpenedByIncludes = smartlist_new();
  smartlist_add_strdup(o->FilesOpenedByIncludes, "/etc/zub/x");
  o->DataDirectory = zub_strdup("/d");
  o->KeyDirectory = zub_strdup("/k");
  o->CacheDirectory = zub_strdup("/c");
  o->BridgePassword_AuthDigest_ = static_cast<char *>(zub_malloc_zero(32));
  o->command_arg = zub_strdup("arg");
  o->master_key_fname = zub_strdup("m");
  config_line_append(&o->MyFamily, "MyFamily", "$AA");
  // The sanitizer build reports anything left behind.
}

}  // namespace
