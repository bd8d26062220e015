#pragma once
// The one place where sockets are waited on. Only the select actor drives an
// engine; wakeup is the exception and may be called from any thread.

#include <cstdint>
#include <map>

class PollEngine {
public:
    // Readiness bits, the values of the readiness request's operation enum.
    static constexpr int READ = 1;
    static constexpr int WRITE = 2;
    static constexpr int EXCEPTION = 4;

    virtual ~PollEngine() = default;
    // Adds the directions in ops to fd's interest; other directions stay.
    virtual void add(int fd, int ops) = 0;
    // Sets fd's interest to exactly ops; fd stays registered even with 0.
    virtual void modify(int fd, int ops) = 0;
    // Forgets fd; nothing happens for an fd that is not registered.
    virtual void remove(int fd) = 0;
    // Waits up to timeoutUs microseconds; returns fd -> ready bits for the
    // registered fds that have at least one wanted direction ready.
    virtual std::map<int, int> wait(int64_t timeoutUs) = 0;
    // Cuts a running wait short, or makes the next one return at once.
    virtual void wakeup() = 0;
    // Applies batched changes; the select actor calls it after each change.
    virtual void flush() = 0;
};
