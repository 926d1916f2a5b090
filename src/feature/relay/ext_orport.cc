#include "feature/relay/ext_orport.h"

// No extended OR port can be opened in this build, so no cookie is written.
char *get_ext_or_auth_cookie_file_name(void)
{
  return nullptr;
}

// The extended-OR protocol is not spoken yet: input waits in the buffer.
int connection_ext_or_process_inbuf(or_connection_t *)
{
  return 0;
}

int connection_ext_or_finished_flushing(or_connection_t *)
{
  return 0;
}
