/*
 * Writes and reads a cursor's binary form. The file-local readers take the fields in exactly the
 * order encode writes them, so a change to one side needs the same change on the other. The first
 * field that fails ends the read, and decode turns that compact error into a DecodeError.
 */
#include "kelp/common/cursor.h"

#include "kelp/common/compact.h"

namespace kelp {

namespace {

// Side runs from -1 to 1, so adding one gives an unsigned index: Left -1 becomes 0, Right 1
// becomes 2.
uint8_t side_index(Side s) { return static_cast<uint8_t>(static_cast<int8_t>(s) + 1); }

CompactResult<Side> read_side(CompactReader& r) {
  KELP_ASSIGN_OR_RETURN(uint32_t index, r.read_leb128_u32());
  // Checked before the narrowing cast: an index of 256 would otherwise shrink to 0 and read as
  // Left.
  if (index > 2) return CompactError::BadVariant;
  return static_cast<Side>(static_cast<int8_t>(index) - 1);
}

CompactResult<Cursor> read_cursor(CompactReader& r) {
  Cursor c;
  KELP_ASSIGN_OR_RETURN(bool has_id, r.read_bool());
  if (has_id) {
    // The id bytes exist only after a flag of 1; with 0 the container follows at once and c.id
    // stays empty.
    KELP_ASSIGN_OR_RETURN(ID id, ID::deserialize(r));
    c.id = id;
  }
  KELP_ASSIGN_OR_RETURN(c.container, ContainerID::deserialize(r));
  KELP_ASSIGN_OR_RETURN(c.side, read_side(r));
  KELP_ASSIGN_OR_RETURN(c.origin_pos, r.read_leb128_u64());
  return c;
}

}  // namespace

std::vector<uint8_t> Cursor::encode() const {
  std::vector<uint8_t> out;
  write_u8(out, id ? 1 : 0);
  if (id) id->serialize(out);
  container.serialize(out);
  write_uleb128(out, side_index(side));
  write_uleb128(out, origin_pos);
  return out;
}

Result<Cursor> Cursor::decode(std::span<const uint8_t> bytes) {
  CompactReader r(bytes);
  KELP_ASSIGN_OR_RETURN_MAP(Cursor c, read_cursor(r), [](CompactError e) { return compact_decode_error(e, "Cursor"); });
  return c;
}

bool Cursor::names_sequence() const {
  switch (container.container_type().kind) {
    case ContainerType::List:
    case ContainerType::MovableList:
    case ContainerType::Text: return true;
    default: return false;
  }
}

std::string Cursor::debug_string() const {
  return "Cursor { id: " + (id ? "Some(" + id->to_string() + ")" : std::string("None")) +
         ", container: " + container.debug_string() + ", side: " + side_name(side) +
         ", origin_pos: " + std::to_string(origin_pos) + " }";
}

}  // namespace kelp
