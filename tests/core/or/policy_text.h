#pragma once
// Policies for tests written as rule lines, and back as text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/or/policies.h"
#include "feature/nodelist/routerparse.h"
#include "lib/container/smartlist.h"

namespace policy_test {

// One canonical rule per line, parsed as an ExitPolicy entry but not
// expanded: "*" stays a rule of no family, "private" a private rule.
inline smartlist_t *rules(const std::vector<const char *> &lines)
{
  smartlist_t *sl = smartlist_new();
  for (const char *line : lines) {
    int malformed = 0;
    addr_policy_t *r = router_parse_addr_policy_item_from_string(line, -1, &malformed);
    EXPECT_NE(r, nullptr) << line;
    if (r)
      smartlist_add(sl, r);
  }
  return sl;
}

// The same, expanded as the option parser does.
inline smartlist_t *expanded(const std::vector<const char *> &lines)
{
  smartlist_t *sl = rules(lines);
  policy_expand_private(&sl);
  policy_expand_unspec(&sl);
  return sl;
}

// The rules in the form of configuration and logs, joined with "; ".
inline std::string text(const smartlist_t *policy)
{
  std::string out;
  if (!policy)
    return "(null)";
  for (const addr_policy_t *p : smartlist_range<const addr_policy_t>(policy)) {
    char buf[POLICY_BUF_LEN];
    EXPECT_GT(policy_write_item(buf, sizeof(buf), p, 0), 0);
    if (!out.empty())
      out += "; ";
    out += buf;
  }
  return out;
}

}  // namespace policy_test
