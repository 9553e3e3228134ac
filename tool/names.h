// Names as the tool prints them. A file name may hold any byte but the
// slash and NUL; printed raw, a newline in it would make a line of its own
// (a forged success line) and an escape byte would drive the terminal.
// quote_name escapes the control characters of such a name and doubles
// every backslash, so that no two names print alike; every other name is
// left exactly as it is.
#pragma once

#include <string>

namespace dunor {

// `name` as it is printed in every line and diagnostic. A name without a
// backslash, without a byte below 0x20 and without 0x7F is returned byte
// for byte (bytes from 0x80 up, UTF-8 included, are not control characters
// here). Otherwise each backslash is doubled, whatever else the name
// holds, and each control character becomes a C escape: \a \b \t \n \v \f
// \r for those seven, a backslash and three octal digits for the others
// (ESC is \033, DEL is \177). A backslash in the printed form thus always
// begins an escape, and the printed form reads back to one name only: a
// name holding a backslash and an "n" prints as "\\n", one holding a
// newline as "\n".
std::string quote_name(const char* name);

// Whether quote_name changes `name`.
bool name_needs_quoting(const char* name);

}  // namespace dunor
