// EXIF data in JPEG files: the APP1 marker whose payload is "Exif", 0, 0 followed by a small
// TIFF structure, turned into the EXIF group of the parameter record after a load and back
// into a marker before a save.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class TIOParams;
class TPvMarkerList;

// True when the payload starts with "Exif", 0, 0.
bool ExifIsApp1(const uint8_t* data, size_t length);

// Decodes one APP1 payload into the record's EXIF group. False (record untouched) when the
// payload is not EXIF. Otherwise the group is filled from the first directory and its EXIF
// directory, the orientation and the resolutions go through their setters (so an EXIF
// resolution replaces DpiX/DpiY; a missing one leaves them), the second directory's image
// becomes ExifThumbnail, and ExifHasData is set. Damaged data inside the payload never sets
// an abort flag: the group keeps what could be read.
bool ExifFromApp1(const uint8_t* data, size_t length, TIOParams& params);

// The EXIF item of a HEIF or AVIF file: a 4-byte big-endian offset, then the data with the
// TIFF header at that offset (often after "Exif", 0, 0). Items that start with the TIFF
// header or with "Exif", 0, 0 are taken too. Decoded as ExifFromApp1 does; false (record
// untouched) when no TIFF header is found where the item says. The block is kept as
// ExifFromContainer keeps it.
bool ExifFromItem(const uint8_t* data, size_t length, TIOParams& params);

// The record's EXIF group as the TIFF structure of a HEIF or AVIF EXIF item (the carried
// block as ExifApp1ToWrite gives it), with orientation 1: those files carry the orientation
// as transformations of the picture. Empty when the record has no EXIF data or it cannot be
// written.
std::vector<uint8_t> ExifToItem(TIOParams& params);

// Builds an APP1 payload ("Exif", 0, 0 and a TIFF structure) from the record's EXIF group,
// with the thumbnail when it fits a JPEG marker. Empty when it cannot be written.
std::vector<uint8_t> ExifToApp1(const TIOParams& params);

// Index of the first APP1 marker holding EXIF data, or -1.
int32_t ExifMarkerIndex(const TPvMarkerList& markers);

// The load step of a JPEG read: the first EXIF APP1 marker into the EXIF group, the 1x1
// density rule, and a copy of the group as loaded (ExifAsLoaded).
void ExifAfterJpegRead(TIOParams& params);
// The save step before a JPEG write, when ExifHasData: the EXIF APP1 marker is kept as read
// while the group is unchanged; when only the orientation or the resolution changed they are
// patched into the original payload, which keeps every tag the group does not map (GPS,
// lens, maker notes); otherwise the payload is rebuilt from the group. The marker is
// replaced in place or appended.
void ExifBeforeJpegWrite(TIOParams& params);
// The APP1 payload that save step writes, without changing the record: empty when the group
// cannot be written, or ExifHasData is not set and the orientation is 1 or none (a picture
// stored turned without camera data gets a block with its orientation and resolution).
std::vector<uint8_t> ExifApp1ToWrite(const TIOParams& params);

// The EXIF block of another container (a bare TIFF structure, or one that starts with
// "Exif", 0, 0): decoded into the EXIF group as a JPEG load does, and kept as the record's
// EXIF APP1 marker, so that a save writes it back untouched (tags the group does not map
// included) while the group is unchanged. Blocks too long for a marker are only decoded.
bool ExifFromContainer(const uint8_t* data, size_t length, TIOParams& params);
