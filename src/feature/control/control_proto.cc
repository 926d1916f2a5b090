/*
 * Queues reply text on a controller connection's output and takes apart the text a controller
 * sent. Formatted replies are built in a temporary buffer that is freed once its bytes are queued.
 * Argument splitting answers a wrong count itself, so a caller that gets null has already had its
 * error reply sent. The lists it gives own their strings and go back through control_args_free.
 */
#include "feature/control/control_proto.h"

#include <cstdarg>
#include <cstring>

#include "core/mainloop/connection.h"
#include "feature/control/control_connection_st.h"
#include "lib/log/log.h"
#include "lib/log/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

void connection_write_str_to_buf(const char *s, control_connection_t *conn)
{
  connection_buf_add(s, strlen(s), &conn->base_);
}

void connection_printf_to_buf(control_connection_t *conn, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  char *buf = nullptr;
  const int len = zub_vasprintf(&buf, format, ap);
  va_end(ap);
  if (len < 0) {
    log_err(LD_BUG, "Unable to format string for controller.");
    zub_require_unreached();
  }
  connection_buf_add(buf, size_t(len), &conn->base_);
  zub_free(buf);
}

void send_control_done(control_connection_t *conn)
{
  connection_write_str_to_buf("250 OK\r\n", conn);
}

smartlist_t *getargs_helper(const char *command, control_connection_t *conn, const char *body,
                            int min_args, int max_args)
{
  smartlist_t *args = smartlist_new();
  smartlist_split_string(args, body, " ", SPLIT_TRIM | SPLIT_SKIP_EMPTY, 0);
  const int n = smartlist_len(args);
  const char *error = nullptr;
  // With min_args and max_args both 1, an empty body gives "512 Missing argument to ..." and "a b"
  // gives "512 Too many arguments to ...". A negative max_args skips the upper check.
  if (n < min_args)
    error = "Missing";
  else if (max_args >= 0 && n > max_args)
    error = "Too many";
  if (!error)
    return args;
  connection_printf_to_buf(conn, "512 %s argument%s to %s\r\n", error,
                           n < min_args ? "" : "s", command);
  control_args_free(args);
  return nullptr;
}

void control_args_free(smartlist_t *args)
{
  if (!args)
    return;
  SMARTLIST_FOREACH(args, char *, cp, zub_free(cp));
  smartlist_free(args);
}

const char *control_arg(smartlist_t *args, int i)
{
  return static_cast<const char *>(smartlist_get(args, i));
}

const char *find_element_starting_with(smartlist_t *sl, int start_at, const char *prefix)
{
  for (int i = start_at; i < smartlist_len(sl); ++i) {
    const char *elt = static_cast<const char *>(smartlist_get(sl, i));
    if (!strcasecmpstart(elt, prefix))
      return elt;
  }
  return nullptr;
}

const char *decode_escaped_string(const char *start, size_t in_len_max, char **out,
                                  size_t *out_len)
{
  // The length is tested first, so that an empty input is not read at all.
  if (in_len_max == 0 || *start != '"')
    return nullptr;
  const char *const limit = start + in_len_max;
  const char *cp = start + 1;
  size_t len = 0;
  // This pass finds the closing quote and counts the decoded bytes. A backslash takes the next
  // byte with it, so an escaped quote does not end the string: "a\"b" counts 3.
  for (;;) {
    if (cp >= limit)
      return nullptr;
    if (*cp == '\\') {
      if (cp + 1 >= limit)
        return nullptr;
      cp += 2;
    } else if (*cp == '"') {
      break;
    } else {
      ++cp;
    }
    ++len;
  }
  const char *const close = cp;
  char *buf = static_cast<char *>(zub_malloc(len + 1));
  char *o = buf;
  // The first pass proved that a byte follows each backslash before `close`, so no limit is
  // checked here.
  for (cp = start + 1; cp < close;) {
    if (*cp == '\\')
      ++cp;
    *o++ = *cp++;
  }
  *o = '\0';
  *out = buf;
  *out_len = size_t(o - buf);
  return close + 1;
}

