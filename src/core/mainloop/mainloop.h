#pragma once
// The registry of live connections, the read and write events that watch
// their sockets, in-process linked pairs, and deferred closing through the
// closeable list. Events live on the process's event base. Main thread only.

#include <cstdint>

struct connection_t;
struct smartlist_t;

typedef enum watchable_events_t {
  READ_EVENT = 0x02,
  WRITE_EVENT = 0x04,
} watchable_events_t;

// Registers a connection (it must have a socket, be linked, or be an
// internal DNS-request stream) and creates its events. Returns 0.
int connection_add_impl(connection_t *conn);
#define connection_add(conn) connection_add_impl(conn)
// Unregisters a connection and its events. Returns 0.
int connection_remove(connection_t *conn);
void connection_unregister_events(connection_t *conn);
int connection_in_array(const connection_t *conn);
int connection_is_on_closeable_list(const connection_t *conn);
// The registry, created empty on first use; the caller must not free it.
smartlist_t *get_connection_array(void);
int connection_count_moribund(void);

uint64_t get_bytes_read(void);
uint64_t get_bytes_written(void);
void stats_increment_bytes_read_and_written(uint64_t r, uint64_t w);

void connection_watch_events(connection_t *conn, watchable_events_t events);
int connection_is_reading(const connection_t *conn);
int connection_is_writing(const connection_t *conn);
void connection_start_reading(connection_t *conn);
// A connection that is reading gets a read callback in the next pass, for
// input already taken off its socket.
void connection_read_again_soon(connection_t *conn);
void connection_stop_reading(connection_t *conn);
void connection_start_writing(connection_t *conn);
void connection_stop_writing(connection_t *conn);
// Start writing for output just added: a connection whose socket may take
// it now gets its write callback in this pass of the loop, without waiting
// for the kernel to report the socket writable; any other starts writing.
// While links have more input waiting, a stream's small output waits for a
// few of the streams' write passes instead, so that it writes larger pieces.
void connection_start_writing_soon(connection_t *conn);
// Whether a link's flush may leave its last partial record for cells its
// channel has queued: they come in this pass of the loop.
bool connection_may_hold_link_tail(const connection_t *conn);
// The flush left such a tail: it goes when output is next added, or alone
// before this pass ends.
void connection_hold_link_tail(connection_t *conn);
// A link read cells; `more_waiting` when its receive filled its buffer, so
// that more input waits on its socket.
void connection_note_link_read(bool more_waiting);
// Takes a connection that goes away off the streams waiting to write.
void connection_drop_held_write(connection_t *conn);
void connection_start_reading_from_linked_conn(connection_t *conn);
void connection_stop_reading_from_linked_conn(connection_t *conn);

void add_connection_to_closeable_list(connection_t *conn);
void close_closeable_connections(void);
void connection_unlink(connection_t *conn);

// Creates the linked-connection scheduling event and the post-loop cleanup
// event on the event base; the registry works without them until then.
void initialize_mainloop_events(void);
void mainloop_schedule_postloop_cleanup(void);
// Frees the events and the registry's lists (not the connections).
void zub_mainloop_free_all(void);
