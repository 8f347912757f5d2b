/*
 * Converts container types and ids between memory and three outer forms: text such as
 * cid:root-a:Map, a byte form whose first byte holds both root flag and type, and a record form
 * read through CompactReader. It also gives ids their order and hash. A root is known by name and
 * type, a normal id by peer, counter and type, and is_root_ decides which fields are used. The
 * byte and record forms number the types through separate conversions, which must not be swapped.
 */
#include "kelp/common/container_id.h"

#include "kelp/common/debug.h"
#include "kelp/common/error.h"
#include "kelp/common/hash.h"

namespace kelp {

uint8_t ContainerType::to_code() const {
  switch (kind) {
    case Map: return 0;
    case List: return 1;
    case Text: return 2;
    case Tree: return 3;
    case MovableList: return 4;
    case Unknown: return unknown_code;
  }
  return unknown_code;
}

ContainerType ContainerType::from_code(uint8_t b) {
  // The top bit is the root flag of append_bytes, not part of the code: 0x82 and 0x02 both mean
  // Text.
  b &= 0x7f;
  switch (b) {
    case 0: return Map;
    case 1: return List;
    case 2: return Text;
    case 3: return Tree;
    case 4: return MovableList;
    default: return unknown(b);
  }
}

// The index is the Kind value itself, so reordering Kind changes this form, while the switch in
// to_code would keep its numbers.
uint8_t ContainerType::to_compact_index() const { return kind == Unknown ? unknown_code : static_cast<uint8_t>(kind); }

ContainerType ContainerType::from_compact_index(uint8_t b) {
  if (b < 5) return static_cast<Kind>(b);
  return unknown(b);
}

std::string ContainerType::to_string() const {
  switch (kind) {
    case Text: return "Text";
    case Map: return "Map";
    case List: return "List";
    case MovableList: return "MovableList";
    case Tree: return "Tree";
    case Unknown: return "Unknown(" + std::to_string(unknown_code) + ")";
  }
  return {};
}

// Takes either spelling of a known name, or a number in brackets after any text, which is how the
// Unknown(9) of to_string comes back. Failures give a DecodeError quoting the input.
Result<ContainerType> ContainerType::try_from_str(std::string_view text) {
  if (text == "Map" || text == "map") return ContainerType(Map);
  if (text == "List" || text == "list") return ContainerType(List);
  if (text == "Text" || text == "text") return ContainerType(Text);
  if (text == "Tree" || text == "tree") return ContainerType(Tree);
  if (text == "MovableList" || text == "movableList") return ContainerType(MovableList);
  std::string unknown_msg =
      "Unknown container type \"" + std::string(text) + "\". The valid options are Map|List|Text|Tree|MovableList.";
  if (!text.empty() && text.back() == ')') {
    size_t open = text.find('(');
    if (open == std::string_view::npos) {
      return KelpError::DecodeError("Invalid container type string \"" + std::string(text) + "\"");
    }
    // The last character is ')', so open lies before it and the length cannot go below zero:
    // Unknown(9) has open 7 and size 10, leaving one digit.
    std::string_view num = text.substr(open + 1, text.size() - open - 2);
    if (!num.empty() && num[0] == '+') num.remove_prefix(1);
    if (num.empty()) return KelpError::DecodeError(unknown_msg);
    unsigned v = 0;
    for (char c : num) {
      if (c < '0' || c > '9') return KelpError::DecodeError(unknown_msg);
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Checked at each digit, so a long run of digits cannot overflow v.
      if (v > 255) return KelpError::DecodeError(unknown_msg);
    }
    if (v > 255) return KelpError::DecodeError(unknown_msg);
    // Codes 0 to 4 become the known types, so Unknown(2) reads as Text.
    if (v <= 4) return from_code(static_cast<uint8_t>(v));
    return unknown(static_cast<uint8_t>(v));
  }
  return KelpError::DecodeError(unknown_msg);
}

std::strong_ordering operator<=>(const ContainerID& a, const ContainerID& b) {
  // Every root sorts before every normal id; then only the fields that kind of id uses are
  // compared, with the type as the last tie-break.
  if (a.is_root_ != b.is_root_) return a.is_root_ ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.is_root_) {
    if (auto c = a.name_ <=> b.name_; c != 0) return c;
    return a.type_ <=> b.type_;
  }
  if (auto c = a.peer_ <=> b.peer_; c != 0) return c;
  if (auto c = a.counter_ <=> b.counter_; c != 0) return c;
  return a.type_ <=> b.type_;
}

std::string ContainerID::to_string() const {
  if (is_root_) return "cid:root-" + std::string(name_.as_str()) + ":" + type_.to_string();
  return "cid:" + id().to_string() + ":" + type_.to_string();
}

std::optional<ContainerID> ContainerID::try_from_str(std::string_view text) {
  if (text.size() <= 3 || text.substr(0, 4) != "cid:") return std::nullopt;
  std::string_view rest = text.substr(4);
  if (rest.size() >= 5 && rest.substr(0, 5) == "root-") {
    std::string_view body = rest.substr(5);
    // Searching from the end lets a root name contain colons: root-a:b:Map has the name a:b. A
    // colon at 0 would mean an empty name, which is refused.
    size_t colon = body.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto type = ContainerType::try_from_str(body.substr(colon + 1));
    if (!type) return std::nullopt;
    return new_root(body.substr(0, colon), *type);
  }
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto id = ID::try_from_str(rest.substr(0, colon));
  if (!id) return std::nullopt;
  auto type = ContainerType::try_from_str(rest.substr(colon + 1));
  if (!type) return std::nullopt;
  return new_normal(*id, *type);
}

std::string ContainerID::to_marked_string() const { return std::string(kMarker) + to_string(); }

std::optional<ContainerID> ContainerID::from_marked_string(std::string_view text) {
  // Without the exact kMarker prefix the text is no id here, even if try_from_str would accept it.
  if (text.size() < kMarker.size() || text.substr(0, kMarker.size()) != kMarker) return std::nullopt;
  return try_from_str(text.substr(kMarker.size()));
}

std::string ContainerID::debug_string() const {
  if (is_root_) return "Root(" + debug_quoted(name_.as_str()) + " " + type_.to_string() + ")";
  return "Normal(" + type_.to_string() + " " + id().to_string() + ")";
}

std::vector<uint8_t> ContainerID::to_bytes() const {
  std::vector<uint8_t> out;
  out.reserve(13);
  append_bytes(out);
  return out;
}

void ContainerID::append_bytes(std::vector<uint8_t>& out) const {
  uint8_t code = type_.to_code() & 0x7f;
  if (is_root_) {
    std::string_view name = name_.as_str();
    // Eleven covers the first byte and the longest LEB128 length, ten bytes.
    out.reserve(out.size() + 11 + name.size());
    // A Map root named ab becomes 80 02 61 62.
    out.push_back(0x80 | code);
    write_str(out, name);
  } else {
    out.push_back(code);
    write_u64_le(out, peer_);
    write_u32_le(out, static_cast<uint32_t>(counter_));
  }
}

Result<ContainerID> ContainerID::from_bytes(std::span<const uint8_t> bytes) {
  CompactReader r(bytes);
  auto first = r.read_u8();
  if (!first) return KelpError::DecodeError("Invalid container id bytes: empty input");
  ContainerType type = ContainerType::from_code(*first);
  if (*first & 0x80) {
    auto name = r.read_str();
    if (!name) return compact_decode_error(name.error(), "Invalid container id bytes");
    return new_root(*name, type);
  }
  auto peer = r.read_u64_le();
  // A failed peer read passes its error on as the counter's, so one check below covers both and
  // *peer is read only on success.
  auto counter = peer ? r.read_u32_le() : CompactResult<uint32_t>(peer.error());
  if (!counter) return compact_decode_error(counter.error(), "Invalid container id bytes");
  return new_normal(ID{*peer, static_cast<Counter>(*counter)}, type);
}

// Differs from from_bytes: a variant number leads, the type byte comes last, the peer is LEB128
// and the counter zigzag.
CompactResult<ContainerID> ContainerID::deserialize(CompactReader& r) {
  KELP_ASSIGN_OR_RETURN(uint32_t variant, r.read_leb128_u32());
  if (variant == 0) {
    KELP_ASSIGN_OR_RETURN(std::string_view name, r.read_str());
    InternalString interned(name);
    KELP_ASSIGN_OR_RETURN(uint8_t t, r.read_u8());
    return new_root(std::move(interned), ContainerType::from_compact_index(t));
  }
  if (variant == 1) {
    KELP_ASSIGN_OR_RETURN(uint64_t peer, r.read_leb128_u64());
    KELP_ASSIGN_OR_RETURN(int32_t counter, r.read_zigzag32());
    KELP_ASSIGN_OR_RETURN(uint8_t t, r.read_u8());
    return new_normal(ID{peer, counter}, ContainerType::from_compact_index(t));
  }
  return CompactError::BadVariant;
}

size_t ContainerID::hash() const {
  Hasher h;
  hash(h);
  return h.finish();
}

void ContainerID::hash(Hasher& h) const {
  if (is_root_) {
    // The leading 0 or 1 keeps roots and normal ids apart in the hash input.
    h.write_usize(0);
    h.write_str(name_.as_str());
  } else {
    h.write_usize(1);
    h.write_u64(peer_);
    h.write_i32(counter_);
  }
  h.write_usize(type_.kind);
  // Unknown types differ by their code, so it is hashed too; for the others the kind is enough.
  if (type_.kind == ContainerType::Unknown) h.write_u8(type_.unknown_code);
}

}  // namespace kelp
