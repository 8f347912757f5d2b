// The program's version text, fixed at build time.
#include "src/cli/version.h"

namespace ko {
const char* version() { return KO_VERSION; }
}  // namespace ko
