#pragma once
// The actors a message carries (attach, UDP session set-up, subnet tables).
// Nearly every message carries none, so the list costs one pointer until the
// first actor is added: a vector in place would make every `Message` 16 bytes
// larger, which pushes its shared block past the allocator's fast-bin size
// and makes each message freed on the receiving thread take the lock of the
// sending thread's malloc arena.

#include <cstddef>
#include <memory>
#include <vector>

#include "agentlib/actor/ActorRef.h"

class ActorList {
public:
    using Vector = std::vector<ActorRef>;
    using const_iterator = Vector::const_iterator;

    ActorList() = default;
    ActorList(const ActorList& other) : m_list(other.m_list ? std::make_unique<Vector>(*other.m_list) : nullptr) {}
    ActorList(ActorList&&) noexcept = default;
    ActorList& operator=(const ActorList& other) {
        if (this != &other) m_list = other.m_list ? std::make_unique<Vector>(*other.m_list) : nullptr;
        return *this;
    }
    ActorList& operator=(ActorList&&) noexcept = default;

    // Read as the vector it stands for (empty when nothing was added).
    operator const Vector&() const { return m_list ? *m_list : none(); }

    void push_back(ActorRef actor) { list().push_back(std::move(actor)); }
    void clear() { m_list.reset(); }

    bool empty() const { return !m_list || m_list->empty(); }
    size_t size() const { return m_list ? m_list->size() : 0; }
    const ActorRef& at(size_t index) const { return static_cast<const Vector&>(*this).at(index); }
    const ActorRef& operator[](size_t index) const { return (*m_list)[index]; }
    const ActorRef& front() const { return m_list->front(); }
    const ActorRef& back() const { return m_list->back(); }
    const_iterator begin() const { return static_cast<const Vector&>(*this).begin(); }
    const_iterator end() const { return static_cast<const Vector&>(*this).end(); }

private:
    static const Vector& none() {
        static const Vector none;
        return none;
    }
    Vector& list() {
        if (!m_list) m_list = std::make_unique<Vector>();
        return *m_list;
    }

    std::unique_ptr<Vector> m_list;
};
