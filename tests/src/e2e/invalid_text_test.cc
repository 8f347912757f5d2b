// Text that is not UTF-8, typed where a command stores text: refused before
// anything is written, so no change file exists that could not be read back.
#include <gtest/gtest.h>

#include "tests/src/e2e/steps.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ko_e2e {
namespace {

const std::string kBad = "caf\xe9";

TEST(InvalidTextE2E, RefusedBeforeAnythingIsWritten) {
  Sandbox box;
  E2E_STEPS(box, {
                     {.args = {"project", "init", "alpha"},
                      .err = "info: initialized project 'alpha'\n",
                      .writes = true},
                     {.args = {"--project", "alpha", "create", "fine"},
                      .out = "created ko-AAAAAAA: fine\n",
                      .changes = 1,
                      .bind = 'A'},
                 });
  const struct {
    std::vector<std::string> args;
    const char* what;
  } cases[] = {
      {{"create", kBad}, "title"},
      {{"create", "t", "--desc", kBad}, "description"},
      {{"create", "t", "--type", kBad}, "type"},
      {{"create", "t", "--labels", "ok," + kBad}, "labels"},
      {{"update", "ko-AAAAAAA", "--title", kBad}, "title"},
      {{"log", "ko-AAAAAAA", kBad}, "message"},
      {{"label", "add", "ko-AAAAAAA", kBad}, "label"},
      {{"label", "rm", "ko-AAAAAAA", kBad}, "label"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--project", "alpha"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    E2E_STEPS(box, {{.args = args,
                     .err = std::string("error: ") + c.what + " is not valid UTF-8\n",
                     .status = 1,
                     .name = c.what}});
  }
  // Every change file still reads: no warning, the one task as it was.
  E2E_STEPS(box, {{.args = {"--project", "alpha", "list", "--json"},
                   .out = "[" + list_json({.id = 'A', .title = "fine"}) + "]\n"}});
}

}  // namespace
}  // namespace ko_e2e
