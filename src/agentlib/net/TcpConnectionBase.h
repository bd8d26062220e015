#pragma once
// The actor behind one established TCP connection of the device proxy: it
// relays the byte stream between its socket and a handler actor as TCP
// commands and events, never blocking on the socket. Readiness comes from the
// select actor; reading is paced by a window of received chunks that their
// receivers still hold. Plain TCP and TLS behave the same.

#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "agent/v1/tcp.pb.h"
#include "agentlib/actor/Actor.h"

template <class S>
class TcpConnectionBase : public Actor {
public:
    using Actor::receive;

    static constexpr int READ = 1;
    static constexpr int WRITE = 2;
    static constexpr int kChunkSize = 65536;
    // Bytes of writes queued beyond which further writes are refused.
    static constexpr int32_t kDefaultMaxQueuedBytes = 64 * 1024 * 1024;

    TcpConnectionBase(ActorRef handler, int32_t id);
    ~TcpConnectionBase() override;

    void receiveSingleton(std::shared_ptr<Message const> const& message) override;
    void receive(int id, const TcpCommand& command) override;
    void receive(int id, const TcpEvent& event) override;
    void receive(const SelecterMessage& reply) override;
    void receiveTimeout() override;

protected:
    struct SendEntry {
        MessagePtr msg;
        size_t nextIndex;
    };

    // Asks for exactly the readiness now wanted, unless that request is
    // already pending.
    void reselect();
    // Sends queued writes until the socket takes no more; false when the
    // connection stopped.
    bool flushSendQueue();
    void stop();
    void connectionClosedEvent(TcpConnectionClosed::Reason reason);
    // The subclasses call it when they announce the connection.
    void startRegisterTimeout();
    // A socket with a native handle (a failed connect may leave none).
    bool socketOpen() const;
    // Once, when the handler registered.
    virtual void registered() {}
    // Before the TLS shutdown of a confirmed close.
    virtual void prepareTlsShutdown() {}

    ActorRef m_handler;
    int32_t m_id;
    std::deque<SendEntry> m_sendQueue;
    int32_t m_state = 0;
    bool m_keepOpenOnPeerClosed = false;
    std::shared_ptr<S> m_socket;
    int32_t m_requestedOps = 0;
    int32_t m_unacked = 0;
    int32_t m_windowSize;
    Poco::Net::SocketAddress m_remote;

private:
    void registerHandler(const TcpRegister& command);
    void write(const std::string& payload);
    void close(TcpCloseCommand command);
    bool windowOpen() const { return m_windowSize <= 0 || m_unacked < m_windowSize; }
    // Reads chunks while the window allows; false when the connection stopped.
    bool readLoop();
    // false when the connection stopped.
    bool peerClosed();
    // false when the connection stopped.
    bool shutdownSendingIfDrained();
    // Plaintext already decrypted inside the TLS layer, which the socket's
    // readiness no longer shows; 0 for plain TCP.
    int bufferedInside() const;

    // A read pass told to itself for buffered TLS bytes is pending.
    bool m_localReadPending = false;
    bool m_sendShutDown = false;
    size_t m_maxQueuedBytes;
    // Unsent payload bytes of m_sendQueue.
    size_t m_queuedBytes = 0;
};

extern template class TcpConnectionBase<Poco::Net::StreamSocket>;
extern template class TcpConnectionBase<Poco::Net::SecureStreamSocket>;
