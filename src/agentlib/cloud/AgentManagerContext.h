#pragma once
// Where the agent manager gets each tenant domain's storages: the status
// values the agent writes and the agent id it keeps. The storages belong to
// the context and live as long as it does.

#include <string>

class Storage;

class AgentManagerContext {
public:
    virtual ~AgentManagerContext() = default;
    virtual Storage* statusStorage(std::string const& domain) = 0;
    virtual Storage* agentIdStorage(std::string const& domain) = 0;
};
