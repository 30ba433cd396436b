// Fuzzes the Accept header's reader (ReadAcceptHeader, which chooses an AUTO thumbnail's
// format) over any header text, checking properties that hold for every text: each range is read
// on its own, a refusal is never undone, and a range placed before the text stands whatever
// follows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accept_format.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const ACCEPTED_IMAGES& a, const ACCEPTED_IMAGES& b) {
  return a.Of("AVIF") == b.Of("AVIF") && a.Of("WEBP") == b.Of("WEBP");
}

bool IsVerdict(AcceptVerdict nVerdict) {
  return nVerdict == AcceptVerdict::kUnlisted || nVerdict == AcceptVerdict::kAdmitted ||
         nVerdict == AcceptVerdict::kRefused;
}

// The verdict of two lists read as one: a refusal in either wins, then an admission.
AcceptVerdict Joined(AcceptVerdict a, AcceptVerdict b) {
  if (a == AcceptVerdict::kRefused || b == AcceptVerdict::kRefused) return AcceptVerdict::kRefused;
  if (a == AcceptVerdict::kAdmitted || b == AcceptVerdict::kAdmitted) {
    return AcceptVerdict::kAdmitted;
  }
  return AcceptVerdict::kUnlisted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ACCEPTED_IMAGES alone = ReadAcceptHeader(text);
  Check(IsVerdict(alone.Of("AVIF")) && IsVerdict(alone.Of("WEBP")));
  Check(Same(ReadAcceptHeader(text), alone));

  // A range put before the text is read whole before it: a refusal there stands, an admission
  // stands unless the text refuses, and the other type's verdict is the text's own.
  const std::string refusing = "image/avif;q=0," + std::string(text);
  const ACCEPTED_IMAGES refused = ReadAcceptHeader(refusing);
  Check(refused.Of("AVIF") == AcceptVerdict::kRefused && refused.Of("WEBP") == alone.Of("WEBP"));
  const std::string admitting = "image/webp," + std::string(text);
  const ACCEPTED_IMAGES admitted = ReadAcceptHeader(admitting);
  Check(admitted.Of("WEBP") == Joined(AcceptVerdict::kAdmitted, alone.Of("WEBP")));
  Check(admitted.Of("AVIF") == alone.Of("AVIF"));

  // Cut where a quote mark cannot hold a comma back (no quote before the cut), the text is two
  // lists: joined by a comma, read as one, their verdicts join.
  const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  const std::string_view head = text.substr(0, cut);
  if (head.find('"') == std::string_view::npos) {
    const std::string_view tail = text.substr(cut);
    const ACCEPTED_IMAGES first = ReadAcceptHeader(head);
    const ACCEPTED_IMAGES second = ReadAcceptHeader(tail);
    const ACCEPTED_IMAGES both = ReadAcceptHeader(std::string(head) + "," + std::string(tail));
    Check(both.Of("AVIF") == Joined(first.Of("AVIF"), second.Of("AVIF")));
    Check(both.Of("WEBP") == Joined(first.Of("WEBP"), second.Of("WEBP")));
    // A refusal appended after a quote-free text refuses.
    const std::string appended = std::string(head) + ", image/avif;q=0";
    Check(ReadAcceptHeader(appended).Of("AVIF") == AcceptVerdict::kRefused);
  }
  return 0;
}
