#include "agentlib/net/CompressingFrame.h"

#include <cstdint>
#include <utility>

#include "agentlib/net/CompressionWorkers.h"

void CompressingFrame::add(std::string encoding) {
    const auto length = static_cast<uint32_t>(encoding.size());
    m_prefixes.push_back({static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                          static_cast<char>(length >> 8), static_cast<char>(length)});
    m_contentBytes += 4 + encoding.size();
    m_encodings.push_back(std::move(encoding));
}

std::string_view CompressingFrame::piece(size_t index) const {
    if (index % 2 == 0) return {m_prefixes[index / 2].data(), 4};
    return m_encodings[index / 2];
}

void CompressingFrame::plan(size_t blockBytes) {
    m_ranges = GzipBlocks::plan(*this, blockBytes);
    // No content (no records): one empty block, an empty member.
    if (m_ranges.empty()) m_ranges.emplace_back(0, count());
    m_blocks.resize(m_ranges.size());
    m_remaining.store(m_ranges.size(), std::memory_order_relaxed);
}

void CompressingFrame::runBlock(size_t index) {
    try {
        const auto [first, end] = m_ranges[index];
        m_blocks[index] = GzipBlocks::deflate(*this, first, end, index + 1 == m_ranges.size());
    } catch (...) {
        bool expected = false;
        if (m_failed.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            m_failure = std::current_exception();
        }
    }
    finishBlock();
}

void CompressingFrame::start(CompressionWorkers& workers, std::function<void()> done, size_t blockBytes) {
    m_done = std::move(done);
    plan(blockBytes);
    std::shared_ptr<CompressingFrame> self = shared_from_this();
    for (size_t i = 0; i < m_ranges.size(); ++i) {
        workers.submit([self, i] { self->runBlock(i); });
    }
}

void CompressingFrame::compressHere() {
    plan(SIZE_MAX);
    runBlock(0);
}

void CompressingFrame::finishBlock() {
    if (m_remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The last block: every other block's bytes are visible here.
    if (m_failure == nullptr) {
        try {
            GzipBlocks::join(m_blocks, m_member);
        } catch (...) {
            m_failure = std::current_exception();
        }
    }
    m_blocks.clear();
    m_blocks.shrink_to_fit();
    m_encodings.clear();
    m_encodings.shrink_to_fit();
    m_prefixes.clear();
    m_prefixes.shrink_to_fit();
    std::function<void()> done = std::move(m_done);
    m_ready.store(true, std::memory_order_release);
    m_ready.notify_all();
    if (done) done();
}

void CompressingFrame::await() const { m_ready.wait(false, std::memory_order_acquire); }

std::string CompressingFrame::take() {
    if (m_failure) std::rethrow_exception(m_failure);
    return std::move(m_member);
}
