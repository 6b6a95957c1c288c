#include "platform/file_name.h"

namespace vantor::platform {

// Linux takes a file name's bytes as they are, and tells "A" from "a".

std::filesystem::path PathFromUtf8(std::string_view name) {
    return std::filesystem::path(std::string(name));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
    return path.string();
}

std::filesystem::path::string_type FoldFileNameCase(const std::filesystem::path& path) {
    return path.native();
}

}  // namespace vantor::platform
