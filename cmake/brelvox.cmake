# brelvox_package(<name> [DEPS <targets>...] [PRIVATE <targets>...]
#                 [SOURCES <extra sources>...])
# Builds brelvox_<name> from every .cpp in the calling directory (and below).
# DEPS are what the package's headers expose to its users; PRIVATE what only its
# sources use (still linked into the final programs, never on users' include path
# or compile lines through this package).
function(brelvox_package name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE;SOURCES" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT srcs AND NOT ARG_SOURCES)
    return()  # a package that has no sources yet
  endif()
  add_library(brelvox_${name} STATIC ${srcs} ${ARG_SOURCES})
  target_include_directories(brelvox_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(brelvox_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE})
endfunction()

# brelvox_test(<name> [NEEDS_BINARY] [DEPS <targets>...])
# Builds test_<name> from every .cpp in the calling directory and registers its
# cases with CTest. Tests run from a scratch directory of their own.
function(brelvox_test name)
  cmake_parse_arguments(ARG "NEEDS_BINARY" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_include_directories(test_${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} brelvox_test_paths GTest::gtest GTest::gmock GTest::gtest_main)
  # Only suites that run the real executable wait for it to be built.
  if(ARG_NEEDS_BINARY)
    add_dependencies(test_${name} brelvox)
  endif()
  if(BRELVOX_TSAN)
    set(sanitizer_env "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  else()
    set(sanitizer_env "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0")
  endif()
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "${sanitizer_env}")
endfunction()
