#pragma once
// Whether the page of a hidden window is put away to give its memory back, and when. A page is
// left only as a browser leaves a tab it closes, and only when nothing the user did would be
// lost: it loads again by its address when the window is shown.

#include <optional>
#include <string>
#include <string_view>

namespace trelvo::webview {

enum class ReleaseState {
  shown,     // on screen; a page that is hidden but not waiting (no view yet) counts here too
  waiting,   // hidden; the release delay runs, and runs again after each refusal
  asking,    // hidden past the delay: the page is asked whether it may be left
  released,  // its content is gone (or asleep); it loads again by its address (wakes) on show
};

struct Scroll {
  double x = 0;
  double y = 0;
  bool operator==(const Scroll&) const = default;
};

// What the engine knows of its page when something happens; each event reads only its part.
struct PageFacts {
  bool hidden = false;
  // A page of the web that comes back by its address (not built-in content, not the error
  // page), no longer loading.
  bool may_come_back = false;
  bool edited = false;  // typed into or changed since it loaded
  bool posted = false;  // reached by a form POST: loading its address again would not bring it back
  bool focus_holds_text = false;
  // The toolkit puts the page to sleep whole instead of ending it: nothing can be lost, so
  // nothing needs asking, and it wakes where it was.
  bool sleeps = false;
  std::string uri;               // where it is, as it was asked
  std::optional<Scroll> scroll;  // where it was scrolled, unless the page restores its own
};

enum class ReleaseEvent {
  hidden,
  shown,
  timer,           // the release delay has passed
  probed,          // the page's answer to `probe`: focus, address and scroll in the facts
  question,        // the page asks "leave this page?" (its beforeunload)
  page_closed,     // the page agreed to be left
  release_failed,  // the toolkit could not end the page's content
  navigated,       // the program sent the window to another page
  loaded,          // a page has finished loading
  process_ended,   // the page's process ended: questions on their way are gone with it
  closed,          // the window is gone
};

enum class ReleaseAction {
  none,
  start_timer,
  stop_timer,
  keep,            // the page stays; reason() says why, for the log
  probe,           // ask the page for focus, address and scroll; answer with `probed`
  ask_page,        // the page's beforeunload; answer with `question` or `page_closed`
  answer_stay,     // the question was the release's own: answered "stay", never shown
  ask_user,        // the question belongs to a navigation the user asked for
  release,         // end the page's content (or put it to sleep); `release_failed` when that
                   // cannot be done
  reload,          // load page()->uri again
  resume,          // wake the sleeping page; while hidden the release delay then runs again
  restore_scroll,  // scroll to page()->scroll
};

class PageRelease {
 public:
  // The one place that decides: the state that follows `event`, and what the toolkit does.
  ReleaseAction next(ReleaseEvent event, const PageFacts& facts = {});

  ReleaseState state() const { return state_; }
  // Which asking the page's answer to `probe` belongs to; an older answer is not passed on.
  unsigned turn() const { return turn_; }
  // The page put away (while released), or about to be scrolled back (after reload).
  const std::optional<PageFacts>& page() const { return page_; }
  // Why the last `keep` kept the page, for the log.
  std::string_view reason() const { return reason_; }

 private:
  ReleaseAction keep(std::string_view why);

  ReleaseState state_ = ReleaseState::shown;
  unsigned turn_ = 0;
  unsigned questions_expected_ = 0;  // asked by the release, not answered yet
  std::optional<PageFacts> page_;
  bool restore_after_load_ = false;
  bool reported_ = false;
  std::string_view reason_;
};

}  // namespace trelvo::webview
