#pragma once
// A report read back as a spreadsheet or a script would read it: Python's csv module, a CSV reader
// that is not ours. Where Python is missing (the Windows trees under Wine) there is no reading.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vantor::testing {

using CsvRecords = std::vector<std::vector<std::string>>;

// Every record of the file, or none when Python can't be run. name must hold no single quote.
inline std::optional<CsvRecords> ReadCsv(const std::string& name) {
#if defined(_WIN32)
    (void)name;
    return std::nullopt;
#else
    // The system's own Python where there is one: a version manager's wrapper takes a second to
    // start.
    const char* const python =
        ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    const std::string command =
        std::string(python) +
        " -c 'import csv, json, sys; "
        "print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\", encoding=\"utf-8\")))))' "
        "'" +
        name + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        text.append(buffer, n);
    }
    if (::pclose(pipe) != 0) {
        ADD_FAILURE() << "python3 could not read " << name << ": " << text;
        return std::nullopt;
    }
    return nlohmann::json::parse(text).get<CsvRecords>();
#endif
}

}  // namespace vantor::testing
