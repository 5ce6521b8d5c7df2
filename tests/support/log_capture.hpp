#pragma once
// Collects the records logged while it lives, for tests to assert on.

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace trelvo::log {

class ScopedCapture final : public RecordSink {
 public:
  ScopedCapture() { attach_sink(*this); }
  ~ScopedCapture() { detach_sink(*this); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  void add(Record record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

  // Records whose message contains the text (and, when given, at that level).
  std::size_t count(std::string_view text) const {
    return count_where([&](const Record& r) { return r.message.find(text) != std::string::npos; });
  }
  std::size_t count(Level level, std::string_view text) const {
    return count_where([&](const Record& r) {
      return r.level == level && r.message.find(text) != std::string::npos;
    });
  }

 private:
  template <typename Predicate>
  std::size_t count_where(Predicate matches) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(), matches));
  }

  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace trelvo::log
