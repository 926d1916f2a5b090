#pragma once
// Small conversions and searches that make test expectations readable.

#include <regex.h>

#include <sstream>
#include <string>
#include <vector>

#include "lib/smartlist_core/smartlist_core.h"

// The strings of a smartlist, in order.
inline std::vector<std::string> strings_of(const smartlist_t *sl)
{
  std::vector<std::string> v;
  for (const char *s : smartlist_range<const char>(sl))
    v.emplace_back(s);
  return v;
}

// The lines of a text, without their line ends.
inline std::vector<std::string> lines_of(const std::string &text)
{
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// Whether `pattern` (a POSIX extended regular expression, which must be
// valid) matches somewhere in `s`.
inline bool re_search(const std::string &s, const std::string &pattern)
{
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
    return false;
  const bool found = regexec(&re, s.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return found;
}
