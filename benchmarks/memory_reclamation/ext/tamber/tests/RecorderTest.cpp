// The recorder: text forms, summaries, the CSV text and the results file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Recorder.hpp"
#include "TamberTestSupport.hpp"

namespace {

using tamber_test::readFile;
using tamber_test::TempDir;
using tamber_test::writeFile;

// Splits one CSV line as RFC 4180 reads it.
std::vector<std::string> splitCsv(const std::string& line) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        out.back() += '"';
        i++;
      } else if (c == '"') {
        quoted = false;
      } else {
        out.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

TEST(TamberRecorderText, GlobalValueForms) {
  Recorder r(4);
  r.reportGlobalInfo("s", std::string("text"));
  r.reportGlobalInfo("d", 1.5);
  r.reportGlobalInfo("i", -3);
  r.reportGlobalInfo("l", -5000000000L);
  r.reportGlobalInfo("u1", 4294967296UL);
  r.reportGlobalInfo("u2", 3000000000UL);
  r.reportGlobalInfo("u3", 2147483647UL);
  EXPECT_EQ(r.getColumnHeader(), "d,i,l,s,u1,u2,u3");
  EXPECT_EQ(r.getData(), "1.500000,-3,-5000000000,text,0,-1294967296,2147483647");
}

TEST(TamberRecorderText, ThreadValueForms) {
  Recorder r(5);
  r.addThreadField("f", &Recorder::concat);
  r.reportThreadInfo("f", 2.25, 0);
  r.reportThreadInfo("f", -8, 1);
  r.reportThreadInfo("f", -9000000000L, 2);
  r.reportThreadInfo("f", uint64_t{18446744073709551615ull}, 3);
  r.reportThreadInfo("f", std::string("x"), 4);
  EXPECT_EQ(r.getData(), "2.250000:-8:-9000000000:18446744073709551615:x:");
}

TEST(TamberRecorderText, HugeDoubleIsNotTruncated) {
  Recorder r(1);
  r.reportGlobalInfo("d", 1e300);
  std::string data = r.getData();
  EXPECT_EQ(data.size(), 301u + 7u);  // 301 digits, ".000000"
  EXPECT_EQ(data.substr(0, 2), "10");
}

TEST(TamberRecorderFields, RegistrationKeepsExistingColumns) {
  Recorder r(3);
  r.reportGlobalInfo("g", std::string("kept"));
  r.addGlobalField("g");
  r.addGlobalField("empty");
  r.addThreadField("g", &Recorder::sumInts);  // a global column: ignored
  r.addThreadField("t", &Recorder::sumInts);
  r.addThreadField("t", &Recorder::concat);  // already registered: ignored
  r.reportThreadInfo("t", 4, 0);
  r.reportThreadInfo("t", 5, 2);
  EXPECT_EQ(r.getColumnHeader(), "empty,g,t");
  EXPECT_EQ(r.getData(), ",kept,9");
  // "g" never became a thread field.
  EXPECT_THROW(r.reportThreadInfo("g", 1, 0), std::out_of_range);
}

TEST(TamberRecorderFields, UnregisteredFieldOrSlotThrows) {
  Recorder r(2);
  r.addThreadField("ops", &Recorder::sumInts);
  EXPECT_THROW(r.reportThreadInfo("nope", 1, 0), std::out_of_range);
  EXPECT_THROW(r.reportThreadInfo("ops", 1, 2), std::out_of_range);
  EXPECT_THROW(r.reportThreadInfo("ops", 1, -1), std::out_of_range);
  EXPECT_EQ(r.getColumnHeader(), "ops");
}

TEST(TamberRecorderSummaries, OpsOverThirtyTwoSlots) {
  Recorder r(32);
  r.addThreadField("ops", &Recorder::sumInts);
  r.addThreadField("ops_stddev", &Recorder::stdDevInts);
  r.addThreadField("ops_each", &Recorder::concat);
  int counts[] = {10, 20, 30, 40};
  for (int t = 0; t < 4; t++) {
    r.reportThreadInfo("ops", counts[t], t);
    r.reportThreadInfo("ops_stddev", counts[t], t);
    r.reportThreadInfo("ops_each", counts[t], t);
  }
  EXPECT_EQ(r.getColumnHeader(), "ops,ops_each,ops_stddev");
  EXPECT_EQ(r.getData(), "100,10:20:30:40:" + std::string(28, ':') + ",9");
  // Summarising again recomputes the same texts.
  r.summarize();
  EXPECT_EQ(r.getData(), "100,10:20:30:40:" + std::string(28, ':') + ",9");
}

// Counts of a long run pass INT_MAX: each slot, the sum and the standard
// deviation keep every digit in 64 bits.
TEST(TamberRecorderSummaries, OpsBeyondThirtyTwoBits) {
  Recorder r(4);
  r.addThreadField("ops", &Recorder::sumInts);
  r.addThreadField("ops_stddev", &Recorder::stdDevInts);
  r.addThreadField("ops_each", &Recorder::concat);
  const int64_t counts[] = {2000000000, 2000000000, 5000000000, 0};
  for (int t = 0; t < 4; t++) {
    for (const char* f : {"ops", "ops_stddev", "ops_each"}) {
      r.reportThreadInfo(f, static_cast<long>(counts[t]), t);
    }
  }
  // Mean 2.25e9; deviations -0.25e9, -0.25e9, 2.75e9, -2.25e9; population
  // variance 3.1875e18; root 1785357107.1...
  EXPECT_EQ(r.getData(), "9000000000,2000000000:2000000000:5000000000:0:,1785357107");

  using V = std::vector<std::string>;
  struct Case {
    V values;
    std::string sum, stddev;
  } cases[] = {
      {{"2000000000", "2000000000"}, "4000000000", "0"},  // was -2147483648
      {{"2147483648"}, "2147483648", "0"},
      {{"0", "6000000000"}, "6000000000", "3000000000"},
      {{"-3000000000", "-1"}, "-3000000001", "1499999999"},
      {{"1e30"}, "9223372036854775807", "0"},  // held at the end of the range
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Recorder::sumInts(c.values), c.sum) << c.values[0];
    EXPECT_EQ(Recorder::stdDevInts(c.values), c.stddev) << c.values[0];
  }
}

TEST(TamberRecorderSummaries, StaticFunctions) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Recorder::sumInts(V{}), "0");
  EXPECT_EQ(Recorder::sumInts(V{"1", "", "x", "2.9"}), "3");  // 3.9 truncated
  EXPECT_EQ(Recorder::sumInt64s(V{"3000000000", "3000000000"}), "6000000000");
  EXPECT_EQ(Recorder::stdDevInts(V{"2", "4", "4", "4", "5", "5", "7", "9"}), "2");
  EXPECT_EQ(Recorder::stdDevInts(V{"5", "5"}), "0");
  EXPECT_EQ(Recorder::concat(V{"5", "7", "", ""}), "5:7:::");
  EXPECT_EQ(Recorder::concat(V{}), "");
  EXPECT_DOUBLE_EQ(Recorder::computeMean(V{"1", "2", "3", "6"}), 3.0);
  EXPECT_DOUBLE_EQ(Recorder::computeVar(V{"1", "2", "3", "6"}), 3.5);
  EXPECT_EQ(Recorder::itoa(-12), "-12");
  EXPECT_EQ(Recorder::ftoa(0.1), "0.100000");
}

TEST(TamberRecorderCsv, EmptyRecorderHasEmptyLines) {
  Recorder r(32);
  EXPECT_EQ(r.getColumnHeader(), "");
  EXPECT_EQ(r.getData(), "");
  EXPECT_EQ(r.getCSV(), "\n");
}

TEST(TamberRecorderCsv, ColumnsInByteOrder) {
  Recorder r(1);
  r.reportGlobalInfo("b", 2);
  r.reportGlobalInfo("B", 1);
  r.reportGlobalInfo("a_", 3);
  r.reportGlobalInfo("a", 4);
  EXPECT_EQ(r.getCSV(), "B,a,a_,b\n1,4,3,2");
}

TEST(TamberRecorderCsv, FieldsWithSeparatorsAreQuoted) {
  struct Case {
    std::string value, written;
  } cases[] = {
      {"plain:text=1", "plain:text=1"}, {"a,b", "\"a,b\""},   {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""}, {"cr\r", "\"cr\r\""}, {"", ""}};
  for (const auto& c : cases) {
    EXPECT_EQ(Recorder::csvField(c.value), c.written) << c.value;
    Recorder r(1);
    r.reportGlobalInfo("a", c.value);
    r.reportGlobalInfo("z", std::string("last"));
    std::vector<std::string> fields = splitCsv(r.getData());
    ASSERT_EQ(fields.size(), 2u) << c.value;
    EXPECT_EQ(fields[0], c.value);
    EXPECT_EQ(fields[1], "last");
  }
}

TEST(TamberRecorderFile, NewFileGetsHeaderThenRunsAppend) {
  TempDir dir;
  std::string path = dir.file("results.csv");
  Recorder r(2);
  r.reportGlobalInfo("env", std::string("a=1:b=x,y"));
  r.addThreadField("ops", &Recorder::sumInts);
  r.reportThreadInfo("ops", 5, 0);
  r.outputToFile(path);
  EXPECT_EQ(readFile(path), "env,ops\n\"a=1:b=x,y\",5\n");
  r.reportThreadInfo("ops", 6, 1);
  r.outputToFile(path);
  EXPECT_EQ(readFile(path), "env,ops\n\"a=1:b=x,y\",5\n\"a=1:b=x,y\",11\n");
  EXPECT_TRUE(r.verifyFile(path));
}

TEST(TamberRecorderFile, MismatchedHeaderLeavesTheFileUnchanged) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string contents, oldHeader;
  } cases[] = {{"other columns", "a,b\n1,2\n", "a,b"},
               {"one column more", "a,b,c\n", "a,b,c"},
               {"a header that only begins like it", "a,x,y\n", "a,x,y"}};
  for (const auto& c : cases) {
    std::string path = dir.file("f.csv");
    writeFile(path, c.contents);
    Recorder r(1);
    r.reportGlobalInfo("a", 1);
    r.reportGlobalInfo("x", 2);
    testing::internal::CaptureStderr();
    int thrown = 0;
    try {
      r.outputToFile(path);
    } catch (int e) {
      thrown = e;
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(thrown, 1) << c.name;
    EXPECT_EQ(err, "Header mismatch\nOld header: " + c.oldHeader +
                       "\nNew header: a,x\nOutput file's header does not match recorded "
                       "information.\n")
        << c.name;
    EXPECT_EQ(readFile(path), c.contents) << c.name;
  }
}

TEST(TamberRecorderFile, UnopenablePathIsFatal) {
  Recorder r(1);
  r.reportGlobalInfo("a", 1);
  const std::string created =
      "Results file \"/nonexistent-dir-of-tamber/x.csv\" (-o) cannot be created in the folder "
      "\"/nonexistent-dir-of-tamber\": No such file or directory.\nUnable to open csv output "
      "file.\n";
  testing::internal::CaptureStderr();
  EXPECT_THROW(r.outputToFile("/nonexistent-dir-of-tamber/x.csv"), int);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), created);
  testing::internal::CaptureStderr();
  EXPECT_THROW(r.refuseMismatchedFile("/nonexistent-dir-of-tamber/x.csv"), int);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), created);
  testing::internal::CaptureStderr();
  EXPECT_THROW(r.verifyFile("/nonexistent-dir-of-tamber/x.csv"), int);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to open csv output file.\n");
}

// An empty file has no rows yet: it passes the check and receives the
// header with the first row.
TEST(TamberRecorderFile, EmptyFileReceivesTheHeader) {
  TempDir dir;
  std::string path = dir.file("empty.csv");
  writeFile(path, "");
  Recorder r(1);
  r.reportGlobalInfo("a", 1);
  r.refuseMismatchedFile(path);
  r.outputToFile(path);
  EXPECT_EQ(readFile(path), "a\n1\n");
}

// The header is read through a bounded window: a first line that never
// ends is a mismatch, shown cut, not a read without end.
TEST(TamberRecorderFile, EndlessFirstLineIsAMismatch) {
  TempDir dir;
  std::string path = dir.file("long.csv");
  writeFile(path, std::string(1 << 20, 'a') + "\n");
  Recorder r(1);
  r.reportGlobalInfo("a", 1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(r.verifyFile(path));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Header mismatch\nOld header: aaaa"), 0u);
  EXPECT_LT(err.size(), 70u * 1024) << "the whole line was read";
  EXPECT_NE(err.find("a...\nNew header: a\n"), std::string::npos);
}

// A file whose last line has no newline would have the row glued onto it:
// refused, at the check and at write time, and left as it was.
TEST(TamberRecorderFile, IncompleteLastLineIsRefused) {
  TempDir dir;
  std::string path = dir.file("partial.csv");
  writeFile(path, "a\n1\n2");
  Recorder r(1);
  r.reportGlobalInfo("a", 1);
  for (int atWrite = 0; atWrite < 2; atWrite++) {
    testing::internal::CaptureStderr();
    EXPECT_THROW(atWrite ? r.outputToFile(path) : r.refuseMismatchedFile(path), int);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Results file \"" + path +
                  "\" (-o) ends in an incomplete line (no newline after its last row): a row "
                  "appended to it would be glued onto that line. Remove or complete the last "
                  "line first.\nOutput file's last line is incomplete.\n");
    EXPECT_EQ(readFile(path), "a\n1\n2");
  }
}

// A write that stops part way (here the file-size limit: the first bytes of
// the row fit, the rest fails with EFBIG) is cut back, so the file keeps only
// whole lines; a new file that cannot be written completely never appears.
TEST(TamberRecorderFile, FailedWriteLeavesNoPartialRow) {
  TempDir dir;
  const std::string path = dir.file("results.csv");
  const std::string contents = "a,b\n1,2\n";
  writeFile(path, contents);
  Recorder r(1);
  r.reportGlobalInfo("a", std::string(100, '1'));
  r.reportGlobalInfo("b", 2);
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Past the limit a write fails with EFBIG instead of raising SIGXFSZ.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = saved;
  limit.rlim_cur = contents.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  // Standard error is not captured here: the capture file would fall under
  // the limit too. The message is checked by the end-to-end test of a full
  // disk.
  bool threwOld = false, threwNew = false;
  try {
    r.outputToFile(path);
  } catch (int) {
    threwOld = true;
  }
  try {
    r.outputToFile(dir.file("new.csv"));
  } catch (int) {
    threwNew = true;
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(threwOld);
  EXPECT_TRUE(threwNew);
  EXPECT_EQ(readFile(path), contents);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"results.csv"});
}

// Whether some process waits for a flock on the file with this inode
// (/proc/locks lists a waiter with "->" before its entry).
bool someoneWaitsForTheLock(ino_t inode) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string tail = ":" + std::to_string(inode) + " ";
  while (std::getline(locks, line)) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(tail) != std::string::npos)
      return true;
  }
  return false;
}

// A writer checks the file under its lock, not before it: while another run
// holds the lock on an empty file and writes the header and a row, this
// writer waits, then finds the header and appends its row alone.
TEST(TamberRecorderFile, WriterChecksTheFileUnderTheLock) {
  TempDir dir;
  const std::string path = dir.file("results.csv");
  writeFile(path, "");
  const int held = open(path.c_str(), O_RDWR | O_APPEND);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  struct stat st;
  ASSERT_EQ(fstat(held, &st), 0);
  Recorder r(1);
  r.reportGlobalInfo("a", 2);
  bool threw = false;
  // Set by the writer once it returns; read by the polling loop.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    try {
      r.outputToFile(path);
    } catch (int) {
      threw = true;
    }
    done = true;
  });
  // Until the writer blocks on the lock (or, wrongly, returns without it).
  bool waited = false;
  while (!done && !(waited = someoneWaitsForTheLock(st.st_ino))) std::this_thread::yield();
  EXPECT_TRUE(waited) << "the writer did not wait for the lock";
  const std::string other = "a\n1\n";
  ASSERT_EQ(write(held, other.data(), other.size()), static_cast<ssize_t>(other.size()));
  flock(held, LOCK_UN);
  writer.join();
  close(held);
  EXPECT_FALSE(threw);
  EXPECT_EQ(readFile(path), "a\n1\n2\n");
}

TEST(TamberRecorderTime, DateTimeForm) {
  EXPECT_TRUE(std::regex_match(Recorder::dateTimeString(),
                               std::regex(R"(\d\d-\d\d-\d{4} (0[1-9]|1[0-2]):[0-5]\d:[0-6]\d)")));
}

TEST(TamberRecorderConcurrency, EachThreadReportsIntoItsOwnSlot) {
  constexpr int kThreads = 40;  // more than the machine's cores on purpose
  Recorder r(kThreads);
  r.addThreadField("ops", &Recorder::sumInts);
  r.addThreadField("ops_each", &Recorder::concat);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&r, t] {
      for (int i = 0; i <= t; i++) {
        r.reportThreadInfo("ops", i, t);
        r.reportThreadInfo("ops_each", i, t);
      }
    });
  }
  for (auto& t : ts) t.join();
  std::string each;
  for (int t = 0; t < kThreads; t++) each += std::to_string(t) + ":";
  EXPECT_EQ(r.getData(), std::to_string(kThreads * (kThreads - 1) / 2) + "," + each);
}

}  // namespace
