# Third-party dependencies of Qelt, as CMake targets.
#
# include(cmake/deps.cmake) after project(). Needs QELT_DEPS_PREFIX, the
# prefix ./setup.sh builds (SDL3, Vulkan headers, Vulkan Memory Allocator,
# Dear ImGui sources); everything else comes from Debian packages.
#
# Targets:
#   qelt::sdl3          SDL3 shared library from the prefix (RPATH set)
#   qelt::vulkan        Vulkan headers from the prefix + the system loader
#   qelt::vma           Vulkan Memory Allocator (header-only; define
#                       VMA_IMPLEMENTATION in exactly one source file)
#   qelt::imgui         Dear ImGui, static, with the SDL3, SDL_Renderer3 and
#                       Vulkan backends and misc/cpp/imgui_stdlib;
#                       imgui_draw.cpp patched by tools/deps/imgui-visual-line.patch
#                       (alias of the real target qelt_imgui)
#   qelt::zstd qelt::xxhash qelt::vpx qelt::opus qelt::zlib qelt::lz4
#   qelt::dbus_headers  include directories only; libdbus is loaded at run time
#   qelt::stb           include directory /usr/include/stb (header-only)
#   GTest::gtest GTest::gtest_main GTest::gmock GTest::gmock_main
#   benchmark::benchmark benchmark::benchmark_main  (with QELT_BENCHMARKS)
#   qelt::astcenc       the reference ASTC decoder (tests and benchmarks only)
#   Threads::Threads
#
# Variables:
#   QELT_DEPS_PREFIX       the prefix (cache variable)
#   QELT_DEPS_KEY          its version-set key, e.g. sdl3-3.2.10_..._v1
#   QELT_LAVAPIPE_ICD      path of Mesa's lavapipe ICD manifest (Vulkan 1.4)
#   QELT_TEST_VK_LAYER     VK_LAYER_KHRONOS_validation, the layer tests enable
#   QELT_TEST_VK_LAYER_PATH  the prefix's explicit_layer.d, which holds the only
#                          validation layer the tests load (VK_LAYER_PATH)
#   QELT_TEST_ENVIRONMENT  NAME=VALUE list for set_tests_properties(...
#                          ENVIRONMENT ...): selects lavapipe and names the
#                          layer, so a plain `ctest` behaves like ./test.sh
#                          (which also provides Xvfb and XDG_RUNTIME_DIR)

include_guard(GLOBAL)

set(QELT_DEPS_PREFIX "$ENV{QELT_DEPS_PREFIX}" CACHE PATH
    "Dependency prefix built by ./setup.sh (<cache>/<key>/prefix)")

function(_qelt_deps_fail)
  string(JOIN "" why ${ARGV})
  message(FATAL_ERROR
    "Qelt dependencies: ${why}\n"
    "Run ./setup.sh: it builds the dependency prefix and configures build/ "
    "with -DQELT_DEPS_PREFIX=<cache>/<key>/prefix.")
endfunction()

# --- The prefix and its version set ------------------------------------------

# Pinned versions, shared with the shell scripts (NAME=VALUE lines).
set(_qelt_versions_file "${CMAKE_CURRENT_LIST_DIR}/../tools/deps/versions.txt")
file(STRINGS "${_qelt_versions_file}" _qelt_version_lines REGEX "^[A-Z0-9_]+=")
foreach(_line IN LISTS _qelt_version_lines)
  string(REGEX MATCH "^([A-Z0-9_]+)=(.*)$" _ "${_line}")
  set(_qelt_pin_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
endforeach()
# Same string as QELT_DEPS_KEY in tools/deps/common.sh.
set(QELT_DEPS_KEY
  "sdl3-${_qelt_pin_SDL3_VERSION}_vkh-${_qelt_pin_VKH_VERSION}_vma-${_qelt_pin_VMA_VERSION}_imgui-${_qelt_pin_IMGUI_VERSION}_v${_qelt_pin_DEPS_RECIPE}")

if(NOT QELT_DEPS_PREFIX)
  _qelt_deps_fail("QELT_DEPS_PREFIX is not set.")
endif()
if(NOT IS_DIRECTORY "${QELT_DEPS_PREFIX}")
  _qelt_deps_fail("QELT_DEPS_PREFIX=${QELT_DEPS_PREFIX} does not exist.")
endif()

# setup.sh writes the stamp only after the whole prefix was built.
set(_qelt_stamp "${QELT_DEPS_PREFIX}/share/qelt-deps/stamp")
if(NOT EXISTS "${_qelt_stamp}")
  _qelt_deps_fail("${QELT_DEPS_PREFIX} is incomplete (no share/qelt-deps/stamp).")
endif()
file(STRINGS "${_qelt_stamp}" _qelt_stamp_key REGEX "^key=")
if(NOT _qelt_stamp_key STREQUAL "key=${QELT_DEPS_KEY}")
  _qelt_deps_fail("${QELT_DEPS_PREFIX} was built for '${_qelt_stamp_key}', "
    "but tools/deps/versions.txt asks for key=${QELT_DEPS_KEY}.")
endif()
foreach(_f
    include/SDL3/SDL.h
    lib/cmake/SDL3/SDL3Config.cmake
    include/vulkan/vulkan_core.h
    include/vk_video/vulkan_video_codecs_common.h
    include/vk_mem_alloc.h
    share/imgui/imgui.cpp
    share/imgui/backends/imgui_impl_sdl3.cpp
    share/imgui/backends/imgui_impl_sdlrenderer3.cpp
    share/imgui/backends/imgui_impl_vulkan.cpp
    lib/libVkLayer_khronos_validation.so
    share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json)
  if(NOT EXISTS "${QELT_DEPS_PREFIX}/${_f}")
    _qelt_deps_fail("${QELT_DEPS_PREFIX} is incomplete (no ${_f}).")
  endif()
endforeach()

# Re-run CMake when the pins change or setup.sh rebuilds the prefix.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${_qelt_versions_file}" "${_qelt_stamp}")

# --- SDL3 ---------------------------------------------------------------------

list(PREPEND CMAKE_PREFIX_PATH "${QELT_DEPS_PREFIX}")
# A build folder configured against an older prefix keeps SDL3_DIR in its
# cache, and find_package would go on using it: look again in this prefix.
if(DEFINED SDL3_DIR)
  string(FIND "${SDL3_DIR}" "${QELT_DEPS_PREFIX}/" _qelt_sdl3_at)
  if(NOT _qelt_sdl3_at EQUAL 0)
    unset(SDL3_DIR CACHE)
  endif()
endif()
find_package(SDL3 "${_qelt_pin_SDL3_VERSION}" EXACT CONFIG REQUIRED
  COMPONENTS SDL3-shared
  PATHS "${QELT_DEPS_PREFIX}" NO_DEFAULT_PATH)

add_library(qelt::sdl3 INTERFACE IMPORTED GLOBAL)
target_link_libraries(qelt::sdl3 INTERFACE SDL3::SDL3-shared)

# libSDL3.so lives in the cache, not in a system directory: binaries find it
# through their RPATH, in the build tree and when installed.
list(APPEND CMAKE_BUILD_RPATH "${QELT_DEPS_PREFIX}/lib")
list(APPEND CMAKE_INSTALL_RPATH "${QELT_DEPS_PREFIX}/lib")

# --- Vulkan -------------------------------------------------------------------

# Headers 1.4.x from the prefix (bookworm's are 1.3.239); the loader is the
# system's libvulkan.so.1.
find_library(QELT_VULKAN_LOADER NAMES vulkan libvulkan.so.1 REQUIRED
  NO_CMAKE_PATH NO_CMAKE_ENVIRONMENT_PATH)
add_library(qelt::vulkan UNKNOWN IMPORTED GLOBAL)
set_target_properties(qelt::vulkan PROPERTIES
  IMPORTED_LOCATION "${QELT_VULKAN_LOADER}"
  INTERFACE_INCLUDE_DIRECTORIES "${QELT_DEPS_PREFIX}/include")

add_library(qelt::vma INTERFACE IMPORTED GLOBAL)
target_include_directories(qelt::vma INTERFACE "${QELT_DEPS_PREFIX}/include")
target_link_libraries(qelt::vma INTERFACE qelt::vulkan)

# --- Dear ImGui ---------------------------------------------------------------

set(_qelt_imgui "${QELT_DEPS_PREFIX}/share/imgui")

# imgui_draw.cpp is built from a patched copy: ImFont::RenderText consults the
# process-wide hook GImFontVisualLine (right-to-left lines drawn in visual
# order). A patch that no longer applies cleanly stops the configure.
set(_qelt_imgui_patch "${CMAKE_CURRENT_LIST_DIR}/../tools/deps/imgui-visual-line.patch")
set(_qelt_imgui_build "${CMAKE_BINARY_DIR}/deps/imgui")
file(MAKE_DIRECTORY "${_qelt_imgui_build}")
find_program(QELT_PATCH patch REQUIRED)
execute_process(
  COMMAND "${QELT_PATCH}" --batch --forward --silent --fuzz=0 --no-backup-if-mismatch
          --reject-file=- -o "${_qelt_imgui_build}/imgui_draw.cpp.new"
          "${_qelt_imgui}/imgui_draw.cpp" "${_qelt_imgui_patch}"
  RESULT_VARIABLE _qelt_patch_rc
  OUTPUT_VARIABLE _qelt_patch_out ERROR_VARIABLE _qelt_patch_out)
if(NOT _qelt_patch_rc EQUAL 0)
  file(REMOVE "${_qelt_imgui_build}/imgui_draw.cpp.new")
  _qelt_deps_fail("tools/deps/imgui-visual-line.patch does not apply to "
    "${_qelt_imgui}/imgui_draw.cpp (Dear ImGui ${_qelt_pin_IMGUI_VERSION}):\n${_qelt_patch_out}")
endif()
# Only a changed result touches the copy (no rebuild on every configure).
file(COPY_FILE "${_qelt_imgui_build}/imgui_draw.cpp.new" "${_qelt_imgui_build}/imgui_draw.cpp"
  ONLY_IF_DIFFERENT)
file(REMOVE "${_qelt_imgui_build}/imgui_draw.cpp.new")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  "${_qelt_imgui_patch}" "${_qelt_imgui}/imgui_draw.cpp")

add_library(qelt_imgui STATIC
  "${_qelt_imgui}/imgui.cpp"
  "${_qelt_imgui}/imgui_demo.cpp"
  "${_qelt_imgui_build}/imgui_draw.cpp"
  "${_qelt_imgui}/imgui_tables.cpp"
  "${_qelt_imgui}/imgui_widgets.cpp"
  "${_qelt_imgui}/backends/imgui_impl_sdl3.cpp"
  "${_qelt_imgui}/backends/imgui_impl_sdlrenderer3.cpp"
  "${_qelt_imgui}/backends/imgui_impl_vulkan.cpp"
  "${_qelt_imgui}/misc/cpp/imgui_stdlib.cpp")
add_library(qelt::imgui ALIAS qelt_imgui)
target_include_directories(qelt_imgui SYSTEM PUBLIC
  "${_qelt_imgui}" "${_qelt_imgui}/backends" "${_qelt_imgui}/misc/cpp")
target_link_libraries(qelt_imgui PUBLIC qelt::sdl3 qelt::vulkan)
set_target_properties(qelt_imgui PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Third-party code: its warnings are not ours to fix (and must not trip a
# project-wide -Werror).
target_compile_options(qelt_imgui PRIVATE -w)

# --- Libraries from Debian packages ------------------------------------------

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# _qelt_pkg(TARGET MODULE): qelt::TARGET from pkg-config module MODULE.
function(_qelt_pkg target module)
  string(TOUPPER "QELT_PC_${target}" _var)
  pkg_check_modules(${_var} REQUIRED IMPORTED_TARGET GLOBAL "${module}")
  add_library(qelt::${target} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(qelt::${target} INTERFACE PkgConfig::${_var})
endfunction()

_qelt_pkg(zstd libzstd)
_qelt_pkg(xxhash libxxhash)
_qelt_pkg(vpx vpx)
_qelt_pkg(opus opus)
_qelt_pkg(lz4 liblz4)

find_package(ZLIB REQUIRED)
add_library(qelt::zlib INTERFACE IMPORTED GLOBAL)
target_link_libraries(qelt::zlib INTERFACE ZLIB::ZLIB)

# libdbus is dlopen()ed at run time, so only its headers are used here
# (dbus/dbus.h and the architecture-specific dbus-arch-deps.h).
pkg_check_modules(QELT_PC_DBUS REQUIRED dbus-1)
add_library(qelt::dbus_headers INTERFACE IMPORTED GLOBAL)
target_include_directories(qelt::dbus_headers INTERFACE ${QELT_PC_DBUS_INCLUDE_DIRS})

find_path(QELT_STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
add_library(qelt::stb INTERFACE IMPORTED GLOBAL)
target_include_directories(qelt::stb INTERFACE "${QELT_STB_INCLUDE_DIR}")

# SPIRV-Tools (assembler, validator) in the shader tests only; the runtime
# never links it.
if(QELT_TESTS)
  _qelt_pkg(spirv_tools SPIRV-Tools)
endif()
# libastcenc (Debian libastcenc-dev): the reference ASTC decoder that the
# texture decoder's tests and benchmarks compare against; the runtime never
# links it. Its header declares C functions without extern "C": include it as
#   extern "C" {
#   #include <astcenc.h>
#   }
if(QELT_TESTS OR QELT_BENCHMARKS)
  find_path(QELT_ASTCENC_INCLUDE_DIR astcenc.h REQUIRED)
  find_library(QELT_ASTCENC_LIBRARY NAMES astcenc REQUIRED)
  add_library(qelt::astcenc UNKNOWN IMPORTED GLOBAL)
  set_target_properties(qelt::astcenc PROPERTIES
    IMPORTED_LOCATION "${QELT_ASTCENC_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${QELT_ASTCENC_INCLUDE_DIR}")
endif()
find_package(GTest REQUIRED)
# Benchmarks are the product tree's; without the target no folder builds one.
if(QELT_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# --- Test environment ---------------------------------------------------------

# Mesa 25 names the manifest lvp_icd.json; older builds used the arch suffix.
find_file(QELT_LAVAPIPE_ICD NAMES lvp_icd.x86_64.json lvp_icd.json
  PATHS /usr/share/vulkan/icd.d NO_DEFAULT_PATH
  DOC "Mesa lavapipe Vulkan ICD manifest")
if(NOT QELT_LAVAPIPE_ICD)
  _qelt_deps_fail("no lavapipe ICD manifest in /usr/share/vulkan/icd.d.")
endif()
file(READ "${QELT_LAVAPIPE_ICD}" _qelt_icd_json)
string(JSON _qelt_icd_api ERROR_VARIABLE _qelt_icd_err GET "${_qelt_icd_json}" ICD api_version)
if(_qelt_icd_err OR _qelt_icd_api VERSION_LESS 1.4)
  _qelt_deps_fail("${QELT_LAVAPIPE_ICD} offers Vulkan '${_qelt_icd_api}', not 1.4 "
    "(lavapipe from bookworm-backports is needed).")
endif()

# The validation layer of the prefix, built with the Vulkan headers: the
# loader searches only its folder for explicit layers, so Debian 12's older
# layer in /usr/share/vulkan is never the one loaded.
set(QELT_TEST_VK_LAYER VK_LAYER_KHRONOS_validation)
set(QELT_TEST_VK_LAYER_PATH "${QELT_DEPS_PREFIX}/share/vulkan/explicit_layer.d")
set(QELT_TEST_ENVIRONMENT
  "VK_DRIVER_FILES=${QELT_LAVAPIPE_ICD}"
  "VK_ICD_FILENAMES=${QELT_LAVAPIPE_ICD}"
  "VK_LAYER_PATH=${QELT_TEST_VK_LAYER_PATH}"
  "QELT_TEST_VK_LAYER=${QELT_TEST_VK_LAYER}")
