// Usage data files: the size in thousands of bytes, the archive request built
// on it, and purging.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "pelkoAPIs.h"
#include "testSupport.h"

namespace {

using pelkotest::LibraryTest;

const std::string kUnableLine = "PELKOArchive: File unable to open.\n";

// Collects what the process writes to standard output while it lives.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = dup(STDOUT_FILENO);
    if (file_ == nullptr || saved_ < 0 || dup2(fileno(file_), STDOUT_FILENO) < 0)
      ADD_FAILURE() << "cannot capture standard output: " << std::strerror(errno);
  }
  ~StdoutCapture() { text(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Stops capturing and returns what was written.
  std::string text() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
      if (file_ != nullptr) {
        std::rewind(file_);
        char buffer[512];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, n);
        std::fclose(file_);
        file_ = nullptr;
      }
    }
    return text_;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
  std::string text_;
};

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class DataFiles : public LibraryTest {
 protected:
  // A file of `bytes` bytes: written for small sizes, sparse for large ones.
  // False (with errno set) when the filesystem refuses the length.
  bool makeFile(const std::string& name, off_t bytes) {
    int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = true;
    if (bytes <= 4096) {
      std::string content(static_cast<std::size_t>(bytes), 'x');
      ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    } else {
      ok = ftruncate(fd, bytes) == 0;
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
  }

  // The size reported for a file, with the out value preset to 77; also
  // checks that nothing is printed.
  int sizeOf(const std::string& name) {
    int size = 77;
    StdoutCapture capture;
    EXPECT_EQ(PELKOUsageGetDataFileSize(path(name).c_str(), &size), PELKO_SUCCESS) << name;
    EXPECT_EQ(capture.text(), "") << name;
    return size;
  }
};

TEST_F(DataFiles, SizeIsTheLengthInThousandsOfBytesTruncated) {
  struct Case {
    off_t bytes;
    int size;
  } cases[] = {{0, 0}, {1, 0}, {999, 0}, {1000, 1}, {1999, 1}, {2500, 2}, {4096, 4}};
  for (const Case& c : cases) {
    const std::string name = "data-" + std::to_string(c.bytes);
    ASSERT_TRUE(makeFile(name, c.bytes)) << std::strerror(errno);
    EXPECT_EQ(sizeOf(name), c.size) << c.bytes << " bytes";
  }
}

TEST_F(DataFiles, SizesOfLargeFilesUseTheFullLength) {
  struct Case {
    off_t bytes;
    int size;
  } cases[] = {
      {3000000000LL, 3000000},     // beyond 31 bits
      {4294967296LL, 4294967},     // exactly 2^32
      {2147483647999LL, INT_MAX},  // the largest length that still fits
      {2147483648000LL, INT_MAX},  // thousands beyond INT_MAX are capped
      {4294967296000LL, INT_MAX},  // thousands of exactly 2^32, capped rather than wrapped
  };
  for (const Case& c : cases) {
    const std::string name = "sparse-" + std::to_string(c.bytes);
    if (!makeFile(name, c.bytes)) {
      if (c.bytes > 4294967296LL)
        GTEST_SKIP() << "the filesystem under " << dir_ << " refuses a sparse file of " << c.bytes
                     << " bytes (" << std::strerror(errno) << "); the capped sizes are not checked";
      FAIL() << "cannot make a sparse file of " << c.bytes << " bytes: " << std::strerror(errno);
    }
    EXPECT_EQ(sizeOf(name), c.size) << c.bytes << " bytes";
    unlink(path(name).c_str());
  }
}

TEST_F(DataFiles, NullOutValueMeasuresAndStoresNothing) {
  ASSERT_TRUE(makeFile("data", 2500));
  EXPECT_EQ(PELKOUsageGetDataFileSize(path("data").c_str(), nullptr), PELKO_SUCCESS);
}

TEST_F(DataFiles, UnmeasurableFilesPrintOneLinePerCallAndKeepTheOutValue) {
  // A named pipe without a writer: opening it for reading the usual way
  // would block the caller for good.
  const std::string pipe = path("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {
      {"missing file", path("missing")},
      {"missing folder", path("no/such/file")},
      {"directory", dir_},
      {"named pipe", pipe},
      // Never opened: opening a device can set off what it drives.
      {"character device", "/dev/null"},
  };
  for (const Case& c : cases) {
    for (int calls : {1, 3}) {
      int size = 77;
      StdoutCapture capture;
      for (int i = 0; i < calls; ++i)
        EXPECT_EQ(PELKOUsageGetDataFileSize(c.target.c_str(), &size), PELKO_FEATURE_USAGE_DATA_UNAVAILABLE)
            << c.name;
      EXPECT_EQ(capture.text(), repeat(kUnableLine, calls)) << c.name;
      EXPECT_EQ(size, 77) << c.name;
    }
    StdoutCapture capture;
    EXPECT_EQ(PELKOUsageGetDataFileSize(c.target.c_str(), nullptr), PELKO_FEATURE_USAGE_DATA_UNAVAILABLE);
    EXPECT_EQ(capture.text(), kUnableLine) << c.name;
  }
}

TEST_F(DataFiles, NullPathIsRefusedSilently) {
  int size = 77;
  StdoutCapture capture;
  EXPECT_EQ(PELKOUsageGetDataFileSize(nullptr, &size), PELKO_NULL_ARGUMENT);
  EXPECT_EQ(PELKOUsageGetDataFileSize(nullptr, nullptr), PELKO_NULL_ARGUMENT);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(size, 77);
}

TEST_F(DataFiles, MeasuringLeavesTheFileAsItWas) {
  {
    std::ofstream out(path("data"));
    out << "usage data 1234";
  }
  EXPECT_EQ(sizeOf("data"), 0);
  std::ifstream in(path("data"));
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "usage data 1234");
}

// The archive request measures mUsageFilePath and passes the result on; its
// other fields are never read, and no file is made, moved or removed.
TEST_F(DataFiles, ArchivePassesTheMeasurementResultOn) {
  ASSERT_TRUE(makeFile("data", 2500));
  const std::string data = path("data");
  const std::string archive = path("archive.tar");
  PELKOArchiveArguments request{12345, const_cast<char*>("\x01\xff not a product"),
                                const_cast<char*>(archive.c_str()), const_cast<char*>(data.c_str())};
  struct Case {
    const char* name;
    const PELKOArchiveArguments* request;
    const char* usagePath;  // set into request.mUsageFilePath; NULL keeps it NULL
    PELKOErrorCode result;
    std::string printed;
  };
  const std::string missing = path("missing");
  Case cases[] = {
      {"NULL request", nullptr, nullptr, PELKO_NULL_ARGUMENT, ""},
      {"NULL usage file path", &request, nullptr, PELKO_NULL_ARGUMENT, ""},
      {"existing file", &request, data.c_str(), PELKO_SUCCESS, ""},
      {"missing file", &request, missing.c_str(), PELKO_FEATURE_USAGE_DATA_UNAVAILABLE, kUnableLine},
      {"directory", &request, dir_.c_str(), PELKO_FEATURE_USAGE_DATA_UNAVAILABLE, kUnableLine},
  };
  for (const Case& c : cases) {
    request.mUsageFilePath = const_cast<char*>(c.usagePath);
    StdoutCapture capture;
    EXPECT_EQ(PELKOArchive(c.request), c.result) << c.name;
    EXPECT_EQ(capture.text(), c.printed) << c.name;
  }
  struct stat info;
  EXPECT_NE(stat(archive.c_str(), &info), 0) << "no archive is made";
  ASSERT_EQ(stat(data.c_str(), &info), 0) << "the data file stays";
  EXPECT_EQ(info.st_size, 2500);
  EXPECT_NE(stat(missing.c_str(), &info), 0) << "a missing data file is not created";
}

TEST_F(DataFiles, PurgeRemovesAnExistingFileOnly) {
  ASSERT_TRUE(makeFile("data", 10));
  const std::string data = path("data");
  StdoutCapture capture;
  EXPECT_EQ(PELKOPurge(data.c_str()), PELKO_SUCCESS);
  struct stat info;
  EXPECT_NE(stat(data.c_str(), &info), 0);
  EXPECT_EQ(PELKOPurge(data.c_str()), PELKO_PURGE_UNSUCCESSFUL);
  EXPECT_EQ(PELKOPurge(path("no/such/file").c_str()), PELKO_PURGE_UNSUCCESSFUL);
  EXPECT_EQ(PELKOPurge(nullptr), PELKO_NULL_ARGUMENT);
  EXPECT_EQ(capture.text(), "") << "purging prints nothing";
}

// Purging removes a name from the folder it was given in: a folder, even an
// empty one, is never removed, and a symbolic link goes without what it names.
TEST_F(DataFiles, PurgeNeverRemovesAFolderOrFollowsALink) {
  ASSERT_EQ(mkdir(path("empty").c_str(), 0700), 0);
  ASSERT_TRUE(makeFile("target", 10));
  ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
  for (const char* folder : {"empty", "empty/", "/"}) {
    const std::string named = folder[0] == '/' ? std::string(folder) : path(folder);
    EXPECT_EQ(PELKOPurge(named.c_str()), PELKO_PURGE_UNSUCCESSFUL) << folder;
  }
  struct stat info;
  EXPECT_EQ(stat(path("empty").c_str(), &info), 0) << "the empty folder stays";
  EXPECT_EQ(PELKOPurge(path("link").c_str()), PELKO_SUCCESS);
  EXPECT_NE(lstat(path("link").c_str(), &info), 0);
  EXPECT_EQ(stat(path("target").c_str(), &info), 0) << "what the link named stays";
}

}  // namespace
