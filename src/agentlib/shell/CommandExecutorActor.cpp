#include "agentlib/shell/CommandExecutorActor.h"

#include <Poco/Exception.h>
#include <Poco/Path.h>

#include "agentlib/actor/Dispatcher.h"
#include "agentlib/core/Config.h"
#include "agentlib/core/Log.h"
#include "agentlib/schemas/DebugString.h"
#include "agentlib/core/BoundedRun.h"
#include "agentlib/shell/ShellText.h"

namespace {

constexpr int32_t kDefaultTimeoutMs = 600000;
constexpr int32_t kDefaultMaxOutputBytes = 1 << 20;

// The command as it may be logged: each shell command of an AGENT text
// with its credentials masked.
std::string loggableCommand(const Cmd& cmd) {
    if (cmd.shell_type() != Cmd::AGENT) return cmd.command();
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = cmd.command().find(';', start);
        out += maskedCommandLine(cmd.command().substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        out += ';';
        start = end + 1;
    }
    return out;
}

}  // namespace

Props CommandExecutorActor::props() {
    return Props::props<CommandExecutorActor>();
}

void CommandExecutorActor::receive(std::shared_ptr<Message const> const& message) {
    if (m_replyTo) return;  // one command per executor; it is stopping
    m_replyTo = sender();
    const AgentMsg& v1 = message->v1();
    if (!v1.has_gate() || !v1.gate().has_cmd()) {
        sendOutput("Server sent an unexpected command message: " + shortDebugString(message->protocol, 0));
        return;
    }
    const Cmd& cmd = v1.gate().cmd();
    Cmd logged = cmd;
    logged.set_command(loggableCommand(cmd));
    log(6, shortDebugString(logged, 0));
    m_commandId = cmd.id();
    if (!cmd.has_shell_type()) {
        // A number this schema does not know is kept aside by the parser.
        sendOutput("Server sent an unknown command shell type: " + shortDebugString(message->protocol, 0));
        return;
    }
    switch (cmd.shell_type()) {
        case Cmd::UNIX:
            run("/bin/sh", {"-c", cmd.command()});
            return;
        case Cmd::AGENT:
            run(config().getString("agent-exe"), {config().getString("agent-shell-cmd-arg"), cmd.command()});
            return;
        case Cmd::WIN:
            sendOutput("Incompatible Shell/OS: cannot execute Windows command on non-Windows systems");
            return;
        default:
            sendOutput("Server sent an unknown command shell type: " + shortDebugString(message->protocol, 0));
            return;
    }
}

void CommandExecutorActor::run(const std::string& program, const std::vector<std::string>& args) {
    const std::string folder = Poco::Path(config().getString("install-dir")).toString();
    const int64_t timeoutMs = getConfigIntOr("CommandExecutor.timeout-ms", kDefaultTimeoutMs);
    const int32_t maxBytes = getConfigIntOr("CommandExecutor.max-output-bytes", kDefaultMaxOutputBytes);
    BoundedRunResult result;
    try {
        BlockingSection blocking;
        result = runBounded(program, args, folder, timeoutMs, static_cast<std::size_t>(std::max(0, maxBytes)));
    } catch (const Poco::Exception& error) {
        log(6, "receive failed: " + error.displayText());
        sendOutput("Failed: " + error.displayText());
        return;
    }
    if (result.timedOut) {
        log(6, "receive failed: timed out after " + std::to_string(timeoutMs) + " ms");
        sendOutput("Failed: timed out");
        return;
    }
    std::string output = std::move(result.output);
    if (result.dropped > 0) output += "\n[output truncated: " + std::to_string(result.dropped) + " bytes dropped]";
    if (result.exitCode == 0) {
        sendOutput(output);
    } else {
        sendOutput("exitcode=" + std::to_string(result.exitCode) + ", output=" + output);
    }
}

void CommandExecutorActor::sendOutput(const std::string& text) {
    auto answer = newMessage(0);
    CmdOutput* output = answer->protocol.mutable_v1()->mutable_gate()->mutable_cmd_output();
    output->set_id(m_commandId);
    output->set_output_string(text);
    log(6, shortDebugString(*output, 120));
    tell(m_replyTo, answer, self());
    tell(self(), POISON_PILL, self());
}
