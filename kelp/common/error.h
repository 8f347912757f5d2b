// The engine's three error types: KelpError (every failure a caller or the
// data can cause), KelpTreeError (tree moves and node lookups, carried by
// KelpError::TreeError) and KelpEncodeError (export). Each is a kind plus
// that kind's payload and offers to_string() (the display text users see),
// debug_string() (the diagnostic form) and source() (the cause).
//
// Make errors with the factory named after the kind:
//   return KelpError::DecodeError("Invalid ID format");
// and test them by kind:
//   if (err.kind() == KelpError::Kind::DecodeError) ...
#ifndef KELP_COMMON_ERROR_H_
#define KELP_COMMON_ERROR_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelp/common/compact.h"
#include "kelp/common/container_id.h"
#include "kelp/common/id.h"
#include "kelp/common/internal_string.h"

namespace kelp {

class KelpError;

class KelpTreeError {
 public:
  enum class Kind : uint8_t {
    CyclicMoveError,
    InvalidParent,
    TreeNodeParentNotFound,
    TreeNodeNotExist,
    IndexOutOfBound,
    FractionalIndexNotEnabled,
    TreeNodeDeletedOrNotExist,
  };

  static KelpTreeError CyclicMoveError() { return KelpTreeError(Kind::CyclicMoveError); }
  static KelpTreeError InvalidParent() { return KelpTreeError(Kind::InvalidParent); }
  static KelpTreeError TreeNodeParentNotFound(TreeID id) { return KelpTreeError(Kind::TreeNodeParentNotFound, id); }
  static KelpTreeError TreeNodeNotExist(TreeID id) { return KelpTreeError(Kind::TreeNodeNotExist, id); }
  static KelpTreeError IndexOutOfBound(uint64_t len, uint64_t index) {
    KelpTreeError e(Kind::IndexOutOfBound);
    e.len_ = len;
    e.index_ = index;
    return e;
  }
  static KelpTreeError FractionalIndexNotEnabled() { return KelpTreeError(Kind::FractionalIndexNotEnabled); }
  static KelpTreeError TreeNodeDeletedOrNotExist(TreeID id) {
    return KelpTreeError(Kind::TreeNodeDeletedOrNotExist, id);
  }

  Kind kind() const { return kind_; }
  TreeID tree_id() const { return id_; }  // the three node-id kinds
  uint64_t len() const { return len_; }   // IndexOutOfBound
  uint64_t index() const { return index_; }

  std::string to_string() const;
  std::string debug_string() const;

  friend bool operator==(const KelpTreeError&, const KelpTreeError&) = default;

 private:
  explicit KelpTreeError(Kind k, TreeID id = {}) : kind_(k), id_(id) {}
  Kind kind_;
  TreeID id_;
  uint64_t len_ = 0;
  uint64_t index_ = 0;
};

class KelpEncodeError {
 public:
  enum class Kind : uint8_t {
    FrontiersNotFound,
    ShallowSnapshotIncompatibleWithOldFormat,
    UnknownContainer,
    CorruptedData,  // what the export reads does not decode; text: the decode error
  };

  static KelpEncodeError FrontiersNotFound(std::string what) {
    return KelpEncodeError(Kind::FrontiersNotFound, std::move(what));
  }
  static KelpEncodeError ShallowSnapshotIncompatibleWithOldFormat() {
    return KelpEncodeError(Kind::ShallowSnapshotIncompatibleWithOldFormat);
  }
  static KelpEncodeError UnknownContainer() { return KelpEncodeError(Kind::UnknownContainer); }
  static KelpEncodeError CorruptedData(std::string decode_error) {
    return KelpEncodeError(Kind::CorruptedData, std::move(decode_error));
  }
  static KelpEncodeError CorruptedData(const KelpError& decode_error);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string to_string() const;
  std::string debug_string() const;

 private:
  explicit KelpEncodeError(Kind k, std::string t = {}) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

// The kinds of the column codec's error, in its declaration order; the
// columnar layer maps its own error onto these for from_columnar_error().
enum class ColumnarErrorKind : uint8_t {
  SerializeError,
  ColumnarEncodeError,
  ColumnarDecodeError,
  RleEncodeError,
  RleDecodeError,
  InvalidStrategy,
  IOError,
  OverflowError,
  Unknown,
};

class KelpError {
 public:
  enum class Kind : uint8_t {
    UnmatchedContext,                           // 0
    DecodeVersionVectorError,                   // 1
    DecodeError,                                // 2
    DecodeDataCorruptionError,                  // 3
    DecodeChecksumMismatchError,                // 4
    IncompatibleFutureEncodingError,            // 5
    JsError,                                    // 6
    LockError,                                  // 7
    DuplicatedTransactionError,                 // 8
    NotFoundError,                              // 9
    TransactionError,                           // 10
    OutOfBound,                                 // 11
    UsedOpID,                                   // 12
    ConcurrentOpsWithSamePeerID,                // 13
    TreeError,                                  // 14
    ArgErr,                                     // 15
    AutoCommitNotStarted,                       // 16
    StyleConfigMissing,                         // 17
    Unknown,                                    // 18
    FrontiersNotFound,                          // 19
    ImportWhenInTxn,                            // 20
    MisuseDetachedContainer,                    // 21
    NotImplemented,                             // 22
    ReattachAttachedContainer,                  // 23
    EditWhenDetached,                           // 24
    UndoInvalidIdSpan,                          // 25
    UndoWithDifferentPeerId,                    // 26
    UndoGroupAlreadyStarted,                    // 27
    InvalidJsonSchema,                          // 28
    UTF8InUnicodeCodePoint,                     // 29
    UTF16InUnicodeCodePoint,                    // 30
    EndIndexLessThanStartIndex,                 // 31
    InvalidRootContainerName,                   // 32
    ImportUpdatesThatDependsOnOutdatedVersion,  // 33
    SwitchToVersionBeforeShallowRoot,           // 34
    ContainerDeleted,                           // 35
    InvalidPeerID,                              // 36
    ContainersNotFound,                         // 37
    ImportUnsupportedEncodingMode,              // 38
  };

  // Factories, one per kind, arguments in the payload's field order.
  static KelpError UnmatchedContext(PeerID expected, PeerID found);
  static KelpError DecodeVersionVectorError() { return KelpError(Kind::DecodeVersionVectorError); }
  static KelpError DecodeError(std::string text) { return with_text(Kind::DecodeError, std::move(text)); }
  static KelpError DecodeDataCorruptionError() { return KelpError(Kind::DecodeDataCorruptionError); }
  static KelpError DecodeChecksumMismatchError() { return KelpError(Kind::DecodeChecksumMismatchError); }
  static KelpError IncompatibleFutureEncodingError(uint64_t version);
  static KelpError JsError(std::string text) { return with_text(Kind::JsError, std::move(text)); }
  static KelpError LockError() { return KelpError(Kind::LockError); }
  static KelpError DuplicatedTransactionError() { return KelpError(Kind::DuplicatedTransactionError); }
  static KelpError NotFoundError(std::string text) { return with_text(Kind::NotFoundError, std::move(text)); }
  static KelpError TransactionError(std::string text) { return with_text(Kind::TransactionError, std::move(text)); }
  static KelpError OutOfBound(uint64_t pos, uint64_t len, std::string info);
  static KelpError UsedOpID(ID id);
  static KelpError ConcurrentOpsWithSamePeerID(PeerID peer, Counter last_counter, Counter current);
  static KelpError TreeError(KelpTreeError e);
  static KelpError ArgErr(std::string text) { return with_text(Kind::ArgErr, std::move(text)); }
  static KelpError AutoCommitNotStarted() { return KelpError(Kind::AutoCommitNotStarted); }
  static KelpError StyleConfigMissing(InternalString key);
  static KelpError Unknown(std::string text) { return with_text(Kind::Unknown, std::move(text)); }
  static KelpError FrontiersNotFound(ID id);
  static KelpError ImportWhenInTxn() { return KelpError(Kind::ImportWhenInTxn); }
  static KelpError MisuseDetachedContainer(std::string_view method) {
    return with_text(Kind::MisuseDetachedContainer, std::string(method));
  }
  static KelpError NotImplemented(std::string_view what) { return with_text(Kind::NotImplemented, std::string(what)); }
  static KelpError ReattachAttachedContainer() { return KelpError(Kind::ReattachAttachedContainer); }
  static KelpError EditWhenDetached() { return KelpError(Kind::EditWhenDetached); }
  static KelpError UndoInvalidIdSpan(ID id);
  static KelpError UndoWithDifferentPeerId(PeerID expected, PeerID actual);
  static KelpError UndoGroupAlreadyStarted() { return KelpError(Kind::UndoGroupAlreadyStarted); }
  static KelpError InvalidJsonSchema() { return KelpError(Kind::InvalidJsonSchema); }
  static KelpError UTF8InUnicodeCodePoint(uint64_t pos);
  static KelpError UTF16InUnicodeCodePoint(uint64_t pos);
  static KelpError EndIndexLessThanStartIndex(uint64_t start, uint64_t end);
  static KelpError InvalidRootContainerName() { return KelpError(Kind::InvalidRootContainerName); }
  static KelpError ImportUpdatesThatDependsOnOutdatedVersion() {
    return KelpError(Kind::ImportUpdatesThatDependsOnOutdatedVersion);
  }
  static KelpError SwitchToVersionBeforeShallowRoot() { return KelpError(Kind::SwitchToVersionBeforeShallowRoot); }
  static KelpError ContainerDeleted(ContainerID container);
  static KelpError InvalidPeerID() { return KelpError(Kind::InvalidPeerID); }
  static KelpError ContainersNotFound(std::vector<ContainerID> containers);
  static KelpError ImportUnsupportedEncodingMode() { return KelpError(Kind::ImportUnsupportedEncodingMode); }

  // The column codec's error: ColumnarDecodeError, RleEncodeError,
  // RleDecodeError and OverflowError become DecodeError("Failed to decode
  // Columnar: " + display); the other kinds become Unknown(display).
  static KelpError from_columnar_error(ColumnarErrorKind kind, std::string_view display);
  static KelpError from_tree_error(KelpTreeError e) { return TreeError(e); }

  Kind kind() const { return kind_; }
  // Payload accessors; each is meaningful only for the kinds that carry it.
  const std::string& text() const;                     // text kinds; OutOfBound's info; method
  uint64_t pos() const;                                // OutOfBound, UTF8/UTF16InUnicodeCodePoint
  uint64_t len() const;                                // OutOfBound
  uint64_t start() const;                              // EndIndexLessThanStartIndex
  uint64_t end() const;                                // EndIndexLessThanStartIndex
  uint64_t version() const;                            // IncompatibleFutureEncodingError
  PeerID expected() const;                             // UnmatchedContext, UndoWithDifferentPeerId
  PeerID found() const;                                // UnmatchedContext
  PeerID actual() const;                               // UndoWithDifferentPeerId
  PeerID peer() const;                                 // ConcurrentOpsWithSamePeerID
  Counter last_counter() const;                        // ConcurrentOpsWithSamePeerID
  Counter current() const;                             // ConcurrentOpsWithSamePeerID
  ID id() const;                                       // UsedOpID, FrontiersNotFound, UndoInvalidIdSpan
  const InternalString& style_key() const;             // StyleConfigMissing
  const ContainerID& container() const;                // ContainerDeleted
  const std::vector<ContainerID>& containers() const;  // ContainersNotFound

  // The display text.
  std::string to_string() const;
  // The diagnostic form, e.g. OutOfBound { pos: 7, len: 3, info: "x" }.
  std::string debug_string() const;
  // The cause: the wrapped tree error of TreeError, else nullptr.
  const KelpTreeError* source() const;

  struct Detail;  // the payload, defined in error.cc

 private:
  explicit KelpError(Kind k);
  static KelpError with_text(Kind k, std::string text);
  Detail& detail();

  Kind kind_;
  std::shared_ptr<Detail> detail_;  // immutable once built; shared by copies
};

// A compact read failure as a KelpError: DecodeError("{what}: {kind name}").
KelpError compact_decode_error(CompactError e, std::string_view what);

}  // namespace kelp

#endif  // KELP_COMMON_ERROR_H_
