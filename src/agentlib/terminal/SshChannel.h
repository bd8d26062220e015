#pragma once
// One shell channel of an SSH session, keyed by the cloud's channel id.

#include <libssh2.h>

#include <cstddef>
#include <cstdint>
#include <deque>

#include "agentlib/actor/Message.h"

struct SshChannel {
    enum State : int32_t { OPENING = 0, REQUESTING_PTY = 1, STARTING_SHELL = 2, OPEN = 3, CLOSING = 4 };

    // Freed with the libssh2 session, never one by one.
    LIBSSH2_CHANNEL* handle = nullptr;
    int32_t state = OPENING;
    // The cloud's execute_command and window_change messages, in arrival order.
    std::deque<MessagePtr> pending;
    // Bytes of the front command already written.
    size_t nextIndex = 0;
    // A failure of this channel is on its way through the session's mailbox:
    // the channel is not stepped again before it arrives, so it reports once.
    bool failing = false;
    // Refusals of the window_change at the front of the queue, EAGAIN aside.
    int ptySizeRefusals = 0;
};
