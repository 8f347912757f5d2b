// What one project's exchange came to, and how it is shown: on standard
// error "synced: <name> (sent N bytes, received M bytes)" and an "info:"
// line, or with --json one object per project on standard output:
//
//   {"project":"alpha","received_bytes":0,"sent_bytes":10,"synced":true}
#ifndef KO_SYNC_REPORT_H_
#define KO_SYNC_REPORT_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "src/command_env.h"
#include "src/db/project_store.h"

namespace ko {

struct SyncStats {
  uint64_t sent_bytes = 0;      // 0 when this side sent an empty message
  uint64_t received_bytes = 0;  // length of the peer's message
  bool imported = false;        // a non-empty update was imported and saved
};

// An opened project and the outcome of its exchange; the store stays open
// until the result is reported.
struct ProjectSyncResult {
  std::unique_ptr<ProjectStore> store;
  SyncStats stats;
};

// Appends the report of project `name` to env (the palette of standard
// error for the text lines).
void report_sync_result(std::string_view name, const SyncStats& stats, bool json, CommandEnv& env);

// Appends what is shown when two sides share no project:
// {"reason":"no_shared_projects","synced":false} or "info: no shared
// projects to sync".
void report_no_shared_projects(bool json, CommandEnv& env);

}  // namespace ko

#endif  // KO_SYNC_REPORT_H_
