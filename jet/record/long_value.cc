// Long value reader.
#include "jet/record/long_value.h"

#include <set>
#include <string>

#include "jet/page/page_file.h"
#include "jet/record/data_page.h"

namespace hvq::jet {
namespace {

constexpr uint32_t kLengthMask = 0x3FFFFFFF;

// Walks the value, fetching its rows through `fetcher`; collects data into
// `data` (if non-null) and the rows visited into `rows` (if non-null).
Status Walk(PageFile& file, RowFetcher& fetcher, Bytes column_bytes,
            std::vector<uint8_t>* data, std::vector<RowPointer>* rows) {
  // ParseLongValueRef rejects a column shorter than the 12-byte reference, so every branch below
  // may assume at least kLongValueRefSize bytes.
  HVQ_ASSIGN_OR_RETURN(LongValueRef ref, ParseLongValueRef(column_bytes));
  // The declared length is checked against the file's total size before anything is fetched or
  // grown. With 100 pages of 4096 bytes, any length above 409600 is Corruption.
  uint64_t limit = uint64_t{file.page_count()} * file.page_size();
  if (ref.length > limit) {
    return Status::Corruption("long value length " +
                              std::to_string(ref.length) +
                              " exceeds the file size");
  }
  switch (ref.kind) {
    case LongValueKind::kInline: {
      // This cannot underflow because the reference size is already guaranteed. Bytes after the
      // inline data are ignored, and only a shortfall is an error.
      if (column_bytes.size() - kLongValueRefSize < ref.length) {
        return Status::Corruption(
            "inline long value of " + std::to_string(ref.length) +
            " bytes overruns its column (" +
            std::to_string(column_bytes.size() - kLongValueRefSize) +
            " bytes)");
      }
      if (data) {
        data->assign(column_bytes.begin() + kLongValueRefSize,
                     column_bytes.begin() + kLongValueRefSize + ref.length);
      }
      return Status::Ok();
    }
    case LongValueKind::kSinglePage: {
      HVQ_ASSIGN_OR_RETURN(Bytes row, fetcher.Row(ref.pointer, "long value"));
      // A single-page row may be longer than the declared length. Only its first `length` bytes
      // are taken.
      if (row.size() < ref.length) {
        return Status::Corruption(
            "long value row holds " + std::to_string(row.size()) +
                " bytes, reference says " + std::to_string(ref.length),
            ref.pointer.page, 0);
      }
      if (rows) rows->push_back(ref.pointer);
      if (data) data->assign(row.begin(), row.begin() + ref.length);
      return Status::Ok();
    }
    case LongValueKind::kChain: {
      // Each row is keyed by its packed pointer, so no row is visited twice and a looping chain
      // ends in Corruption instead of running forever.
      std::set<uint32_t> seen;
      RowPointer ptr = ref.pointer;
      uint64_t collected = 0;
      // Chain pieces are appended, so storage reused by LongValueReader must be emptied first.
      if (data) data->clear();
      while (collected < ref.length) {
        if (!seen.insert(ptr.ToU32()).second) {
          return Status::Corruption("long value chain loops at page " +
                                        std::to_string(ptr.page) + " row " +
                                        std::to_string(ptr.row),
                                    ptr.page, 0);
        }
        HVQ_ASSIGN_OR_RETURN(Bytes row, fetcher.Row(ptr, "long value"));
        if (row.size() < 4) {
          return Status::Corruption("long value chain row too short", ptr.page,
                                    0);
        }
        if (rows) rows->push_back(ptr);
        // The piece is capped at what is still missing. For a length of 5000 and a first row
        // carrying 4000 data bytes, the second row gives min(its size - 4, 1000) bytes, and any
        // extra bytes are dropped.
        uint64_t piece =
            std::min<uint64_t>(row.size() - 4, ref.length - collected);
        if (data)
          data->insert(data->end(), row.begin() + 4, row.begin() + 4 + piece);
        collected += piece;
        uint32_t next = LoadU32Le(row.data());
        // The next pointer is only followed while bytes are still missing. A nonzero pointer on
        // the row that completes the value is ignored.
        if (collected < ref.length) {
          if (next == 0) {
            return Status::Corruption("long value chain ends after " +
                                          std::to_string(collected) + " of " +
                                          std::to_string(ref.length) + " bytes",
                                      ptr.page, 0);
          }
          ptr = RowPointer::FromU32(next);
        }
      }
      return Status::Ok();
    }
  }
  // This is reached only if `kind` holds a value outside the enum.
  return Status::Internal("unreachable long value kind");
}

}  // namespace

Result<LongValueRef> ParseLongValueRef(Bytes column_bytes) {
  if (column_bytes.size() < kLongValueRefSize) {
    return Status::Corruption("long value reference shorter than 12 bytes");
  }
  uint32_t w = LoadU32Le(column_bytes.data());
  LongValueRef ref;
  ref.length = w & kLengthMask;
  // Byte 3 is the high byte of the little-endian word, so 0xC0 isolates the same two bits that
  // kLengthMask strips from the length.
  uint8_t flags = column_bytes[3] & 0xC0;
  if (flags == kLongValueInline) {
    ref.kind = LongValueKind::kInline;
  } else if (flags == kLongValueSinglePage) {
    ref.kind = LongValueKind::kSinglePage;
  } else if (flags == kLongValueChain) {
    ref.kind = LongValueKind::kChain;
  } else {
    return Status::Corruption("long value reference has unknown flags 0xc0");
  }
  ref.pointer = RowPointer::FromU32(LoadU32Le(column_bytes.data() + 4));
  // Kept so writers can carry the field over.
  ref.unknown = LoadU32Le(column_bytes.data() + 8);
  return ref;
}

Result<std::vector<uint8_t>> ReadLongValue(PageFile& file, Bytes column_bytes) {
  std::vector<uint8_t> data;
  RowFetcher fetcher(file);
  HVQ_RETURN_IF_ERROR(Walk(file, fetcher, column_bytes, &data, nullptr));
  return data;
}

Result<Bytes> LongValueReader::Read(Bytes column_bytes) {
  // data_ is reused from value to value, so the returned view dies at the next Read.
  HVQ_RETURN_IF_ERROR(Walk(file_, fetcher_, column_bytes, &data_, nullptr));
  return Bytes(data_);
}

Result<std::vector<RowPointer>> LongValueRows(PageFile& file,
                                              Bytes column_bytes) {
  std::vector<RowPointer> rows;
  RowFetcher fetcher(file);
  // With no data vector, no value bytes are copied. An inline value yields an empty list.
  HVQ_RETURN_IF_ERROR(Walk(file, fetcher, column_bytes, nullptr, &rows));
  return rows;
}

}  // namespace hvq::jet
