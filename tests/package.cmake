# The Debian packages: package_build builds them with scripts/package, lints
# them and checks their contents in a temporary root; package_install then
# installs, uses and purges them when run as root on a machine without pelko
# packages, and is reported skipped otherwise. Normal builds only: the
# packages are built from the sources once more, without sanitizers.
set(PELKO_PACKAGE_DIR ${CMAKE_CURRENT_BINARY_DIR}/packages)
add_test(NAME package_build COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/package_test.sh build
                                    ${PELKO_PACKAGE_DIR} ${PROJECT_SOURCE_DIR})
add_test(NAME package_install COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/package/package_test.sh install
                                      ${PELKO_PACKAGE_DIR} ${PROJECT_SOURCE_DIR})
set_tests_properties(package_build PROPERTIES LABELS "package;nosan" FIXTURES_SETUP pelko_packages TIMEOUT 900)
# While the packages are installed, a system copy of the library is there:
# the tests that look for the library outside the build tree wait.
set_tests_properties(package_install PROPERTIES LABELS "package;nosan" FIXTURES_REQUIRED pelko_packages
                                                SKIP_RETURN_CODE 77 RESOURCE_LOCK pelko_system_library TIMEOUT 600)
set_tests_properties(bindings_python install_test install_without_gtest PROPERTIES RESOURCE_LOCK
                                                                                   pelko_system_library)
