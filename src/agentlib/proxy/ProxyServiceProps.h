#pragma once
// Assigns the factory hooks of the TCP, UDP and HTTP proxy services, the HTTP
// sessions and the HTTP workers. Called once at start-up, before the actor
// system runs.

void registerProxyServiceProps();
