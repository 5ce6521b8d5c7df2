#include "ui/gtk/dispatch.hpp"

#include <exception>
#include <string>

namespace trelvo::ui::gtk {
namespace {

struct Work {
  std::function<void()> run;
  const log::Logger& log;
  std::string failure;
};

}  // namespace

void post_to_ui(std::function<void()> work, const log::Logger& log, std::string_view failure,
                int priority) {
  // An idle source, never g_main_context_invoke: before the loop runs, invoke would acquire the
  // free context and run the work right here, off the main thread.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(
      source,
      [](gpointer data) noexcept -> gboolean {
        auto* work = static_cast<Work*>(data);
        try {
          work->run();
        } catch (...) {
          work->log.error(work->failure, std::current_exception());
        }
        return G_SOURCE_REMOVE;
      },
      new Work{std::move(work), log, std::string(failure)},
      [](gpointer data) noexcept { delete static_cast<Work*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace trelvo::ui::gtk
