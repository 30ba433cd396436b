// A recording stand-in for the imaging library: per-thread scripts, a text per call.
#include "fake_rasterkit.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

// Each handle holds its own copy of the scripted Image, so Stretch and CropImage change that copy
// and not the script.
struct RasterkitImage {
  fake_rasterkit::Image image;
};

namespace fake_rasterkit {
namespace {

// The script, the call log and the count of handles not yet deleted, all for one thread.
struct State {
  Script script;
  std::vector<std::string> calls;
  int live = 0;
};

State& ThreadState() {
  // thread_local keeps tests on different threads from seeing each other's scripts and logs.
  thread_local State state;
  return state;
}

void Record(std::string call) { ThreadState().calls.push_back(std::move(call)); }

}  // namespace

// The log and the handle count restart at zero, so Calls and LiveHandles cover only what happened
// since this call.
void Reset(Script script) {
  ThreadState().script = std::move(script);
  ThreadState().calls.clear();
  ThreadState().live = 0;
}

const std::vector<std::string>& Calls() { return ThreadState().calls; }

int LiveHandles() { return ThreadState().live; }

}  // namespace fake_rasterkit

using fake_rasterkit::Record;
using fake_rasterkit::ThreadState;

extern "C" {

ImageHandle InitImageObject(const char* path, void* hdc, int32_t a, int32_t b) {
  Record("InitImageObject(" + std::string(path) + "," + (hdc ? "dc" : "null") + "," +
         std::to_string(a) + "," + std::to_string(b) + ")");
  auto& images = ThreadState().script.images;
  // An unregistered path gives nullptr and counts no handle.
  auto found = images.find(path);
  if (found == images.end()) return nullptr;
  ++ThreadState().live;
  return new RasterkitImage{found->second};
}

int32_t GetWidth(ImageHandle image) {
  Record("GetWidth");
  return image->image.width;
}

int32_t GetHeight(ImageHandle image) {
  Record("GetHeight");
  return image->image.height;
}

int32_t GetNumBits(ImageHandle image) {
  Record("GetNumBits");
  return image->image.bits;
}

int32_t ChangeImageFormat(ImageHandle image, int32_t bits) {
  Record("ChangeImageFormat(" + std::to_string(bits) + ")");
  // Always succeeds, changing only the recorded bit depth.
  image->image.bits = bits;
  return 1;
}

void SetQuality(ImageHandle, int32_t quality) {
  Record("SetQuality(" + std::to_string(quality) + ")");
}

int32_t Stretch(ImageHandle image, int32_t width, int32_t height) {
  Record("Stretch(" + std::to_string(width) + "," + std::to_string(height) + ")");
  // Sizes below 1 are refused and leave the image as it was: Stretch(-30,-22) returns 0, and a 400
  // by 300 image keeps its size.
  if (width < 1 || height < 1) return 0;
  image->image.width = width;
  image->image.height = height;
  return 1;
}

int32_t CropImage(ImageHandle image, int32_t left, int32_t top, int32_t width, int32_t height) {
  Record("CropImage(" + std::to_string(left) + "," + std::to_string(top) + "," +
         std::to_string(width) + "," + std::to_string(height) + ")");
  // The window must lie inside the image. For 400 by 300, CropImage(90,0,300,300) passes, since 90
  // ≤ 400 - 300 and 0 ≤ 300 - 300.
  if (width < 1 || height < 1 || left < 0 || top < 0 || left > image->image.width - width ||
      top > image->image.height - height) {
    return 0;
  }
  image->image.width = width;
  image->image.height = height;
  return 1;
}

int32_t FindSubject(ImageHandle, int32_t width, int32_t height, int32_t* left, int32_t* top) {
  Record("FindSubject(" + std::to_string(width) + "," + std::to_string(height) + ")");
  const auto& script = ThreadState().script;
  // When no subject is scripted, left and top are left unwritten.
  if (!script.subject_found) return 0;
  *left = script.subject_left;
  *top = script.subject_top;
  return 1;
}

const char* GetLastFailure(void) { return ThreadState().script.failure; }

int32_t Save(ImageHandle, const char* path, int32_t flags) {
  Record("Save(" + std::string(path) + "," + std::to_string(flags) + ")");
  const auto& script = ThreadState().script;
  // A failing save returns before any file is opened, so nothing is left at the path.
  if (!script.save_succeeds) return 0;
  const std::string_view strPath(path);
  // A path ending in a refused ending fails the same way, without a file.
  for (const std::string& ending : script.refused_endings) {
    if (strPath.size() >= ending.size() &&
        strPath.substr(strPath.size() - ending.size()) == ending) {
      return 0;
    }
  }
  size_t nBytes = script.save_bytes;
  // A matching ending replaces save_bytes. The map is walked in key order, so when two endings
  // both match, the later key wins.
  for (const auto& [ending, n] : script.bytes_by_ending) {
    if (strPath.size() >= ending.size() &&
        strPath.substr(strPath.size() - ending.size()) == ending) {
      nBytes = n;
    }
  }
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "wb"), &std::fclose);
  if (!file) return 0;
  // Sizes past 1 GiB are written as sparse files.
  if (nBytes > (size_t{1} << 30)) {
    // ftruncate extends the empty file to the size without writing its bytes, so 5 GiB costs
    // little disk.
    return ftruncate(fileno(file.get()), static_cast<off_t>(nBytes)) == 0 ? 1 : 0;
  }
  std::string bytes(nBytes, '\0');
  // Bytes follow i * 7 + 3 rather than being zeros.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size() ? 1 : 0;
}

void DeleteImageObject(ImageHandle image) {
  Record("DeleteImageObject");
  // A null handle is not counted, and delete on null does nothing.
  if (image != nullptr) --ThreadState().live;
  delete image;
}

}  // extern "C"
