# One ctest row per test binary that runs the binary whole, without a filter:
# every case in one process, in the order GoogleTest gives them, so that a
# case relying on another's leftovers (a device, settings or globals left
# changed) or leaving the process unable to run the next one fails here,
# while the per-case rows (one process each) would pass.
#
# - Each GoogleTest executable of the tree gets a row whole.<target>, with the
#   labels `whole` and its folder's label (qelt_tests records it as the target
#   property QELT_TEST_LABEL; other binaries take the word after "qelt_").
# - A binary named in cmake/whole_pending.txt (one "<target> <reason>" a line)
#   gets the label `whole-pending` instead of `whole`: a known fault of the
#   code under test, not yet mended. ./test.sh leaves labels ending in
#   "-pending" out unless they are asked for (-L whole-pending).
# - Binaries built with ThreadSanitizer get the options their per-case rows
#   have (a report fails the run).
#
# include() at the end of the top-level CMakeLists.txt of a tree with tests.

include_guard(GLOBAL)

function(_qelt_gtest_binaries dir out)
  set(acc "")
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(libs AND ("GTest::gtest_main" IN_LIST libs OR "GTest::gtest" IN_LIST libs))
        list(APPEND acc ${t})
      endif()
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    _qelt_gtest_binaries("${d}" sub)
    list(APPEND acc ${sub})
  endforeach()
  set(${out} ${acc} PARENT_SCOPE)
endfunction()

function(qelt_whole_rows)
  set(pending_file ${CMAKE_SOURCE_DIR}/cmake/whole_pending.txt)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pending_file})
  set(pending "")
  if(EXISTS ${pending_file})
    file(STRINGS ${pending_file} lines REGEX "^[A-Za-z0-9_]+ ")
    foreach(l ${lines})
      string(REGEX REPLACE " .*" "" name "${l}")
      list(APPEND pending ${name})
    endforeach()
  endif()
  _qelt_gtest_binaries(${CMAKE_SOURCE_DIR} bins)
  foreach(t ${bins})
    get_target_property(label ${t} QELT_TEST_LABEL)
    if(NOT label)
      string(REGEX REPLACE "^qelt_([a-z0-9]+)_.*" "\\1" label ${t})
    endif()
    set(kind whole)
    if(t IN_LIST pending)
      set(kind whole-pending)
      list(REMOVE_ITEM pending ${t})
    endif()
    get_target_property(wd ${t} BINARY_DIR)
    add_test(NAME whole.${t} COMMAND ${t} WORKING_DIRECTORY ${wd})
    set_tests_properties(whole.${t} PROPERTIES LABELS "${kind};${label}" TIMEOUT 600)
    get_target_property(lopts ${t} LINK_OPTIONS)
    if(lopts AND "-fsanitize=thread" IN_LIST lopts)
      set_tests_properties(whole.${t} PROPERTIES ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:exitcode=66")
    endif()
  endforeach()
  # A name left over is a binary that no longer exists: the list is stale.
  if(pending)
    message(FATAL_ERROR "cmake/whole_pending.txt names test binaries this tree does not have: ${pending}")
  endif()
endfunction()
