// no_membarrier PROGRAM [ARGS...]: runs PROGRAM with the membarrier system
// call failing with ENOSYS, as on a kernel without it. Tests use it to see a
// program refuse a setting that needs the call.
//
// It installs a seccomp filter (after PR_SET_NO_NEW_PRIVS, which lets an
// unprivileged process do so) that answers membarrier with ENOSYS and lets
// every other call through, then replaces itself with PROGRAM; the filter
// stays in force across execv and in every thread and child of PROGRAM.
// Exit status 127 when it cannot set up the filter or start PROGRAM.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#define NO_MEMBARRIER_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NO_MEMBARRIER_ARCH AUDIT_ARCH_AARCH64
#else
#error "no_membarrier: unknown architecture for the seccomp filter"
#endif

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGS...]\n", argv[0]);
    return 127;
  }
  sock_filter filter[] = {
      // A call made under another architecture's numbering is let through
      // unchanged: the numbers below would not mean membarrier there.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NO_MEMBARRIER_ARCH, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_membarrier, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    std::fprintf(stderr, "no_membarrier: PR_SET_NO_NEW_PRIVS failed: %s\n", std::strerror(errno));
    return 127;
  }
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::fprintf(stderr, "no_membarrier: installing the seccomp filter failed: %s\n",
                 std::strerror(errno));
    return 127;
  }
  execv(argv[1], argv + 1);
  std::fprintf(stderr, "no_membarrier: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
