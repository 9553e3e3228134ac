// Test equipment for the output for machines: the tool's JSON Lines read
// back by Python's json module (an independent reader), and the objects a
// test expects, written as Python writes them back.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace dunor::test {

// Runs python3 with `script` (the program's text) and `args`; returns what
// it printed on standard output. A failing run (an exception, an assertion)
// adds a test failure with its standard error and returns "".
std::string run_python(const std::string& script, const std::vector<std::string>& args);

// Reads `out` (the tool's standard output) as JSON Lines with Python: every
// line must be one object of version 1, the output end in a newline, the
// bytes of every line be valid UTF-8, and a "path_hex" must hold bytes
// that Python's decoder (errors="replace") turns into its "path". Returns
// each object as json.dumps(obj, sort_keys=True) gives it, in order.
std::vector<std::string> json_objects(const std::string& out);

// A JSON value as Python writes it: a string (`text` as UTF-8; non-ASCII
// as \uXXXX escapes), a number, or a value written out already.
std::string js(const std::string& text);
std::string jn(long long value);
inline std::string jraw(const std::string& json) {
  return json;
}

// The object of `fields` (key, value as js/jn/jraw give it), "version": 1
// added, as json.dumps(obj, sort_keys=True) writes it.
std::string jobject(std::vector<std::pair<std::string, std::string>> fields);

}  // namespace dunor::test
