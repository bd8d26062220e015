#pragma once
// Ports the cloud names that this platform binds under another number: the
// cloud asks for 10069 and 10021 where a device expects TFTP (69) and FTP (21).

// 69 for 10069; every other port unchanged.
int platformUdpPort(int port);
// 21 for 10021; every other port unchanged.
int platformTcpPort(int port);
