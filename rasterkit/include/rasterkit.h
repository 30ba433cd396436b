// The imaging library's interface: the only way the thumbnail service reaches image data.
#pragma once

#include <cstdint>

extern "C" {

// An image loaded by InitImageObject; opaque to callers, never shared between threads.
typedef struct RasterkitImage* ImageHandle;

// Loads the image file at `path` (format found from its content). `hdc` is always null; the two
// integers are -1. Returns null when the file cannot be loaded as an image. The caller releases
// the handle with DeleteImageObject.
ImageHandle InitImageObject(const char* path, void* hdc, int32_t a, int32_t b);

// The image's current width and height in pixels, and bits per pixel (1, 4, 8, 24 or 32).
int32_t GetWidth(ImageHandle image);
int32_t GetHeight(ImageHandle image);
int32_t GetNumBits(ImageHandle image);

// Converts the image in place to 24 bits per pixel (colour, alpha composed over white) or to
// 8 (a palette of at most 256 colours made from the final pixels). Returns 1, or 0 for any
// other depth, leaving the image unchanged.
int32_t ChangeImageFormat(ImageHandle image, int32_t bits);

// Quality of a later Save, on the JPEG scale: 1 to 100; 0 or less selects 75, more than 100 is
// 100. It sets the JPEG's quality; a WebP or AVIF Save finds, for the image at hand, the encoder's
// own setting that looks as the JPEG at that number does on it (luma SSIM within 0.0035), at the
// fewest bytes found at that look.
void SetQuality(ImageHandle image, int32_t quality);

// Resamples the image to exactly width x height. Returns 1, or 0 when either is below 1
// (the image unchanged).
int32_t Stretch(ImageHandle image, int32_t width, int32_t height);

// Keeps only the window of width x height pixels whose top-left pixel is (left, top) of the
// upright image as it stands (a second crop cuts the first's window); GetWidth and GetHeight then
// give the window's size, and a later Stretch resamples the window alone, decoding at the scale
// that the window's output needs. Returns 1, or 0 (the image unchanged) for a window that is
// empty or not inside the image, or after a Stretch.
int32_t CropImage(ImageHandle image, int32_t left, int32_t top, int32_t width, int32_t height);

// Places a window of width x height (at most the image's size) on the subject of the upright
// image, before any CropImage or Stretch, and stores its top-left pixel in *left and *top, for
// CropImage. The subject is where saturated colour, skin tones and edges stand out from the rest
// of the picture, measured on a copy of at most 160 pixels a side that one reduced decode gives
// (JPEG's DCT scaling, a progressive JPEG's first scans, WebP's scaled decode); a picture without
// one gives the centred window. A later Save that would decode at that copy's scale uses it
// instead of decoding again. Returns 1, or 0 (outputs untouched) for a window that is empty or
// larger than the image, after a CropImage or Stretch, or when the image cannot be decoded.
int32_t FindSubject(ImageHandle image, int32_t width, int32_t height, int32_t* left, int32_t* top);

// Writes the image to `path` by its ending (any case): .jpg/.jpeg a JPEG, .gif a GIF89a, .webp a
// lossy WebP, .avif an AVIF, else a PNG. PNG, WebP and AVIF keep alpha unless ChangeImageFormat
// made the image 24 bits; WebP and AVIF are untagged sRGB with no metadata. `flags` is -1.
// Returns 1 on success, 0 on failure (no file left behind).
int32_t Save(ImageHandle image, const char* path, int32_t flags);

// Why the calling thread's last call of InitImageObject, CropImage, FindSubject, Stretch or Save
// failed, as one word an operator can read in a log: "not_an_image" (no format reads the bytes),
// "corrupt" (truncated or malformed), "over_pixel_limit", "over_memory_budget", "work_bound"
// (stopped by the work's bound), "encoder_refused", "out_of_memory", "unreadable" (the file could
// not be read), "write_failed", "bad_argument"; "" when that call succeeded or none was made.
// The text has static storage.
const char* GetLastFailure(void);

// Releases the handle and the image. A null handle is ignored.
void DeleteImageObject(ImageHandle image);

}  // extern "C"
