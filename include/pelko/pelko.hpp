/*
 * pelko for C++17: a header-only layer over the C interface of libpelko.so.1.
 *
 * - pelko::session initialises the library for its lifetime, counted per
 *   process: only the outermost session initialises and terminates, since
 *   PELKOInitialize releases every registration and tracked use. A session
 *   made with pelko::attach never initialises nor terminates (a plug-in in a
 *   host that manages the library); a library that answers
 *   PELKO_ALREADY_INITIALIZED is attached to the same way.
 * - pelko::registration registers a feature and deregisters it when it ends.
 * - Interfaces and operations are enum classes; times are
 *   std::chrono::system_clock time points.
 * - Every operation comes twice: one throws pelko::error (a std::system_error
 *   whose code() is in pelko::category()), the other takes a std::error_code&
 *   that receives the result (cleared on success) and throws nothing but
 *   std::bad_alloc. Result codes compare with pelko::errc values.
 * - Threads: as the C functions (pelkoAPIs.h); session counting is guarded
 *   by a mutex of its own.
 */
#ifndef PELKO_PELKO_HPP
#define PELKO_PELKO_HPP

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "pelkoAPIs.h"

namespace pelko {

/* Every result code of PELKOErrorCodes.h. PELKO_HPP_RESULT_CODES names each
 * enumerator once: the enum class and the category's names both come from it. */
#define PELKO_HPP_RESULT_CODES(X)                                                                 \
  X(generic_failure, PELKO_GENERIC_FAILURE)                                                       \
  X(success, PELKO_SUCCESS)                                                                       \
  X(invalid_arguments, PELKO_INVALID_ARGUMENTS)                                                   \
  X(null_argument, PELKO_NULL_ARGUMENT)                                                           \
  X(initialization_unsuccessful, PELKO_INITIALIZATION_UNSUCCESSFUL)                               \
  X(already_initialized, PELKO_ALREADY_INITIALIZED)                                               \
  X(feature_facilitator_initialization_failure, PELKO_FEATURE_FACILITATOR_INITIALIZATION_FAILURE) \
  X(reporter_initialization_failure, PELKO_REPORTER_INITIALIZATION_FAILURE)                       \
  X(tracker_initialization_failure, PELKO_TRACKER_INITIALIZATION_FAILURE)                         \
  X(archiver_initialization_failure, PELKO_ARCHIVER_INITIALIZATION_FAILURE)                       \
  X(not_initialized, PELKO_NOT_INITIALIZED)                                                       \
  X(termination_unsuccessful, PELKO_TERMINATION_UNSUCCESSFUL)                                     \
  X(resources_in_use, PELKO_RESOURCES_IN_USE)                                                     \
  X(feature_facilitator_termination_failure, PELKO_FEATURE_FACILITATOR_TERMINATION_FAILURE)       \
  X(reporter_termination_failure, PELKO_REPORTER_TERMINATION_FAILURE)                             \
  X(tracker_termination_failure, PELKO_TRACKER_TERMINATION_FAILURE)                               \
  X(archiver_termination_failure, PELKO_ARCHIVER_TERMINATION_FAILURE)                             \
  X(archive_unsuccessful, PELKO_ARCHIVE_UNSUCCESSFUL)                                             \
  X(archive_plugin_unavailable, PELKO_ARCHIVE_PLUGIN_UNAVAILABLE)                                 \
  X(archive_plugin_load_failure, PELKO_ARCHIVE_PLUGIN_LOAD_FAILURE)                               \
  X(feature_registration_unsuccessful, PELKO_FEATURE_REGISTRATION_UNSUCCESSFUL)                   \
  X(feature_already_registered, PELKO_FEATURE_ALREADY_REGISTERED)                                 \
  X(feature_deregistration_unsuccessful, PELKO_FEATURE_DEREGISTRATION_UNSUCCESSFUL)               \
  X(feature_not_registered, PELKO_FEATURE_NOT_REGISTERED)                                         \
  X(purge_unsuccessful, PELKO_PURGE_UNSUCCESSFUL)                                                 \
  X(feature_usage_data_unavailable, PELKO_FEATURE_USAGE_DATA_UNAVAILABLE)                         \
  X(insufficient_user_rights, PELKO_INSUFFICIENT_USER_RIGHTS)                                     \
  X(report_generation_unsuccessful, PELKO_REPORT_GENERATION_UNSUCCESSFUL)                         \
  X(report_plugin_unavailable, PELKO_REPORT_PLUGIN_UNAVAILABLE)                                   \
  X(report_plugin_load_failure, PELKO_REPORT_PLUGIN_LOAD_FAULURE)                                 \
  X(report_insufficient_memory, PELKO_REPORT_INSUFFICIENT_MEMORY)                                 \
  X(feature_tracking_unsuccessful, PELKO_FEATURE_TRACKING_UNSUCCESSFUL)                           \
  X(tracking_limit_reached, PELKO_TRACKING_LIMIT_REACHED)                                         \
  X(tracking_disabled, PELKO_TRACKING_DISABLED)

#define PELKO_HPP_ENUMERATOR(name, code) name = code,
enum class errc : int { PELKO_HPP_RESULT_CODES(PELKO_HPP_ENUMERATOR) };
#undef PELKO_HPP_ENUMERATOR

/* The C name of a result code ("PELKO_TRACKING_DISABLED"), or nullptr for a
 * value that is none of them. */
inline const char* code_name(int value) noexcept {
#define PELKO_HPP_NAME_CASE(name, code) \
  case code:                            \
    return #code;
  switch (value) { PELKO_HPP_RESULT_CODES(PELKO_HPP_NAME_CASE) }
#undef PELKO_HPP_NAME_CASE
  return nullptr;
}

namespace detail {
class category_impl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "pelko"; }
  std::string message(int value) const override {
    const char* name = code_name(value);
    return std::string(name ? name : "unknown pelko result code") + " (" + std::to_string(value) + ")";
  }
};
}  // namespace detail

/* The category of every pelko result code. */
inline const std::error_category& category() noexcept {
  static const detail::category_impl instance;
  return instance;
}

inline std::error_code make_error_code(errc value) noexcept { return {static_cast<int>(value), category()}; }

/* A failed operation: code() is the library's result, what() names the C
 * operation and the code. */
class error : public std::system_error {
 public:
  error(std::error_code code, const char* operation) : std::system_error(code, operation) {}
};

/* The host interface a feature was used through, and the kind of use. */
enum class interface_kind : int { gui = kPGUI, cli = kPCLI, snmp = kPSNMP, wmi = kPWMI, none = kPNONE };
enum class operation : int { read = kREAD, write = kWRITE };

using clock = std::chrono::system_clock;

namespace detail {
inline void set(std::error_code& ec, PELKOErrorCode result) noexcept {
  ec = result == PELKO_SUCCESS ? std::error_code() : make_error_code(static_cast<errc>(result));
}

inline void throw_if(const std::error_code& ec, const char* operation) {
  if (ec) throw error(ec, operation);
}

/* A string the library reads: no embedded NUL, which C would cut the text at. */
inline bool c_text(std::string_view text, std::string& out, std::error_code& ec) {
  if (text.find('\0') != std::string_view::npos) {
    ec = make_error_code(errc::invalid_arguments);
    return false;
  }
  out.assign(text);
  return true;
}

struct free_deleter {
  void operator()(char* text) const noexcept { std::free(text); }
};
using c_string = std::unique_ptr<char, free_deleter>;

struct session_state {
  std::mutex mutex;
  long depth = 0;
  bool owned = false;
};
inline session_state& sessions() {
  static session_state state;
  return state;
}
}  // namespace detail

/* Tag of a session that only attaches: pelko::session s{pelko::attach}. */
struct attach_t {
  explicit attach_t() = default;
};
inline constexpr attach_t attach{};

/* The library initialised for the lifetime of the object, counted per
 * process (see the top of this header). Not copyable nor movable. */
class session {
 public:
  session() {
    std::error_code ec;
    enter(false, ec);
    detail::throw_if(ec, "PELKOInitialize");
  }
  explicit session(std::error_code& ec) { enter(false, ec); }
  explicit session(attach_t) {
    std::error_code ec;
    enter(true, ec);
  }
  session(const session&) = delete;
  session& operator=(const session&) = delete;
  ~session() {
    if (!entered_) return;
    auto& state = detail::sessions();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (--state.depth == 0 && state.owned) {
      state.owned = false;
      PELKOTerminate(nullptr);  // always PELKO_SUCCESS
    }
  }
  /* False when initialising failed (the error_code constructor only). */
  bool active() const noexcept { return entered_; }

 private:
  void enter(bool attaching, std::error_code& ec) noexcept {
    auto& state = detail::sessions();
    std::lock_guard<std::mutex> lock(state.mutex);
    ec.clear();
    if (state.depth == 0) {
      bool owned = false;
      if (!attaching) {
        const PELKOErrorCode result = PELKOInitialize(nullptr);
        if (result != PELKO_ALREADY_INITIALIZED) {
          detail::set(ec, result);
          if (ec) return;
          owned = true;
        }
      }
      state.owned = owned;
    }
    ++state.depth;
    entered_ = true;
  }
  bool entered_ = false;
};

/* ---- Tracking, limits, collection ---------------------------------------- */

inline void track(std::string_view code, interface_kind interface, operation op, clock::time_point when,
                  std::error_code& ec) {
  std::string text;
  if (!detail::c_text(code, text, ec)) return;
  PELKOTrackRecordObject use{text.data(), static_cast<int>(interface), static_cast<int>(op),
                             clock::to_time_t(when)};
  detail::set(ec, PELKOTrackInstance(&use));
}
inline void track(std::string_view code, interface_kind interface, operation op, std::error_code& ec) {
  track(code, interface, op, clock::now(), ec);
}
inline void track(std::string_view code, interface_kind interface, operation op,
                  clock::time_point when = clock::now()) {
  std::error_code ec;
  track(code, interface, op, when, ec);
  detail::throw_if(ec, "PELKOTrackInstance");
}

inline void set_tracking_limit(unsigned long long max_uses, std::error_code& ec) noexcept {
  detail::set(ec, PELKOSetTrackingLimit(max_uses));
}
inline void set_tracking_limit(unsigned long long max_uses) {
  std::error_code ec;
  set_tracking_limit(max_uses, ec);
  detail::throw_if(ec, "PELKOSetTrackingLimit");
}

inline void set_collection(bool enabled, std::error_code& ec) noexcept {
  detail::set(ec, PELKOSetCollection(enabled));
}
inline void set_collection(bool enabled) {
  std::error_code ec;
  set_collection(enabled, ec);
  detail::throw_if(ec, "PELKOSetCollection");
}

/* ---- Registrar ------------------------------------------------------------- */

namespace detail {
inline std::string registered_code(std::string_view app, std::string_view feature, std::error_code& ec,
                                   PELKOErrorCode (*call)(const PELKOFeatureObject*, char**)) {
  std::string app_text;
  std::string feature_text;
  if (!c_text(app, app_text, ec) || !c_text(feature, feature_text, ec)) return {};
  PELKOFeatureObject record{feature_text.data(), app_text.data()};
  char* raw = nullptr;
  set(ec, call(&record, &raw));
  c_string owned(raw);
  return ec ? std::string() : std::string(owned.get());
}
}  // namespace detail

/* The code registered for exactly this application and feature. */
inline std::string code_of(std::string_view app, std::string_view feature, std::error_code& ec) {
  return detail::registered_code(app, feature, ec, PELKOGetFeatureCodeFromRegistrar);
}
inline std::string code_of(std::string_view app, std::string_view feature) {
  std::error_code ec;
  std::string code = code_of(app, feature, ec);
  detail::throw_if(ec, "PELKOGetFeatureCodeFromRegistrar");
  return code;
}

/* The application registered under a code. */
inline std::string app_of(std::string_view code, std::error_code& ec) {
  std::string text;
  if (!detail::c_text(code, text, ec)) return {};
  char* raw = nullptr;
  detail::set(ec, PELKOGetAppName(text.c_str(), &raw));
  detail::c_string owned(raw);
  return ec ? std::string() : std::string(owned.get());
}
inline std::string app_of(std::string_view code) {
  std::error_code ec;
  std::string app = app_of(code, ec);
  detail::throw_if(ec, "PELKOGetAppName");
  return app;
}

inline bool is_registered(std::string_view code) {
  std::string text(code);
  return code.find('\0') == std::string_view::npos && isFeatureRegistered(text.c_str());
}

/* A feature registered for the lifetime of the object and deregistered when
 * it ends (its tracked uses stay). Movable, not copyable; a registration
 * whose constructor failed (error_code form) or that was moved from holds
 * nothing and deregisters nothing. */
class registration {
 public:
  registration(std::string_view app, std::string_view feature) {
    std::error_code ec;
    code_ = detail::registered_code(app, feature, ec, PELKORegister);
    detail::throw_if(ec, "PELKORegister");
  }
  registration(std::string_view app, std::string_view feature, std::error_code& ec)
      : code_(detail::registered_code(app, feature, ec, PELKORegister)) {}
  registration(registration&& other) noexcept : code_(std::exchange(other.code_, std::string())) {}
  registration& operator=(registration&& other) noexcept {
    if (this != &other) {
      release();
      code_ = std::exchange(other.code_, std::string());
    }
    return *this;
  }
  registration(const registration&) = delete;
  registration& operator=(const registration&) = delete;
  ~registration() { release(); }

  /* The feature code (application name followed by feature name); empty
   * when the registration holds nothing. */
  const std::string& code() const noexcept { return code_; }
  explicit operator bool() const noexcept { return !code_.empty(); }

  void track(interface_kind interface, operation op, clock::time_point when = clock::now()) const {
    pelko::track(code_, interface, op, when);
  }
  void track(interface_kind interface, operation op, clock::time_point when, std::error_code& ec) const {
    pelko::track(code_, interface, op, when, ec);
  }
  void track(interface_kind interface, operation op, std::error_code& ec) const {
    pelko::track(code_, interface, op, clock::now(), ec);
  }

  /* Deregisters now; PELKO_FEATURE_NOT_REGISTERED when another caller
   * removed the registration meanwhile. */
  void release(std::error_code& ec) noexcept {
    ec.clear();
    if (code_.empty()) return;
    detail::set(ec, PELKODeRegister(code_.c_str()));
    code_.clear();
  }
  void release() noexcept {
    std::error_code ignored;
    release(ignored);
  }

 private:
  std::string code_;
};

/* ---- Reports and data files ------------------------------------------------- */

enum class report_mode { append, overwrite };

/* Only the uses with from <= time <= to. Neither bound may be the epoch
 * itself, which the library reads as "no window". */
struct time_window {
  clock::time_point from;
  clock::time_point to;
};

struct report_options {
  report_mode mode = report_mode::append;
  std::optional<time_window> window;
};

namespace detail {
inline void report(const std::string& path, const report_options& options, bool clear, std::error_code& ec) {
  std::string text;
  if (!c_text(path, text, ec)) return;
  PELKOReportArguments request{};
  request.mFormat = kPXML;
  request.mAppend = options.mode == report_mode::append;
  request.mOverwrite = options.mode == report_mode::overwrite;
  request.mReportPath = text.data();
  if (options.window) {
    request.mFromTime = clock::to_time_t(options.window->from);
    request.mToTime = clock::to_time_t(options.window->to);
    if (request.mFromTime == 0 || request.mToTime == 0) {
      ec = make_error_code(errc::invalid_arguments);
      return;
    }
  }
  set(ec, clear ? PELKOReportAndClear(&request) : PELKOReport(&request));
}
}  // namespace detail

/* Writes the tracked uses into the XML report file at path (see PELKOReport);
 * errc::null_argument when nothing has been tracked yet. */
inline void report(const std::string& path, const report_options& options, std::error_code& ec) {
  detail::report(path, options, false, ec);
}
inline void report(const std::string& path, std::error_code& ec) { report(path, report_options{}, ec); }
inline void report(const std::string& path, const report_options& options = {}) {
  std::error_code ec;
  report(path, options, ec);
  detail::throw_if(ec, "PELKOReport");
}

/* report(), releasing in the same step exactly the uses it wrote. */
inline void report_and_clear(const std::string& path, const report_options& options, std::error_code& ec) {
  detail::report(path, options, true, ec);
}
inline void report_and_clear(const std::string& path, std::error_code& ec) {
  report_and_clear(path, report_options{}, ec);
}
inline void report_and_clear(const std::string& path, const report_options& options = {}) {
  std::error_code ec;
  report_and_clear(path, options, ec);
  detail::throw_if(ec, "PELKOReportAndClear");
}

/* The length of a usage data file in thousands of bytes (truncated). */
inline int data_file_size(const std::string& path, std::error_code& ec) {
  int size = 0;
  detail::set(ec, PELKOUsageGetDataFileSize(path.c_str(), &size));
  return size;
}
inline int data_file_size(const std::string& path) {
  std::error_code ec;
  const int size = data_file_size(path, ec);
  detail::throw_if(ec, "PELKOUsageGetDataFileSize");
  return size;
}

inline void purge(const std::string& path, std::error_code& ec) noexcept {
  detail::set(ec, PELKOPurge(path.c_str()));
}
inline void purge(const std::string& path) {
  std::error_code ec;
  purge(path, ec);
  detail::throw_if(ec, "PELKOPurge");
}

/* The version of the library that is loaded ("MAJOR.MINOR.PATCH"). */
inline const char* library_version() noexcept { return PELKOVersionString(); }

}  // namespace pelko

namespace std {
template <>
struct is_error_code_enum<pelko::errc> : true_type {};
}  // namespace std

#endif /* PELKO_PELKO_HPP */
