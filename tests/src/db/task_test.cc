/*
 * Checks how a task's parts become text and come back: the status, priority and effort words, the
 * ids, the JSON forms and the timestamps. The parsers and the id functions run over tables of
 * cases, where a false flag or a null result marks text that must be refused, and the error text
 * is compared too. The JSON tests each build their own task with sample_task and vary copies of
 * it. A task holds full 26-character ids; serialize and to_json shorten them, while
 * task_to_export_record keeps them whole.
 */
#include "src/db/task.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "src/db/timestamp.h"
#include "src/db/ulid.h"

namespace ko {
namespace {

// Matching is byte for byte: a capital, a space at either end, a hyphen in place of the underscore
// or an empty text is refused. The words low, medium and high belong to both priority and effort,
// so each row needs a separate flag for each parser.
TEST(ValueSetTest, ParseExactTextsOnly) {
  struct Case {
    const char* text;
    bool status, priority, effort;  // accepted by each parser
  };
  const Case cases[] = {
      {"open", true, false, false},         {"in_progress", true, false, false},
      {"closed", true, false, false},       {"low", false, true, true},
      {"medium", false, true, true},        {"high", false, true, true},
      {"Open", false, false, false},        {"OPEN", false, false, false},
      {" open", false, false, false},       {"open ", false, false, false},
      {"in-progress", false, false, false}, {"", false, false, false},
      {"High", false, false, false},
  };
  for (const auto& c : cases) {
    auto s = parse_status(c.text);
    auto p = parse_priority(c.text);
    auto e = parse_effort(c.text);
    // These are ASSERTs because the branches below read either the value or the error of each
    // result; a wrong outcome must end the test before the wrong one is read.
    ASSERT_EQ(s.ok(), c.status) << c.text;
    ASSERT_EQ(p.ok(), c.priority) << c.text;
    ASSERT_EQ(e.ok(), c.effort) << c.text;
    if (s.ok()) {
      EXPECT_EQ(as_str(*s), c.text);
    } else {
      EXPECT_EQ(s.error().message(), std::string("invalid status '") + c.text + "'");
    }
    if (p.ok()) {
      EXPECT_EQ(as_str(*p), c.text);
    } else {
      EXPECT_EQ(p.error().message(), std::string("invalid priority '") + c.text + "'");
    }
    if (e.ok()) {
      EXPECT_EQ(as_str(*e), c.text);
    } else {
      EXPECT_EQ(e.error().message(), std::string("invalid effort '") + c.text + "'");
    }
  }
  // The same words, different codes: high priority sorts first, high effort last.
  EXPECT_EQ(static_cast<int>(*parse_priority("high")), 0);
  EXPECT_EQ(static_cast<int>(*parse_effort("high")), 2);
  EXPECT_EQ(static_cast<int>(*parse_status("in_progress")), 1);
}

// The short form is "ko-" and the last seven characters, so a full id ending in 69G5FAV gives
// ko-69G5FAV. An id of seven characters or fewer is kept whole, and an empty one leaves the bare
// prefix.
TEST(TaskIdTest, ShortAndNormalizedIds) {
  EXPECT_EQ(short_id("01ARZ3NDEKTSV4RRFFQ69G5FAV"), "ko-69G5FAV");
  EXPECT_EQ(short_id("ABCDE"), "ko-ABCDE");
  EXPECT_EQ(short_id("ABCDEFG"), "ko-ABCDEFG");
  EXPECT_EQ(short_id(""), "ko-");
  // The string starts non-empty to show that fmt_short_id appends to it and keeps what was there.
  std::string out = "id=";
  fmt_short_id(out, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_EQ(out, "id=ko-69G5FAV");
  EXPECT_EQ(short_id_value("01ARZ3NDEKTSV4RRFFQ69G5FAV"), nlohmann::json("ko-69G5FAV"));

  struct Case {
    const char* text;
    const char* canonical;  // nullptr: fails
    const char* cause;
  };
  // Lower case is accepted and comes back in upper case. A short id such as "ko-" is not expanded:
  // it fails on length, while the text ending in U has the right length and fails on that letter.
  const Case cases[] = {
      {"01arz3ndektsv4rrffq69g5fav", "01ARZ3NDEKTSV4RRFFQ69G5FAV", nullptr},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", "01ARZ3NDEKTSV4RRFFQ69G5FAV", nullptr},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", nullptr, "invalid length"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", nullptr, "invalid character"},
      {"ko-", nullptr, "invalid length"},
  };
  for (const auto& c : cases) {
    auto r = normalize_task_id(c.text);
    if (c.canonical) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.canonical);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // The chain runs from the outer message, which quotes the input as given, to the parser's
      // cause. Comparing the whole vector also rules out an extra level between them.
      EXPECT_EQ(r.error().chain(), (std::vector<std::string>{
                                       std::string("invalid task id '") + c.text + "'", c.cause}));
    }
  }
  // A generated id must already be canonical, so normalizing it changes nothing.
  std::string id = new_id();
  EXPECT_EQ(*normalize_task_id(id), id);
}

// The quick path for canonical ids must answer exactly as parsing and
// printing does, error texts included.
TEST(TaskIdTest, NormalizeAgreesWithParseAndPrint) {
  struct Case {
    std::string text;
    const char* canonical;  // nullptr: refused
  };
  // The accepted rows cover both ends of the range and a single lower-case letter, which is enough
  // to need rewriting. The refused ones hold I, L, O and U in both cases, first digits above 7 (26
  // digits of 5 bits make 130, two more than an id has), bytes outside ASCII and wrong lengths.
  // The row with an embedded NUL passes its length of 26, since a plain literal would end at the
  // NUL, and is split after \xFF so that the following 5FA is not read as more hex digits.
  const Case cases[] = {
      {"01ARZ3NDEKTSV4RRFFQ69G5FAV", "01ARZ3NDEKTSV4RRFFQ69G5FAV"},
      {"00000000000000000000000000", "00000000000000000000000000"},
      {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      {"7zzzzzzzzzzzzzzzzzzzzzzzzz", "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      {"01ArZ3nDeKtSv4RrFfQ69g5FaV", "01ARZ3NDEKTSV4RRFFQ69G5FAV"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAv", "01ARZ3NDEKTSV4RRFFQ69G5FAV"},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAI", nullptr},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAL", nullptr},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAO", nullptr},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAU", nullptr},
      {"01arz3ndektsv4rrffq69g5fai", nullptr},
      {"01arz3ndektsv4rrffq69g5fal", nullptr},
      {"01arz3ndektsv4rrffq69g5fao", nullptr},
      {"01arz3ndektsv4rrffq69g5fau", nullptr},
      {"I1ARZ3NDEKTSV4RRFFQ69G5FAV", nullptr},
      {"81ARZ3NDEKTSV4RRFFQ69G5FAV", nullptr},
      {"91ARZ3NDEKTSV4RRFFQ69G5FAV", nullptr},
      {"Z1ARZ3NDEKTSV4RRFFQ69G5FAV", nullptr},
      {"z1arz3ndektsv4rrffq69g5fav", nullptr},
      {"01ARZ3NDEKTSV4RRFFQ69G5F\xC3\xA9", nullptr},  // 26 bytes, 25 characters
      {"01ARZ3NDEKTSV4RRFFQ69G5FA ", nullptr},
      {std::string("01ARZ3NDEKTSV4RRFFQ\0\x80\xFF"
                   "5FAV",
                   26),
       nullptr},
      {"01ARZ3NDEKTSV4RRFFQ69G5FA", nullptr},
      {"01ARZ3NDEKTSV4RRFFQ69G5FAVV", nullptr},
      {"01arz3ndektsv4rrffq69g5fa", nullptr},
      {"", nullptr},
      {"ko-69G5FAV", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_ulid(c.text);
    auto r = normalize_task_id(c.text);
    ASSERT_EQ(r.ok(), c.canonical != nullptr);
    ASSERT_EQ(parsed.ok(), r.ok());
    // Canonical is stricter than accepted: the text must equal its own normal form. Testing r.ok()
    // first also keeps a null canonical out of the string comparison.
    EXPECT_EQ(is_canonical_ulid(c.text), r.ok() && c.text == c.canonical);
    if (r.ok()) {
      EXPECT_EQ(*r, c.canonical);
      EXPECT_EQ(*r, parsed->to_string());
    } else {
      EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"invalid task id '" + c.text + "'",
                                                             parsed.error().message()}));
    }
  }
  // The loop compares the cause with whatever parse_ulid says, so both could change together
  // unnoticed. These three lines fix the wording itself, including that a first digit above 7
  // counts as an invalid character.
  EXPECT_EQ(normalize_task_id("01ARZ3NDEKTSV4RRFFQ69G5FA").error().chain().back(),
            "invalid length");
  EXPECT_EQ(normalize_task_id("01ARZ3NDEKTSV4RRFFQ69G5FAU").error().chain().back(),
            "invalid character");
  EXPECT_EQ(normalize_task_id("81ARZ3NDEKTSV4RRFFQ69G5FAV").error().chain().back(),
            "invalid character");
}

// The values are picked to exercise the writers: the title has quotes, a newline, a backslash and
// a two-byte UTF-8 letter, and the log message has a control byte. deleted_at is left unset, which
// the JSON forms show as null.
Task sample_task() {
  Task t;
  t.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  t.title = "Fix \"quotes\"\n\\ and caf\xC3\xA9";
  t.description = "";
  t.task_type = "bug";
  t.priority = Priority::High;
  t.status = TaskStatus::InProgress;
  t.effort = Effort::Low;
  t.parent = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
  t.created_at = "2024-01-02T03:04:05Z";
  t.updated_at = "2024-01-02T03:04:06Z";
  t.labels = {"a", "b"};
  t.blockers = {"01BX5ZZKBKACTAV9WEVGEMMVS0"};
  t.logs = {{"01BX5ZZKBKACTAV9WEVGEMMVS1", "2024-01-02T03:04:07Z", "did \x01 it"}};
  return t;
}

TEST(TaskJsonTest, SerializeKeepsDeclarationOrderAndShortIds) {
  Task t = sample_task();
  std::string out;
  t.serialize(out);
  EXPECT_EQ(out, R"({"id":"ko-69G5FAV","title":"Fix \"quotes\"\n\\ and caf)"
                 "\xC3\xA9"
                 R"(","description":"","type":"bug","priority":"high","status":"in_progress",)"
                 R"("effort":"low","parent":"ko-GEMMVRZ","created_at":"2024-01-02T03:04:05Z",)"
                 R"("updated_at":"2024-01-02T03:04:06Z","deleted_at":null,"labels":["a","b"],)"
                 R"("blockers":["ko-GEMMVS0"],"logs":[{"id":"ko-GEMMVS1",)"
                 R"("timestamp":"2024-01-02T03:04:07Z","message":"did \u0001 it"}]})");
  // What the writer wrote reads back as the generic value.
  EXPECT_EQ(nlohmann::json::parse(out), t.to_json());

  // The opposite case: optional fields without a value become null and empty lists become [],
  // while deleted_at now has a value.
  Task bare = t;
  bare.parent.reset();
  bare.labels.clear();
  bare.blockers.clear();
  bare.logs.clear();
  bare.deleted_at = "2024-02-01T00:00:00Z";
  std::string list;
  serialize_tasks({bare}, list);
  auto v = nlohmann::json::parse(list);
  ASSERT_TRUE(v.is_array());
  EXPECT_TRUE(v[0]["parent"].is_null());
  EXPECT_EQ(v[0]["deleted_at"], "2024-02-01T00:00:00Z");
  EXPECT_EQ(v[0]["labels"], nlohmann::json::array());
  std::string none;
  serialize_tasks({}, none);
  EXPECT_EQ(none, "[]");
}

TEST(TaskJsonTest, ListedFormIsTheGenericValueWithoutLogs) {
  // Byte for byte what the generic value, logs removed, prints as.
  auto generic = [](const Task& t) {
    // The generic value prints its keys sorted, so serialize_listed must write them in that order
    // too, unlike serialize.
    nlohmann::json v = t.to_json();
    v.erase("logs");
    // An indent of -1 gives compact output, false leaves non-ASCII text unescaped, and the replace
    // handler substitutes invalid UTF-8 where the default would throw.
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  Task full = sample_task();
  Task bare = full;
  bare.parent.reset();
  bare.labels.clear();
  // Two blockers, so that the separator between list items is checked as well.
  bare.blockers = {"01BX5ZZKBKACTAV9WEVGEMMVS0", "01BX5ZZKBKACTAV9WEVGEMMVS2"};
  bare.logs.clear();
  bare.deleted_at = "2024-02-01T00:00:00Z";
  Task odd = full;
  // The length of 17 counts the bytes past the embedded NUL, down to the four of the emoji;
  // without it the string would stop after "nul".
  odd.title = std::string("tab\tnul\0del\x7f \xF0\x9F\x98\x80", 17);
  odd.task_type = "";
  odd.labels = {"with \"quote\"", "\x1b[31m"};
  for (const Task& t : {full, bare, odd}) {
    std::string out;
    t.serialize_listed(out);
    EXPECT_EQ(out, generic(t));
  }
}

TEST(TaskJsonTest, GenericValueAndExportRecord) {
  Task t = sample_task();
  // Sorted keys in the generic form.
  EXPECT_EQ(t.to_json().dump().substr(0, 39), R"({"blockers":["ko-GEMMVS0"],"created_at")");
  EXPECT_EQ(t.logs[0].to_json().dump(),
            R"({"id":"ko-GEMMVS1","message":"did \u0001 it","timestamp":"2024-01-02T03:04:07Z"})");

  // The export record keeps full ids for the task, its parent, its blockers and its logs, since a
  // short id drops the first 19 characters and cannot be turned back.
  nlohmann::json rec = task_to_export_record(t);
  EXPECT_EQ(rec["id"], t.id);
  EXPECT_EQ(rec["parent"], *t.parent);
  EXPECT_EQ(rec["blockers"], nlohmann::json::array({"01BX5ZZKBKACTAV9WEVGEMMVS0"}));
  EXPECT_EQ(rec["logs"][0]["id"], "01BX5ZZKBKACTAV9WEVGEMMVS1");
  EXPECT_EQ(rec["type"], "bug");
  EXPECT_TRUE(rec["deleted_at"].is_null());
  std::vector<std::string> keys;
  for (auto& [k, v] : rec.items()) keys.push_back(k);
  // Comparing the whole key list catches a field that is added, lost or renamed, even one whose
  // value no line above looks at.
  EXPECT_EQ(keys, (std::vector<std::string>{"blockers", "created_at", "deleted_at", "description",
                                            "effort", "id", "labels", "logs", "parent", "priority",
                                            "status", "title", "type", "updated_at"}));
  t.parent.reset();
  EXPECT_TRUE(task_to_export_record(t)["parent"].is_null());
}

TEST(TimestampTest, Format) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  // The rows take the epoch itself, a leap day in a year divisible by 400, and a time above
  // 2147483647, which a signed 32-bit count of seconds could not hold.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1704164645, "2024-01-02T03:04:05Z"},
      {4102444799, "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.seconds), c.text);
  std::string now = now_timestamp();
  // The fixed form is 20 characters long; this must hold before the places 10 and 19 are read.
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], 'Z');
}

}  // namespace
}  // namespace ko
