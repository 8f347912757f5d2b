// ko project init|bind|unbind|delete|list and how a command finds its
// project: KO_PROJECT, --project, the nearest bound ancestor directory.
#include <gtest/gtest.h>

#include "tests/src/e2e/steps.h"

// Case tables name only the members they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ko_e2e {
namespace {

// Expected by the steps that give neither --project nor KO_PROJECT and run where no directory
// upwards is bound. The two literals join into one line with a single newline at the end.
const std::string kNoProject =
    "error: no project selected. Use --project/KO_PROJECT, run 'ko project bind <name>', or run "
    "'ko project init <name>'\n";
// What stats prints for a project without tasks. Selection gives this answer for other and
// kOneOpen for demo, so the counts alone tell which project a command picked.
const std::string kEmptyStats = "{\"closed\":0,\"in_progress\":0,\"open\":0,\"total\":0}\n";
// The state after one create step: one open task, so 0 + 0 + 1 gives a total of 1.
const std::string kOneOpen = "{\"closed\":0,\"in_progress\":0,\"open\":1,\"total\":1}\n";

// The steps build on each other, so their order matters. The bindings go: work to demo and work2
// to other by init, work2 over to demo, work3 to other, then work2 and work3 unbound, then work4
// to demo. Deleting demo from an unbound directory must therefore clear both work and work4. The
// project other outlives its last binding and stays listed until it is deleted by name.
TEST(ProjectE2E, InitBindUnbindDeleteList) {
  Sandbox box;
  // Steps without .cwd belong to work, so a new step for another directory must name it. The
  // delete of demo expects changes = -1 because the single create step gave the project one
  // change; another create in demo before it would alter that number. The failed init calls come
  // before other exists, so the list that follows also shows that they left no project behind.
  E2E_STEPS(
      box,
      {
          {.args = {"project", "list"}},
          {.args = {"project", "list", "--json"}, .out = "[]\n"},
          {.args = {"project", "init", "demo"},
           .err = "info: initialized project 'demo'\n",
           .writes = true},
          {.args = {"project", "init", "demo"},
           .err = "error: project 'demo' already exists\n",
           .status = 1},
          {.args = {"project", "init", ""},
           .err = "error: project name cannot be empty\n",
           .status = 1},
          {.args = {"project", "init", "a/b"},
           .err = "error: invalid project name 'a/b'\n",
           .status = 1},
          {.args = {"--json", "project", "init", "other"},
           .out = "{\"bound_path\":\"$ROOT/work2\",\"project\":\"other\",\"success\":true}\n",
           .writes = true,
           .cwd = "work2"},
          {.args = {"project", "list"}, .out = "demo\nother\n"},
          {.args = {"project", "list", "--json"}, .out = "[\"demo\",\"other\"]\n"},
          // Each directory finds its own project.
          {.args = {"create", "in demo"},
           .out = "created ko-AAAAAAA: in demo\n",
           .changes = 1,
           .bind = 'A'},
          {.args = {"stats"}, .out = kOneOpen},
          {.args = {"stats"}, .out = kEmptyStats, .cwd = "work2"},
          {.args = {"stats"}, .out = kOneOpen, .cwd = "work/sub/deeper"},
          // Rebinding a directory replaces its binding.
          {.args = {"project", "bind", "demo"},
           .out = "bound $ROOT/work2 -> demo\n",
           .writes = true,
           .cwd = "work2"},
          {.args = {"--json", "project", "bind", "other"},
           .out = "{\"bound_path\":\"$ROOT/work3\",\"project\":\"other\",\"success\":true}\n",
           .writes = true,
           .cwd = "work3"},
          {.args = {"project", "bind", "nope"},
           .err = "error: project 'nope' not found. Run 'ko project list' to list known projects\n",
           .status = 1,
           .cwd = "work3"},
          // Unbinding touches only the directory itself.
          {.args = {"project", "unbind"},
           .err = "error: path '$ROOT/work/sub' is not bound to any project\n",
           .status = 1,
           .cwd = "work/sub"},
          {.args = {"project", "unbind"},
           .err = "info: unbound $ROOT/work2\n",
           .writes = true,
           .cwd = "work2"},
          {.args = {"project", "unbind"},
           .err = "error: path '$ROOT/work2' is not bound to any project\n",
           .status = 1,
           .cwd = "work2"},
          {.args = {"stats"}, .err = kNoProject, .status = 1, .cwd = "work2"},
          {.args = {"project", "unbind", "--json"},
           .out = "{\"success\":true}\n",
           .writes = true,
           .cwd = "work3"},
          {.args = {"stats"}, .err = kNoProject, .status = 1, .cwd = "work3"},
          // Deleting removes the project and every binding to it.
          {.args = {"project", "bind", "demo"},
           .out = "bound $ROOT/work4 -> demo\n",
           .writes = true,
           .cwd = "work4"},
          {.args = {"project", "delete", "nope"},
           .err = "error: project 'nope' not found\n",
           .status = 1},
          {.args = {"project", "delete", "demo"},
           .err = "info: deleted project 'demo'\n",
           .changes = -1,
           .writes = true,
           .cwd = "elsewhere"},
          {.args = {"stats"}, .err = kNoProject, .status = 1},
          {.args = {"stats"}, .err = kNoProject, .status = 1, .cwd = "work4"},
          {.args = {"project", "list"}, .out = "other\n"},
          {.args = {"--json", "project", "delete", "other"},
           .out = "{\"project\":\"other\",\"success\":true}\n",
           .writes = true},
          {.args = {"project", "list", "--json"}, .out = "[]\n"},
      });
}

// A directory under projects/ that ko did not set up takes up the name without being a usable
// project. list leaves it out, bind and delete report it as not found, init refuses the name as
// taken, and --project calls it not initialized.
TEST(ProjectE2E, HalfCreatedProjectIsNotAProject) {
  Sandbox box;
  // The path is data_dir() spelled relative to the root, plus projects/half. write_file creates
  // the parents, so the directory exists with nothing but a stray file in it before the first step
  // runs.
  box.write_file("home/.local/share/ko/projects/half/notes.txt", "left behind\n");
  E2E_STEPS(
      box,
      {
          {.args = {"project", "list"}},
          {.args = {"project", "bind", "half"},
           .err = "error: project 'half' not found. Run 'ko project list' to list known projects\n",
           .status = 1},
          {.args = {"project", "delete", "half"},
           .err = "error: project 'half' not found\n",
           .status = 1},
          {.args = {"project", "init", "half"},
           .err = "error: project 'half' already exists\n",
           .status = 1},
          {.args = {"--project", "half", "list"},
           .err = "error: project 'half' is not initialized. Run 'ko project init half'\n",
           .status = 1},
      });
}

// Two projects with different counts show which source of the project name won. In the directory
// other with KO_PROJECT=other, --project demo still yields one open task, so the option beat both
// the variable and the binding.
TEST(ProjectE2E, Selection) {
  Sandbox box;
  // An env entry without an equals sign removes the variable, so "HOME" runs ko without a home,
  // while "KO_PROJECT=" sets an empty value. That empty value is an error and does not fall back
  // to the binding of work. The byte 0xff cannot occur in UTF-8, so the directory cannot be put
  // into JSON; these steps expect status 1 together with writes, and the last list shows that the
  // project bad was created all the same.
  E2E_STEPS(
      box,
      {
          {.args = {"project", "init", "demo"},
           .err = "info: initialized project 'demo'\n",
           .writes = true},
          {.args = {"project", "init", "other"},
           .err = "info: initialized project 'other'\n",
           .writes = true,
           .cwd = "other"},
          {.args = {"create", "task of demo"},
           .out = "created ko-AAAAAAA: task of demo\n",
           .changes = 1,
           .bind = 'A'},
          {.args = {"stats"}, .err = kNoProject, .status = 1, .cwd = "elsewhere"},
          {.args = {"--project", "demo", "stats"}, .out = kOneOpen, .cwd = "elsewhere"},
          {.args = {"stats"}, .out = kOneOpen, .cwd = "elsewhere", .env = {"KO_PROJECT=demo"}},
          // KO_PROJECT wins over the binding, --project over KO_PROJECT.
          {.args = {"stats"}, .out = kEmptyStats, .env = {"KO_PROJECT=other"}},
          {.args = {"--project", "demo", "stats"},
           .out = kOneOpen,
           .cwd = "other",
           .env = {"KO_PROJECT=other"}},
          {.args = {"stats"},
           .err = "error: project name cannot be empty\n",
           .status = 1,
           .env = {"KO_PROJECT="}},
          {.args = {"--project", "a/b", "stats"},
           .err = "error: invalid project name 'a/b'\n",
           .status = 1},
          {.args = {"--project", "nope", "list"},
           .err = "error: project 'nope' is not initialized. Run 'ko project init nope'\n",
           .status = 1},
          // A binding of $ROOT/work does not select for $ROOT/workshop.
          {.args = {"stats"}, .err = kNoProject, .status = 1, .cwd = "workshop"},
          {.args = {"stats"}, .err = "error: HOME is not set\n{*}", .status = 1, .env = {"HOME"}},
          // The JSON of init and bind needs the directory as text; the store's
          // work is done by then.
          {.args = {"--json", "project", "init", "bad"},
           .err = "error: path contains invalid UTF-8 characters\n",
           .status = 1,
           .writes = true,
           .cwd = "bad\xff"},
          {.args = {"--json", "project", "bind", "demo"},
           .err = "error: path contains invalid UTF-8 characters\n",
           .status = 1,
           .writes = true,
           .cwd = "bad\xff"},
          {.args = {"project", "list"}, .out = "bad\ndemo\nother\n"},
      });
}

}  // namespace
}  // namespace ko_e2e
