#pragma once
// The session-bus side of a desktop for tests of the real program: a StatusNotifierWatcher
// that records which items register, and a driver for an item's dbusmenu.

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trelvo::test {

// Owns org.kde.StatusNotifierWatcher on the session bus, on a thread and a connection of its
// own, from construction on; it can be stopped (the name goes) and started again (knowing no
// item), as a panel that quits and comes back.
class StatusNotifierWatcher {
 public:
  StatusNotifierWatcher();
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  void start();
  void stop();
  bool owns_name() const;
  // Bus names (or sender names for path-only registrations) in order of registration.
  std::vector<std::string> items() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

struct MenuItem {
  int id = 0;
  std::string label;
  std::string type;  // "separator" or empty
  bool enabled = true;
  std::optional<int> toggle_state;
};

// Talks to one StatusNotifierItem and its dbusmenu from the test thread.
class TrayItemDriver {
 public:
  explicit TrayItemDriver(std::string bus_name);
  ~TrayItemDriver();

  GVariant* property(const std::string& name);  // caller unrefs; nullptr on failure
  std::string string_property(const std::string& name);
  std::vector<MenuItem> menu();  // top-level items in order
  // Sends "clicked" for the item with this label; false when there is none.
  bool click(const std::string& label);
  void activate();

 private:
  std::string bus_name_;
  GDBusConnection* connection_ = nullptr;
};

}  // namespace trelvo::test
