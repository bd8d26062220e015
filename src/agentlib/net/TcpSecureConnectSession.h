#pragma once
// The TLS connect session: the handshake, and with certificate validation the
// check of the peer's chain, are part of the connect.

#include <Poco/AutoPtr.h>
#include <Poco/Net/StreamSocketImpl.h>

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

protected:
    void prepareTlsShutdown() override;

private:
    bool m_noCertValidation;
    // The TCP socket under the TLS layer, which keeps a blocking flag of its
    // own that the TLS socket's mode does not reach.
    Poco::AutoPtr<Poco::Net::StreamSocketImpl> m_transport;
};

extern template class TcpSecureConnectSession<Poco::Net::SecureStreamSocket>;
