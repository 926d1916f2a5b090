#pragma once
// The cell dispatcher: the handlers every channel gets for the cells its
// link layer passes up, routing CREATE, CREATED, RELAY and DESTROY cells to
// the circuits; the setup of new channels and of the channel listener; and
// the names of cell commands.

#include <cstdint>

#include "core/or/cell.h"

struct channel_t;
struct channel_listener_t;

// The fixed-cell handler. Null arguments are fatal.
void command_process_cell(channel_t *chan, cell_t *cell);
// The handler of a RELAY or RELAY_EARLY cell still in its link's wire form,
// which it takes; a cell passed on stays in that form.
void command_process_packed_relay_cell(channel_t *chan, packed_cell_t *cell);
// The variable-length-cell handler: above the link layer none is expected,
// so each is dropped with an info line.
void command_process_var_cell(channel_t *chan, var_cell_t *cell);
// Installs the handlers on a channel; for every outgoing channel right
// after it is launched, and through the listener for every incoming one.
void command_setup_channel(channel_t *chan);
// The listener's callback for a new incoming channel.
void command_handle_incoming_channel(channel_listener_t *listener, channel_t *chan);
// Installs that callback on a LISTENING listener, which at once hands over
// the channels already waiting.
void command_setup_listener(channel_listener_t *listener);

// The lower-case name of a cell command; "unrecognized" for any other.
const char *cell_command_to_string(uint8_t command);

// Cells routed to each kind of handling, counted before any check.
extern uint64_t stats_n_create_cells_processed;
extern uint64_t stats_n_created_cells_processed;
extern uint64_t stats_n_relay_cells_processed;
extern uint64_t stats_n_destroy_cells_processed;
