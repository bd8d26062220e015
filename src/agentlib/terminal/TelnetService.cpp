#include "agentlib/terminal/TelnetService.h"

#include <Poco/Exception.h>
#include <Poco/Net/SocketAddress.h>

#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/net/SelecterBase.h"
#include "agentlib/terminal/TelnetWorker.h"

Props TelnetService::props() { return Props::props<TelnetService>(); }

TelnetService::TelnetService() = default;

TelnetService::~TelnetService() = default;

void TelnetService::answer(bool enabled, int port, const std::string& failure) {
    auto reply = newMessage(m_requestId);
    reply->ctx.mutable_gate_session()->set_id(m_requestId);
    GateTelnetStatus* status = reply->protocol.mutable_v1()->mutable_gate()->mutable_telnet_status();
    status->set_enabled(enabled);
    if (port >= 0) status->set_port(port);
    if (!failure.empty()) status->set_failure(failure);
    tell(m_requester, reply, self());
}

void TelnetService::receive(int id, const GateMsg& message) {
    if (!message.has_telnet_enable()) {
        unhandled();
        return;
    }
    m_requestId = id;
    m_requester = sender();
    if (message.telnet_enable().enabled()) {
        enable(message.telnet_enable());
    } else {
        disable();
    }
}

void TelnetService::enable(const GateTelnetEnable& request) {
    // With several tenants any of them may open the listener: say who did.
    if (logLevel() >= 4) log(4, "debug-shell listener enable requested by " + nameOf(m_requester));
    if (m_listener) {
        answer(true, m_listener->address().port(), std::string());
        return;
    }
    if (getConfigStringOr("TelnetService.password").empty()) {
        answer(false, -1, "no debug-shell password configured");
        return;
    }
    const int port = request.has_port() ? request.port() : kDefaultPort;
    try {
        const std::string host = getConfigStringOr("TelnetService.bind-address", "0.0.0.0");
        auto listener = std::make_shared<Poco::Net::ServerSocket>();
        listener->bind(Poco::Net::SocketAddress(host, static_cast<Poco::UInt16>(port)), true);
        listener->listen(64);
        listener->setBlocking(false);
        m_listener = listener;
        SelecterBase::select(m_listener, 1, -1);
        const int bound = m_listener->address().port();
        if (logLevel() >= 6) log(6, "Listening on port " + std::to_string(bound));
        answer(true, bound, std::string());
    } catch (const Poco::Exception& e) {
        m_listener.reset();
        if (logLevel() >= 6) log(6, "Listen failed: " + e.displayText());
        answer(false, -1, e.displayText());
    }
}

void TelnetService::disable() {
    if (!m_listener) {
        answer(false, -1, std::string());
        return;
    }
    m_disabling = true;
    SelecterBase::select(m_listener, SelecterMessage::CANCEL, -1);
}

void TelnetService::receive(const SelecterMessage& message) {
    if (!m_listener) return;
    if (message.has_ops() && message.ops() == SelecterMessage::CANCEL) {
        if (!m_disabling) return;
        m_disabling = false;
        m_listener.reset();
        if (logLevel() >= 6) log(6, "No longer listening");
        answer(false, -1, std::string());
        return;
    }
    accept();
    if (!m_disabling) SelecterBase::select(m_listener, 1, -1);
}

void TelnetService::accept() {
    if (logLevel() >= 6) log(6, "Accepting debug connection");
    try {
        Poco::Net::SocketAddress client;
        auto socket = std::make_shared<Poco::Net::StreamSocket>(m_listener->acceptConnection(client));
        socket->setBlocking(false);
        if (logLevel() >= 6) log(6, "Debug connection accepted from " + client.toString());
        const int limit = getConfigIntOr("TelnetService.max-connections", kDefaultMaxConnections);
        if (limit > 0 && m_connections >= limit) {
            if (logLevel() >= 4) {
                log(4, "debug connection from " + client.toString() + " refused: " + std::to_string(m_connections) +
                           " connections open");
            }
            socket->close();
            return;
        }
        watch(actorOf(TelnetWorker::props(socket), "TelnetWorker"));
        ++m_connections;
    } catch (const Poco::Exception& e) {
        if (logLevel() >= 6) {
            log(6, "Accepting debug connection failed code:" + std::to_string(e.code()) + " (" + e.displayText() + ")");
        }
    }
}

void TelnetService::terminated() {
    // A worker ended; the service itself goes on.
    if (m_connections > 0) --m_connections;
}
