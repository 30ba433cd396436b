// A stand-in for the imaging library under its file name, for loading libparvix.so against it:
// it defines every function, doing nothing, except the one that STUB_LACKS_<name> leaves out.
#include "rasterkit.h"

extern "C" {

#ifndef STUB_LACKS_InitImageObject
ImageHandle InitImageObject(const char*, void*, int32_t, int32_t) { return nullptr; }
#endif
#ifndef STUB_LACKS_GetWidth
int32_t GetWidth(ImageHandle) { return 0; }
#endif
#ifndef STUB_LACKS_GetHeight
int32_t GetHeight(ImageHandle) { return 0; }
#endif
#ifndef STUB_LACKS_GetNumBits
int32_t GetNumBits(ImageHandle) { return 0; }
#endif
#ifndef STUB_LACKS_ChangeImageFormat
int32_t ChangeImageFormat(ImageHandle, int32_t) { return 0; }
#endif
#ifndef STUB_LACKS_SetQuality
void SetQuality(ImageHandle, int32_t) {}
#endif
#ifndef STUB_LACKS_Stretch
int32_t Stretch(ImageHandle, int32_t, int32_t) { return 0; }
#endif
#ifndef STUB_LACKS_CropImage
int32_t CropImage(ImageHandle, int32_t, int32_t, int32_t, int32_t) { return 0; }
#endif
#ifndef STUB_LACKS_FindSubject
int32_t FindSubject(ImageHandle, int32_t, int32_t, int32_t*, int32_t*) { return 0; }
#endif
#ifndef STUB_LACKS_Save
int32_t Save(ImageHandle, const char*, int32_t) { return 0; }
#endif
#ifndef STUB_LACKS_DeleteImageObject
void DeleteImageObject(ImageHandle) {}
#endif

}  // extern "C"
