#pragma once
// Reads the frames of a connected generic WebSocket for its owner: binary
// frames go to the handler as TCP `received` events, paced by a window of
// events the handler still holds; pongs are reported when asked. The reader
// ends itself when the server closes, when nothing arrives within the
// receive time-out, or when a read fails; its parent, which watches it, ends
// with it. The parent only writes to the shared socket, this actor only reads.

#include <cstdint>
#include <memory>
#include <vector>

#include "agentlib/actor/Actor.h"
#include "agentlib/net/WebSocketLink.h"

template <class S>
class BaseWebSocketReceiver : public Actor {
public:
    using Actor::receive;

    // socket: connected and shared with the parent, used only with `turn`
    // held; handler: gets the frames.
    static Props props(std::shared_ptr<S> socket, std::shared_ptr<WebSocketTurn> turn, ActorRef handler,
                       int receiveTimeoutS, bool reportPongs);

    BaseWebSocketReceiver(std::shared_ptr<S> socket, std::shared_ptr<WebSocketTurn> turn, ActorRef handler,
                          int receiveTimeoutS, bool reportPongs);

    void preStart() override;
    void postStop() override;
    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(const SelecterMessage& reply) override;
    ~BaseWebSocketReceiver() noexcept(false) override;

    // Frames read back to back before the select actor is asked again.
    static constexpr int kFramesPerPass = 64;

private:
    // Asks for the next frame when the window allows and nothing is pending.
    void rearm();
    // Reads frames while the window allows and whole ones have arrived;
    // false when the receiver stopped.
    bool readPass();
    // One frame; false when none has arrived whole or the receiver stopped.
    bool readFrame();
    bool windowOpen() const { return m_windowSize <= 0 || m_inFlight < m_windowSize; }
    void stop();

    LinkReader<S> m_link;
    ActorRef m_handler;
    int32_t m_receiveTimeoutS;
    bool m_reportPongs;
    std::vector<char> m_buffer;
    int32_t m_bufferSize;
    int32_t m_inFlight = 0;
    int32_t m_windowSize;
    bool m_stopped = false;
};
