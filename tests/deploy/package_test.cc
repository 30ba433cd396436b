// The Debian package that scripts/package makes (the package_build fixture builds it): its control
// fields and dependencies, its file list, no build folder named by its binaries, and a copy
// unpacked with dpkg-deb -x serving a thumbnail through its own libraries alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
#include "support/raster_images.h"

namespace {

namespace fs = std::filesystem;
using host_test::Client;
using host_test::HostProcess;
using host_test::Reply;
using host_test::ScratchDir;

const std::string kPackage = PARVIX_PACKAGE_FILE;
const std::string kVersion = PARVIX_VERSION;

struct Output {
  int status = -1;  // as from pclose
  std::string text;
};

struct PipeCloser {
  void operator()(FILE* pipe) const { pclose(pipe); }
};

// Runs `command` through /bin/sh and returns its standard output and exit status.
Output Shell(const std::string& command) {
  Output output;
  std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "r"));
  if (!pipe) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) output.text.append(buffer, n);
  output.status = pclose(pipe.release());
  return output;
}

// `text` without its trailing newlines and spaces.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// The control field `name` of the package (continuation lines kept), or "".
std::string Field(const std::string& name) {
  return Trim(Shell("dpkg-deb -f '" + kPackage + "' " + name).text);
}

// The lines of `text`, without their newlines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The package unpacked once (dpkg-deb -x) for every test of the suite.
class PackageTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    unpacked_ = new ScratchDir("parvix-package");
    root_ = fs::canonical(unpacked_->path()).string();
    ASSERT_EQ(Shell("dpkg-deb -x '" + kPackage + "' '" + root_ + "'").status, 0);
  }
  static void TearDownTestSuite() {
    delete unpacked_;
    unpacked_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(fs::exists(kPackage)) << kPackage; }

  // The ELF files of the package, as paths inside the unpacked copy.
  static std::vector<std::string> Binaries() {
    return {root_ + "/usr/bin/parvix-host", root_ + "/usr/lib/parvix/libparvix.so." + kVersion,
            root_ + "/usr/lib/parvix/librasterkit.so"};
  }

  static ScratchDir* unpacked_;
  static std::string root_;
};

ScratchDir* PackageTest::unpacked_ = nullptr;
std::string PackageTest::root_;

TEST_F(PackageTest, ControlFieldsNameTheBuildAndItsDependencies) {
  EXPECT_EQ(fs::path(kPackage).filename().string(),
            "parvix_" + kVersion + "_" + Trim(Shell("dpkg --print-architecture").text) + ".deb");
  EXPECT_EQ(Field("Package"), "parvix");
  EXPECT_EQ(Field("Version"), kVersion);
  EXPECT_EQ(Field("Architecture"), Trim(Shell("dpkg --print-architecture").text));
  EXPECT_NE(Field("Maintainer").find('@'), std::string::npos);
  // The description says whether this build links libheif, and so the GPL.
  const std::string field = Field("Description");
  std::string description;
  for (size_t i = 0; i < field.size(); ++i) {
    bool continuation = field.compare(i, 2, "\n ") == 0;  // a continuation line's break
    description += continuation ? ' ' : field[i];
    if (continuation) ++i;
  }
  EXPECT_NE(description.find(PARVIX_WITH_HEIF ? "which links the x265 HEVC encoder (GPL-2+)"
                                              : "leaves HEIC and AVIF out"),
            std::string::npos)
      << description;

  // dpkg-shlibdeps' work: every library the binaries need that the package does not hold
  // comes from a package named in Depends.
  std::string depends = Field("Depends");
  std::set<std::string> needed;
  for (const std::string& binary : Binaries()) {
    for (const std::string& line : Lines(Shell("readelf -d '" + binary + "'").text)) {
      size_t open = line.find("(NEEDED)");
      if (open == std::string::npos) continue;
      size_t start = line.find('[') + 1;
      needed.insert(line.substr(start, line.find(']') - start));
    }
  }
  EXPECT_TRUE(needed.count("librasterkit.so"));
  EXPECT_TRUE(needed.count("libmicrohttpd.so.12"));
  EXPECT_EQ(needed.count("libheif.so.1"), PARVIX_WITH_HEIF ? 1u : 0u);
  for (const std::string& library : needed) {
    if (library == "librasterkit.so") continue;
    std::string owner = Trim(
        Shell("dpkg -S \"*/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/" + library + "\" | head -n 1")
            .text);
    owner = owner.substr(0, owner.find_first_of(":,"));
    ASSERT_FALSE(owner.empty()) << library;
    EXPECT_NE((", " + depends + " ").find(", " + owner + " "), std::string::npos)
        << library << " of " << owner << " missing from Depends: " << depends;
  }

  // The configuration is a conffile; the maintainer scripts are there.
  EXPECT_EQ(Shell("dpkg-deb -I '" + kPackage + "' conffiles").text, "/etc/parvix/host.env\n");
  std::string info = Shell("dpkg-deb -I '" + kPackage + "'").text;
  for (const char* script : {"postinst", "prerm", "postrm", "md5sums"}) {
    EXPECT_NE(info.find(std::string(" ") + script), std::string::npos) << script;
  }
  // The changelog's newest entry is this version.
  EXPECT_EQ(Shell("gzip -dc '" + root_ + "/usr/share/doc/parvix/changelog.gz' | head -n 1").text,
            "parvix (" + kVersion + ") unstable; urgency=medium\n");
}

TEST_F(PackageTest, HoldsExactlyTheServiceItsConfigurationAndDocumentation) {
  // Every file and link, with its mode (and a link's target); every folder drwxr-xr-x.
  const std::map<std::string, std::string> expected = {
      {"./usr/bin/parvix-host", "-rwxr-xr-x"},
      {"./usr/lib/parvix/libparvix.so", "lrwxrwxrwx -> libparvix.so.1"},
      {"./usr/lib/parvix/libparvix.so.1", "lrwxrwxrwx -> libparvix.so." + kVersion},
      {"./usr/lib/parvix/libparvix.so." + kVersion, "-rw-r--r--"},
      {"./usr/lib/parvix/librasterkit.so", "-rw-r--r--"},
      {"./usr/lib/parvix/parvix-worker", "-rwxr-xr-x"},
      {"./usr/lib/systemd/system/parvix-host@.service", "-rw-r--r--"},
      {"./usr/lib/systemd/system/parvix-host@.socket", "-rw-r--r--"},
      {"./etc/parvix/host.env", "-rw-r--r--"},
      {"./usr/share/doc/parvix/README.md.gz", "-rw-r--r--"},
      {"./usr/share/doc/parvix/changelog.gz", "-rw-r--r--"},
      {"./usr/share/doc/parvix/copyright", "-rw-r--r--"},
      {"./usr/share/doc/parvix/examples/parvix.conf", "-rw-r--r--"},
      {"./usr/share/man/man1/parvix-host.1.gz", "-rw-r--r--"},
  };
  std::map<std::string, std::string> listed;
  for (const std::string& line : Lines(Shell("dpkg-deb -c '" + kPackage + "'").text)) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path, arrow, target;
    fields >> mode >> owner >> size >> date >> time >> path >> arrow >> target;
    EXPECT_EQ(owner, "root/root") << line;
    if (mode[0] == 'd') {
      EXPECT_EQ(mode, "drwxr-xr-x") << line;
      continue;
    }
    listed[path] = arrow.empty() ? mode : mode + " " + arrow + " " + target;
  }
  EXPECT_EQ(listed, expected);

  // The unit runs the packaged host under /usr, never /usr/local, and names no library.
  std::ifstream unit(root_ + "/usr/lib/systemd/system/parvix-host@.service");
  std::string text{std::istreambuf_iterator<char>(unit), {}};
  EXPECT_NE(text.find("\nExecStart=/usr/bin/parvix-host "), std::string::npos);
  EXPECT_EQ(text.find("/usr/local"), std::string::npos);
  EXPECT_EQ(text.find("--mount"), std::string::npos);
}

TEST_F(PackageTest, BinariesNameNoBuildFolder) {
  for (const std::string& binary : Binaries()) {
    std::ifstream in(binary, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(bytes.empty()) << binary;
    for (const char* folder : {PARVIX_SOURCE_DIR, PARVIX_BUILD_DIR}) {
      EXPECT_EQ(bytes.find(folder), std::string::npos) << binary << " names " << folder;
    }
    // A run path only where a library needs its neighbour: $ORIGIN, nothing else.
    std::string paths;
    for (const std::string& line : Lines(Shell("readelf -d '" + binary + "'").text)) {
      if (line.find("(RUNPATH)") != std::string::npos ||
          line.find("(RPATH)") != std::string::npos) {
        paths += line.substr(line.find('[')) + " ";
      }
    }
    bool host = binary.ends_with("/parvix-host");
    EXPECT_EQ(paths, host ? "" : "[$ORIGIN] ") << binary;
  }
}

// The width and height in a JPEG's frame header, or {0, 0}.
std::pair<int, int> JpegSize(const std::string& jpeg) {
  for (size_t i = 2; i + 9 < jpeg.size();) {
    if (static_cast<uint8_t>(jpeg[i]) != 0xFF) return {0, 0};
    uint8_t marker = static_cast<uint8_t>(jpeg[i + 1]);
    auto at = [&](size_t k) { return static_cast<uint8_t>(jpeg[k]); };
    if (marker >= 0xC0 && marker <= 0xC2) {
      return {at(i + 7) << 8 | at(i + 8), at(i + 5) << 8 | at(i + 6)};
    }
    i += 2 + (at(i + 2) << 8 | at(i + 3));
  }
  return {0, 0};
}

TEST_F(PackageTest, UnpackedCopyServesThumbnailsWithItsOwnLibraries) {
  ScratchDir images("parvix-package-images");
  std::string folder = fs::canonical(images.path()).string();
  ASSERT_TRUE(rktest::WriteBytes(folder + "/photo.jpg",
                                 rktest::MakeJpeg(640, 480, rktest::JpegKind::kColour)));
  HostProcess host({"--images", folder, "--threads", "1"}, root_ + "/usr/bin/parvix-host");
  ASSERT_TRUE(host.started()) << host.Log();
  // No --mount: the host found libparvix.so in the unpacked library folder.
  EXPECT_NE(host.start_line().find("mounted /parvix=" + root_ + "/usr/lib/parvix/libparvix.so "),
            std::string::npos)
      << host.start_line();

  Client client;
  Reply reply = client.Fetch(host.Url("/parvix?120:90;JPG:75;" + folder + "/photo.jpg;"));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Header("content-type"), "image/jpeg");
  // The 4:3 photo fills the 4:3 box, or ends a pixel short of it (the extension truncates).
  auto [width, height] = JpegSize(reply.body);
  EXPECT_TRUE(width >= 119 && width <= 120 && height >= 89 && height <= 90)
      << width << "x" << height;

  // Both libraries mapped, and only the unpacked copies of them.
  std::ifstream maps("/proc/" + std::to_string(host.pid()) + "/maps");
  std::set<std::string> ours;
  for (std::string line; std::getline(maps, line);) {
    size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    std::string name = fs::path(path).filename().string();
    if (name.starts_with("libparvix.so") || name.starts_with("librasterkit.so")) ours.insert(path);
  }
  EXPECT_EQ(ours, (std::set<std::string>{root_ + "/usr/lib/parvix/libparvix.so." + kVersion,
                                         root_ + "/usr/lib/parvix/librasterkit.so"}));
}

}  // namespace
