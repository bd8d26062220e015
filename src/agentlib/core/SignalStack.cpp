#include "agentlib/core/SignalStack.h"

#include <csignal>
#include <memory>

namespace {

// Large enough for the crash report's formatting and backtrace().
constexpr std::size_t kSignalStackBytes = 64 * 1024;

class ThreadSignalStack {
public:
    ThreadSignalStack() : m_memory(new char[kSignalStackBytes]) {
        stack_t stack{};
        stack.ss_sp = m_memory.get();
        stack.ss_size = kSignalStackBytes;
        m_installed = ::sigaltstack(&stack, &m_previous) == 0;
    }

    ~ThreadSignalStack() {
        if (!m_installed) return;
        // The previous stack goes back rather than none: a sanitizer's
        // thread teardown releases whatever stack is current, and it must
        // find its own.
        if (m_previous.ss_sp == nullptr) m_previous.ss_flags = SS_DISABLE;
        ::sigaltstack(&m_previous, nullptr);
    }

    ThreadSignalStack(const ThreadSignalStack&) = delete;
    ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

    bool current() const {
        stack_t now{};
        return m_installed && ::sigaltstack(nullptr, &now) == 0 && now.ss_sp == m_memory.get() &&
               (now.ss_flags & SS_DISABLE) == 0;
    }

private:
    std::unique_ptr<char[]> m_memory;
    stack_t m_previous{};
    bool m_installed = false;
};

thread_local std::unique_ptr<ThreadSignalStack> t_stack;

}  // namespace

void ensureThreadSignalStack() {
    if (!t_stack) t_stack = std::make_unique<ThreadSignalStack>();
}

bool hasThreadSignalStack() {
    return t_stack && t_stack->current();
}
