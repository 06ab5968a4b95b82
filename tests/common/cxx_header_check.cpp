// The public header compiles as C++ with the same record layout as in C.
#include "xol.h"

#include <cstdio>

int main() {
  std::printf("sizeof(asection) = %zu\n", sizeof(asection));
  return 0;
}
