// The library's diagnostics go to the agent log at level 7 with "(snmp++) "
// in front; SnmpService.log-profile chooses how much the library reports.
// A critical entry ends the SNMP worker, but never by throwing through the
// library's C frames: the sink sets a flag that the engine turns into the
// abort once the library call has returned.

#include <map>

#include "agentlib/core/ActorAbortException.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/snmp/NetSnmpInternal.h"

namespace {

thread_local bool t_criticalError = false;

int onLibraryLog(int, int, void* serverArgument, void*) {
    auto* entry = static_cast<snmp_log_message*>(serverArgument);
    if (entry == nullptr) return 0;
    if (entry->priority <= LOG_CRIT) t_criticalError = true;
    if (logLevel() >= 7 && entry->msg != nullptr) {
        std::string text(entry->msg);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        log(7, "(snmp++) " + text);
    }
    return 0;
}

// The least important library priority a profile lets through; -1: none.
int minimumPriority(const std::string& profile, bool& debugging) {
    static const std::map<std::string, int> kProfiles = {
        {"off", -1},           {"quiet", LOG_ERR},    {"std", LOG_WARNING}, {"events", LOG_NOTICE},
        {"verbose", LOG_INFO}, {"full", LOG_DEBUG},   {"debug", LOG_DEBUG}, {"all", LOG_DEBUG},
        {"original", LOG_WARNING},
    };
    debugging = profile == "debug" || profile == "all";
    auto found = kProfiles.find(profile);
    return found == kProfiles.end() ? LOG_ERR : found->second;
}

}  // namespace

bool takeCriticalLibraryError() { return std::exchange(t_criticalError, false); }

void throwOnCriticalLibraryError() {
    if (takeCriticalLibraryError()) throw ActorAbortException("Exiting due to critical snmp++ error");
}

void initNetSnmpLibrary() {
    static bool done = false;
    if (done) return;
    done = true;
    const std::string profile = getConfigStringOr("SnmpService.log-profile", "quiet");
    bool debugging = false;
    int priority = minimumPriority(profile, debugging);

    snmp_disable_log();
    if (priority >= 0) {
        // The handler takes the entries of this priority and more important ones.
        netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, priority);
    }
    snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, onLibraryLog, nullptr);
    snmp_set_do_debugging(debugging ? 1 : 0);

    // No configuration files read, no persistent state written, no MIBs.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_set_mib_directory("");
    init_snmp("kesto-agent");
    static const unsigned char kLocalEngineId[] = {'K', 'e', 's', 't', 'o'};
    set_exact_engineID(kLocalEngineId, sizeof(kLocalEngineId));
    throwOnCriticalLibraryError();
}
