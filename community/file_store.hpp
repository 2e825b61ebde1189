// Files put on a file host at run time (by tests, through the control endpoint or in process),
// served back at their path. Both regions' file hosts share one store: the second region
// mirrors the first.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace pellomire::community {

struct StoredFile {
  std::string bytes;
  std::string content_type;
};

// Safe to use from any thread; a file being served stays alive while it is replaced.
class FileStore {
 public:
  // Stores `bytes` at `path` ("/" is put in front when missing), replacing what was there.
  void put(std::string path, std::string bytes,
           std::string content_type = "application/octet-stream");
  bool remove(std::string_view path);
  std::shared_ptr<const StoredFile> get(std::string_view path) const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, std::shared_ptr<const StoredFile>, std::less<>> files_;
};

}  // namespace pellomire::community
