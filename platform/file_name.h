#pragma once
// File names as the program holds them (UTF-8) and as the system takes and compares them. One
// backend per platform (linux/file_name.cpp, win32/file_name.cpp).

#include <filesystem>
#include <string>
#include <string_view>

namespace vantor::platform {

// A UTF-8 file name as a path the system opens as given, and a path back as UTF-8. On Windows
// both go through UTF-16: a narrow path would pass through the ANSI code page and lose
// characters.
std::filesystem::path PathFromUtf8(std::string_view name);
std::string Utf8FromPath(const std::filesystem::path& path);

// A path's name in the system's own form (never converted, so any name a file can have is
// taken), folded as the system compares file names: lower case where names ignore case
// (Windows), unchanged where they don't. Two spellings of one file fold alike.
std::filesystem::path::string_type FoldFileNameCase(const std::filesystem::path& path);

}  // namespace vantor::platform
