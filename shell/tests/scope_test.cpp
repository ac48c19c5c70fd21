/*
 * Checks that an FsScope rooted at one folder accepts paths inside it, even ones not yet created,
 * and refuses paths that leave it through "..", through a symbolic link, by a sibling name sharing
 * the prefix, by a relative path, or by the empty string.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "brannox/shell/plugins.hpp"

namespace brannox::shell {
namespace {

namespace fs = std::filesystem;

TEST(FsScope, RefusesPathsOutsideThroughDotDotAndSymbolicLinks) {
    // The process id keeps concurrent runs apart, and the remove_all clears anything an aborted
    // earlier run left behind.
    fs::path base = fs::temp_directory_path() / ("scope-test-" + std::to_string(getpid()));
    fs::remove_all(base);
    fs::create_directories(base / "home" / "docs");
    fs::create_directories(base / "outside");
    std::ofstream(base / "outside" / "secret.txt") << "x";
    std::ofstream(base / "home" / "docs" / "a.st") << "y";
    // home/link points at outside, so home/link/secret.txt is spelled under home but resolves
    // outside it.
    fs::create_symlink(base / "outside", base / "home" / "link");
    FsScope scope({base / "home"});

    EXPECT_TRUE(scope.check((base / "home" / "docs" / "a.st").string()));
    EXPECT_TRUE(scope.check((base / "home" / "docs" / "new" / "b.st").string()));  // to be made
    EXPECT_TRUE(scope.check((base / "home").string()));
    const std::string refused[] = {
        (base / "outside" / "secret.txt").string(),
        (base / "home" / ".." / "outside" / "secret.txt").string(),
        (base / "home" / "docs" / ".." / ".." / "outside").string(),
        (base / "home" / "link" / "secret.txt").string(),
        (base / "home" / "nothing" / ".." / ".." / "outside").string(),
        (base / "home2").string(),
        "docs/a.st",
        "",
    };
    for (const auto& p : refused) EXPECT_FALSE(scope.check(p)) << p;
    fs::remove_all(base);
}

}  // namespace
}  // namespace brannox::shell
