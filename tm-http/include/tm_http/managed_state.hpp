// Values registered once with the server and looked up by type from any
// request (the server's "managed state").
#pragma once

#include <memory>
#include <typeindex>
#include <unordered_map>

namespace tm_http {

class ManagedState {
 public:
  // Registers `value` under its type. Returns false (and keeps the first) when
  // a value of that type is registered already. Not thread-safe: register
  // before the server runs.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return values_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }
  // The value of type T, or nullptr when none is managed. Thread-safe once
  // the server runs.
  template <class T>
  T* get() const {
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : static_cast<T*>(it->second.get());
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace tm_http
