#pragma once
// The outgoing routed messages of the agent-control channel between two
// flushes, in order of queueing. A flush writes them all as one v2 frame.
// The queue counts what it holds so that a burst is cut into frames of a
// bounded size instead of one frame of any size.

#include <cstddef>
#include <deque>
#include <string>

#include "agent/v2/agent.pb.h"
#include "agentlib/actor/Message.h"

class RoutedTxQueue {
public:
    // A frame is sent at once when the queue reaches either bound. Large
    // enough that ordinary traffic leaves on the timer, small enough that a
    // busy channel is not held back by it and no frame grows without end.
    static constexpr std::size_t kMaxRecords = 256;
    static constexpr std::size_t kMaxBytes = 256 * 1024;

    // Appends the message's routing and v2 payload (each empty when absent).
    void append(const MessagePtr& message);
    bool full() const { return m_queue.size() >= kMaxRecords || m_bytes >= kMaxBytes; }
    bool empty() const { return m_queue.empty(); }
    std::size_t size() const { return m_queue.size(); }

    // Replaces `frame` with the whole queue as one v2 frame and empties the
    // queue, also when encoding throws.
    void take(std::string& frame);

private:
    std::deque<agent::v2::RoutedAgentMsg> m_queue;
    std::size_t m_bytes = 0;
};
