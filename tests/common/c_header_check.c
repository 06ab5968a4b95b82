/* The public header compiles as C11 and a C program links the shared library. */
#include "xol.h"

#include <stdio.h>

int main(void) {
  xol d;
  asection s;
  (void)d;
  (void)s;
  printf("sizeof(asection) = %zu\n", sizeof(asection));
  return 0;
}
