#pragma once
// The main loop's periodic rows for the relay's keys, each returning the
// seconds until its next run (negative: retry in a second).

#include <ctime>

struct or_options_t;

// Rotates the onion keys once they have served their lifetime.
int rotate_onion_key_callback(time_t now, const or_options_t *options);
// Drops the previous onion keys once their grace period is over.
int check_onion_keys_expiry_time_callback(time_t now, const or_options_t *options);
// Renews the Ed25519 keys and certificates that are due; a failure ends the
// process.
int check_ed_keys_callback(time_t now, const or_options_t *options);
// Every two hours (not at the first run) a new TLS context with a fresh
// link certificate, and its Ed25519 certificate.
int rotate_x509_certificate_callback(time_t now, const or_options_t *options);
// An authority's certificate-expiry warnings.
int check_authority_cert_callback(time_t now, const or_options_t *options);
