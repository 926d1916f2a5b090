#pragma once
// Flow control: the circuit (per hop at an origin) and stream windows, the
// SENDME cells that open them again, and which streams read when a window
// opens.

#include <cstdint>

struct circuit_t;
struct crypt_path_t;
struct edge_connection_t;

// The circuit window: cells a hop may receive before it owes a SENDME, and
// what one SENDME gives back. (The package window starts from the consensus,
// circuit_initial_package_window.) The stream window is STREAMWINDOW_*.
#define CIRCWINDOW_START 1000
#define CIRCWINDOW_INCREMENT 100

// Seeds the generator that picks which stream packages first; once, at
// start-up.
void stream_choice_seed_weak_rng(void);

// Whether the package window of the circuit (relay side, layer_hint null)
// or of the hop (origin) is exhausted; the streams it feeds then stop
// reading and 1 is returned, else 0.
int circuit_consider_stop_edge_reading(circuit_t *circ, crypt_path_t *layer_hint);
// A circuit-level SENDME opened the window: the streams of that hop (all,
// on the relay side) read again and package their waiting input in equal
// shares, the first share going to a stream chosen at random.
void circuit_resume_edge_reading(circuit_t *circ, crypt_path_t *layer_hint);

// A DATA cell was delivered here: sends the circuit-level SENDMEs the
// hop's (relay side: the circuit's) deliver window owes.
void circuit_consider_sending_sendme(circuit_t *circ, crypt_path_t *layer_hint);
// Sends the stream-level SENDMEs that are due, unless the application is
// not reading what it was sent.
void connection_edge_consider_sending_sendme(edge_connection_t *conn);

// A circuit-level SENDME arrived (from the hop layer_hint at an origin):
// opens the package window and resumes the streams. 0, or
// -END_CIRC_REASON_ZUBPROTOCOL when the window was not owed one.
[[nodiscard]] int sendme_process_circuit_level(crypt_path_t *layer_hint, circuit_t *circ);
// A stream-level SENDME arrived for `conn`: opens its window and packages
// what waits. 0, or -END_CIRC_REASON_ZUBPROTOCOL when it was not owed one.
[[nodiscard]] int sendme_process_stream_level(edge_connection_t *conn, circuit_t *circ);
