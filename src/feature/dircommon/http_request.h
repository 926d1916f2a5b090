#pragma once
// Reading an HTTP request head: its request line and its header lines, for
// the directory server and the HTTP CONNECT front end.

// Splits the request line at the start of `headers` into a new command and
// a new target ("GET", "/zub/..."); an absolute "http[s]://host/path"
// target is cut to its path. The line must end in "HTTP/1.<n>" and a
// carriage return. 0, or -1 with nothing stored.
int parse_http_command(const char *headers, char **command_out, char **url_out);
// A new copy of the value of the first header line that begins, ignoring
// case, with `which` (the name with its colon and space, "Host: "), up to
// the end of the line; null when there is none.
[[nodiscard]] char *http_get_header(const char *headers, const char *which);
