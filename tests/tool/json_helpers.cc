/*
 * Turns a program's JSON-lines output into canonical strings and builds the expected strings in
 * the same form, so tests can compare them as text. On the output side, json_objects has a Python
 * script check and reprint each line through run_python. On the expected side, jobject assembles
 * fields whose values were already encoded by js or jn. The two sides match only while js and
 * jobject reproduce the spacing, key order and ASCII escaping of Python's json.dumps with
 * sort_keys.
 */
#include "tool/json_helpers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <gtest/gtest.h>

#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

// The reader: strict about the framing (one object a line, each line ending
// in a newline, valid UTF-8) and about the fields every object carries.
constexpr const char* READ_LINES = R"(import json, sys
data = open(sys.argv[1], 'rb').read()
assert data == b'' or data.endswith(b'\n'), 'output does not end in a newline'
for raw in data.split(b'\n')[:-1]:
    obj = json.loads(raw.decode('utf-8', 'strict'))
    assert isinstance(obj, dict), raw
    assert obj['version'] == 1, raw
    assert obj['type'] in ('file', 'skip', 'error', 'note', 'summary'), raw
    if 'path_hex' in obj:
        assert bytes.fromhex(obj['path_hex']).decode('utf-8', 'replace') == obj['path'], raw
    print(json.dumps(obj, sort_keys=True))
)";

// Decodes one UTF-8 character at text[i] (valid, at most three bytes, as
// the tests write them); advances i.
unsigned decode_one(const std::string& text, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  if (c < 0xE0) {
    // For example, bytes C3 A9 give (3 << 6) | 0x29 = 0xE9.
    const unsigned point = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    i += 2;
    return point;
  }
  const unsigned point = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
  i += 3;
  return point;
}

}  // namespace

// A failed run records a non-fatal test failure and returns an empty string, so the caller carries
// on. The script file lives only as long as dir, which outlasts the child's run.
std::string run_python(const std::string& script, const std::vector<std::string>& args) {
  TempDir dir;
  write_file(dir / "script.py", script);
  const std::string program = dir / "script.py";
  const ChildRun run = run_in_child([&] {
    std::vector<const char*> argv = {"python3", program.c_str()};
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    execvp("python3", const_cast<char* const*>(argv.data()));
    // Reached only if execvp fails; the nonzero status then trips the exit check below.
    _exit(127);
  });
  const bool ok = WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0;
  if (!ok) {
    ADD_FAILURE() << "python3 failed: " << run.err;
    return "";
  }
  return run.out;
}

// Empty output yields an empty vector, but so does a rejected line, which also records a test
// failure.
std::vector<std::string> json_objects(const std::string& out) {
  TempDir dir;
  write_file(dir / "out", out);
  std::vector<std::string> objects;
  std::istringstream lines(run_python(READ_LINES, {dir / "out"}));
  for (std::string line; std::getline(lines, line);) objects.push_back(line);
  return objects;
}

std::string js(const std::string& text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned c = decode_one(text, i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string jn(long long value) {
  return std::to_string(value);
}

// Values are inserted verbatim, so strings must go through js first: type with js("note") gives
// {"type": "note", "version": 1}. The version field is added here, before sorting, so callers
// leave it out.
std::string jobject(std::vector<std::pair<std::string, std::string>> fields) {
  fields.emplace_back("version", "1");
  std::sort(fields.begin(), fields.end());
  std::string out = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += js(fields[i].first) + ": " + fields[i].second;
  }
  return out + "}";
}

}  // namespace dunor::test
