# The race-checking tree of a test tree: the same sources configured with
# ThreadSanitizer instead of UndefinedBehaviorSanitizer, of which only the
# test binaries named in cmake/tsan_rows.cmake are built (with the shared
# runtime they link). Their rows (label tsan) are this tree's: each runs one
# binary of the race-checking tree on the cases of its threads.
#
# - Configure: here, when the tree has not been configured yet or with other
#   settings (as cmake/test_tree.cmake does for the test tree).
# - Build: the target qelt_tsan_tree, in the default target after every other
#   target of this tree, builds the binaries of the rows.
# - Guest memory: ThreadSanitizer keeps its shadow above 2^40 and leaves the
#   low 512 GiB to the program, so the guest's fixed addresses (below 2^39)
#   stay usable; the page marks' table, whose address lies in a range the
#   sanitizer reserves, moves in this tree (CMakeLists.txt).
# - Each row runs the cases of its filter one process each
#   (cmake/tsan_cases.sh).
#
# include() at the end of the top-level CMakeLists.txt of a test tree when
# QELT_TSAN_TREE names the tree's folder.

include_guard(GLOBAL)

get_filename_component(_qts_dir "${QELT_TSAN_TREE}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
set(_qts_args
  -G "${CMAKE_GENERATOR}"
  "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}"
  "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
  "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}"
  "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
  "-DQELT_NO_DEPS=${QELT_NO_DEPS}"
  "-DQELT_DEPS_PREFIX=${QELT_DEPS_PREFIX}"
  "-DQELT_WERROR=${QELT_WERROR}"
  "-DQELT_TEST_DEBUG=${QELT_TEST_DEBUG}"
  -DQELT_UBSAN=OFF -DQELT_TSAN=ON -DQELT_TESTS=ON -DQELT_BENCHMARKS=OFF "-DQELT_TEST_TREE=" "-DQELT_TSAN_TREE=")
foreach(_lang C CXX)
  if(CMAKE_${_lang}_COMPILER_LAUNCHER)
    list(APPEND _qts_args "-DCMAKE_${_lang}_COMPILER_LAUNCHER=${CMAKE_${_lang}_COMPILER_LAUNCHER}")
  endif()
endforeach()

set(_qts_stamp "${_qts_dir}/qelt-tsan-tree.args")
set(_qts_have "")
if(EXISTS "${_qts_stamp}")
  file(READ "${_qts_stamp}" _qts_have)
endif()
if(NOT EXISTS "${_qts_dir}/CMakeCache.txt" OR NOT EXISTS "${_qts_dir}/build.ninja"
   OR NOT _qts_have STREQUAL "${_qts_args}")
  message(STATUS "Configuring the race-checking tree ${_qts_dir}")
  file(MAKE_DIRECTORY "${_qts_dir}" "${CMAKE_BINARY_DIR}/logs")
  file(REMOVE "${_qts_stamp}")
  set(_qts_log "${CMAKE_BINARY_DIR}/logs/tsan-tree-configure.log")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${CMAKE_SOURCE_DIR}" -B "${_qts_dir}" ${_qts_args}
    OUTPUT_FILE "${_qts_log}" ERROR_FILE "${_qts_log}"
    RESULT_VARIABLE _qts_rc)
  if(NOT _qts_rc EQUAL 0)
    message(FATAL_ERROR "Configuring the race-checking tree ${_qts_dir} failed (${_qts_log})")
  endif()
  file(WRITE "${_qts_stamp}" "${_qts_args}")
endif()

include(${CMAKE_SOURCE_DIR}/cmake/tsan_rows.cmake)

# Every target of this tree that the default target builds (the race-checking
# tree's build comes after them, so that the two do not compete).
qelt_default_targets("${CMAKE_SOURCE_DIR}" _qts_after)

set(_qts_targets "")
set(_qts_supp ${CMAKE_SOURCE_DIR}/cmake/tsan.supp)
foreach(row ${QELT_TSAN_ROWS})
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 name)
  list(GET parts 1 target)
  list(GET parts 2 filter)
  list(LENGTH parts np)
  set(extra_env "")
  set(label tsan)
  if(np GREATER 3)
    list(GET parts 3 extra_env)
    if(extra_env STREQUAL "pending")
      set(label tsan-pending)
      set(extra_env "")
    endif()
    string(REPLACE "," ";" extra_env "${extra_env}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "cmake/tsan_rows.cmake: row ${name} names ${target}, which this tree does not build")
  endif()
  list(APPEND _qts_targets ${target})
  # The binary's place in the race-checking tree: the same folder as here.
  get_target_property(bin_dir ${target} BINARY_DIR)
  file(RELATIVE_PATH rel "${CMAKE_BINARY_DIR}" "${bin_dir}")
  add_test(NAME tsan.${name} COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/tsan_cases.sh "${_qts_dir}/${rel}/${target}"
    "${filter}" WORKING_DIRECTORY "${bin_dir}")
  set_tests_properties(tsan.${name} PROPERTIES LABELS ${label} TIMEOUT 600
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=${_qts_supp};${extra_env}"
    # The validation layer is not built with the sanitizer, and triples the
    # time of a run; these rows look for races, the device rows for misuse.
    ENVIRONMENT_MODIFICATION "QELT_TEST_VK_LAYER=unset:")
endforeach()
list(REMOVE_DUPLICATES _qts_targets)

set(_qts_jobs "")
if(QELT_TEST_TREE_JOBS)
  set(_qts_jobs --parallel ${QELT_TEST_TREE_JOBS})
endif()
add_custom_target(qelt_tsan_tree ALL
  COMMAND ${CMAKE_COMMAND} --build "${_qts_dir}" ${_qts_jobs} --target ${_qts_targets}
  COMMENT "Building the race-checking tree ${_qts_dir}"
  USES_TERMINAL VERBATIM)
if(_qts_after)
  add_dependencies(qelt_tsan_tree ${_qts_after})
endif()
