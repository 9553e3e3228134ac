// archive_scan over arbitrary file contents, held to the format's rules
// applied here from scratch (archive_reference.h): the same result, the same
// single diagnostic (or none on success), the same entries with the same
// offsets and spans, the version and archive_param exactly when the rules
// say they are known, and a list left empty after a failure.

#include <cstdint>
#include <string>

#include "archive/scan.h"
#include "archive_reference.h"
#include "fuzz_support.h"
#include "support/support.h"

using namespace dunor;
using namespace dunor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = scratch_dir() + "/archive";
  write_file(path, std::span<const uint8_t>(data, size));
  const RefScan want = ref_scan(data, size);

  int version = -77;
  uint32_t param = 0xDEADBEEF;
  int64_t archive_size = -77, end_marker = -77;
  EntryList list = {nullptr, 0, 0};
  StderrCapture err;
  const int rc = archive_scan(path.c_str(), &version, &param, &archive_size, &list, &end_marker);
  const std::string said = err.text();

  FUZZ_CHECK(rc == want.result);
  FUZZ_CHECK(version == (want.version_set ? want.version : -77));
  FUZZ_CHECK(param == (want.param_set ? want.param : 0xDEADBEEF));
  const std::string prefix = std::string(program_name) + ": " + path + " ";
  if (rc != 0) {
    FUZZ_CHECK(said == prefix + want.message + "\n" ||
               (!want.alternative.empty() && said == prefix + want.alternative + "\n"));
    FUZZ_CHECK(list.entries == nullptr && list.count == 0 && list.capacity == 0);
    return 0;
  }
  FUZZ_CHECK(said.empty());
  FUZZ_CHECK(archive_size == static_cast<int64_t>(size));
  FUZZ_CHECK(end_marker == static_cast<int64_t>(size) - 2);
  FUZZ_CHECK(list.count == want.entries.size());
  FUZZ_CHECK(list.count <= list.capacity);
  for (uint64_t i = 0; i < list.count; ++i) {
    const EntryRef& e = list.entries[i];
    const RefScanEntry& r = want.entries[i];
    FUZZ_CHECK(e.path != nullptr && r.path == e.path);
    FUZZ_CHECK(e.header_offset == r.header_offset);
    FUZZ_CHECK(e.span == r.span);
    FUZZ_CHECK(e.is_dir == r.is_dir);
  }
  entry_list_free(&list);
  FUZZ_CHECK(list.entries == nullptr && list.count == 0 && list.capacity == 0);
  return 0;
}
