#pragma once
// The control protocol's reply conventions and its text forms: queueing
// replies on a controller's output, splitting arguments, quoted strings and
// the dot-encoding of data blocks.

#include <cstddef>
#include <cstdint>

struct control_connection_t;
struct smartlist_t;

// Queues the NUL-terminated text `s` on the controller's output.
void connection_write_str_to_buf(const char *s, control_connection_t *conn);
// Formats and queues; a formatting failure ends the process.
void connection_printf_to_buf(control_connection_t *conn, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// Queues "250 OK\r\n".
void send_control_done(control_connection_t *conn);

// `body` split at blanks, each item trimmed, empty ones dropped: a new list
// of new strings the caller owns. Fewer than min_args or (unless max_args is
// -1) more than max_args items reply 512 naming `command` and give null.
[[nodiscard]] smartlist_t *getargs_helper(const char *command, control_connection_t *conn,
                                          const char *body, int min_args, int max_args);
// Frees a list of new strings, as getargs_helper gives; null is ignored.
void control_args_free(smartlist_t *args);
// The i-th item of such a list.
const char *control_arg(smartlist_t *args, int i);
// The first item at `start_at` or later that begins with `prefix` (any
// case), or null; it stays the list's.
const char *find_element_starting_with(smartlist_t *sl, int start_at, const char *prefix);

// Reads the quoted string at `start` (within in_len_max bytes): the bytes
// between the quotes, each backslash dropped and the byte after it kept as
// it is, into a new NUL-terminated *out of *out_len bytes. The position just
// past the closing quote, or null (nothing stored) without an opening quote
// or a closing one in reach.
const char *decode_escaped_string(const char *start, size_t in_len_max, char **out,
                                  size_t *out_len);

// The dot-encoded form of a data block, ended by ".\r\n", in a new
// NUL-terminated *out; returns its length.
size_t write_escaped_data(const char *data, size_t len, char **out);
// The data of a dot-encoded block, lines ended by a line feed, in a new
// NUL-terminated *out; returns its length.
size_t read_escaped_data(const char *data, size_t len, char **out);

// Whether `c` is white space for the command reader: blank, tab, line feed,
// vertical tab, form feed or carriage return.
inline bool control_is_space(char c)
{
  return c == ' ' || (c >= '\t' && c <= '\r');
}
