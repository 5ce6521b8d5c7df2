#pragma once
// One instance per machine: the primary listens on 127.0.0.1:51342; a later start sends it
// "SHOW" or "SHOW:<url>" and exits.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace trelvo::single_instance {

inline constexpr std::uint16_t DEFAULT_PORT = 51342;

using ShowHandler = std::function<void(const std::optional<std::string>& url)>;

bool try_become_primary();
bool send_show_to_primary(const std::optional<std::string>& url, double timeout_seconds = 2.0);
// Replaces the handler and hands it, on this thread, the requests held so far.
void set_show_handler(ShowHandler handler);

// Tests run beside a real instance: the port is injectable.
void set_port_for_tests(std::uint16_t port);
std::uint16_t port();

}  // namespace trelvo::single_instance
