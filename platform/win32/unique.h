#pragma once
// Owners for Windows handles, one traits type per kind of handle. Shared by the device backend and
// the dialog framework; a kind that only one of them uses keeps its traits beside that use.

#include <windows.h>

#include <utility>

namespace vantor {

template <typename Traits>
class Unique {
public:
    using Value = typename Traits::Value;

    Unique() = default;
    explicit Unique(Value value) : value_(value) {}
    Unique(Unique&& other) noexcept : value_(std::exchange(other.value_, Traits::Invalid())) {}
    Unique& operator=(Unique&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.value_, Traits::Invalid()));
        }
        return *this;
    }
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    ~Unique() { reset(); }

    Value get() const { return value_; }
    explicit operator bool() const { return value_ != Traits::Invalid(); }

    // Closes what is held. The caller's GetLastError() survives, so an owner can be let go on the
    // way out of a failure that is still to be reported.
    void reset(Value value = Traits::Invalid()) {
        if (value_ != Traits::Invalid()) {
            const DWORD error = GetLastError();
            Traits::Close(value_);
            SetLastError(error);
        }
        value_ = value;
    }

private:
    Value value_ = Traits::Invalid();
};

struct FileHandleTraits {
    using Value = HANDLE;
    static Value Invalid() { return INVALID_HANDLE_VALUE; }  // what CreateFileW fails with
    static void Close(Value value) { CloseHandle(value); }
};

struct ModuleTraits {
    using Value = HMODULE;
    static Value Invalid() { return nullptr; }
    static void Close(Value value) { FreeLibrary(value); }
};

using UniqueFileHandle = Unique<FileHandleTraits>;
using UniqueModule = Unique<ModuleTraits>;

}  // namespace vantor
