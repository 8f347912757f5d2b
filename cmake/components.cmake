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
# EXCLUDE names subdirectories that form binaries of their own; RUNS_KO marks
# a binary that runs the real ko executable.
function(ko_test_dir name dir)
  cmake_parse_arguments(ARG "RUNS_KO" "" "DEPS;EXCLUDE" ${ARGN})
  if(EXISTS "${dir}/CMakeLists.txt")
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cc")
  foreach(x ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${dir}/${x}/")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
  if(TARGET ko AND ARG_RUNS_KO)
    # End-to-end tests run the real binary; its path comes from the
    # environment so that compile commands do not depend on the checkout.
    add_dependencies(${name} ko)
    target_compile_options(${name} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/src/ko_exe.h)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "KO_EXE=$<TARGET_FILE:ko>")
  endif()
endfunction()
