# Core suites: records, registrar, tracking table, lifecycle, data files; the
# frozen numbers and layouts of the public headers; each header on its own; a
# C host on the shared library; the exported symbols; installation and hosts
# built against the installed copy.

pelko_add_gtest(pelkoobj_test SOURCES pelkoobj_test.cpp)
pelko_add_gtest(featureFacilitator_test SOURCES featureFacilitator_test.cpp)
pelko_add_gtest(tracker_test SOURCES tracker_test.cpp)
pelko_add_gtest(lifecycle_test SOURCES lifecycle_test.cpp)
pelko_add_gtest(dataFiles_test SOURCES dataFiles_test.cpp)

# Enumerator values and record layouts: static assertions, so a change that
# moves any of them fails the build.
add_library(pelko_layout_test OBJECT ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp)
target_include_directories(pelko_layout_test PRIVATE ${PROJECT_SOURCE_DIR}/include ${PELKO_GENERATED_INCLUDE_DIR})
target_compile_options(pelko_layout_test PRIVATE -Wall -Wextra -Wpedantic -Werror)

include(${CMAKE_CURRENT_LIST_DIR}/headers/headers.cmake)

# A C99 host linked against the shared library.
add_executable(c_host_test ${CMAKE_CURRENT_LIST_DIR}/c_host_test.c)
set_target_properties(c_host_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_link_libraries(c_host_test PRIVATE pelko)
pelko_target_defaults(c_host_test)
target_compile_options(c_host_test PRIVATE -Werror)
add_test(NAME c_host_test COMMAND c_host_test ${PROJECT_SOURCE_DIR}/cmake/exported-symbols.txt)
set_tests_properties(c_host_test PROPERTIES LABELS "host")

add_test(NAME symbols_test COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/symbols_test.sh $<TARGET_FILE:pelko>
                                   ${PROJECT_SOURCE_DIR}/cmake/exported-symbols.txt)
set_tests_properties(symbols_test PROPERTIES LABELS "symbols")

# Installs the build tree and builds hosts against the installed copy. Not in
# sanitizer builds: the installed library would then need the sanitizer
# runtime, which plain hosts do not load.
add_test(NAME install_test
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install/install_test.sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR}
                 ${CMAKE_CURRENT_LIST_DIR}/install ${CMAKE_INSTALL_LIBDIR} ${CMAKE_INSTALL_INCLUDEDIR}
                 ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER} "${CMAKE_GENERATOR}" ${PROJECT_SOURCE_DIR}/README.md)
set_tests_properties(install_test PROPERTIES LABELS "install;nosan")

# A build from source for installing, with the test-only packages out of
# reach. Normal builds only: it builds the sources once more, without sanitizers.
add_test(NAME install_without_gtest
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install/without_gtest_test.sh ${CMAKE_COMMAND} ${PROJECT_SOURCE_DIR}
                 "${CMAKE_GENERATOR}" ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
set_tests_properties(install_without_gtest PROPERTIES LABELS "install;nosan" TIMEOUT 600)
