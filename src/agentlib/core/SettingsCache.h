#pragma once
// Settings a hot path reads for every datagram or record, kept as parsed
// values. A configuration read costs a look-up in the layers, a copy and a
// parse (or the configuration's lock); these are read again only after
// something in the process changed the configuration, so a change still
// takes effect at the next read while an unchanged one costs one atomic load.

#include <cstdint>
#include <utility>

#include "agentlib/core/Storage.h"

template <class Values>
class SettingsCache {
public:
    // The values as the configuration stands, from Values::read().
    const Values& current() { return current(&Values::read); }

    // The same with a reader of the owner's: `read()` gives the values. A
    // reader that throws leaves the cache unread, so the next call reads (and
    // throws) again, as reading every time would.
    template <class Read>
    const Values& current(Read&& read) {
        // The count is taken before the values are read: a change made
        // meanwhile moves it past what is kept, and the next call reads again.
        const uint64_t generation = Storage::changeCount();
        if (generation != m_generation) {
            m_values = std::forward<Read>(read)();
            m_generation = generation;
        }
        return m_values;
    }

private:
    uint64_t m_generation = 0;  // of the configuration the values were read at; 0: never read
    Values m_values{};
};
