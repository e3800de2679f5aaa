# The XML usage reports, the escaping of their text and the time text.
# Suites that touch the build's default report path learn the build tree, so
# that they only ever create and remove a folder inside it.
pelko_add_gtest(reporter_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/reporter_test.cpp)
target_compile_definitions(reporter_test PRIVATE PELKO_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}")
pelko_add_gtest(xmlText_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/xmlText_test.cpp)
pelko_add_gtest(timeText_test SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/timeText_test.cpp)
