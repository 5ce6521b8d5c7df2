#pragma once
// The POSIX process runner: posix_spawn and a wait bounded by the time limit.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "core/process_runner.hpp"

namespace trelvo::process {

// The first match of a bare command name in the directories of PATH that is an executable
// regular file. A name holding a slash is not looked up.
std::optional<std::filesystem::path> find_program(std::string_view name);

// How the runner waits for its child. The pidfd wait needs Linux 5.3; the waiter thread works
// on every POSIX system and is used when the kernel has no pidfd.
enum class ChildWait { automatic, pidfd, waiter_thread };

std::unique_ptr<ProcessRunner> make_spawn_runner(ChildWait wait = ChildWait::automatic);

}  // namespace trelvo::process
