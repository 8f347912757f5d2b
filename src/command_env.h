// CommandEnv: what a command takes from its surroundings besides the
// project: the palettes of the two streams, the clock, fresh ids and the
// editor; and what it prints. Commands append their output here and the
// caller writes it out, so a command that fails part-way prints nothing and
// tests read the exact bytes.
#ifndef KO_COMMAND_ENV_H_
#define KO_COMMAND_ENV_H_

#include <functional>
#include <string>
#include <string_view>

#include "src/error.h"
#include "src/output/palette.h"
#include "src/output/table.h"

namespace ko {

struct EditedText;  // src/editor/editor.h

struct CommandEnv {
  const Palette* out_palette = &plain_palette();  // for standard output
  const Palette* err_palette = &plain_palette();  // for standard error
  bool out_colour = false;                        // styled table cells
  size_t out_width = kOffTerminalTableWidth;      // widest table line
  std::function<std::string()> now;               // now_timestamp
  std::function<std::string()> fresh_id;          // a new ULID's text
  std::function<bool()> editor_allowed;
  std::function<AppResult<EditedText>(std::string_view)> edit;  // edit_in_editor

  std::string out;  // standard output
  std::string err;  // standard error
};

// Writes `env.err` to standard error, then `env.out` to standard output,
// and empties both.
void flush_output(CommandEnv& env);

}  // namespace ko

#endif  // KO_COMMAND_ENV_H_
