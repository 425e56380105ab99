# Writes one replay test per fuzz target into OUT, from the list pv_fuzz_replay itself prints
# (the format records): each replays fuzz/regress/NAME and the shared corpus folder of the
# target; "detect" replays the whole corpus and every regression.
#   cmake -DREPLAY=pv_fuzz_replay -DCORPUS=dir -DREGRESS=dir -DOUT=file -P replay_tests.cmake
execute_process(COMMAND ${REPLAY} --list OUTPUT_VARIABLE list RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${REPLAY} --list failed")
endif()
string(REPLACE "\n" ";" lines "${list}")
set(text "")
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REPLACE " " ";" parts "${line}")
  list(GET parts 0 name)
  list(GET parts 1 folder)
  if(name STREQUAL "detect")
    set(paths "[==[${CORPUS}]==] [==[${REGRESS}]==]")
  else()
    set(paths "[==[${REGRESS}/${name}]==]")
    if(EXISTS "${CORPUS}/${folder}")
      string(APPEND paths " [==[${CORPUS}/${folder}]==]")
    endif()
  endif()
  string(APPEND text "add_test(fuzz_replay_${name} [==[${REPLAY}]==] ${name} ${paths})\n"
                     "set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 600)\n")
endforeach()
file(WRITE "${OUT}" "${text}")
