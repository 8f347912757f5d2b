/*
 * Implements the nested value type: its destruction, lookups, equality, hashing, debug text, JSON
 * form and compact binary form. Values may nest deeply, so nearly all walks here keep an explicit
 * work list instead of recursing; the compact reader does recurse, under a depth limit. The work
 * lists are stacks, so children are pushed last to first wherever the output order matters. Both
 * JSON readers feed the same ValueBuilder, and compact_variant and read_value must agree on the
 * codes of the binary form.
 */
#include "kelp/common/value.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "kelp/common/compact.h"
#include "kelp/common/error.h"

namespace kelp {

using json = nlohmann::json;

// Reaches the private fields of KelpValue so that drain can give up references by hand. Leaving
// that to the value's destructor would lead back into destroy and drain, one set of stack frames
// per nesting level.
struct ValueAccess {
  // The list or map block of `x` with its reference, or nullptr.
  static SharedPayload<std::vector<KelpValue>>::Box* take_list(KelpValue& x) {
    return x.kind_ == KelpValue::Kind::List ? x.u_.list.take_box() : nullptr;
  }
  static SharedPayload<KelpValueMap>::Box* take_map(KelpValue& x) {
    return x.kind_ == KelpValue::Kind::Map ? x.u_.map.take_box() : nullptr;
  }
};

void KelpValue::wrong_kind() const { fatal("KelpValue: wrong kind for " + debug_string()); }

namespace {

// Tells which children need a work list: the other kinds hold no further values, so destroying or
// comparing them in place cannot go deeper.
bool is_nested(const KelpValue& v) { return v.is_list() || v.is_map(); }

// Destroys values whose lists and maps may nest arbitrarily deep: a
// payload whose last reference goes has its nested children moved onto the
// work list before its block is freed, so nothing recurses.
void drain(std::vector<KelpValue>& pending) {
  while (!pending.empty()) {
    KelpValue v = std::move(pending.back());
    pending.pop_back();
    if (auto* box = ValueAccess::take_list(v)) {
      // fetch_sub returns the count before the drop, so 1 means this was the last reference. The
      // acquire and release ordering makes what other threads did with the block visible before it
      // is deleted. A block still shared is left as it is.
      if (box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        for (KelpValue& c : box->data) {
          // Moving out of the block is allowed because nobody else refers to it any more. Scalar
          // children stay and go with the block.
          if (is_nested(c)) pending.push_back(std::move(c));
        }
        delete box;
      }
    } else if (auto* box = ValueAccess::take_map(v)) {
      if (box->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        // Only the mapped values are moved out; the keys stay in place and are freed with the map.
        for (auto& [k, c] : box->data) {
          if (is_nested(c)) pending.push_back(std::move(c));
        }
        delete box;
      }
    }
  }
}

}  // namespace

template <>
void SharedPayload<std::vector<KelpValue>>::destroy(Box* b) {
  std::vector<KelpValue> pending;
  // Nested children leave the block before it is deleted, so its destructor meets only scalars and
  // moved-from values. drain then releases the children one by one.
  for (KelpValue& c : b->data) {
    if (is_nested(c)) pending.push_back(std::move(c));
  }
  delete b;
  drain(pending);
}

template <>
void SharedPayload<KelpValueMap>::destroy(Box* b) {
  std::vector<KelpValue> pending;
  for (auto& [k, c] : b->data) {
    if (is_nested(c)) pending.push_back(std::move(c));
  }
  delete b;
  drain(pending);
}

KelpListValue::KelpListValue(std::vector<KelpValue> v) : SharedPayload(std::move(v)) {}
KelpMapValue::KelpMapValue(KelpValueMap m) : SharedPayload(std::move(m)) {}

KelpMapValue KelpMapValue::from_entries(std::vector<std::pair<std::string, KelpValue>> entries) {
  KelpValueMap m;
  m.reserve(entries.size());
  // For a key given twice the later entry wins: ("a", 1), ("a", 2) gives a map with "a" = 2.
  for (auto& [k, v] : entries) m.insert_or_assign(std::move(k), std::move(v));
  return KelpMapValue(std::move(m));
}

KelpValue KelpMapValue::from_iter(KelpValueMap&& m) { return KelpValue(KelpMapValue(std::move(m))); }

// ---- Conversions and lookups ----

Result<double, std::string> KelpValue::into_f64() const {
  // Kinds are not converted into each other: the I64 5 is an error here, not 5.0.
  if (!is_double()) return std::string("not a double");
  return as_double();
}

Result<int32_t, std::string> KelpValue::into_i32() const {
  if (!is_i64()) return std::string("not a i32");
  // Keeps the low 32 bits and reports no range error: 4294967297, which is 2^32 + 1, gives 1.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(as_i64())));
}

Result<bool, std::string> KelpValue::into_bool() const {
  if (!is_bool()) return std::string("not a bool");
  return as_bool();
}

Result<KelpStringValue, std::string> KelpValue::into_string_value() const {
  if (!is_string()) return std::string("not a string");
  return string_value();
}

Result<KelpBinaryValue, std::string> KelpValue::into_binary_value() const {
  if (!is_binary()) return std::string("not a binary");
  return binary_value();
}

Result<KelpListValue, std::string> KelpValue::into_list_value() const {
  if (!is_list()) return std::string("not a list");
  return list_value();
}

Result<KelpMapValue, std::string> KelpValue::into_map_value() const {
  if (!is_map()) return std::string("not a map");
  return map_value();
}

// A missing key and a value that is not a map both give nullptr. The pointer leads into the map's
// own storage, so it must not outlive that map or a change to it.
const KelpValue* KelpValue::get_by_key(std::string_view key) const {
  if (!is_map()) return nullptr;
  const KelpValueMap& m = as_map();
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

const KelpValue& KelpValue::get_by_key_or_null(std::string_view key) const {
  // Allocated once and never freed, so the returned reference stays valid even while static
  // objects are destroyed at exit.
  static const KelpValue* null_value = new KelpValue();
  const KelpValue* v = get_by_key(key);
  return v ? *v : *null_value;
}

bool KelpValue::has_valid_text() const {
  // A scalar needs no work list.
  if (is_string()) return is_valid_utf8(as_string());
  if (!is_list() && !is_map()) return true;
  // The list holds pointers into this value, which nothing changes during the walk. The order of
  // visits does not matter, since a single bad string settles the answer.
  std::vector<const KelpValue*> work{this};
  while (!work.empty()) {
    const KelpValue* v = work.back();
    work.pop_back();
    if (v->is_string()) {
      if (!is_valid_utf8(v->as_string())) return false;
    } else if (v->is_list()) {
      for (const KelpValue& c : v->as_list()) work.push_back(&c);
    } else if (v->is_map()) {
      for (const auto& [k, c] : v->as_map()) {
        // Map keys are text too; they are checked at once, and only the mapped values join the
        // work list.
        if (!is_valid_utf8(k)) return false;
        work.push_back(&c);
      }
    }
  }
  return true;
}

size_t KelpValue::depth() const {
  size_t max_depth = 0;
  std::vector<std::pair<const KelpValue*, size_t>> work{{this, 0}};
  while (!work.empty()) {
    auto [v, d] = work.back();
    work.pop_back();
    if (!is_nested(*v)) continue;
    // `d` counts the lists and maps around `v`, so a nested `v` adds one level. A scalar has depth
    // 0, an empty list 1, and [[1], 2] has 2.
    max_depth = std::max(max_depth, d + 1);
    v->visit_children([&](const KelpValue& c) {
      if (is_nested(c)) work.emplace_back(&c, d + 1);
    });
  }
  return max_depth;
}

// ---- Equality ----

namespace {

using Pairs = std::vector<std::pair<const KelpValue*, const KelpValue*>>;

// Compares one level; nested pairs go to `work` instead of recursing.
bool eq_level(const KelpValue& a, const KelpValue& b, Pairs& work) {
  // The kind is part of the value: the I64 1 and the Double 1.0 are unequal.
  if (a.kind() != b.kind()) return false;
  auto child = [&](const KelpValue& x, const KelpValue& y) {
    // A deferred pair returns true, meaning only that no difference is known yet, so a true result
    // of eq_level is final only once `work` has been emptied. Children of different kinds are not
    // deferred and fail at the kind test.
    if (is_nested(x) && x.kind() == y.kind()) {
      work.emplace_back(&x, &y);
      return true;
    }
    return eq_level(x, y, work);  // never recurses further: not nested
  };
  switch (a.kind()) {
    case KelpValue::Kind::Null: return true;
    case KelpValue::Kind::Bool: return a.as_bool() == b.as_bool();
    // Plain floating-point comparison: 0.0 equals -0.0, and NaN differs from itself.
    case KelpValue::Kind::Double: return a.as_double() == b.as_double();
    case KelpValue::Kind::I64: return a.as_i64() == b.as_i64();
    case KelpValue::Kind::Binary: return a.binary_value().same(b.binary_value()) || a.as_binary() == b.as_binary();
    case KelpValue::Kind::String: return a.string_value().same(b.string_value()) || a.as_string() == b.as_string();
    case KelpValue::Kind::Container: return a.as_container() == b.as_container();
    case KelpValue::Kind::List: {
      // Two values sharing one payload are equal without a walk. For this reason a list holding
      // NaN equals a value that shares its payload, but not a list built separately with the same
      // contents.
      if (a.list_value().same(b.list_value())) return true;
      const auto& x = a.as_list();
      const auto& y = b.as_list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!child(x[i], y[i])) return false;
      }
      return true;
    }
    case KelpValue::Kind::Map: {
      if (a.map_value().same(b.map_value())) return true;
      const auto& x = a.as_map();
      const auto& y = b.as_map();
      // Keys are unique, so with equal sizes it is enough to look up each key of `x` in `y`.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        auto it = y.find(k);
        if (it == y.end() || !child(v, it->second)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool operator==(const KelpValue& a, const KelpValue& b) {
  Pairs work;
  const KelpValue* x = &a;
  const KelpValue* y = &b;
  for (;;) {
    if (!eq_level(*x, *y, work)) return false;
    if (work.empty()) return true;
    // The two pointers are copied out before the pop, and they lead into `a` and `b`, not into
    // `work`, so growth of the list cannot invalidate them.
    std::tie(x, y) = work.back();
    work.pop_back();
  }
}

// ---- Hashing ----

namespace {

// Sorts pointers, not entries, so no key or value is copied; the map must stay unchanged while the
// result is in use.
std::vector<const KelpValueMap::value_type*> sorted_entries(const KelpValueMap& m) {
  std::vector<const KelpValueMap::value_type*> es;
  es.reserve(m.size());
  for (const auto& e : m) es.push_back(&e);
  std::sort(es.begin(), es.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return es;
}

}  // namespace

void KelpValue::hash(Hasher& h) const {
  // A task is either a key to feed (`key` set) or a value to feed (`v` set), never both.
  struct Task {
    const KelpValue* v;
    const std::string* key;
  };
  std::vector<Task> work{{this, nullptr}};
  while (!work.empty()) {
    Task t = work.back();
    work.pop_back();
    if (t.key) {
      h.write_str(*t.key);
      continue;
    }
    const KelpValue& v = *t.v;
    // The kind goes in first, so that Null, an empty string and an empty list do not feed the same
    // input.
    h.write_usize(static_cast<size_t>(v.kind()));
    switch (v.kind()) {
      case Kind::Null: break;
      case Kind::Bool: h.write_u8(v.as_bool() ? 1 : 0); break;
      case Kind::Double: {
        double d = v.as_double();
        if (d == 0.0) d = 0.0;  // -0.0 equals 0.0, so it must hash alike
        h.write_u64(std::bit_cast<uint64_t>(d));
        break;
      }
      case Kind::I64: h.write_i64(v.as_i64()); break;
      case Kind::Binary:
        // The length comes before the bytes, and likewise the element count before a list's or
        // map's children; otherwise differently grouped contents could feed the same sequence.
        h.write_usize(v.as_binary().size());
        h.write_bytes(v.as_binary().data(), v.as_binary().size());
        break;
      case Kind::String: h.write_str(v.as_string()); break;
      case Kind::List: {
        const auto& l = v.as_list();
        h.write_usize(l.size());
        // Pushed last to first, so that the elements pop in list order.
        for (size_t i = l.size(); i-- > 0;) work.push_back({&l[i], nullptr});
        break;
      }
      case Kind::Map: {
        // Key order, not iteration order: equal maps then feed alike.
        h.write_usize(v.as_map().size());
        auto es = sorted_entries(v.as_map());
        for (size_t i = es.size(); i-- > 0;) {
          // The value is pushed before its key, so the key pops first and is fed right before its
          // value.
          work.push_back({&es[i]->second, nullptr});
          work.push_back({nullptr, &es[i]->first});
        }
        break;
      }
      case Kind::Container: v.as_container().hash(h); break;
    }
  }
}

// ---- Diagnostic form ----

std::string KelpValue::debug_string() const {
  // With `v` null the task is literal text to write; otherwise `lit` is unused.
  struct Task {
    const KelpValue* v;
    std::string lit;
  };
  std::string out;
  std::vector<Task> work;
  work.push_back({this, {}});
  while (!work.empty()) {
    Task t = std::move(work.back());
    work.pop_back();
    if (!t.v) {
      out += t.lit;
      continue;
    }
    const KelpValue& v = *t.v;
    switch (v.kind()) {
      case Kind::Null: out += "Null"; break;
      case Kind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; break;
      case Kind::Double:
        out += "Double(";
        append_debug_f64(out, v.as_double());
        out += ")";
        break;
      case Kind::I64: out += "I64(" + std::to_string(v.as_i64()) + ")"; break;
      case Kind::Binary: {
        out += "Binary(KelpBinaryValue([";
        const auto& b = v.as_binary();
        for (size_t i = 0; i < b.size(); ++i) {
          if (i) out += ", ";
          out += std::to_string(b[i]);
        }
        out += "]))";
        break;
      }
      case Kind::String:
        out += "String(KelpStringValue(";
        append_debug_quoted(out, v.as_string());
        out += "))";
        break;
      case Kind::List: {
        out += "List(KelpListValue([";
        // The closing text is pushed first and therefore pops after all children. For [1, 2] the
        // stack holds "]))", 2, ", ", 1, and popping it writes 1, the comma, 2 and the closing
        // text.
        work.push_back({nullptr, "]))"});
        const auto& l = v.as_list();
        for (size_t i = l.size(); i-- > 0;) {
          work.push_back({&l[i], {}});
          if (i) work.push_back({nullptr, ", "});
        }
        break;
      }
      case Kind::Map: {
        out += "Map(KelpMapValue({";
        work.push_back({nullptr, "}))"});
        // Entries print in the map's own iteration order, not sorted as for hashing. The pointers
        // are gathered first because the loop below walks by index from the end.
        std::vector<const KelpValueMap::value_type*> es;
        for (const auto& e : v.as_map()) es.push_back(&e);
        for (size_t i = es.size(); i-- > 0;) {
          work.push_back({&es[i]->second, {}});
          work.push_back({nullptr, debug_quoted(es[i]->first) + ": "});
          if (i) work.push_back({nullptr, ", "});
        }
        break;
      }
      case Kind::Container: out += "Container(" + v.as_container().debug_string() + ")"; break;
    }
  }
  return out;
}

// ---- JSON ----

json KelpValue::to_json_value() const {
  json root;
  // Each task pairs a value with the place in the result it must fill, so those places must not
  // move while tasks are pending.
  std::vector<std::pair<const KelpValue*, json*>> work{{this, &root}};
  while (!work.empty()) {
    auto [v, dst] = work.back();
    work.pop_back();
    switch (v->kind()) {
      case Kind::Null: *dst = nullptr; break;
      case Kind::Bool: *dst = v->as_bool(); break;
      case Kind::Double:
        // JSON has no NaN or infinity, so both become null.
        if (std::isfinite(v->as_double())) {
          *dst = v->as_double();
        } else {
          *dst = nullptr;
        }
        break;
      case Kind::I64: *dst = v->as_i64(); break;
      case Kind::Binary: {
        *dst = json::array();
        auto& arr = dst->get_ref<json::array_t&>();
        arr.reserve(v->as_binary().size());
        // JSON has no byte strings: the bytes 1, 2 become [1, 2], which reads back as a list of
        // I64 and not as a binary.
        for (uint8_t b : v->as_binary()) arr.emplace_back(b);
        break;
      }
      case Kind::String: *dst = v->as_string(); break;
      case Kind::List: {
        *dst = json::array();
        auto& arr = dst->get_ref<json::array_t&>();
        const auto& l = v->as_list();
        // Sized in full before any address is taken: growing the array later would move its
        // elements and leave `dst` pointers dangling.
        arr.resize(l.size());
        for (size_t i = 0; i < l.size(); ++i) work.emplace_back(&l[i], &arr[i]);
        break;
      }
      case Kind::Map: {
        *dst = json::object();
        auto& obj = dst->get_ref<json::object_t&>();  // a std::map: keys in byte order
        // Adding keys to a std::map does not move its existing members, so addresses taken in
        // earlier rounds stay valid.
        for (const auto& [k, c] : v->as_map()) work.emplace_back(&c, &obj[k]);
        break;
      }
      case Kind::Container: *dst = v->as_container().to_marked_string(); break;
    }
  }
  return root;
}

namespace {

// Builds nested values from begin/scalar/key/end events without recursion.
class ValueBuilder {
 public:
  // Places a finished value, which may also be a list or map handed over by end(): into the
  // innermost open frame, or as the result when none is open.
  void scalar(KelpValue v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    if (f.map) {
      // In a map each value must follow a key() call, since the pending key is moved out here. A
      // repeated key keeps the later value: {"a": 1, "a": 2} gives 2.
      f.map->insert_or_assign(std::move(f.key), std::move(v));
    } else {
      f.list.push_back(std::move(v));
    }
  }
  void begin(bool is_map, size_t reserve) {
    stack_.emplace_back();
    Frame& f = stack_.back();
    if (is_map) {
      f.map = std::make_unique<KelpValueMap>();
      f.map->reserve(reserve);
    } else {
      f.list.reserve(reserve);
    }
  }
  void key(std::string k) { stack_.back().key = std::move(k); }
  void end() {
    // The frame leaves the stack before scalar() runs, so the finished value lands in its parent
    // and not in itself. Every begin() needs exactly one end().
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    scalar(f.map ? KelpValue::from_map(std::move(*f.map)) : KelpValue::from_list(std::move(f.list)));
  }
  size_t depth() const { return stack_.size(); }
  KelpValue take() { return std::move(result_); }

 private:
  // One open list or map. `map` also tells the two apart: null means that the elements gather in
  // `list`.
  struct Frame {
    std::vector<KelpValue> list;
    std::unique_ptr<KelpValueMap> map;  // set for a map frame
    std::string key;                    // the pending key of a map frame
  };
  std::vector<Frame> stack_;
  KelpValue result_;
};

// Receives the parser's events and passes them to the builder. A handler that returns false stops
// the parse, with the reason kept in error_.
class JsonTextReader : public nlohmann::json_sax<json> {
 public:
  bool null() override { return put(KelpValue()); }
  bool boolean(bool v) override { return put(KelpValue::from_bool(v)); }
  bool number_integer(number_integer_t v) override { return put(KelpValue::from_i64(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    // Above the largest I64 the nearest double, as json_value_to_kelp_value
    // reads it: taken bit for bit it would turn negative.
    if (v > static_cast<uint64_t>(INT64_MAX)) return put(KelpValue::from_double(static_cast<double>(v)));
    // 9223372036854775807 stays an I64, while 9223372036854775808 has already been taken as a
    // Double above.
    return put(KelpValue::from_i64(static_cast<int64_t>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return put(KelpValue::from_double(v)); }
  bool string(string_t& s) override {
    // A string that starts with the marker stands for a container id. If the rest is not a valid
    // id the whole parse fails; the string is not kept as plain text.
    if (std::string_view(s).starts_with(ContainerID::kMarker)) {
      auto id = ContainerID::try_from_str(std::string_view(s).substr(ContainerID::kMarker.size()));
      if (!id) return fail("Invalid container id");
      return put(KelpValue::from_container(std::move(*id)));
    }
    return put(KelpValue::from_string(std::move(s)));
  }
  // The parser calls this for binary formats, not for JSON text, but the interface requires it.
  bool binary(binary_t& b) override { return put(KelpValue::from_binary(std::vector<uint8_t>(b.begin(), b.end()))); }
  bool start_object(std::size_t n) override { return open(true, n); }
  bool key(string_t& k) override {
    b_.key(std::move(k));
    return true;
  }
  bool end_object() override {
    b_.end();
    return true;
  }
  bool start_array(std::size_t n) override { return open(false, n); }
  bool end_array() override {
    b_.end();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

  const std::string& error() const { return error_; }
  KelpValue take() { return b_.take(); }

 private:
  bool put(KelpValue v) {
    b_.scalar(std::move(v));
    return true;
  }
  bool open(bool is_map, std::size_t n) {
    // Checked before the frame opens, so at most kMaxDecodeDepth lists and maps are ever open at
    // once; one more fails even if it is empty.
    if (b_.depth() >= kMaxDecodeDepth) return fail("value nested too deep");
    // The parser passes the largest size_t when it does not know the element count, as with JSON
    // text; nothing is reserved then. A known count is capped, so it cannot demand a large
    // allocation by itself.
    b_.begin(is_map, n == static_cast<std::size_t>(-1) ? 0 : std::min<std::size_t>(n, kReserveValues));
    return true;
  }
  bool fail(std::string msg) {
    // The first message is kept, as later ones could only be consequences of it.
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }

  ValueBuilder b_;
  std::string error_;
};

}  // namespace

Result<KelpValue> KelpValue::from_json_text(std::string_view text) {
  JsonTextReader reader;
  // The last argument makes the parse strict: anything but white space after the value is an
  // error.
  bool ok = json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
  if (!ok) return KelpError::DecodeError(reader.error().empty() ? "invalid JSON" : reader.error());
  return reader.take();
}

KelpValue json_value_to_kelp_value(const json& j) {
  ValueBuilder b;
  // An open array or object of the source with the child to visit next; each frame here matches
  // one open frame in the builder.
  struct Frame {
    const json* node;
    json::const_iterator it;
  };
  std::vector<Frame> work;
  // Hands a scalar straight to the builder, but only opens an array or object; the loop below then
  // visits the children.
  auto emit = [&](const json& n) {
    switch (n.type()) {
      case json::value_t::null:
      case json::value_t::discarded: b.scalar(KelpValue()); break;
      case json::value_t::boolean: b.scalar(KelpValue::from_bool(n.get<bool>())); break;
      case json::value_t::number_integer: b.scalar(KelpValue::from_i64(n.get<int64_t>())); break;
      case json::value_t::number_unsigned: {
        uint64_t u = n.get<uint64_t>();
        b.scalar(u <= static_cast<uint64_t>(INT64_MAX) ? KelpValue::from_i64(static_cast<int64_t>(u))
                                                       : KelpValue::from_double(static_cast<double>(u)));
        break;
      }
      case json::value_t::number_float: b.scalar(KelpValue::from_double(n.get<double>())); break;
      case json::value_t::string: b.scalar(KelpValue::from_text(n.get_ref<const std::string&>())); break;
      case json::value_t::binary: {
        const auto& bin = n.get_binary();
        b.scalar(KelpValue::from_binary(std::vector<uint8_t>(bin.begin(), bin.end())));
        break;
      }
      case json::value_t::array:
      case json::value_t::object:
        b.begin(n.is_object(), n.size());
        work.push_back({&n, n.begin()});
        break;
    }
  };
  emit(j);
  while (!work.empty()) {
    Frame& f = work.back();
    // No children are left, or there were none: closing both frames together keeps the builder in
    // step, and an empty array ends in the round after it was opened.
    if (f.it == f.node->end()) {
      work.pop_back();
      b.end();
      continue;
    }
    if (f.node->is_object()) b.key(f.it.key());
    const json& child = *f.it;
    // Advanced before emit, whose push may move the frames. `child` refers to the source document,
    // not to the frame, so it stays valid.
    ++f.it;
    emit(child);  // may push, invalidating `f`
  }
  return b.take();
}

// ---- Compact form ----

namespace {

// These codes are part of the binary form and are spelled out so that they do not depend on the
// order of Kind. A change here must be matched by the cases of read_value.
uint8_t compact_variant(KelpValue::Kind k) {
  switch (k) {
    case KelpValue::Kind::Null: return 0;
    case KelpValue::Kind::Bool: return 1;
    case KelpValue::Kind::Double: return 2;
    case KelpValue::Kind::I64: return 3;
    case KelpValue::Kind::String: return 4;
    case KelpValue::Kind::List: return 5;
    case KelpValue::Kind::Map: return 6;
    case KelpValue::Kind::Container: return 7;
    case KelpValue::Kind::Binary: return 8;
  }
  return 0;
}

// Writes a value as its code, then its payload; lists and maps write their count and then their
// children in turn. [true, null] comes out as 5, 2, 1, 1, 0: list, two elements, Bool, true, Null.
template <typename Buf>
void serialize_into(const KelpValue& root, Buf& out) {
  struct Task {
    const KelpValue* v;
    const std::string* key;
  };
  std::vector<Task> work;
  const KelpValue* v = &root;
  for (;;) {
    write_u8(out, compact_variant(v->kind()));
    switch (v->kind()) {
      case KelpValue::Kind::Null: break;
      case KelpValue::Kind::Bool: write_u8(out, v->as_bool() ? 1 : 0); break;
      case KelpValue::Kind::Double: write_f64_le(out, v->as_double()); break;
      case KelpValue::Kind::I64: write_zigzag(out, v->as_i64()); break;
      case KelpValue::Kind::String: write_str(out, v->as_string()); break;
      case KelpValue::Kind::Binary: write_len_bytes(out, v->as_binary().data(), v->as_binary().size()); break;
      case KelpValue::Kind::Container: v->as_container().serialize(out); break;
      case KelpValue::Kind::List: {
        const auto& l = v->as_list();
        write_uleb128(out, l.size());
        for (size_t i = l.size(); i-- > 0;) work.push_back({&l[i], nullptr});
        break;
      }
      case KelpValue::Kind::Map: {
        write_uleb128(out, v->as_map().size());
        // Marks where this map's tasks begin, so that the reversal below leaves the tasks of
        // enclosing values alone.
        size_t base = work.size();
        for (const auto& [k, c] : v->as_map()) {
          work.push_back({nullptr, &k});
          work.push_back({&c, nullptr});
        }
        // Pushed as key, value, key, ...; reversed so the first key pops first.
        std::reverse(work.begin() + static_cast<std::ptrdiff_t>(base), work.end());
        break;
      }
    }
    // Next value, writing any keys that precede it.
    for (;;) {
      // Nothing pending means that the root and everything below it has been written; this is the
      // only way out of the outer loop.
      if (work.empty()) return;
      Task t = work.back();
      work.pop_back();
      if (t.key) {
        // A key is written as a bare string without a kind code, since a map's keys can be nothing
        // else.
        write_str(out, *t.key);
        continue;
      }
      v = t.v;
      break;
    }
  }
}

// `depth` counts the lists and maps around the value being read. The limit below bounds the
// recursion, so hostile nesting gives TooDeep and not a stack overflow.
CompactResult<KelpValue> read_value(CompactReader& r, size_t depth) {
  // The writer emits one plain byte, yet a LEB128 read matches it: the codes 0 to 8 are below 128
  // and take the same single byte in both forms.
  KELP_ASSIGN_OR_RETURN(uint32_t tag, r.read_leb128_u32());
  switch (tag) {
    case 0: return KelpValue();
    case 1: {
      KELP_ASSIGN_OR_RETURN(bool b, r.read_bool());
      return KelpValue::from_bool(b);
    }
    case 2: {
      KELP_ASSIGN_OR_RETURN(double d, r.read_f64_le());
      return KelpValue::from_double(d);
    }
    case 3: {
      KELP_ASSIGN_OR_RETURN(int64_t i, r.read_zigzag64());
      return KelpValue::from_i64(i);
    }
    case 4: {
      KELP_ASSIGN_OR_RETURN(std::string_view s, r.read_str());
      return KelpValue::from_text(s);
    }
    case 5: {
      KELP_ASSIGN_OR_RETURN(uint64_t n, r.read_leb128_u64());
      if (depth >= kMaxDecodeDepth) return CompactError::TooDeep;
      std::vector<KelpValue> items;
      // `n` comes from the input, so the reservation is capped by a hint from the reader and by
      // kReserveValues. A count larger than the data fails in the loop, when an element cannot be
      // read.
      items.reserve(std::min(r.reserve_hint(n, sizeof(KelpValue)), kReserveValues));
      for (uint64_t i = 0; i < n; ++i) {
        KELP_ASSIGN_OR_RETURN(auto&& c, read_value(r, depth + 1));
        items.push_back(std::move(c));
      }
      return KelpValue::from_list(std::move(items));
    }
    case 6: {
      KELP_ASSIGN_OR_RETURN(uint64_t n, r.read_leb128_u64());
      if (depth >= kMaxDecodeDepth) return CompactError::TooDeep;
      KelpValueMap m;
      m.reserve(std::min(r.reserve_hint(n, 1), kReserveMapEntries));
      for (uint64_t i = 0; i < n; ++i) {
        KELP_ASSIGN_OR_RETURN(std::string_view k, r.read_str());
        KELP_ASSIGN_OR_RETURN(auto&& c, read_value(r, depth + 1));
        // A repeated key keeps the later value, as in the JSON readers.
        m.insert_or_assign(std::string(k), std::move(c));
      }
      return KelpValue::from_map(std::move(m));
    }
    case 7: {
      KELP_ASSIGN_OR_RETURN(auto&& id, ContainerID::deserialize(r));
      return KelpValue::from_container(std::move(id));
    }
    case 8: {
      KELP_ASSIGN_OR_RETURN(std::span<const uint8_t> b, r.read_len_bytes());
      return KelpValue::from_bytes(b);
    }
    default: return CompactError::BadVariant;
  }
}

}  // namespace

void KelpValue::serialize(std::vector<uint8_t>& out) const { serialize_into(*this, out); }
void KelpValue::serialize(std::string& out) const { serialize_into(*this, out); }

// Reads one value and leaves the reader just behind it, so a caller can go on with what follows.
CompactResult<KelpValue> KelpValue::deserialize_compact(CompactReader& r) { return read_value(r, 0); }

CompactResult<KelpValue> KelpValue::deserialize_compact(std::span<const uint8_t> bytes) {
  CompactReader r(bytes);
  return read_value(r, 0);
}

// ---- Container operations that need values ----

KelpValue ContainerType::empty_value() const {
  switch (kind) {
    case Text: return KelpValue::from_text("");
    case Map: return KelpValue::from_map({});
    case List:
    case MovableList:
    // A tree's value is a list, so its empty form is an empty list and not an empty map.
    case Tree: return KelpValue::from_list({});
    // An unknown container type has no empty value to give and ends in the fatal stop.
    case Unknown: break;
  }
  fatal("internal error: entered unreachable code");
}

Result<ContainerID, std::string> ContainerID::try_from_value(const KelpValue& v) {
  if (!v.is_container()) return std::string("not a container");
  return v.as_container();
}

}  // namespace kelp
