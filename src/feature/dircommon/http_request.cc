#include "feature/dircommon/http_request.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

bool is_blank(char c)
{
  return c == ' ' || c == '\t';
}

bool is_space(char c)
{
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

const char *skip_blanks(const char *s)
{
  while (is_blank(*s))
    ++s;
  return s;
}

// The word at `s`, up to the next white space; empty when the text ends
// before any white space follows it.
std::string_view word_at(const char *s)
{
  const char *end = s;
  while (*end && !is_space(*end))
    ++end;
  if (!*end)
    return {};
  return std::string_view(s, size_t(end - s));
}

// An absolute target names the host first: only its path is the target.
std::string_view path_of_absolute(std::string_view url)
{
  if (url.size() <= 3 || url.substr(0, 4) != "http")
    return url;
  std::string_view rest = url.substr(4);
  if (!rest.empty() && rest[0] == 's')
    rest.remove_prefix(1);
  if (rest.substr(0, 3) != "://")
    return url;
  const size_t slash = rest.find('/', 3);
  if (slash == std::string_view::npos)
    return url;
  log_debug(LD_HTTP, "Skipping over 'http[s]://hostname/' string");
  return rest.substr(slash);
}

}  // namespace

int parse_http_command(const char *headers, char **command_out, char **url_out)
{
  const char *s = skip_blanks(headers);
  const std::string_view command = word_at(s);
  if (command.empty())
    return -1;
  s = skip_blanks(s + command.size());
  const std::string_view url = word_at(s);
  if (url.empty())
    return -1;
  s = skip_blanks(s + url.size());
  static constexpr char VERSION[] = "HTTP/1.";
  if (strncmp(s, VERSION, sizeof(VERSION) - 1))
    return -1;
  s += sizeof(VERSION) - 1;
  if (*s < '0' || *s > '9')
    return -1;
  while (*s >= '0' && *s <= '9')
    ++s;
  if (*s != '\r')
    return -1;
  const std::string_view target = path_of_absolute(url);
  *command_out = zub_strndup(command.data(), command.size());
  *url_out = zub_strndup(target.data(), target.size());
  return 0;
}

char *http_get_header(const char *headers, const char *which)
{
  const size_t which_len = strlen(which);
  for (const char *line = headers; line && *line;) {
    if (!strncasecmp(line, which, which_len)) {
      const char *value = line + which_len;
      // A line may end in a bare line feed; the value never runs past it.
      return zub_strndup(value, strcspn(value, "\r\n"));
    }
    line = strchr(line, '\n');
    if (line)
      ++line;
  }
  return nullptr;
}
