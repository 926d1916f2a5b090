#pragma once
// Controller authentication files.

// The control-port cookie file's name (owned by the caller), or null when
// no control port uses cookie authentication.
[[nodiscard]] char *get_controller_cookie_file_name(void);
