#pragma once
// Socket options that arrive in cloud messages (TCP connect and bind, UDP
// bind and sending sessions).

#include <Poco/Net/MulticastSocket.h>
#include <Poco/Net/Socket.h>

#include "agent/v1/common.pb.h"

// Applies one option. Options this cannot apply (traffic class, broadcast,
// group join, none set) are skipped with a warning. System-call failures
// throw the socket library's exceptions.
void applySocketOption(Poco::Net::Socket& socket, SocketOption const& option);

// Every option in list order; broadcast and group joins are applied here,
// the rest through applySocketOption.
void applySocketOptionList(Poco::Net::MulticastSocket& socket, SocketOptionList const& options);
