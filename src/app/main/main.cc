// Process entry of the zub daemon.
#include <cstdio>
#include <cstring>

#include "zub_version.h"

int main(int argc, char **argv)
{
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--version")) {
      printf("Zub version %s.\n", ZUB_VERSION_TEXT);
      return 0;
    }
  }
  fprintf(stderr, "zub: nothing to do yet; try --version\n");
  return 1;
}
