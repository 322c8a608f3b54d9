# Fuzzing: a build folder of its own, configured with clang and FW_FUZZ=ON (`make
# fuzz-build`). Every firmware library is built with libFuzzer's coverage and
# AddressSanitizer + UndefinedBehaviorSanitizer; each harness under fuzz/ is one
# program linked as the reader is (all the firmware libraries as one group, the
# platform's call wrapping included).
#
#   fw_fuzzer(NAME)    fuzz/NAME_fuzzer.cpp, seeds in fuzz/corpus/NAME/
#
# In the ordinary build the same line adds a test that runs the harness of the fuzz
# build folder (FW_FUZZ_BUILD) over its committed seeds and fuzzes a few seconds more.
option(FW_FUZZ "build the libFuzzer harnesses (clang)" OFF)
set(FW_FUZZ_BUILD "" CACHE PATH "the fuzz build folder whose harnesses the tests run")
set(FW_FUZZ_SECONDS 3 CACHE STRING "how long each test fuzzes after its seeds")

# Calls through the kernel's FUNCPTR (int (*)(...)) to task entries of other types are
# how its API is made, so the function-type check stays off.
set(FW_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
    -fno-sanitize-recover=undefined)
if(FW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FW_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${FW_FUZZ_FLAGS}>")
  # Warnings clang has and GCC does not (fields and constants kept for the record
  # layouts and register maps they document) stay warnings here.
  add_compile_options(-Wno-error=unused-private-field -Wno-error=unused-const-variable)
  add_link_options(-fsanitize=address,undefined)
endif()

function(fw_fuzzer name)
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzzer.cpp)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(FW_FUZZ)
    get_property(fw_libs GLOBAL PROPERTY FW_APP_LIBS)
    set(exe ${name}_fuzzer)
    add_executable(${exe} EXCLUDE_FROM_ALL ${src})
    fw_compile_options(${exe})
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${exe} PRIVATE fuzz_support vx "$<LINK_GROUP:RESCAN,${fw_libs}>")
    add_dependencies(fuzzers ${exe})
  else()
    add_test(NAME fuzz_${name}
             COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer --fresh ${FW_FUZZ_BUILD}/fuzz/${name}_fuzzer ${corpus}
                     ${FW_FUZZ_SECONDS} ${CMAKE_CURRENT_BINARY_DIR}/found/${name})
    set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz SKIP_RETURN_CODE 77)
  endif()
endfunction()
