/*
 * Appends the outcome of an exchange to the buffers in CommandEnv: JSON lines to env.out, coloured
 * text to env.err. Nothing is flushed here, so the caller decides when the text appears.
 */
#include "src/sync/report.h"

#include <string>

#include <nlohmann/json.hpp>

#include "src/output/escape.h"

namespace ko {

namespace {

// Compact, keys in byte order (nlohmann::json keeps objects sorted).
void append_json_line(std::string& out, const nlohmann::json& j) {
  // An indent of -1 keeps the object on one line. The replace handler turns invalid UTF-8 in a
  // project name into U+FFFD, where the default handler would throw.
  out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += '\n';
}

}  // namespace

void report_sync_result(std::string_view name, const SyncStats& stats, bool json, CommandEnv& env) {
  if (json) {
    nlohmann::json j = {{"synced", true},
                        {"project", std::string(name)},
                        {"sent_bytes", stats.sent_bytes},
                        {"received_bytes", stats.received_bytes}};
    append_json_line(env.out, j);
    return;
  }
  const Palette& p = *env.err_palette;
  std::string& e = env.err;
  e += p.green;
  e += "synced:";
  e += p.reset;
  e += ' ';
  // The JSON branch leaves escaping to dump; here control characters in the name are escaped so
  // they cannot act on the terminal.
  append_escaped_control(&e, name);
  e += " (sent " + std::to_string(stats.sent_bytes) + " bytes, received " +
       std::to_string(stats.received_bytes) + " bytes)\n";
  e += p.blue;
  e += "info:";
  e += p.reset;
  e += stats.imported ? " imported peer changes\n" : " peer had no new changes\n";
}

void report_no_shared_projects(bool json, CommandEnv& env) {
  if (json) {
    // Two keys in this order, which is also their byte order.
    env.out += "{\"reason\":\"no_shared_projects\",\"synced\":false}\n";
    return;
  }
  const Palette& p = *env.err_palette;
  env.err += p.blue;
  env.err += "info:";
  env.err += p.reset;
  env.err += " no shared projects to sync\n";
}

}  // namespace ko
