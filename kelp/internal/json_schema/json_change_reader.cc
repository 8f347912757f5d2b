// Reading the change document's records from JSON text (json_schema.h): the
// document and each change as an object by key or an array by position,
// each field checked for its type and range as it is read.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelp/internal/json_schema/json_messages.h"
#include "kelp/internal/json_schema/json_op_reader.h"
#include "kelp/internal/json_schema/json_reader.h"
#include "kelp/internal/json_schema/json_schema.h"

namespace kelp {

using namespace json_msg;  // NOLINT: the message texts

namespace {

// A peer id in decimal text: an optional '+', digits, within 64 bits.
JsonResult<PeerID> peer_from_text(JsonReader& r, std::string_view s) {
  if (s.empty()) return r.error(std::string("cannot parse integer from empty string"));
  if (s[0] == '+') s.remove_prefix(1);
  // A lone "+" ends here, so it is reported as an invalid digit and not as an empty string.
  if (s.empty()) return r.error(std::string("invalid digit found in string"));
  PeerID v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return r.error(std::string("invalid digit found in string"));
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against the 64-bit limit without computing it, since the product itself
    // could wrap. With v = 1844674407370955161, d = 5 gives a bound equal to v and is accepted as
    // 18446744073709551615; d = 6 lowers the bound by one and is refused.
    if (v > (UINT64_MAX - d) / 10) return r.error(std::string("number too large to fit in target type"));
    v = v * 10 + d;
  }
  return v;
}

// The cause found by try_from_str is dropped: every malformed id gives the same message, raised
// through the reader. The peer part stays as written, be it a peer id or an index into the table.
JsonResult<ID> id_from_text(JsonReader& r) {
  KELP_ASSIGN_OR_RETURN(std::string_view s, r.read_string());
  Result<ID> id = ID::try_from_str(s);
  if (!id.ok()) return r.error(std::string("Invalid ID format"));
  return *id;
}

// An array field: `each()` reads one element at the reader.
template <typename Each>
JsonResult<void> read_seq(JsonReader& r, Each&& each) {
  std::optional<char> c = r.peek_whitespace();
  if (!c) return r.peek_error(kEofValue);
  if (*c != '[') return r.invalid_type_here("a sequence");
  // Matched by leave() on success only. An error returns without it, which is fine because every
  // caller passes the error up and the reader is then given up.
  KELP_TRY(r.enter());
  r.eat();
  JsonSeq seq(r);
  for (;;) {
    KELP_ASSIGN_OR_RETURN(bool more, seq.next());
    if (!more) break;
    KELP_TRY(each());
  }
  KELP_TRY(seq.end());
  r.leave();
  return {};
}

// A record read as an object by key or as an array by position.
// `read_field(i)` reads field i at the reader; fields from `optional_from`
// on may be missing from an object.
template <size_t N, typename ReadField>
JsonResult<void> read_record(JsonReader& r, const std::array<std::string_view, N>& names, std::string_view what,
                             size_t optional_from, ReadField&& read_field) {
  std::optional<char> c = r.peek_whitespace();
  if (!c) return r.peek_error(kEofValue);
  if (*c != '{' && *c != '[') return r.invalid_type_here(what);
  KELP_TRY(r.enter());
  r.eat();
  // `c` is a copy of the opening character, so it still tells the two forms apart after eat() has
  // consumed it.
  if (*c == '[') {
    JsonSeq seq(r);
    // By position there are no optional fields: `optional_from` is not consulted and all N
    // elements must be there. A change written as an array of 5 elements fails with i = 5, even
    // though an object may leave out "msg"; the array has to hold null in its place.
    for (size_t i = 0; i < N; ++i) {
      KELP_ASSIGN_OR_RETURN(bool more, seq.next());
      if (!more) {
        KELP_TRY(seq.end());
        return r.error(invalid_length(i, std::string(what) + " with " + std::to_string(N) + " elements"));
      }
      KELP_TRY(read_field(i));
    }
    KELP_TRY(seq.end());
    r.leave();
    return {};
  }
  std::array<bool, N> seen{};
  JsonMap members(r);
  for (;;) {
    KELP_ASSIGN_OR_RETURN(std::optional<std::string_view> key, members.next_key());
    if (!key) break;
    size_t i = 0;
    while (i < N && names[i] != *key) ++i;
    // Only known names are tracked, so a repeated "id" is an error while an unknown key may occur
    // many times, its value skipped each time.
    if (i < N && seen[i]) return r.error(duplicate_field(names[i]));
    KELP_TRY(members.colon());
    if (i == N) {
      KELP_TRY(r.skip_value());
      continue;
    }
    seen[i] = true;
    KELP_TRY(read_field(i));
  }
  KELP_TRY(members.end());
  // Runs in the order of `names`, so of several missing fields the first in that order is
  // reported, whatever the order in the text.
  for (size_t i = 0; i < N && i < optional_from; ++i) {
    if (!seen[i]) return r.error(missing_field(names[i]));
  }
  r.leave();
  return {};
}

JsonResult<JsonChange> read_change(JsonReader& r) {
  static constexpr std::array<std::string_view, 6> kNames{"id", "timestamp", "deps", "lamport", "msg", "ops"};
  JsonChange c;
  // "msg" alone may be missing from an object: the fields after it are
  // checked by hand below.
  bool has_ops = false;
  KELP_TRY(read_record(r, kNames, "struct JsonChange", 4, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: {
        KELP_ASSIGN_OR_RETURN(c.id, id_from_text(r));
        return {};
      }
      case 1: {
        KELP_ASSIGN_OR_RETURN(c.timestamp, r.read_signed("i64", INT64_MIN, INT64_MAX));
        return {};
      }
      case 2:
        return read_seq(r, [&]() -> JsonResult<void> {
          KELP_ASSIGN_OR_RETURN(ID dep, id_from_text(r));
          c.deps.push_back(dep);
          return {};
        });
      case 3: {
        KELP_ASSIGN_OR_RETURN(uint64_t lamport, r.read_unsigned("u32", UINT32_MAX));
        c.lamport = static_cast<Lamport>(lamport);
        return {};
      }
      case 4: {
        // Null leaves `msg` unset, the same as a missing key; an empty string gives a message that
        // is set but empty.
        KELP_ASSIGN_OR_RETURN(bool null, r.read_null());
        if (null) return {};
        KELP_ASSIGN_OR_RETURN(std::string_view msg, r.read_string());
        c.msg = std::string(msg);
        return {};
      }
      default:
        // Presence is what counts: "ops": [] sets the flag too and gives a change without ops.
        has_ops = true;
        return read_seq(r, [&]() -> JsonResult<void> {
          KELP_ASSIGN_OR_RETURN(JsonOp op, read_json_op(r));
          c.ops.push_back(std::move(op));
          return {};
        });
    }
  }));
  if (!has_ops) return r.error(missing_field("ops"));
  return c;
}

// All four keys are required of an object, "peers" included, though its value may be null. Keys
// come in any order, so "changes" may be read before "peers"; ids are therefore kept as written
// and the table is applied only when the changes are built.
JsonResult<JsonSchema> read_schema(JsonReader& r) {
  static constexpr std::array<std::string_view, 4> kNames{"schema_version", "start_version", "peers", "changes"};
  JsonSchema s;
  KELP_TRY(read_record(r, kNames, "struct JsonSchema", 4, [&](size_t i) -> JsonResult<void> {
    switch (i) {
      case 0: {
        KELP_ASSIGN_OR_RETURN(uint64_t v, r.read_unsigned("u8", 255));
        s.schema_version = static_cast<uint8_t>(v);
        return {};
      }
      case 1: {
        // Read by hand because the keys are peer ids, not names from a fixed list as read_record
        // needs.
        std::optional<char> c = r.peek_whitespace();
        if (!c) return r.peek_error(kEofValue);
        if (*c != '{') return r.invalid_type_here("a Frontiers");
        KELP_TRY(r.enter());
        r.eat();
        JsonMap members(r);
        for (;;) {
          KELP_ASSIGN_OR_RETURN(std::optional<std::string_view> key, members.next_key());
          if (!key) break;
          KELP_ASSIGN_OR_RETURN(PeerID peer, peer_from_text(r, *key));
          KELP_TRY(members.colon());
          KELP_ASSIGN_OR_RETURN(int64_t counter, r.read_signed("i32", INT32_MIN, INT32_MAX));
          s.start_version.push(ID{peer, static_cast<Counter>(counter)});
        }
        KELP_TRY(members.end());
        r.leave();
        return {};
      }
      case 2: {
        // Null and [] differ. Null leaves the table unset, and peers in ids are then taken as real
        // peer ids; [] makes a table of length 0, in which no index is valid. With ["7","9"], a
        // peer written as 1 stands for 9.
        KELP_ASSIGN_OR_RETURN(bool null, r.read_null());
        if (null) return {};
        s.peers.emplace();
        return read_seq(r, [&]() -> JsonResult<void> {
          KELP_ASSIGN_OR_RETURN(std::string_view text, r.read_string());
          KELP_ASSIGN_OR_RETURN(PeerID peer, peer_from_text(r, text));
          s.peers->push_back(peer);
          return {};
        });
      }
      default:
        return read_seq(r, [&]() -> JsonResult<void> {
          KELP_ASSIGN_OR_RETURN(JsonChange c, read_change(r));
          s.changes.push_back(std::move(c));
          return {};
        });
    }
  }));
  return s;
}

}  // namespace

Result<JsonSchema> JsonSchema::from_json_text(std::string_view text) {
  JsonReader r(text);
  JsonResult<JsonSchema> s = read_schema(r);
  if (!s.ok()) return r.to_kelp_error(s.error());
  // A complete document is not enough: the text must also end after it, or the schema already read
  // is discarded.
  JsonResult<void> end = r.expect_end();
  if (!end.ok()) return r.to_kelp_error(end.error());
  return std::move(s).value();
}

}  // namespace kelp
