# Robustness: every allocation failed in turn, disk and permission faults, and
# the fuzz target's checks replayed over its seed corpus in every build.
pelko_add_gtest(allocSweep_test SOURCES allocSweep_test.cpp)

# Mounts a small tmpfs and forks unprivileged children when run as root. The
# fallback cases write the build's default report path, which other suites
# use as well: the lock keeps them apart.
pelko_add_gtest(faults_test SOURCES faults_test.cpp)
target_compile_definitions(faults_test PRIVATE PELKO_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}")
set_tests_properties(faults_test PROPERTIES RESOURCE_LOCK pelko_default_report_path)

# One report file shared by forked processes, processes killed at every step
# of a report and at random times, torn and stale rollback records, and fork
# while another thread reports. Not under valgrind: it counts what a forked
# child inherits from the parent's other threads as leaked, and cannot check
# killed children; the ASan build checks the suite for leaks.
pelko_add_gtest(reportFile_test SOURCES reportFile_test.cpp LABELS nomemcheck)
set_tests_properties(reportFile_test PROPERTIES TIMEOUT 600)

# The fuzz target's code with a small main() that replays the seed corpus: no
# libFuzzer needed, so gcc and the sanitizer builds run every check too.
add_executable(fuzz_replay fuzz/pelko_fuzz.cpp fuzz/replay_main.cpp)
target_link_libraries(fuzz_replay PRIVATE pelko_static PkgConfig::LIBXML2)
target_include_directories(fuzz_replay PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(fuzz_replay PRIVATE PELKO_FUZZ_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus")
pelko_target_defaults(fuzz_replay)
add_test(NAME fuzz_replay COMMAND fuzz_replay)
# A deadlocked call ends the replay at the timeout instead of the driver's default.
set_tests_properties(fuzz_replay PROPERTIES LABELS "unit;corpus" ENVIRONMENT_MODIFICATION DO_NOT_TRACK=unset: TIMEOUT
                                            300)
set_property(GLOBAL APPEND PROPERTY PELKO_UNIT_SUITES fuzz_replay)
