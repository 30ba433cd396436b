// Running a piece of a test in a child process of its own, for what the test process must not
// keep: a loaded library, a mount namespace.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

// Runs `body` in a forked child and returns the text it returned; the child then ends at once
// (_exit), without running the parent's exit handlers. `body` must use no test assertions: what
// it finds goes back in its text. Returns "" when no child can be made.
template <class Body>
std::string RunInChild(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return {};
  }
  if (child == 0) {
    close(fds[0]);
    std::string said = body();
    for (size_t at = 0; at < said.size();) {
      ssize_t n = write(fds[1], said.data() + at, said.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(fds[1]);
  std::string said;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) said.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return said;
}
