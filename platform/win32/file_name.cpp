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

std::wstring FoldFileNameCase(std::wstring name) {
    for (auto& c : name) {
        c = static_cast<wchar_t>(std::towlower(c));
    }
    return name;
}

}  // namespace vantor::platform
