// A fresh home folder for one test, removed afterwards, and the store
// opened over it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/store.h"

namespace kestrelo::test {

class ScratchHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrelo-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home_ = pattern;
    }
    void TearDown() override
    {
        store_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(home_, ignored);
    }

    // Opens the store over the home, failing the test when it cannot.
    Store& openStore()
    {
        StoreOpening opening = Store::open(home_);
        EXPECT_TRUE(opening.store) << opening.status.message;
        store_ = std::move(opening.store);
        return *store_;
    }

    std::filesystem::path databaseFile() const { return Store::fileFor(home_); }

    std::filesystem::path home_;
    std::unique_ptr<Store> store_;
};

}  // namespace kestrelo::test
