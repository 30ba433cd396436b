// What the guard of a signed mount costs a request before the queue: a valid signature, a
// wrong one, one of two keys, and the allowed-box check through the frame's parsing.
#include <benchmark/benchmark.h>

#include <string>

#include "policy/url_guard.h"
#include "policy/url_keys.h"
#include "site/thumbnail_site.h"

namespace {

using parvix_host::GuardSettings;
using parvix_host::UrlKey;
using parvix_host::UrlKeyRing;

constexpr char kQuery[] = "120:90;JPG:75;/srv/parvix/images/2024/summer/beach-at-dawn.jpg;";

UrlKey Key(char fill) { return {std::string(1, fill), std::string(32, fill)}; }

void Judge(benchmark::State& state, int key_count, bool valid, bool boxes) {
  UrlKeyRing ring(32);
  std::vector<UrlKey> keys;
  for (int i = 0; i < key_count; ++i) keys.push_back(Key(static_cast<char>('a' + i)));
  ring.Set(keys);
  GuardSettings settings;
  settings.keys = &ring;
  std::vector<parvix_host::Box> allowed;
  if (boxes) parvix_host::ParseAllowedBoxes("120x90,400x300", &allowed);
  const parvix_host::ThumbnailSite site(std::move(allowed));
  settings.site = &site;
  // Signed with the last key, so that every key is tried.
  std::string signature = parvix_host::UrlSignature(keys.back().secret, "/parvix", kQuery, 32);
  if (!valid) signature[5] = signature[5] == 'A' ? 'B' : 'A';
  std::string target = "/parvix/" + signature + "?" + kQuery;
  for (auto _ : state) {
    benchmark::DoNotOptimize(parvix_host::JudgeRequest(settings, "/parvix", "GET", target));
  }
}

BENCHMARK_CAPTURE(Judge, valid_one_key, 1, true, false);
BENCHMARK_CAPTURE(Judge, wrong_one_key, 1, false, false);
BENCHMARK_CAPTURE(Judge, valid_two_keys, 2, true, false);
BENCHMARK_CAPTURE(Judge, valid_one_key_allowed_boxes, 1, true, true);

}  // namespace

BENCHMARK_MAIN();
