/*
 * Keeps files in a map from path to an immutable StoredFile behind a shared pointer; a lock shared
 * by readers guards the map alone, so the bytes are read without it.
 */
#include "community/file_store.hpp"

#include <mutex>

namespace pellomire::community {

namespace {

std::string normalised(std::string path) {
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

}  // namespace

void FileStore::put(std::string path, std::string bytes, std::string content_type) {
  auto file =
      std::make_shared<const StoredFile>(StoredFile{std::move(bytes), std::move(content_type)});
  // The file is built before the lock is taken, so readers wait for the map change only; "a/b" and
  // "/a/b" land on one key.
  std::unique_lock lock(mutex_);
  files_[normalised(std::move(path))] = std::move(file);
}

bool FileStore::remove(std::string_view path) {
  std::unique_lock lock(mutex_);
  auto it = files_.find(normalised(std::string(path)));
  if (it == files_.end()) return false;
  files_.erase(it);
  return true;
}

std::shared_ptr<const StoredFile> FileStore::get(std::string_view path) const {
  std::shared_lock lock(mutex_);
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : it->second;
}

}  // namespace pellomire::community
