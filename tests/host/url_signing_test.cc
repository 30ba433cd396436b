// The key file, HMAC-SHA256, and reading a request's box as the extension will.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "policy/url_keys.h"
#include "site/thumbnail_site.h"

namespace parvix_host {
namespace {

// Checks HmacSha256 against the RFC 4231 test vectors, Base64Url's unpadded URL alphabet,
// ParseUrlKeys reading ID SECRET lines in hex or base64 and naming the failing line, LoadUrlKeys
// refusing key files its group or others may read, and ThumbnailSite::ReadBox taking width and
// height out of a request query. Hex writes each byte as two lowercase digits, high nibble first,
// so 0xfb becomes "fb", and digests and secrets can be compared as text.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += std::string{kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

TEST(HmacSha256, GivesTheRfc4231Vectors) {
  EXPECT_EQ(Hex(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Base64Url, UsesTheUrlAlphabetWithoutPadding) {
  // 0xfb 0xff split into the six-bit groups 62, 63 and 60 (the last filled out with two zero
  // bits), which this alphabet writes as '-', '_' and '8', with no trailing '='.
  EXPECT_EQ(Base64Url("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64Url("abc"), "YWJj");
  // 32 bytes are ten full groups of three plus two left over, so 43 characters without padding.
  EXPECT_EQ(Base64Url(std::string(32, 'x')).size(), Base64UrlLength(32));
}

TEST(ParseUrlKeys, ReadsHexAndBase64SecretsAndRefusesWeakOrBadOnesNamingTheLine) {
  // 64 hex digits decode to 32 bytes of 0xaa. The 62-digit secret below is one byte short of that
  // and is refused as weak.
  const std::string hex32(64, 'a');
  const std::string base64_32 = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";  // 32 bytes
  const std::string odd_hex_digits_base64 = "0123456789ABCDEF0123456789abcdef0123456789A";
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
    std::string second_secret_hex;  // of a file that reads
  } cases[] = {
      {"# keys\nnew " + hex32 + "\n\nold " + base64_32 + "\n", true, "",
       "3031323334353637383961626364656630313233343536373839616263646566"},
      {"weak " + std::string(62, 'a') + "\n", false, "line 1: key weak: the secret has 31 bytes",
       ""},
      {"k " + hex32 + "\nbad " + std::string(65, 'a') + "\n", false,
       "line 2: key bad: the secret is neither hex nor base64", ""},
      {"k " + hex32 + "\nk " + base64_32 + "\n", false, "line 2: key k is given twice", ""},
      {"lonely\n", false, "line 1: expected ID SECRET", ""},
      {"# nothing\n", false, "no key", ""},
      // Hex digits alone, but an odd count of them: base64 (of 32 bytes), never hex.
      {"k " + hex32 + "\nodd " + odd_hex_digits_base64 + "\n", true, "",
       "d35db7e39ebbf3d001083105d35db7e39ebbf3d69b71d79fd35db7e39ebbf3d0"},
  };
  for (const Case& c : cases) {
    std::vector<UrlKey> keys;
    std::string error;
    EXPECT_EQ(ParseUrlKeys(c.text, &keys, &error), c.ok) << c.text;
    // An empty error_part is found at position 0 of any string, so for the readable files only the
    // return value and the keys are checked.
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    if (c.ok) {
      // Both readable files hold two keys, and the first is always the 64-digit hex secret.
      ASSERT_EQ(keys.size(), 2u);
      EXPECT_EQ(keys[0].secret, std::string(32, '\xaa'));
      EXPECT_EQ(Hex(keys[1].secret), c.second_secret_hex);
    }
  }
}

TEST(LoadUrlKeys, RefusesAFileItsGroupOrOthersMayRead) {
  host_test::ScratchDir dir("url-keys");
  std::string path = dir.path() + "/keys";
  std::ofstream(path) << "k " << std::string(64, 'a') << "\n";
  std::vector<UrlKey> keys;
  std::string error;
  // 0640 lets the group read and 0604 lets others read. Each mode must be refused with an error
  // that tells the owner to chmod 600.
  for (mode_t mode : {0640, 0604}) {
    chmod(path.c_str(), mode);
    EXPECT_FALSE(LoadUrlKeys(path, &keys, &error));
    EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
  }
  chmod(path.c_str(), 0600);
  EXPECT_TRUE(LoadUrlKeys(path, &keys, &error)) << error;
}

// The box comes out of the frame's own reading of the request text: command prefixes, the split
// at '&', decoding, the trimmed end and the field cutting all count.
TEST(ThumbnailSite, ReadsTheBoxTheThumbnailCommandWouldGet) {
  struct Case {
    const char* query;
    bool reaches;
    const char* width;
    const char* height;
  } cases[] = {
      {"120:90;JPG:75;a.jpg;", true, "120", "90"},
      {"Default&%3120:9%30;JPG:75;a.jpg;", true, "120", "90"},
      {"mfcisapicommand=Default&+120:90;JPG:75;a.jpg;", true, " 120", "90"},
      {"&120:90:7;JPG:75;a.jpg;&", true, "120", "90:7"},
      {"120%3A90;JPG:75;a.jpg;%20%20", true, "120", "90"},
      {"120:90;JPG:75;a.jpg;&400:300;JPG:75;a.jpg;", false, "", ""},
      {"", false, "", ""},
      {"DEFAULT?120:90;JPG:75;a.jpg;", true, "120", "90"},
      {"120:90;JPG:75;a.jpg;?", true, "120", "90"},
      {"Other&120:90;JPG:75;a.jpg;", false, "", ""},
      {"MfcISAPICommand=Other&120:90;JPG:75;a.jpg;", false, "", ""},
      {"MfcISAPICommand=Default", false, "", ""},
      {"%00120:90;JPG:75;a.jpg;", true, "", ""},
      {"1%2:90;JPG:75;a.jpg;", true, "1?90;JPG", "75"},
      // The format words name no box: every one reads the box as JPG does.
      {"120:90;AUTO:75;a.jpg;", true, "120", "90"},
      {"120:90;auto;a.jpg;", true, "120", "90"},
      {"400:300;WEBP:80;a.png;", true, "400", "300"},
      {"400:300;AVIF:0;a.png;", true, "400", "300"},
      {"120:90;PNG;a.jpg;", true, "120", "90"},
      {"Default&%3120:90;AUTO%3A75;a.jpg;", true, "120", "90"},
  };
  ThumbnailSite site;
  for (const Case& c : cases) {
    // Both fields start as "-", so a case that reaches the command but leaves a field unset fails
    // the comparison instead of passing by chance.
    Box box{"-", "-"};
    // In "1%2:90;JPG:75;a.jpg;" the broken escape "%2:" comes out as a single '?' and takes the
    // first colon with it, so the width runs on to "1?90;JPG" and the height is "75".
    EXPECT_EQ(site.ReadBox(c.query, &box), c.reaches) << c.query;
    if (c.reaches) {
      EXPECT_EQ(box.first, c.width) << c.query;
      EXPECT_EQ(box.second, c.height) << c.query;
    }
  }
}

}  // namespace
}  // namespace parvix_host
