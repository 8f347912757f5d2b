/*
 * Builds the engine's errors and renders each as a message (to_string) or a diagnostic form
 * (debug_string). A KelpError is a kind with an optional Detail block: a factory creates the block
 * and fills the slots its kind uses, the accessors read them back, and both text methods go
 * through the accessors. Slots are shared between kinds, so the kind decides what a slot means.
 * Errors without a block read from one shared empty Detail, which lets an accessor be called on an
 * error of any kind. Tree and encode errors keep their payload in their own fields.
 */
#include "kelp/common/error.h"

#include "kelp/common/debug.h"

namespace kelp {

// ---- KelpTreeError ----

std::string KelpTreeError::to_string() const {
  // The switch has no default, so a compiler that checks enum switches can point out a new kind
  // without a message. The empty string after it is reached only by a value outside the listed
  // kinds.
  switch (kind_) {
    case Kind::CyclicMoveError: return "`Cycle move` occurs when moving tree nodes.";
    case Kind::InvalidParent: return "The provided parent id is invalid";
    case Kind::TreeNodeParentNotFound: return "The parent of tree node is not found " + id_.debug_string();
    case Kind::TreeNodeNotExist: return "TreeID " + id_.debug_string() + " doesn't exist";
    case Kind::IndexOutOfBound:
      // IndexOutOfBound reads index_ and len_ and no id. An index equal to the length is allowed
      // by this wording, so with three children the first index out of bound is 4.
      return "The index(" + std::to_string(index_) + ") should be <= the length of children (" + std::to_string(len_) +
             ")";
    case Kind::FractionalIndexNotEnabled:
      return "Fractional index is not enabled, you should enable it first by "
             "`KelpTree::set_enable_fractional_index`";
    case Kind::TreeNodeDeletedOrNotExist: return "TreeID " + id_.debug_string() + " is deleted or does not exist";
  }
  return {};
}

std::string KelpTreeError::debug_string() const {
  switch (kind_) {
    case Kind::CyclicMoveError: return "CyclicMoveError";
    case Kind::InvalidParent: return "InvalidParent";
    case Kind::TreeNodeParentNotFound: return "TreeNodeParentNotFound(" + id_.debug_string() + ")";
    case Kind::TreeNodeNotExist: return "TreeNodeNotExist(" + id_.debug_string() + ")";
    case Kind::IndexOutOfBound:
      // The length comes first here, while the message above names the index first.
      return "IndexOutOfBound { len: " + std::to_string(len_) + ", index: " + std::to_string(index_) + " }";
    case Kind::FractionalIndexNotEnabled: return "FractionalIndexNotEnabled";
    case Kind::TreeNodeDeletedOrNotExist: return "TreeNodeDeletedOrNotExist(" + id_.debug_string() + ")";
  }
  return {};
}

// ---- KelpEncodeError ----

KelpEncodeError KelpEncodeError::CorruptedData(const KelpError& decode_error) {
  // Keeps the full message of the decode error, not its bare text. A DecodeError holding "x" is
  // stored as "Decode error: (x)", and this error's own message then puts its prefix before that.
  // The kind of the decode error is kept only as far as its message shows it.
  return CorruptedData(decode_error.to_string());
}

std::string KelpEncodeError::to_string() const {
  switch (kind_) {
    // The stored text is appended as it stands; debug_string quotes and escapes the same text.
    case Kind::FrontiersNotFound: return "The frontiers are not found in this doc: " + text_;
    case Kind::ShallowSnapshotIncompatibleWithOldFormat:
      return "Shallow snapshot incompatible with old snapshot format. Use new snapshot format or avoid "
             "shallow snapshots for storage.";
    case Kind::UnknownContainer:
      return "Cannot export shallow snapshot with unknown container type. Please upgrade the Kelp version.";
    case Kind::CorruptedData: return "The document holds data that does not decode: " + text_;
  }
  return {};
}

std::string KelpEncodeError::debug_string() const {
  switch (kind_) {
    case Kind::FrontiersNotFound: return "FrontiersNotFound(" + debug_quoted(text_) + ")";
    case Kind::ShallowSnapshotIncompatibleWithOldFormat: return "ShallowSnapshotIncompatibleWithOldFormat";
    case Kind::UnknownContainer: return "UnknownContainer";
    case Kind::CorruptedData: return "CorruptedData(" + debug_quoted(text_) + ")";
  }
  return {};
}

// ---- KelpError ----

struct KelpError::Detail {
  // Free text of the kinds that carry some: a reason, the extra info of OutOfBound, or the method
  // name of MisuseDetachedContainer.
  std::string text;
  uint64_t a = 0;          // pos, start, version, expected, peer
  uint64_t b = 0;          // len, end, found, actual
  Counter c0 = 0, c1 = 0;  // last_counter, current
  ID id;
  // A starting value only. source() hands this field out just for the TreeError kind, so the
  // cyclic move set here isn't seen on other errors.
  KelpTreeError tree = KelpTreeError::CyclicMoveError();
  InternalString key;
  ContainerID container;
  std::vector<ContainerID> containers;
};

namespace {
// Allocated once and never freed, so references the accessors return into it stay valid even while
// statics are being destroyed at exit. It is const because errors without a block share it.
const KelpError::Detail& empty_detail() {
  static const auto* d = new KelpError::Detail();
  return *d;
}
}  // namespace

// Sets the kind alone and allocates nothing; kinds without a payload need no more.
KelpError::KelpError(Kind k) : kind_(k) {}

// Creates the block on first write. Copies of a shared_ptr point at the same block, so a write
// through one holder shows in the others; the factories below write only to a local error before
// they return it.
KelpError::Detail& KelpError::detail() {
  if (!detail_) detail_ = std::make_shared<Detail>();
  return *detail_;
}

// Common path for text kinds. The text is moved in, and OutOfBound adds its numbers afterwards to
// the same block.
KelpError KelpError::with_text(Kind k, std::string text) {
  KelpError e(k);
  e.detail().text = std::move(text);
  return e;
}

// Both ids are peers and have the same type, so swapped arguments would compile. Expected goes to
// slot a and found to slot b, which is where the accessors of those names read.
KelpError KelpError::UnmatchedContext(PeerID expected, PeerID found) {
  KelpError e(Kind::UnmatchedContext);
  e.detail().a = expected;
  e.detail().b = found;
  return e;
}

// Slot a holds the version as a number; both text forms print it in decimal.
KelpError KelpError::IncompatibleFutureEncodingError(uint64_t version) {
  KelpError e(Kind::IncompatibleFutureEncodingError);
  e.detail().a = version;
  return e;
}

// with_text has already created the block, so the two writes after it fill that same block.
// OutOfBound(7, 5, "x") reads "The given pos is 7, but the length is 5. x" after its opening
// sentence.
KelpError KelpError::OutOfBound(uint64_t pos, uint64_t len, std::string info) {
  KelpError e = with_text(Kind::OutOfBound, std::move(info));
  e.detail().a = pos;
  e.detail().b = len;
  return e;
}

KelpError KelpError::UsedOpID(ID id) {
  KelpError e(Kind::UsedOpID);
  e.detail().id = id;
  return e;
}

// The peer goes to the unsigned slot a, the two counters to the Counter slots: c0 the last one, c1
// the current one.
KelpError KelpError::ConcurrentOpsWithSamePeerID(PeerID peer, Counter last_counter, Counter current) {
  KelpError e(Kind::ConcurrentOpsWithSamePeerID);
  e.detail().a = peer;
  e.detail().c0 = last_counter;
  e.detail().c1 = current;
  return e;
}

// Stores the whole tree error, so its id, index and length survive and source() can return it.
// Both text forms of this kind need the block made here.
KelpError KelpError::TreeError(KelpTreeError t) {
  KelpError e(Kind::TreeError);
  e.detail().tree = t;
  return e;
}

KelpError KelpError::StyleConfigMissing(InternalString key) {
  KelpError e(Kind::StyleConfigMissing);
  e.detail().key = std::move(key);
  return e;
}

// Uses the same slot and the same message as UndoInvalidIdSpan below; the kind and the diagnostic
// form tell the two apart.
KelpError KelpError::FrontiersNotFound(ID id) {
  KelpError e(Kind::FrontiersNotFound);
  e.detail().id = id;
  return e;
}

KelpError KelpError::UndoInvalidIdSpan(ID id) {
  KelpError e(Kind::UndoInvalidIdSpan);
  e.detail().id = id;
  return e;
}

// Fills the same two slots as UnmatchedContext, but the second is read through actual() in place
// of found().
KelpError KelpError::UndoWithDifferentPeerId(PeerID expected, PeerID actual) {
  KelpError e(Kind::UndoWithDifferentPeerId);
  e.detail().a = expected;
  e.detail().b = actual;
  return e;
}

// The position appears in debug_string only; the message is fixed text. The same holds for the
// UTF-16 variant.
KelpError KelpError::UTF8InUnicodeCodePoint(uint64_t pos) {
  KelpError e(Kind::UTF8InUnicodeCodePoint);
  e.detail().a = pos;
  return e;
}

KelpError KelpError::UTF16InUnicodeCodePoint(uint64_t pos) {
  KelpError e(Kind::UTF16InUnicodeCodePoint);
  e.detail().a = pos;
  return e;
}

// Start and end take the slots that pos() and len() also read. The message leaves them out, and
// debug_string prints both.
KelpError KelpError::EndIndexLessThanStartIndex(uint64_t start, uint64_t end) {
  KelpError e(Kind::EndIndexLessThanStartIndex);
  e.detail().a = start;
  e.detail().b = end;
  return e;
}

KelpError KelpError::ContainerDeleted(ContainerID container) {
  KelpError e(Kind::ContainerDeleted);
  e.detail().container = std::move(container);
  return e;
}

// Takes the list by value and moves it in, so a caller that passes a temporary pays for no copy of
// the ids.
KelpError KelpError::ContainersNotFound(std::vector<ContainerID> containers) {
  KelpError e(Kind::ContainersNotFound);
  e.detail().containers = std::move(containers);
  return e;
}

// The four listed kinds become a DecodeError with a prefix; any other becomes Unknown with the
// display text alone. A display of "x" under OverflowError ends up as "Decode error: (Failed to
// decode Columnar: x)". A kind added to the enum later falls into Unknown unless it is listed
// here.
KelpError KelpError::from_columnar_error(ColumnarErrorKind kind, std::string_view display) {
  switch (kind) {
    case ColumnarErrorKind::ColumnarDecodeError:
    case ColumnarErrorKind::RleEncodeError:
    case ColumnarErrorKind::RleDecodeError:
    case ColumnarErrorKind::OverflowError: return DecodeError("Failed to decode Columnar: " + std::string(display));
    default: return Unknown(std::string(display));
  }
}

// Picks the error's own block, or the shared empty one when there is none, so reading doesn't
// allocate. It is undefined again after the accessors.
#define KELP_D (detail_ ? *detail_ : empty_detail())
// This and the other reference accessors point into the block, so the reference must not outlive
// the last error that holds it.
const std::string& KelpError::text() const { return KELP_D.text; }
uint64_t KelpError::pos() const { return KELP_D.a; }
uint64_t KelpError::len() const { return KELP_D.b; }
// Reads the same slot as pos(), version(), expected() and peer(). The accessors don't check the
// kind: start() on an OutOfBound error returns its position. Callers look at the kind first.
uint64_t KelpError::start() const { return KELP_D.a; }
uint64_t KelpError::end() const { return KELP_D.b; }
uint64_t KelpError::version() const { return KELP_D.a; }
PeerID KelpError::expected() const { return KELP_D.a; }
PeerID KelpError::found() const { return KELP_D.b; }
PeerID KelpError::actual() const { return KELP_D.b; }
PeerID KelpError::peer() const { return KELP_D.a; }
Counter KelpError::last_counter() const { return KELP_D.c0; }
Counter KelpError::current() const { return KELP_D.c1; }
ID KelpError::id() const { return KELP_D.id; }
const InternalString& KelpError::style_key() const { return KELP_D.key; }
// Without a block this is the default id, a root with an empty name and kind Map, which is a
// placeholder and names no real container.
const ContainerID& KelpError::container() const { return KELP_D.container; }
const std::vector<ContainerID>& KelpError::containers() const { return KELP_D.containers; }
#undef KELP_D

// Null for kinds other than TreeError, and also for a TreeError made from the kind alone, which
// has no block. The pointer leads into the block and lives as long as it does.
const KelpTreeError* KelpError::source() const {
  if (kind_ == Kind::TreeError && detail_) return &detail_->tree;
  return nullptr;
}

namespace {
// Joins the diagnostic forms with ", " inside brackets; an empty list gives "[]". Both text
// methods use it, so the ids look the same in each.
std::string containers_debug(const std::vector<ContainerID>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += ids[i].debug_string();
  }
  out += "]";
  return out;
}
}  // namespace

// The local using declaration is needed because this method's own name hides std::to_string inside
// the class; without it the calls with a number would not compile. Values are read through the
// accessors, so a missing block gives zeros and empty text in place of a crash, except for
// TreeError, which reads through source().
std::string KelpError::to_string() const {
  using std::to_string;
  switch (kind_) {
    case Kind::UnmatchedContext:
      // Found is named before expected, the reverse of the factory's argument order.
      return "Context's client_id(" + to_string(found()) + ") does not match Container's client_id(" +
             to_string(expected()) + ")";
    case Kind::DecodeVersionVectorError: return "Decode error: Version vector error. Please provide correct version.";
    case Kind::DecodeError: return "Decode error: (" + text() + ")";
    case Kind::DecodeDataCorruptionError:
      return "Decode error: The data is either corrupted or originates from an older version that is "
             "incompatible due to a breaking change.";
    case Kind::DecodeChecksumMismatchError: return "Decode error: Checksum mismatch. The data is corrupted.";
    case Kind::IncompatibleFutureEncodingError:
      return "Decode error: Encoding version \"" + to_string(version()) +
             "\" is incompatible. Kelp's encoding is backward compatible but not forward compatible. Please "
             "upgrade the version of Kelp to support this version of the exported data.";
    case Kind::JsError: return "Js error (" + text() + ")";
    case Kind::LockError: return "Cannot get lock or the lock is poisoned";
    case Kind::DuplicatedTransactionError: return "Each AppState can only have one transaction at a time";
    case Kind::NotFoundError: return "Cannot find (" + text() + ")";
    case Kind::TransactionError: return "Transaction error (" + text() + ")";
    case Kind::OutOfBound:
      return "Index out of bound. The given pos is " + to_string(pos()) + ", but the length is " + to_string(len()) +
             ". " + text();
    case Kind::UsedOpID:
      return "Every op id should be unique. ID " + id().to_string() +
             " has been used. You should use a new PeerID to edit the content. ";
    case Kind::ConcurrentOpsWithSamePeerID:
      return "Concurrent ops with the same peer id is not allowed. PeerID: " + to_string(peer()) +
             ", LastCounter: " + to_string(last_counter()) + ", CurrentCounter: " + to_string(current());
    // source() is used without a null check, so a TreeError has to come from its factory, which
    // creates the block.
    case Kind::TreeError: return "Movable Tree Error: " + source()->to_string();
    case Kind::ArgErr: return "Invalid argument (" + text() + ")";
    case Kind::AutoCommitNotStarted:
      return "Auto commit has not started. The doc is readonly when detached and detached editing is not "
             "enabled.";
    case Kind::StyleConfigMissing:
      return "Style configuration missing for \"(" + style_key().debug_string() +
             ")\". Please provide the style configuration using `configTextStyle` on your Kelp doc.";
    case Kind::Unknown: return "Unknown Error (" + text() + ")";
    // Two kinds share one message, so code that must tell them apart has to look at the kind, not
    // the text.
    case Kind::FrontiersNotFound:
    case Kind::UndoInvalidIdSpan: return "The given ID (" + id().to_string() + ") is not contained by the doc";
    case Kind::ImportWhenInTxn: return "Cannot import when the doc is in a transaction";
    case Kind::MisuseDetachedContainer:
      return "The given method (" + text() +
             ") is not allowed when the container is detached. You should insert the container to the doc "
             "first.";
    case Kind::NotImplemented: return "Not implemented: " + text();
    case Kind::ReattachAttachedContainer: return "Reattach a container that is already attached";
    case Kind::EditWhenDetached: return "Edit is not allowed when the doc is in the detached mode.";
    case Kind::UndoWithDifferentPeerId:
      return "PeerID cannot be changed. Expected: " + to_string(expected()) + ", Actual: " + to_string(actual());
    case Kind::UndoGroupAlreadyStarted: return "There is already an active undo group, call `group_end` first";
    case Kind::InvalidJsonSchema: return "There is no active undo group, call `group_start` first";
    case Kind::UTF8InUnicodeCodePoint: return "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode";
    case Kind::UTF16InUnicodeCodePoint:
      return "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode";
    case Kind::EndIndexLessThanStartIndex: return "The end index cannot be less than the start index";
    case Kind::InvalidRootContainerName: return "Invalid root container name! Don't include '/' or '\\0'";
    case Kind::ImportUpdatesThatDependsOnOutdatedVersion:
      return "Import Failed: The dependencies of the importing updates are not included in the shallow "
             "history of the doc.";
    case Kind::SwitchToVersionBeforeShallowRoot:
      return "You cannot switch a document to a version before the shallow history's start version.";
    case Kind::ContainerDeleted:
      // Uses the id's text form, "cid:...", while debug_string shows the same id in its diagnostic
      // form, such as "Normal(List 3@42)".
      return "The container " + container().to_string() +
             " is deleted. You cannot apply the op on a deleted container.";
    case Kind::InvalidPeerID:
      return "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific value";
    case Kind::ContainersNotFound:
      return "The containers " + containers_debug(containers()) + " are not found in the doc";
    case Kind::ImportUnsupportedEncodingMode: return "Import failed: Deprecated encoding mode";
  }
  return {};
}

// Prints the kind's name with its payload: bare, in parentheses for a single value, or in braces
// with field names. With the ", " and ": " separators this is the one-line form debug_expanded and
// debug_hex take as input.
std::string KelpError::debug_string() const {
  using std::to_string;
  // Wraps one payload that is already formatted. Text is quoted by the caller and numbers are
  // passed bare, so a DecodeError holding "x" gives DecodeError("x").
  auto tuple = [](const char* name, const std::string& inner) { return std::string(name) + "(" + inner + ")"; };
  switch (kind_) {
    case Kind::UnmatchedContext:
      return "UnmatchedContext { expected: " + to_string(expected()) + ", found: " + to_string(found()) + " }";
    case Kind::DecodeVersionVectorError: return "DecodeVersionVectorError";
    // Quoting escapes line breaks and quotes in the text, so the result stays on one line and
    // brackets inside it aren't taken for structure when the form is expanded.
    case Kind::DecodeError: return tuple("DecodeError", debug_quoted(text()));
    case Kind::DecodeDataCorruptionError: return "DecodeDataCorruptionError";
    case Kind::DecodeChecksumMismatchError: return "DecodeChecksumMismatchError";
    case Kind::IncompatibleFutureEncodingError: return tuple("IncompatibleFutureEncodingError", to_string(version()));
    case Kind::JsError: return tuple("JsError", debug_quoted(text()));
    case Kind::LockError: return "LockError";
    case Kind::DuplicatedTransactionError: return "DuplicatedTransactionError";
    case Kind::NotFoundError: return tuple("NotFoundError", debug_quoted(text()));
    case Kind::TransactionError: return tuple("TransactionError", debug_quoted(text()));
    case Kind::OutOfBound:
      return "OutOfBound { pos: " + to_string(pos()) + ", len: " + to_string(len()) +
             ", info: " + debug_quoted(text()) + " }";
    case Kind::UsedOpID: return "UsedOpID { id: " + id().to_string() + " }";
    case Kind::ConcurrentOpsWithSamePeerID:
      return "ConcurrentOpsWithSamePeerID { peer: " + to_string(peer()) +
             ", last_counter: " + to_string(last_counter()) + ", current: " + to_string(current()) + " }";
    // Nests the tree error's own diagnostic form, for example "TreeError(CyclicMoveError)".
    case Kind::TreeError: return tuple("TreeError", source()->debug_string());
    case Kind::ArgErr: return tuple("ArgErr", debug_quoted(text()));
    case Kind::AutoCommitNotStarted: return "AutoCommitNotStarted";
    case Kind::StyleConfigMissing: return tuple("StyleConfigMissing", style_key().debug_string());
    case Kind::Unknown: return tuple("Unknown", debug_quoted(text()));
    case Kind::FrontiersNotFound: return tuple("FrontiersNotFound", id().to_string());
    case Kind::ImportWhenInTxn: return "ImportWhenInTxn";
    case Kind::MisuseDetachedContainer: return "MisuseDetachedContainer { method: " + debug_quoted(text()) + " }";
    case Kind::NotImplemented: return tuple("NotImplemented", debug_quoted(text()));
    case Kind::ReattachAttachedContainer: return "ReattachAttachedContainer";
    case Kind::EditWhenDetached: return "EditWhenDetached";
    case Kind::UndoInvalidIdSpan: return tuple("UndoInvalidIdSpan", id().to_string());
    case Kind::UndoWithDifferentPeerId:
      return "UndoWithDifferentPeerId { expected: " + to_string(expected()) + ", actual: " + to_string(actual()) + " }";
    case Kind::UndoGroupAlreadyStarted: return "UndoGroupAlreadyStarted";
    case Kind::InvalidJsonSchema: return "InvalidJsonSchema";
    case Kind::UTF8InUnicodeCodePoint: return "UTF8InUnicodeCodePoint { pos: " + to_string(pos()) + " }";
    case Kind::UTF16InUnicodeCodePoint: return "UTF16InUnicodeCodePoint { pos: " + to_string(pos()) + " }";
    case Kind::EndIndexLessThanStartIndex:
      return "EndIndexLessThanStartIndex { start: " + to_string(start()) + ", end: " + to_string(end()) + " }";
    case Kind::InvalidRootContainerName: return "InvalidRootContainerName";
    case Kind::ImportUpdatesThatDependsOnOutdatedVersion: return "ImportUpdatesThatDependsOnOutdatedVersion";
    case Kind::SwitchToVersionBeforeShallowRoot: return "SwitchToVersionBeforeShallowRoot";
    case Kind::ContainerDeleted: return "ContainerDeleted { container: " + container().debug_string() + " }";
    case Kind::InvalidPeerID: return "InvalidPeerID";
    case Kind::ContainersNotFound: return "ContainersNotFound { containers: " + containers_debug(containers()) + " }";
    case Kind::ImportUnsupportedEncodingMode: return "ImportUnsupportedEncodingMode";
  }
  return {};
}

// Puts the name of what was being read before the reason. With "Cursor" and BadVarint the text is
// "Cursor: BadVarint" and the message "Decode error: (Cursor: BadVarint)". Cursor::decode maps its
// compact errors through this.
KelpError compact_decode_error(CompactError e, std::string_view what) {
  return KelpError::DecodeError(std::string(what) + ": " + compact_error_name(e));
}

}  // namespace kelp
