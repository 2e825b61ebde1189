// The resources a window's page holds by number: values the shell keeps for the page between
// calls (a found update, a downloaded package) and that the page names by a u32 `rid`. Each
// window has its own table; a number is valid only in the table that gave it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>

namespace pellomire::app {

using ResourceId = std::uint32_t;

class ResourceTable {
 public:
  ResourceTable() = default;
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;

  // Keeps the value and gives its number. Numbers start at 1 and are never given twice.
  template <class T>
  ResourceId add(std::shared_ptr<T> value) {
    return add_erased(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
  }

  // The value under the number, or empty when there is none or it holds another type.
  template <class T>
  std::shared_ptr<T> get(ResourceId rid) const {
    return std::static_pointer_cast<T>(get_erased(rid, std::type_index(typeid(T))));
  }

  // Drops the value; false when the number holds nothing. A caller that took the value with
  // get keeps its reference.
  bool close(ResourceId rid);

  std::size_t size() const;

 private:
  struct Entry {
    std::type_index type;
    std::shared_ptr<void> value;
  };
  ResourceId add_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<void> get_erased(ResourceId rid, std::type_index type) const;

  mutable std::mutex m_;
  ResourceId next_ = 1;
  std::map<ResourceId, Entry> entries_;
};

}  // namespace pellomire::app
