# Many threads in the library at once, and the code index against the lists.
# The thread suite is the one the ThreadSanitizer build exists for; a deadlock
# ends it at the timeout instead of hanging the run.
pelko_add_gtest(threads_test SOURCES threads_test.cpp LABELS threads)
set_tests_properties(threads_test PROPERTIES TIMEOUT 300)
pelko_add_gtest(index_test SOURCES index_test.cpp)

# Report-and-clear, the tracking limit and the collection switch, with threads
# tracking while reports clear. DO_NOT_TRACK is read once per process, so a
# small host runs each of its cases in a process of its own.
add_executable(reportOnce_host reportOnce_host.cpp)
target_link_libraries(reportOnce_host PRIVATE pelko_static)
pelko_target_defaults(reportOnce_host)
pelko_add_gtest(reportOnce_test SOURCES reportOnce_test.cpp LABELS threads)
target_compile_definitions(reportOnce_test PRIVATE PELKO_REPORT_ONCE_HOST="$<TARGET_FILE:reportOnce_host>")
add_dependencies(reportOnce_test reportOnce_host)
set_tests_properties(reportOnce_test PROPERTIES TIMEOUT 300)
