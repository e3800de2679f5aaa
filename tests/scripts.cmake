# The helper scripts of the test command.
add_test(NAME skippedTests_test COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/scripts/skippedTests_test.sh
                                        ${PROJECT_SOURCE_DIR}/scripts/skipped-tests.py)
set_tests_properties(skippedTests_test PROPERTIES LABELS "scripts")

# The layers of src/ (src/LAYERS): includes, include cycles, call cycles
# between the library's units, and the map naming every file; the check's
# own fixtures first, so that it is shown to fail where it should.
add_test(NAME layers_selftest COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/check-layers.py --self-test)
add_test(NAME layers_test
         COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/check-layers.py --root ${PROJECT_SOURCE_DIR}
                 --archive $<TARGET_FILE:pelko_static> --docs ${PROJECT_SOURCE_DIR}/docs/ARCHITECTURE.md)
set_tests_properties(layers_selftest layers_test PROPERTIES LABELS "scripts")
