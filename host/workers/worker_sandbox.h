// What a parvix-worker process gives up before it takes its first request: capabilities, new
// privileges, memory and descriptors past its limits, and every system call but those an
// extension's image work needs.
#pragma once

#include <cstdint>
#include <string>

namespace parvix_host {

// Limits the process's data (heap and private mappings, where the codecs' allocations land) to
// `bytes`, its descriptors to `descriptors`, and its core dumps to none. Where the process runs
// under a sanitizer (whose shadow memory no data limit fits) the data limit is left off and
// *status says so. Returns false with *status set when a limit cannot be set.
bool LimitResources(uint64_t bytes, unsigned descriptors, std::string* status);

// Drops every capability and sets no_new_privs. Returns false with *status set on failure.
bool DropPrivileges(std::string* status);

// Installs the system call allow list: what reading files, computing, allocating, running
// threads and talking over descriptors already open needs. Anything else — a new socket,
// exec, ptrace, another process's memory, mounting, a new process — fails with EPERM (fork
// and clone3 with ENOSYS, so that libraries fall back to what is allowed: threads by clone).
// Irreversible; applies to every thread started later. Returns false with *status set on
// failure.
bool InstallSyscallFilter(std::string* status);

}  // namespace parvix_host
