#pragma once
// A sorted map of settings read from and written in the key-value text format:
//   key = value        (one record per line; the value runs to the line's end)
//   # comment          ('#' only where a record begins, at the start of a line)
// Key and value are trimmed of white space; a value enclosed in double quotes
// loses them, which is how a value keeps leading or trailing blanks.

#include <iosfwd>
#include <map>
#include <string>

#include "agentlib/core/Storage.h"

class StorageStream : public Storage {
public:
    using Values = std::map<std::string, std::string, std::less<>>;

    std::string getString(const std::string& key) override;
    // Unchanged values are not stored again, so nothing is saved for them.
    void set(const std::string& key, const std::string& value) override;
    void forEachKey(const std::function<void(const std::string&)>& fn) override;
    bool tryGetString(const std::string& key, std::string& out) override;

    // Writes the map to its backing store; this one has none.
    virtual void save() {}

    // Adds the records of the text to the map; a later record of a key
    // replaces an earlier one. A stream already failed leaves the map as is.
    void read(std::istream& in);
    // One "key = value" line per entry in ascending key order.
    void write(std::ostream& out) const;

    const Values& values() const { return m_values; }

    // The white space the format trims around keys and values.
    static bool isBlank(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }

protected:
    Values m_values;
};
