// The C++ wrapper pelko/pelko.hpp against the real shared library: sessions
// counted per process, registrations that end with their scope, every
// interface and operation in a report, report-and-clear, the limit, the off
// switch and DO_NOT_TRACK, and the error paths in both forms (std::error_code
// and pelko::error). Its report files go to a fresh folder under TMPDIR; with
// --do-not-track it is the child that the parent runs with DO_NOT_TRACK=1.
#include <pelko/pelko.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

// Shared by the checks in this process. The child started with --do-not-track counts its own and
// hands the result back through its exit status.
int failures = 0;

// A failed check is printed and counted but does not stop the test, so one run shows all of them.
// Code after a CHECK must therefore cope with the condition being false.
#define CHECK(condition)                                                              \
  do {                                                                                \
    if (!(condition)) {                                                               \
      std::cerr << __FILE__ << ":" << __LINE__ << ": CHECK failed: " #condition "\n"; \
      ++failures;                                                                     \
    }                                                                                 \
  } while (0)

// Runs call, which must throw pelko::error with this code.
template <typename Call>
bool throws(pelko::errc expected, Call call) {
  // A call that returns normally, or throws pelko::error with another code, gives false. An
  // exception of another type is not caught here and leaves the test.
  try {
    call();
  } catch (const pelko::error& e) {
    return e.code() == expected;
  }
  return false;
}

// A file that cannot be opened reads as an empty string, so the counts made on it come out as 0
// and fail their checks.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  // The search resumes one character after the last match, so overlapping matches count: "aa" in
  // "aaa" is found at 0 and at 1, which gives 2.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// A fixed time keeps the report windows below independent of when the test runs.
const pelko::clock::time_point may_first = pelko::clock::from_time_t(1714564800);  // 2024-05-01 12:00 UTC

void sessions_are_counted() {
  {
    pelko::session outer;
    // The feature name comes first and the application second, while the code puts the application
    // first: Outer and Sessions give SessionsOuter. Registering through the C call leaves no
    // pelko::registration to end it, so only the end of the library's session can.
    PELKOFeatureObject feature{const_cast<char*>("Outer"), const_cast<char*>("Sessions")};
    CHECK(PELKORegister(&feature, nullptr) == PELKO_SUCCESS);
    {
      pelko::session inner;
      CHECK(pelko::is_registered("SessionsOuter"));
    }
    CHECK(pelko::is_registered("SessionsOuter"));  // the inner session released nothing
  }
  CHECK(!pelko::is_registered("SessionsOuter"));  // the outermost one terminated

  PELKOInitialize(nullptr);  // a host that manages the library itself
  PELKOFeatureObject feature{const_cast<char*>("Feature"), const_cast<char*>("Host")};
  // The attached session ends at once and must leave the host's registration standing.
  CHECK(PELKORegister(&feature, nullptr) == PELKO_SUCCESS);
  { pelko::session plugin{pelko::attach}; }
  CHECK(pelko::is_registered("HostFeature"));
  PELKOTerminate(nullptr);
}

void registrations_end_with_their_scope() {
  pelko::session session;
  {
    pelko::registration login("Storage", "Login");
    CHECK(login.code() == "StorageLogin");
    CHECK(pelko::code_of("Storage", "Login") == "StorageLogin");
    CHECK(pelko::app_of(login.code()) == "Storage");
    // Moving hands the registration over: login becomes empty, and the feature stays registered
    // until moved ends with the block.
    pelko::registration moved = std::move(login);
    CHECK(!login && moved && pelko::is_registered("StorageLogin"));
  }
  CHECK(!pelko::is_registered("StorageLogin"));
  std::error_code ec;
  pelko::registration first("Twice", "Feature");
  // A refused registration is an empty object, and the one held by first is unaffected.
  pelko::registration second("Twice", "Feature", ec);
  CHECK(ec == pelko::errc::feature_already_registered && !second);
  CHECK(
      throws(pelko::errc::feature_already_registered, [] { pelko::registration again("Twice", "Feature"); }));
  first.release(ec);
  CHECK(!ec && !pelko::is_registered("TwiceFeature"));
}

void every_interface_reaches_the_report(const std::string& dir) {
  pelko::session session;
  pelko::registration login("Storage", "Login");
  using pelko::interface_kind;
  for (auto interface : {interface_kind::gui, interface_kind::cli, interface_kind::snmp, interface_kind::wmi,
                         interface_kind::none}) {
    // Both ways to track are used, the registration's own method for the read and the free
    // function with the code string for the write.
    login.track(interface, pelko::operation::read, may_first);
    pelko::track(login.code(), interface, pelko::operation::write, may_first);
  }
  const std::string path = dir + "/full.xml";
  pelko::report(path, {pelko::report_mode::overwrite, std::nullopt});
  const std::string text = read_file(path);
  for (const char* group :
       {"<Storage_GUI>", "<Storage_CLI>", "<Storage_SNMP>", "<Storage_WMI>", "<instance>"}) {
    // The two uses of an interface share one group, so its tag appears once. Uses with interface
    // none go under a plain instance element.
    CHECK(count(text, group) == 1);
  }
  CHECK(count(text, "<action>read</action>") == 5 && count(text, "<action>write</action>") == 5);

  const std::string window = dir + "/window.xml";
  // Only this use falls between 47 and 49 hours; the ten earlier ones are all at may_first. The
  // windowed report writes it as an instance although its interface is GUI.
  login.track(interface_kind::gui, pelko::operation::read, may_first + std::chrono::hours(48));
  pelko::report(window,
                {pelko::report_mode::overwrite,
                 pelko::time_window{may_first + std::chrono::hours(47), may_first + std::chrono::hours(49)}});
  CHECK(count(read_file(window), "<instance>") == 1);
  std::error_code ec;
  // A window that starts at time 0 is refused, even though its end lies after its start.
  pelko::report(window,
                {pelko::report_mode::overwrite, pelko::time_window{pelko::clock::from_time_t(0), may_first}},
                ec);
  CHECK(ec == pelko::errc::invalid_arguments);
}

void report_and_clear_releases_what_it_wrote(const std::string& dir) {
  pelko::session session;
  pelko::registration once("Clear", "Once");
  once.track(pelko::interface_kind::cli, pelko::operation::read);
  const std::string path = dir + "/clear.xml";
  pelko::report_and_clear(path);
  CHECK(count(read_file(path), "<featureCode>ClearOnce</featureCode>") == 1);
  std::error_code ec;
  // An empty set of uses is reported as null_argument, in the error_code form here and as an
  // exception below.
  pelko::report(path, ec);  // nothing left to report
  CHECK(ec == pelko::errc::null_argument);
  CHECK(throws(pelko::errc::null_argument, [&] { pelko::report_and_clear(path); }));
}

void the_limit_and_the_off_switch() {
  pelko::session session;
  pelko::registration feature("Limit", "Two");
  pelko::set_tracking_limit(2);
  std::error_code ec;
  for (int i = 0; i < 2; ++i) feature.track(pelko::interface_kind::gui, pelko::operation::read, ec);
  CHECK(!ec);
  feature.track(pelko::interface_kind::gui, pelko::operation::read, ec);
  CHECK(ec == pelko::errc::tracking_limit_reached);
  CHECK(ec.message() == "PELKO_TRACKING_LIMIT_REACHED (801)" && ec.category().name() == std::string("pelko"));
  // Two uses are already held, so the track call at the end of this test succeeds only if 0 lifts
  // the limit.
  pelko::set_tracking_limit(0);

  pelko::set_collection(false);
  CHECK(throws(pelko::errc::tracking_disabled,
               [&] { feature.track(pelko::interface_kind::gui, pelko::operation::read); }));
  pelko::set_collection(true);
  feature.track(pelko::interface_kind::gui, pelko::operation::read);
}

void error_paths(const std::string& dir) {
  pelko::session session;
  std::error_code ec;
  // The operands of && run left to right, so ec is read after the call has set it.
  CHECK(pelko::code_of("No", "Such", ec).empty() && ec == pelko::errc::feature_not_registered);
  // The explicit length 3 keeps the zero byte inside the string; built from the literal alone it
  // would stop after "a".
  CHECK(pelko::app_of(std::string("a\0b", 3), ec).empty() && ec == pelko::errc::invalid_arguments);
  pelko::track("NoSuchCode", pelko::interface_kind::gui, pelko::operation::read, ec);
  CHECK(ec == pelko::errc::feature_not_registered);
  CHECK(throws(pelko::errc::purge_unsuccessful, [&] { pelko::purge(dir + "/missing.xml"); }));
  CHECK(pelko::data_file_size(dir + "/missing.xml", ec) == 0 &&
        ec == pelko::errc::feature_usage_data_unavailable);
  // The helper throws() compares only codes, so the text of what(), which starts with the C
  // operation's name, is checked by hand. Line two of the block is reached only when nothing was
  // thrown.
  try {
    pelko::app_of("NoSuchCode");
    CHECK(false);
  } catch (const pelko::error& e) {
    CHECK(std::string(e.what()) == "PELKOGetAppName: PELKO_FEATURE_NOT_REGISTERED (501)");
  }
  CHECK(pelko::code_name(PELKO_REPORT_PLUGIN_LOAD_FAULURE) ==
        std::string("PELKO_REPORT_PLUGIN_LOAD_FAULURE"));
  // An unknown number has no name, yet the error category must still produce a message for it.
  CHECK(pelko::code_name(9999) == nullptr);
  CHECK(pelko::make_error_code(static_cast<pelko::errc>(9999)).message() ==
        "unknown pelko result code (9999)");
  CHECK(pelko::library_version() == std::string(PELKO_VERSION_STRING));
}

// The child's half: DO_NOT_TRACK=1 turns collection off for the whole process.
int do_not_track() {
  pelko::session session;
  pelko::registration feature("Opt", "Out");
  std::error_code ec;
  feature.track(pelko::interface_kind::gui, pelko::operation::read, ec);
  CHECK(ec == pelko::errc::tracking_disabled);
  // Turning collection on from code must not override the environment variable.
  pelko::set_collection(true, ec);
  CHECK(ec == pelko::errc::tracking_disabled);
  return failures == 0 ? 0 : 1;
}

void do_not_track_in_a_child() {
  const pid_t child = fork();
  if (child == 0) {
    setenv("DO_NOT_TRACK", "1", 1);
    // Running the program afresh gives the child a library that starts with the variable already
    // set and with none of the parent's state.
    execl("/proc/self/exe", "cpp_test", "--do-not-track", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and buffers inherited from the
    // parent, and 127 makes the parent's check fail.
    _exit(127);
  }
  int status = 0;
  // Testing child first keeps a failed fork, which gives -1, from reaching waitpid, where -1 would
  // mean any child.
  CHECK(child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--do-not-track") == 0) return do_not_track();
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp writes the final name over the XXXXXX in place, so dir holds the real folder
  // afterwards. An empty TMPDIR counts as unset.
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelko-cpp-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  sessions_are_counted();
  registrations_end_with_their_scope();
  every_interface_reaches_the_report(dir);
  report_and_clear_releases_what_it_wrote(dir);
  the_limit_and_the_off_switch();
  error_paths(dir);
  do_not_track_in_a_child();
  std::filesystem::remove_all(dir);
  std::cout << (failures == 0 ? "pelko.hpp: all checks passed\n" : "pelko.hpp: checks failed\n");
  return failures == 0 ? 0 : 1;
}
