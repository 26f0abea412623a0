#pragma once
// What the end-to-end tests of the project's programs share: running a built
// program with its output captured and a time limit, a scratch directory, and
// reading what a run printed.
//
// runProgram starts the program directly (posix_spawn, no shell), with
// standard input from /dev/null and standard output and error captured in
// files of a scratch directory; the environment is this process's with the
// given variables replaced. A run that has not ended within its limit is
// killed and reported as a test failure, so a hang fails the test instead of
// holding the suite up.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh directory for one test's files under $TMPDIR (or /tmp), removed
// with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orbel-test") {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << tmpl;
    } else {
      path_ = buf.data();
    }
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A small tmpfs mounted on a fresh directory for one test (a full or a
// read-only disk on demand), unmounted at the end. Mounting needs root:
// check usable() and skip with skipReason() otherwise.
class ScratchMount {
 public:
  explicit ScratchMount(const std::string& size = "64k") : dir_("mount") {
    if (geteuid() != 0) {
      reason_ = "mounting a tmpfs needs root";
      return;
    }
    const std::string options = "size=" + size;
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~ScratchMount() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool usable() const { return mounted_; }
  const std::string& skipReason() const { return reason_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Fills every free byte with a file of its own ("filler").
  void fill() const {
    const int fd = ::open(file("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  // Makes the whole filesystem read-only.
  bool remountReadOnly() const {
    return ::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string reason_;
};

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  // Variables set (or replaced) in the child's environment.
  std::map<std::string, std::string> env;
  // A run still going after this long is killed and reported.
  std::chrono::seconds limit{120};
  // When set, the child's standard output goes to this file (opened for
  // writing, not created) instead of being captured; out stays empty.
  std::string stdoutPath;
  // When not negative, this descriptor of the caller becomes the child's
  // standard output (stdoutPath and the capture are then unused).
  int stdoutFd = -1;
  // Runs the program as an ordinary user (see Unprivileged below).
  bool unprivileged = false;
  // When not empty, the run is stopped (SIGTERM), as a user interrupts a
  // run, as soon as its captured standard output holds this text; its status
  // is then 128 + SIGTERM, and no failure.
  std::string interruptOn;
};

// Running a program as an ordinary user would: the user "nobody" (group
// "nogroup", no supplementary groups, no capabilities) under the kernel's
// default locked-memory limit of 8 MiB, through prlimit and setpriv. Needs
// root to switch; usable() is false, with skipReason() saying why, where
// this process is not root or the user, the group or a tool is missing.
class Unprivileged {
 public:
  static constexpr const char* kUser = "nobody";
  static constexpr const char* kGroup = "nogroup";
  static constexpr const char* kMemlock = "8388608";  // bytes

  Unprivileged() {
    if (geteuid() != 0) {
      reason_ = "switching to an unprivileged user needs root";
      return;
    }
    const passwd* user = getpwnam(kUser);
    const group* grp = getgrnam(kGroup);
    if (user == nullptr || grp == nullptr) {
      reason_ = std::string("no unprivileged user \"") + kUser + "\" (group \"" + kGroup +
                "\") exists here";
      return;
    }
    uid_ = user->pw_uid;
    gid_ = grp->gr_gid;
    for (const char* tool : {"/usr/bin/setpriv", "/usr/bin/prlimit"}) {
      if (access(tool, X_OK) != 0) {
        reason_ = std::string(tool) + " is missing (util-linux)";
        return;
      }
    }
  }
  bool usable() const { return reason_.empty(); }
  const std::string& skipReason() const { return reason_; }
  // Hands path (a file or folder this process made) to the user, so that
  // the run can write there.
  void give(const std::string& path) const {
    if (::chown(path.c_str(), uid_, gid_) != 0) {
      ADD_FAILURE() << "cannot give " << path << " to " << kUser << ": " << std::strerror(errno);
    }
  }
  // The command line that runs program with args as the user.
  static std::vector<std::string> wrap(const std::string& program,
                                       const std::vector<std::string>& args) {
    std::vector<std::string> out{"/usr/bin/prlimit",
                                 std::string("--memlock=") + kMemlock + ":" + kMemlock,
                                 "/usr/bin/setpriv",
                                 std::string("--reuid=") + kUser,
                                 std::string("--regid=") + kGroup,
                                 "--clear-groups",
                                 "--inh-caps=-all",
                                 "--",
                                 program};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }

 private:
  std::string reason_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

inline RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options = {}) {
  TempDir dir("run");
  const std::string out_path = dir.file("stdout");
  const std::string err_path = dir.file("stderr");
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  if (options.unprivileged) argv_s = Unprivileged::wrap(program, args);
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; e++) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (options.env.count(name) == 0) env_s.push_back(entry);
  }
  for (const auto& [name, value] : options.env) env_s.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.stdoutFd, 1);
  } else if (options.stdoutPath.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(), O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  RunResult run;
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  bool interrupted = false;
  int wstatus = 0;
  while (true) {
    const pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid failed for " << program;
      return run;
    }
    if (!options.interruptOn.empty() && !interrupted &&
        readFile(out_path).find(options.interruptOn) != std::string::npos) {
      kill(pid, SIGTERM);
      interrupted = true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << program << " did not end within " << options.limit.count()
                    << " s and was killed";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.out = readFile(out_path);
  run.err = readFile(err_path);
  return run;
}

// Everything about a run, for a failure message.
inline std::string describe(const RunResult& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

inline bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

// The number that follows prefix in text; NaN when prefix is missing.
inline double numberAfter(const std::string& text, const std::string& prefix) {
  const size_t at = text.find(prefix);
  if (at == std::string::npos) return NAN;
  return std::strtod(text.c_str() + at + prefix.size(), nullptr);
}

// The lines of text that start with prefix.
inline int countLines(const std::string& text, const std::string& prefix) {
  int n = 0;
  for (const std::string& line : lines(text)) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Checks what an unprivileged run with -v and -o must show: it said that
// memory is not locked, and the results file has a header with the
// memory_locked column and `rows` rows that record "no". For the gtest
// bodies of the programs' unprivileged tests.
inline void expectRecordedUnlocked(const RunResult& r, const std::string& csv, size_t rows) {
  EXPECT_TRUE(contains(r.out, "\nMemory locked: no\n")) << r.out;
  const std::vector<std::string> got = lines(readFile(csv));
  ASSERT_EQ(got.size(), rows + 1) << readFile(csv);
  EXPECT_TRUE(contains(got[0], ",memory_locked,")) << got[0];
  for (size_t i = 1; i < got.size(); i++) EXPECT_TRUE(contains(got[i], ",no,")) << got[i];
}

}  // namespace e2e
