#pragma once

// Comparing folder trees after a client mirrored one: every file and folder, with its bytes.

#include "tests/engine/TransferSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>

namespace tarvik::test {

// Every file and folder below root: relative path to content (nothing for a folder).
inline std::map<std::string, std::optional<std::string>> treeOf(const std::string& root) {
    std::map<std::string, std::optional<std::string>> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string relative = std::filesystem::relative(entry.path(), root).string();
        tree[relative] =
            entry.is_directory() ? std::nullopt : std::optional(readFile(entry.path().string()));
    }
    return tree;
}

// The tree below actualRoot holds exactly the folders and files (byte for byte) of the one below
// expectedRoot.
inline ::testing::AssertionResult sameTree(const std::string& actualRoot,
                                           const std::string& expectedRoot) {
    if (!std::filesystem::is_directory(actualRoot)) {
        return ::testing::AssertionFailure() << actualRoot << " is no folder";
    }
    const auto actual = treeOf(actualRoot);
    const auto expected = treeOf(expectedRoot);
    for (const auto& [path, content] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end()) {
            return ::testing::AssertionFailure() << path << " is missing in " << actualRoot;
        }
        if (found->second.has_value() != content.has_value()) {
            return ::testing::AssertionFailure() << path << " is of the wrong kind";
        }
        if (content) {
            if (auto same = sameBytes(*found->second, *content); !same) {
                return same << " in " << path;
            }
        }
    }
    for (const auto& entry : actual) {
        if (!expected.contains(entry.first)) {
            return ::testing::AssertionFailure() << entry.first << " should not be there";
        }
    }
    return ::testing::AssertionSuccess();
}

} // namespace tarvik::test
