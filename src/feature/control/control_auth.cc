#include "feature/control/control_auth.h"

// No control port exists in this build, so no cookie file is written.
char *get_controller_cookie_file_name(void)
{
  return nullptr;
}
