# Helpers shared by every folder's CMakeLists.txt.
find_package(GTest REQUIRED)
include(GoogleTest)

# amb_library(<folder> SOURCES ... [DEPS ...]): the one library target of a src/ folder, named amb_<folder>.
function(amb_library folder)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(amb_${folder} STATIC ${A_SOURCES})
  target_include_directories(amb_${folder} PUBLIC ${AMB_SRC_DIR})
  target_link_libraries(amb_${folder} PUBLIC ${A_DEPS})
endfunction()

# amb_gtest(<name> SOURCES ... [DEPS ...] [LABELS ...]): a gtest executable whose cases become ctest tests.
function(amb_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${AMB_SRC_DIR} ${CMAKE_SOURCE_DIR}/test)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set(props TIMEOUT 300)
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# amb_program_malloc(<target>): a program allocates with jemalloc when the build has it. osip2 makes a
# dozen small allocations per header and a 15 KB one per transaction; glibc's malloc answers each of
# those large ones by consolidating its fast bins, which cost half of a SIP transaction's time, and
# gives every busy pool thread an arena of its own. Sanitizer builds keep the sanitizer's allocator.
function(amb_program_malloc target)
  if(TARGET PkgConfig::JEMALLOC)
    target_link_libraries(${target} PRIVATE PkgConfig::JEMALLOC)
  endif()
endfunction()
