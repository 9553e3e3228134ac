// A program of someone else's built against an installed libdunor: prints
// the SHA-256 digest of "abc" as the library renders it. Built twice, once
// naming the umbrella header by its path below the include directory and
// once (DUNOR_CONSUMER_SHORT_INCLUDE) by its own name.
#ifdef DUNOR_CONSUMER_SHORT_INCLUDE
#include <dunor.h>
#else
#include <dunor/dunor.h>
#endif

#include <cstdio>

int main() {
  char hex[dunor::SHA256_HEX_SIZE];
  dunor::sha256_hex("abc", 3, hex);
  printf("%s\n", hex);
  return 0;
}
