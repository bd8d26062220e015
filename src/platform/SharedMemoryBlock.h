#pragma once
// A small named block of memory shared between processes (the heartbeat of
// the two services): POSIX shared memory, 0600 and owned by the running user,
// so that no other user can read, fake or stop the beats. A block left by
// someone else under the name is never used: the creator replaces it and an
// opener refuses it.

#include <cstddef>
#include <memory>
#include <string>

class SharedMemoryBlock {
public:
    // name: "/KestoWatchdog"-style. On failure nullptr with error set to an
    // errno value.
    static std::unique_ptr<SharedMemoryBlock> create(const std::string& name, std::size_t size, int& error);
    // ENOENT when no block exists; EPERM when it is not private to the owner
    // (root or the running user); EINVAL when it is smaller than size.
    static std::unique_ptr<SharedMemoryBlock> open(const std::string& name, std::size_t size, int& error);

    // Unmaps; the creator also removes the name, so a stopped creator leaves
    // no block behind.
    ~SharedMemoryBlock();
    SharedMemoryBlock(const SharedMemoryBlock&) = delete;
    SharedMemoryBlock& operator=(const SharedMemoryBlock&) = delete;

    void* data() const { return m_data; }
    std::size_t size() const { return m_size; }

private:
    SharedMemoryBlock(std::string name, void* data, std::size_t size, bool owner);

    std::string m_name;
    void* m_data;
    std::size_t m_size;
    bool m_owner;
};
