// What every fuzz target defines, and the check its properties use.
//
// A target is one LLVMFuzzerTestOneInput. Under clang with -fsanitize=fuzzer
// libFuzzer drives it; in the normal build replay_main.cc runs it over the
// committed seeds and saved crash inputs (fuzz/CMakeLists.txt).
#ifndef FUZZ_FUZZ_TARGET_H_
#define FUZZ_FUZZ_TARGET_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace kelp::fuzz {

// A property the input broke: a finding, reported like a crash.
[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "fuzz property broken: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) broken(what);
}

}  // namespace kelp::fuzz

#endif  // FUZZ_FUZZ_TARGET_H_
