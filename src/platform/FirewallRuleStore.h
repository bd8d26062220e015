#pragma once
// The firewall rules kept as a record only: one file of rules in a state
// folder, changed under a lock with a temp file and a rename. Nothing on the
// host's packet filter changes; on Linux an input rule cannot match the
// receiving program anyway, so the record keeps the program only for display.

#include "platform/FirewallBackend.h"

#include <functional>

class FirewallRuleStore : public FirewallBackend {
public:
    explicit FirewallRuleStore(std::string folder);

    int open() override;
    int add(const FirewallRule& rule) override;
    int remove(const std::string& name) override;
    std::vector<FirewallRule> rules() override;

    const std::string& folder() const { return m_folder; }

    static std::string render(const std::vector<FirewallRule>& rules);
    static std::vector<FirewallRule> parse(const std::string& text);

private:
    // Runs change on the current rules under the lock and writes them back.
    int change(const std::function<void(std::vector<FirewallRule>&)>& edit);

    std::string m_folder;
};
