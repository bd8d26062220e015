#pragma once
// Ends only the current actor: the cell that catches it logs
// "Actor <name(id)> aborted: <text>" and stops the actor. Deliberately not a
// std::exception, so handlers that catch those do not swallow an abort.

#include <string>

class ActorAbortException {
public:
    explicit ActorAbortException(std::string text) : m_text(std::move(text)) {}
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

[[noreturn]] void throwActorAbort(const std::string& text);
