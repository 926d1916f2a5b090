#include "feature/dirauth/recommend_pkg.h"

#include <string_view>

int validate_recommended_package_line(const char *line)
{
  std::string_view rest(line);
  // The name, the version and the URL: each non-empty, then one space.
  for (int word = 0; word < 3; ++word) {
    const size_t space = rest.find(' ');
    if (space == 0 || space == std::string_view::npos)
      return 0;
    rest.remove_prefix(space + 1);
  }
  // Then digest entries, the last one ending the line.
  for (;;) {
    const size_t end = rest.find(' ');
    const std::string_view entry = rest.substr(0, end);
    const size_t eq = entry.find('=');
    if (entry.empty() || eq == std::string_view::npos || eq == 0 || eq == entry.size() - 1 ||
        entry.find('=', eq + 1) != std::string_view::npos)
      return 0;
    if (end == std::string_view::npos)
      return 1;
    rest.remove_prefix(end + 1);
  }
}
