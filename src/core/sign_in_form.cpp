#include "core/sign_in_form.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "core/api_client.hpp"
#include "core/log.hpp"
#include "core/platform.hpp"
#include "core/utf8.hpp"

namespace trelvo::auth {
namespace {

constexpr trelvo::log::Logger _log{"trelvo_desktop.auth"};

constexpr const char* FIELDS_REQUIRED = "E-posta ve şifre gerekli.";
constexpr const char* SIGNING_IN = "Giriş yapılıyor...";
constexpr const char* BAD_CREDENTIALS = "E-posta veya şifre hatalı.";
constexpr const char* NO_TOKEN = "Sunucunun giriş yanıtında geçerli bir token yok.";
constexpr const char* BAD_USER = "Sunucunun giriş yanıtındaki kullanıcı bilgisi geçersiz.";

// Overwrites the bytes before they are released, so the password does not linger in freed memory.
void wipe(std::string& text) {
  volatile char* bytes = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) bytes[i] = 0;
  text.clear();
}

// One heap copy, shared with the worker, which overwrites the password once the request is
// done; moving strings around would leave stray copies behind.
struct Credentials {
  std::string email;
  std::string password;
  ~Credentials() { wipe(password); }
};

// Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The text without its leading and trailing white space; invalid bytes count as text.
std::string strip_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t offset = 0; offset < text.size();) {
    auto sequence = utf8::sequence_at(text, offset);
    auto code_points = utf8::decode(text.substr(offset, sequence.length));
    if (!sequence.valid || !is_white_space(code_points.front())) {
      if (begin == text.size()) begin = offset;
      end = offset + sequence.length;
    }
    offset += sequence.length;
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

// A view with a status text and no result (designated initializers warn under -Wextra).
SignInView status_view(std::string status, bool busy = false) {
  SignInView view;
  view.status = std::move(status);
  view.busy = busy;
  return view;
}

SignInView read_login_response(const nlohmann::json& response) {
  if (!response.is_object()) return status_view(NO_TOKEN);
  auto token = response.find("token");
  if (token == response.end() || !token->is_string() ||
      token->get_ref<const std::string&>().empty())
    return status_view(NO_TOKEN);
  auto user = response.find("user");
  if (user != response.end() && !user->is_object()) return status_view(BAD_USER);
  SignInView signed_in;
  signed_in.result = LoginResult{token->get<std::string>(),
                                 user == response.end() ? nlohmann::json::object() : *user};
  return signed_in;
}

// Called on the sign-in worker thread.
SignInView sign_in(const std::string& base_url, const Credentials& credentials) {
  try {
    api::TrelvoApiClient client(base_url);
    return read_login_response(
        client.login(credentials.email, credentials.password, device_name()));
  } catch (const api::AuthError&) {
    return status_view(BAD_CREDENTIALS);
  } catch (const api::ApiError& failure) {
    // The dialog shows the Turkish message; the log keeps what lies below it.
    _log.warning(std::string("Giriş yapılamadı: ") + failure.what(), std::current_exception());
    return status_view(failure.what());
  } catch (const std::exception&) {
    _log.error(SIGN_IN_UNEXPECTED);
    return status_view(SIGN_IN_UNEXPECTED);
  }
}

}  // namespace

// Lives as long as the form, or until a cancel replaces it: a worker holds it weakly, so an
// outcome that comes back later finds it gone and is dropped.
struct SignInForm::State {
  std::string base_url;
  Post post;
  Show show;
  bool busy = false;
};

SignInForm::SignInForm(std::string base_url, Post post, Show show)
    : state_(std::make_shared<State>(
          State{std::move(base_url), std::move(post), std::move(show)})) {}

SignInForm::~SignInForm() = default;

void SignInForm::do_login(std::string_view email, std::string_view password) {
  // Input is not taken while a request runs; the Return key would otherwise start another.
  if (state_->busy) return;
  auto credentials = std::make_shared<Credentials>();
  credentials->email = strip_white_space(email);
  credentials->password = password;
  if (credentials->email.empty() || credentials->password.empty()) {
    SignInView missing = status_view(FIELDS_REQUIRED);
    missing.focus = credentials->email.empty() ? SignInField::email : SignInField::password;
    state_->show(missing);
    return;
  }
  state_->busy = true;
  state_->show(status_view(SIGNING_IN, true));

  std::weak_ptr<State> alive = state_;
  try {
    platform::start_detached([alive, post = state_->post, base_url = state_->base_url,
                              credentials] {
      SignInView outcome = sign_in(base_url, *credentials);
      if (!outcome.result) outcome.focus = SignInField::password;
      try {
        post([alive, outcome = std::move(outcome)] {
          auto state = alive.lock();
          if (!state) return;
          state->busy = false;
          state->show(outcome);
        });
      } catch (const std::exception&) {
        _log.error(SIGN_IN_UNEXPECTED);
      }
    });
  } catch (const std::system_error&) {
    _log.error(SIGN_IN_UNEXPECTED);
    state_->busy = false;
    state_->show(status_view(SIGN_IN_UNEXPECTED));
  }
}

void SignInForm::do_cancel() {
  state_ = std::make_shared<State>(State{state_->base_url, state_->post, state_->show});
}

}  // namespace trelvo::auth
