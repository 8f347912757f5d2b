// Styled table cells. The task tables ask stdout_colour_enabled() once per
// table and pass the answer to every cell they make; a cell made with the
// flag off is exactly the unstyled cell, so the table renders no escape
// sequence for it.
#ifndef KO_CMD_CELLS_H_
#define KO_CMD_CELLS_H_

#include <string>
#include <string_view>

#include "src/output/table.h"

namespace ko {

// A cell holding `text`, coloured `colour` only when `colour_on`.
TableCell text_cell(std::string_view text, CellColour colour, bool colour_on);
TableCell text_cell(std::string&& text, CellColour colour, bool colour_on);
inline TableCell text_cell(const char* text, CellColour colour, bool colour_on) {
  return text_cell(std::string_view(text), colour, colour_on);
}

// A cell showing `text` (which must outlive the table, as static texts
// and a record's fields do), coloured `colour` only when `colour_on`.
TableCell view_cell(std::string_view text, CellColour colour, bool colour_on);

// A cell holding `text`, bold only when `colour_on`.
TableCell bold_cell(std::string_view text, bool colour_on);

// A cell holding the task's short id ("ko-" and the id's last seven
// characters), bold only when `colour_on`.
TableCell short_id_cell(std::string_view task_id, bool colour_on);

}  // namespace ko

#endif  // KO_CMD_CELLS_H_
