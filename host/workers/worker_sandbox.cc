// The worker's limits, privileges and system call allow list (libseccomp).
#include "workers/worker_sandbox.h"

#include <linux/capability.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PARVIX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define PARVIX_SANITIZED 1
#endif
#endif

namespace parvix_host {
namespace {

bool SetLimit(int resource, rlim_t value, const char* name, std::string* status) {
  rlimit limit{value, value};
  if (setrlimit(resource, &limit) == 0) return true;
  *status = std::string("setrlimit(") + name + "): " + std::strerror(errno);
  return false;
}

// A rule's condition on argument `index` (libseccomp's SCMP_A* with every field named).
scmp_arg_cmp Argument(unsigned index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  return scmp_arg_cmp{index, op, a, b};
}

// The system calls a worker may make. Everything an extension's image work does on its own
// files and memory, with threads (the AV1 codecs start some); nothing that reaches another
// process, the network, or a program.
constexpr int kAllowed[] = {
    // Files already reachable through the Landlock rules, and descriptors already open.
    SCMP_SYS(read),
    SCMP_SYS(write),
    SCMP_SYS(readv),
    SCMP_SYS(writev),
    SCMP_SYS(pread64),
    SCMP_SYS(pwrite64),
    SCMP_SYS(preadv),
    SCMP_SYS(pwritev),
    SCMP_SYS(lseek),
    SCMP_SYS(close),
    SCMP_SYS(open),
    SCMP_SYS(openat),
    SCMP_SYS(stat),
    SCMP_SYS(fstat),
    SCMP_SYS(lstat),
    SCMP_SYS(newfstatat),
    SCMP_SYS(statx),
    SCMP_SYS(access),
    SCMP_SYS(faccessat),
    SCMP_SYS(faccessat2),
    SCMP_SYS(getdents64),
    SCMP_SYS(unlink),
    SCMP_SYS(unlinkat),
    SCMP_SYS(rename),
    SCMP_SYS(renameat),
    SCMP_SYS(renameat2),
    SCMP_SYS(ftruncate),
    SCMP_SYS(fsync),
    SCMP_SYS(fdatasync),
    SCMP_SYS(flock),
    SCMP_SYS(fcntl),
    SCMP_SYS(dup),
    SCMP_SYS(dup2),
    SCMP_SYS(dup3),
    // Pipes of its own (the sanitizers test whether memory is readable by writing it to one).
    SCMP_SYS(pipe),
    SCMP_SYS(pipe2),
    SCMP_SYS(readlink),
    SCMP_SYS(readlinkat),
    SCMP_SYS(getcwd),
    SCMP_SYS(umask),
    SCMP_SYS(fchmod),
    SCMP_SYS(fadvise64),
    // The channel to the host.
    SCMP_SYS(recvfrom),
    SCMP_SYS(recvmsg),
    SCMP_SYS(sendto),
    SCMP_SYS(sendmsg),
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(shutdown),
    // Memory.
    SCMP_SYS(brk),
    SCMP_SYS(mmap),
    SCMP_SYS(munmap),
    SCMP_SYS(mremap),
    SCMP_SYS(mprotect),
    SCMP_SYS(madvise),
    SCMP_SYS(membarrier),
    // Threads, signals and time.
    SCMP_SYS(futex),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(get_robust_list),
    SCMP_SYS(rseq),
    SCMP_SYS(set_tid_address),
    SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(sched_getparam),
    SCMP_SYS(sched_getscheduler),
    SCMP_SYS(getpriority),
    SCMP_SYS(rt_sigaction),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(sigaltstack),
    SCMP_SYS(restart_syscall),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_getres),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(time),
    SCMP_SYS(getrandom),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(getppid),
    SCMP_SYS(getuid),
    SCMP_SYS(geteuid),
    SCMP_SYS(getgid),
    SCMP_SYS(getegid),
    SCMP_SYS(uname),
    SCMP_SYS(sysinfo),
    SCMP_SYS(getrlimit),
    SCMP_SYS(getrusage),
    SCMP_SYS(prctl),
    SCMP_SYS(arch_prctl),
};

}  // namespace

bool LimitResources(uint64_t bytes, unsigned descriptors, std::string* status) {
  if (!SetLimit(RLIMIT_CORE, 0, "RLIMIT_CORE", status)) return false;
  if (!SetLimit(RLIMIT_NOFILE, descriptors, "RLIMIT_NOFILE", status)) return false;
#ifdef PARVIX_SANITIZED
  (void)bytes;
  *status = "no data limit under a sanitizer";
  return true;
#else
  if (!SetLimit(RLIMIT_DATA, bytes, "RLIMIT_DATA", status)) return false;
  *status = "data limit " + std::to_string(bytes >> 20) + " MiB";
  return true;
#endif
}

bool DropPrivileges(std::string* status) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capset, &header, data) != 0) {
    // A service manager may refuse capset to a process that holds no capability anyway.
    int capset_error = errno;
    __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
    bool none = syscall(SYS_capget, &header, held) == 0 &&
                std::all_of(std::begin(held), std::end(held),
                            [](const auto& d) { return d.effective == 0 && d.permitted == 0; });
    if (!none) {
      *status = std::string("capset: ") + std::strerror(capset_error);
      return false;
    }
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    *status = std::string("prctl(PR_SET_NO_NEW_PRIVS): ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool InstallSyscallFilter(std::string* status) {
  std::unique_ptr<void, decltype(&seccomp_release)> filter(seccomp_init(SCMP_ACT_ERRNO(EPERM)),
                                                           &seccomp_release);
  if (filter == nullptr) {
    *status = "seccomp_init failed";
    return false;
  }
  int rc = 0;
  for (int call : kAllowed) {
    rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, call, 0);
    if (rc != 0) break;
  }
  // Threads only: a clone that starts a process is refused.
  if (rc == 0) {
    rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                          Argument(0, SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
  }
  // clone3's flags are out of the filter's reach; ENOSYS makes the C library use clone.
  if (rc == 0) rc = seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  // Terminal queries only (isatty): no ioctl that could push input into a terminal.
  for (unsigned long request : {TCGETS, FIONREAD}) {
    if (rc == 0) {
      rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(ioctl), 1,
                            Argument(1, SCMP_CMP_EQ, request));
    }
  }
  // Reading its own limits (the C library's getrlimit is prlimit64 without a new limit).
  if (rc == 0) {
    rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 2,
                          Argument(0, SCMP_CMP_EQ, 0), Argument(2, SCMP_CMP_EQ, 0));
  }
  // Signals to its own threads only (abort, the C library's thread cancellation).
  if (rc == 0) {
    rc = seccomp_rule_add(filter.get(), SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                          Argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid())));
  }
  if (rc == 0) rc = seccomp_load(filter.get());
  if (rc != 0) {
    *status = std::string("seccomp: ") + std::strerror(-rc);
    return false;
  }
  return true;
}

}  // namespace parvix_host
