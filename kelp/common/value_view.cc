#include "kelp/common/value_view.h"

#include <utility>

namespace kelp {

namespace {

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
    case Kind::Map: return *value;
    case Kind::Container: return KelpValue::from_container(*container);
  }
  return KelpValue();
}

CompactResult<ValueView> read_value_view(CompactReader& r, ValueViewHolder& holder) {
  CompactReader at = r;  // lists and maps are read whole from their tag
  auto tag = r.read_leb128_u32();
  if (!tag) return tag.error();
  ValueView out;
  switch (*tag) {
    case 0: return out;
    case 1: {
      auto b = r.read_bool();
      if (!b) return b.error();
      out.kind = ValueView::Kind::Bool;
      out.b = *b;
      return out;
    }
    case 2: {
      auto d = r.read_f64_le();
      if (!d) return d.error();
      out.kind = ValueView::Kind::Double;
      out.d = *d;
      return out;
    }
    case 3: {
      auto i = r.read_zigzag64();
      if (!i) return i.error();
      out.kind = ValueView::Kind::I64;
      out.i = *i;
      return out;
    }
    case 4: {
      auto s = r.read_str();
      if (!s) return s.error();
      out.kind = ValueView::Kind::String;
      out.bytes = *s;
      return out;
    }
    case 5:
    case 6: {
      auto v = KelpValue::deserialize_compact(at);
      if (!v) return v.error();
      r = at;
      holder.nested = std::move(*v);
      out.kind = holder.nested.kind();
      out.value = &holder.nested;
      return out;
    }
    case 7: {
      auto id = ContainerID::deserialize(r);
      if (!id) return id.error();
      holder.id = std::move(*id);
      out.kind = ValueView::Kind::Container;
      out.container = &holder.id;
      return out;
    }
    case 8: {
      auto b = r.read_len_bytes();
      if (!b) return b.error();
      out.kind = ValueView::Kind::Binary;
      out.bytes = as_text(*b);
      return out;
    }
    default: return CompactError::BadVariant;
  }
}

}  // namespace kelp
