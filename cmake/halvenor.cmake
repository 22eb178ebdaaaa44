# A library made of every source file in one folder: subsystems gain files without touching the build.
function(halvenor_folder_library name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(_srcs)
    add_library(${name} STATIC ${_srcs})
    set(_scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(_scope INTERFACE)
  endif()
  target_include_directories(${name} ${_scope} ${PROJECT_SOURCE_DIR}/src)
  if(ARGN)
    target_link_libraries(${name} ${_scope} ${ARGN})
  endif()
endfunction()

# One test executable per folder, <folder>_tests, from every *_test.cpp in it: the libraries (WebKit for
# the host) are linked once per folder instead of once per file. ctest still runs each test in a process
# of its own, so a test that crashes fails alone, and a file's gtest environment sets up only for that
# file's tests (testing/file_environment.hpp). Each file also has an executable of its own,
# <folder>_<file>, built only when asked for: a quick build of one file's tests, or of a few files (the
# ThreadSanitizer run). Suite names are unique across a folder; file-local helpers stay in an anonymous
# namespace.
function(halvenor_folder_tests dir)
  file(GLOB _tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT _tests)
    return()
  endif()
  get_filename_component(_d ${dir} NAME)
  set(_targets ${_d}_tests)
  add_executable(${_d}_tests ${_tests})
  # The tests are listed at build time, beside every other compile job of a cold build: the bound on the
  # listing only ends a hang.
  gtest_discover_tests(${_d}_tests DISCOVERY_TIMEOUT 300 PROPERTIES LABELS ${_d})
  foreach(_t ${_tests})
    get_filename_component(_n ${_t} NAME_WE)
    add_executable(${_d}_${_n} EXCLUDE_FROM_ALL ${_t})
    list(APPEND _targets ${_d}_${_n})
  endforeach()
  foreach(_target ${_targets})
    target_link_libraries(${_target} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  endforeach()
endfunction()
