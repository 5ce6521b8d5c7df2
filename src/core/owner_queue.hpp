#pragma once
// How work reaches the one thread that owns a window. That thread made the queue; every other
// thread hands it work and waits. A call either runs on the owner, and its end (or failure) is
// reported to its caller, or it is cancelled and never runs. There is no third outcome: a call
// that the owner has taken up runs to its end, and the caller waits for that end; a call still
// in the queue when its caller gives up is taken out of it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace trelvo::webview {

class OwnerQueue {
 public:
  // `wake`, called on any thread, makes the owner's loop call run_queued() soon; it must not
  // run anything itself.
  OwnerQueue(std::function<void()> wake, std::chrono::milliseconds bound);
  OwnerQueue(const OwnerQueue&) = delete;
  OwnerQueue& operator=(const OwnerQueue&) = delete;

  bool on_owner() const { return std::this_thread::get_id() == owner_; }

  // Runs `work` on the owner. On the owner itself it runs at once. From another thread the
  // call waits to be taken up: as long as the owner's loop has not started, then for at most
  // the bound, and afterwards until `work` has ended. What `work` throws is rethrown here.
  // Throws `refused` (not run) when the bound passes, and the closing reason (not run) once
  // the queue is closed.
  void call(const std::function<void()>& work, const std::string& refused);
  // Any thread: `work` runs on the owner later, unless the queue is closed first. Nobody
  // hears its end: what it throws goes to `failed`, on the owner.
  void send(std::function<void()> work);

  // Owner: the loop runs from here on, and the bound counts; until stopped().
  void started();
  void stopped();
  // Owner: runs every call queued until now, in order.
  void run_queued();
  // Any thread: calls waiting now and later are refused with `reason`; none runs any more.
  void close(const std::string& reason);
  bool closed() const;

  std::function<void(std::exception_ptr)> failed;  // for send(); set before any thread sends

 private:
  struct Call;

  const std::thread::id owner_;
  const std::function<void()> wake_;
  const std::chrono::milliseconds bound_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Call>> queue_;
  std::optional<std::chrono::steady_clock::time_point> running_since_;
  std::optional<std::string> closed_;
};

}  // namespace trelvo::webview
