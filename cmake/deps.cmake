# Third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
if(KO_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KO_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Every ko command is one short process: resolving symbols against a dozen
# shared libraries took a quarter of a small command's run. Outside sanitizer
# builds the libraries above are therefore linked from their static archives,
# when every archive is installed, and the C library stays shared (host
# lookups keep going through the system's resolver). ko_link_statically adds
# the C++ runtime to a program and links it at a fixed address.
if(NOT KO_SANITIZE)
  set(KO_STATIC_ARCHIVES ON)
  foreach(name lz4 xxhash sodium crypto icui18n icuuc icudata)
    find_library(KO_STATIC_${name} NAMES lib${name}.a)
    if(NOT KO_STATIC_${name})
      message(STATUS "lib${name}.a not found: the libraries are linked dynamically")
      set(KO_STATIC_ARCHIVES OFF)
    endif()
  endforeach()
  if(KO_STATIC_ARCHIVES)
    set_property(TARGET PkgConfig::LZ4 PROPERTY INTERFACE_LINK_LIBRARIES ${KO_STATIC_lz4})
    set_property(TARGET PkgConfig::XXHASH PROPERTY INTERFACE_LINK_LIBRARIES ${KO_STATIC_xxhash})
    set_property(TARGET PkgConfig::SODIUM PROPERTY INTERFACE_LINK_LIBRARIES ${KO_STATIC_sodium})
    set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${KO_STATIC_crypto}
      INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS};Threads::Threads")
    foreach(c uc i18n)
      set_target_properties(ICU::${c} PROPERTIES IMPORTED_LOCATION ${KO_STATIC_icu${c}}
        IMPORTED_LOCATION_RELEASE ${KO_STATIC_icu${c}} IMPORTED_LOCATION_DEBUG ${KO_STATIC_icu${c}})
    endforeach()
    set_property(TARGET ICU::uc PROPERTY INTERFACE_LINK_LIBRARIES
      "${KO_STATIC_icudata};${CMAKE_DL_LIBS};Threads::Threads")
    set_property(TARGET ICU::i18n PROPERTY INTERFACE_LINK_LIBRARIES ICU::uc)
  endif()
endif()

function(ko_link_statically target)
  if(KO_STATIC_ARCHIVES)
    # Not position independent either: relocating the 26,000 addresses of a
    # PIE of this size took the loader a millisecond and a half per command.
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc -no-pie)
  endif()
endfunction()
