/*
 * Makes one directory per test process on the first call of tmp_dir() and remembers its path. A
 * global GoogleTest environment makes that call before the first test and, after the last, removes
 * the directory or reports where it is.
 */
#include "test_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

namespace zk_test {
namespace {

std::string &dir_path() {
    static std::string path;
    return path;
}

std::string base_dir() {
    const char *tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : ZK_TEST_TMP_BASE;
}

// The program and, when ctest runs one test, the test: "prog.Suite.name".
std::string dir_name() {
    std::error_code ec;
    std::string name = std::filesystem::read_symlink("/proc/self/exe", ec).filename();
    if (name.empty()) name = "test";
    std::string filter = GTEST_FLAG_GET(filter);
    // A filter without wildcards or a colon names one test, so it joins the name, cut to 120
    // characters.
    if (filter.find_first_of("*?:") == std::string::npos) name += "." + filter.substr(0, 120);
    // Parameterised tests have slashes in their names, which would otherwise point into
    // subdirectories that do not exist.
    for (char &c : name)
        if (c == '/') c = '_';
    return name;
}

struct dir_environment : ::testing::Environment {
    // Done even if no test asks for the path, so that TMPDIR is set for child programs.
    void SetUp() override { tmp_dir(); }
    void TearDown() override {
        std::string &path = dir_path();
        if (path.empty()) return;
        if (::testing::UnitTest::GetInstance()->Passed()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        } else {
            std::fprintf(stderr, "test files kept in %s\n", path.c_str());
        }
        path.clear();
    }
};

// Hosted test code: registered before main runs the tests.
[[maybe_unused]] ::testing::Environment *const registered =
    ::testing::AddGlobalTestEnvironment(new dir_environment);

} // namespace

const std::string &tmp_dir() {
    std::string &path = dir_path();
    if (path.empty()) {
        std::string base = base_dir();
        std::error_code ec;
        std::filesystem::create_directories(base, ec);
        std::string pattern = base + "/" + dir_name() + ".XXXXXX";
        // mkdtemp fills in the X's in place. path is assigned only on success, so a later call
        // tries again after a failure.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a test directory in " + base);
        path = pattern;
        // Must follow base_dir(), which reads the caller's TMPDIR.
        setenv("TMPDIR", path.c_str(), 1);
    }
    return path;
}

std::string tmp_path(const std::string &name) {
    return tmp_dir() + "/" + name;
}

} // namespace zk_test
