// The test program gets a runtime folder of its own (XDG_RUNTIME_DIR, inherited by the
// programs it starts), so the emulated scanners it opens are claimed against each other
// only: ctest runs tests side by side, and other runs of the suite may run beside them.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quorvel::test_support {

class OwnRuntimeFolder : public ::testing::Environment {
public:
    void SetUp() override {
        std::string name = (std::filesystem::temp_directory_path() / "quorvel-run-XXXXXX").string();
        ASSERT_NE(::mkdtemp(name.data()), nullptr) << "no runtime folder for the tests";
        folder_ = name;
        ::setenv("XDG_RUNTIME_DIR", name.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }

private:
    std::filesystem::path folder_;
};

inline ::testing::Environment* const own_runtime_folder = ::testing::AddGlobalTestEnvironment(new OwnRuntimeFolder);

}  // namespace quorvel::test_support
