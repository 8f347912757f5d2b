# ko_component(NAME DIR [DEPS ...]): one library per component directory.
# Sources are every .cc below DIR, so a component grows without touching the
# build files; a directory with no sources yet is an interface library.
function(ko_component name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cc")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# ko_test_dir(NAME DIR [DEPS ...]): one test binary from every *.cc below DIR.
# A directory that keeps its own CMakeLists.txt is added as it stands instead.
function(ko_test_dir name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(EXISTS "${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cc")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    KO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(TARGET ko AND name STREQUAL "ko_app_test")
    # End-to-end tests run the real binary.
    target_compile_definitions(${name} PRIVATE KO_EXE="$<TARGET_FILE:ko>")
    add_dependencies(${name} ko)
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()
