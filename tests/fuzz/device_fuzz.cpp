// The loader's answers: input reports of any content, short or failing as the input says, through
// the version query and the signature polls, and the version text shown the way the command line
// shows it (its JSON output has a target of its own, json_fuzz.cpp).
//
// Input: a stream the handle reads as the exchanges go. Each output report takes one byte (odd:
// the send fails); each input report one byte (0 mod 4: the fetch fails; 1: short, with one more
// byte for its length; else whole) and then its bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "device/loader_device.h"
#include "device/text.h"
#include "platform/utf.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace vantor;

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}
    std::uint8_t Byte() {
        if (rest_.empty()) {
            return 0;
        }
        const std::uint8_t b = rest_.front();
        rest_ = rest_.subspan(1);
        return b;
    }
    std::span<const std::uint8_t> Take(std::size_t count) {
        const auto taken = rest_.first(std::min(count, rest_.size()));
        rest_ = rest_.subspan(taken.size());
        return taken;
    }

private:
    std::span<const std::uint8_t> rest_;
};

class FuzzedHandle : public HidHandle {
public:
    explicit FuzzedHandle(Input& input) : input_(input) {}
    std::optional<HidAttributes> Attributes() override { return HidAttributes{0x0547, 0x6686, 1}; }
    bool SetOutputReport(std::span<const std::uint8_t> report) override {
        FUZZ_CHECK(report.size() == kReportSize);
        return (input_.Byte() & 1) == 0;
    }
    bool GetInputReport(std::span<std::uint8_t> report) override {
        FUZZ_CHECK(report.size() == kReportSize);
        const std::uint8_t how = input_.Byte();
        if (how % 4 == 0) {
            return false;
        }
        const std::size_t length = how % 4 == 1 ? input_.Byte() % (kReportSize + 1) : kReportSize;
        const auto bytes = input_.Take(length);
        std::copy(bytes.begin(), bytes.end(), report.begin());
        return true;
    }

private:
    Input& input_;
};

class NoHost : public HidHost {
public:
    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override { return nullptr; }
    HidOpenResult Open(const HidPath&, HidAccess) override { return {}; }
};

// Text for a terminal or a line-by-line file: valid UTF-8, with nothing left that a terminal
// would obey or a reader could not see.
void CheckShowable(std::string_view text) {
    std::u32string cps;
    FUZZ_CHECK(DecodeUtf8(text, cps));
    for (const char32_t c : cps) {
        FUZZ_CHECK(!Unprintable(c));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input input(data, size);
    NoHost host;
    LoaderDevice device(host);
    const auto handle = std::make_shared<FuzzedHandle>(input);
    device.ReplaceHandles("fuzz", handle, handle);

    // As the command line asks and shows it.
    if (const auto version = ReadFirmwareVersion(device)) {
        FUZZ_CHECK(version->find(L'\0') == std::wstring::npos);
        const std::string text = WideToUtf8(*version);
        CheckShowable(Printable(text));
    }
    // The job's polls after the burn, the last through its own binding.
    for (int poll = 0; poll < 2; ++poll) {
        (void)FetchSignature(device);
    }
    LoaderBinding binding = device.Binding();
    (void)FetchSignature(device, binding);

    // What is left, as a device's or a file's raw bytes.
    const auto rest = input.Take(size);
    CheckShowable(
        Printable(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size())));
    return 0;
}
