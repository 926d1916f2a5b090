#pragma once
// Controller authentication files.

// The control-port cookie file's name (owned by the caller), or null when
// no control port uses cookie authentication.
[[nodiscard]] char *get_controller_cookie_file_name(void);

struct config_line_t;
struct smartlist_t;

#define S2K_RFC2440_SPECIFIER_LEN 9
#define DIGEST_LEN_FOR_PASSWORD 20
// Bytes of one decoded password hash: salt and count, then the digest.
#define HASHED_PASSWORD_LEN (S2K_RFC2440_SPECIFIER_LEN + DIGEST_LEN_FOR_PASSWORD)

// Each line's value, "16:" and 58 hex digits or base64 text, decoded into
// a HASHED_PASSWORD_LEN-byte copy. A new list the caller owns (elements
// freed with zub_free), or null when any line has the wrong length or bad
// encoding.
[[nodiscard]] smartlist_t *decode_hashed_passwords(const config_line_t *passwords);
