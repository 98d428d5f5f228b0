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
