# The test tree of a product tree: the same sources configured with
# UndefinedBehaviorSanitizer, the unit tests and the fuzz targets, without
# benchmarks. include() it at the end of the top-level CMakeLists.txt when
# QELT_TEST_TREE names the tree's folder.
#
# - Configure: here, when the tree has not been configured yet or was
#   configured with other settings than this tree's (compilers and their
#   launchers, build type, dependency prefix, QELT_WERROR). After that the
#   tree's own build re-runs CMake when a CMakeLists.txt changes.
# - Build: the target qelt_test_tree (in the default target, after every other
#   target of this tree) runs `cmake --build` on it; QELT_TEST_TREE_JOBS or
#   CMAKE_BUILD_PARALLEL_LEVEL sets its parallel jobs.
# - Test: this tree's test file includes the test tree's, so ctest on this
#   tree runs the tests of both (and fails when the test tree has none).

include_guard(GLOBAL)

get_filename_component(_qtt_dir "${QELT_TEST_TREE}" ABSOLUTE BASE_DIR "${CMAKE_BINARY_DIR}")
if(_qtt_dir STREQUAL CMAKE_BINARY_DIR)
  message(FATAL_ERROR "QELT_TEST_TREE must be another folder than this build tree")
endif()

set(_qtt_args
  -G "${CMAKE_GENERATOR}"
  "-DCMAKE_MAKE_PROGRAM=${CMAKE_MAKE_PROGRAM}"
  "-DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}"
  "-DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}"
  "-DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}"
  "-DQELT_NO_DEPS=${QELT_NO_DEPS}"
  "-DQELT_DEPS_PREFIX=${QELT_DEPS_PREFIX}"
  "-DQELT_WERROR=${QELT_WERROR}"
  "-DQELT_TEST_DEBUG=${QELT_TEST_DEBUG}"
  -DQELT_UBSAN=ON -DQELT_TESTS=ON -DQELT_BENCHMARKS=OFF "-DQELT_TEST_TREE=")
# A compiler launcher (ccache) only when the caller gave this tree one.
foreach(_lang C CXX)
  if(CMAKE_${_lang}_COMPILER_LAUNCHER)
    list(APPEND _qtt_args "-DCMAKE_${_lang}_COMPILER_LAUNCHER=${CMAKE_${_lang}_COMPILER_LAUNCHER}")
  endif()
endforeach()

set(_qtt_stamp "${_qtt_dir}/qelt-test-tree.args")
set(_qtt_want "${_qtt_args}")
set(_qtt_have "")
if(EXISTS "${_qtt_stamp}")
  file(READ "${_qtt_stamp}" _qtt_have)
endif()
if(NOT EXISTS "${_qtt_dir}/CMakeCache.txt" OR NOT EXISTS "${_qtt_dir}/CTestTestfile.cmake"
   OR NOT _qtt_have STREQUAL _qtt_want)
  message(STATUS "Configuring the test tree ${_qtt_dir}")
  file(MAKE_DIRECTORY "${_qtt_dir}" "${CMAKE_BINARY_DIR}/logs")
  file(REMOVE "${_qtt_stamp}")
  set(_qtt_log "${CMAKE_BINARY_DIR}/logs/test-tree-configure.log")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${CMAKE_SOURCE_DIR}" -B "${_qtt_dir}" ${_qtt_args}
    OUTPUT_FILE "${_qtt_log}" ERROR_FILE "${_qtt_log}"
    RESULT_VARIABLE _qtt_rc)
  if(NOT _qtt_rc EQUAL 0)
    file(STRINGS "${_qtt_log}" _qtt_lines)
    list(LENGTH _qtt_lines _n)
    math(EXPR _from "${_n} - 30")
    if(_from LESS 0)
      set(_from 0)
    endif()
    list(SUBLIST _qtt_lines ${_from} -1 _qtt_tail)
    list(JOIN _qtt_tail "\n" _qtt_tail)
    message(FATAL_ERROR "Configuring the test tree ${_qtt_dir} failed (${_qtt_log}):\n${_qtt_tail}")
  endif()
  file(WRITE "${_qtt_stamp}" "${_qtt_want}")
endif()

# Every target of this tree that the default target builds.
qelt_default_targets("${CMAKE_SOURCE_DIR}" _qtt_after)

# Everything but the test tree: setup.sh builds it first, as a step of its own.
add_custom_target(qelt_product)
if(_qtt_after)
  add_dependencies(qelt_product ${_qtt_after})
endif()

set(_qtt_jobs "")
if(QELT_TEST_TREE_JOBS)
  set(_qtt_jobs --parallel ${QELT_TEST_TREE_JOBS})
endif()
add_custom_target(qelt_test_tree ALL
  COMMAND ${CMAKE_COMMAND} --build "${_qtt_dir}" ${_qtt_jobs}
  COMMENT "Building the test tree ${_qtt_dir}"
  USES_TERMINAL VERBATIM)
# After the product, so that the two builds do not compete for the processors.
if(_qtt_after)
  add_dependencies(qelt_test_tree ${_qtt_after})
endif()

set(_qtt_ctest "${CMAKE_BINARY_DIR}/CTestTestTree.cmake")
file(WRITE "${_qtt_ctest}" "# The tests of the test tree ${_qtt_dir}, run with this tree's.
if(NOT EXISTS \"${_qtt_dir}/CTestTestfile.cmake\")
  message(FATAL_ERROR \"the test tree ${_qtt_dir} has no tests: run cmake --build ${CMAKE_BINARY_DIR}\")
endif()
subdirs(\"${_qtt_dir}\")
")
set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY TEST_INCLUDE_FILES "${_qtt_ctest}")
