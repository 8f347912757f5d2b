// CursorPositionError: why a cursor query found no position for a cursor.
#ifndef KELP_COMMON_CURSOR_POSITION_ERROR_H_
#define KELP_COMMON_CURSOR_POSITION_ERROR_H_

#include <cstdint>
#include <string_view>

namespace kelp {

enum class CursorPositionError : uint8_t {
  ContainerDeleted = 0,
  HistoryCleared = 1,
  IdNotFound = 2,
};

// The fixed message of each case.
constexpr std::string_view cursor_position_error_message(CursorPositionError e) {
  switch (e) {
    case CursorPositionError::ContainerDeleted: return "Cannot find relative position. The container is deleted.";
    case CursorPositionError::HistoryCleared:
      return "Cannot find relative position. It may be that the given id is deleted and the relative history is "
             "cleared.";
    case CursorPositionError::IdNotFound: return "Cannot find relative position. The id is not found.";
  }
  return "Cannot find relative position. The id is not found.";
}

}  // namespace kelp

#endif  // KELP_COMMON_CURSOR_POSITION_ERROR_H_
