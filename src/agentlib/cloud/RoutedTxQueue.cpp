#include "agentlib/cloud/RoutedTxQueue.h"

#include "agentlib/codec/Codec.h"

void RoutedTxQueue::append(const MessagePtr& message) {
    m_queue.emplace_back();
    fillRoutedAgentMsg(message, m_queue.back());
    m_bytes += m_queue.back().ByteSizeLong();
}

void RoutedTxQueue::take(std::string& frame) {
    std::deque<agent::v2::RoutedAgentMsg> batch;
    batch.swap(m_queue);
    m_bytes = 0;
    writeV2Frames(batch, frame);
}
