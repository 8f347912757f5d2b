// The byte helpers of the column codec tests serve the encoding tests too.
#ifndef TESTS_KELP_INTERNAL_ENCODING_TEST_UTIL_H_
#define TESTS_KELP_INTERNAL_ENCODING_TEST_UTIL_H_

#include "tests/kelp/columnar/test_util.h"

#endif  // TESTS_KELP_INTERNAL_ENCODING_TEST_UTIL_H_
