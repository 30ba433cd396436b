// A PNG's image data inflated in one step by libdeflate, served back as stored deflate blocks.
//
// The file as served: the original bytes up to the first image data (IDAT) chunk; then stored
// chunks, one per stored deflate block of up to 65535 inflated bytes, the first opening the zlib
// stream and the last closing it with the original's checksum; then the original bytes after
// the last image data chunk.
#include "formats/png_inflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace rasterkit {
namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr size_t kBlockBytes = 65535;                    // The most a stored block holds.
constexpr uint8_t kImageData[4] = {'I', 'D', 'A', 'T'};  // The chunk type.
constexpr uint8_t kZlibHeader[2] = {0x78, 0x01};
constexpr size_t kBlockHeaderBytes = 5;
constexpr size_t kChunkFrameBytes = 12;  // Length, type and CRC.

uint32_t BigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void PutBigEndian32(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct Decompressor {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The channels of a PNG colour type; 0 for a type that does not exist.
int Channels(uint8_t colour_type) {
  switch (colour_type) {
    case 0:
    case 3:
      return 1;
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 0;
  }
}

// One chunk's place in the file.
struct Chunk {
  uint64_t at = 0;  // Of its length field.
  uint32_t length = 0;
  uint8_t type[4] = {};
  uint64_t end() const { return at + kChunkFrameBytes + length; }
  bool Is(const char* name) const { return std::memcmp(type, name, 4) == 0; }
};

bool ReadChunkHeader(Source& png, uint64_t at, uint64_t size, Chunk* chunk) {
  uint8_t head[8];
  if (at + sizeof head > size || png.Read(at, head, sizeof head) != sizeof head) return false;
  chunk->at = at;
  chunk->length = BigEndian32(head);
  std::memcpy(chunk->type, head + 4, 4);
  return chunk->length <= 0x7fffffffu && chunk->end() <= size;
}

// Whether the chunk's CRC matches its type and data; when `data` is not null, its data is also
// copied there (in one read), else read through a small buffer.
bool CheckChunk(Source& png, const Chunk& chunk, uint8_t* data) {
  uint32_t crc = libdeflate_crc32(0, chunk.type, 4);
  uint8_t piece[16384];
  for (uint32_t done = 0; done < chunk.length;) {
    const size_t left = chunk.length - done;
    const size_t n = data != nullptr ? left : std::min(sizeof piece, left);
    uint8_t* into = data != nullptr ? data + done : piece;
    if (png.Read(chunk.at + 8 + done, into, n) != n) return false;
    crc = libdeflate_crc32(crc, into, n);
    done += static_cast<uint32_t>(n);
  }
  uint8_t stored[4];
  return png.Read(chunk.at + 8 + chunk.length, stored, 4) == 4 && BigEndian32(stored) == crc;
}

}  // namespace

bool PreinflatedPng::Open(Source& png, size_t budget, PixelBuffer* compressed,
                          PixelBuffer* inflated) noexcept {
  png_ = &png;
  const uint64_t size = png.Size();
  uint8_t signature[sizeof kSignature];
  if (png.Read(0, signature, sizeof signature) != sizeof signature ||
      std::memcmp(signature, kSignature, sizeof kSignature) != 0) {
    return false;
  }

  // The header first: the size of the rows it promises.
  Chunk chunk;
  uint8_t header[13];
  if (!ReadChunkHeader(png, sizeof kSignature, size, &chunk) || !chunk.Is("IHDR") ||
      chunk.length != sizeof header || !CheckChunk(png, chunk, header)) {
    return false;
  }
  const uint64_t width = BigEndian32(header), height = BigEndian32(header + 4);
  const int channels = Channels(header[9]);
  const uint8_t depth = header[8], interlace = header[12];
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu || channels == 0 ||
      depth == 0 || depth > 16 || interlace != 0) {
    return false;
  }
  const uint64_t row_bytes = (width * channels * depth + 7) / 8;
  if (row_bytes + 1 > budget) return false;
  const uint64_t expected = height * (row_bytes + 1);  // Each row opens with its filter type.
  if (expected > budget) return false;

  // Every chunk up to the image data, then the run of image data chunks.
  uint64_t at = chunk.end();
  for (;;) {
    if (!ReadChunkHeader(png, at, size, &chunk)) return false;
    if (chunk.Is("IDAT")) break;
    if (chunk.Is("IEND") || !CheckChunk(png, chunk, nullptr)) return false;
    at = chunk.end();
  }
  data_begin_ = at;
  uint64_t data_bytes = 0;
  for (; ReadChunkHeader(png, at, size, &chunk) && chunk.Is("IDAT"); at = chunk.end()) {
    data_bytes += chunk.length;
  }
  data_end_ = at;
  if (data_bytes < 6 || expected + data_bytes > budget) return false;
  uint8_t* in = compressed->Reserve(data_bytes);
  uint8_t* out = inflated->Reserve(expected);
  if (in == nullptr || out == nullptr) return false;
  uint64_t gathered = 0;
  for (at = data_begin_; at < data_end_; at = chunk.end()) {
    if (!ReadChunkHeader(png, at, size, &chunk) || !CheckChunk(png, chunk, in + gathered)) {
      return false;
    }
    gathered += chunk.length;
  }

  // The rows, exactly as many bytes as the header promises.
  const std::unique_ptr<libdeflate_decompressor, Decompressor> decompressor(
      libdeflate_alloc_decompressor());
  size_t used = 0;
  if (decompressor == nullptr ||
      libdeflate_zlib_decompress_ex(decompressor.get(), in, data_bytes, out, expected, &used,
                                    nullptr) != LIBDEFLATE_SUCCESS ||
      used < 4) {
    return false;
  }
  std::memcpy(adler_, in + used - 4, 4);
  inflated_ = out;
  inflated_size_ = expected;

  const size_t blocks = (expected + kBlockBytes - 1) / kBlockBytes;
  try {
    chunk_starts_.assign(blocks + 1, data_begin_);
  } catch (...) {
    return false;
  }
  for (size_t i = 0; i < blocks; ++i) {
    const size_t block = std::min(kBlockBytes, expected - i * kBlockBytes);
    const size_t data = (i == 0 ? sizeof kZlibHeader : 0) + kBlockHeaderBytes + block +
                        (i + 1 == blocks ? sizeof adler_ : 0);
    chunk_starts_[i + 1] = chunk_starts_[i] + kChunkFrameBytes + data;
  }
  return true;
}

uint64_t PreinflatedPng::Size() const noexcept {
  return chunk_starts_.back() + (png_->Size() - data_end_);
}

size_t PreinflatedPng::ReadChunk(size_t chunk, uint64_t offset, uint8_t* out,
                                 size_t n) const noexcept {
  const size_t blocks = chunk_starts_.size() - 1;
  const bool first = chunk == 0, last = chunk + 1 == blocks;
  const uint8_t* block = inflated_ + chunk * kBlockBytes;
  const size_t block_bytes = std::min(kBlockBytes, inflated_size_ - chunk * kBlockBytes);
  const uint64_t chunk_bytes = chunk_starts_[chunk + 1] - chunk_starts_[chunk];

  // Length, type, the stream's header in the first, and the block's header...
  uint8_t head[8 + sizeof kZlibHeader + kBlockHeaderBytes];
  size_t head_bytes = 0;
  PutBigEndian32(static_cast<uint32_t>(chunk_bytes - kChunkFrameBytes), head);
  std::memcpy(head + 4, kImageData, sizeof kImageData);
  head_bytes = 8;
  if (first) {
    std::memcpy(head + head_bytes, kZlibHeader, sizeof kZlibHeader);
    head_bytes += sizeof kZlibHeader;
  }
  const uint16_t length = static_cast<uint16_t>(block_bytes);
  const uint16_t complement = static_cast<uint16_t>(~length);
  const uint8_t block_header[kBlockHeaderBytes] = {
      static_cast<uint8_t>(last ? 1 : 0), static_cast<uint8_t>(length & 0xff),
      static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(complement & 0xff),
      static_cast<uint8_t>(complement >> 8)};
  std::memcpy(head + head_bytes, block_header, sizeof block_header);
  head_bytes += sizeof block_header;
  // ...the block's bytes, then the stream's checksum in the last, and a CRC nobody checks.
  uint8_t tail[sizeof adler_ + 4] = {};
  size_t tail_bytes = 4;
  if (last) {
    std::memcpy(tail, adler_, sizeof adler_);
    tail_bytes += sizeof adler_;
  }

  const struct {
    const uint8_t* bytes;
    size_t size;
  } pieces[] = {{head, head_bytes}, {block, block_bytes}, {tail, tail_bytes}};
  size_t done = 0;
  uint64_t piece_start = 0;
  for (const auto& piece : pieces) {
    const uint64_t piece_end = piece_start + piece.size;
    if (offset + done < piece_end && done < n) {
      const size_t from = static_cast<size_t>(offset + done - piece_start);
      const size_t take = std::min<size_t>(piece.size - from, n - done);
      std::memcpy(out + done, piece.bytes + from, take);
      done += take;
    }
    piece_start = piece_end;
  }
  return done;
}

size_t PreinflatedPng::Read(uint64_t offset, void* buf, size_t n) noexcept {
  auto* out = static_cast<uint8_t*>(buf);
  const uint64_t stored_end = chunk_starts_.back();
  size_t done = 0;
  while (done < n) {
    const uint64_t at = offset + done;
    const size_t want = n - done;
    size_t got = 0;
    if (at < data_begin_) {
      got = png_->Read(at, out + done,
                       static_cast<size_t>(std::min<uint64_t>(want, data_begin_ - at)));
    } else if (at < stored_end) {
      const size_t chunk =
          static_cast<size_t>(std::upper_bound(chunk_starts_.begin(), chunk_starts_.end(), at) -
                              chunk_starts_.begin() - 1);
      got = ReadChunk(chunk, at - chunk_starts_[chunk], out + done,
                      static_cast<size_t>(std::min<uint64_t>(want, chunk_starts_[chunk + 1] - at)));
    } else {
      got = png_->Read(data_end_ + (at - stored_end), out + done, want);
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

}  // namespace rasterkit
