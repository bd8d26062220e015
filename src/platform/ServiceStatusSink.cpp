#include "platform/ServiceStatusSink.h"

#include "platform/ServiceRunFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

std::string systemdNotification(const ServiceStatus& status) {
    std::string text;
    if (status.state == kServiceRunning) text += "READY=1\n";
    if (status.state == kServiceStopPending) text += "STOPPING=1\n";
    text += std::string("STATUS=") + serviceStateName(status.state) + " checkpoint " +
            std::to_string(status.checkpoint) + "\n";
    return text;
}

int notifySystemd(const std::string& text) {
    const char* socketPath = std::getenv("NOTIFY_SOCKET");
    if (socketPath == nullptr || *socketPath == '\0') return 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(socketPath);
    if (length >= sizeof address.sun_path) return ENAMETOOLONG;
    std::memcpy(address.sun_path, socketPath, length);
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const ssize_t sent = ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), size);
    const int code = sent < 0 ? errno : 0;
    ::close(fd);
    return code;
}

int DefaultServiceStatusSink::report(const std::string& serviceName, const ServiceStatus& status) {
    const int fileCode = writeServiceStatusFile(serviceName, status);
    const int notifyCode = notifySystemd(systemdNotification(status));
    return fileCode != 0 ? fileCode : notifyCode;
}
