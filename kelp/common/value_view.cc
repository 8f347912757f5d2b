/*
 * Converts between owned values, their compact bytes and views that borrow from either. Scalars
 * are copied into the view, while text and binary share its one `bytes` field and only `kind`
 * tells them apart. Lists, maps and container ids are reached through pointers, into the source
 * value or into the caller's holder, so that source or holder must outlive the view.
 */
#include "kelp/common/value_view.h"

#include <utility>

namespace kelp {

namespace {

// Reinterprets the bytes in place; the length travels along, so zero bytes inside binary data
// survive.
std::string_view as_text(std::span<const uint8_t> b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

ValueView ValueView::of(const KelpValue& v) {
  ValueView out;
  out.kind = v.kind();
  switch (v.kind()) {
    case Kind::Null: break;
    case Kind::Bool: out.b = v.as_bool(); break;
    case Kind::Double: out.d = v.as_double(); break;
    case Kind::I64: out.i = v.as_i64(); break;
    case Kind::String: out.bytes = v.as_string(); break;
    case Kind::Binary: out.bytes = as_text(v.as_binary()); break;
    case Kind::List:
    case Kind::Map: out.value = &v; break;
    case Kind::Container: out.container = &v.as_container(); break;
  }
  return out;
}

KelpValue ValueView::to_value() const {
  switch (kind) {
    case Kind::Null: return KelpValue();
    case Kind::Bool: return KelpValue::from_bool(b);
    case Kind::Double: return KelpValue::from_double(d);
    case Kind::I64: return KelpValue::from_i64(i);
    case Kind::String: return KelpValue::from_text(bytes);
    case Kind::Binary:
      return KelpValue::from_bytes(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    case Kind::List:
    // Dereferencing copies the whole list or map, so the result no longer depends on what the view
    // pointed to.
    case Kind::Map: return *value;
    case Kind::Container: return KelpValue::from_container(*container);
  }
  return KelpValue();
}

// Each nested or container read overwrites the holder, so an earlier view pointing into it must be
// finished with first.
CompactResult<ValueView> read_value_view(CompactReader& r, ValueViewHolder& holder) {
  CompactReader at = r;  // lists and maps are read whole from their tag
  KELP_ASSIGN_OR_RETURN(uint32_t tag, r.read_leb128_u32());
  ValueView out;
  switch (tag) {
    case 0: return out;
    case 1: {
      KELP_ASSIGN_OR_RETURN(out.b, r.read_bool());
      out.kind = ValueView::Kind::Bool;
      return out;
    }
    case 2: {
      KELP_ASSIGN_OR_RETURN(out.d, r.read_f64_le());
      out.kind = ValueView::Kind::Double;
      return out;
    }
    case 3: {
      KELP_ASSIGN_OR_RETURN(out.i, r.read_zigzag64());
      out.kind = ValueView::Kind::I64;
      return out;
    }
    case 4: {
      KELP_ASSIGN_OR_RETURN(out.bytes, r.read_str());
      out.kind = ValueView::Kind::String;
      return out;
    }
    case 5:
    case 6: {
      KELP_ASSIGN_OR_RETURN(holder.nested, KelpValue::deserialize_compact(at));
      // `r` has passed only the tag, while `at` decoded from the tag to the value's end. With a
      // one-byte tag at offset 10 and a value ending at 30, `r` moves from 11 to 30.
      r = at;
      out.kind = holder.nested.kind();
      out.value = &holder.nested;
      return out;
    }
    case 7: {
      KELP_ASSIGN_OR_RETURN(holder.id, ContainerID::deserialize(r));
      out.kind = ValueView::Kind::Container;
      out.container = &holder.id;
      return out;
    }
    case 8: {
      KELP_ASSIGN_OR_RETURN(std::span<const uint8_t> b, r.read_len_bytes());
      out.kind = ValueView::Kind::Binary;
      out.bytes = as_text(b);
      return out;
    }
    default: return CompactError::BadVariant;
  }
}

}  // namespace kelp
