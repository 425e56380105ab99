// pvPlatformBitmap storage: the rows live inside a platform bitmap owned by the viewer.
// Until the platform bitmap exists, an image can never reach this storage: the entry
// points that would move it there refuse with a clear error, and the internal hooks,
// only reachable from that storage, do nothing.
#include "imageio/bitmap.h"
#include "imageio/stream.h"

void TPvBitmap::SyncPlatform() {}
void TPvBitmap::FreeOwnedPlatformBitmap() {}
void TPvBitmap::AllocatePlatform(int32_t, int32_t, TPvPixelFormat) {
  throw EPvError("Platform bitmap storage is not available");
}
void TPvBitmap::AssignShapeToPlatform(TPvBitmap&) {
  throw EPvError("Platform bitmap storage is not available");
}
void TPvBitmap::PushPaletteToPlatform() {}
void TPvBitmap::ResizePlatform(int32_t, int32_t) {
  throw EPvError("Platform bitmap storage is not available");
}
void TPvBitmap::SetPixelFormatPlatform(TPvPixelFormat) {
  throw EPvError("Platform bitmap storage is not available");
}
void TPvBitmap::DetachPlatform() {}
void TPvBitmap::EncapsulatePlatformBitmap(TPvPlatformBitmap*, bool) {
  throw EPvError("Platform bitmap storage is not available");
}
TPvPlatformBitmap* TPvBitmap::PlatformBitmap() {
  throw EPvError("Platform bitmap storage is not available");
}
void TPvBitmap::CopyToPlatformBitmap(TPvPlatformBitmap&) {
  throw EPvError("Platform bitmap storage is not available");
}
void TPvBitmap::Assign(TPvPlatformBitmap&) {
  throw EPvError("Platform bitmap storage is not available");
}
