# Small helpers shared by the folders' CMakeLists.

# The sources of a folder: every .cc directly in it, picked up again when files come and go.
function(orvi_sources out dir)
  file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cc)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# One GoogleTest program per test file, each registered with CTest under its file name. The files
# are looked for in the folder and every folder below it (the service's tests sit in its rooms).
#   orvi_tests(GLOB_DIR dir LIBS lib... [LAUNCHER cmd...] [ENV var=value...])
function(orvi_tests)
  cmake_parse_arguments(T "" "GLOB_DIR" "LIBS;LAUNCHER;ENV" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${T_GLOB_DIR}/test_*.cc)
  foreach(file ${files})
    get_filename_component(name ${file} NAME_WE)
    add_executable(${name} ${file})
    target_link_libraries(${name} PRIVATE ${T_LIBS} orvi_testsupport GTest::gtest_main GTest::gmock)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME ${name} COMMAND ${T_LAUNCHER} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES TIMEOUT 300
      ENVIRONMENT "ORVI_BUILD_DIR=${CMAKE_BINARY_DIR};ORVI_SOURCE_DIR=${CMAKE_SOURCE_DIR};${T_ENV}")
  endforeach()
endfunction()

# GUI tests run each in a desktop session of their own (tests/support/gui-session: a display, a
# session bus and its accessibility bus, a private HOME and XDG_RUNTIME_DIR), so they run in parallel
# with each other and with other checkouts' tests on the machine. Use it as orvi_tests' LAUNCHER, or:
#   orvi_gui_test(NAME name COMMAND cmd... [ENV var=value...])
set(ORVI_GUI_SESSION ${CMAKE_CURRENT_LIST_DIR}/../tests/support/gui-session)
# What every GUI test's environment holds: software rendering, and WebKit's sandbox off, which it
# refuses as root (the harness's exemption, never the program's).
set(ORVI_GUI_ENV "GSK_RENDERER=cairo" "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1")
function(orvi_gui_test)
  cmake_parse_arguments(T "" "NAME" "COMMAND;ENV" ${ARGN})
  add_test(NAME ${T_NAME} COMMAND ${ORVI_GUI_SESSION} ${T_COMMAND})
  set(env "ORVI_BUILD_DIR=${CMAKE_BINARY_DIR}" "ORVI_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "ORVI_TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output" ${ORVI_GUI_ENV} ${T_ENV})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 300 ENVIRONMENT "${env}")
endfunction()
