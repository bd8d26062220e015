#pragma once
// The scratch folder of one test object. A death test's child runs the test
// again in a new process and ends with _exit, so its own destructors never
// remove what it made: it finds the enclosing test's folder in
// KESTO_TEST_SCRATCH and makes its folders inside it, where the parent's
// clean-up takes them too.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

class ScratchFolder {
public:
    // A fresh folder named prefix-XXXXXX under the enclosing test's folder,
    // or under `base` when there is none.
    explicit ScratchFolder(const std::string& prefix, const std::string& base = "/tmp") {
        const char* enclosing = std::getenv("KESTO_TEST_SCRATCH");
        if (enclosing != nullptr) m_previous = enclosing;
        // Objects of one test may end in any order: a folder already gone
        // encloses nothing.
        std::error_code ec;
        const bool inside = enclosing != nullptr && base == "/tmp" && std::filesystem::is_directory(enclosing, ec);
        std::string pattern = (inside ? std::string(enclosing) : base) + "/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
        ::setenv("KESTO_TEST_SCRATCH", m_path.c_str(), 1);
    }
    ~ScratchFolder() {
        if (m_previous) {
            ::setenv("KESTO_TEST_SCRATCH", m_previous->c_str(), 1);
        } else {
            ::unsetenv("KESTO_TEST_SCRATCH");
        }
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
    std::optional<std::string> m_previous;
};
