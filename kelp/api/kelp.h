// The engine's public interface: the document and its container handles.
// Programs that embed the engine include this header alone.
#ifndef KELP_API_KELP_H_
#define KELP_API_KELP_H_

#include "kelp/api/kelp_container.h"
#include "kelp/api/kelp_list.h"
#include "kelp/api/kelp_map.h"
#include "kelp/api/kelp_unknown.h"
#include "kelp/internal/doc/export_mode.h"
#include "kelp/internal/doc/kelp_doc.h"

#endif  // KELP_API_KELP_H_
