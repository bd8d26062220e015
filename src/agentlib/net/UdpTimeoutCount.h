#pragma once
// The process-wide count of private UDP listeners that ended for lack of
// datagrams; the UDP service logs and resets it periodically.

// Adds one.
void countUdpReceiveTimeout();
// The count so far, reset to 0.
int takeUdpReceiveTimeouts();
// The count so far.
int udpReceiveTimeouts();
