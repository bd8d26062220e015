#include "cloudsim/program/Options.h"

#include <charconv>
#include <sstream>

#include "cloudsim/lib/ServedPaths.h"
#include "cloudsim/program/SnmpWalkDemo.h"

namespace cloudsim {

namespace {

// The whole text as a decimal number within [low, high].
bool parseNumber(const std::string& text, int low, int high, int& value) {
    int parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error != std::errc() || end != text.data() + text.size() || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

const char* const kSeeHelp = " (cloudsim --help lists the options)";

} // namespace

ParsedOptions parseProgramOptions(const std::vector<std::string>& args) {
    ParsedOptions parsed;
    ProgramOptions& options = parsed.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--tls") {
            options.tls = true;
            continue;
        }
        if (arg == "--no-token-check") {
            options.checkToken = false;
            continue;
        }
        if (arg == "--gate") {
            options.gate = true;
            continue;
        }
        if (arg != "--port" && arg != "--secret" && arg != "--login" && arg != "--answer" && arg != "--snmp-walk" &&
            arg != "--recovery-script" && arg != "--machine-ping-answer") {
            parsed.error = "unknown option '" + arg + "'" + kSeeHelp;
            return parsed;
        }
        if (i + 1 >= args.size()) {
            parsed.error = arg + " needs a value" + kSeeHelp;
            return parsed;
        }
        const std::string& value = args[++i];
        if (arg == "--port") {
            int port = 0;
            if (!parseNumber(value, 0, 65535, port)) {
                parsed.error = "--port takes a number from 0 to 65535 (0: any free port), not '" + value + "'";
                return parsed;
            }
            options.port = static_cast<uint16_t>(port);
        } else if (arg == "--secret") {
            options.secret = value;
        } else if (arg == "--recovery-script") {
            options.recoveryScript = value;
        } else if (arg == "--machine-ping-answer") {
            options.machinePingAnswer = value;
        } else if (arg == "--snmp-walk") {
            if (!isSnmpDevice(value)) {
                parsed.error = "--snmp-walk takes an IPv4 address and a port, as 127.0.0.1:11161, not '" + value + "'";
                return parsed;
            }
            options.snmpWalk = value;
        } else if (arg == "--login") {
            options.login.framing = value == "authmsg"  ? LoginFraming::AuthMsg
                                    : value == "health" ? LoginFraming::Health
                                    : value == "routed" ? LoginFraming::RoutedV2
                                                        : LoginFraming::None;
            if (options.login.framing == LoginFraming::None) {
                parsed.error = "--login takes authmsg, health or routed, not '" + value + "'";
                return parsed;
            }
        } else {
            if (!parseNumber(value, 100, 599, options.answer)) {
                parsed.error = "--answer takes an HTTP status from 100 to 599, not '" + value + "'";
                return parsed;
            }
        }
    }
    // The walk waits for the collector to be in service, which only the gate grants.
    if (!options.help && !options.snmpWalk.empty() && !options.gate) {
        parsed.error = "--snmp-walk needs --gate: the walk starts once the gate has put a collector in service";
    }
    return parsed;
}

std::string programHelp() {
    std::ostringstream text;
    text << "Usage: cloudsim [options]\n"
            "\n"
            "The test cloud: plays the tenant's side of the collector's cloud link on\n"
            "127.0.0.1. It prints its base URL, then one line per request as it comes;\n"
            "Ctrl-C stops it and lists every connection it saw (never the token).\n"
            "\n"
            "Options:\n"
            "  --port N          listen on port N, from 0 to 65535; default 0: any free port\n"
            "  --tls             serve HTTPS; prints the path of the CA certificate to trust\n"
            "  --secret TEXT     the tenant secret the signed tokens are checked against\n"
            "                    (default: empty)\n"
            "  --no-token-check  accept upgrades without a valid token\n"
            "  --gate            run the gate on cloud-link connections: continue, approve,\n"
            "                    answer gate pings (a collector then reports as in service)\n"
            "  --login FRAMING   after the upgrade, run the challenge/response login framed\n"
            "                    as authmsg, health or routed\n"
            "  --answer STATUS   answer every request with this HTTP status (100-599)\n"
            "  --snmp-walk IPV4:PORT\n"
            "                    with --gate: once a collector is in service, ask it for a\n"
            "                    walk of that SNMP agent's system group (v2c, community\n"
            "                    public) and print the rows\n"
            "  --recovery-script FILE\n"
            "                    publish FILE as the recovery script, FILE.sig as its\n"
            "                    signature (default: none published, 404)\n"
            "  --machine-ping-answer FILE\n"
            "                    answer each machine diagnostics upload with the settings\n"
            "                    in FILE (default: none)\n"
            "\n"
            "The agent-control channel always runs its login (v2 frames, checked against\n"
            "--secret); its result and every control ping are printed.\n"
            "  -h, --help        this text\n"
            "\n"
            "Paths served:\n";
    for (const ServedPath& path : servedPaths()) {
        text << "  " << path.method << " " << path.path << "\n      " << path.what << "\n";
    }
    text << "\n"
            "Exit status: 0 after Ctrl-C or --help, 1 when it cannot serve (e.g. the port\n"
            "is in use), 2 for a bad command line.\n";
    return text.str();
}

} // namespace cloudsim
