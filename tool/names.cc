/*
 * Makes a name printable by scanning it once for a backslash or a control character and building
 * an escaped copy only when one is found. The test and the copy share one notion of a control
 * character, so a name is escaped exactly when the test says it must be.
 */
#include "names.h"

namespace dunor {
namespace {

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// The letter of the C escape for `c`, or 0 when it has none.
char escape_letter(unsigned char c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\v':
      return 'v';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return 0;
  }
}

}  // namespace

bool name_needs_quoting(const char* name) {
  for (const char* p = name; *p; ++p)
    if (*p == '\\' || is_control(static_cast<unsigned char>(*p))) return true;
  return false;
}

std::string quote_name(const char* name) {
  if (!name_needs_quoting(name)) return name;
  std::string out;
  for (const char* p = name; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\\') {
      out += "\\\\";
    } else if (!is_control(c)) {
      out += static_cast<char>(c);
    } else if (char letter = escape_letter(c)) {
      out += '\\';
      out += letter;
    } else {
      // Three digits even for small values, so that a digit next in the name cannot join the
      // escape: 0x01 before "7" prints as \0017.
      out += '\\';
      out += static_cast<char>('0' + (c >> 6));
      out += static_cast<char>('0' + ((c >> 3) & 7));
      out += static_cast<char>('0' + (c & 7));
    }
  }
  return out;
}

}  // namespace dunor
