# The helper scripts of the test command.
add_test(NAME skippedTests_test COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/scripts/skippedTests_test.sh
                                        ${PROJECT_SOURCE_DIR}/scripts/skipped-tests.py)
set_tests_properties(skippedTests_test PROPERTIES LABELS "scripts")
