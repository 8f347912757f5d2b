/*
 * Makes table cells that own their text, or with view_cell merely refer to it, and sets colour or
 * bold only when the flag is on.
 */
#include "src/cmd/cells.h"

#include <utility>

#include "src/db/task.h"

namespace ko {

TableCell text_cell(std::string_view text, CellColour colour, bool colour_on) {
  // The copy is a temporary string, so this call picks the rvalue overload below rather than
  // recursing.
  return text_cell(std::string(text), colour, colour_on);
}

TableCell text_cell(std::string&& text, CellColour colour, bool colour_on) {
  TableCell cell;
  cell.text = std::move(text);
  if (colour_on) cell.colour = colour;
  return cell;
}

TableCell view_cell(std::string_view text, CellColour colour, bool colour_on) {
  TableCell cell = TableCell::of_view(text);
  if (colour_on) cell.colour = colour;
  return cell;
}

TableCell bold_cell(std::string_view text, bool colour_on) {
  TableCell cell;
  cell.text = std::string(text);
  if (colour_on) cell.bold = true;
  return cell;
}

TableCell short_id_cell(std::string_view task_id, bool colour_on) {
  TableCell cell;
  fmt_short_id(cell.text, task_id);
  if (colour_on) cell.bold = true;
  return cell;
}

}  // namespace ko
