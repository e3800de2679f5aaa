// The cost of one durable commit: a one-use PELKOReportAndClear appended to a
// report file, against SQLite committing one row in the same folder, with its
// default rollback journal and with its write-ahead log, both with
// synchronous=FULL (every commit durable when it returns, as a report is),
// and the rollback journal with synchronous=EXTRA, which also syncs the
// folder after the journal's deletion, as a report makes its record's end
// durable.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "pelkoAPIs.h"

namespace {

constexpr time_t kFirstTime = 1'697'328'000;  // 2023-10-15 00:00:00 UTC

// One use tracked, then reported and released into a report file that grows
// by one body per iteration.
void BM_Commit_pelkoReportAndClear(benchmark::State& state) {
  bench::useTimeZone("UTC");
  std::vector<std::string> codes = bench::registerFeatures(1);
  const std::string path = bench::outputFolder() + "/Commit.xml";
  std::remove(path.c_str());
  PELKOReportArguments args{};
  args.mFormat = kPXML;
  args.mAppend = true;
  args.mReportPath = const_cast<char*>(path.c_str());
  PELKOTrackRecordObject use{codes[0].data(), kPGUI, kREAD, kFirstTime};
  for (auto _ : state) {
    if (PELKOTrackInstance(&use) != PELKO_SUCCESS || PELKOReportAndClear(&args) != PELKO_SUCCESS) {
      state.SkipWithError("report failed");
      break;
    }
  }
  PELKOTerminate(nullptr);
  std::remove(path.c_str());
}
BENCHMARK(BM_Commit_pelkoReportAndClear)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One row inserted per iteration, each its own transaction.
void sqliteCommits(benchmark::State& state, const char* journalMode, const char* synchronous) {
  const std::string path = bench::outputFolder() + "/Commit-" + journalMode + "-" + synchronous + ".db";
  for (const char* extra : {"", "-journal", "-wal", "-shm"}) std::remove((path + extra).c_str());
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  const std::string setup =
      std::string("PRAGMA journal_mode=") + journalMode + "; PRAGMA synchronous=" + synchronous +
      ";"
      " CREATE TABLE uses(code TEXT, interface INTEGER, operation INTEGER, time INTEGER);";
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "INSERT INTO uses VALUES('BenchAppFeature0', 1, 1, ?)", -1, &insert, nullptr) !=
          SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
  } else {
    sqlite3_int64 t = kFirstTime;
    for (auto _ : state) {
      sqlite3_bind_int64(insert, 1, t++);
      if (sqlite3_step(insert) != SQLITE_DONE) {
        state.SkipWithError(sqlite3_errmsg(db));
        break;
      }
      sqlite3_reset(insert);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  for (const char* extra : {"", "-journal", "-wal", "-shm"}) std::remove((path + extra).c_str());
}
BENCHMARK_CAPTURE(sqliteCommits, sqlite_rollback_journal_full, "DELETE", "FULL")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(sqliteCommits, sqlite_rollback_journal_extra, "DELETE", "EXTRA")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(sqliteCommits, sqlite_wal_full, "WAL", "FULL")
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A report file of about 55 MB (500,000 uses), made once.
const std::string& bigReport() {
  static const std::string path = [] {
    std::string p = bench::outputFolder() + "/Big.xml";
    std::remove(p.c_str());
    std::vector<std::string> codes = bench::registerFeatures(100);
    std::vector<PELKOTrackRecordObject> uses = bench::roundRobinUses(codes);
    for (long i = 0; i < 500'000; ++i) {
      PELKOTrackRecordObject& use = uses[static_cast<std::size_t>(i) % uses.size()];
      use.mTime = kFirstTime + i;
      PELKOTrackInstance(&use);
    }
    PELKOReportArguments args{};
    args.mFormat = kPXML;
    args.mOverwrite = true;
    args.mReportPath = p.data();
    PELKOReport(&args);
    PELKOTerminate(nullptr);
    return p;
  }();
  return path;
}

// One committed copy of the big report into a memfd: what one read of the
// file costs a reader.
void BM_CopyCommittedReport(benchmark::State& state) {
  const std::string& path = bigReport();
  int fd = memfd_create("copy", MFD_CLOEXEC);
  for (auto _ : state) {
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0 ||
        PELKOCopyCommittedReport(path.c_str(), fd, nullptr) != PELKO_SUCCESS) {
      state.SkipWithError("copy failed");
      break;
    }
  }
  close(fd);
}
BENCHMARK(BM_CopyCommittedReport)->Unit(benchmark::kMillisecond)->UseRealTime();

// A one-use report into the big report file while two readers copy it back
// to back, their shared locks overlapping: the report's wait is held to
// about one copy by the turnstile.
void BM_ReportWhileCopiesOverlap(benchmark::State& state) {
  const std::string path = bigReport();
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      int fd = memfd_create("copy", MFD_CLOEXEC);
      while (!stop) {
        if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) break;
        PELKOCopyCommittedReport(path.c_str(), fd, nullptr);
      }
      close(fd);
    });
  std::vector<std::string> codes = bench::registerFeatures(1);
  PELKOTrackRecordObject use{codes[0].data(), kPGUI, kREAD, kFirstTime};
  PELKOReportArguments args{};
  args.mFormat = kPXML;
  args.mAppend = true;
  args.mReportPath = const_cast<char*>(path.c_str());
  double longest = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (PELKOTrackInstance(&use) != PELKO_SUCCESS || PELKOReportAndClear(&args) != PELKO_SUCCESS) {
      state.SkipWithError("report failed");
      break;
    }
    longest = std::max(
        longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["longest_ms"] = longest;
  stop = true;
  for (std::thread& t : readers) t.join();
  PELKOTerminate(nullptr);
}
BENCHMARK(BM_ReportWhileCopiesOverlap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

}  // namespace
