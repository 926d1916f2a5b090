#pragma once
// GETINFO: the table of questions, the answering routines of the control
// protocol, and the texts it shares with the events (circuit descriptions
// and link targets).

#include <cstddef>
#include <cstdint>

struct control_connection_t;
struct or_connection_t;
struct origin_circuit_t;
struct smartlist_t;

// An answering routine: 0 with a new text in *answer, 0 with no answer
// (the key is not its own) or with only *errmsg (recognised, no value);
// negative for failure, with or without *errmsg (a static text).
typedef int (*getinfo_helper_t)(control_connection_t *conn, const char *question,
                                char **answer, const char **errmsg);

// One row: a key (or, with is_prefix, every question beginning with it),
// its routine (null: a row documenting a prefix's sub-keys) and its
// one-line description (null: none listed).
struct getinfo_item_t {
  const char *varname;
  getinfo_helper_t fn;
  const char *desc;
  int is_prefix;
};
// The table in matching order; ends with a null name.
extern const getinfo_item_t getinfo_items[];

// The GETINFO command.
int handle_control_getinfo(control_connection_t *conn, uint32_t len, const char *body);
// Finds the first row that matches `question` (case counts) and asks its
// routine; 0 with no answer when no row matches.
int handle_getinfo_helper(control_connection_t *conn, const char *question, char **answer,
                          const char **errmsg);

// The routines of the table that live here.
int getinfo_helper_misc(control_connection_t *conn, const char *question, char **answer,
                        const char **errmsg);
int getinfo_helper_events(control_connection_t *conn, const char *question, char **answer,
                          const char **errmsg);
int getinfo_helper_listeners(control_connection_t *conn, const char *question, char **answer,
                             const char **errmsg);
int getinfo_helper_current_time(control_connection_t *conn, const char *question, char **answer,
                                const char **errmsg);
int getinfo_helper_onions(control_connection_t *conn, const char *question, char **answer,
                          const char **errmsg);
int getinfo_helper_liveness(control_connection_t *conn, const char *question, char **answer,
                            const char **errmsg);
int getinfo_helper_sr(control_connection_t *conn, const char *question, char **answer,
                      const char **errmsg);
// Directory documents, descriptors and the old status list.
int getinfo_helper_dir(control_connection_t *conn, const char *question, char **answer,
                       const char **errmsg);
// The downloads/ keys: retry states of every document download.
int getinfo_helper_downloads(control_connection_t *conn, const char *question, char **answer,
                             const char **errmsg);

// The circuit's description for CIRC events and "circuit-status": path,
// BUILD_FLAGS, PURPOSE, HS_STATE, REND_QUERY, TIME_CREATED and the SOCKS
// user name, joined by blanks. A new text.
[[nodiscard]] char *circuit_describe_status_for_controller(origin_circuit_t *circ);
// The link's target: the relay's long name when known, else "$" and its
// identity, else "address:port" for a link without one. `len` >= 128.
void orconn_target_get_name(char *name, size_t len, or_connection_t *conn);
// The routers (routerinfo_t) in the old one-line form: long names for a
// controller, "!" before those not running. 0 with a new text in *out.
int list_server_status_v1(smartlist_t *routers, char **out, int for_controller);
