// Process entry of the zub daemon.
#include "app/main/zub_main.h"

int main(int argc, char **argv)
{
  const int r = zub_main(argc, argv);
  // A failure (-1) or anything else outside a status byte exits with 1.
  return (r >= 0 && r <= 255) ? r : 1;
}
