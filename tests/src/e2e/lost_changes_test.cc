// A change file lost (deleted, unreadable) or restored later: the changes of
// this device that came after it wait for it, and the commands say so; the
// device never issues a second change under ids it may already have used.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/src/e2e/steps.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ko_e2e {
namespace {

namespace fs = std::filesystem;

const std::string kAlphaDir = "$ROOT/home/.local/share/ko/projects/alpha/";
const std::string kWaitingFile = kAlphaDir + "changes/<ULID>.kelp";
const std::string kWaiting =
    "warning: 1 change(s) wait for changes this project does not have, in '" + kWaitingFile +
    "'; 'ko doctor --fix' sets them aside\n";
const std::string kWaitingDetail =
    "'" + kWaitingFile + "' holds changes that wait for changes this project does not have";

// The change files of project alpha, in the order they were written.
std::vector<fs::path> change_files(const Sandbox& box) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(box.data_dir() / "projects" / "alpha" / "changes")) {
    files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<Step> three_tasks() {
  return {
      {.args = {"project", "init", "alpha"},
       .err = "info: initialized project 'alpha'\n",
       .writes = true},
      {.args = {"create", "one"}, .out = "created ko-AAAAAAA: one\n", .changes = 1, .bind = 'A'},
      {.args = {"create", "two"}, .out = "created ko-BBBBBBB: two\n", .changes = 1, .bind = 'B'},
      {.args = {"create", "three"},
       .out = "created ko-CCCCCCC: three\n",
       .changes = 1,
       .bind = 'C'},
  };
}

TEST(LostChangesE2E, WaitingChangesAreReported) {
  Sandbox box;
  E2E_STEPS(box, three_tasks());
  std::vector<fs::path> files = change_files(box);
  ASSERT_EQ(files.size(), 3u);
  fs::remove(files[1]);  // task two's change: task three's now waits for it
  E2E_STEPS(
      box,
      {
          {.args = {"list", "--json"},
           .out = "[" + list_json({.id = 'A', .title = "one"}) + "]\n",
           .err = kWaiting},
          {.args = {"doctor"},
           .err = kWaiting + "issue: waiting changes — " + kWaitingDetail +
                  "\n\n1 issue found. Run with --fix to repair.\n"},
          {.args = {"doctor", "--json"},
           .out = R"({"findings":[{"kind":"waiting_changes","task":"","detail":")" +
                  kWaitingDetail +
                  R"(","active":true,"fixed":false}],)"
                  R"("summary":{"dangling_parents":0,"dangling_blockers":0,"blocker_cycles":0,)"
                  R"("parent_cycles":0,"waiting_changes":1,"total":1,"fixed":0}})"
                  "\n",
           .err = kWaiting},
          // Set aside, never deleted: the warning stops, the doctor finds nothing.
          {.args = {"doctor", "--fix"},
           .err = kWaiting + "fixed: waiting changes — " + kWaitingDetail + "; set aside as '" +
                  kAlphaDir + "changes.set-aside/<ULID>.kelp'\n\n1 issue found, 1 fixed\n",
           .changes = -1,
           .writes = true},
          {.args = {"list", "--json"}, .out = "[" + list_json({.id = 'A', .title = "one"}) + "]\n"},
          {.args = {"doctor"}, .err = "info: no issues found\n"},
      });
}

// After a change file is lost, the next edit must not take the lost
// change's ids: once the file is back, every edit holds. The middle file
// lost leaves the later change waiting; the last one lost is caught by the
// device's record of what it issued.
TEST(LostChangesE2E, RestoredFileAndNewerEditBothHold) {
  for (size_t lost : {size_t{1}, size_t{2}}) {
    Sandbox box;
    E2E_STEPS(box, three_tasks());
    std::vector<fs::path> files = change_files(box);
    ASSERT_EQ(files.size(), 3u);
    fs::path aside = box.root() / "aside.kelp";
    fs::rename(files[lost], aside);
    const std::string warn = lost == 1 ? kWaiting : "";
    E2E_STEPS(box, {{.args = {"create", "four"},
                     .out = "created ko-DDDDDDD: four\n",
                     .err = warn,
                     .changes = 1,
                     .bind = 'D'}});
    fs::rename(aside, files[lost]);
    E2E_STEPS(box, {{.args = {"list", "--json"},
                     .out = "[" + list_json({.id = 'A', .title = "one"}) + "," +
                            list_json({.id = 'B', .title = "two"}) + "," +
                            list_json({.id = 'C', .title = "three"}) + "," +
                            list_json({.id = 'D', .title = "four"}) + "]\n",
                     .name = lost == 1 ? "middle file restored" : "last file restored"}});
  }
}

}  // namespace
}  // namespace ko_e2e
