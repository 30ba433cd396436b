// How a program bounds the imaging work of its threads.
//
// rasterkit looks up, once per process, a function of this name among the program's global
// symbols (dlsym with RTLD_DEFAULT). A program that wants a bound defines it and exports it from
// its executable (parvix-host does, with a dynamic symbol list); without it, work is unbounded.
// rasterkit calls it on the thread doing the work at every band of rows the decoder delivers
// (and so between the resampler's and a streaming encoder's steps), in the loops a file sizes
// before its first row comes out (a JPEG's scans, an interlaced PNG's or GIF's passes, TIFF
// strips and tiles), before each whole-image step and call into an encoder, and between the WebP
// encoder's passes. A nonzero result stops the work: the call in progress fails (Stretch's
// deferred work makes Save return 0) as any failure does, and leaves no file. A single call
// into a codec library (one libheif or libwebp decode, one TIFF strip, libaom's AV1 encode of an
// AVIF) is not interrupted; the pixel limits and the memory budget bound those.
//
// It must be cheap (it is called every few rows), thread-safe, and never throw.
#pragma once

extern "C" int rasterkit_work_cancelled(void);
