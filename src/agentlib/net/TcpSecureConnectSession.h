#pragma once
// The TLS connect session: the handshake, and with certificate validation the
// check of the peer's chain, are part of the connect.

#include "agentlib/net/TcpConnectSessionBase.h"

template <class S>
class TcpSecureConnectSession : public TcpConnectSessionBase<S> {
public:
    // noCertValidation: connect with the context that checks no certificate
    // (meant for devices with self-made certificates).
    static Props props(ActorRef handler, int id, bool noCertValidation);

    TcpSecureConnectSession(ActorRef handler, int32_t id, bool noCertValidation)
        : TcpConnectSessionBase<S>(std::move(handler), id), m_noCertValidation(noCertValidation) {}

    std::shared_ptr<S> createSocket() override;

private:
    bool m_noCertValidation;
};

extern template class TcpSecureConnectSession<Poco::Net::SecureStreamSocket>;
