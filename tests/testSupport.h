// Helpers shared by the report, XML text and time text suites: a scratch
// folder per test, whole-file reads and writes, a time zone switch that puts
// the old zone back, and a strict XML parse with libxml2.
#ifndef PELKO_TESTS_TEST_SUPPORT_H
#define PELKO_TESTS_TEST_SUPPORT_H

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace pelkotest {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pelko-test-XXXXXX").string();
    if (mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// True when the suite runs under valgrind, where sampling tests thin out
// their samples to stay quick.
inline bool underValgrind() { return getenv("PELKO_UNDER_VALGRIND") != nullptr; }

// Ends the process with a message when `what` runs past its deadline: a
// call that deadlocks holds the library lock for good, so everything after
// it would hang as well, until the test driver's much later timeout.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds deadline)
      : what_(std::move(what)), thread_([this, deadline] { watch(deadline); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  void watch(std::chrono::seconds deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_for(lock, deadline, [this] { return done_; })) return;
    std::fprintf(stderr, "%s still runs after %lld s: a call deadlocked or never returns\n", what_.c_str(),
                 static_cast<long long>(deadline.count()));
    std::fflush(stderr);
    std::_Exit(3);
  }

  std::string what_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

inline bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The whole file, byte for byte; nullopt when it cannot be read.
inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

// Sets TZ for the life of the object and puts the previous value (or its
// absence) back afterwards; tzset() runs both times so that the C library
// follows at once.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    const char* old = getenv("TZ");
    if (old != nullptr) old_ = old;
    set(zone);
  }
  ~ZoneGuard() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

  // Switches to another zone; nullptr unsets TZ.
  static void set(const char* zone) {
    if (zone == nullptr)
      unsetenv("TZ");
    else
      setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// The folder of the build's default report path, made empty (or absent) for
// one test and removed afterwards. Test processes of one build share that
// path, so the object holds an exclusive lock on a file beside the folder
// for its whole life: suites that run at the same time take turns.
class DefaultReportFolder {
 public:
  enum State { kPresent, kAbsent };
  explicit DefaultReportFolder(State state) {
    if (!usable()) return;
    lock_ = open((folder().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ >= 0) flock(lock_, LOCK_EX);
    std::error_code ec;
    fs::remove_all(folder(), ec);
    if (state == kPresent) fs::create_directories(folder(), ec);
  }
  ~DefaultReportFolder() {
    if (!usable()) return;
    std::error_code ec;
    fs::remove_all(folder(), ec);
    if (lock_ >= 0) close(lock_);  // releases the lock
  }

  // The folder is only ever created and removed when it lies inside the build
  // tree: a build configured with a system folder keeps that folder intact.
  static bool usable() {
#ifdef PELKO_TEST_BUILD_DIR
    std::string build = fs::path(PELKO_TEST_BUILD_DIR).lexically_normal().string() + "/";
    std::string mine = folder().lexically_normal().string();
    return mine.size() > build.size() && mine.compare(0, build.size(), build) == 0;
#else
    return false;
#endif
  }
  DefaultReportFolder(const DefaultReportFolder&) = delete;
  DefaultReportFolder& operator=(const DefaultReportFolder&) = delete;

  static std::string file() { return PELKO_TEST_DEFAULT_REPORT_PATH; }
  static fs::path folder() { return fs::path(file()).parent_path(); }

 private:
  int lock_ = -1;
};

struct XmlDocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDoc = std::unique_ptr<xmlDoc, XmlDocFree>;

// Parses bytes as a standalone XML document: no network, no recovery, no
// messages on the console. Null when the bytes are not well-formed.
inline XmlDoc parseXml(const std::string& bytes) {
  return XmlDoc(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), "report.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

inline bool wellFormed(const std::string& bytes) { return parseXml(bytes) != nullptr; }

inline std::string nodeName(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

// The text content of a node (the concatenated character data below it).
inline std::string nodeText(const xmlNode* n) {
  xmlChar* c = xmlNodeGetContent(n);
  std::string s = c != nullptr ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return s;
}

// The element children of a node, in document order.
inline std::vector<const xmlNode*> elementChildren(const xmlNode* parent) {
  std::vector<const xmlNode*> out;
  for (const xmlNode* c = parent->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE) out.push_back(c);
  return out;
}

inline std::vector<std::string> elementNames(const xmlNode* parent) {
  std::vector<std::string> out;
  for (const xmlNode* c : elementChildren(parent)) out.push_back(nodeName(c));
  return out;
}

}  // namespace pelkotest

#endif  // PELKO_TESTS_TEST_SUPPORT_H
