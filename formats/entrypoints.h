// The types a format's header names in its entry points and record, declared once for all
// of them.
#pragma once

class TStream;
class TPvBitmap;
class TPvMask;
class TIOParams;
class TPvImageSource;
class TImageIO;
struct TProgressRec;
struct TFormatRecord;
struct TLoadContext;
struct TSaveContext;
