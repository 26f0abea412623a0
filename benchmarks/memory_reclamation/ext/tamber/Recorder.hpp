// The results of one run, as text columns of a CSV file.
//
// Global fields hold one value per run. Thread fields hold one value per
// thread slot plus a summary function that folds the slots into the column's
// text. The recorder writes one header line (the column names in byte order)
// and one data line per run, and appends them to a results file so that many
// runs accumulate under one header. A field whose text holds a comma, a double
// quote or a line break is written quoted, with inner quotes doubled, so it
// cannot shift the columns that follow; all other fields are written as they
// are.
//
// Threads: every operation runs on the main thread while no worker reports,
// except reportThreadInfo for slot i, which only the thread with tid i calls,
// and which touches slot i's map alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

class Recorder {
 public:
  // Turns the values of one thread field, in slot order, into its column text.
  using SummaryFunction = std::function<std::string(std::vector<std::string>)>;

  explicit Recorder(int task_num);

  // Adds a column with an empty value unless it exists already.
  void addGlobalField(std::string field);
  // Adds a thread field unless a column of that name exists already (in which
  // case nothing changes, including the stored summary function).
  void addThreadField(std::string field, SummaryFunction fn);

  // Sets a column's text, creating the column if needed.
  void reportGlobalInfo(std::string field, std::string value);
  void reportGlobalInfo(std::string field, double value);         // "%f"
  void reportGlobalInfo(std::string field, int value);            // "%d"
  void reportGlobalInfo(std::string field, long value);           // signed decimal
  void reportGlobalInfo(std::string field, unsigned long value);  // as int, "%d"

  // Sets slot tid's value of a registered thread field. An unregistered field
  // or a tid outside the slots throws std::out_of_range.
  void reportThreadInfo(std::string field, double value, int tid);
  void reportThreadInfo(std::string field, int value, int tid);
  void reportThreadInfo(std::string field, long value, int tid);
  void reportThreadInfo(std::string field, uint64_t value, int tid);
  void reportThreadInfo(std::string field, std::string value, int tid);

  // Summary functions; every value is read with atof (empty counts as 0).
  // sumInts and stdDevInts write whole numbers in 64 bits (an operation count
  // passes INT_MAX in a long run), truncated towards zero.
  static std::string sumInts(std::vector<std::string> values);
  static std::string sumInt64s(std::vector<std::string> values);
  static std::string stdDevInts(std::vector<std::string> values);
  static std::string concat(std::vector<std::string> values);

  // Stores every thread field's summary as its column text.
  void summarize();
  // Column names in key order, separated by ",".
  std::string getColumnHeader();
  // summarize(), then the column texts in key order, separated by ",".
  std::string getData();
  // Header, a newline, data (no final newline).
  std::string getCSV();
  // True when the first line of the file equals the current header; prints the
  // mismatch diagnostics and returns false otherwise. errexit when path is
  // not a regular file or cannot be opened. Reads at most 64 KiB.
  bool verifyFile(std::string path);
  // Appends the data line, with the header first when the file is new or
  // empty, as one whole write under an exclusive flock, after checking the
  // file again under the lock. A new file is written beside path and linked
  // into place, so it never appears without its header and an existing file
  // is never replaced. errexit, with the file as it was, when path is not a
  // regular file, its header differs, its last line is incomplete, or the
  // write fails (what was written of the row is cut off again).
  void outputToFile(std::string path);
  // The checks outputToFile makes, made before a run so that it stops before
  // it starts: path must be a regular file, or absent in a folder where a
  // file can be created; an existing non-empty file must have the current
  // header and end in a newline. A reason on standard error, then errexit.
  void refuseMismatchedFile(const std::string& path);

  // Local time as "%d-%m-%Y %I:%M:%S".
  static std::string dateTimeString();

  // The numeric steps of the summaries and the text forms of numbers.
  static double computeSum(const std::vector<std::string>& values);
  static double computeMean(const std::vector<std::string>& values);
  static double computeVar(const std::vector<std::string>& values);
  static double computeStdDev(const std::vector<std::string>& values);
  static std::string itoa(int value);
  static std::string ftoa(double value);

  // A CSV field: unchanged unless it holds ',', '"', '\n' or '\r', in which
  // case it is enclosed in double quotes with each inner quote doubled.
  static std::string csvField(const std::string& text);

 private:
  int task_num;
  // Column name -> text, in byte order of the names.
  std::map<std::string, std::string> globalFields;
  // Slot i is written only by the thread with tid i (see reportThreadInfo);
  // read by summarize on the main thread after the workers are joined.
  std::vector<std::map<std::string, std::string>> localFields;
  std::map<std::string, SummaryFunction> summaryFunctions;
};
