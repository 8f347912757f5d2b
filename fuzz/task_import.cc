// The task import reader (`ko import`) on a file of JSON lines: read line by
// line, each line's task checked and turned into the record to store.
#include <cstdio>

#include "fuzz/fuzz_target.h"
#include "src/cmd/import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::FILE* in = ::fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (in == nullptr) return 0;
  size_t stored = 0;
  (void)ko::import_lines(in, [&](const ko::Task&) -> ko::AppResult<void> {
    ++stored;
    return {};
  });
  std::fclose(in);
  return 0;
}
