#pragma once
// The severity at which a peer's protocol violations are logged. The
// configuration layer sets it whenever options change; until then it is
// warning, so early violations are not hidden.

// LOG_WARN or LOG_INFO, as last set. Never fails; safe from any thread.
int get_protocol_warning_severity_level(void);
// Called by the configuration layer with the new level when options change.
void set_protocol_warning_severity_level(int severity);
