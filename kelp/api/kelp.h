// The engine's public interface: the document, its container handles, its
// events and notifications, and the vocabulary they speak (values, ids,
// versions, errors, the value scan).
// Programs that embed the engine include this header alone; it brings
// nothing of the engine's internals.
#ifndef KELP_API_KELP_H_
#define KELP_API_KELP_H_

#include "kelp/api/kelp_change_summary.h"
#include "kelp/api/kelp_commit_options.h"
#include "kelp/api/kelp_container.h"
#include "kelp/api/kelp_doc.h"
#include "kelp/api/kelp_doc_analysis.h"
#include "kelp/api/kelp_event.h"
#include "kelp/api/kelp_list.h"
#include "kelp/api/kelp_map.h"
#include "kelp/api/kelp_movable_list.h"
#include "kelp/api/kelp_path.h"
#include "kelp/api/kelp_pre_commit.h"
#include "kelp/api/kelp_subscription.h"
#include "kelp/api/kelp_text.h"
#include "kelp/api/kelp_tree.h"
#include "kelp/api/kelp_undo.h"
#include "kelp/api/kelp_unknown.h"

#endif  // KELP_API_KELP_H_
