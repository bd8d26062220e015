#pragma once
// Bytes of flow templates that all the exporters of one collector hold,
// against one limit. Templates arrive in datagrams whose source anyone on
// the path can forge, so what they hold together is bounded in bytes, not
// only per exporter.

#include <cstddef>
#include <cstdint>

class TemplateBudget {
public:
    void setLimit(size_t bytes) { m_limit = bytes; }
    size_t limit() const { return m_limit; }
    size_t used() const { return m_used; }

    // Takes `bytes` when they fit under the limit; false leaves it unchanged.
    bool take(size_t bytes) {
        if (bytes > m_limit || m_used > m_limit - bytes) return false;
        m_used += bytes;
        return true;
    }
    void give(size_t bytes) { m_used -= bytes < m_used ? bytes : m_used; }

private:
    size_t m_limit = SIZE_MAX;
    size_t m_used = 0;
};
