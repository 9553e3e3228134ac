// A program of someone else's built against an installed libdunor: prints
// the SHA-256 digest of "abc" as the library renders it.
#include <dunor.h>

#include <cstdio>

int main() {
  char hex[dunor::SHA256_HEX_SIZE];
  dunor::sha256_hex("abc", 3, hex);
  printf("%s\n", hex);
  return 0;
}
