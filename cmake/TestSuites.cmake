# kesto_add_test_suites(<test program> <label>): after the program is
# linked, cmake/gtest_suites.py lists its tests and writes one ctest test per
# GoogleTest suite (each suite in one process, which writes a JSON report of
# its tests to tests/results; scripts/ctest-summary.py counts those). The
# generated file also sets <program>_TESTS, the program's ctest tests.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(kesto_add_test_suites target label)
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(manifest ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.json)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.py
      $<TARGET_FILE:${target}> ${label} ${CMAKE_CURRENT_BINARY_DIR}
      ${CMAKE_CURRENT_BINARY_DIR}/results ${ctest_file} ${manifest}
    BYPRODUCTS ${ctest_file} ${manifest}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS \"${ctest_file}\")\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
