// The option reader as a table: each option alone and combined, "--", a
// single-dash operand, unknown options, values missing, unwanted or bad.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.h"
#include "support/support.h"
#include "tool/tool_helpers.h"

namespace dunor::test {
namespace {

// In this process the diagnostics carry the suite's default name.
const std::string P = std::string(program_name) + ": ";

// What one run of the parser leaves behind: its return value (0 when the arguments are accepted,
// -1 when they are refused), the options it filled in, and the whole text it wrote to standard
// error.
struct Parsed {
  int result = 0;
  Options options;
  std::string err;
};

// Takes the arguments by value because argv needs writable character pointers: the copy supplies
// them, and the const tables of the tests stay as they are.
Parsed parse(std::vector<std::string> args) {
  // The name goes in before any pointer is taken, since an insertion can move the strings and
  // leave earlier pointers dangling. It also fixes how operands are counted: argv[0] is the tool,
  // so the first real argument has index 1.
  args.insert(args.begin(), TOOL_NAME);
  std::vector<char*> argv;
  // The reference matters: a copy made for each turn of the loop would be gone before
  // parse_options reads its characters.
  for (auto& a : args) argv.push_back(a.data());
  // argv ends with a null pointer, as it does for main. The count passed below comes from args, so
  // it leaves this entry out.
  argv.push_back(nullptr);
  Parsed p;
  // The capture has to start before the call and be collected right after it. GoogleTest allows
  // one capture of standard error at a time, so a second one begun before the first is collected
  // would abort the test.
  testing::internal::CaptureStderr();
  p.result = parse_options(static_cast<int>(args.size()), argv.data(), &p.options);
  p.err = testing::internal::GetCapturedStderr();
  return p;
}

// Arguments that must be accepted without a word on standard error. The rows also fix the
// precedence of repeated options: the last one wins, so --rate=1 followed by --rate=.000001 gives
// 1 byte per second.
TEST(Options, WellFormedTable) {
  struct Case {
    std::vector<std::string> args;
    // Index into argv, not into args. For {"--idle", "--", "--rate=x", "2"} it is 3, the place of
    // "--rate=x", because argv[0] is the tool's name. With no operand left it equals argc, as in
    // the empty row, where both are 1.
    int first_operand;
    bool help, version, idle;
    ProgressMode progress;
    // Bytes per second, while the option is written in units of a million bytes: 2.5 becomes
    // 2500000. It is 0 when no --rate was read.
    uint64_t rate;
  };
  const auto A = ProgressMode::AUTO, Y = ProgressMode::ALWAYS, N = ProgressMode::NEVER;
  // The rows are filled by position. Swapping two of the neighbouring bool fields in Case would
  // still compile and would silently change what the rows expect.
  const Case cases[] = {
      {{}, 1, false, false, false, A, 0},
      {{"f"}, 1, false, false, false, A, 0},
      {{"f", "2"}, 1, false, false, false, A, 0},
      {{"--idle", "f"}, 2, false, false, true, A, 0},
      {{"--progress", "f"}, 2, false, false, false, Y, 0},
      {{"--no-progress", "f"}, 2, false, false, false, N, 0},
      {{"--progress", "--no-progress", "f"}, 3, false, false, false, N, 0},
      {{"--no-progress", "--progress", "f"}, 3, false, false, false, Y, 0},
      {{"--rate=50", "f"}, 2, false, false, false, A, 50000000},
      {{"--rate=2.5", "--idle", "--progress", "f", "3"}, 4, false, false, true, Y, 2500000},
      {{"--rate=1", "--rate=.000001", "f"}, 3, false, false, false, A, 1},
      // "--" ends the options and is no operand; what follows is, dashes or not.
      {{"--", "--help"}, 2, false, false, false, A, 0},
      {{"--idle", "--", "--rate=x", "2"}, 3, false, false, true, A, 0},
      {{"--", "--", "f"}, 2, false, false, false, A, 0},
      // A single dash begins an operand; options after the path are operands.
      {{"-x"}, 1, false, false, false, A, 0},
      {{"-"}, 1, false, false, false, A, 0},
      {{"-x", "--idle"}, 1, false, false, false, A, 0},
      {{"f", "--bogus"}, 1, false, false, false, A, 0},
      // --help and --version act where they stand: nothing after is read.
      {{"--help"}, 2, true, false, false, A, 0},
      {{"--idle", "--help", "--bogus", "f"}, 3, true, false, true, A, 0},
      {{"--version", "--rate=0"}, 2, false, true, false, A, 0},
  };
  for (const Case& c : cases) {
    // The rows have no names, so the printed argument list is what identifies a failing one. The
    // checks are EXPECT, not ASSERT, so one bad row does not hide those after it.
    const std::string label = testing::PrintToString(c.args);
    Parsed p = parse(c.args);
    EXPECT_EQ(p.result, 0) << label;
    EXPECT_EQ(p.err, "") << label;
    // Where --help or --version stops the reading, this is the index just after it: {"--idle",
    // "--help", "--bogus", "f"} gives 3, and the --idle already read stays set.
    EXPECT_EQ(p.options.first_operand, c.first_operand) << label;
    EXPECT_EQ(p.options.help, c.help) << label;
    EXPECT_EQ(p.options.version, c.version) << label;
    EXPECT_EQ(p.options.idle, c.idle) << label;
    EXPECT_EQ(p.options.progress, c.progress) << label;
    EXPECT_EQ(p.options.rate, c.rate) << label;
  }
}

// The options about records and reading, alone and in the combinations that are allowed. The pairs
// that are refused stand in MalformedTable, so a change to which options go together touches both
// tables.
TEST(Options, RecordOptionsTable) {
  struct Case {
    std::vector<std::string> args;
    bool check, no_record, accept, read_twice, read_once;
    // In days, with 0 for "not given". The two cannot be confused, since --older-than=0 is itself
    // refused. Leading zeros do not make the number octal: 007 is 7.
    long long older_than;
  };
  const Case cases[] = {
      {{"f"}, false, false, false, false, false, 0},
      {{"--check", "f"}, true, false, false, false, false, 0},
      {{"--no-record", "--read-twice", "f"}, false, true, false, true, false, 0},
      {{"--accept", "--read-twice", "--older-than=30", "f"}, false, false, true, true, false, 30},
      {{"--read-once", "f"}, false, false, false, false, true, 0},
      {{"--no-record", "--read-once", "f"}, false, true, false, false, true, 0},
      {{"--older-than=1", "f"}, false, false, false, false, false, 1},
      {{"--older-than=007", "f"}, false, false, false, false, false, 7},
      {{"--older-than=1000000", "f"}, false, false, false, false, false, 1000000},
      {{"--older-than=9", "--older-than=2", "f"}, false, false, false, false, false, 2},
      {{"--check", "--idle", "--rate=5", "f"}, true, false, false, false, false, 0},
      // --help acts where it stands, before any combination is judged.
      {{"--check", "--accept", "--help"}, true, false, true, false, false, 0},
  };
  for (const Case& c : cases) {
    const std::string label = testing::PrintToString(c.args);
    Parsed p = parse(c.args);
    // A result of 0 does not by itself mean that the options agree: the last row returns 0 with
    // check and accept both set, because --help ended the reading before the pair was compared.
    EXPECT_EQ(p.result, 0) << label;
    EXPECT_EQ(p.err, "") << label;
    EXPECT_EQ(p.options.check, c.check) << label;
    EXPECT_EQ(p.options.no_record, c.no_record) << label;
    EXPECT_EQ(p.options.accept, c.accept) << label;
    EXPECT_EQ(p.options.read_twice, c.read_twice) << label;
    EXPECT_EQ(p.options.read_once, c.read_once) << label;
    EXPECT_EQ(p.options.older_than, c.older_than) << label;
  }
}

// Arguments that must be refused, each with its exact diagnostic. Reading stops at the first bad
// option, so {"--idle", "--bogus", "--help"} complains of --bogus and never gets to --help. A
// contradicting pair is named in a fixed order, not the order typed: "--read-twice --check" is
// reported as '--check' and '--read-twice'.
TEST(Options, MalformedTable) {
  // The upper limit is inclusive. "Above 0" is judged in whole bytes per second: 0.000001 is 1
  // byte and passes, while 0.0000009 comes to less than one byte and is refused.
  const std::string bad_rate = " (must be a number of MB/s above 0, at most 1000000)\n";
  // Both ends are inclusive: 1 and 1000000 are accepted in RecordOptionsTable. The twenty-digit
  // row is larger than a long long can hold, so it must be refused, not wrapped into the range.
  const std::string bad_days = " (must be a whole number from 1 to 1000000)\n";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus", "f"}, P + "unknown option '--bogus'\n"},
      {{"--help=1"}, P + "option '--help' takes no value\n"},
      {{"--idle=yes", "f"}, P + "option '--idle' takes no value\n"},
      {{"--no-progress=", "f"}, P + "option '--no-progress' takes no value\n"},
      {{"--Idle", "f"}, P + "unknown option '--Idle'\n"},
      {{"--id", "f"}, P + "unknown option '--id'\n"},
      {{"---idle", "f"}, P + "unknown option '---idle'\n"},
      {{"--idle", "--bogus", "--help"}, P + "unknown option '--bogus'\n"},
      {{"--rate", "50", "f"}, P + "option '--rate' needs a value (--rate=MB/s)\n"},
      {{"--rate=", "f"}, P + "invalid rate ''" + bad_rate},
      {{"--rate=0", "f"}, P + "invalid rate '0'" + bad_rate},
      {{"--rate=0.0000009", "f"}, P + "invalid rate '0.0000009'" + bad_rate},
      {{"--rate=-5", "f"}, P + "invalid rate '-5'" + bad_rate},
      {{"--rate=+5", "f"}, P + "invalid rate '+5'" + bad_rate},
      {{"--rate= 5", "f"}, P + "invalid rate ' 5'" + bad_rate},
      {{"--rate=5x", "f"}, P + "invalid rate '5x'" + bad_rate},
      {{"--rate=.", "f"}, P + "invalid rate '.'" + bad_rate},
      {{"--rate=1e3", "f"}, P + "invalid rate '1e3'" + bad_rate},
      {{"--rate=0x10", "f"}, P + "invalid rate '0x10'" + bad_rate},
      {{"--rate=inf", "f"}, P + "invalid rate 'inf'" + bad_rate},
      {{"--rate=1000001", "f"}, P + "invalid rate '1000001'" + bad_rate},
      {{"--rate=99999999999999999999999", "f"},
       P + "invalid rate '99999999999999999999999'" + bad_rate},
      {{"--older-than", "f"}, P + "option '--older-than' needs a value (--older-than=DAYS)\n"},
      {{"--older-than=", "f"}, P + "invalid number of days ''" + bad_days},
      {{"--older-than=0", "f"}, P + "invalid number of days '0'" + bad_days},
      {{"--older-than=-1", "f"}, P + "invalid number of days '-1'" + bad_days},
      {{"--older-than=+3", "f"}, P + "invalid number of days '+3'" + bad_days},
      {{"--older-than=1.5", "f"}, P + "invalid number of days '1.5'" + bad_days},
      {{"--older-than=30d", "f"}, P + "invalid number of days '30d'" + bad_days},
      {{"--older-than=1000001", "f"}, P + "invalid number of days '1000001'" + bad_days},
      {{"--older-than=99999999999999999999", "f"},
       P + "invalid number of days '99999999999999999999'" + bad_days},
      {{"--check=yes", "f"}, P + "option '--check' takes no value\n"},
      {{"--no-record=1", "f"}, P + "option '--no-record' takes no value\n"},
      {{"--accept=", "f"}, P + "option '--accept' takes no value\n"},
      {{"--read-twice=2", "f"}, P + "option '--read-twice' takes no value\n"},
      {{"--read-once=1", "f"}, P + "option '--read-once' takes no value\n"},
      {{"--check", "--read-once", "f"},
       P + "options '--check' and '--read-once' cannot be used together\n"},
      {{"--read-once", "--read-twice", "f"},
       P + "options '--read-twice' and '--read-once' cannot be used together\n"},
      {{"--without-lease=yes", "f"}, P + "option '--without-lease' takes no value\n"},
      // Options that contradict each other, in either order.
      {{"--check", "--accept", "f"},
       P + "options '--check' and '--accept' cannot be used together\n"},
      {{"--read-twice", "--check", "f"},
       P + "options '--check' and '--read-twice' cannot be used together\n"},
      {{"--check", "--older-than=3", "f"},
       P + "options '--check' and '--older-than' cannot be used together\n"},
      {{"--no-record", "--check", "f"},
       P + "options '--check' and '--no-record' cannot be used together\n"},
      {{"--accept", "--no-record", "f"},
       P + "options '--no-record' and '--accept' cannot be used together\n"},
      {{"--no-record", "--older-than=7", "f"},
       P + "options '--no-record' and '--older-than' cannot be used together\n"},
      {{"--without-lease", "--check", "f"},
       P + "options '--check' and '--without-lease' cannot be used together\n"},
      // The option as printed cannot forge a line.
      {{"--x\ny", "f"}, P + "unknown option '--x\\ny'\n"},
      {{"--rate=5\n", "f"}, P + "invalid rate '5\\n'" + bad_rate},
  };
  for (const auto& [args, err] : cases) {
    Parsed p = parse(args);
    EXPECT_EQ(p.result, -1) << testing::PrintToString(args);
    // The comparison covers all of standard error, so a second diagnostic after the right one
    // fails the row too.
    EXPECT_EQ(p.err, err) << testing::PrintToString(args);
  }
}

// --without-lease goes with every option of the refresh, and only with
// those.
TEST(Options, WithoutLeaseGoesWithTheRefreshOptions) {
  // The option stands first, or between others, so its effect does not depend on its place.
  const std::vector<std::string> cases[] = {
      {"--without-lease", "f"},
      {"--without-lease", "--no-record", "f", "3"},
      {"--accept", "--read-twice", "--older-than=5", "--without-lease", "--idle", "f"},
  };
  for (const auto& args : cases) {
    Parsed p = parse(args);
    EXPECT_EQ(p.result, 0) << testing::PrintToString(args);
    EXPECT_EQ(p.err, "") << testing::PrintToString(args);
    EXPECT_TRUE(p.options.without_lease) << testing::PrintToString(args);
  }
  // Off unless asked for. After "--" the same word is an operand and must not switch it on.
  EXPECT_FALSE(parse({"f"}).options.without_lease);
  EXPECT_FALSE(parse({"--", "--without-lease"}).options.without_lease);
}

// Calls parse_rate directly, where a return of 0 means the text was refused; no accepted rate can
// be 0.
TEST(Options, RateIsExactInBytesPerSecond) {
  // The result is the decimal text moved six places, with further digits cut off, not rounded:
  // 0.0000019 gives 1, not 2. The limit is just as exact: 1000000.0 is accepted, and
  // 1000000.000001, a single byte per second more, is refused. The largest result, 1000000000000,
  // does not fit in 32 bits.
  const std::pair<const char*, uint64_t> cases[] = {
      {"1", 1000000},
      {"50", 50000000},
      {"0.5", 500000},
      {".25", 250000},
      {"007", 7000000},
      {"1.", 1000000},
      {"0.000001", 1},
      {"0.0000019", 1},
      {"123.456789", 123456789},
      {"1000000", 1000000000000},
      {"1000000.0", 1000000000000},
      {"1000000.000001", 0},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_rate(text), bytes) << text;
}

}  // namespace
}  // namespace dunor::test
