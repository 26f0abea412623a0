#include "Recorder.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "HarnessUtils.hpp"

Recorder::Recorder(int task_num) : task_num(task_num), localFields(task_num > 0 ? task_num : 0) {}

void Recorder::addGlobalField(std::string field) { globalFields.emplace(field, std::string()); }

void Recorder::addThreadField(std::string field, SummaryFunction fn) {
  if (globalFields.count(field) != 0) return;
  globalFields.emplace(field, std::string());
  for (auto& slot : localFields) slot.emplace(field, std::string());
  summaryFunctions.emplace(field, std::move(fn));
}

void Recorder::reportGlobalInfo(std::string field, std::string value) {
  globalFields[field] = value;
}
void Recorder::reportGlobalInfo(std::string field, double value) {
  globalFields[field] = ftoa(value);
}
void Recorder::reportGlobalInfo(std::string field, int value) { globalFields[field] = itoa(value); }
void Recorder::reportGlobalInfo(std::string field, long value) {
  globalFields[field] = std::to_string(value);
}
void Recorder::reportGlobalInfo(std::string field, unsigned long value) {
  // Narrowed to int on purpose: the column shows what an int holds (values up
  // to 2147483647 print as themselves, larger ones wrap).
  globalFields[field] = itoa(static_cast<int>(value));
}

// Each overload touches only slot tid's map; at() throws std::out_of_range for
// a slot outside the table or a field that was never registered.
void Recorder::reportThreadInfo(std::string field, double value, int tid) {
  localFields.at(tid).at(field) = ftoa(value);
}
void Recorder::reportThreadInfo(std::string field, int value, int tid) {
  localFields.at(tid).at(field) = itoa(value);
}
void Recorder::reportThreadInfo(std::string field, long value, int tid) {
  localFields.at(tid).at(field) = std::to_string(value);
}
void Recorder::reportThreadInfo(std::string field, uint64_t value, int tid) {
  localFields.at(tid).at(field) = std::to_string(value);
}
void Recorder::reportThreadInfo(std::string field, std::string value, int tid) {
  localFields.at(tid).at(field) = value;
}

double Recorder::computeSum(const std::vector<std::string>& values) {
  double sum = 0;
  for (const auto& v : values) sum += atof(v.c_str());
  return sum;
}

double Recorder::computeMean(const std::vector<std::string>& values) {
  if (values.empty()) return 0;
  return computeSum(values) / static_cast<double>(values.size());
}

double Recorder::computeVar(const std::vector<std::string>& values) {
  if (values.empty()) return 0;
  double mean = computeMean(values);
  double acc = 0;
  for (const auto& v : values) {
    double d = mean - atof(v.c_str());
    acc += d * d;
  }
  return acc / static_cast<double>(values.size());
}

double Recorder::computeStdDev(const std::vector<std::string>& values) {
  return std::sqrt(computeVar(values));
}

std::string Recorder::itoa(int value) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%d", value);
  return buf;
}

std::string Recorder::ftoa(double value) {
  // "%f" of a huge double needs more than 300 characters; ask for the length.
  int len = snprintf(nullptr, 0, "%f", value);
  std::string out(len > 0 ? len : 0, '\0');
  snprintf(out.data(), out.size() + 1, "%f", value);
  return out;
}

namespace {

// A whole-number summary as the columns show it: the double truncated towards
// zero, in 64 bits (a run's operation counts pass INT_MAX), and held at the
// ends of int64_t rather than converted out of range.
std::string wholeNumber(double value) {
  if (std::isnan(value)) return "0";
  // 2^63 is exactly representable; every double below it fits in int64_t.
  constexpr double kLimit = 9223372036854775808.0;
  int64_t n;
  if (value >= kLimit) {
    n = INT64_MAX;
  } else if (value <= -kLimit) {
    n = INT64_MIN;
  } else {
    n = static_cast<int64_t>(value);
  }
  return std::to_string(n);
}

}  // namespace

std::string Recorder::sumInts(std::vector<std::string> values) {
  return wholeNumber(computeSum(values));
}

std::string Recorder::sumInt64s(std::vector<std::string> values) {
  return std::to_string(static_cast<uint64_t>(computeSum(values)));
}

std::string Recorder::stdDevInts(std::vector<std::string> values) {
  return wholeNumber(computeStdDev(values));
}

std::string Recorder::concat(std::vector<std::string> values) {
  std::string out;
  for (const auto& v : values) {
    out += v;
    out += ':';
  }
  return out;
}

void Recorder::summarize() {
  for (const auto& [field, fn] : summaryFunctions) {
    std::vector<std::string> values;
    values.reserve(localFields.size());
    for (const auto& slot : localFields) values.push_back(slot.at(field));
    globalFields[field] = fn(values);
  }
}

std::string Recorder::csvField(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string Recorder::getColumnHeader() {
  std::string out;
  bool first = true;
  for (const auto& entry : globalFields) {
    if (!first) out += ',';
    first = false;
    out += csvField(entry.first);
  }
  return out;
}

std::string Recorder::getData() {
  summarize();
  std::string out;
  bool first = true;
  for (const auto& entry : globalFields) {
    if (!first) out += ',';
    first = false;
    out += csvField(entry.second);
  }
  return out;
}

std::string Recorder::getCSV() { return getColumnHeader() + "\n" + getData(); }

bool Recorder::verifyFile(std::string path) {
  std::ifstream in(path);
  if (!in.is_open()) errexit("Unable to open csv output file.");
  std::string line;
  std::getline(in, line);
  std::string header = getColumnHeader();
  if (line != header) {
    fprintf(stderr, "Header mismatch\n");
    fprintf(stderr, "Old header: %s\n", line.c_str());
    fprintf(stderr, "New header: %s\n", header.c_str());
    return false;
  }
  return true;
}

void Recorder::outputToFile(std::string path) {
  std::string text;
  if (access(path.c_str(), F_OK) != 0) {
    text = getCSV() + "\n";
  } else {
    refuseMismatchedFile(path);
    text = getData() + "\n";
  }
  std::ofstream out(path, std::ios::out | std::ios::app);
  if (!out.is_open()) errexit("Unable to open csv output file.");
  out << text;
  out.close();
  if (out.fail()) errexit("Unable to write csv output file.");
}

void Recorder::refuseMismatchedFile(const std::string& path) {
  if (access(path.c_str(), F_OK) != 0) return;
  if (!verifyFile(path)) errexit("Output file's header does not match recorded information.");
}

std::string Recorder::dateTimeString() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[100];
  strftime(buf, sizeof(buf), "%d-%m-%Y %I:%M:%S", &local);
  return buf;
}
