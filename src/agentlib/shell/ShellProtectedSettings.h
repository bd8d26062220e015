#pragma once
// The settings the diagnostic shell may not change: those that decide where
// the collector connects (the tenant, the proxy, service addresses), what it
// trusts (keys, certificates, known hosts, secrets) and where it reads,
// writes and runs files (install and log folders, paths and programs). The
// shell's `setconf` writes into the layer that provides a key, which may be
// the registry the service starts from; everything else keeps that rule.

#include <string>

bool isProtectedSetting(const std::string& key);
