#include "agentlib/core/StorageStream.h"

#include <istream>
#include <limits>
#include <ostream>

#include "agentlib/core/StorageException.h"

namespace {

std::string trimmed(const std::string& text) {
    std::string::size_type begin = 0;
    std::string::size_type end = text.size();
    while (begin < end && StorageStream::isBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && StorageStream::isBlank(text[end - 1])) {
        --end;
    }
    return text.substr(begin, end - begin);
}

bool isQuoted(const std::string& text) {
    return text.size() >= 2 && text.front() == '"' && text.back() == '"';
}

// Skips white space before a record and tells whether the record begins at
// the start of a line, where alone a '#' starts a comment. Skipping blank lines
// keeps a comment after one from being read into the next key.
bool skipToRecord(std::istream& in) {
    bool lineStart = true;
    for (int c = in.peek();
         c != std::char_traits<char>::eof() && StorageStream::isBlank(static_cast<char>(c));
         c = in.peek()) {
        in.get();
        lineStart = (c == '\n');
    }
    return lineStart;
}

}  // namespace

std::string StorageStream::getString(const std::string& key) {
    auto it = m_values.find(key);
    if (it == m_values.end()) {
        throw StorageException("No value for " + key);
    }
    return it->second;
}

bool StorageStream::tryGetString(const std::string& key, std::string& out) {
    auto it = m_values.find(key);
    if (it == m_values.end()) {
        return false;
    }
    out = it->second;
    return true;
}

void StorageStream::set(const std::string& key, const std::string& value) {
    auto it = m_values.find(key);
    if (it != m_values.end() && it->second == value) {
        return;
    }
    m_values[key] = value;
    noteChange();
    save();
}

void StorageStream::forEachKey(const std::function<void(const std::string&)>& fn) {
    for (const auto& entry : m_values) {
        fn(entry.first);
    }
}

void StorageStream::read(std::istream& in) {
    // Callers may have cleared the map before: noted however this ends.
    struct Noted {
        ~Noted() { Storage::noteChange(); }
    } noted;
    if (!in) {
        return;
    }
    while (in.good()) {
        const bool lineStart = skipToRecord(in);
        if (!in.good()) {
            break;
        }
        if (lineStart && in.peek() == '#') {
            in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            continue;
        }
        std::string key;
        std::getline(in, key, '=');
        if (in.eof()) {
            break;  // trailing text without '=' is not a record
        }
        std::string value;
        std::getline(in, value);
        value = trimmed(value);
        if (isQuoted(value)) {
            value = value.substr(1, value.size() - 2);
        }
        m_values[trimmed(key)] = std::move(value);
    }
}

void StorageStream::write(std::ostream& out) const {
    for (const auto& [key, value] : m_values) {
        // Quotes keep surrounding blanks, and keep a value that is itself
        // enclosed in quotes from losing them when read back.
        if (trimmed(value) != value || isQuoted(value)) {
            out << key << " = \"" << value << "\"\n";
        } else {
            out << key << " = " << value << '\n';
        }
    }
}
