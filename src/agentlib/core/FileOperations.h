#pragma once
// File operations used for binary replacement and durable configuration:
// removal, moves that replace their target, symbolic links and fsync.
// Failures throw SystemError ("context: system text").

#include <cstddef>
#include <string>
#include <string_view>

// Deletes a file. Linux unlinks files that are in use, so the path is free
// at once; a missing file is an error.
void removeFile(const std::string& path);

// Moves a file over an existing target. Within one filesystem the rename is
// atomic; across filesystems the data is copied to a temporary name beside
// the target, flushed and renamed into place, then the source is removed.
// Failure: "failed to move file <from> -> <to>: <system text>".
void moveFile(const std::string& from, const std::string& to);

// Flushes a descriptor's data to stable storage. Returns 0 on success; -1
// with errno = EBADF when the descriptor is not open. Descriptors that cannot
// be synced (pipes, sockets) count as flushed. Other failures throw.
int fsyncFd(int fd);

// Creates a symbolic link at linkPath pointing at target.
// Failure: "failed to create symlink '<link>' -> '<target>': <system text>".
void createSymlink(const std::string& target, const std::string& linkPath);

// The target of a symbolic link; the path itself when it is not a link.
// A missing path throws "failed to create file handle: <system text>".
std::string readLink(const std::string& path);

// Writes all of data to a descriptor, resuming after short writes and
// signals. False on the first other failure, with errno as write left it.
bool writeAll(int fd, std::string_view data);
