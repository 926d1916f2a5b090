#pragma once
// Reading previous-generation descriptors, their introduction-point
// section (after the client's authorization opens it) and a service's
// "client_keys" file.

#include <cstddef>
#include <cstdint>

struct rend_service_descriptor_t;
struct strmap_t;

// Parses the first descriptor of `desc` (more may follow). 0 with
// *parsed_out (no introduction points yet), the 20-byte ID, the still
// encoded section in *intro_points_encrypted_out (new; null when absent)
// and its size, the text length in *encoded_size_out and the start of the
// next document in *next_out; -1 after a warning, *parsed_out null.
// `as_hsdir` reads the publication time strictly.
int rend_parse_v2_service_descriptor(rend_service_descriptor_t **parsed_out,
                                     char *desc_id_out, char **intro_points_encrypted_out,
                                     size_t *intro_points_encrypted_size_out,
                                     size_t *encoded_size_out, const char **next_out,
                                     const char *desc, int as_hsdir);
// Opens a basic or stealth section with the 16-byte cookie: 0 with a new
// plaintext (the caller wipes and frees it) and its size, or -1.
int rend_decrypt_introduction_points(char **ipos_decrypted, size_t *ipos_decrypted_size,
                                     const char *descriptor_cookie,
                                     const char *ipos_encrypted, size_t ipos_encrypted_size);
// Fills the descriptor's (null) introduction points from the plaintext
// section: how many, or -1.
int rend_parse_introduction_points(rend_service_descriptor_t *parsed, const char *intro_points_encoded,
                                   size_t intro_points_encoded_size);

// One client of a service's "client_keys" file.
struct crypto_pk_t;
struct rend_authorized_client_t {
  char *client_name;
  uint8_t descriptor_cookie[16];
  crypto_pk_t *client_key;
};
void rend_authorized_client_free_(rend_authorized_client_t *client);
#define rend_authorized_client_free(c) FREE_AND_NULL(rend_authorized_client_free_, (c))
// Adds the file's clients to `parsed_clients` (name to
// rend_authorized_client_t): the number of entries, or -1.
int rend_parse_client_keys(strmap_t *parsed_clients, const char *ckstr);
