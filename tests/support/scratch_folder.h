/*
 * Gives the running test an empty directory named after the seed, the suite and the test, so tests
 * in one program do not share files.
 */
#pragma once
// A fixture with a folder of its own for each test's files, removed with them at the end.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vantor::testing {

class ScratchFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* unit = ::testing::UnitTest::GetInstance();
        folder_ = std::filesystem::temp_directory_path() /
                  ("vantor-" + std::to_string(unit->random_seed()) + "-" +
                   unit->current_test_info()->test_suite_name() + "-" +
                   unit->current_test_info()->name());
        // The same test and seed give the same path again, so leftovers of an interrupted run are
        // cleared first.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::string Name(const char* file) const { return (folder_ / file).string(); }
    // A file that cannot be opened reads as an empty string, like an empty file.
    static std::string Read(const std::string& name) {
        std::ifstream in(name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::filesystem::path folder_;
};

}  // namespace vantor::testing
