// Files that are not what the store expects: a FIFO, a device, a
// directory or a loop of links where a file should be, input without end.
// Each command ends with a clear error (status 1), never hangs or runs out
// of memory; `import` alone reads any stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/src/e2e/steps.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ko_e2e {
namespace {

namespace fs = std::filesystem;

const std::string kProject = "home/.local/share/ko/projects/alpha/";

TEST(HostileFilesE2E, FifosAndDevicesAreRefused) {
  enum Kind { kFifo, kDevice, kDirectory };  // a device: a link to /dev/zero
  struct Case {
    const char* name;
    std::string path;  // relative to the root; replaced by `kind`
    Kind kind;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string base = "$ROOT/" + kProject + "base.kelp";
  const std::string project_lock = "$ROOT/" + kProject + ".project.lock";
  const std::string bindings_lock = "$ROOT/home/.local/share/ko/.bindings.lock";
  const Case cases[] = {
      {"base.kelp a FIFO",
       kProject + "base.kelp",
       kFifo,
       {"list"},
       "error: failed to read kelp snapshot '" + base + "'\ncaused by: not a regular file\n"},
      {"base.kelp a device",
       kProject + "base.kelp",
       kDevice,
       {"list"},
       "error: failed to read kelp snapshot '" + base + "'\ncaused by: not a regular file\n"},
      {"bindings.json a device",
       "home/.local/share/ko/bindings.json",
       kDevice,
       {"list"},
       "error: failed reading bindings from '$ROOT/home/.local/share/ko/bindings.json'\n"
       "caused by: not a regular file\n"},
      {"device_id a FIFO",
       "home/.local/share/ko/device_id",
       kFifo,
       {"--project", "alpha", "list"},
       "error: failed reading device id from '$ROOT/home/.local/share/ko/device_id'\n"
       "caused by: not a regular file\n"},
      // A device is a stream like any other: the line cap ends it.
      {"import of a device",
       "dev-zero",
       kDevice,
       {"--project", "alpha", "import", "$ROOT/dev-zero"},
       "error: line is longer than 67108864 bytes\n"},
      // Lock files are opened without waiting for a FIFO's reader, and
      // refused as a directory is.
      {".project.lock a directory",
       kProject + ".project.lock",
       kDirectory,
       {"--project", "alpha", "create", "x"},
       "error: failed to open lock file '" + project_lock +
           "'\ncaused by: Is a directory (os error 21)\n"},
      {".project.lock a FIFO",
       kProject + ".project.lock",
       kFifo,
       {"--project", "alpha", "create", "x"},
       "error: failed to open lock file '" + project_lock + "'\ncaused by: not a regular file\n"},
      {".project.lock a device",
       kProject + ".project.lock",
       kDevice,
       {"--project", "alpha", "tidy"},
       "error: failed to open lock file '" + project_lock + "'\ncaused by: not a regular file\n"},
      {".bindings.lock a FIFO",
       "home/.local/share/ko/.bindings.lock",
       kFifo,
       {"project", "bind", "alpha"},
       "error: failed to open lock file '" + bindings_lock + "'\ncaused by: not a regular file\n"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    E2E_STEPS(box, {{.args = {"project", "init", "alpha"},
                     .err = "info: initialized project 'alpha'\n",
                     .writes = true}});
    fs::path target = box.root() / c.path;
    fs::remove(target);
    switch (c.kind) {
      case kFifo: ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0) << c.name; break;
      case kDevice: fs::create_symlink("/dev/zero", target); break;
      case kDirectory: fs::create_directory(target); break;
    }
    E2E_STEPS(box, {{.args = c.args, .err = c.err, .status = 1, .name = c.name}});
  }
}

// `import` reads what any stream gives, a named pipe too; what cannot be
// read is named.
TEST(HostileFilesE2E, ImportReadsPipes) {
  Sandbox box;
  const fs::path fifo = box.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string line = box.expand(
      "{\"id\":\"<A>\",\"title\":\"from a pipe\",\"created_at\":\"c\","
      "\"updated_at\":\"u\"}\n");
  // The writer end: waits (without blocking) for ko to open the pipe.
  std::thread writer([&] {
    for (int tries = 0; tries < 12000; ++tries) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ::fcntl(fd, F_SETFL, 0);
        ssize_t n = ::write(fd, line.data(), line.size());
        (void)n;
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  run_steps(box, {
                     {.args = {"project", "init", "alpha"},
                      .err = "info: initialized project 'alpha'\n",
                      .writes = true},
                     {.args = {"--project", "alpha", "import", "$ROOT/fifo"}, .changes = 1},
                 });
  writer.join();
  E2E_STEPS(box, {
                     {.args = {"--project", "alpha", "list"},
                      .out = table({kListHeader,
                                    {"ko-AAAAAAA", "[open]", "medium", "medium", "from a pipe"}})},
                     {.args = {"--project", "alpha", "import", "$ROOT/work"},
                      .err = "error: failed to read '$ROOT/work'\n"
                             "caused by: Is a directory (os error 21)\n",
                      .status = 1},
                     {.args = {"--project", "alpha", "import", "$ROOT/missing.jsonl"},
                      .err = "error: failed to open '$ROOT/missing.jsonl'\n"
                             "caused by: No such file or directory (os error 2)\n",
                      .status = 1},
                 });
}

// A loop of links where base.kelp should be is told as such, not taken for
// a project that was never initialized.
TEST(HostileFilesE2E, LinkLoopAtTheBaseSnapshot) {
  Sandbox box;
  E2E_STEPS(box, {{.args = {"project", "init", "alpha"},
                   .err = "info: initialized project 'alpha'\n",
                   .writes = true}});
  fs::path base = box.root() / kProject / "base.kelp";
  fs::remove(base);
  fs::create_symlink("base.kelp", base);
  const std::string err =
      "error: failed to read kelp snapshot '$ROOT/" + kProject +
      "base.kelp'\ncaused by: Too many levels of symbolic links (os error 40)\n";
  E2E_STEPS(box, {
                     {.args = {"--project", "alpha", "list"}, .err = err, .status = 1},
                     {.args = {"--project", "alpha", "create", "x"}, .err = err, .status = 1},
                     {.args = {"project", "bind", "alpha"}, .err = err, .status = 1},
                 });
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
