# Makes fuzz_NAME, a link to the one libFuzzer program, for every fuzz target pv_fuzz_replay
# lists (the format records); the program picks its target from the name it is run as.
#   cmake -DREPLAY=pv_fuzz_replay -DFUZZER=pv_fuzz -DDIR=dir -P fuzz_links.cmake
execute_process(COMMAND ${REPLAY} --list OUTPUT_VARIABLE list RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${REPLAY} --list failed")
endif()
string(REPLACE "\n" ";" lines "${list}")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REPLACE " " ";" parts "${line}")
  list(GET parts 0 name)
  file(CREATE_LINK "${FUZZER}" "${DIR}/fuzz_${name}" SYMBOLIC)
endforeach()
