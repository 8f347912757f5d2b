/*
 * Decodes one op in a single forward pass, with the container id read first because it decides how
 * the content that follows is understood. read_json_op checks the opening brace and pairs enter
 * with leave around decode_json_op, which starts past that brace and eats the closing one.
 */
#include "kelp/internal/json_schema/json_op_reader.h"

#include <utility>

#include "kelp/internal/json_schema/json_messages.h"

namespace kelp {

JsonResult<JsonOp> read_json_op(JsonReader& r) {
  std::optional<char> c = r.peek_whitespace();
  if (!c) return r.peek_error(json_msg::kEofValue);
  if (*c != '{') return r.invalid_type_here("struct Op");
  KELP_TRY(r.enter());
  r.eat();
  KELP_ASSIGN_OR_RETURN(JsonOp op, decode_json_op(r));
  r.leave();
  return op;
}

JsonResult<JsonOp> decode_json_op(JsonReader& r) {
  JsonMap members(r);
  size_t read = 0;
  // Each entry: a key, whatever its text, then the colon.
  auto next_entry = [&]() -> JsonResult<void> {
    KELP_ASSIGN_OR_RETURN(std::optional<std::string_view> key, members.next_key());
    if (!key) return r.error(json_msg::invalid_length(read, "struct Op with 3 elements"));
    ++read;
    return members.colon();
  };
  KELP_TRY(next_entry());
  KELP_ASSIGN_OR_RETURN(std::string_view cid_text, r.read_string());
  // cid_text may view the reader's scratch buffer, which the next key can overwrite, so the suffix
  // test and the id parse both come before next_entry.
  const bool future = !cid_text.empty() && cid_text.back() == ')';
  std::optional<ContainerID> container = ContainerID::try_from_str(cid_text);
  if (!container) return r.error("invalid container id");
  KELP_TRY(next_entry());
  KELP_ASSIGN_OR_RETURN(JsonTree held, r.read_tree());
  TreeResult<JsonOpContent> content = read_json_op_content(container->container_type(), future, std::move(held));
  // The content's message has no position; it gets the reader's, by now past the whole content
  // value.
  if (!content.ok()) return r.error(std::move(content).error().message);
  KELP_TRY(next_entry());
  KELP_ASSIGN_OR_RETURN(int64_t counter, r.read_signed("i32", INT32_MIN, INT32_MAX));
  KELP_TRY(members.end());
  return JsonOp{std::move(*container), std::move(content).value(), static_cast<Counter>(counter)};
}

}  // namespace kelp
