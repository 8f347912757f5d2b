# ko_component(NAME DIR [DEPS ...] [EXCLUDE FILE ...] [ALONE FILE ...]): one
# library per source folder, made of the .cc files directly in DIR but the
# EXCLUDEd ones (a folder below it is a library of its own);
# a folder of headers alone is an interface library. DEPS are the libraries
# the folder's files include (the components among them declared before it,
# so the layers are bottom up and loop-free) and the third-party targets it
# uses. ALONE names files that the unity build compiles on their own (they
# define file-local names that another file of the folder defines too). Each
# component is written to ${CMAKE_BINARY_DIR}/layers.txt, which
# scripts/check_includes holds every #include against.
function(ko_component name dir)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE;ALONE" ${ARGN})
  get_property(known GLOBAL PROPERTY KO_COMPONENTS)
  set(own_deps)
  foreach(d ${ARG_DEPS})
    if(d IN_LIST known)
      list(APPEND own_deps ${d})
    elseif(d MATCHES "^(kelp|ko)_|^wormhole$")
      message(FATAL_ERROR "${name} depends on ${d}, which is not declared before it")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KO_COMPONENTS ${name})
  file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cc")
  foreach(x ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${dir}/${x})
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    ko_unity_library(${name})
    foreach(x ${ARG_ALONE})
      set_source_files_properties(${dir}/${x} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endforeach()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  list(JOIN own_deps " " deps_text)
  set_property(GLOBAL APPEND_STRING PROPERTY KO_LAYERS "${name} ${rel} ${deps_text}\n")
endfunction()

# Writes the layers file of every component declared so far.
function(ko_write_layers)
  get_property(layers GLOBAL PROPERTY KO_LAYERS)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/layers.txt
       CONTENT "# Written by cmake/components.cmake: library folder dependencies.\n${layers}" @ONLY)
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
  ko_unity_test(${name})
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

# ko_unity_test(TARGET): TARGET's files compile sixteen to a translation
# unit, so they parse their headers and emit the templates those instantiate
# once (under the sanitizers at -O0 that is most of a test file's compile;
# sixteen files compile in 60% of the time two units of eight take).
function(ko_unity_test target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
endfunction()

# ko_unity_library(TARGET): a library's files compile eight to a translation
# unit, for the same reason as the tests' (a whole library to a unit gains
# nothing more).
function(ko_unity_library target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
endfunction()

# ko_unity_groups(TARGET DIR FILE... [| FILE...]...): TARGET's files of DIR
# compile one unit per group of files, groups parted by `|`, for a binary
# whose files define file-local names that others define too; a file of no
# group compiles alone.
function(ko_unity_groups target dir)
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  set(n 0)
  foreach(f ${ARGN})
    if(f STREQUAL "|")
      math(EXPR n "${n} + 1")
    else()
      if(NOT EXISTS ${dir}/${f})
        message(FATAL_ERROR "ko_unity_groups(${target}): no file ${dir}/${f}")
      endif()
      set_source_files_properties(${dir}/${f} PROPERTIES UNITY_GROUP ${target}_${n})
    endif()
  endforeach()
endfunction()
