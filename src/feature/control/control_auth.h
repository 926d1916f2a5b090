#pragma once
// Controller authentication files.

// The control-port cookie file's name, owned by the caller: CookieAuthFile,
// or "control_auth_cookie" in the data directory.
[[nodiscard]] char *get_controller_cookie_file_name(void);

// Bytes of the cookie, which is the whole cookie file.
#define AUTHENTICATION_COOKIE_LEN 32
// With `enabled`, makes the cookie and writes its file once per process;
// without, only stops accepting it. 0, or -1 when the file could not be
// written.
int init_control_cookie_authentication(int enabled);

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
