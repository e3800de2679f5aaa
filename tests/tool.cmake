# The pelko command-line tool, run as a process by a Python script: every
# subcommand's output and exit code, bad input, round trips through the
# library, the HTML page, the demo, and the manual page and bash completion
# against the tool's own help. A small host linked to the shared
# library writes the reports the tool reads.
if(TARGET pelko_tool)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_executable(tool_report_host tool/reportHost.cpp)
  target_link_libraries(tool_report_host PRIVATE pelko)
  pelko_target_defaults(tool_report_host)
  # The same host on the static build, whose test hook kills it in the middle
  # of a report: reports cut short for the tests of readers and of recover.
  add_executable(tool_crash_host tool/reportHost.cpp)
  target_compile_definitions(tool_crash_host PRIVATE PELKO_CRASH_HOST)
  target_link_libraries(tool_crash_host PRIVATE pelko_static)
  pelko_target_defaults(tool_crash_host)

  foreach(area IN ITEMS CommandLine Track Summary TimeBounds Csv BadInput Inputs Export UseIdentity PerFileOptions
                        ExportState Applications LargeFiles BrokenInputs RoundTrip Html Demo DataFiles Recover
                        Sharing Manual Completion Table Forgiving HtmlScale)
    add_test(NAME tool_${area}
             COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tool/tool_test.py
                     --pelko $<TARGET_FILE:pelko_tool> --host $<TARGET_FILE:tool_report_host>
                     --crash-host $<TARGET_FILE:tool_crash_host> --version ${PROJECT_VERSION}
                     --default-report ${PELKO_DEFAULT_REPORT_PATH}
                     --manual ${PROJECT_BINARY_DIR}/tools/pelko.1
                     --completion ${PROJECT_SOURCE_DIR}/tools/pelko-completion.bash ${area})
    set_tests_properties(tool_${area} PROPERTIES LABELS "tool")
  endforeach()
endif()

# The exports of generated report files loaded into real ClickHouse servers
# with the installed schema (share/pelko/clickhouse): one server and a
# two-shard cluster of Debian's clickhouse-server, started and stopped by the
# test on loopback.
# Normal builds only: the server is no part of what the sanitizers check.
if(TARGET pelko_tool)
  add_test(NAME tool_ClickHouse
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/clickhouse/clickhouse_test.py
                   --pelko $<TARGET_FILE:pelko_tool> --host $<TARGET_FILE:tool_report_host>
                   --schema ${PROJECT_SOURCE_DIR}/share/pelko/clickhouse
                   --readme ${PROJECT_SOURCE_DIR}/README.md --work ${CMAKE_CURRENT_BINARY_DIR}/clickhouse)
  set_tests_properties(tool_ClickHouse PROPERTIES LABELS "tool;clickhouse;nosan" TIMEOUT 180)
endif()

# The README's shown commands, its C, C++ and Python examples and the manual
# page against the tool and the library of this build (scripts/check-docs.py).
# Normal builds only: the examples link the library as a host outside the
# build would, without a sanitizer runtime.
if(TARGET pelko_tool AND NOT PELKO_SANITIZE)
  add_test(NAME docs_Check
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/check-docs.py
                   --pelko $<TARGET_FILE:pelko_tool> --readme ${PROJECT_SOURCE_DIR}/README.md
                   --manual ${PROJECT_SOURCE_DIR}/docs/pelko.1.in
                   --include ${PROJECT_SOURCE_DIR}/include:${PELKO_GENERATED_INCLUDE_DIR}
                   --library $<TARGET_FILE:pelko> --cc ${CMAKE_C_COMPILER} --cxx ${CMAKE_CXX_COMPILER}
                   --examples ${PROJECT_SOURCE_DIR}/examples --python ${PROJECT_BINARY_DIR}/python)
  set_tests_properties(docs_Check PROPERTIES LABELS "tool;docs;nosan" TIMEOUT 300)
  # The checker itself: it must find a wrong line, a failing example and a
  # manual page that leaves something out, and name where.
  add_test(NAME docs_Checker
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tool/check_docs_test.py
                   --checker ${PROJECT_SOURCE_DIR}/scripts/check-docs.py
                   --manual ${PROJECT_SOURCE_DIR}/docs/pelko.1.in --
                   --pelko $<TARGET_FILE:pelko_tool>
                   --include ${PROJECT_SOURCE_DIR}/include:${PELKO_GENERATED_INCLUDE_DIR}
                   --library $<TARGET_FILE:pelko> --cc ${CMAKE_C_COMPILER} --cxx ${CMAKE_CXX_COMPILER})
  set_tests_properties(docs_Checker PROPERTIES LABELS "tool;docs;nosan" TIMEOUT 300)
endif()
