#include "src/cmd/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "src/db/fs_error.h"
#include "src/db/ulid.h"
#include "src/db/utf8.h"

namespace ko {

namespace {

constexpr int kMaxDepth = 128;

// A strict reader of one JSON text held in memory. It refuses what the
// import must refuse (duplicate members, nulls where a text is due) and
// never recurses deeper than kMaxDepth.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  AppError error(std::string_view what) const {
    return AppError(std::string(what) + " at line 1 column " + std::to_string(pos_ + 1));
  }

  void ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  AppResult<void> enter(int depth) {
    if (depth > kMaxDepth) return error("recursion limit exceeded");
    return {};
  }

  // The string at the cursor (which is on its opening quote), unescaped.
  AppResult<std::string> string() {
    std::string out;
    ++pos_;
    for (;;) {
      if (at_end()) return error("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (at_end()) return error("EOF while parsing a string");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hi = hex4();
          if (!hi.ok()) return std::move(hi).error();
          uint32_t cp = *hi;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") return error("lone leading surrogate in hex escape");
            pos_ += 2;
            auto lo = hex4();
            if (!lo.ok()) return std::move(lo).error();
            if (*lo < 0xDC00 || *lo > 0xDFFF) return error("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return error("invalid escape");
      }
    }
  }

  // Skips one value of any kind, checking its syntax.
  AppResult<void> skip_value(int depth) {
    ws();
    char c = peek();
    if (c == '"') {
      auto s = string();
      if (!s.ok()) return std::move(s).error();
      return {};
    }
    if (c == '{' || c == '[') {
      KELP_TRY(enter(depth + 1));
      char close = c == '{' ? '}' : ']';
      ++pos_;
      ws();
      if (peek() == close) {
        ++pos_;
        return {};
      }
      for (;;) {
        if (c == '{') {
          ws();
          if (peek() != '"') return error(at_end() ? "EOF while parsing an object" : "key must be a string");
          auto k = string();
          if (!k.ok()) return std::move(k).error();
          KELP_TRY(colon());
        }
        KELP_TRY(skip_value(depth + 1));
        ws();
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        if (peek() == close) {
          ++pos_;
          return {};
        }
        if (at_end()) return error(c == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
        return error(c == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
      }
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    if (at_end()) return error("EOF while parsing a value");
    return error("expected value");
  }

  AppResult<void> colon() {
    ws();
    if (peek() != ':') return error(at_end() ? "EOF while parsing an object" : "expected `:`");
    ++pos_;
    return {};
  }

  // The error for a value at the cursor that is not of the `expected` kind.
  AppError type_error(std::string_view expected) {
    std::size_t start = pos_;
    char c = peek();
    std::string what;
    if (c == '"') {
      auto s = string();
      if (!s.ok()) return std::move(s).error();
      what = "string \"" + *s + "\"";
    } else if (c == '{') {
      what = "map";
    } else if (c == '[') {
      what = "sequence";
    } else {
      auto r = skip_value(0);
      if (!r.ok()) return std::move(r).error();
      std::string_view token = s_.substr(start, pos_ - start);
      if (c == 'n') {
        what = "null";
      } else if (c == 't' || c == 'f') {
        what = "boolean `" + std::string(token) + "`";
      } else {
        what = "number `" + std::string(token) + "`";
      }
    }
    pos_ = start;
    return error("invalid type: " + what + ", expected " + std::string(expected));
  }

  AppResult<std::string> text() {
    ws();
    if (peek() != '"') return type_error("a string");
    return string();
  }

  AppResult<std::optional<std::string>> nullable_text() {
    ws();
    if (peek() == 'n') {
      KELP_TRY(literal("null"));
      return std::optional<std::string>();
    }
    auto t = text();
    if (!t.ok()) return std::move(t).error();
    return std::optional<std::string>(std::move(*t));
  }

  // A JSON array, each element read by `element`.
  template <class F>
  AppResult<void> array(int depth, F&& element) {
    ws();
    if (peek() != '[') return type_error("a sequence");
    KELP_TRY(enter(depth + 1));
    ++pos_;
    ws();
    if (peek() == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      KELP_TRY(element());
      ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return {};
      }
      return error(at_end() ? "EOF while parsing a list" : "expected `,` or `]`");
    }
  }

  // A JSON object at depth `depth`, each member handed to `member(name)`,
  // which reads its value.
  template <class F>
  AppResult<void> object(int depth, std::string_view expected, F&& member) {
    ws();
    if (peek() != '{') return type_error(expected);
    KELP_TRY(enter(depth));
    ++pos_;
    ws();
    if (peek() == '}') {
      ++pos_;
      return {};
    }
    for (;;) {
      ws();
      if (peek() != '"') return error(at_end() ? "EOF while parsing an object" : "key must be a string");
      auto name = string();
      if (!name.ok()) return std::move(name).error();
      KELP_TRY(colon());
      KELP_TRY(member(*name));
      ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return {};
      }
      return error(at_end() ? "EOF while parsing an object" : "expected `,` or `}`");
    }
  }

  AppResult<void> finish() {
    ws();
    if (!at_end()) return error("trailing characters");
    return {};
  }

 private:
  AppResult<void> literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return error("expected ident");
    pos_ += word.size();
    return {};
  }

  AppResult<void> number() {
    auto digits = [&] {
      std::size_t n = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_, ++n;
      return n;
    };
    if (peek() == '-') ++pos_;
    if (peek() == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return error("invalid number");
    }
    if (peek() == '.') {
      ++pos_;
      if (digits() == 0) return error("invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digits() == 0) return error("invalid number");
    }
    return {};
  }

  AppResult<uint32_t> hex4() {
    if (pos_ + 4 > s_.size()) return error("EOF while parsing a string");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char h = s_[pos_++];
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return error("invalid escape");
      }
    }
    return v;
  }

  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Fills one field of a record unless it was filled before.
template <std::size_t N>
struct Seen {
  std::array<bool, N> seen{};
  AppResult<void> mark(JsonReader& r, std::size_t i, std::string_view name) {
    if (seen[i]) return r.error("duplicate field `" + std::string(name) + "`");
    seen[i] = true;
    return {};
  }
};

AppResult<void> read_text_into(JsonReader& r, std::string& field) {
  auto t = r.text();
  if (!t.ok()) return std::move(t).error();
  field = std::move(*t);
  return {};
}

AppResult<ImportLog> read_log(JsonReader& r, int depth) {
  static constexpr std::array<std::string_view, 3> kFields = {"id", "timestamp", "message"};
  ImportLog log;
  Seen<3> seen;
  auto member = [&](const std::string& name) -> AppResult<void> {
    auto it = std::find(kFields.begin(), kFields.end(), name);
    if (it == kFields.end()) return r.skip_value(depth);
    auto i = static_cast<std::size_t>(it - kFields.begin());
    KELP_TRY(seen.mark(r, i, name));
    std::string* field[] = {&log.id, &log.timestamp, &log.message};
    return read_text_into(r, *field[i]);
  };
  KELP_TRY(r.object(depth, "struct ImportLog", member));
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!seen.seen[i]) return r.error("missing field `" + std::string(kFields[i]) + "`");
  }
  return log;
}

enum Field : std::size_t {
  kId, kTitle, kDescription, kType, kPriority, kStatus, kEffort, kParent, kCreatedAt,
  kUpdatedAt, kDeletedAt, kLabels, kBlockers, kLogs, kFieldCount
};
constexpr std::array<std::string_view, kFieldCount> kTaskFields = {
    "id", "title", "description", "type", "priority", "status", "effort", "parent",
    "created_at", "updated_at", "deleted_at", "labels", "blockers", "logs"};

AppResult<ImportTask> read_task(JsonReader& r) {
  ImportTask t;
  Seen<kFieldCount> seen;
  auto texts = [&](std::vector<std::string>& out) {
    return r.array(1, [&]() -> AppResult<void> {
      auto s = r.text();
      if (!s.ok()) return std::move(s).error();
      out.push_back(std::move(*s));
      return {};
    });
  };
  auto member = [&](const std::string& name) -> AppResult<void> {
    auto it = std::find(kTaskFields.begin(), kTaskFields.end(), name);
    if (it == kTaskFields.end()) return r.skip_value(1);
    auto i = static_cast<std::size_t>(it - kTaskFields.begin());
    KELP_TRY(seen.mark(r, i, name));
    switch (i) {
      case kId: return read_text_into(r, t.id);
      case kTitle: return read_text_into(r, t.title);
      case kDescription: return read_text_into(r, t.description);
      case kType: return read_text_into(r, t.type);
      case kPriority: return read_text_into(r, t.priority);
      case kStatus: return read_text_into(r, t.status);
      case kEffort: return read_text_into(r, t.effort);
      case kCreatedAt: return read_text_into(r, t.created_at);
      case kUpdatedAt: return read_text_into(r, t.updated_at);
      case kParent:
      case kDeletedAt: {
        auto v = r.nullable_text();
        if (!v.ok()) return std::move(v).error();
        (i == kParent ? t.parent : t.deleted_at) = std::move(*v);
        return {};
      }
      case kLabels: return texts(t.labels);
      case kBlockers: return texts(t.blockers);
      case kLogs:
        return r.array(1, [&]() -> AppResult<void> {
          auto log = read_log(r, 3);
          if (!log.ok()) return std::move(log).error();
          t.logs.push_back(std::move(*log));
          return {};
        });
      default: return {};
    }
  };
  KELP_TRY(r.object(1, "struct ImportTask", member));
  for (std::size_t i : {kId, kTitle, kCreatedAt, kUpdatedAt}) {
    if (!seen.seen[i]) return r.error("missing field `" + std::string(kTaskFields[i]) + "`");
  }
  return t;
}

void sort_unique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Decodes the code point at `i` of valid UTF-8 text and advances `i`.
uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  }
  i += static_cast<std::size_t>(len);
  return cp;
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

AppResult<void> import_line(std::string_view line, const InsertTaskFn& insert) {
  if (is_blank_line(line)) return {};
  auto parsed = ImportTask::deserialize(line);
  if (!parsed.ok()) return std::move(parsed).error();
  auto task = import_task_record(*parsed);
  if (!task.ok()) return std::move(task).error();
  return insert(*task);
}

}  // namespace

AppResult<ImportLog> ImportLog::deserialize(std::string_view text) {
  JsonReader r(text);
  auto log = read_log(r, 1);
  if (!log.ok()) return log;
  KELP_TRY(r.finish());
  return log;
}

AppResult<ImportTask> ImportTask::deserialize(std::string_view line) {
  JsonReader r(line);
  r.ws();
  if (r.at_end()) return r.error("EOF while parsing a value");
  auto task = read_task(r);
  if (!task.ok()) return task;
  KELP_TRY(r.finish());
  return task;
}

AppResult<Task> import_task_record(const ImportTask& in) {
  Task t;
  auto id = normalize_task_id(in.id);
  if (!id.ok()) return std::move(id).error();
  t.id = std::move(*id);
  if (in.parent && !in.parent->empty()) {
    // Canonical like every other id, so a lower-case parent links to its task.
    auto parent = normalize_task_id(*in.parent);
    if (!parent.ok()) return std::move(parent).error();
    t.parent = std::move(*parent);
  }
  auto priority = parse_priority(in.priority);
  if (!priority.ok()) return std::move(priority).error();
  auto status = parse_status(in.status);
  if (!status.ok()) return std::move(status).error();
  auto effort = parse_effort(in.effort);
  if (!effort.ok()) return std::move(effort).error();
  t.priority = *priority;
  t.status = *status;
  t.effort = *effort;
  t.title = in.title;
  t.description = in.description;
  t.task_type = in.type;
  t.created_at = in.created_at;
  t.updated_at = in.updated_at;
  // The empty text reads back as not deleted, so it is none here too.
  if (in.deleted_at && !in.deleted_at->empty()) t.deleted_at = in.deleted_at;
  t.labels = in.labels;
  sort_unique(t.labels);
  for (const std::string& b : in.blockers) {
    auto u = parse_ulid(b);
    if (!u.ok()) return AppError("invalid blocker id '" + b + "'");
    t.blockers.push_back(u->to_string());
  }
  sort_unique(t.blockers);
  for (const ImportLog& l : in.logs) {
    auto u = parse_ulid(l.id);
    if (!u.ok()) return AppError("invalid log id '" + l.id + "'");
    t.logs.push_back({u->to_string(), l.timestamp, l.message});
  }
  return t;
}

bool is_blank_line(std::string_view line) {
  if (!is_valid_utf8(line)) return false;
  for (std::size_t i = 0; i < line.size();) {
    if (!is_white_space(next_code_point(line, i))) return false;
  }
  return true;
}

AppResult<void> import_lines(std::FILE* in, const InsertTaskFn& insert) {
  char buf[8192];
  std::string line;
  auto finish_line = [&]() -> AppResult<void> {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_valid_utf8(line)) return AppError("stream did not contain valid UTF-8");
    KELP_TRY(import_line(line, insert));
    line.clear();
    return {};
  };
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, in);
    for (std::size_t i = 0; i < n;) {
      const char* nl = static_cast<const char*>(std::memchr(buf + i, '\n', n - i));
      std::size_t end = nl ? static_cast<std::size_t>(nl - buf) : n;
      if (line.size() + (end - i) > kMaxImportLineBytes) {
        return AppError("line is longer than " + std::to_string(kMaxImportLineBytes) + " bytes");
      }
      line.append(buf + i, end - i);
      i = end;
      if (nl) {
        ++i;
        KELP_TRY(finish_line());
      }
    }
    if (n < sizeof buf) {
      if (std::ferror(in)) return os_error(errno);
      break;
    }
  }
  if (!line.empty()) KELP_TRY(finish_line());
  return {};
}

AppResult<void> import_file(const std::string& file, const InsertTaskFn& insert) {
  if (file == "-") return import_lines(stdin, insert);
  // A named file must be a regular one: the open does not wait for a FIFO's
  // writer, and a device is never read without end.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return AppError("not a regular file");
  }
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    int err = errno;
    ::close(fd);
    return os_error(err);
  }
  AppResult<void> r = import_lines(f, insert);
  std::fclose(f);
  return r;
}

AppResult<void> cmd_import(const ProjectOpener& open, const std::string& file) {
  auto project = open();
  if (!project.ok()) return std::move(project).error();
  ProjectAccess& store = **project;
  // One flush to stable storage for many tasks rather than two per task.
  // The tasks of the lines before a failing one stay written.
  store.begin_batch();
  auto imported = import_file(file, [&store](const Task& task) { return store.insert_task(task); });
  auto saved = store.end_batch();
  if (!saved.ok()) return saved;
  return imported;
}

}  // namespace ko
