/*
 * Flattens decoded values and changes into strings, so that two decodes can be compared with plain
 * string equality. A value is walked with an explicit stack of pointers into the caller's value,
 * which must stay unchanged until the walk returns. The change overload writes a header line per
 * change and an indented line per op, and hands stored values to the value overload.
 */
#include "fuzz/canonical.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "kelp/internal/container/list/list_op.h"
#include "kelp/internal/op/op.h"

namespace kelp::fuzz {

namespace {

// The byte length goes first, so text holding quotes, commas or brackets can't pass for structure:
// ab becomes 2"ab.
void put_text(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += '"';
  out += s;
}

}  // namespace

std::string canonical(const KelpValue& value) {
  struct Item {
    const KelpValue* value = nullptr;  // null: emit `closer`
    const std::string* key = nullptr;
    char closer = 0;
  };
  std::string out;
  std::vector<Item> stack{{&value, nullptr, 0}};
  while (!stack.empty()) {
    // Copied before the pop, since the pushes below may reallocate the stack.
    Item it = stack.back();
    stack.pop_back();
    if (!it.value) {
      out += it.closer;
      continue;
    }
    if (it.key) {
      put_text(out, *it.key);
      out += ':';
    }
    const KelpValue& v = *it.value;
    switch (v.kind()) {
      case KelpValue::Kind::Map: {
        out += '{';
        // Pushed before the children, so it pops after the last of them. The list ["a"] comes out
        // as [,s1"a,] because the comma below also follows an opening bracket.
        stack.push_back({nullptr, nullptr, '}'});
        std::vector<const KelpValueMap::value_type*> entries;
        for (const auto& e : v.as_map()) entries.push_back(&e);
        // Descending, because the stack reverses it: b is pushed before a, so a is written first.
        std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first > b->first; });
        for (auto* e : entries) stack.push_back({&e->second, &e->first, 0});
        break;
      }
      case KelpValue::Kind::List: {
        out += '[';
        stack.push_back({nullptr, nullptr, ']'});
        const auto& items = v.as_list();
        for (size_t i = items.size(); i-- > 0;) stack.push_back({&items[i], nullptr, 0});
        break;
      }
      case KelpValue::Kind::Double: out += "d" + std::to_string(std::bit_cast<uint64_t>(v.as_double())); break;
      case KelpValue::Kind::String:
        out += 's';
        put_text(out, v.as_string());
        break;
      default: out += v.debug_string(); break;
    }
    out += ',';
  }
  return out;
}

std::string canonical(std::span<const Change> changes, const SharedArena& arena) {
  std::string out;
  for (const Change& c : changes) {
    out += c.id.to_string() + " " + std::to_string(c.lamport) + " " + c.deps.debug_string() + " " +
           std::to_string(c.timestamp) + " " + (c.commit_msg ? *c.commit_msg : std::string("-")) + "\n";
    for (const Op& op : c.ops) {
      out += "  " + std::to_string(op.counter) + " " + op.container.to_string() + " ";
      if (const MapOpContent* m = op.content.as_map()) {
        put_text(out, m->key.as_str());
        // A value's text ends in a comma or closing bracket, so none can't be mistaken for one.
        out += m->value ? canonical(*m->value) : std::string("none");
        out += "\n";
        continue;
      }
      const StoredListOp* l = op.content.as_list();
      if (const auto* ins = l ? l->get<StoredListOp::Insert>() : nullptr) {
        out += "insert at " + std::to_string(ins->pos) + " ";
        // A placeholder slice adds only its position; the arena is not read for it.
        if (!ins->slice.is_placeholder()) {
          for (const KelpValue& v : arena.get_values(ins->slice.start, ins->slice.end)) out += canonical(v);
        }
      } else if (const auto* text = l ? l->get<StoredListOp::InsertText>() : nullptr) {
        out += "text at " + std::to_string(text->pos) + " ";
        put_text(out, text->slice.as_str());
      } else {
        out += op.debug_string();
      }
      out += "\n";
    }
  }
  return out;
}

}  // namespace kelp::fuzz
