include(GoogleTest)
# Helpers shared by every folder of the runtime.
#
# qelt_library(<label> [WHOLE] [LAYER])
#   Makes the static library qelt_<label> from the .cpp/.c/.S files of the
#   calling folder (not its tests/ subfolder) and registers it with the
#   executable's link group. Extra link dependencies go through
#   target_link_libraries(qelt_<label> ...) after the call. WHOLE links every
#   object of the library, referenced or not: for folders whose objects are
#   reached only through link-time tables (override and observer rows, weak
#   section entry points), which the linker would otherwise leave out.
#   LAYER keeps the library out of the link group: it is one layer of a stack
#   (the Vulkan back end's folders) that links in the order its libraries
#   declare, each naming the layer below it with
#   target_link_libraries(qelt_<label> PUBLIC qelt_<lower>), the bottom one
#   naming none; see qelt_link_runtime_now for what that order enforces.
#   With QELT_WERROR its warnings are errors.
#
# qelt_tests(<label> [ASAN] [STATIC] [NAME <suffix>] [DIR <subfolder>] [SOURCES ...] [LIBS ...])
#   One GoogleTest binary qelt_<label>_tests from tests/*_test.cpp of the calling
#   folder, discovered into ctest with the label <label>. ASAN adds
#   AddressSanitizer: only for tests that map no guest memory. NAME makes the
#   binary qelt_<label>_<suffix>_tests, so that one label can have two binaries
#   (one with AddressSanitizer, one that maps guest memory); DIR globs
#   <subfolder>/*_test.cpp instead of tests/. Only in a tree with QELT_TESTS.
#   The binary links the runtime as the shared library qelt_runtime (one copy
#   of the runtime for all test binaries, see qelt_runtime_shared_library);
#   STATIC links the folder libraries into the binary as the executable does,
#   for tests that need the executable's own link: link-time tables read from
#   the test binary, or archive members left out.

# The runtime's own code (folder libraries, the executable) builds without a
# warning; tests, tools and third-party code are not held to it.
set(QELT_WERROR_FLAGS "")
if(QELT_WERROR)
  set(QELT_WERROR_FLAGS -Werror)
endif()

# QELT_LIBS and QELT_WHOLE_LIBS hold every library (plain and WHOLE ones, the
# layers too: a binary that links them all as one group, as the sanitizer
# test binaries of single files do, reads them); QELT_LAYER_LIBS the layers.
set_property(GLOBAL PROPERTY QELT_LIBS "")
set_property(GLOBAL PROPERTY QELT_WHOLE_LIBS "")
set_property(GLOBAL PROPERTY QELT_LAYER_LIBS "")

function(qelt_library label)
  cmake_parse_arguments(L "WHOLE;LAYER" "" "" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  set(extra ${L_UNPARSED_ARGUMENTS})
  if(NOT srcs AND NOT extra)
    return()   # a folder whose first sources have not landed yet
  endif()
  add_library(qelt_${label} STATIC ${srcs} ${extra})
  if(QELT_RUNTIME_SHARED)
    # Also linked into the shared qelt_runtime of the test binaries.
    set_target_properties(qelt_${label} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_include_directories(qelt_${label} PUBLIC ${CMAKE_SOURCE_DIR}/runtime ${QELT_GEN_DIR}/..)
  target_compile_options(qelt_${label} PRIVATE ${QELT_ARCH_FLAGS} ${QELT_WERROR_FLAGS})
  if(L_WHOLE)
    set_property(GLOBAL APPEND PROPERTY QELT_WHOLE_LIBS qelt_${label})
  else()
    set_property(GLOBAL APPEND PROPERTY QELT_LIBS qelt_${label})
  endif()
  if(L_LAYER)
    set_property(GLOBAL APPEND PROPERTY QELT_LAYER_LIBS qelt_${label})
    set_target_properties(qelt_${label} PROPERTIES QELT_WHOLE ${L_WHOLE})
  endif()
endfunction()

# _qelt_runtime_sets(): in the caller, _group (the libraries of the link group:
# neither WHOLE nor a layer), _whole (the WHOLE ones that are no layer),
# _layers (every layer), _whole_layers (the WHOLE layers) and _tops (the layers
# no other layer links: the top of the stack, which brings the rest).
function(_qelt_runtime_sets)
  get_property(libs GLOBAL PROPERTY QELT_LIBS)
  get_property(whole GLOBAL PROPERTY QELT_WHOLE_LIBS)
  get_property(layers GLOBAL PROPERTY QELT_LAYER_LIBS)
  set(wl)
  set(tops ${layers})
  foreach(l ${layers})
    get_target_property(w ${l} QELT_WHOLE)
    if(w)
      list(APPEND wl ${l})
    endif()
    get_target_property(deps ${l} LINK_LIBRARIES)
    if(deps)
      list(REMOVE_ITEM tops ${deps})
    endif()
  endforeach()
  if(layers)
    list(REMOVE_ITEM libs ${layers})
    list(REMOVE_ITEM whole ${layers})
  endif()
  set(_group ${libs} PARENT_SCOPE)
  set(_whole ${whole} PARENT_SCOPE)
  set(_layers ${layers} PARENT_SCOPE)
  set(_whole_layers ${wl} PARENT_SCOPE)
  set(_tops ${tops} PARENT_SCOPE)
endfunction()

# qelt_close_layers(): once every folder was added (runtime/CMakeLists.txt),
# the bottom layer links the link group after itself, so that the layers'
# calls into the other libraries resolve; the shared qelt_runtime, which has
# every library whole, takes no group.
function(qelt_close_layers)
  _qelt_runtime_sets()
  foreach(l ${_layers})
    get_target_property(deps ${l} LINK_LIBRARIES)
    set(below)
    foreach(d ${deps})
      if(d IN_LIST _layers)
        set(below ${d})
      endif()
    endforeach()
    if(NOT below)
      list(JOIN _group "," joined)
      target_link_libraries(${l} INTERFACE
        "$<$<NOT:$<STREQUAL:$<TARGET_PROPERTY:QELT_RUNTIME_LINK>,WHOLE>>:$<LINK_GROUP:RESCAN,${joined}>>")
    endif()
  endforeach()
endfunction()

# The runtime libraries as one link group: the folders call each other both
# ways (settings log through the core, the core reads settings), so the linker
# rescans. The group is complete only once every folder was added, so targets
# are only recorded here and linked at the end of runtime/CMakeLists.txt.
function(qelt_link_runtime target)
  set_property(GLOBAL APPEND PROPERTY QELT_RUNTIME_USERS ${target})
endfunction()

# The link line of a runtime user: the WHOLE libraries, the link group, then
# the layers from the top down (each after the layers above it, as they
# declare), then the group again (qelt_close_layers) for the layers' calls into
# the rest. The group resolves both ways; the layers do not: an archive is
# searched once, at its place, so a call from a layer into one above it is an
# undefined reference, unless that archive's member defining it was already
# pulled in (by a caller above, by the group, by a hook object kept with
# --undefined). A WHOLE layer is linked whole at its own place, each of its
# objects' calls up checked so. Only tools/check/vk_layers.py, which reads
# the archives, sees every call up.
#
# A target marked with the property QELT_RUNTIME_LINK SHARED (qelt_tests
# without STATIC) gets the shared qelt_runtime ahead of the same line: the
# library defines every runtime symbol, so no archive member is pulled in, and
# the libraries still bring their include folders, definitions and the system
# libraries they link. Its link checks no layer.
function(qelt_link_runtime_now target)
  _qelt_runtime_sets()
  set(libs ${_group})
  get_target_property(how ${target} QELT_RUNTIME_LINK)
  if(how STREQUAL "SHARED" AND TARGET qelt_runtime)
    target_link_libraries(${target} PRIVATE qelt_runtime)
    list(APPEND libs ${_whole})
  else()
    foreach(w ${_whole})
      target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${w}>")
    endforeach()
    foreach(w ${_whole_layers})
      set_target_properties(${target} PROPERTIES LINK_LIBRARY_OVERRIDE_${w} WHOLE_ARCHIVE)
    endforeach()
  endif()
  list(JOIN libs "," joined)
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${joined}>" ${_tops})
endfunction()

# qelt_runtime_shared_library(): in a tree with QELT_RUNTIME_SHARED, the shared
# library qelt_runtime of every folder library (each whole), which the test
# binaries link instead of a copy of the runtime each. Called once every folder
# was added (runtime/CMakeLists.txt). The executable build/qelt never links it.
function(qelt_runtime_shared_library)
  if(NOT QELT_RUNTIME_SHARED)
    return()
  endif()
  _qelt_runtime_sets()
  # The layers from the top down: each brings the ones it declares below it,
  # whole as well.
  set(libs ${_group} ${_whole} ${_tops})
  set(src ${CMAKE_BINARY_DIR}/obj-dist/qelt_runtime.c)
  # Written only when its text changes, so that a new configure relinks nothing.
  file(CONFIGURE OUTPUT ${src}
    CONTENT "/* The shared runtime of the test binaries: its objects come from the folder libraries. */\n")
  add_library(qelt_runtime SHARED ${src})
  list(JOIN libs "," joined)
  target_link_libraries(qelt_runtime PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${joined}>")
  set_target_properties(qelt_runtime PROPERTIES QELT_RUNTIME_LINK WHOLE)
  foreach(l ${_layers})
    set_target_properties(qelt_runtime PROPERTIES LINK_LIBRARY_OVERRIDE_${l} WHOLE_ARCHIVE)
  endforeach()
  target_link_options(qelt_runtime PRIVATE ${QELT_DEBUG_LINK_FLAGS})
endfunction()

function(qelt_tests label)
  if(NOT QELT_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ASAN;STATIC" "NAME;DIR" "SOURCES;LIBS" ${ARGN})
  if(NOT T_DIR)
    set(T_DIR tests)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${T_DIR}/*_test.cpp)
  list(APPEND srcs ${T_SOURCES})
  if(NOT srcs)
    return()
  endif()
  if(T_NAME)
    set(t qelt_${label}_${T_NAME}_tests)
  else()
    set(t qelt_${label}_tests)
  endif()
  add_executable(${t} ${srcs})
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/runtime ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${t} PRIVATE ${QELT_ARCH_FLAGS})
  target_link_libraries(${t} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock qelt_test_support ${T_LIBS})
  target_link_options(${t} PRIVATE ${QELT_DEBUG_LINK_FLAGS})
  if(QELT_RUNTIME_SHARED AND NOT T_STATIC)
    set_target_properties(${t} PROPERTIES QELT_RUNTIME_LINK SHARED)
  endif()
  qelt_link_runtime(${t})
  # The race-checking tree has ThreadSanitizer everywhere, which excludes
  # AddressSanitizer; its rows are cmake/tsan_rows.cmake's, not discovered.
  if(T_ASAN AND NOT QELT_TSAN)
    target_compile_options(${t} PRIVATE -fsanitize=address -fno-omit-frame-pointer)
    target_link_options(${t} PRIVATE -fsanitize=address)
  endif()
  # QELT_BINARY_DIR and QELT_SOURCE_DIR come from qelt_test_paths.h, which
  # only the sources that use them include.
  target_include_directories(${t} PRIVATE ${QELT_TEST_PATHS_DIR})
  if(NOT QELT_TSAN)
    gtest_discover_tests(${t} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
  endif()
  set_target_properties(${t} PROPERTIES QELT_TEST_LABEL ${label})
endfunction()

# qelt_benchmark(<name> [SOURCES ...] [LIBS ...])
#   A Google Benchmark binary qelt_<name>_bench from bench/*_bench.cpp of the
#   calling folder (or the given sources), linked against the runtime. Built
#   with everything else where QELT_BENCHMARKS is on, never run by ctest. The
#   pipeline cache a run saves goes into a temporary folder of the run
#   (tests/support/bench_env.cpp).
function(qelt_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QELT_BENCHMARKS OR NOT TARGET benchmark::benchmark)
    return()
  endif()
  set(srcs ${B_SOURCES})
  if(NOT srcs)
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*_bench.cpp)
  endif()
  if(NOT srcs)
    return()
  endif()
  set(t qelt_${name}_bench)
  add_executable(${t} ${srcs} ${CMAKE_SOURCE_DIR}/tests/support/bench_env.cpp)
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/runtime ${QELT_GEN_DIR}/.. ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_options(${t} PRIVATE ${QELT_ARCH_FLAGS})
  target_link_libraries(${t} PRIVATE benchmark::benchmark ${B_LIBS})
  target_link_options(${t} PRIVATE ${QELT_DEBUG_LINK_FLAGS})
  qelt_link_runtime(${t})
endfunction()

# qelt_glsl_headers(<target> [VALIDATE] [USERS <targets>...] ENTRIES <entry>...)
#   Compiles GLSL shaders with glslangValidator into C array headers
#   gen/<var>.h of the calling folder's build directory (array <var>), made by
#   the custom target <target>. An entry is "src[|env[|var]]": src relative to
#   the calling folder, env the glslang target environment (vulkan1.3 when
#   empty), var the array's name (the file name with its dots as underscores
#   when empty). VALIDATE also checks each module with spirv-val for Vulkan
#   1.3. Each existing target of USERS waits for the headers and includes gen/.
find_program(QELT_GLSLANG NAMES glslangValidator)
find_program(QELT_SPIRV_VAL NAMES spirv-val)
function(qelt_glsl_headers target)
  cmake_parse_arguments(G "VALIDATE" "" "USERS;ENTRIES" ${ARGN})
  if(NOT QELT_GLSLANG OR (G_VALIDATE AND NOT QELT_SPIRV_VAL))
    message(FATAL_ERROR "glslangValidator and spirv-val are needed (packages glslang-tools, spirv-tools)")
  endif()
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/gen)
  set(headers)
  foreach(e ${G_ENTRIES})
    string(REPLACE "|" ";" parts "${e}")
    list(LENGTH parts np)
    list(GET parts 0 s)
    set(env vulkan1.3)
    if(np GREATER 1)
      list(GET parts 1 env)
    endif()
    get_filename_component(name ${s} NAME)
    string(REPLACE "." "_" var ${name})
    if(np GREATER 2)
      list(GET parts 2 var)
    endif()
    set(src ${CMAKE_CURRENT_SOURCE_DIR}/${s})
    set(hdr ${gen}/${var}.h)
    set(check)
    if(G_VALIDATE)
      set(check COMMAND ${QELT_GLSLANG} -V --target-env ${env} -o ${gen}/${var}.spv ${src}
        COMMAND ${QELT_SPIRV_VAL} --target-env vulkan1.3 ${gen}/${var}.spv)
    endif()
    add_custom_command(OUTPUT ${hdr}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
      ${check}
      COMMAND ${QELT_GLSLANG} -V --target-env ${env} --vn ${var} -o ${hdr} ${src}
      DEPENDS ${src}
      COMMENT "Compiling the shader ${name} (${env}) into ${var}.h"
      VERBATIM)
    list(APPEND headers ${hdr})
  endforeach()
  add_custom_target(${target} DEPENDS ${headers})
  foreach(u ${G_USERS})
    if(TARGET ${u})
      add_dependencies(${u} ${target})
      target_include_directories(${u} PRIVATE ${gen})
    endif()
  endforeach()
endfunction()

# qelt_glsl_modules(<target> <dir> <define> USERS <targets>... SOURCES <files>...)
#   Compiles GLSL shaders with glslangValidator (Vulkan 1.3) into SPIR-V files
#   <dir>/<file name>.spv of the calling folder's build directory, made by the
#   custom target <target>. Each existing target of USERS waits for them and
#   gets the folder's path as the string macro <define>.
function(qelt_glsl_modules target dir define)
  cmake_parse_arguments(G "" "" "USERS;SOURCES" ${ARGN})
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${dir})
  set(outs)
  foreach(src ${G_SOURCES})
    get_filename_component(n ${src} NAME)
    add_custom_command(OUTPUT ${out_dir}/${n}.spv
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${QELT_GLSLANG} -V --target-env vulkan1.3 -o ${out_dir}/${n}.spv ${src}
      DEPENDS ${src} COMMENT "Compiling the shader ${n} into ${dir}/${n}.spv" VERBATIM)
    list(APPEND outs ${out_dir}/${n}.spv)
  endforeach()
  add_custom_target(${target} DEPENDS ${outs})
  foreach(u ${G_USERS})
    if(TARGET ${u})
      add_dependencies(${u} ${target})
      target_compile_definitions(${u} PRIVATE ${define}="${out_dir}")
    endif()
  endforeach()
endfunction()

# qelt_helgrind_test(<name> <label> <target> <gtest filter> [SUPPRESSIONS <file>] [TIMEOUT <s>])
#   A ctest row <name> running the test binary <target> under valgrind's
#   helgrind on the given cases; a reported race fails it (exit 99). Nothing
#   without valgrind or when the target does not exist. The target takes
#   tests/support/helgrind_ubsan.cpp and every row cmake/helgrind.supp: the
#   UBSan runtime's own unlocked state is not the code under test.
find_program(QELT_VALGRIND valgrind)
function(qelt_helgrind_test name label target filter)
  cmake_parse_arguments(H "" "SUPPRESSIONS;TIMEOUT" "" ${ARGN})
  if(NOT QELT_VALGRIND OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(hg_ubsan ${target} QELT_HELGRIND_UBSAN)
  if(NOT hg_ubsan)
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/helgrind_ubsan.cpp)
    set_target_properties(${target} PROPERTIES QELT_HELGRIND_UBSAN 1)
  endif()
  set(supp --suppressions=${CMAKE_SOURCE_DIR}/cmake/helgrind.supp)
  if(H_SUPPRESSIONS)
    list(APPEND supp --suppressions=${H_SUPPRESSIONS})
  endif()
  if(NOT H_TIMEOUT)
    set(H_TIMEOUT 120)
  endif()
  # Fair scheduling: valgrind runs one thread at a time, and with its default
  # lock a thread that spins on an atomic can keep it while the threads it
  # waits for never run again (the bindless table's race test hung so).
  add_test(NAME ${name}
    COMMAND ${QELT_VALGRIND} --tool=helgrind --fair-sched=yes --error-exitcode=99 --quiet ${supp}
      $<TARGET_FILE:${target}> --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES LABELS ${label} TIMEOUT ${H_TIMEOUT})
endfunction()

# qelt_fuzz_target(<name> SOURCES ... [DEPENDS ...] [LINK ...])
#   A libFuzzer binary qelt_<name>_fuzz in the folder's fuzz/ build folder,
#   compiled by clang++ directly from the given sources (the project builds
#   with g++, which has no libFuzzer). Sets QELT_FUZZ_<name> in the caller to
#   its path, or leaves it unset when there is no clang++ or the tree has no
#   tests (QELT_TESTS off); ctest tests that run it for a bounded time are the
#   caller's.
find_program(QELT_CLANGXX NAMES clang++ clang++-14)
function(qelt_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;DEPENDS;LINK" ${ARGN})
  if(NOT QELT_TESTS OR QELT_TSAN OR NOT QELT_CLANGXX)
    return()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/fuzz/qelt_${name}_fuzz)
  # One command compiles and links every source, so no depfile names what
  # they include: the target also depends on every header beside its
  # sources (an inline function moved into one must rebuild it).
  set(hdrs)
  foreach(s ${F_SOURCES})
    get_filename_component(d ${s} DIRECTORY)
    file(GLOB h CONFIGURE_DEPENDS ${d}/*.h)
    list(APPEND hdrs ${h})
  endforeach()
  list(REMOVE_DUPLICATES hdrs)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/fuzz
    COMMAND ${QELT_CLANGXX} -std=c++20 -O1 -g -march=x86-64-v3 -fsanitize=fuzzer,address,undefined
      -fno-sanitize-recover=undefined -fno-sanitize=alignment
      -I${CMAKE_SOURCE_DIR}/runtime -I${QELT_GEN_DIR}/.. ${F_SOURCES} ${F_LINK} -o ${out}
    DEPENDS ${F_SOURCES} ${F_DEPENDS} ${hdrs}
    COMMENT "Building the ${name} fuzz target with clang++" VERBATIM)
  add_custom_target(qelt_${name}_fuzz ALL DEPENDS ${out})
  set(QELT_FUZZ_${name} ${out} PARENT_SCOPE)
endfunction()

# qelt_python_with(<var> <module>...): the Python interpreter that imports
# every module (the build's, or the system's with its Debian python3-*
# packages), or "" when none does.
function(qelt_python_with var)
  list(JOIN ARGN "," mods)
  set(found "")
  foreach(py ${Python3_EXECUTABLE} /usr/bin/python3)
    execute_process(COMMAND ${py} -c "import ${mods}" RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
    if(rc EQUAL 0)
      set(found ${py})
      break()
    endif()
  endforeach()
  set(${var} "${found}" PARENT_SCOPE)
endfunction()

# qelt_pil_python(<var>): the Python interpreter that has Pillow (the
# build's, or the system's python3-pil), or "" when none has it.
function(qelt_pil_python var)
  qelt_python_with(found PIL)
  set(${var} "${found}" PARENT_SCOPE)
endfunction()

# qelt_default_targets(<dir> <out>): every target of <dir> and its subfolders
# that the default target builds (no interface library, nothing excluded from
# all), into <out>.
function(qelt_default_targets dir out)
  set(acc "")
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(excluded ${t} EXCLUDE_FROM_ALL)
    if(NOT type STREQUAL "INTERFACE_LIBRARY" AND NOT excluded)
      list(APPEND acc ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    get_property(dir_excluded DIRECTORY "${d}" PROPERTY EXCLUDE_FROM_ALL)
    if(NOT dir_excluded)
      qelt_default_targets("${d}" sub)
      list(APPEND acc ${sub})
    endif()
  endforeach()
  set(${out} ${acc} PARENT_SCOPE)
endfunction()
