#pragma once
// Storage that many messages share: a protobuf arena with a count of its
// holders, which goes when the last of them does.
//
// Messages are built on one thread and dropped on another. Built the usual
// way, each is half a dozen heap objects (the message, its context and every
// nested part of its payload), and each of them freed on the receiving
// thread goes back into the sending thread's heap, against the sender's own
// allocations. Built in a shared run they are carved from one block, and
// dropping one is a single atomic step; the block goes back with the last
// message of its run. A run is kept small, so one message kept for long pins
// little else.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <google/protobuf/arena.h>

// One thread (the run's owner) builds in a run; any thread drops what was
// built there. The owner counts what it hands out without an atomic step, and
// the holders' count starts at a bias the owner settles when it lets go, so a
// dropped message is the only atomic step per message and the owner's
// building never touches the cache line the droppers write.
struct MessageRun {
    static constexpr int64_t kOwnerBias = int64_t{1} << 40;

    explicit MessageRun(const google::protobuf::ArenaOptions& options);
    ~MessageRun();
    MessageRun(const MessageRun&) = delete;
    MessageRun& operator=(const MessageRun&) = delete;

    // Storage for one object, which holds the run until it goes (owner only).
    void* take(size_t bytes, size_t alignment);

    google::protobuf::Arena arena;
    // Storage handed out so far, and the arena's bytes in use at the owner's
    // last look (see threadMessageRun), both kept by the owner alone.
    alignas(64) int64_t handedOut = 0;
    size_t usedAtLastLook = 0;
    alignas(64) std::atomic<int64_t> holders{kOwnerBias};
};

// Drops `holds` holds; the last one deletes the run.
void releaseMessageRun(MessageRun* run, int64_t holds);

// The owner lets go: from now on the run goes with the last of its storage.
void retireMessageRun(MessageRun* run);

// Storage of a shared_ptr's object and counts inside a run, allocated on the
// run's owning thread. allocate_shared copies its allocator several times per
// object; only the allocation and the deallocation count, not every copy.
template <class T>
struct MessageRunAllocator {
    using value_type = T;
    explicit MessageRunAllocator(MessageRun* run) : run(run) {}
    template <class U>
    MessageRunAllocator(const MessageRunAllocator<U>& other) : run(other.run) {}
    T* allocate(size_t count) { return static_cast<T*>(run->take(count * sizeof(T), alignof(T))); }
    // The last object's storage takes the run with it; nothing touches the
    // storage after this.
    void deallocate(T*, size_t) noexcept { releaseMessageRun(run, 1); }
    template <class U>
    bool operator==(const MessageRunAllocator<U>& other) const {
        return run == other.run;
    }
    template <class U>
    bool operator!=(const MessageRunAllocator<U>& other) const {
        return run != other.run;
    }
    MessageRun* run;
};

// The run the calling thread builds its new messages in. The thread holds it
// until it is full, the thread goes idle (retireThreadMessageRun) or the
// thread ends; null while the thread is ending.
MessageRun* threadMessageRun();

// Lets go of the calling thread's run, so that its storage goes as soon as
// its messages do. A dispatcher thread calls this before it parks: a thread
// that went quiet must not keep what its last messages left in their run.
void retireThreadMessageRun();
bool threadHoldsMessageRun();

// Runs alive in the process (for tests).
int64_t liveMessageRuns();

// Bytes of the free blocks kept for the next runs: heap that holds no
// message (for measurements of what messages hold).
size_t idleMessageRunBytes();
