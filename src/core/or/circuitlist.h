#pragma once
// What the connection layer calls of the circuit list.

struct circuit_t;
struct crypt_path_t;
struct edge_connection_t;

// Frees every circuit marked for close.
void circuit_close_all_marked(void);
// The circuit a stream is attached to, or null.
circuit_t *circuit_get_by_edge_conn(const edge_connection_t *conn);
// Checks one hop of a circuit path; a broken hop stops the program.
void assert_cpath_layer_ok(const crypt_path_t *cp);
