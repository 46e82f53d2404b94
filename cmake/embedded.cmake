# The release embedded in the standalone updater.
#
# ORVANDELLE_EMBEDDED_ENVELOPE and ORVANDELLE_EMBEDDED_ARCHIVE name the signed envelope and the blob
# archive of one release; both or neither. With neither, the build makes a demo release with the release
# tool (scripts/demo-release.sh): Orvandelle 1.0.0 and the ORVANDELLE_DEMO_VERSION release over it,
# signed with the build's signing key, under build/demo-release/.
#
# The two files become read-only blocks of the updater through an assembler `.incbin` (a generated C++
# array of a 200 MB archive would not compile in reasonable time). The blocks live in an object library
# of their own: only the updater links the real release, tests link a small fixture under the same
# symbol names. The object depends on the two files and nothing else does, so a new release relinks the
# updater and rebuilds nothing else.

enable_language(ASM)

# ---- Block objects -----------------------------------------------------------------------------------

# orvandelle_embedded_block_object(TARGET ENVELOPE ARCHIVE): an object library defining the symbols
# that src/updates/standalone/embedded.cpp reads, with the contents of the two files (absolute paths).
function(orvandelle_embedded_block_object target envelope archive)
  foreach(file IN ITEMS "${envelope}" "${archive}")
    if(file MATCHES "[\n\r]")
      message(FATAL_ERROR "embedded release file names cannot hold line breaks: ${file}")
    endif()
  endforeach()
  # The paths go into assembler strings.
  string(REPLACE "\\" "\\\\" ORVANDELLE_BLOCKS_ENVELOPE "${envelope}")
  string(REPLACE "\"" "\\\"" ORVANDELLE_BLOCKS_ENVELOPE "${ORVANDELLE_BLOCKS_ENVELOPE}")
  string(REPLACE "\\" "\\\\" ORVANDELLE_BLOCKS_ARCHIVE "${archive}")
  string(REPLACE "\"" "\\\"" ORVANDELLE_BLOCKS_ARCHIVE "${ORVANDELLE_BLOCKS_ARCHIVE}")
  if(APPLE)
    set(ORVANDELLE_BLOCKS_SECTION ".section __TEXT,__const")
    set(ORVANDELLE_BLOCKS_PREFIX "_")
    set(ORVANDELLE_BLOCKS_LOCAL "L")
    set(ORVANDELLE_BLOCKS_TRAILER "")
  else()
    set(ORVANDELLE_BLOCKS_SECTION ".section .rodata.orvandelle_embedded,\"a\",%progbits")
    set(ORVANDELLE_BLOCKS_PREFIX "")
    set(ORVANDELLE_BLOCKS_LOCAL ".L")
    # Read-only data only: the executable keeps a non-executable stack.
    set(ORVANDELLE_BLOCKS_TRAILER ".section .note.GNU-stack,\"\",%progbits")
  endif()
  set(source "${CMAKE_BINARY_DIR}/generated/${target}.s")
  # Rewritten only when the paths change; a change of the files' content reaches the object through
  # OBJECT_DEPENDS alone.
  configure_file("${CMAKE_SOURCE_DIR}/cmake/embedded_blocks.s.in" "${source}" @ONLY)
  add_library(${target} OBJECT "${source}")
  set_source_files_properties("${source}" PROPERTIES OBJECT_DEPENDS "${envelope};${archive}")
endfunction()

# ---- The updater's release ---------------------------------------------------------------------------

if(ORVANDELLE_EMBEDDED_ENVELOPE STREQUAL "" AND ORVANDELLE_EMBEDDED_ARCHIVE STREQUAL "")
  set(ORVANDELLE_DEMO_RELEASE_DIR "${CMAKE_BINARY_DIR}/demo-release")
  set(_embedded_envelope "${ORVANDELLE_DEMO_RELEASE_DIR}/update.json")
  set(_embedded_archive "${ORVANDELLE_DEMO_RELEASE_DIR}/update.zip")
  set(_password_argument "")
  if(ORVANDELLE_EFFECTIVE_PASSWORD_FILE)
    set(_password_argument --password-file "${ORVANDELLE_EFFECTIVE_PASSWORD_FILE}")
  endif()
  add_custom_command(
    OUTPUT "${_embedded_envelope}" "${_embedded_archive}"
    COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/demo-release.sh"
            --pack "$<TARGET_FILE:orvandelle-pack>" --app "$<TARGET_FILE:orvandelle-demo-app>"
            --key "${ORVANDELLE_EFFECTIVE_SIGNING_KEY}" --product-id "${ORVANDELLE_EFFECTIVE_PRODUCT_ID}"
            --version "${ORVANDELLE_DEMO_VERSION}" --release-id "${ORVANDELLE_DEMO_RELEASE_ID}"
            --out "${ORVANDELLE_DEMO_RELEASE_DIR}" ${_password_argument}
    DEPENDS orvandelle-pack orvandelle-demo-app "${ORVANDELLE_EFFECTIVE_SIGNING_KEY}"
            "${CMAKE_SOURCE_DIR}/scripts/demo-release.sh" "${CMAKE_SOURCE_DIR}/scripts/release-bundle.sh"
    COMMENT "Building the demo release ${ORVANDELLE_DEMO_VERSION} over 1.0.0"
    VERBATIM)
  add_custom_target(orvandelle_demo_release DEPENDS "${_embedded_envelope}" "${_embedded_archive}")
elseif(ORVANDELLE_EMBEDDED_ENVELOPE STREQUAL "" OR ORVANDELLE_EMBEDDED_ARCHIVE STREQUAL "")
  message(FATAL_ERROR "ORVANDELLE_EMBEDDED_ENVELOPE and ORVANDELLE_EMBEDDED_ARCHIVE name one release "
                      "together: give both or neither")
else()
  get_filename_component(_embedded_envelope "${ORVANDELLE_EMBEDDED_ENVELOPE}" ABSOLUTE)
  get_filename_component(_embedded_archive "${ORVANDELLE_EMBEDDED_ARCHIVE}" ABSOLUTE)
  foreach(_file IN ITEMS "${_embedded_envelope}" "${_embedded_archive}")
    if(NOT EXISTS "${_file}" OR IS_DIRECTORY "${_file}")
      message(FATAL_ERROR "embedded release file not found: ${_file}")
    endif()
  endforeach()
endif()

orvandelle_embedded_block_object(orvandelle_embedded_blocks "${_embedded_envelope}" "${_embedded_archive}")
if(TARGET orvandelle_demo_release)
  add_dependencies(orvandelle_embedded_blocks orvandelle_demo_release)
endif()
target_link_libraries(orvandelle-update PRIVATE orvandelle_embedded_blocks)

# ---- Tests -------------------------------------------------------------------------------------------

if(TARGET orvandelle_test_support AND ORVANDELLE_DEMO_RELEASE_DIR)
  # Where tests find the demo release, 1.0.0 included, to install it as the old release.
  target_compile_definitions(orvandelle_test_support PUBLIC
    ORVANDELLE_DEMO_RELEASE_DIR="${ORVANDELLE_DEMO_RELEASE_DIR}")
endif()

# Tests that run the standalone flow in their own process carry the updater's own release.
foreach(_test IN ITEMS helper_test key_rotation_test standalone_run_test)
  if(TARGET ${_test})
    target_link_libraries(${_test} PRIVATE orvandelle_embedded_blocks)
  endif()
endforeach()

if(TARGET embedded_test)
  # Known bytes: the test compares what it finds on disk with these files.
  set(_fixture "${CMAKE_SOURCE_DIR}/tests/updates/standalone/fixture")
  orvandelle_embedded_block_object(orvandelle_embedded_fixture_blocks
    "${_fixture}/update.json" "${_fixture}/update.zip")
  target_link_libraries(embedded_test PRIVATE orvandelle_embedded_fixture_blocks)
endif()

# ---- Benchmark -----------------------------------------------------------------------------------------

if(TARGET bench_embedded_bench)
  # A release the size of a real one (the archive about 200 MB), of random bytes as a compressed archive
  # would be, so the benchmark measures writing and memory at full size.
  set(_bench_blocks "${CMAKE_BINARY_DIR}/bench-blocks")
  add_custom_command(
    OUTPUT "${_bench_blocks}/update.json" "${_bench_blocks}/update.zip"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_bench_blocks}"
    COMMAND sh -c "head -c 3388100 /dev/urandom > \"$1\" && head -c 209715200 /dev/urandom > \"$2\""
            sh "${_bench_blocks}/update.json" "${_bench_blocks}/update.zip"
    COMMENT "Generating the benchmark's embedded release"
    VERBATIM)
  add_custom_target(orvandelle_bench_blocks DEPENDS "${_bench_blocks}/update.json" "${_bench_blocks}/update.zip")
  orvandelle_embedded_block_object(orvandelle_embedded_bench_blocks
    "${_bench_blocks}/update.json" "${_bench_blocks}/update.zip")
  add_dependencies(orvandelle_embedded_bench_blocks orvandelle_bench_blocks)
  target_link_libraries(bench_embedded_bench PRIVATE orvandelle_embedded_bench_blocks)
endif()

# ---- A release over two old versions, for the tests of orvandelle-pack ship -------------------------

# The demo release made over 1.0.0 and 1.0.5 (whose versioned files differ), and an updater that carries
# it: the tests install each old version and update it through this updater's worker mode, so what
# `ship` makes is proven on the updater's real path, not only by the release tool's own rehearsal.
if(ORVANDELLE_TESTS AND ORVANDELLE_DEMO_RELEASE_DIR)
  set(ORVANDELLE_TWO_BASES_DIR "${CMAKE_BINARY_DIR}/two-bases-release")
  add_custom_command(
    OUTPUT "${ORVANDELLE_TWO_BASES_DIR}/update.json" "${ORVANDELLE_TWO_BASES_DIR}/update.zip"
    COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/demo-release.sh"
            --pack "$<TARGET_FILE:orvandelle-pack>" --app "$<TARGET_FILE:orvandelle-demo-app>"
            --key "${ORVANDELLE_EFFECTIVE_SIGNING_KEY}" --product-id "${ORVANDELLE_EFFECTIVE_PRODUCT_ID}"
            --version "${ORVANDELLE_DEMO_VERSION}" --release-id "${ORVANDELLE_DEMO_RELEASE_ID}"
            --out "${ORVANDELLE_TWO_BASES_DIR}" --also-old 1.0.5 ${_password_argument}
    DEPENDS orvandelle-pack orvandelle-demo-app "${ORVANDELLE_EFFECTIVE_SIGNING_KEY}"
            "${CMAKE_SOURCE_DIR}/scripts/demo-release.sh" "${CMAKE_SOURCE_DIR}/scripts/release-bundle.sh"
    COMMENT "Building the demo release ${ORVANDELLE_DEMO_VERSION} over 1.0.0 and 1.0.5"
    VERBATIM)
  add_custom_target(orvandelle_two_bases_release
    DEPENDS "${ORVANDELLE_TWO_BASES_DIR}/update.json" "${ORVANDELLE_TWO_BASES_DIR}/update.zip")
  orvandelle_embedded_block_object(orvandelle_embedded_two_bases_blocks
    "${ORVANDELLE_TWO_BASES_DIR}/update.json" "${ORVANDELLE_TWO_BASES_DIR}/update.zip")
  add_dependencies(orvandelle_embedded_two_bases_blocks orvandelle_two_bases_release)
  add_executable(orvandelle-update-two-bases src/app/main.cpp src/app/window.cpp)
  target_include_directories(orvandelle-update-two-bases SYSTEM PRIVATE ${WEBKIT_INCLUDE_DIRS})
  target_compile_options(orvandelle-update-two-bases PRIVATE ${WEBKIT_CFLAGS_OTHER})
  target_link_libraries(orvandelle-update-two-bases PRIVATE orvandelle_app_core ${CMAKE_DL_LIBS}
                                                            orvandelle_embedded_two_bases_blocks)
  if(TARGET pack_ship_test)
    add_dependencies(pack_ship_test orvandelle-update-two-bases)
    target_compile_definitions(pack_ship_test PRIVATE ORVANDELLE_TWO_BASES_DIR="${ORVANDELLE_TWO_BASES_DIR}")
  endif()
endif()
