/*
 * Converts between UTF-8 names and native wide paths, and lower-cases a path one wchar_t at a time
 * under the C locale in force, which leaves its length unchanged.
 */
#include "platform/file_name.h"

#include <cwctype>

#include "platform/utf.h"

namespace vantor::platform {

std::filesystem::path PathFromUtf8(std::string_view name) {
    return std::filesystem::path(Utf8ToWide(name));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
    return WideToUtf8(path.wstring());
}

std::filesystem::path::string_type FoldFileNameCase(const std::filesystem::path& path) {
    std::wstring name = path.native();
    for (auto& c : name) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return name;
}

}  // namespace vantor::platform
