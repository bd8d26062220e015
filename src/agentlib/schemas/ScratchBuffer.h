#pragma once
// A per-thread working buffer of the codec: grown when a frame needs more,
// never cleared, so a busy link neither allocates nor zero-fills a buffer for
// every frame. Capacity beyond kKeptBytes is given back once the frame is
// done, so one huge frame does not pin its memory on the thread.

#include <cstddef>
#include <memory>

class ScratchBuffer {
public:
    static constexpr size_t kKeptBytes = 4 * 1024 * 1024;

    // At least `size` writable bytes; earlier content is not kept.
    char* reserve(size_t size) {
        if (size > m_capacity) {
            m_bytes.reset(new char[size]);
            m_capacity = size;
        }
        return m_bytes.get();
    }
    void trim() {
        if (m_capacity > kKeptBytes) {
            m_bytes.reset();
            m_capacity = 0;
        }
    }

private:
    std::unique_ptr<char[]> m_bytes;
    size_t m_capacity = 0;
};
