// ZIP archives as blobs (blob.hpp): the jars of the game mirror. Entries are stored, not
// compressed, so that an archive's size is known before its content is made and a jar can be cut
// to a size a document lists; every entry carries one fixed time (1980-01-01 00:00) and fixed
// permissions, so equal entries always make equal bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "community/blob.hpp"

namespace pellomire::community {

struct ZipEntry {
  std::string name;  // a folder's ends with "/"
  Blob content{};    // empty for a folder
  bool executable = false;
};

// What an archive of these entries adds to their contents: headers, central directory, end.
std::uint64_t zip_overhead(const std::vector<ZipEntry>& entries);

// The archive; `crcs` holds each entry's CRC-32, in order (`blob_digests` with
// DigestKind::crc32 gives them as hex).
Blob make_zip(const std::vector<ZipEntry>& entries, const std::vector<std::uint32_t>& crcs);

// The same for entries whose contents are all literal: their CRC-32 is computed here.
Blob make_zip(const std::vector<ZipEntry>& entries);

// An archive bomb: a ZIP of one deflated file of `size` zero bytes, some 1 KB per MiB, made
// without deflating them all. Its headers state `stated` as the file's size, its true size when
// none is given.
std::string zip_of_zeros(const std::string& name, std::uint64_t size,
                         std::optional<std::uint64_t> stated = std::nullopt);

}  // namespace pellomire::community
