/*
 * Blanks the payload of ops that fall in per-peer counter ranges, in place and without changing
 * how many atoms an op has. The entry point first checks the peer indexes against the table, then
 * finds each change's range and clips it to each op as atom offsets [s, e). A dispatcher on the
 * content kind applies those offsets to values or characters. An op of unknown kind is only noted
 * during the walk and becomes an error at the end.
 */
#include "kelp/internal/json_schema/json_redact.h"

#include <algorithm>
#include <string>

#include "kelp/common/debug.h"
#include "kelp/internal/container/list/list_op.h"

namespace kelp {

// Looks only at the id and the last op, which relies on ops being in counter order without gaps.
// With id counter 10 and a last op of 3 atoms at counter 14 the result is 4 + 3 = 7. Widening
// before the subtraction keeps it from overflowing Counter.
uint64_t JsonChange::atom_len() const {
  if (ops.empty()) return 0;
  const JsonOp& last = ops.back();
  return static_cast<uint64_t>(int64_t{last.counter} - int64_t{id.counter}) + last.content.atom_len();
}

namespace {

// "\xEF\xBF\xBD": U+FFFD in UTF-8.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void null_unless_container(KelpValue& v) {
  if (!v.is_container()) v = KelpValue();
}

void redact_values(std::vector<KelpValue>& values, uint64_t s, uint64_t e) {
  // The loop below indexes unchecked, so e is tested first.
  if (e > values.size()) fatal("redaction reaches past an insert's values");
  for (uint64_t i = s; i < e; ++i) null_unless_container(values[i]);
}

// s and e count characters, not bytes. Each replaced character stays one character though its byte
// length may change: "abc" over [1, 2) grows from 3 bytes to 5.
std::string redact_text(const std::string& text, uint64_t s, uint64_t e) {
  std::string out;
  out.reserve(text.size());
  uint64_t index = 0;
  for (size_t at = 0; at < text.size(); ++index) {
    size_t next = at + utf8_char_offset(std::string_view(text).substr(at), 1);
    if (index >= s && index < e) {
      out += kReplacement;
    } else {
      out.append(text, at, next - at);
    }
    at = next;
  }
  return out;
}

// One-atom contents are only ever redacted whole.
void expect_whole(uint64_t s, uint64_t e) {
  // A one-atom op that overlaps the range clips to exactly [0, 1), so other offsets mean its atom
  // length is not 1.
  if (s != 0 || e != 1) fatal("a one-atom op redacted over [" + std::to_string(s) + ", " + std::to_string(e) + ")");
}

// Redacts atoms [s, e) of the content; false for a future op (left as it is).
bool redact_content(JsonOpContent& content, uint64_t s, uint64_t e) {
  if (auto* l = std::get_if<JsonListOp>(&content.v)) {
    if (auto* ins = std::get_if<JsonListOp::Insert>(&l->v)) redact_values(ins->value, s, e);
    return true;
  }
  if (auto* m = std::get_if<JsonMovableListOp>(&content.v)) {
    if (auto* ins = std::get_if<JsonListOp::Insert>(&m->v)) {
      redact_values(ins->value, s, e);
    } else if (auto* set = std::get_if<JsonMovableListOp::Set>(&m->v)) {
      expect_whole(s, e);
      null_unless_container(set->value);
    }
    return true;
  }
  if (auto* m = std::get_if<JsonMapOp>(&content.v)) {
    if (auto* ins = std::get_if<JsonMapOp::Insert>(&m->v)) {
      expect_whole(s, e);
      null_unless_container(ins->value);
    }
    return true;
  }
  if (auto* t = std::get_if<JsonTextOp>(&content.v)) {
    if (auto* ins = std::get_if<JsonTextOp::Insert>(&t->v)) {
      ins->text = redact_text(ins->text, s, e);
    } else if (auto* mark = std::get_if<JsonTextOp::Mark>(&t->v)) {
      expect_whole(s, e);
      // Unlike list and map values, a style value is dropped even when it is a container
      // reference.
      mark->style_value = KelpValue();
    }
    return true;
  }
  // Kinds with nothing to blank, such as tree ops, count as handled.
  return !std::holds_alternative<FutureOpWrapper>(content.v);
}

}  // namespace

Result<void> redact_json_schema(JsonSchema& schema, PeerCounterRanges ranges) {
  const std::vector<PeerID>* table = schema.peers ? &*schema.peers : nullptr;
  // A separate pass ahead of any edit, so a bad index leaves the document untouched; the table
  // lookup further down has no check of its own.
  if (table) {
    for (const JsonChange& c : schema.changes) {
      if (c.id.peer >= table->size()) {
        return KelpError::DecodeError("peer index " + std::to_string(c.id.peer) + " is out of range of the " +
                                      std::to_string(table->size()) + " peers of the document's table");
      }
    }
  }
  bool future_met = false;
  for (JsonChange& c : schema.changes) {
    if (c.ops.empty()) continue;
    // The ranges are keyed by real peer ids, while a change in a document with a table holds an
    // index.
    PeerID peer = table ? (*table)[c.id.peer] : c.id.peer;
    auto it = ranges.find(peer);
    if (it == ranges.end()) continue;
    const int64_t start = it->second.start, end = it->second.end;
    const int64_t span_start = c.id.counter;
    const int64_t span_end = span_start + static_cast<int64_t>(c.atom_len());
    if (!(start < span_end && span_start < end)) continue;
    for (JsonOp& op : c.ops) {
      const int64_t counter = op.counter;
      // Later ops start at higher counters, so none of them can reach the range.
      if (counter >= end) break;
      const int64_t n = static_cast<int64_t>(op.content.atom_len());
      if (start >= counter + n) continue;
      // Range [5, 9) over a 4-atom op at counter 3 gives s = 2 and e = 6 clamped to 4, so atoms 2
      // and 3 are redacted.
      uint64_t s = static_cast<uint64_t>(std::clamp<int64_t>(start - counter, 0, n));
      uint64_t e = static_cast<uint64_t>(std::clamp<int64_t>(end - counter, 0, n));
      if (!redact_content(op.content, s, e)) future_met = true;
    }
  }
  if (future_met) return KelpError::NotImplemented("redacting the ops of containers of unknown kinds");
  return {};
}

}  // namespace kelp
