// config.json as whatever bytes are on disk: the loader never fails, and what it gives back
// survives a save and a load unchanged.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace trelvo::fuzz;
namespace config = trelvo::config;

void check_round_trip(const config::ConfigValues& values) {
  for (std::string_view line_end : {"\n", "\r\n"}) {
    std::string text = config::serialize(values, line_end);
    require(nlohmann::json::accept(text), "the saved text is JSON");
    trelvo::log::ScopedCapture capture;
    require(config::parse(text) == values, "parse(serialize(v)) == v");
    require(capture.records().empty(), "a saved file loads without a warning");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = as_text(data, size);
  config::ConfigValues values;
  {
    trelvo::log::ScopedCapture capture;
    values = config::parse(bytes);
    auto records = capture.records();
    require(records.size() <= 1, "one warning at most");
    if (records.empty()) {
      require(nlohmann::json::accept(bytes.begin(), bytes.end()), "no warning only for JSON");
    } else {
      require(values == config::ConfigValues{}, "a faulty file gives the defaults");
      require(records[0].level == trelvo::log::Level::warning, "a faulty file is a warning");
      require(is_utf8(records[0].message), "the warning is valid UTF-8");
    }
  }
  for (const std::string* text : {&values.base_url, &values.device_name, &values.user_email})
    require(is_utf8(*text), "loaded texts are valid UTF-8");
  check_round_trip(values);

  // Texts that no file gave, controls and quotes included, must survive the file too.
  if (is_utf8(bytes)) {
    config::ConfigValues chosen;
    chosen.device_name = std::string(bytes);
    chosen.user_email = "\"" + std::string(bytes) + "\\";
    chosen.last_notification_id = static_cast<std::int64_t>(size) * -7919;
    check_round_trip(chosen);
  }
  return 0;
}
