// libparvix.so binds its imports when it is loaded: next to an imaging library that lacks one
// of the nine functions it does not load at all, even for a loader that asks for lazy binding.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// What loading libparvix.so with lazy binding gives in a fresh child process once the stub
// imaging library of `stub` (the function it lacks, or "none") is in place under the imaging
// library's name: "loaded", or the loader's error.
std::string LoadNextToStub(const std::string& stub) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string path = std::string(STUB_ROOT) + "/stub_" + stub + "/librasterkit.so";
    std::string said;
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      said = std::string("stub did not load: ") + dlerror();
    } else if (dlopen(PARVIX_LIBRARY, RTLD_LAZY | RTLD_LOCAL) == nullptr) {
      said = dlerror();
    } else {
      said = "loaded";
    }
    (void)!write(fds[1], said.data(), said.size());
    _exit(0);
  }
  close(fds[1]);
  std::string said;
  char buffer[1024];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) said.append(buffer, size_t(n));
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return said;
}

TEST(LibraryLoad, LoadsNextToAnImagingLibraryWithAllNineFunctions) {
  EXPECT_EQ(LoadNextToStub("none"), "loaded");
}

TEST(LibraryLoad, RefusesToLoadWhereOneOfTheNineFunctionsIsMissing) {
  for (const char* missing :
       {"InitImageObject", "GetWidth", "GetHeight", "GetNumBits", "ChangeImageFormat", "SetQuality",
        "Stretch", "Save", "DeleteImageObject"}) {
    std::string said = LoadNextToStub(missing);
    EXPECT_NE(said.find(std::string("undefined symbol: ") + missing), std::string::npos)
        << missing << ": " << said;
  }
}

}  // namespace
