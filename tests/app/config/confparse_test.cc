// The configuration engine over a small record that has one variable of each
// type, a line group, a catch-all and its own abbreviations.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "app/config/confparse.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/smartlist.h"
#include "support/log_capture.h"

namespace {

// The tables below describe these members by name, and three formats share this layout. A new
// variable needs a member here, a row in test_vars, and often a change to the full dump text
// expected in DefaultsMinimalAndHidden.
struct test_rec_t {
  // Ties a record to its format: the engine finds this field through offsetof in config_format_t
  // and compares it with the magic number there. The death test passes a record made under 0x1234
  // to a format with 0x9999.
  uint32_t magic;
  char *StringOpt;
  char *FileOpt;
  int UintOpt;
  int IntOpt;
  uint64_t U64Opt;
  // "auto" is kept as 12845150, which lies above 65535 and so cannot be mistaken for a real port.
  int PortOpt;
  int IntervalOpt;
  int MsecOpt;
  uint64_t MemOpt;
  double DoubleOpt;
  int BoolOpt;
  // Holds -1 for "auto", next to plain 0 and 1, so a zeroed record means "off" until config_init
  // has run.
  int AutoBoolOpt;
  time_t TimeOpt;
  smartlist_t *CsvOpt;
  int CsvIntervalOpt;
  config_line_t *LineOpt;
  // Four table rows share this one list, which is what preserves the order of lines across
  // different keys of the group.
  config_line_t *Group_lines;
  routerset_t *RouterOpt;
  // Reached under the name "__Hidden"; the two leading underscores keep a set value out of dumps.
  char *Hidden;
  // Takes the unknown lines, but just under test_fmt_extra. With test_fmt the same lines make the
  // assignment fail.
  config_line_t *extra;
};

// Stringizes the member, so the option name and the member name are the same word. Rows where the
// two differ, such as the group lines and "__Hidden", spell out CONFIG_VAR_ETYPE instead.
#define T(member, type, init) CONFIG_VAR_ETYPE(test_rec_t, #member, type, member, init)
// Row order is visible: dumps list options in this order, not in the order of assignment. The end
// row has a null name, and loops such as the one in DupCopiesEveryVisibleValue stop there.
constinit config_var_t test_vars[] = {
    T(StringOpt, STRING, nullptr),
    T(FileOpt, FILENAME, nullptr),
    T(UintOpt, UINT, "5"),
    T(IntOpt, INT, "-5"),
    T(U64Opt, UINT64, nullptr),
    T(PortOpt, PORT, nullptr),
    T(IntervalOpt, INTERVAL, "1 hour"),
    T(MsecOpt, MSEC_INTERVAL, nullptr),
    T(MemOpt, MEMUNIT, nullptr),
    T(DoubleOpt, DOUBLE, nullptr),
    T(BoolOpt, BOOL, "1"),
    T(AutoBoolOpt, AUTOBOOL, "auto"),
    T(TimeOpt, ISOTIME, nullptr),
    T(CsvOpt, CSV, "a,b"),
    T(CsvIntervalOpt, CSV_INTERVAL, nullptr),
    T(LineOpt, LINELIST, nullptr),
    CONFIG_VAR_ETYPE(test_rec_t, "GroupLines", LINELIST_V, Group_lines, nullptr),
    CONFIG_VAR_ETYPE(test_rec_t, "GroupDir", LINELIST_S, Group_lines, nullptr),
    CONFIG_VAR_ETYPE(test_rec_t, "GroupDirMode", LINELIST_S, Group_lines, nullptr),
    CONFIG_VAR_ETYPE(test_rec_t, "GroupPort", LINELIST_S, Group_lines, nullptr),
    T(RouterOpt, ROUTERSET, nullptr),
    CONFIG_VAR_OBSOLETE("OldOpt"),
    CONFIG_VAR_ETYPE(test_rec_t, "__Hidden", STRING, Hidden, nullptr),
    CONFIG_VAR_END,
};

// The third column limits a row to the command line, the fourth asks for a warning. The OldName
// row must stay ahead of the MidName row: a single pass turns OldName into MidName and then, one
// row later, into IntOpt.
constexpr config_abbrev_t test_abbrevs[] = {
    {"Str", "StringOpt", 0, 0},
    {"cl", "UintOpt", 1, 0},
    {"OldName", "MidName", 0, 1},
    {"MidName", "IntOpt", 0, 0},
    {nullptr, nullptr, 0, 0},
};

// A null text still marks the option as deprecated; the warning then simply lacks the extra
// advice.
constexpr config_deprecation_t test_deprecations[] = {
    {"FileOpt", "Use StringOpt."},
    {"DoubleOpt", nullptr},
    {nullptr, nullptr},
};

// Kept outside test_vars and handed to the format separately, so it acts as the destination for
// unknown keys.
constinit config_var_t test_extra = CONFIG_VAR_ETYPE(test_rec_t, "__extra", LINELIST, extra, nullptr);

// Accepts whatever record it is given. It nulls *msg so that a caller looking at the message after
// success finds no stray pointer.
int validate_ok(void *, void *, void *, int, char **msg)
{
  *msg = nullptr;
  return 0;
}

// Has abbreviations and deprecations but no catch-all, so an unknown key is an error with code -1.
const config_format_t test_fmt = {
    sizeof(test_rec_t), 0x1234, offsetof(test_rec_t, magic), test_abbrevs, test_deprecations,
    test_vars, validate_ok, nullptr,
};
// Same magic, layout and variables as test_fmt, but with the catch-all and without abbreviation or
// deprecation tables.
const config_format_t test_fmt_extra = {
    sizeof(test_rec_t), 0x1234, offsetof(test_rec_t, magic), nullptr, nullptr,
    test_vars, validate_ok, &test_extra,
};

// Owns one record for the length of a test and frees it with the format that created it. Copying
// is deleted because two owners would free the same record twice.
struct Rec {
  // With init false the record stays as config_new returns it, without the defaults from the
  // table. The format is kept by pointer and must outlive the object, as the namespace-level ones
  // do.
  explicit Rec(const config_format_t *f = &test_fmt, bool init = true) : fmt(f)
  {
    r = static_cast<test_rec_t *>(config_new(fmt));
    if (init)
      config_init(fmt, r);
  }
  ~Rec() { config_free_(fmt, r); }
  Rec(const Rec &) = delete;
  Rec &operator=(const Rec &) = delete;

  // Assigns configuration text (extended syntax); returns config_assign's code.
  int assign(const char *text, unsigned flags = 0)
  {
    config_line_t *lines = nullptr;
    // EXPECT rather than ASSERT, because the ASSERT macros use a bare return and would not compile
    // in a function that returns int. The final 1 turns on the "+" and "/" prefixes that the list
    // tests depend on.
    EXPECT_EQ(config_get_lines(text, &lines, 1), 0) << text;
    char *m = nullptr;
    // Assignment may rewrite the keys in these lines to their canonical spelling, so the list has
    // to be writable. It still belongs to this function, which frees it below.
    const int rc = config_assign(fmt, r, lines, flags, &m);
    // Overwritten by each call, so a message from an earlier failure does not linger after a later
    // success.
    msg = m ? m : "";
    zub_free(m);
    config_free_lines(lines);
    return rc;
  }
  // The value lines of `key` as "k=v;k=v", or "(null)".
  std::string get(const char *key, int escape = 0) const
  {
    // The returned list is a fresh one that the caller must free. A null list becomes "(null)",
    // which has no "=" and so cannot be confused with a real line.
    config_line_t *l = config_get_assigned_option(fmt, r, key, escape);
    if (!l)
      return "(null)";
    std::string out;
    for (const config_line_t *p = l; p; p = p->next)
      out += std::string(p->key) + "=" + p->value + (p->next ? ";" : "");
    config_free_lines(l);
    return out;
  }
  std::string dump(int minimal = 0) const
  {
    // With minimal set, options still at their default are left out. The last argument, zero here,
    // would write such options as comments instead.
    char *s = config_dump(fmt, nullptr, r, minimal, 0);
    std::string out = s;
    zub_free(s);
    return out;
  }

  const config_format_t *fmt;
  test_rec_t *r;
  std::string msg;
};

// One row is one configuration line, run against a new record. The meaning of read_back depends on
// rc.
struct ValueCase {
  const char *key;
  const char *value;
  // Zero when the value is accepted and -2 when the type rejects it. The code for an unknown key,
  // -1, does not occur in this table.
  int rc;
  const char *read_back;  // the value read back on success; the message on failure
  const char *log;        // a message that must be logged, or null
};

// Limits are tested from both sides. 17179869183 GB is (2^34 - 1) * 2^30 = 2^64 - 2^30 and fits,
// while one GB more is exactly 2^64 and fails. 25 days is 2160000000 ms, above the int maximum of
// 2147483647. Bits are divided by eight: 100 kbits is 100 * 1024 / 8 = 12800 bytes. "month" is a
// unit for INTERVAL but not for MSEC_INTERVAL. DOUBLE tolerates trailing words, whereas the
// integer types do not. CSV trims its items and drops empty ones, and CSV_INTERVAL keeps just the
// first item, so "5 minutes, 10" gives 300.
const ValueCase value_cases[] = {
    {"StringOpt", "a b  c", 0, "a b  c", nullptr},
    {"FileOpt", "/var/lib/x", 0, "/var/lib/x", nullptr},
    {"UintOpt", "2147483647", 0, "2147483647", nullptr},
    {"UintOpt", "2147483648", -2, "Int keyword 'UintOpt 2147483648' is malformed or out of bounds.", nullptr},
    {"UintOpt", "-1", -2, "Int keyword 'UintOpt -1' is malformed or out of bounds.", nullptr},
    {"UintOpt", "12x", -2, "Int keyword 'UintOpt 12x' is malformed or out of bounds.", nullptr},
    {"IntOpt", "-2147483648", 0, "-2147483648", nullptr},
    {"IntOpt", "2147483648", -2, "Int keyword 'IntOpt 2147483648' is malformed or out of bounds.", nullptr},
    {"U64Opt", "18446744073709551615", 0, "18446744073709551615", nullptr},
    {"U64Opt", "18446744073709551616", -2, "uint64 keyword 'U64Opt 18446744073709551616' is malformed or out of bounds.", nullptr},
    {"U64Opt", "-1", -2, "uint64 keyword 'U64Opt -1' is malformed or out of bounds.", nullptr},
    {"U64Opt", "7 bytes", -2, "uint64 keyword 'U64Opt 7 bytes' is malformed or out of bounds.", nullptr},
    {"PortOpt", "auto", 0, "auto", nullptr},
    {"PortOpt", "AUTO", 0, "auto", nullptr},
    {"PortOpt", "65535", 0, "65535", nullptr},
    {"PortOpt", "65536", -2, "Int keyword 'PortOpt 65536' is malformed or out of bounds.", nullptr},
    {"IntervalOpt", "2 hours", 0, "7200", nullptr},
    {"IntervalOpt", "1 month", 0, "2629728", nullptr},
    {"IntervalOpt", "1.5 minutes", 0, "90", nullptr},
    {"IntervalOpt", "2147483647", 0, "2147483647", nullptr},
    {"IntervalOpt", "2147483648", -2, "Interval 'IntervalOpt 2147483648' is malformed or out of bounds.", "Interval '2147483648' is too long"},
    {"IntervalOpt", "1 fortnight", -2, "Interval 'IntervalOpt 1 fortnight' is malformed or out of bounds.", "Unknown unit 'fortnight'."},
    {"MsecOpt", "1 second", 0, "1000", nullptr},
    {"MsecOpt", "25 days", -2, "Msec interval 'MsecOpt 25 days' is malformed or out of bounds.", "Msec interval '25 days' is too long"},
    {"MsecOpt", "1 month", -2, "Msec interval 'MsecOpt 1 month' is malformed or out of bounds.", "Unknown unit 'month'."},
    {"MemOpt", "1.5 GB", 0, "1610612736", nullptr},
    {"MemOpt", "100 kbits", 0, "12800", nullptr},
    {"MemOpt", "10 MB", 0, "10485760", nullptr},
    {"MemOpt", "3 m", 0, "3145728", nullptr},
    {"MemOpt", "2 TBytes", 0, "2199023255552", nullptr},
    {"MemOpt", "17179869183 GB", 0, "18446744072635809792", nullptr},
    {"MemOpt", "17179869184 GB", -2, "Value 'MemOpt 17179869184 GB' is malformed or out of bounds.", nullptr},
    {"MemOpt", "18446744073709551616", -2, "Value 'MemOpt 18446744073709551616' is malformed or out of bounds.", nullptr},
    {"MemOpt", "-1 GB", -2, "Value 'MemOpt -1 GB' is malformed or out of bounds.", nullptr},
    {"MemOpt", "nan GB", -2, "Value 'MemOpt nan GB' is malformed or out of bounds.", nullptr},
    {"MemOpt", "5 parsecs", -2, "Value 'MemOpt 5 parsecs' is malformed or out of bounds.", "Unknown unit 'parsecs'."},
    {"DoubleOpt", "0.1", 0, "0.100000", nullptr},
    {"DoubleOpt", "-2.5 and more", 0, "-2.500000", nullptr},
    {"DoubleOpt", "abc", -2, "Double keyword 'DoubleOpt abc' is malformed or out of bounds.", nullptr},
    {"DoubleOpt", "nan", -2, "Double keyword 'DoubleOpt nan' is malformed or out of bounds.", nullptr},
    {"DoubleOpt", "inf", -2, "Double keyword 'DoubleOpt inf' is malformed or out of bounds.", nullptr},
    {"DoubleOpt", "1e999", -2, "Double keyword 'DoubleOpt 1e999' is malformed or out of bounds.", nullptr},
    {"BoolOpt", "0", 0, "0", nullptr},
    {"BoolOpt", "2", -2, "Boolean 'BoolOpt 2' expects 0 or 1.", nullptr},
    {"AutoBoolOpt", "AUTO", 0, "auto", nullptr},
    {"AutoBoolOpt", "1", 0, "1", nullptr},
    {"AutoBoolOpt", "01", -2, "Boolean 'AutoBoolOpt 01' expects 0, 1, or 'auto'.", nullptr},
    {"AutoBoolOpt", "true", -2, "Boolean 'AutoBoolOpt true' expects 0, 1, or 'auto'.", nullptr},
    {"TimeOpt", "2020-01-02 03:04:05", 0, "2020-01-02 03:04:05", nullptr},
    {"TimeOpt", "2020-01-02", -2, "Invalid time '2020-01-02' for keyword 'TimeOpt'", nullptr},
    {"CsvOpt", " x , y,,z ", 0, "x,y,z", nullptr},
    {"CsvIntervalOpt", "5 minutes, 10", 0, "300", nullptr},
    {"CsvIntervalOpt", "x,5", -2, "Interval 'CsvIntervalOpt x,5' is malformed or out of bounds.", nullptr},
    {"RouterOpt", "Alpha , $0123456789ABCDEF0123456789ABCDEF01234567,{us}", 0, "Alpha,$0123456789ABCDEF0123456789ABCDEF01234567,{us}", nullptr},
    {"GroupLines", "x", -2, "You may not provide a value for virtual option 'GroupLines'", nullptr},
    {"OldOpt", "x", 0, "(null)", "Skipping obsolete configuration option 'OldOpt'"},
};

TEST(ConfparseValues, EachTypeParsesAndReadsBack)
{
  for (const ValueCase &c : value_cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    LogCapture cap;
    // A new record for each row, so a value stored by an earlier row cannot make a later one pass.
    Rec rec;
    // The value travels through the line reader before it reaches the parser of its type, so a row
    // covers both steps.
    const std::string text = std::string(c.key) + " " + c.value + "\n";
    EXPECT_EQ(rec.assign(text.c_str()), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(rec.msg, "");
      // An obsolete option is accepted but stores nothing, so its row expects the bare "(null)"
      // without the "key=" prefix the others get.
      const std::string want = std::string(c.read_back) == "(null)"
                                   ? "(null)"
                                   : std::string(c.key) + "=" + c.read_back;
      EXPECT_EQ(rec.get(c.key), want);
    } else {
      // Compared in full and not as a substring, so a changed word in an error text shows up here.
      EXPECT_EQ(rec.msg, c.read_back);
    }
    // Log output is checked just where a row names a message; extra messages in other rows go
    // unnoticed.
    if (c.log) {
      EXPECT_TRUE(cap.contains(c.log));
    }
  }
}

TEST(ConfparseValues, StoredForms)
{
  Rec rec;
  ASSERT_EQ(rec.assign("PortOpt auto\nAutoBoolOpt auto\nMemOpt 1.5 GB\n"), 0);
  // Written as a number, while the duplication test uses CFG_AUTO_PORT. A change to the constant
  // therefore fails here.
  EXPECT_EQ(rec.r->PortOpt, 12845150);
  EXPECT_EQ(rec.r->AutoBoolOpt, -1);
  EXPECT_EQ(rec.r->MemOpt, 1610612736u);
  // A member reset without defaults: AUTOBOOL goes back to auto, CSV to null.
  config_reset(&test_fmt, rec.r, config_find_option(&test_fmt, "AutoBoolOpt"), 0);
  // The last argument, 0, means no defaults; with defaults this member would get "a,b" back.
  config_reset(&test_fmt, rec.r, config_find_option(&test_fmt, "CsvOpt"), 0);
  EXPECT_EQ(rec.r->AutoBoolOpt, -1);
  EXPECT_EQ(rec.r->CsvOpt, nullptr);
  // A null CSV list still reads back as a line with an empty value, unlike a null string, which
  // gives no line.
  EXPECT_EQ(rec.get("CsvOpt"), "CsvOpt=");
  // config_new alone leaves every member zero.
  Rec bare(&test_fmt, false);
  // Zero means "off" for this type, so a record needs config_init before it can mean "auto".
  EXPECT_EQ(bare.r->AutoBoolOpt, 0);
  EXPECT_EQ(bare.get("StringOpt"), "(null)");
  // A time of zero counts as unset and produces no line, where a zero integer would be printed.
  EXPECT_EQ(bare.get("TimeOpt"), "(null)");
}

TEST(ConfparseLookup, PrefixesAbbreviationsAndDeprecations)
{
  {
    LogCapture cap;
    Rec rec;
    config_line_t *lines = nullptr;
    // The lines are built by hand rather than through Rec::assign, which frees its list before
    // returning; here the keys are inspected afterwards. "uintopt" differs in case alone, and
    // "Interv" is a prefix that fits IntervalOpt but not IntOpt.
    config_line_append(&lines, "uintopt", "9");
    config_line_append(&lines, "Interv", "9");
    char *msg = nullptr;
    ASSERT_EQ(config_assign(&test_fmt, rec.r, lines, 0, &msg), 0);
    // Keys come back in their canonical spelling.
    EXPECT_STREQ(lines->key, "UintOpt");
    EXPECT_STREQ(lines->next->key, "IntervalOpt");
    config_free_lines(lines);
    EXPECT_EQ(rec.r->IntervalOpt, 9);
    EXPECT_TRUE(cap.contains("The abbreviation 'Interv' is deprecated. Please use 'IntervalOpt' instead"));
    // A difference in case is not treated as an abbreviation and draws no warning.
    EXPECT_FALSE(cap.contains("abbreviation 'uintopt'"));
  }
  EXPECT_EQ(config_find_option(&test_fmt, ""), nullptr);
  EXPECT_EQ(config_find_option(&test_fmt, "Nope"), nullptr);
  // The third argument says whether the word came from the command line. The "cl" row asks for
  // that, so the next call, with 0, gets its input back unchanged.
  EXPECT_STREQ(config_expand_abbrev(&test_fmt, "cl", 1, 0), "UintOpt");
  EXPECT_STREQ(config_expand_abbrev(&test_fmt, "cl", 0, 0), "cl");
  {
    // One pass over the table: a later row rewrites an earlier row's result.
    LogCapture cap;
    // The last argument turns warnings on. The row for OldName has its warning flag set; the
    // MidName row, which then leads to IntOpt, does not.
    EXPECT_STREQ(config_expand_abbrev(&test_fmt, "oldname", 0, 1), "IntOpt");
    EXPECT_TRUE(cap.contains("The configuration option 'OldName' is deprecated; use 'MidName' instead."));
  }
  EXPECT_STREQ(config_find_deprecation(&test_fmt, "fileopt"), "Use StringOpt.");
  EXPECT_STREQ(config_find_deprecation(&test_fmt, "DoubleOpt"), "");
  // Null means there is no row for the option. DoubleOpt has a row with a null text and gives a
  // non-null string, so callers must test for null and not for missing text.
  EXPECT_EQ(config_find_deprecation(&test_fmt, "StringOpt"), nullptr);
  {
    LogCapture cap;
    Rec rec;
    // The warnings are requested through this flag, and the values are still assigned.
    ASSERT_EQ(rec.assign("FileOpt x\nDoubleOpt 1\n", ASSIGN_WARN_DEPRECATIONS), 0);
    EXPECT_TRUE(cap.contains("The FileOpt option is deprecated, and will most likely be removed in "
                             "a future version of Zub. Use StringOpt. (If you think this is a "
                             "mistake, please let us know!)"));
    EXPECT_TRUE(cap.contains("The DoubleOpt option is deprecated, and will most likely be removed "
                             "in a future version of Zub. (If you think"));
  }
}

TEST(ConfparseAssign, SuccessiveSourcesAndLineLists)
{
  // Each call to assign acts as one source, and the same record carries its state from step to
  // step, so the order of the steps below matters.
  Rec rec;
  ASSERT_EQ(rec.assign("LineOpt a\nLineOpt b\n"), 0);
  EXPECT_EQ(rec.get("LineOpt"), "LineOpt=a;LineOpt=b");
  // A later source replaces the list ...
  ASSERT_EQ(rec.assign("LineOpt c\n"), 0);
  EXPECT_EQ(rec.get("LineOpt"), "LineOpt=c");
  // ... unless it appends.
  ASSERT_EQ(rec.assign("+LineOpt d\nLineOpt e\n"), 0);
  // The "+" keeps the earlier "c". The plain "LineOpt e" does not replace the list, because it
  // follows in the same source.
  EXPECT_EQ(rec.get("LineOpt"), "LineOpt=c;LineOpt=d;LineOpt=e");
  {
    LogCapture cap;
    // A line list without a value is ignored and keeps its content. Single-valued options behave
    // differently: there a missing value resets the member.
    ASSERT_EQ(rec.assign("LineOpt\n"), 0);
    EXPECT_TRUE(cap.contains("Linelist option 'LineOpt' has no value. Skipping."));
    EXPECT_EQ(rec.get("LineOpt"), "LineOpt=c;LineOpt=d;LineOpt=e");
  }
  ASSERT_EQ(rec.assign("/LineOpt\n"), 0);
  EXPECT_EQ(rec.get("LineOpt"), "(null)");
  {
    LogCapture cap;
    ASSERT_EQ(rec.assign("UintOpt 1\nStringOpt s\nUintOpt 2\n"), 0);
    // One warning for the repeated key, even though another option stands between the two lines.
    EXPECT_EQ(cap.count("Option 'UintOpt' used more than once; all but the last value will be ignored."), 1);
    EXPECT_EQ(rec.r->UintOpt, 2);
  }
  // An empty single value resets, to the default only when asked.
  ASSERT_EQ(rec.assign("UintOpt\n"), 0);
  // Zero and not 5, since this reset was made without ASSIGN_USE_DEFAULTS.
  EXPECT_EQ(rec.r->UintOpt, 0);
  ASSERT_EQ(rec.assign("UintOpt\n", ASSIGN_USE_DEFAULTS), 0);
  EXPECT_EQ(rec.r->UintOpt, 5);
  // Clear-first resets every named option before assigning.
  ASSERT_EQ(rec.assign("CsvOpt q\n"), 0);
  // Clearing with defaults puts CsvOpt back from "q" to "a,b", and the valueless line then leaves
  // it there.
  ASSERT_EQ(rec.assign("CsvOpt\nIntOpt 3\n", ASSIGN_CLEAR_FIRST | ASSIGN_USE_DEFAULTS), 0);
  EXPECT_EQ(rec.get("CsvOpt"), "CsvOpt=a,b");
  // A failing line leaves the earlier ones assigned.
  EXPECT_EQ(rec.assign("IntOpt 4\nBoolOpt 9\nUintOpt 8\n"), -2);
  // There is no rollback: IntOpt was set before "BoolOpt 9" failed, while UintOpt keeps the 5 from
  // the earlier reset because its line was not reached. A caller that wants all or nothing has to
  // work on a duplicate.
  EXPECT_EQ(rec.r->IntOpt, 4);
  EXPECT_EQ(rec.r->UintOpt, 5);
}

TEST(ConfparseAssign, LineGroupsShareOneOrderedList)
{
  Rec rec;
  ASSERT_EQ(rec.assign("GroupDir /a\nGroupPort 80\nGroupDirMode 1\nGroupDir /b\nGroupPort 81\n"), 0);
  EXPECT_EQ(rec.get("GroupLines"),
            "GroupDir=/a;GroupPort=80;GroupDirMode=1;GroupDir=/b;GroupPort=81");
  // A member name reads back every line whose key starts with it.
  EXPECT_EQ(rec.get("GroupDir"), "GroupDir=/a;GroupDirMode=1;GroupDir=/b");
  // "GroupPort" is not the start of another member's name, so nothing but its own lines come back.
  EXPECT_EQ(rec.get("GroupPort"), "GroupPort=80;GroupPort=81");
  // The next source replaces the whole group.
  ASSERT_EQ(rec.assign("GroupPort 90\n"), 0);
  // One GroupPort line from a new source also removes the old GroupDir lines, because replacement
  // works on the shared list and not on the key.
  EXPECT_EQ(rec.get("GroupLines"), "GroupPort=90");
  Rec copy_src;
  ASSERT_EQ(copy_src.assign("GroupDir /a\nGroupPort 80\nGroupDir /b\n"), 0);
  test_rec_t *dup = static_cast<test_rec_t *>(config_dup(&test_fmt, copy_src.r));
  // The comparison goes through the virtual name and so covers the whole group with its order.
  EXPECT_TRUE(config_is_same(&test_fmt, copy_src.r, dup, "GroupLines"));
  config_free_(&test_fmt, dup);
}

// Within one source a list keeps growing at its end, also across a clear
// line that empties it and across the lists of other options; many lines of
// one list (a state file keeps every unknown one) stay in order.
TEST(ConfparseAssign, OneSourceAppendsInOrderAcrossClears)
{
  Rec rec(&test_fmt_extra);
  ASSERT_EQ(rec.assign("LineOpt a\nGroupDir /x\nLineOpt b\nUnknown1 u\n/LineOpt\nLineOpt c\n"
                       "GroupPort 1\nUnknown2 v\n+LineOpt d\nLineOpt e\n"),
            0);
  // "a" and "b" were added first and then dropped by "/LineOpt"; "c" starts the list again. The
  // later "+" and plain lines both append to it.
  EXPECT_EQ(rec.get("LineOpt"), "LineOpt=c;LineOpt=d;LineOpt=e");
  // Clearing LineOpt in the middle of the source has no effect on the group list being built
  // alongside it.
  EXPECT_EQ(rec.get("GroupLines"), "GroupDir=/x;GroupPort=1");
  const std::string d = rec.dump();
  EXPECT_NE(d.find("Unknown1 u\nUnknown2 v\n"), std::string::npos) << d;

  std::string text, expected;
  // Two lists grow in turn, 3000 lines each, so an append that loses track of one list's end when
  // switching to the other shows up as a wrong order.
  for (int i = 0; i < 3000; ++i) {
    text += "Extra" + std::to_string(i) + " x\nLineOpt " + std::to_string(i) + "\n";
    // Mirrors the output of Rec::get, where ";" goes between lines and not before the first.
    expected += (i ? ";LineOpt=" : "LineOpt=") + std::to_string(i);
  }
  Rec many(&test_fmt_extra);
  ASSERT_EQ(many.assign(text.c_str()), 0);
  EXPECT_EQ(many.get("LineOpt"), expected);
  const std::string dumped = many.dump();
  EXPECT_NE(dumped.find("Extra0 x\nExtra1 x\n"), std::string::npos);
  EXPECT_NE(dumped.find("Extra2998 x\nExtra2999 x\n"), std::string::npos);
}

TEST(ConfparseAssign, UnknownKeys)
{
  Rec plain;
  // -1 stands for an unknown key, as opposed to -2 for a known key with a bad value.
  EXPECT_EQ(plain.assign("Bogus 1\n"), -1);
  EXPECT_EQ(plain.msg, "Unknown option 'Bogus'.  Failing.");
  Rec extra(&test_fmt_extra);
  ASSERT_EQ(extra.assign("Bogus 1\nUintOpt 3\nOther two words\n"), 0);
  const std::string d = extra.dump();
  EXPECT_NE(d.find("UintOpt 3\n"), std::string::npos);
  // Unknown lines come last, in their stored order.
  const std::string tail = "Bogus 1\nOther two words\n";
  // Guards the subtraction below: on unsigned sizes it would wrap for a short dump, and substr
  // would throw.
  ASSERT_GE(d.size(), tail.size());
  EXPECT_EQ(d.substr(d.size() - tail.size()), tail);
}

// A line without a keyword (a backslash and line feed before any word)
// cannot be written back as itself: it is not kept.
TEST(ConfparseAssign, KeptLinesNeedAKeyword)
{
  Rec rec(&test_fmt_extra);
  ASSERT_EQ(rec.assign("\\\nfoo bar\nUintOpt 3\n"), 0);
  // The line is dropped without an error: assign returned 0 and the catch-all list is still null.
  EXPECT_EQ(rec.r->extra, nullptr);
  const std::string d = rec.dump();
  Rec again(&test_fmt_extra);
  ASSERT_EQ(again.assign(d.c_str()), 0);
  // Dumping, reading and dumping again must reach the same text, which shows that nothing
  // unreadable was written.
  EXPECT_EQ(again.dump(), d);
}

// A kept line whose value ends in a backslash must not swallow the line after
// it when the dump is read back (the reader continues a line ending in one).
TEST(ConfparseDump, KeptLinesReadBackAsTheyWere)
{
  Rec rec(&test_fmt_extra);
  // After C++ unescaping, the first value is written in quotes with a doubled backslash, which
  // stands for one. The second holds the control byte 1 as an octal escape.
  ASSERT_EQ(rec.assign("Bogus \"ends\\\\\"\nLast \"\\001\"\nPlain a b\nUintOpt 3\n"), 0);
  const std::string d = rec.dump();
  const std::string tail = "Bogus \"ends\\\\\"\nLast \"\\001\"\nPlain a b\n";
  ASSERT_GE(d.size(), tail.size());
  // The dump quotes the two values that need it and leaves "a b" bare, which gives the input text
  // again.
  EXPECT_EQ(d.substr(d.size() - tail.size()), tail) << d;
  Rec again(&test_fmt_extra);
  ASSERT_EQ(again.assign(d.c_str()), 0);
  EXPECT_EQ(again.dump(), d);
}

TEST(ConfparseDump, DefaultsMinimalAndHidden)
{
  Rec rec;
  EXPECT_EQ(rec.dump(1), "");
  // Unset strings, times and line lists are left out, but zero numbers and the empty router set
  // are printed. Values appear in stored units, so "1 hour" becomes 3600.
  EXPECT_EQ(rec.dump(0), "UintOpt 5\nIntOpt -5\nU64Opt 0\nPortOpt 0\nIntervalOpt 3600\n"
                         "MsecOpt 0\nMemOpt 0\nDoubleOpt 0.000000\nBoolOpt 1\nAutoBoolOpt auto\n"
                         "CsvOpt a,b\nCsvIntervalOpt 0\nRouterOpt \n");
  ASSERT_EQ(rec.assign("__Hidden x\nGroupDir /a\nUintOpt 6\n"), 0);
  // UintOpt comes first although it was assigned last, because the dump follows the table.
  // "__Hidden" is missing despite its new value.
  EXPECT_EQ(rec.dump(1), "UintOpt 6\nGroupDir /a\n");
  char *commented = config_dump(&test_fmt, nullptr, rec.r, 0, 1);
  EXPECT_NE(strstr(commented, "# IntOpt -5\n"), nullptr);
  // The changed option has no "#" in front. It also opens the text, since the string options ahead
  // of it in the table are unset; 10 is the length of "UintOpt 6" with its line feed.
  EXPECT_EQ(strncmp(commented, "UintOpt 6\n", 10), 0);
  zub_free(commented);
}

struct EscapeCase {
  const char *value;
  const char *escaped;
};

TEST(ConfparseDump, EscapedReadBackSurvivesTheLineReader)
{
  // A quote inside a word is harmless, but a leading one would start a quoted value, so it forces
  // quoting. So do "#", control and high bytes, a final backslash and blanks at either end. Bytes
  // without a short escape use three octal digits: 0xe9 is 233, written as \351.
  const EscapeCase cases[] = {
      {"plain words inside", "plain words inside"},
      {"a \"quoted\" word", "a \"quoted\" word"},
      {"has#hash", "\"has#hash\""},
      {"cr\rhere", "\"cr\\rhere\""},
      {"lf\nhere", "\"lf\\nhere\""},
      {"ctl\001x", "\"ctl\\001x\""},
      {"high\xe9", "\"high\\351\""},
      {"\"leading quote", "\"\\\"leading quote\""},
      {"ends\\", "\"ends\\\\\""},
      {" leading blank", "\" leading blank\""},
      {"trailing blank ", "\"trailing blank \""},
  };
  for (const EscapeCase &c : cases) {
    SCOPED_TRACE(c.value);
    Rec rec;
    // Set directly, because going through the reader could alter the very characters under test.
    // The string must come from zub_strdup, since the record frees it.
    rec.r->StringOpt = zub_strdup(c.value);
    EXPECT_EQ(rec.get("StringOpt", 1), std::string("StringOpt=") + c.escaped);
    EXPECT_EQ(rec.get("StringOpt", 0), std::string("StringOpt=") + c.value);
    // What a dump writes reads back as the same value.
    const std::string d = rec.dump(1) + "UintOpt 1\n";
    config_line_t *lines = nullptr;
    ASSERT_EQ(config_get_lines(d.c_str(), &lines, 0), 0) << d;
    ASSERT_NE(lines, nullptr);
    EXPECT_STREQ(lines->key, "StringOpt");
    EXPECT_STREQ(lines->value, c.value);
    // The extra UintOpt line acts as a marker: if the value before it were written so that the
    // reader joined the two lines, this second line would disappear.
    ASSERT_NE(lines->next, nullptr);
    EXPECT_STREQ(lines->next->key, "UintOpt");
    config_free_lines(lines);
  }
}

TEST(ConfparseRecord, DupCopiesEveryVisibleValue)
{
  Rec rec;
  ASSERT_EQ(rec.assign("StringOpt s\nFileOpt f\nUintOpt 1\nIntOpt 2\nU64Opt 3\nPortOpt auto\n"
                       "IntervalOpt 4\nMsecOpt 5\nMemOpt 6\nDoubleOpt 7.5\nBoolOpt 0\n"
                       "AutoBoolOpt 1\nTimeOpt 2001-02-03 04:05:06\nCsvOpt m,n\n"
                       "CsvIntervalOpt 8\nLineOpt l1\nLineOpt l2\nGroupDir /d\n"
                       "RouterOpt r1,r2\n__Hidden h\n"), 0);
  test_rec_t *dup = static_cast<test_rec_t *>(config_dup(&test_fmt, rec.r));
  // Walking the table brings in new variables automatically. A new one also needs a non-default
  // value in the text above, or the comparison just matches two defaults.
  for (const config_var_t *v = test_vars; v->name; ++v) {
    SCOPED_TRACE(v->name);
    EXPECT_TRUE(config_is_same(&test_fmt, rec.r, dup, v->name));
  }
  EXPECT_EQ(dup->PortOpt, CFG_AUTO_PORT);
  // Shows that the comparison can fail: "s" against an unset string. The temporary Rec lives until
  // the end of the full expression, so its record is valid during the call.
  EXPECT_FALSE(config_is_same(&test_fmt, rec.r, Rec().r, "StringOpt"));
  config_free_(&test_fmt, dup);
}

TEST(ConfparseRecordDeathTest, AnotherFormatsRecordDies)
{
  // Describes the same layout and variables, with the magic number changed, so a crash from a
  // wrong offset is not what is being tested.
  const config_format_t other = {sizeof(test_rec_t), 0x9999, offsetof(test_rec_t, magic),
                                 nullptr, nullptr, test_vars, nullptr, nullptr};
  Rec rec;
  // The statement runs in a child process, so rec remains usable and is freed normally here.
  EXPECT_DEATH(zub_free_(config_dump(&other, nullptr, rec.r, 0, 0)), "");
  EXPECT_DEATH(config_init(&test_fmt, nullptr), "");
}

}  // namespace
