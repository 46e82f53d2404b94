# The update window: its platform-free logic and worker bridge in the front-end library, the built-in
# page assembled at build time, the test harness that links the same window, and the window tests.

# ---- The built-in page -----------------------------------------------------------------------------
# One HTML document with its style sheet, script, text tables and a drawn 128 x 128 icon inline, stored
# in the executable as a byte array. A language is one file in texts/; a new one is picked up when the
# build runs again.
add_executable(orvandelle-page-embed src/app/window/page/embed.cpp)
target_link_libraries(orvandelle-page-embed PRIVATE orvandelle_updates ZLIB::ZLIB)
set(ORVANDELLE_PAGE_DIR ${CMAKE_SOURCE_DIR}/src/app/window/page)
set(ORVANDELLE_PAGE_SOURCE ${CMAKE_BINARY_DIR}/generated/app/window/page_data.cpp)
file(GLOB ORVANDELLE_PAGE_TEXTS CONFIGURE_DEPENDS ${ORVANDELLE_PAGE_DIR}/texts/*.js)
list(SORT ORVANDELLE_PAGE_TEXTS)
add_custom_command(
  OUTPUT ${ORVANDELLE_PAGE_SOURCE} ${CMAKE_BINARY_DIR}/window/icon.png
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated/app/window ${CMAKE_BINARY_DIR}/window
  COMMAND orvandelle-page-embed ${ORVANDELLE_PAGE_DIR}/page.html ${ORVANDELLE_PAGE_DIR}/page.css
          ${ORVANDELLE_PAGE_DIR}/page.js ${ORVANDELLE_PAGE_SOURCE} ${CMAKE_BINARY_DIR}/window/icon.png
          ${ORVANDELLE_PAGE_TEXTS}
  DEPENDS orvandelle-page-embed ${ORVANDELLE_PAGE_DIR}/page.html ${ORVANDELLE_PAGE_DIR}/page.css
          ${ORVANDELLE_PAGE_DIR}/page.js ${ORVANDELLE_PAGE_TEXTS}
  COMMENT "Assembling the update window's page"
  VERBATIM)
target_sources(orvandelle_app_core PRIVATE ${ORVANDELLE_PAGE_SOURCE})

# ---- The window shell ----------------------------------------------------------------------------
# GTK's pkg-config flags export every symbol of the executable (for GtkBuilder's signal autoconnect,
# which the window does not use). Exported, our own instances of inline library templates would stand in
# for the ones the toolkit's C++ libraries call, sanitizer checks included; keep the executable closed.
get_target_property(_webkit_link_options PkgConfig::WEBKIT INTERFACE_LINK_OPTIONS)
if(_webkit_link_options)
  list(REMOVE_ITEM _webkit_link_options "-Wl,--export-dynamic")
  set_target_properties(PkgConfig::WEBKIT PROPERTIES INTERFACE_LINK_OPTIONS "${_webkit_link_options}")
endif()
# Even closed, an executable still exports its instances of templates that a shared library also
# defines (the engine's JavaScriptCore does, for std::shared_ptr's release), and the engine then calls
# ours: hide everything but the sanitizer hooks.
target_link_options(PkgConfig::WEBKIT INTERFACE "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/window-exports.map")
# The updater loads the engine at run time into its global scope, where the same holds.
target_link_options(orvandelle-update PRIVATE "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/window-exports.map")

# ---- The first-paint floor -------------------------------------------------------------------------
# A bare web view window showing a static page, which scripts/window-bench.py starts side by side with
# the updater to measure the update window's first paint against.
enable_language(C)
add_executable(orvandelle-bare-window bench/window/bare_window.c)
target_link_libraries(orvandelle-bare-window PRIVATE PkgConfig::WEBKIT)

# ---- Tests -------------------------------------------------------------------------------------------
if(ORVANDELLE_TESTS)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  # The window as the updater builds it, answering the worker switch with a scripted worker instead.
  add_executable(orvandelle-window-harness tests/app/window_harness.cpp src/app/window.cpp)
  target_link_libraries(orvandelle-window-harness PRIVATE orvandelle_app_core PkgConfig::WEBKIT)
  foreach(test page_test window_test)
    target_link_libraries(${test} PRIVATE PkgConfig::WEBKIT PkgConfig::X11)
    add_dependencies(${test} orvandelle-window-harness)
  endforeach()
  # The page tests ask the system's font configuration which letters its faces draw.
  pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
  target_link_libraries(page_test PRIVATE PkgConfig::FONTCONFIG)
  # The window demonstration, run against the harness on a private display.
  add_test(NAME window_demo COMMAND bash ${CMAKE_SOURCE_DIR}/tests/app/window_demo.sh ${CMAKE_BINARY_DIR}/bin)
  # It clicks on pixel colours with deadlines: alone on the machine, a loaded one cannot starve it.
  set_tests_properties(window_demo PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;HOME=${ORVANDELLE_TEST_HOME}")
endif()
