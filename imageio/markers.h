// Metadata containers carried in the parameter record: the JPEG COM/APPn markers of a file
// and its IPTC datasets. Both are plain ordered lists that own copies of their bytes; the
// JPEG and TIFF code turn them into and out of file bytes.
#pragma once
#include <cstdint>
#include <vector>

// The COM and APPn markers of a JPEG file, in file order: each is its marker code byte
// (0xE0..0xEF for APP0..APP15, 0xFE for COM; any byte is accepted) and a copy of its payload
// (the bytes after the marker's length field).
class TPvMarkerList {
 public:
  int32_t Count() const { return static_cast<int32_t>(markers_.size()); }

  // Marker i (0 <= i < Count(); an index outside the list throws std::out_of_range).
  uint8_t MarkerType(int32_t i) const;
  uint8_t* MarkerData(int32_t i);
  const uint8_t* MarkerData(int32_t i) const;
  int32_t MarkerLength(int32_t i) const;

  // Index of the first marker with this code, or -1.
  int32_t IndexOf(uint8_t type) const;

  // Appends a copy of the payload and returns its index. The length is taken as an
  // unsigned 16-bit value (a JPEG segment cannot hold more), so 65536 + n copies n bytes.
  // A null data pointer adds an empty marker.
  int32_t AddMarker(uint8_t type, const uint8_t* data, int32_t length);
  // Replaces marker i's code and payload with a copy of length bytes of data.
  void SetMarker(int32_t i, uint8_t type, int32_t length, const uint8_t* data);
  void DeleteMarker(int32_t i);
  void Clear() { markers_.clear(); }
  friend bool operator==(const TPvMarkerList&, const TPvMarkerList&) = default;

 private:
  struct TMarker {
    uint8_t Type = 0;
    std::vector<uint8_t> Data;
    friend bool operator==(const TMarker&, const TMarker&) = default;
  };
  const TMarker& At(int32_t i) const;
  TMarker& At(int32_t i);

  std::vector<TMarker> markers_;
};

// IPTC datasets in their order: record number, dataset number and a copy of the data bytes.
// UserChanged tells the JPEG writer whether the list was edited since it was parsed from a
// file (AddItem and Clear set it; parsing a buffer clears it at its end), and so whether the
// APP13 marker must be rebuilt from the list instead of being written back as loaded.
class TPvIPTCInfoList {
 public:
  bool UserChanged = false;

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }

  // Dataset i (0 <= i < Count(); an index outside the list throws std::out_of_range).
  int32_t RecordNumber(int32_t i) const;
  int32_t DatasetNumber(int32_t i) const;
  int32_t ItemLength(int32_t i) const;
  const uint8_t* ItemData(int32_t i) const;

  // Index of the first dataset with this record and dataset number, or -1.
  int32_t IndexOf(int32_t record, int32_t dataset) const;

  // Appends a copy of length bytes of data (a negative length or null data adds an empty
  // dataset), sets UserChanged and returns the new index.
  int32_t AddItem(int32_t record, int32_t dataset, int32_t length, const uint8_t* data);
  // Removes every dataset and sets UserChanged.
  void Clear();

  // Replaces the list with the datasets found in length bytes of data: parsing starts at
  // the first 0x1C byte and stops at the first byte that does not start a dataset or at a
  // dataset that does not fit. Clears UserChanged at the end.
  void LoadFromBuffer(const uint8_t* data, int32_t length);
  // The datasets as bytes (record 2 dataset 0 and empty datasets left out), padded to an
  // even length. With the Photoshop header they form an APP13 payload ("Photoshop 3.0",
  // one image resource 0x0404 holding them); without it they follow a record-version
  // dataset (TIFF tag 33723). An empty list gives no bytes.
  std::vector<uint8_t> SaveToBuffer(bool photoshopHeader) const;

 private:
  struct TItem {
    int32_t Record = 0;
    int32_t Dataset = 0;
    std::vector<uint8_t> Data;
  };
  const TItem& At(int32_t i) const;

  std::vector<TItem> items_;
};
