#pragma once
// The periodic-event rows of relay operation; start-up registers them in
// the daemon's table (periodic_events_register).

#include <ctime>

#include "core/mainloop/periodic.h"

struct or_options_t;

// The rows' callbacks: the seconds until the next run (negative: retry in a
// second).
//
// Every two hours (not at the first run) a new TLS context with a fresh
// link certificate, and its Ed25519 certificate.
int rotate_x509_certificate_callback(time_t now, const or_options_t *options);
int check_descriptor_callback(time_t now, const or_options_t *options);
// Renews the Ed25519 keys and certificates that are due; a failure ends the
// process.
int check_ed_keys_callback(time_t now, const or_options_t *options);
int check_for_reachability_bw_callback(time_t now, const or_options_t *options);
// Drops the previous onion keys once their grace period is over.
int check_onion_keys_expiry_time_callback(time_t now, const or_options_t *options);
int reachability_warnings_callback(time_t now, const or_options_t *options);
// Rotates the onion keys once they have served their lifetime.
int rotate_onion_key_callback(time_t now, const or_options_t *options);
// An authority's certificate-expiry warnings.
int check_authority_cert_callback(time_t now, const or_options_t *options);

// The rows, for the table.
extern const periodic_event_item_t rotate_x509_certificate_periodic_event;
extern const periodic_event_item_t check_descriptor_periodic_event;
extern const periodic_event_item_t check_ed_keys_periodic_event;
extern const periodic_event_item_t check_for_reachability_bw_periodic_event;
extern const periodic_event_item_t check_onion_keys_expiry_time_periodic_event;
extern const periodic_event_item_t reachability_warnings_periodic_event;
extern const periodic_event_item_t rotate_onion_key_periodic_event;
extern const periodic_event_item_t check_authority_cert_periodic_event;
