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
  const int32_t len16 = static_cast<uint16_t>(static_cast<uint32_t>(length));
  markers_.push_back(TMarker{type, CopyBytes(data, len16)});
  return Count() - 1;
}

void TPvMarkerList::SetMarker(int32_t i, uint8_t type, int32_t length, const uint8_t* data) {
  TMarker& m = At(i);
  m.Data = CopyBytes(data, length);
  m.Type = type;
}

void TPvMarkerList::DeleteMarker(int32_t i) {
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
