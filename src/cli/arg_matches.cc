/*
 * Stores parsed arguments by id, each with its kind and its values as text, and converts them when
 * they are read. The typed readers go through find(), which checks the kind. Readers of a single
 * value take the last one given, and differ in how they report absence: an error, nullopt or an
 * empty list.
 */
#include "src/cli/arg_matches.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace ko {

void ArgMatches::set(const std::string& id, ArgKind kind, std::vector<std::string> values) {
  values_[id] = Value{kind, std::move(values)};
}

void ArgMatches::set_subcommand(std::string name, ArgMatches matches) {
  sub_name_ = std::move(name);
  sub_ = std::make_shared<ArgMatches>(std::move(matches));
}

const ArgMatches::Value* ArgMatches::find(std::string_view id, ArgKind kind) const {
  auto it = values_.find(id);
  if (it == values_.end()) return nullptr;
  // An id that was never set returns above, so a wrong kind aborts only when the argument is
  // stored.
  if (it->second.kind != kind) {
    std::fprintf(stderr, "argument '%.*s' read with a kind it was not declared with\n",
                 static_cast<int>(id.size()), id.data());
    std::abort();
  }
  return &it->second;
}

ParseError missing_argument(std::string_view id) {
  return ParseError{ParseErrorKind::kMissingRequiredArgument,
                    "the following required argument was not provided: " + std::string(id)};
}

ParseResult<std::string> ArgMatches::text(std::string_view id) const {
  const Value* v = find(id, ArgKind::kText);
  if (v == nullptr || v->values.empty()) return missing_argument(id);
  return v->values.back();
}

std::optional<std::string> ArgMatches::optional_text(std::string_view id) const {
  const Value* v = find(id, ArgKind::kText);
  if (v == nullptr || v->values.empty()) return std::nullopt;
  return v->values.back();
}

ParseResult<bool> ArgMatches::flag(std::string_view id) const {
  const Value* v = find(id, ArgKind::kFlag);
  if (v == nullptr || v->values.empty()) return missing_argument(id);
  // Only the exact text "true" counts as set.
  return v->values.back() == "true";
}

ParseResult<uint64_t> ArgMatches::count(std::string_view id) const {
  const Value* v = find(id, ArgKind::kCount);
  if (v == nullptr || v->values.empty()) return missing_argument(id);
  std::optional<uint64_t> n = parse_count(v->values.back());
  if (!n) return missing_argument(id);
  return *n;
}

std::vector<std::string> ArgMatches::list(std::string_view id) const {
  const Value* v = find(id, ArgKind::kList);
  if (v == nullptr) return {};
  return v->values;
}

std::optional<uint64_t> parse_count(std::string_view text) {
  // One plus sign is accepted, so "+5" is 5, while "+" and "++5" are refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap. After 1844674407370955161 a digit 5
    // gives exactly the maximum and passes; a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace ko
