#include "feature/relay/ext_orport.h"

// No extended OR port can be opened in this build, so no cookie is written.
char *get_ext_or_auth_cookie_file_name(void)
{
  return nullptr;
}
