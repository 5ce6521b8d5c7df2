#include "core/page_release.hpp"

namespace trelvo::webview {
namespace {

constexpr std::string_view UNSAVED =
    "Gizli pencerenin sayfasında kaydedilmemiş bilgi var; sayfa bellekte tutuluyor.";
constexpr std::string_view POSTED =
    "Gizli pencerenin sayfası bir form gönderiminin sonucu; yeniden yüklenemeyeceği için "
    "bellekte tutuluyor.";

}  // namespace

ReleaseAction PageRelease::keep(std::string_view why) {
  state_ = ReleaseState::waiting;
  page_.reset();
  // Told once a hiding for each reason: a page kept for hours would fill the log otherwise.
  if (reported_ && reason_ == why) return ReleaseAction::none;
  reported_ = true;
  reason_ = why;
  return ReleaseAction::keep;
}

ReleaseAction PageRelease::next(ReleaseEvent event, const PageFacts& facts) {
  using enum ReleaseState;
  switch (event) {
    case ReleaseEvent::hidden:
      if (state_ != shown) return ReleaseAction::none;
      state_ = waiting;
      reported_ = false;
      return ReleaseAction::start_timer;

    case ReleaseEvent::shown:
      switch (state_) {
        case shown:
          return ReleaseAction::none;
        case waiting:
        case asking:
          // An answer still on its way is taken as expected: a question that arrives after the
          // show is the release's own, answered unseen, not put in front of the user.
          state_ = shown;
          return ReleaseAction::stop_timer;
        case released:
          state_ = shown;
          if (page_ && page_->sleeps) return ReleaseAction::resume;
          restore_after_load_ = page_ && page_->scroll;
          return ReleaseAction::reload;
      }
      return ReleaseAction::none;

    case ReleaseEvent::timer:
      if (state_ == shown || state_ == released) return ReleaseAction::stop_timer;
      // Built-in content or a page still loading: asked again at the next turn.
      if (!facts.may_come_back) return ReleaseAction::none;
      if (facts.sleeps) {
        page_ = facts;
        state_ = released;
        return ReleaseAction::release;
      }
      if (facts.posted) return keep(POSTED);
      if (facts.edited) return keep(UNSAVED);
      state_ = asking;
      ++turn_;
      return ReleaseAction::probe;

    case ReleaseEvent::probed:
      if (state_ != asking) return ReleaseAction::none;
      if (facts.focus_holds_text || facts.edited) return keep(UNSAVED);
      if (facts.posted) return keep(POSTED);
      page_ = facts;
      ++questions_expected_;
      return ReleaseAction::ask_page;

    case ReleaseEvent::question:
      if (questions_expected_ == 0) return ReleaseAction::ask_user;
      --questions_expected_;
      if (state_ == asking) keep(UNSAVED);
      return ReleaseAction::answer_stay;

    case ReleaseEvent::page_closed:
      if (questions_expected_ == 0) return ReleaseAction::none;
      --questions_expected_;
      if (state_ != asking || !page_) return ReleaseAction::none;
      state_ = released;
      return ReleaseAction::release;

    case ReleaseEvent::release_failed:
      if (state_ == released) {
        state_ = waiting;
        page_.reset();
      }
      return ReleaseAction::none;

    case ReleaseEvent::navigated: {
      // A newer page than the one put away; while hidden, it may be put away in its turn.
      bool was_released = state_ == released;
      bool was_asleep = was_released && page_ && page_->sleeps;
      page_.reset();
      restore_after_load_ = false;
      if (state_ == shown) return ReleaseAction::none;
      state_ = waiting;
      if (was_asleep) return ReleaseAction::resume;
      return was_released ? ReleaseAction::start_timer : ReleaseAction::none;
    }

    case ReleaseEvent::loaded:
      if (!restore_after_load_ || state_ != shown) return ReleaseAction::none;
      restore_after_load_ = false;
      return ReleaseAction::restore_scroll;

    case ReleaseEvent::process_ended:
      questions_expected_ = 0;
      if (state_ == asking) {
        state_ = waiting;
        page_.reset();
      }
      return ReleaseAction::none;

    case ReleaseEvent::closed:
      state_ = shown;
      questions_expected_ = 0;
      page_.reset();
      restore_after_load_ = false;
      return ReleaseAction::stop_timer;
  }
  return ReleaseAction::none;
}

}  // namespace trelvo::webview
