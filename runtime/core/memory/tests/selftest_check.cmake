# Runs "qelt --selftest" on the stand-in game and checks the guest memory lines
# and the verdict. -DQELT=<exe> -DGAME=<folder> [-DHOST_PAGE_KIB=<n>]
set(env "QELT_GAME_DIR=${GAME}")
set(kib "[0-9]+")
if(HOST_PAGE_KIB)
  list(APPEND env "QELT_HOST_PAGE_KIB=${HOST_PAGE_KIB}")
  set(kib ${HOST_PAGE_KIB})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env} ${QELT} --selftest
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 120)
set(want
  "guest memory: aslr 0x[0-9a-f]+\\+0x[0-9a-f]+ stack 0x"
  "memory: heap, physical memory, stack move, QueryMemory, GetInfo, the books, readable ranges: ok\n"
  "host pages: ${kib} KiB, guest protections and decommits per host page: ok\n"
  "selftest: passed \\(0 failures\\)\n")
foreach(w IN LISTS want)
  string(REGEX MATCH "${w}" at "${out}")
  if(NOT at)
    message(FATAL_ERROR "missing '${w}' (exit ${rc}):\n${out}\n${err}")
  endif()
endforeach()
string(FIND "${out}" "FAIL" at)
if(NOT rc EQUAL 0 OR NOT at LESS 0)
  message(FATAL_ERROR "exit ${rc}:\n${out}\n${err}")
endif()
