#include "app/main/wiring.h"

#include "app/config/config.h"
#include "app/config/options.h"

void wire_hooks(void)
{
  // The option record: its built-in defaults come from the configuration
  // engine.
  options_hooks()->builtin_defaults = config_builtin_default_options;
}
