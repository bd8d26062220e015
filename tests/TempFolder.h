#pragma once
// The one temporary folder of tests: made fresh with an unpredictable name
// and owner-only access, and removed with everything in it when the object
// ends.
//
// A death test's child runs the test again in a new process and ends with
// _exit, so its own destructors never remove what it made. Each folder
// names itself in KESTO_TEST_SCRATCH while it lives; a death test's child
// makes its folders inside the one its parent named, where the parent's
// clean-up takes them too.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "FileText.h"

class TempFolder {
public:
    // A folder named <prefix>-XXXXXX under `base` (the system's temporary
    // folder when empty).
    explicit TempFolder(const std::string& prefix = "kesto-test", const std::string& base = "") {
        const char* enclosing = std::getenv("KESTO_TEST_SCRATCH");
        if (enclosing != nullptr) m_previous = enclosing;
        // Objects of one test may end in any order: a folder already gone
        // encloses nothing.
        std::error_code ec;
        const bool inside = enclosing != nullptr && base.empty() && inDeathTestChild() &&
                            std::filesystem::is_directory(enclosing, ec);
        const std::filesystem::path parent =
            inside ? std::filesystem::path(enclosing)
                   : (base.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(base));
        std::string pattern = (parent / (prefix + "-XXXXXX")).string();
        // Throws when no folder can be made: the test fails rather than
        // sharing a folder with anyone else.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder like " + pattern);
        m_path = pattern;
        ::setenv("KESTO_TEST_SCRATCH", m_path.c_str(), 1);
    }
    ~TempFolder() {
        if (m_previous) {
            ::setenv("KESTO_TEST_SCRATCH", m_previous->c_str(), 1);
        } else {
            ::unsetenv("KESTO_TEST_SCRATCH");
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // A path inside the folder.
    std::string file(const std::string& name) const { return (m_path / name).string(); }

    static void write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    static std::string read(const std::string& path) { return readFileText(path); }

private:
    // A child that runs the test again (the "threadsafe" style) is told so
    // by a flag from its first line on; a forked one only by the function.
    static bool inDeathTestChild() {
        return ::testing::internal::InDeathTestChild() || !GTEST_FLAG_GET(internal_run_death_test).empty();
    }

    std::filesystem::path m_path;
    std::optional<std::string> m_previous;
};
