#pragma once
// The process-id file.

// Writes this process's id in decimal and a newline to `filename`,
// replacing what was there. 0, or -1 (logged when it cannot be opened).
[[nodiscard]] int write_pidfile(const char *filename);
