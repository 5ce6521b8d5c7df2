// The sign-in form without a toolkit, against the fake service: the test's thread plays the
// dialog's, taking up the work the form posts to it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_service.hpp"
#include "support/sandbox.hpp"
#include "core/sign_in_form.hpp"

namespace trelvo::auth {
namespace {

using namespace std::chrono_literals;
using test::FakeService;

constexpr const char* FIELDS_REQUIRED = "E-posta ve şifre gerekli.";
constexpr const char* SIGNING_IN = "Giriş yapılıyor...";
constexpr const char* BAD_CREDENTIALS = "E-posta veya şifre hatalı.";
constexpr auto WAIT_LIMIT = 30s;

class SignInFormTest : public test::SandboxedTest {
 protected:
  std::unique_ptr<SignInForm> make_form() {
    return std::make_unique<SignInForm>(
        service_.base_url(),
        [this](std::function<void()> work) {
          // Notified under the lock: the worker is detached, and once the test has taken its
          // work the fixture, with this condition variable, may be gone.
          std::lock_guard lock(mutex_);
          posted_.push_back(std::move(work));
          changed_.notify_all();
        },
        [this](const SignInView& view) {
          views_.push_back(view);
          EXPECT_EQ(std::this_thread::get_id(), dialog_thread_) << "shown off the dialog's thread";
        });
  }

  // Runs the next posted work on this thread; false when none comes within the limit.
  bool run_posted() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, WAIT_LIMIT, [this] { return !posted_.empty(); })) return false;
    auto work = std::move(posted_.front());
    posted_.pop_front();
    lock.unlock();
    work();
    return true;
  }

  // The sign-in action and every view it shows until the form takes input again.
  std::vector<SignInView> sign_in(SignInForm& form, const std::string& email,
                                  const std::string& password) {
    views_.clear();
    form.do_login(email, password);
    while (!views_.empty() && views_.back().busy)
      if (!run_posted()) break;
    return views_;
  }

  std::size_t login_requests() const {
    std::size_t count = 0;
    for (const auto& request : service_.requests())
      if (request["path"] == "/api/login") ++count;
    return count;
  }

  FakeService service_;
  std::thread::id dialog_thread_ = std::this_thread::get_id();
  std::vector<SignInView> views_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> posted_;
};

TEST_F(SignInFormTest, FieldsAreCheckedAndOnlyTheEmailIsTrimmedOfUnicodeWhiteSpace) {
  const std::string demo = FakeService::DEMO_EMAIL;
  const std::string password = FakeService::DEMO_PASSWORD;
  struct Case {
    std::string email;
    std::string password;
    std::string status;  // empty: signed in
    SignInField focus;   // where the keyboard goes afterwards
  };
  const Case cases[] = {
      {"", password, FIELDS_REQUIRED, SignInField::email},
      {demo, "", FIELDS_REQUIRED, SignInField::password},
      {"", "", FIELDS_REQUIRED, SignInField::email},
      {"\t\n\v\f\r \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", password,
       FIELDS_REQUIRED, SignInField::email},
      {"\u2003\u1680" + demo + "\u2029\n\u202f", password, "", SignInField::none},
      // A zero-width space is no white space: it is sent, and the service knows no such address.
      {"\u200b" + demo, password, BAD_CREDENTIALS, SignInField::password},
      {demo, " " + password, BAD_CREDENTIALS, SignInField::password},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("e-mail '" + c.email + "', password '" + c.password + "'");
    auto form = make_form();
    auto views = sign_in(*form, c.email, c.password);
    ASSERT_FALSE(views.empty());
    if (c.status == FIELDS_REQUIRED) {
      ASSERT_EQ(views.size(), 1u);
    } else {
      ++requests;
      ASSERT_EQ(views.size(), 2u);
      EXPECT_EQ(views[0].status, SIGNING_IN);
      EXPECT_TRUE(views[0].busy);
    }
    EXPECT_EQ(views.back().status, c.status);
    EXPECT_FALSE(views.back().busy);
    EXPECT_EQ(views.back().result.has_value(), c.status.empty());
    EXPECT_EQ(views.back().focus, c.focus);
    EXPECT_EQ(login_requests(), requests);
  }
}

TEST_F(SignInFormTest, DelayedRequestIsBusyIgnoresAnotherSignInAndEndsOnTheDialogThread) {
  service_.delay("/api/login", 1.0);
  auto form = make_form();
  form->do_login(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
  ASSERT_EQ(views_.size(), 1u);
  EXPECT_EQ(views_[0].status, SIGNING_IN);
  EXPECT_TRUE(views_[0].busy);
  form->do_login(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
  EXPECT_EQ(views_.size(), 1u) << "a second sign-in while the first runs";

  ASSERT_TRUE(run_posted());
  ASSERT_EQ(views_.size(), 2u);
  EXPECT_FALSE(views_[1].busy);
  ASSERT_TRUE(views_[1].result);
  EXPECT_FALSE(views_[1].result->token.empty());
  EXPECT_EQ(views_[1].result->user["email"], FakeService::DEMO_EMAIL);
  EXPECT_EQ(login_requests(), 1u);
}

TEST_F(SignInFormTest, WrongPasswordShowsTheMessageAndTheNextSignInSucceeds) {
  auto form = make_form();
  auto refused = sign_in(*form, FakeService::DEMO_EMAIL, "yanlış");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[1].status, BAD_CREDENTIALS);
  EXPECT_FALSE(refused[1].busy);
  EXPECT_FALSE(refused[1].result);

  auto accepted = sign_in(*form, FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_TRUE(accepted[1].result);
  EXPECT_EQ(login_requests(), 2u);
}

TEST_F(SignInFormTest, OutcomeOfARequestStillRunningWhenTheDialogClosesIsDropped) {
  service_.delay("/api/login", 1.0);
  {
    auto form = make_form();
    form->do_login(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
    ASSERT_EQ(views_.size(), 1u);
  }
  ASSERT_TRUE(run_posted()) << "the worker still hands its outcome over";
  EXPECT_EQ(views_.size(), 1u) << "shown after the form was gone";

  // A cancel drops the outcome as well, and the form takes a new sign-in at once.
  auto form = make_form();
  form->do_login(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
  form->do_cancel();
  views_.clear();
  form->do_login(FakeService::DEMO_EMAIL, FakeService::DEMO_PASSWORD);
  ASSERT_EQ(views_.size(), 1u);
  EXPECT_TRUE(views_[0].busy);
  ASSERT_TRUE(run_posted());
  ASSERT_TRUE(run_posted());
  ASSERT_EQ(views_.size(), 2u) << "the cancelled request's outcome is not shown";
  EXPECT_TRUE(views_[1].result);
}

}  // namespace
}  // namespace trelvo::auth
