# The Python package and the C++ wrapper against the shared library of this
# build. The C++ test is built here with the build's compiler and flags (so the
# sanitizer builds check the wrapper too), and once more by a script with g++
# and clang++ as a user would, every warning an error. The Python interpreter
# cannot load a sanitized library without its runtime, so the Python test and
# the script run in normal builds only.
add_executable(bindings_cpp_test bindings/cpp_test.cpp)
target_link_libraries(bindings_cpp_test PRIVATE pelko)
pelko_target_defaults(bindings_cpp_test)
target_compile_options(bindings_cpp_test PRIVATE -Werror)
add_test(NAME bindings_cpp_test COMMAND bindings_cpp_test)
set_tests_properties(bindings_cpp_test PROPERTIES LABELS "bindings" ENVIRONMENT_MODIFICATION DO_NOT_TRACK=unset:)

add_test(NAME bindings_cpp_compilers
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/bindings/cpp_compilers.sh ${CMAKE_CURRENT_SOURCE_DIR}/bindings/cpp_test.cpp
                 ${PROJECT_SOURCE_DIR}/include ${PELKO_GENERATED_INCLUDE_DIR} $<TARGET_FILE_DIR:pelko>)
set_tests_properties(bindings_cpp_compilers PROPERTIES LABELS "bindings;nosan" ENVIRONMENT_MODIFICATION
                                                        DO_NOT_TRACK=unset:)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME bindings_python COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/bindings/python_test.py)
set_tests_properties(bindings_python PROPERTIES LABELS "bindings;nosan"
                     ENVIRONMENT "PYTHONPATH=${PROJECT_BINARY_DIR}/python;PELKO_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                     ENVIRONMENT_MODIFICATION DO_NOT_TRACK=unset:)
