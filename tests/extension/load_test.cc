// libparvix.so binds its imports when it is loaded: next to an imaging library that lacks one
// of the functions it imports it does not load at all, even for a loader that asks for lazy
// binding.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "child_process.h"

namespace {

// What loading libparvix.so with lazy binding gives in a fresh child process once the stub
// imaging library of `stub` (the function it lacks, or "none") is in place under the imaging
// library's name: "loaded", or the loader's error.
std::string LoadNextToStub(const std::string& stub) {
  return RunInChild([&]() -> std::string {
    std::string path = std::string(STUB_ROOT) + "/stub_" + stub + "/librasterkit.so";
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr) {
      return std::string("stub did not load: ") + dlerror();
    }
    if (dlopen(PARVIX_LIBRARY, RTLD_LAZY | RTLD_LOCAL) == nullptr) return dlerror();
    return "loaded";
  });
}

TEST(LibraryLoad, LoadsNextToAnImagingLibraryWithAllNineFunctions) {
  EXPECT_EQ(LoadNextToStub("none"), "loaded");
}

TEST(LibraryLoad, RefusesToLoadWhereOneOfItsFunctionsIsMissing) {
  for (const char* missing :
       {"InitImageObject", "GetWidth", "GetHeight", "GetNumBits", "ChangeImageFormat", "SetQuality",
        "Stretch", "CropImage", "FindSubject", "GetLastFailure", "Save", "DeleteImageObject"}) {
    std::string said = LoadNextToStub(missing);
    EXPECT_NE(said.find(std::string("undefined symbol: ") + missing), std::string::npos)
        << missing << ": " << said;
  }
}

}  // namespace
