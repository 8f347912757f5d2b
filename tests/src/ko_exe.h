// KO_EXE: the path of the ko binary under test, taken from the environment
// CTest sets, so compile commands stay the same in every checkout.
#ifndef KO_TESTS_SRC_KO_EXE_H_
#define KO_TESTS_SRC_KO_EXE_H_

#include <cstdio>
#include <cstdlib>

namespace ko_test {
inline const char* ko_exe_path() {
  const char* p = std::getenv("KO_EXE");
  if (p == nullptr || *p == '\0') {
    std::fputs("KO_EXE is not set; run the tests through ctest\n", stderr);
    std::abort();
  }
  return p;
}
}  // namespace ko_test

#define KO_EXE (::ko_test::ko_exe_path())

#endif  // KO_TESTS_SRC_KO_EXE_H_
