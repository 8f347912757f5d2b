// The program's version ("0.1.3"), as the build stamps it.
#ifndef KO_CLI_VERSION_H_
#define KO_CLI_VERSION_H_

namespace ko {
const char* version();
}  // namespace ko

#endif  // KO_CLI_VERSION_H_
