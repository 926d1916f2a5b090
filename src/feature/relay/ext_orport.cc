#include "feature/relay/ext_orport.h"

#include "core/mainloop/connection.h"
#include "core/or/or_connection_st.h"
#include "lib/log/log.h"

// Safe-cookie authentication, the only type, then the end of the list.
constexpr char EXT_OR_AUTHTYPE_SAFECOOKIE = 0x01;

// No extended OR port can be opened in this build, so no cookie is written.
char *get_ext_or_auth_cookie_file_name(void)
{
  return nullptr;
}

// The extended-OR protocol is not spoken yet: input waits in the buffer,
// bounded by the largest command (a 4-byte header and a 65535-byte body).
int connection_ext_or_process_inbuf(or_connection_t *or_conn)
{
  constexpr size_t LARGEST_EXT_OR_COMMAND = 4 + 65535;
  return connection_close_if_input_exceeds(&or_conn->base_, LARGEST_EXT_OR_COMMAND);
}

int connection_ext_or_finished_flushing(or_connection_t *)
{
  return 0;
}

int connection_ext_or_start_auth(or_connection_t *or_conn)
{
  const char authtypes[] = {EXT_OR_AUTHTYPE_SAFECOOKIE, 0};
  log_debug(LD_GENERAL, "ExtORPort authentication: Sending supported authentication types");
  connection_buf_add(authtypes, sizeof(authtypes), &or_conn->base_);
  or_conn->base_.state = EXT_OR_CONN_STATE_AUTH_WAIT_AUTH_TYPE;
  return 0;
}
