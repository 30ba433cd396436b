// The format table: every format the library knows is one row, for reading and for writing. A
// row says how a file of the format is recognised, read and decoded (its Codec), which path
// endings save to it and what its saver accepts. The pipeline picks rows from here; nothing else
// in the library names a format.
#pragma once

#include <cstddef>
#include <span>

#include "formats/codec.h"
#include "formats/saver.h"

namespace rasterkit {

// Where a format's files carry the bytes they are first recognised by (the fuzzers keep inputs
// that carry them); null bytes: no magic.
struct Magic {
  size_t offset;
  const char* bytes;
};

// The most ways one format's files begin.
inline constexpr size_t kMaxMagics = 2;

// One row of the format table.
struct Format {
  const char* name;          // Lower case: "jpeg", "png", ...
  Magic magics[kMaxMagics];  // any one; the codec's recognise may know more
  // Reading: recognise, read the header, decode at a scale; null where another row reads the
  // format's files (AVIF's are read by the HEIF row).
  const Codec* codec;
  const Saver* saver;  // Writing, or null where the library only reads the format.
};

// Every row, in the order files are recognised (no two formats' first bytes overlap).
std::span<const Format> Formats();

// The row named `name` (ignoring case), or null.
const Format* FindFormat(const char* name);

// The saver of `format`.
const Saver& SaverFor(OutputFormat format);

// The format Save writes for `path`: the saver whose suffix ends the path (any case), else PNG.
OutputFormat OutputFormatForPath(const char* path);

}  // namespace rasterkit
