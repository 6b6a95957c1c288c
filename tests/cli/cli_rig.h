#pragma once
// Runs vantor-cli's core in-process against simulated loaders, with captured output, a Ctrl-C
// flag and a scratch folder for images and logs.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "sim/sim_host.h"

namespace vantor::testing {

// A flat JSON object parsed strictly enough to catch a badly escaped line: values are kept as
// their decoded text (strings) or their literal (numbers, true, false, null).
std::optional<std::map<std::string, std::string>> ParseFlatJson(const std::string& line);

class CliRig {
public:
    CliRig();
    ~CliRig();

    // Runs one command line; output lands in out() and err().
    int Run(std::vector<std::string> args);

    std::string out() const { return out_.str(); }
    std::string err() const { return err_.str(); }
    // Every stdout line parsed as JSON (a line that is not JSON fails the test).
    std::vector<std::map<std::string, std::string>> JsonLines() const;
    std::map<std::string, std::string> Result() const;

    // A file in the scratch folder holding bytes; returns its path.
    std::string WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const;
    std::string Scratch(const std::string& name) const { return (dir_ / name).string(); }

    std::shared_ptr<sim::SimHost> host = std::make_shared<sim::SimHost>();
    std::atomic<bool> interrupted{false};
    cli::CliContext context;

private:
    std::ostringstream out_;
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
    std::unique_ptr<HidInterfaceSet> presentInterfaces() override {
        auto set = inner_->presentInterfaces();
        return set ? std::make_unique<Set>(std::move(set), *this) : nullptr;
    }
    std::shared_ptr<HidHandle> open(const HidPath& path, HidAccess access) override {
        lastDenied_ = denied_.count(path) && (probeToo_ || access != HidAccess::Probe);
        return lastDenied_ ? nullptr : inner_->open(path, access);
    }
    HidOpenError lastOpenError() const override {
        return lastDenied_ ? HidOpenError{true, "Permission denied"} : HidOpenError{};
    }

private:
    class Set : public HidInterfaceSet {
    public:
        Set(std::unique_ptr<HidInterfaceSet> inner, DenyingHost& host)
            : inner_(std::move(inner)), host_(host) {}
        std::optional<HidPath> path(unsigned index, bool& end) override {
            return inner_->path(index, end);
        }
        std::optional<HidAttributes> idsWithoutOpening(unsigned index) override {
            bool end = false;
            const auto path = inner_->path(index, end);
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
    bool lastDenied_ = false;
};

}  // namespace vantor::testing
