/*
 * Turns a column codec error into its two text forms, display and diagnostic, and passes it on.
 * Each form switches on the kind and reads just the payload that belongs to it. The diagnostic
 * form goes to the column report, while the display form travels inside the engine's error. A
 * failed column read reports first and then shrinks to a bare compact code.
 */
#include "kelp/columnar/columnar_error.h"

#include "kelp/common/column_report.h"

namespace kelp {

namespace {

// The strings are literals, so the pointer stays valid and nobody frees it. There is no default
// label, which lets compiler warnings point out an unhandled enumerator; a value outside the enum
// falls through to the last return.
const char* compact_error_message(CompactError e) {
  switch (e) {
    case CompactError::Unsupported: return "this operation is not supported";
    case CompactError::Unimplemented: return "this operation is not implemented";
    case CompactError::BufferFull: return "the output buffer is full";
    case CompactError::UnknownLength: return "the length of a sequence or map is unknown";
    case CompactError::UnexpectedEnd: return "hit the end of the input unexpectedly";
    case CompactError::BadVarint: return "found a varint that did not terminate in time";
    case CompactError::BadBool: return "found a bool that was not 0 or 1";
    case CompactError::BadChar: return "found an invalid character";
    case CompactError::BadUtf8: return "tried to read text that is not valid utf-8";
    case CompactError::BadOptionTag: return "found an option tag that was not 0 or 1";
    case CompactError::BadVariant: return "found a variant or tag number out of range";
    case CompactError::BadEncoding: return "found an encoding it cannot read";
    case CompactError::BadChecksum: return "found a checksum that does not match";
    case CompactError::WriterCustom: return "a record's writer failed";
    case CompactError::ReaderCustom: return "a record's reader refused the input";
    case CompactError::TextCollect: return "failed to collect text";
    case CompactError::TooDeep: return "found values nested too deeply";
  }
  return "unknown error";
}

}  // namespace

std::string ColumnarError::to_string() const {
  switch (kind) {
    // The std::string wrapper is needed because two character pointers cannot be added.
    case SerializeError: return "compact record encoding error: " + std::string(compact_error_message(compact));
    case ColumnarEncodeError: return "`" + text + "` during columnar encoding";
    case ColumnarDecodeError: return "`" + text + "` during columnar decoding";
    case RleEncodeError: return "`" + text + "` during rle encoding";
    case RleDecodeError: return "`" + text + "` during rle decoding";
    // std::to_string promotes the uint8_t to an integer, so code 9 prints as the digit 9 and not
    // as a control character.
    case InvalidStrategy: return "invalid strategy code `" + std::to_string(strategy) + "`";
    case IOError: return "io error: " + text;
    case OverflowError: return "overflow error";
    case Unknown: return "unknown data store error";
  }
  return "unknown data store error";
}

namespace {

// Puts a backslash before quotes and backslashes: the three characters a"b become "a\"b" with the
// outer quotes. Other bytes, newlines included, are copied as they are.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string ColumnarError::debug_string() const {
  switch (kind) {
    // Uses the enumerator's name here, where the display form uses the descriptive sentence.
    case SerializeError: return "SerializeError(" + std::string(compact_error_name(compact)) + ")";
    case ColumnarEncodeError: return "ColumnarEncodeError(" + quoted(text) + ")";
    case ColumnarDecodeError: return "ColumnarDecodeError(" + quoted(text) + ")";
    case RleEncodeError: return "RleEncodeError(" + quoted(text) + ")";
    case RleDecodeError: return "RleDecodeError(" + quoted(text) + ")";
    case InvalidStrategy: return "InvalidStrategy(" + std::to_string(strategy) + ")";
    case IOError: return "IOError(" + quoted(text) + ")";
    case OverflowError: return "OverflowError";
    case Unknown: return "Unknown";
  }
  return "Unknown";
}

void report_column_error(const ColumnarError& e) { report_column_decode_error(e.debug_string()); }

// Serves as the error mapper of the table reads, so it runs once a column has failed. The returned
// code carries nothing of `e`, so the detail has to be written out before it is dropped.
CompactError reported_column_error(const ColumnarError& e) {
  report_column_error(e);
  return CompactError::ReaderCustom;
}

KelpError to_kelp_error(const ColumnarError& e) {
  // The kind crosses over by number, so both enums must keep the same values: RleDecodeError is 4
  // here and has to be 4 there. Inserting a variant in one of them alone would mislabel those
  // after it.
  return KelpError::from_columnar_error(static_cast<ColumnarErrorKind>(e.kind), e.to_string());
}

}  // namespace kelp
