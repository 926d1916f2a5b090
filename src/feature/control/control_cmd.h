#pragma once
// The command handlers of the control protocol. Each takes the connection,
// the length of the arguments and the arguments (NUL-terminated, a one-line
// command's still ending with its line end), answers on the connection's
// output and returns 0; only AUTHCHALLENGE's errors give -1.

#include <cstdint>

struct control_connection_t;
struct smartlist_t;

typedef int (*control_cmd_handler_t)(control_connection_t *conn, uint32_t len, const char *body);

// Part of the framing: the verbs and what runs them.
struct control_cmd_def_t {
  const char *name;
  control_cmd_handler_t handler;
  // The arguments may carry secrets: wiped once the handler returns.
  bool wipe_args;
};
// The verb table in matching order; ends with a null name.
extern const control_cmd_def_t control_cmd_table[];

// Configuration, signals, ownership, mappings, features and guards.
int handle_control_setconf(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_resetconf(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_getconf(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_loadconf(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_saveconf(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_signal(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_takeownership(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_mapaddress(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_usefeature(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_dropguards(control_connection_t *conn, uint32_t len, const char *body);
// SETCONF (use_defaults 0) and RESETCONF (1).
int control_setconf_helper(control_connection_t *conn, uint32_t len, const char *body,
                           int use_defaults);

// Circuits and streams steered by the controller, lookups, router
// descriptors handed in.
int handle_control_extendcircuit(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_setcircuitpurpose(control_connection_t *conn, uint32_t len,
                                     const char *body);
int handle_control_attachstream(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_redirectstream(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_closestream(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_closecircuit(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_resolve(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_postdescriptor(control_connection_t *conn, uint32_t len, const char *body);
// What circuit_purpose_from_string gives for a word it does not know.
#define CIRCUIT_PURPOSE_UNKNOWN_ 255
// "general" or "controller" (any case, after an optional "purpose="), else
// CIRCUIT_PURPOSE_UNKNOWN_.
uint8_t circuit_purpose_from_string(const char *string);

// Onion services: added for as long as the controller stays (or detached
// until the daemon stops) and removed, descriptor fetches and posts.
int handle_control_add_onion(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_del_onion(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_hsfetch(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_hspost(control_connection_t *conn, uint32_t len, const char *body);
// The service IDs added with the Detach flag, or null.
const smartlist_t *control_get_detached_onion_services(void);
// The detached list at shutdown, each ID wiped.
void control_onion_free_all(void);

struct crypto_pk_t;
struct ed25519_secret_key_t;
struct rend_authorized_client_t;
// The key of a new service, either generation.
struct add_onion_secret_key_t {
  crypto_pk_t *v2 = nullptr;
  ed25519_secret_key_t *v3 = nullptr;
};
// ADD_ONION's key argument "type:blob": 0 with the key in *decoded_key and
// its generation in *hs_version, and for a generated key that is kept its
// type and new blob text (wiped by the caller); -1 with the reply line in
// *err_msg_out.
int add_onion_helper_keyarg(const char *arg, int discard_pk, const char **key_new_alg_out,
                            char **key_new_blob_out, add_onion_secret_key_t *decoded_key,
                            int *hs_version, const char **err_msg_out);
// A "name[:cookie]" ClientAuth value: a new client (*created when its
// cookie was drawn here), or null with a new reply line in *err_msg_out.
rend_authorized_client_t *add_onion_helper_clientauth(const char *arg, int *created,
                                                      char **err_msg_out);

// Subscriptions.
int handle_control_setevents(control_connection_t *conn, uint32_t len, const char *body);

// Authentication.
int handle_control_protocolinfo(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_authchallenge(control_connection_t *conn, uint32_t len, const char *body);
int handle_control_authenticate(control_connection_t *conn, uint32_t len, const char *body);

// The names SIGNAL takes and their signals, in the order GETINFO lists
// them; ends with a null name.
struct signal_name_t {
  const char *name;
  int sig;
};
extern const signal_name_t signal_table[];
// A signal name as SIGNAL takes it (any case) to its number, or -1.
int control_signal_from_name(const char *name);

// The owning controller (its connection closed, or its process gone): the
// notice, then the immediate shutdown.
void lost_owning_controller(const char *owner_type, const char *loss_manner);

// The authentication module's state at shutdown.
void control_auth_free_all(void);
// The command module's state at shutdown (the owner monitor).
void control_cmd_free_all(void);
// The delivery module's state at shutdown (the flush event, byte samples).
void control_event_delivery_free_all(void);
