# Many threads in the library at once, and the code index against the lists.
# The thread suite is the one the ThreadSanitizer build exists for; a deadlock
# ends it at the timeout instead of hanging the run.
pelko_add_gtest(threads_test SOURCES threads_test.cpp LIBS PkgConfig::LIBXML2 LABELS threads)
set_tests_properties(threads_test PROPERTIES TIMEOUT 300)
pelko_add_gtest(index_test SOURCES index_test.cpp)
