// Runs fuzz inputs through a target without libFuzzer: every file named on
// the command line, and every regular file of every directory named, in
// name order. A directory that does not exist holds no inputs. A target that
// finds a fault aborts, which fails the run.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool read_whole(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

void collect(const std::string& path, std::vector<std::string>* files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    files->push_back(path);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    std::string full = path + "/" + e->d_name;
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.push_back(full);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  files->insert(files->end(), names.begin(), names.end());
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) collect(argv[i], &files);
  std::vector<uint8_t> data;
  for (const std::string& f : files) {
    if (!read_whole(f, &data)) {
      std::fprintf(stderr, "cannot read %s\n", f.c_str());
      return 1;
    }
    // An exact-size heap block, as libFuzzer hands it over, so that a read
    // past the end of the input is caught in the sanitizer build.
    uint8_t* exact = static_cast<uint8_t*>(std::malloc(data.empty() ? 1 : data.size()));
    if (!exact) return 1;
    if (!data.empty()) std::memcpy(exact, data.data(), data.size());
    LLVMFuzzerTestOneInput(data.empty() ? nullptr : exact, data.size());
    std::free(exact);
  }
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}
