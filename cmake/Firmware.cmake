# Build conventions shared by every folder.
#
#   fw_library(NAME [DEPS lib...])       static library of every .c/.cpp in the folder
#   fw_tests(AREA [DEPS lib...])         one test program per *_test.cpp in the folder
#   fw_benchmarks([DEPS lib...])         one benchmark program per bench_*.cpp
#   fw_add_subdirs(DIR)                  every child of DIR that has a CMakeLists.txt
#
# Our code is built with -Wall -Wextra -Werror and without _FORTIFY_SOURCE: the
# fortified headers rename read() and kin to checked variants, which would slip
# past the platform's --wrap of those calls.

set(FW_WARNINGS -Wall -Wextra -Werror)
set(FW_COMMON_FLAGS -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=0 -fno-omit-frame-pointer)

# A checked build (its own build folder): FW_SANITIZE is a -fsanitize= list, such as
# "address,undefined" or "thread". It applies to every program and module of the
# tree, the engines and the tests included, so a module a checked reader loads is
# checked too.
set(FW_SANITIZE "" CACHE STRING "-fsanitize= list for a checked build (empty: none)")
# The instrumentation makes GCC's flow analysis see uninitialised reads in library
# templates (std::function inside std::regex) that the plain build does not have.
if(FW_SANITIZE)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=${FW_SANITIZE}>"
                      "$<$<COMPILE_LANGUAGE:C,CXX>:-Wno-maybe-uninitialized>")
  add_link_options("-fsanitize=${FW_SANITIZE}")
endif()

function(fw_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

function(fw_compile_options target)
  target_compile_options(${target} PRIVATE ${FW_WARNINGS} ${FW_COMMON_FLAGS})
endfunction()

function(fw_library name)
  cmake_parse_arguments(FW "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  add_library(${name} STATIC ${srcs})
  fw_compile_options(${name})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/platform)
  if(FW_DEPS)
    target_link_libraries(${name} PUBLIC ${FW_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY FW_APP_LIBS ${name})
endfunction()

function(fw_tests area)
  cmake_parse_arguments(FW "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  list(SORT tests)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    set(exe test_${area}_${stem})
    add_executable(${exe} ${t})
    fw_compile_options(${exe})
    target_link_libraries(${exe} PRIVATE ${FW_DEPS} test_support GTest::gmock GTest::gtest_main)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/${area})
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${area})
  endforeach()
endfunction()

# Links every test of an area with all the firmware libraries as one group, as the
# reader links them, for areas whose code reaches subsystems that need each other.
function(fw_tests_link_firmware area)
  get_property(fw_libs GLOBAL PROPERTY FW_APP_LIBS)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    target_link_libraries(test_${area}_${stem} PRIVATE "$<LINK_GROUP:RESCAN,${fw_libs}>")
  endforeach()
endfunction()

function(fw_benchmarks)
  cmake_parse_arguments(FW "" "" "DEPS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench_*.cpp)
  foreach(b ${benches})
    get_filename_component(stem ${b} NAME_WE)
    add_executable(${stem} EXCLUDE_FROM_ALL ${b})
    fw_compile_options(${stem})
    target_link_libraries(${stem} PRIVATE ${FW_DEPS} benchmark::benchmark)
    add_dependencies(benchmarks ${stem})
  endforeach()
endfunction()

# Embedded binary blobs (fw_embed) and the executable's export lists for loadable
# modules (fw_export_symbols).
include(${CMAKE_CURRENT_LIST_DIR}/Embed.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Exports.cmake)
