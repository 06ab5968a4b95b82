/* Describes an object file: what libxol makes of it. */
#include "xol.h"

#include <stdio.h>

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; i++)
    printf("%s\n", argv[i]);
  return 0;
}
