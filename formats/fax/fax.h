// Bilevel row codecs of fax TIFFs (CCITT modified Huffman, ITU-T T.4 one- and
// two-dimensional, T.6) and PackBits.
//
// Rows are packed bits, most significant bit first. Decoders produce rows in which a set bit
// is white and a cleared bit black (the pv1g convention); encoders take rows in which a set
// bit is black (the TIFF writer inverts pv1g rows first).
//
// Every decoder is bounded by the data's length: bits past the end read as zero and a row
// that the data cannot finish ends there (the rest of the row stays white).
#pragma once
#include <cstdint>
#include <vector>

// fillOrder 1: bits of each byte from the most significant; any other value: from the least.

// Modified Huffman (TIFF compression 2): one row starting at data[0]; returns the bytes
// used (each row starts on a byte boundary).
int64_t FaxDecodeMH(uint8_t* row, const uint8_t* data, int64_t dataLen, int32_t width,
                    int fillOrder);
// T.4 one-dimensional row starting at bit position bitPos; returns the new bit position.
int64_t FaxDecode1D(uint8_t* row, const uint8_t* data, int64_t dataLen, int32_t width,
                    int fillOrder, int64_t bitPos);
// T.4 two-dimensional (byteAlignedEol: T4Options bit 2) and T.6 row against refRow (in: the
// previous row, all white before a strip's first; out: this row, in the decoder's white-is-1
// form); returns the new bit position.
int64_t FaxDecode2D(uint8_t* row, const uint8_t* data, int64_t dataLen, bool byteAlignedEol,
                    int fillOrder, int64_t bitPos, uint8_t* refRow, int32_t width);

// Encoder state of one strip: the partly filled last byte and, for two-dimensional coding,
// the reference row (black-is-1 form, empty means all white).
struct TFaxEncoder {
  std::vector<uint8_t>* Out = nullptr;  // codes are appended here
  uint32_t PendingBits = 0;             // bits of the last partial byte, left-aligned in Pending
  uint8_t Pending = 0;
  std::vector<uint8_t> Reference;
};

// Each row's codes, then zero bits to the next byte boundary.
void FaxEncodeMH(const uint8_t* row, int32_t width, std::vector<uint8_t>& out);
// A null row finishes the strip (T.4 1-D: nothing more; T.4 2-D: one EOL; T.6: EOFB), then
// writes the last partial byte padded with zero bits; the encoder is then ready for a new
// strip. T.4 rows each begin with an EOL (2-D: followed by 1 for the strip's first row,
// coded one-dimensionally, and 0 for the others, coded against the previous row).
void FaxEncodeT4Row1D(const uint8_t* row, int32_t width, TFaxEncoder& enc);
void FaxEncodeT4Row2D(const uint8_t* row, int32_t width, TFaxEncoder& enc);
void FaxEncodeT6Row(const uint8_t* row, int32_t width, TFaxEncoder& enc);

// PackBits (TIFF compression 32773): one row appended to out.
void PackBitsEncodeRow(const uint8_t* row, int64_t length, std::vector<uint8_t>& out);
// Decodes PackBits data into out (outLen bytes); returns the input bytes used, or -1 when
// the data ended before out was full (what was decoded is kept, the rest left as it was).
int64_t PackBitsDecode(const uint8_t* data, int64_t dataLen, uint8_t* out, int64_t outLen);
