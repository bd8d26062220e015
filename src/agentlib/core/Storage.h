#pragma once
// A place that holds settings: text values under text keys. Keys and values are
// byte strings compared byte by byte.

#include <cstdint>
#include <functional>
#include <string>

class Storage {
public:
    virtual ~Storage() = default;

    // Throws StorageException ("No value for <key>") when the key is not held.
    virtual std::string getString(const std::string& key) = 0;
    // The value parsed with parseInt; the storage's own errors otherwise.
    virtual int32_t getInt(const std::string& key);
    virtual void set(const std::string& key, const std::string& value) = 0;
    // Once per held key; the function gets the key.
    virtual void forEachKey(const std::function<void(const std::string&)>& fn) = 0;
    // Re-reads the backing data; storages without any keep what they hold.
    virtual void load() {}
    // A reload in two steps: this call reads the backing data (files, the
    // registry) without changing the storage, so it needs no lock; the step
    // it returns puts what was read in place, and is run under the lock that
    // guards the storage. The default does the whole load in that step.
    virtual std::function<void()> prepareLoad();

    // The value without an exception when the key is absent: logging and the
    // message tally look up optional keys on every line or message. The default
    // goes through getString; the storages of this library answer without
    // throwing.
    virtual bool tryGetString(const std::string& key, std::string& out);

    // A whole value as a 32-bit integer with automatic base (0x hexadecimal, a
    // leading 0 octal, leading blanks and a sign allowed). Throws
    // StorageException "Not an int value: <v>" when it does not begin with a
    // number or the number does not fit, "Non-numeric text after int <v>" when
    // anything follows the number.
    static int32_t parseInt(const std::string& value);

    // Every storage notes each change of what it holds (after the change), so
    // the configuration's read snapshots know they are out of date, whoever
    // wrote.
    static void noteChange();
    static uint64_t changeCount();
    // Run after every noted change, on the writer's thread and possibly under
    // its locks, so it must only take locks of its own and never write a
    // storage: lets a check that depends on the storages wait for a change
    // instead of looking on a timer. One hook per process; null removes it.
    static void setChangeHook(void (*hook)());
};
