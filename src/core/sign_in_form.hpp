#pragma once
// The sign-in dialog's logic, the same for every toolkit: it checks the fields, runs the request
// on a worker thread while the dialog takes no input, and turns the answer into the status line
// or the result. A dialog keeps only its widgets.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/auth.hpp"

namespace trelvo::auth {

// Logged, and shown, for a failure that neither the service nor the client explains.
inline constexpr const char* SIGN_IN_UNEXPECTED = "Giriş sırasında beklenmeyen bir hata oluştu.";

// The entry that a failure sends the keyboard to, with its text selected, so that a user who
// cannot see the window knows where to type again.
enum class SignInField { none, email, password };

// What the dialog shows after each step of the form.
struct SignInView {
  std::string status;                 // the status line, announced to assistive technology
  bool busy = false;                  // the fields and "Giriş Yap" take no input
  std::optional<LoginResult> result;  // signed in: the dialog closes with it
  SignInField focus = SignInField::none;
};

class SignInForm {
 public:
  // The toolkit's hand-off: runs the work later on the dialog's thread. Called on the worker.
  using Post = std::function<void(std::function<void()>)>;
  // Puts a view on the widgets; called on the dialog's thread only.
  using Show = std::function<void(const SignInView&)>;

  SignInForm(std::string base_url, Post post, Show show);
  // The outcome of a request that is still running is dropped.
  ~SignInForm();
  SignInForm(const SignInForm&) = delete;
  SignInForm& operator=(const SignInForm&) = delete;

  // The sign-in action with the entries' texts as typed: shows the message of an empty field, or
  // the busy view at once and the request's outcome once it ends. Nothing while a request runs.
  void do_login(std::string_view email, std::string_view password);
  // The cancel action: the outcome of a request still running is dropped.
  void do_cancel();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace trelvo::auth
