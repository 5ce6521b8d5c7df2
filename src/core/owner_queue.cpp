#include "core/owner_queue.hpp"

#include <algorithm>
#include <utility>

#include "core/webview.hpp"

namespace trelvo::webview {

struct OwnerQueue::Call {
  std::function<void()> work;
  bool sent = false;  // nobody waits for it
  bool taken = false;
  bool done = false;
  std::exception_ptr error;
  std::optional<std::string> refused;
};

OwnerQueue::OwnerQueue(std::function<void()> wake, std::chrono::milliseconds bound)
    : owner_(std::this_thread::get_id()), wake_(std::move(wake)), bound_(bound) {}

void OwnerQueue::call(const std::function<void()>& work, const std::string& refused) {
  if (on_owner()) {
    work();
    return;
  }
  auto call = std::make_shared<Call>();
  call->work = work;
  auto posted = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw WindowError(*closed_);
    queue_.push_back(call);
  }
  wake_();
  std::unique_lock lock(mutex_);
  while (!call->taken && !call->refused) {
    if (!running_since_) {
      changed_.wait(lock);
      continue;
    }
    auto deadline = std::max(posted, *running_since_) + bound_;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !call->taken &&
        !call->refused) {
      // Reported as failed, so it must never run behind the caller's back.
      std::erase(queue_, call);
      throw WindowError(refused);
    }
  }
  if (call->refused) throw WindowError(*call->refused);
  changed_.wait(lock, [&] { return call->done; });
  auto error = std::exchange(call->error, nullptr);
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

void OwnerQueue::send(std::function<void()> work) {
  auto call = std::make_shared<Call>();
  call->work = std::move(work);
  call->sent = true;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(call);
  }
  wake_();
}

void OwnerQueue::started() {
  {
    std::lock_guard lock(mutex_);
    running_since_ = std::chrono::steady_clock::now();
  }
  changed_.notify_all();
  wake_();
}

void OwnerQueue::stopped() {
  std::lock_guard lock(mutex_);
  running_since_.reset();
}

void OwnerQueue::run_queued() {
  for (;;) {
    std::shared_ptr<Call> call;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      call = std::move(queue_.front());
      queue_.pop_front();
      call->taken = true;
    }
    changed_.notify_all();
    std::exception_ptr error;
    try {
      call->work();
    } catch (...) {
      error = std::current_exception();
    }
    if (call->sent) {
      if (error && failed) failed(error);
      continue;
    }
    {
      // Handed over whole: the failure then belongs to the caller's thread alone.
      std::lock_guard lock(mutex_);
      call->error = std::move(error);
      call->done = true;
    }
    changed_.notify_all();
  }
}

void OwnerQueue::close(const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = reason;
    for (auto& call : queue_) call->refused = reason;
    queue_.clear();
  }
  changed_.notify_all();
}

bool OwnerQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_.has_value();
}

}  // namespace trelvo::webview
