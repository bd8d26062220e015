#pragma once
// The factory a cell is created from: called exactly once, on the creating
// thread, and the new cell owns what it returns.

#include <functional>
#include <utility>

class Actor;

class Props {
public:
    using Factory = std::function<Actor*()>;

    Props() = default;
    explicit Props(Factory factory) : m_factory(std::move(factory)) {}

    // Throws std::bad_function_call when the Props is empty.
    Actor* operator()() const { return m_factory(); }
    explicit operator bool() const { return static_cast<bool>(m_factory); }

    // Props of a class with a default constructor.
    template <class X>
    static Props props() {
        return Props([]() -> Actor* { return new X(); });
    }

private:
    Factory m_factory;
};
