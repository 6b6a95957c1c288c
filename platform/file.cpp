/*
 * Holds the parts of File that need no system call of their own, and the error category that gives
 * FileRefusal its text. A move leaves kNone in the source, so the handle passes to one owner.
 */
#include "platform/file.h"

#include <utility>

namespace vantor::platform {
namespace {

class RefusalCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "file"; }
    std::string message(int value) const override {
        switch (static_cast<FileRefusal>(value)) {
            case FileRefusal::NotRegular:
                return "not a regular file";
            case FileRefusal::BadName:
                return "the name is not valid text";
        }
        return "refused";
    }
};

}  // namespace

std::error_code make_error_code(FileRefusal refusal) {
    // Error codes compare categories by address, so all of them must share this one object.
    static const RefusalCategory category;
    return std::error_code(static_cast<int>(refusal), category);
}

// Moving and closing are the same everywhere; only Close itself is the platform's.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)),
      owned_(other.owned_),
      text_(other.text_),
      console_(other.console_),
      pending_(std::move(other.pending_)),
      error_(other.error_) {}

File& File::operator=(File&& other) noexcept {
    // Without this test, a self-move would close the very handle it should keep.
    if (this != &other) {
        std::error_code ignored;
        Close(ignored);
        handle_ = std::exchange(other.handle_, kNone);
        owned_ = other.owned_;
        text_ = other.text_;
        console_ = other.console_;
        pending_ = std::move(other.pending_);
        error_ = other.error_;
    }
    return *this;
}

File::~File() {
    // A destructor can't report a failed close; a caller who needs to know calls Close first.
    std::error_code ignored;
    Close(ignored);
}

}  // namespace vantor::platform
