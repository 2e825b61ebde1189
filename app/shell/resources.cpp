#include "app/shell/resources.hpp"

#include <stdexcept>

namespace pellomire::app {

ResourceId ResourceTable::add_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(m_);
  // Four billion resources in one run cannot happen; a wrapped number would alias an old one.
  if (next_ == 0) throw std::length_error("resource numbers exhausted");
  ResourceId rid = next_++;
  entries_.emplace(rid, Entry{type, std::move(value)});
  return rid;
}

std::shared_ptr<void> ResourceTable::get_erased(ResourceId rid, std::type_index type) const {
  std::lock_guard lock(m_);
  auto it = entries_.find(rid);
  if (it == entries_.end() || it->second.type != type) return nullptr;
  return it->second.value;
}

bool ResourceTable::close(ResourceId rid) {
  std::shared_ptr<void> dropped;
  std::lock_guard lock(m_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return false;
  // The value's destructor runs after the lock is released (declared before the guard).
  dropped = std::move(it->second.value);
  entries_.erase(it);
  return true;
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

}  // namespace pellomire::app
