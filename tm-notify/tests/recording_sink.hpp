// A toast sink that keeps what it is asked to show.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tm_notify/display.hpp"

namespace tm_notify_test {

// Keeps every toast (summary and body).
class RecordingSink : public tm_notify::ToastSink {
 public:
  struct Toast {
    std::string summary, body;
  };
  std::expected<void, std::string> show(std::string_view, std::string_view summary, std::string_view body,
                                        int) override {
    std::lock_guard lock(mu_);
    toasts_.push_back({std::string(summary), std::string(body)});
    return {};
  }
  std::vector<Toast> toasts() const {
    std::lock_guard lock(mu_);
    return toasts_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Toast> toasts_;
};

}  // namespace tm_notify_test
