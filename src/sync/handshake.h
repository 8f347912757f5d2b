// The handshake of a sync: the first message of each side, one compact JSON
// object whose "mode" member names what the sender offers.
//
//   {"mode":"Sync","project_name":"alpha","project_id":"01J...","version_vector":[1,1,10]}
//   {"mode":"Bootstrap","version_vector":[0]}        only read, from older peers
//   {"mode":"SyncAll","projects":[{"project_name":..,"project_id":..,"version_vector":[..]},..]}
//
// A version vector travels as a JSON array of the bytes of its compact form
// (kelp/version/version_vector.h): {} is [0], peer 1 at 5 is [1,1,10].
// Strings are escaped as RFC 8259 requires (\b \t \n \f \r, other control
// characters as \u00xx, everything else as its UTF-8 bytes, "/" unescaped).
//
// The reader takes members in any order ("mode" too), ignores members it does
// not know whatever their value, refuses a known member given twice, and
// names the first missing field in declaration order. Nesting deeper than
// 128 levels is refused. Neither record checks its texts: names and ids pass
// through to the exchange, which validates what it uses.
#ifndef KO_SYNC_HANDSHAKE_H_
#define KO_SYNC_HANDSHAKE_H_

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kelp/api/kelp.h"
#include "src/error.h"

namespace ko {

// One project offered in a SyncAll handshake.
struct ProjectEntry {
  std::string project_name;
  std::string project_id;
  kelp::VersionVector version_vector;

  // Appends the entry's JSON object to `out`.
  void serialize(std::string& out) const;
  bool operator==(const ProjectEntry&) const = default;
};

struct SyncHandshake {
  // The sender has one project selected and offers exactly that one.
  struct Sync {
    std::string project_name;
    std::string project_id;
    kelp::VersionVector version_vector;
    bool operator==(const Sync&) const = default;
  };
  // Asks to be given a whole project; sent only by older programs.
  struct Bootstrap {
    kelp::VersionVector version_vector;
    bool operator==(const Bootstrap&) const = default;
  };
  // The sender has no project selected and offers all of its projects.
  struct SyncAll {
    std::vector<ProjectEntry> projects;
    bool operator==(const SyncAll&) const = default;
  };

  std::variant<Sync, Bootstrap, SyncAll> value;
  bool operator==(const SyncHandshake&) const = default;

  // The compact JSON text, "mode" first, fields in declaration order.
  std::string serialize() const;

  // Reads a peer's message. Errors (one message, no cause) name the
  // problem: "invalid type: string \"x\", expected internally tagged enum
  // SyncHandshake", "unknown variant `sync`, expected one of `Sync`,
  // `Bootstrap`, `SyncAll`", "missing field `mode`", "duplicate field
  // `project_id`", "invalid value: integer `256`, expected u8", "trailing
  // characters at offset 34", "recursion limit exceeded", and for
  // bytes that are no version vector "Decode error: Version vector error.
  // Please provide correct version.".
  static AppResult<SyncHandshake> deserialize(std::span<const uint8_t> bytes);
};

}  // namespace ko

#endif  // KO_SYNC_HANDSHAKE_H_
