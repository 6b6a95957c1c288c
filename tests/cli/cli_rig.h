#pragma once
// Runs vantor-cli's core in-process against simulated loaders, with captured output, a Ctrl-C
// flag and a scratch folder for images and logs.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <system_error>
#include <vector>

#include "cli/frame/cli.h"
#include "sim/sim_host.h"

namespace vantor::testing {

// A flat JSON object parsed strictly enough to catch a badly escaped line: values are kept as
// their decoded text (strings) or their literal (numbers, true, false, null).
std::optional<std::map<std::string, std::string>> ParseFlatJson(const std::string& line);

// Captures what the program writes to stdout; with a limit, fails every write past it, as a
// closed pipe or a full disk does.
// Safe to read while a command runs on another thread (a test waiting for a line of watch).
class CaptureBuf : public std::streambuf {
public:
    std::string Text() const {
        std::lock_guard lock(mutex);
        return text;
    }

    mutable std::mutex mutex;  // guards text
    std::string text;
    std::optional<std::size_t> limit;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
};

class CliRig {
public:
    CliRig();
    ~CliRig();

    // Runs one command line; output lands in out() and err().
    int Run(std::vector<std::string> args);

    std::string out() const { return outBuffer_.Text(); }
    std::string err() const { return err_.str(); }
    // Every stdout line parsed as JSON (a line that is not JSON fails the test).
    std::vector<std::map<std::string, std::string>> JsonLines() const;
    std::map<std::string, std::string> Result() const;

    // A file in the scratch folder holding bytes; returns its path.
    std::string WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
    std::string Scratch(const std::string& name) const { return (dir_ / name).string(); }
    std::filesystem::path dir() const { return dir_; }
    // From now on stdout takes only bytes more bytes, then fails for why (as the platform tells
    // it).
    void FailOutputAfter(std::size_t bytes, std::error_code why);

    std::shared_ptr<sim::SimHost> host = std::make_shared<sim::SimHost>();
    std::atomic<bool> interrupted{false};
    cli::CliContext context;

private:
    CaptureBuf outBuffer_;
    std::ostream out_{&outBuffer_};
    std::ostringstream err_;
    std::filesystem::path dir_;
};

// Opens of the listed paths fail for lack of permission: the probe too (as on Linux, where even
// reading a hidraw node's identifiers needs access to it) or only the write and read opens (as
// on Windows, where a probe asks for no access). With identifiable, the interface set names the
// refused interfaces' identifiers without opening them (as sysfs does).
class DenyingHost : public HidHost {
public:
    DenyingHost(std::shared_ptr<HidHost> inner, std::set<HidPath> denied, bool probeToo,
                std::optional<HidAttributes> identifiable = std::nullopt)
        : inner_(std::move(inner)),
          denied_(std::move(denied)),
          probeToo_(probeToo),
          ids_(identifiable) {}
    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override {
        auto set = inner_->PresentInterfaces();
        return set ? std::make_unique<Set>(std::move(set), *this) : nullptr;
    }
    HidOpenResult Open(const HidPath& path, HidAccess access) override {
        if (denied_.count(path) && (probeToo_ || access != HidAccess::Probe)) {
            return {nullptr, {true, "Permission denied"}};
        }
        return inner_->Open(path, access);
    }

private:
    class Set : public HidInterfaceSet {
    public:
        Set(std::unique_ptr<HidInterfaceSet> inner, DenyingHost& host)
            : inner_(std::move(inner)), host_(host) {}
        std::optional<HidPath> Path(unsigned index, bool& end) override {
            return inner_->Path(index, end);
        }
        std::optional<HidAttributes> IdsWithoutOpening(unsigned index) override {
            bool end = false;
            const auto path = inner_->Path(index, end);
            return path && host_.denied_.count(*path) ? host_.ids_ : std::nullopt;
        }

    private:
        std::unique_ptr<HidInterfaceSet> inner_;
        DenyingHost& host_;
    };

    std::shared_ptr<HidHost> inner_;
    std::set<HidPath> denied_;
    bool probeToo_;
    std::optional<HidAttributes> ids_;
};

// Passes everything to an inner host, calling the hooks first: onOpen before each open, onSend
// before each output report (a hook may press Ctrl-C, or throw as a failing allocation does).
class HookedHost : public HidHost {
public:
    explicit HookedHost(std::shared_ptr<HidHost> inner) : inner_(std::move(inner)) {}
    std::unique_ptr<HidInterfaceSet> PresentInterfaces() override {
        return inner_->PresentInterfaces();
    }
    HidOpenResult Open(const HidPath& path, HidAccess access) override {
        if (onOpen) {
            onOpen(access);
        }
        HidOpenResult opened = inner_->Open(path, access);
        if (opened.handle) {
            opened.handle = std::make_shared<Handle>(std::move(opened.handle), *this);
        }
        return opened;
    }

    std::function<void(HidAccess)> onOpen;
    std::function<void(std::span<const std::uint8_t>)> onSend;

private:
    class Handle : public HidHandle {
    public:
        Handle(std::shared_ptr<HidHandle> inner, HookedHost& host)
            : inner_(std::move(inner)), host_(host) {}
        std::optional<HidAttributes> Attributes() override { return inner_->Attributes(); }
        bool SetOutputReport(std::span<const std::uint8_t> report) override {
            if (host_.onSend) {
                host_.onSend(report);
            }
            return inner_->SetOutputReport(report);
        }
        bool GetInputReport(std::span<std::uint8_t> report) override {
            return inner_->GetInputReport(report);
        }

    private:
        std::shared_ptr<HidHandle> inner_;
        HookedHost& host_;
    };

    std::shared_ptr<HidHost> inner_;
};

}  // namespace vantor::testing
