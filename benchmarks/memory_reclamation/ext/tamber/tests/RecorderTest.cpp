// The recorder: text forms, summaries, the CSV text and the results file.
#include <gtest/gtest.h>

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
               {"empty file", "", ""},
               {"one column more", "a,b,c\n", "a,b,c"}};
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
  testing::internal::CaptureStderr();
  EXPECT_THROW(r.outputToFile("/nonexistent-dir-of-tamber/x.csv"), int);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to open csv output file.\n");
  testing::internal::CaptureStderr();
  EXPECT_THROW(r.verifyFile("/nonexistent-dir-of-tamber/x.csv"), int);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unable to open csv output file.\n");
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
