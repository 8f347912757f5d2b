// Files that are not what the store expects: a FIFO or a device where a
// file should be, input without end. Each command ends with a clear error
// (status 1), never hangs or runs out of memory.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/src/e2e/steps.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ko_e2e {
namespace {

namespace fs = std::filesystem;

const std::string kProject = "home/.local/share/ko/projects/alpha/";

TEST(HostileFilesE2E, FifosAndDevicesAreRefused) {
  struct Case {
    const char* name;
    std::string path;  // relative to the root; replaced by `kind`
    bool fifo;         // else a link to /dev/zero
    std::vector<std::string> args;
    std::string err;
  };
  const std::string base = "$ROOT/" + kProject + "base.kelp";
  const Case cases[] = {
      {"base.kelp a FIFO",
       kProject + "base.kelp",
       true,
       {"list"},
       "error: failed to read kelp snapshot '" + base + "'\ncaused by: not a regular file\n"},
      {"base.kelp a device",
       kProject + "base.kelp",
       false,
       {"list"},
       "error: failed to read kelp snapshot '" + base + "'\ncaused by: not a regular file\n"},
      {"bindings.json a device",
       "home/.local/share/ko/bindings.json",
       false,
       {"list"},
       "error: failed reading bindings from '$ROOT/home/.local/share/ko/bindings.json'\n"
       "caused by: not a regular file\n"},
      {"device_id a FIFO",
       "home/.local/share/ko/device_id",
       true,
       {"--project", "alpha", "list"},
       "error: failed reading device id from '$ROOT/home/.local/share/ko/device_id'\n"
       "caused by: not a regular file\n"},
      {"import of a device",
       "dev-zero",
       false,
       {"--project", "alpha", "import", "$ROOT/dev-zero"},
       "error: not a regular file\n"},
      {"import of a FIFO",
       "fifo",
       true,
       {"--project", "alpha", "import", "$ROOT/fifo"},
       "error: not a regular file\n"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    E2E_STEPS(box, {{.args = {"project", "init", "alpha"},
                     .err = "info: initialized project 'alpha'\n",
                     .writes = true}});
    fs::path target = box.root() / c.path;
    fs::remove(target);
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0) << c.name;
    } else {
      fs::create_symlink("/dev/zero", target);
    }
    E2E_STEPS(box, {{.args = c.args, .err = c.err, .status = 1, .name = c.name}});
  }
}

TEST(HostileFilesE2E, EndlessLineOnStandardInputIsRefused) {
  Sandbox box;
  E2E_STEPS(box, {
                     {.args = {"project", "init", "alpha"},
                      .err = "info: initialized project 'alpha'\n",
                      .writes = true},
                     {.args = {"--project", "alpha", "import", "-"},
                      .err = "error: line is longer than 67108864 bytes\n",
                      .status = 1,
                      .stdin_text = std::string((size_t{64} << 20) + 1, '{')},
                 });
}

}  // namespace
}  // namespace ko_e2e
