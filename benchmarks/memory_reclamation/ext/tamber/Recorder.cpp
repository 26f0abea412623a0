#include "Recorder.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

namespace {

// What a results path names when it is not a regular file, for the messages.
const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Prints one line on standard error saying what is wrong with the results
// file at path.
void complain(const std::string& path, const std::string& what) {
  fprintf(stderr, "Results file \"%s\" (-o) %s\n", path.c_str(), what.c_str());
}

// A descriptor closed when it goes out of scope (also when errexit throws).
class FileDescriptor {
 public:
  FileDescriptor() = default;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }

 private:
  int fd_ = -1;
};

enum class Opened { kFile, kAbsent, kRefused };

// Opens the existing results file at path with the given flags, once stat
// has shown it to be a regular file, so that no device, FIFO or directory is
// ever opened (a FIFO would block, /dev/zero never ends). kAbsent when
// nothing is there; kRefused (the reason printed) for anything else that is
// not a regular file or cannot be opened.
Opened openRegular(const std::string& path, int flags, FileDescriptor* fd) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // ENOTDIR: a part of the folder is a plain file; the creation check
    // names the folder.
    if (errno != ENOENT && errno != ENOTDIR) {
      complain(path, std::string("cannot be examined: ") + strerror(errno) + ".");
      return Opened::kRefused;
    }
    struct stat link;
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      complain(path, "is a symbolic link to a file that does not exist.");
      return Opened::kRefused;
    }
    return Opened::kAbsent;
  }
  if (!S_ISREG(st.st_mode)) {
    complain(path, std::string("is ") + kindOf(st.st_mode) +
                       ", not a regular file; name a regular file, or one to be created.");
    return Opened::kRefused;
  }
  // O_NONBLOCK and O_NOCTTY: should the name be swapped for a FIFO or a
  // terminal between stat and open, the open neither blocks nor adopts it;
  // fstat below refuses it.
  fd->reset(open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd->get() < 0) {
    if (errno == ENOENT) return Opened::kAbsent;
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    complain(path, std::string("cannot be opened for ") + (writing ? "writing" : "reading") + ": " +
                       strerror(errno) + ".");
    return Opened::kRefused;
  }
  if (fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    complain(path, "is no longer a regular file.");
    return Opened::kRefused;
  }
  // The program's own output, redirected to a file: its lines would land
  // before the row and under the header.
  for (int out : {STDOUT_FILENO, STDERR_FILENO}) {
    struct stat printed;
    if (fstat(out, &printed) == 0 && printed.st_dev == st.st_dev && printed.st_ino == st.st_ino) {
      complain(path, std::string("is this program's standard ") +
                         (out == STDOUT_FILENO ? "output" : "error") +
                         "; name a file of its own for the results.");
      return Opened::kRefused;
    }
  }
  return Opened::kFile;
}

// The longest first line read from a results file: a header is a few hundred
// bytes; a file whose first line goes on past this is not ours.
constexpr size_t kMaxHeaderRead = 64 * 1024;

// The column names of a header line (no name holds a comma).
std::vector<std::string> columnsOf(const std::string& header) {
  std::vector<std::string> out;
  size_t from = 0;
  while (true) {
    const size_t comma = header.find(',', from);
    out.push_back(header.substr(from, comma == std::string::npos ? comma : comma - from));
    if (comma == std::string::npos) return out;
    from = comma + 1;
  }
}

// The mismatch diagnostics; true when the first line equals header.
bool sameHeader(int fd, const std::string& header) {
  bool cut = false;
  std::string line = firstLineOf(fd, kMaxHeaderRead, &cut);
  if (line == header && !cut) return true;
  fprintf(stderr, "Header mismatch\n");
  fprintf(stderr, "Old header: %s%s\n", line.c_str(), cut ? "..." : "");
  fprintf(stderr, "New header: %s\n", header.c_str());
  // A file of an earlier layout holds some of this run's columns and lacks
  // the others: name them. A row is never appended under a header that
  // lacks its columns.
  if (!cut && !line.empty()) {
    const std::vector<std::string> had = columnsOf(line), has = columnsOf(header);
    const auto known = [&has](const std::string& c) {
      return std::find(has.begin(), has.end(), c) != has.end();
    };
    if (std::all_of(had.begin(), had.end(), known)) {
      std::string missing;
      for (const std::string& c : has) {
        if (std::find(had.begin(), had.end(), c) != had.end()) continue;
        missing += (missing.empty() ? "" : ", ") + c;
      }
      if (missing.empty()) return false;  // the same columns in another order
      fprintf(stderr,
              "The file has an earlier layout without the columns %s; write this run's rows to "
              "a new results file.\n",
              missing.c_str());
    }
  }
  return false;
}

// Refuses (errexit) an existing, non-empty results file that could not take
// a row: a header that differs from header, or a last line without its
// newline, onto which the row would be glued. size is the file's size.
void refuseContents(const std::string& path, int fd, off_t size, const std::string& header) {
  if (!sameHeader(fd, header)) errexit("Output file's header does not match recorded information.");
  char last = '\n';
  ssize_t n;
  do {
    n = pread(fd, &last, 1, size - 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) {
    complain(path, std::string("cannot be read: ") + strerror(n < 0 ? errno : EIO) + ".");
    errexit("Unable to open csv output file.");
  }
  if (last != '\n') {
    complain(path,
             "ends in an incomplete line (no newline after its last row): a row "
             "appended to it would be glued onto that line. Remove or complete the last "
             "line first.");
    errexit("Output file's last line is incomplete.");
  }
}

// Holds back, while it lives, the signals that end a process by default and
// that a run may receive while it appends a row: its own CPU-time limit
// (SIGXCPU) and a user's interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT). One
// that arrives meanwhile is delivered when the row is whole or cut back
// again, never in between. Only the calling thread's mask changes: the
// launch's threads have been joined when the row is written.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGXCPU, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, sig);
    blocked_ = pthread_sigmask(SIG_BLOCK, &held, &saved_) == 0;
  }
  ~HeldSignals() {
    if (blocked_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t saved_;
  bool blocked_ = false;
};

// Writes all of text at the end of the file (opened with O_APPEND), looping
// on short writes; on failure cuts the file back to size, where this text
// began, so that no partial row stays. 0 or the errno of the failure.
int appendAll(int fd, const std::string& text, off_t size) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      // Under the lock no other writer of ours has appended since size was
      // read, so this drops exactly what this call wrote.
      while (ftruncate(fd, size) != 0 && errno == EINTR) {
      }
      return err;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates a new file beside path (same folder, so that link(2) can put it in
// place) under a name no other process uses, with the permissions a plain
// create of path would get; -1 with errno set when it cannot.
int createBeside(const std::string& path, std::string* name) {
  static unsigned counter = 0;
  const std::string folder = folderOf(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  for (int attempt = 0; attempt < 100; attempt++) {
    *name =
        folder + "/." + base + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
    int fd = open(name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

enum class Created { kDone, kExists, kNoLinks };

// Puts a new results file holding text (its header and first row) at path
// in one step: the text goes to a file of its own beside path, which link(2)
// then names path. link never replaces an existing file, so of several runs
// creating the same file exactly one succeeds and the others see kExists and
// append to the winner's file; a reader never sees the file without its
// header. kNoLinks: the filesystem has no hard links.
Created createWithText(const std::string& path, const std::string& text) {
  std::string temp;
  FileDescriptor fd;
  fd.reset(createBeside(path, &temp));
  if (fd.get() < 0) {
    complain(path, "cannot be created in the folder \"" + folderOf(path) +
                       "\": " + strerror(errno) + ".");
    errexit("Unable to open csv output file.");
  }
  // The file is new and ours alone: cutting it back to 0 is harmless.
  int err = appendAll(fd.get(), text, 0);
  if (err == 0 && !fd.close()) err = errno;
  if (err != 0) {
    unlink(temp.c_str());
    complain(path, std::string("cannot be written: ") + strerror(err) + "; no row was written.");
    errexit("Unable to write csv output file.");
  }
  Created out = Created::kDone;
  if (link(temp.c_str(), path.c_str()) != 0) {
    err = errno;
    if (err == EEXIST) {
      out = Created::kExists;
    } else if (err == EPERM || err == EOPNOTSUPP || err == EXDEV || err == EMLINK) {
      out = Created::kNoLinks;
    } else {
      unlink(temp.c_str());
      complain(path, std::string("cannot be created: ") + strerror(err) + ".");
      errexit("Unable to open csv output file.");
    }
  }
  unlink(temp.c_str());
  return out;
}

}  // namespace

bool Recorder::verifyFile(std::string path) {
  FileDescriptor fd;
  if (openRegular(path, O_RDONLY, &fd) != Opened::kFile) {
    errexit("Unable to open csv output file.");
  }
  return sameHeader(fd.get(), getColumnHeader());
}

void Recorder::outputToFile(std::string path) {
  const std::string header = getColumnHeader();
  const std::string row = getData() + "\n";
  // A few rounds: a file that another run creates, or that is replaced while
  // this run waits for its lock, is opened again.
  for (int round = 0; round < 10; round++) {
    FileDescriptor fd;
    switch (openRegular(path, O_RDWR | O_APPEND, &fd)) {
      case Opened::kRefused:
        errexit("Unable to open csv output file.");
      case Opened::kAbsent:
        switch (createWithText(path, header + "\n" + row)) {
          case Created::kDone:
            return;
          case Created::kExists:
            continue;  // another run created it first: append to its file
          case Created::kNoLinks:
            // An exclusive create instead; a run that opens the empty file
            // before this one locks it writes the header itself under the
            // lock, and this one then finds it.
            fd.reset(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            if (fd.get() < 0 && errno == EEXIST) continue;
            if (fd.get() < 0) {
              complain(path, std::string("cannot be created: ") + strerror(errno) + ".");
              errexit("Unable to open csv output file.");
            }
            break;
        }
        break;
      case Opened::kFile:
        break;
    }
    // Every run appends under an exclusive lock and checks the file again
    // while it holds it, so rows of concurrent runs never interleave and an
    // empty file receives one header.
    int rc;
    do {
      rc = flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      complain(path, std::string("cannot be locked (") + strerror(errno) +
                         "); the row is appended without the lock.");
    }
    struct stat held, named;
    if (fstat(fd.get(), &held) != 0) {
      complain(path, std::string("cannot be examined: ") + strerror(errno) + ".");
      errexit("Unable to open csv output file.");
    }
    // Replaced or removed while this run waited for the lock: start again
    // with whatever the name holds now.
    if (stat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      continue;
    }
    std::string text = row;
    if (held.st_size == 0) {
      text = header + "\n" + row;
    } else {
      refuseContents(path, fd.get(), held.st_size, header);
    }
    int err;
    {
      HeldSignals hold;
      err = appendAll(fd.get(), text, held.st_size);
    }
    if (err != 0) {
      complain(path, std::string("cannot be written: ") + strerror(err) +
                         "; the row was not written and the file is as it was.");
      errexit("Unable to write csv output file.");
    }
    if (!fd.close()) {
      complain(path, std::string("could not be closed after the row was written: ") +
                         strerror(errno) + ".");
      errexit("Unable to write csv output file.");
    }
    return;
  }
  complain(path, "kept being replaced or removed while the row was being written.");
  errexit("Unable to write csv output file.");
}

void Recorder::refuseMismatchedFile(const std::string& path) {
  FileDescriptor fd;
  switch (openRegular(path, O_RDWR | O_APPEND, &fd)) {
    case Opened::kRefused:
      errexit("Unable to open csv output file.");
    case Opened::kAbsent: {
      // The file the row will be written to cannot be made if no file can
      // be made in its folder (missing, not a folder, read-only, no room
      // for an entry): try one, and remove it.
      std::string temp;
      fd.reset(createBeside(path, &temp));
      if (fd.get() < 0) {
        complain(path, "cannot be created in the folder \"" + folderOf(path) +
                           "\": " + strerror(errno) + ".");
        errexit("Unable to open csv output file.");
      }
      unlink(temp.c_str());
      return;
    }
    case Opened::kFile: {
      struct stat st;
      if (fstat(fd.get(), &st) == 0 && st.st_size > 0) {
        refuseContents(path, fd.get(), st.st_size, getColumnHeader());
      }
      return;
    }
  }
}

std::string Recorder::dateTimeString() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buf[100];
  strftime(buf, sizeof(buf), "%d-%m-%Y %I:%M:%S", &local);
  return buf;
}
