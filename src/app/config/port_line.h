#pragma once
// The address word of a port-option value, as the port lines and the
// onion-service port mappings read it. Here, with the option record, so
// that every layer may split such values.

// Splits a port line into its address part (a new string, without a
// "unix:" prefix, which sets *is_unix_out) and the rest, blanks skipped.
// 0, or -1 for a badly quoted unix path.
int port_cfg_line_extract_addrport(const char *line, char **addrport_out, int *is_unix_out,
                                   const char **rest_out);
