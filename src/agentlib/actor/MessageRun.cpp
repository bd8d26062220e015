#include "agentlib/actor/MessageRun.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "agentlib/schemas/ArenaBlockPool.h"

namespace {

// A thread's run: one block of this size (about forty small messages with
// their mailbox nodes), and at most this many objects, whichever ends first.
constexpr size_t kThreadRunBytes = 16 * 1024;
constexpr int64_t kThreadRunObjects = 256;
// A run counts as full when what is left may not hold the next message: a
// message that does not fit takes a second block, most of which then goes
// unused. The room kept is twice the largest message the thread has built so
// far, within these bounds: a thread of small messages leaves a few hundred
// bytes of its block unused rather than the 2 KiB a larger one needs.
constexpr size_t kRunRoomLeastBytes = 512;
constexpr size_t kRunRoomMostBytes = 2 * 1024;

// The blocks of threads' runs, kept for the next run: the producers of a
// busy exchange go through a run every few dozen messages. What a burst
// queued is kept too until a quiet spell of this length: given back to the
// heap, the blocks of a burst went back to the system, and the next burst
// faulted every page in again, cleared (a fifth of a fan-in's time).
constexpr auto kRunBlocksDecay = std::chrono::seconds(5);

ArenaBlockPool& runBlocks() {
    // Never destroyed: runs may give blocks back while statics go away.
    static ArenaBlockPool* pool = new ArenaBlockPool(kThreadRunBytes, kThreadRunBytes, 64, kRunBlocksDecay);
    return *pool;
}

google::protobuf::ArenaOptions threadRunOptions() {
    google::protobuf::ArenaOptions options;
    options.start_block_size = kThreadRunBytes;
    options.max_block_size = kThreadRunBytes;
    options.block_alloc = [](size_t bytes) { return runBlocks().allocate(bytes); };
    options.block_dealloc = [](void* block, size_t bytes) { runBlocks().release(block, bytes); };
    return options;
}

std::atomic<int64_t> g_liveRuns{0};

// The calling thread's run. Plain thread-locals, never destroyed themselves:
// a message may still be built while the thread's other thread-locals go,
// after the run was let go for good.
thread_local MessageRun* t_run = nullptr;
thread_local bool t_runsEnded = false;
// The most the thread's run grew between two looks, over all its runs: a
// message with its payload, or a mailbox node.
thread_local size_t t_largestBuilt = 0;

// Whether the next message may not fit in what is left of `run`, which
// holds `used` bytes.
bool runFull(const MessageRun& run, size_t used) {
    const size_t room = std::clamp(2 * t_largestBuilt, kRunRoomLeastBytes, kRunRoomMostBytes);
    return run.handedOut >= kThreadRunObjects || used + room > kThreadRunBytes;
}

// Lets go of the run when the thread ends.
struct ThreadEnd {
    ThreadEnd() = default;
    ThreadEnd(const ThreadEnd&) = delete;
    ThreadEnd& operator=(const ThreadEnd&) = delete;
    ~ThreadEnd() {
        retireThreadMessageRun();
        t_runsEnded = true;
    }
};

} // namespace

MessageRun::MessageRun(const google::protobuf::ArenaOptions& options) : arena(options) {
    g_liveRuns.fetch_add(1, std::memory_order_relaxed);
}

MessageRun::~MessageRun() { g_liveRuns.fetch_sub(1, std::memory_order_relaxed); }

int64_t liveMessageRuns() { return g_liveRuns.load(std::memory_order_relaxed); }

size_t idleMessageRunBytes() { return runBlocks().idleBytes(); }

void releaseMessageRun(MessageRun* run, int64_t holds) {
    if (run->holders.fetch_sub(holds, std::memory_order_acq_rel) == holds) delete run;
}

void retireMessageRun(MessageRun* run) {
    releaseMessageRun(run, MessageRun::kOwnerBias - run->handedOut);
}

void* MessageRun::take(size_t bytes, size_t alignment) {
    void* storage = arena.AllocateAligned(bytes, alignment);
    ++handedOut;
    return storage;
}

MessageRun* threadMessageRun() {
    MessageRun* run = t_run;
    if (run) {
        const size_t used = run->arena.SpaceUsed();
        t_largestBuilt = std::max(t_largestBuilt, used - run->usedAtLastLook);
        run->usedAtLastLook = used;
        if (runFull(*run, used)) {
            retireThreadMessageRun();
            run = nullptr;
        }
    }
    if (!run) {
        if (t_runsEnded) return nullptr;
        thread_local ThreadEnd end;
        run = t_run = new MessageRun(threadRunOptions());
    }
    return run;
}

void retireThreadMessageRun() {
    if (t_run) retireMessageRun(std::exchange(t_run, nullptr));
}

bool threadHoldsMessageRun() { return t_run != nullptr; }
