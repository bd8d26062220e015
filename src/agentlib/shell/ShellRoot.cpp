#include "agentlib/shell/ShellRoot.h"

#include "agentlib/core/LogSetup.h"
#include "agentlib/shell/Shell.h"

Props ShellRoot::props(const std::string& commandText) {
    return Props([commandText]() -> Actor* { return new ShellRoot(commandText); });
}

void ShellRoot::preStart() {
    initShellLog(false);
    m_shell = watch(actorOf(Shell::props(m_commandText), "Shell"));
}

void ShellRoot::terminated() {
    if (sender() == m_shell) childTerminated();
}

void ShellRoot::childTerminated() {
    tell(self(), POISON_PILL, self());
}
