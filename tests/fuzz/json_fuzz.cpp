// The command line's JSON output over texts a device or a file name may carry: one line, nothing in
// it a terminal would obey or a reader could not see, and it reads back as the text (each byte
// that is not UTF-8 replaced). Its own target: the JSON library takes long to build, too long for
// the short fuzz stage of scripts/test.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/frame/json.h"
#include "device/text.h"
#include "platform/utf.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

void CheckShowable(std::string_view line) {
    std::u32string cps;
    FUZZ_CHECK(vantor::DecodeUtf8(line, cps));
    for (const char32_t c : cps) {
        FUZZ_CHECK(!vantor::Unprintable(c));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::u32string cps;
    const bool utf8 = vantor::DecodeUtf8(text, cps);

    const std::string literal = vantor::cli::JsonString(text);
    CheckShowable(literal);
    const auto back = nlohmann::json::parse(literal, nullptr, false);
    FUZZ_CHECK(back.is_string());
    const std::string value = back.get<std::string>();
    FUZZ_CHECK(utf8 ? value == text : vantor::DecodeUtf8(value, cps));

    // A whole event as the command line writes it, the text as a value and as a key.
    vantor::cli::JsonValue event;
    event["version"] = text;
    event["names"][text] = 1;
    const std::string line = vantor::cli::JsonLine(event);
    CheckShowable(line);
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    FUZZ_CHECK(parsed.is_object() && parsed.contains("version"));
    if (utf8) {
        FUZZ_CHECK(parsed["version"] == text && parsed["names"].contains(text));
    }
    return 0;
}
