/*
 * Keeps a JPEG file's COM/APPn markers and its IPTC datasets as ordered lists of owned byte
 * copies; every indexed access goes through an At that throws std::out_of_range. The IPTC list
 * also converts to and from its byte form. LoadFromBuffer parses 0x1C-tagged datasets with 2-byte
 * or extended 4-byte lengths. SaveToBuffer writes them back, either after a record-version dataset
 * or inside a Photoshop 3.0 image resource whose size is filled in last. Edits set UserChanged and
 * parsing clears it.
 */
#include "imageio/markers.h"

#include <stdexcept>

namespace {

// Copies length bytes of data; nothing for a null pointer or a length below 1.
std::vector<uint8_t> CopyBytes(const uint8_t* data, int32_t length) {
  if (data == nullptr || length <= 0) return {};
  return std::vector<uint8_t>(data, data + length);
}

}  // namespace

// ---- TPvMarkerList ----

const TPvMarkerList::TMarker& TPvMarkerList::At(int32_t i) const {
  if (i < 0 || i >= Count()) throw std::out_of_range("marker index out of range");
  return markers_[static_cast<size_t>(i)];
}

TPvMarkerList::TMarker& TPvMarkerList::At(int32_t i) {
  // The non-const overload reuses the const one's range check, then casts away const on an element
  // of a list that is non-const here.
  return const_cast<TMarker&>(static_cast<const TPvMarkerList&>(*this).At(i));
}

uint8_t TPvMarkerList::MarkerType(int32_t i) const { return At(i).Type; }

uint8_t* TPvMarkerList::MarkerData(int32_t i) { return At(i).Data.data(); }

const uint8_t* TPvMarkerList::MarkerData(int32_t i) const { return At(i).Data.data(); }

int32_t TPvMarkerList::MarkerLength(int32_t i) const {
  return static_cast<int32_t>(At(i).Data.size());
}

int32_t TPvMarkerList::IndexOf(uint8_t type) const {
  for (size_t i = 0; i < markers_.size(); ++i)
    if (markers_[i].Type == type) return static_cast<int32_t>(i);
  return -1;
}

int32_t TPvMarkerList::AddMarker(uint8_t type, const uint8_t* data, int32_t length) {
  // Only the low 16 bits of the length count, so 70000 copies 4464 bytes.
  const int32_t len16 = static_cast<uint16_t>(static_cast<uint32_t>(length));
  markers_.push_back(TMarker{type, CopyBytes(data, len16)});
  return Count() - 1;
}

void TPvMarkerList::SetMarker(int32_t i, uint8_t type, int32_t length, const uint8_t* data) {
  // At runs first, so an index out of range throws before the marker changes.
  TMarker& m = At(i);
  m.Data = CopyBytes(data, length);
  m.Type = type;
}

void TPvMarkerList::DeleteMarker(int32_t i) {
  // At is called first, so a bad index throws instead of reaching erase with an iterator outside
  // the list.
  At(i);  // range check
  markers_.erase(markers_.begin() + i);
}

// ---- TPvIPTCInfoList ----

const TPvIPTCInfoList::TItem& TPvIPTCInfoList::At(int32_t i) const {
  if (i < 0 || i >= Count()) throw std::out_of_range("IPTC dataset index out of range");
  return items_[static_cast<size_t>(i)];
}

int32_t TPvIPTCInfoList::RecordNumber(int32_t i) const { return At(i).Record; }

int32_t TPvIPTCInfoList::DatasetNumber(int32_t i) const { return At(i).Dataset; }

int32_t TPvIPTCInfoList::ItemLength(int32_t i) const {
  return static_cast<int32_t>(At(i).Data.size());
}

const uint8_t* TPvIPTCInfoList::ItemData(int32_t i) const { return At(i).Data.data(); }

int32_t TPvIPTCInfoList::IndexOf(int32_t record, int32_t dataset) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].Record == record && items_[i].Dataset == dataset)
      return static_cast<int32_t>(i);
  return -1;
}

int32_t TPvIPTCInfoList::AddItem(int32_t record, int32_t dataset, int32_t length,
                                 const uint8_t* data) {
  items_.push_back(TItem{record, dataset, CopyBytes(data, length)});
  UserChanged = true;
  return Count() - 1;
}

void TPvIPTCInfoList::Clear() {
  items_.clear();
  UserChanged = true;
}

void TPvIPTCInfoList::LoadFromBuffer(const uint8_t* data, int32_t length) {
  // Cleared before parsing, so a null or empty buffer leaves an empty list.
  items_.clear();
  if (data != nullptr && length > 0) {
    // Works in 64 bits, so p + header + size cannot overflow when an extended length is near 4 GB.
    const int64_t n = length;
    int64_t p = 0;
    while (p < n && data[p] != 0x1C) ++p;
    while (p < n) {
      // Stops at any byte that is not a tag, or when fewer than 5 bytes remain: tag, record,
      // dataset and a 2-byte length.
      if (data[p] != 0x1C || n - p < 5) break;
      const int32_t record = data[p + 1];
      const int32_t dataset = data[p + 2];
      int64_t size;
      int64_t header;
      // A set high bit in the first length byte marks an extended dataset. The bytes at p+3 and
      // p+4 are not checked further, and the length is always read from the four bytes that
      // follow.
      if (data[p + 3] & 0x80) {
        // Extended dataset: 0x80 0x04 and then a 32-bit length.
        if (n - p < 9) break;
        // Big-endian: the bytes 00 01 00 00 give 65536.
        size = (int64_t{data[p + 5]} << 24) | (int64_t{data[p + 6]} << 16) |
               (int64_t{data[p + 7]} << 8) | data[p + 8];
        header = 9;
      } else {
        // Big-endian: the bytes 01 02 give 258.
        size = (int64_t{data[p + 3]} << 8) | data[p + 4];
        header = 5;
      }
      // A dataset that runs past the buffer ends the parse, and the datasets before it stay in the
      // list.
      if (size > n - p - header) break;
      // Here size is at most length, so the cast to int32_t keeps its value.
      items_.push_back(TItem{record, dataset, CopyBytes(data + p + header, static_cast<int32_t>(size))});
      p += header + size;
    }
  }
  // Cleared last, so a freshly parsed list counts as unedited even though items_ was rebuilt.
  UserChanged = false;
}

std::vector<uint8_t> TPvIPTCInfoList::SaveToBuffer(bool photoshopHeader) const {
  std::vector<uint8_t> out;
  if (items_.empty()) return out;
  // "Photoshop 3.0", 0, then one image resource: "8BIM", id 0x0404, an empty name (two
  // zero bytes) and the data size (filled in at the end).
  static const uint8_t kPhotoshop[26] = {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3',
                                         '.', '0', 0, '8', 'B', 'I', 'M', 0x04, 0x04, 0, 0,
                                         0, 0, 0, 0};
  // Record 2 dataset 0 (record version), length 2, value 2.
  static const uint8_t kVersion[7] = {0x1C, 0x02, 0x00, 0x00, 0x02, 0x00, 0x02};
  if (photoshopHeader)
    out.assign(kPhotoshop, kPhotoshop + sizeof kPhotoshop);
  else
    out.assign(kVersion, kVersion + sizeof kVersion);
  // Counts only the datasets written by the loop, not the header or kVersion. With the header it
  // becomes the resource's data size.
  uint32_t total = 0;
  for (const TItem& it : items_) {
    // The only record-version dataset ever written is kVersion, and only without the Photoshop
    // header, so any stored one is skipped.
    if ((it.Record == 2 && it.Dataset == 0) || it.Data.empty()) continue;
    const uint32_t size = static_cast<uint32_t>(it.Data.size());
    out.push_back(0x1C);
    out.push_back(static_cast<uint8_t>(it.Record));
    out.push_back(static_cast<uint8_t>(it.Dataset));
    // A 2-byte length must leave its high bit clear, so 32768 bytes and more take the 9-byte
    // extended form.
    if (size < 0x8000) {
      out.insert(out.end(), {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
      total += size + 5;
    } else {
      out.insert(out.end(), {0x80, 0x04, static_cast<uint8_t>(size >> 24),
                             static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
                             static_cast<uint8_t>(size)});
      total += size + 9;
    }
    out.insert(out.end(), it.Data.begin(), it.Data.end());
  }
  // The pad byte keeps the output even and is not counted in total.
  if (total & 1) out.push_back(0);
  if (photoshopHeader) {
    // Fills in the big-endian size placeholder at bytes 22..25 of kPhotoshop. One 3-byte dataset
    // gives a total of 8, written as 00 00 00 08, with no pad.
    out[22] = static_cast<uint8_t>(total >> 24);
    out[23] = static_cast<uint8_t>(total >> 16);
    out[24] = static_cast<uint8_t>(total >> 8);
    out[25] = static_cast<uint8_t>(total);
  }
  return out;
}
