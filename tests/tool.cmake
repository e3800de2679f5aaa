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

  foreach(area IN ITEMS CommandLine Track Summary TimeBounds Csv BadInput Inputs Export UseIdentity PerFileOptions ExportState Applications LargeFiles BrokenInputs
                        RoundTrip Html Demo
                        DataFiles Manual Completion)
    add_test(NAME tool_${area}
             COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/tool/tool_test.py
                     --pelko $<TARGET_FILE:pelko_tool> --host $<TARGET_FILE:tool_report_host>
                     --version ${PROJECT_VERSION} --default-report ${PELKO_DEFAULT_REPORT_PATH}
                     --manual ${PROJECT_BINARY_DIR}/tools/pelko.1
                     --completion ${PROJECT_SOURCE_DIR}/tools/pelko-completion.bash ${area})
    set_tests_properties(tool_${area} PROPERTIES LABELS "tool")
  endforeach()
endif()

# The exports of three report files loaded into a real ClickHouse server
# (Debian's clickhouse-server, started and stopped by the test on loopback).
# Normal builds only: the server is no part of what the sanitizers check.
if(TARGET pelko_tool)
  add_test(NAME tool_ClickHouse
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/clickhouse/clickhouse_test.py
                   --pelko $<TARGET_FILE:pelko_tool> --host $<TARGET_FILE:tool_report_host>
                   --readme ${PROJECT_SOURCE_DIR}/README.md --work ${CMAKE_CURRENT_BINARY_DIR}/clickhouse)
  set_tests_properties(tool_ClickHouse PROPERTIES LABELS "tool;clickhouse;nosan" TIMEOUT 180)
endif()
