#pragma once
// Folders and files made with the mode asked for, whatever the caller's
// umask: an installer run under umask 000 must not leave /var/lib/kesto
// writable by everyone, nor one under umask 077 a status file the status
// console cannot read.

#include <string>

#include <sys/types.h>

// Creates `path` and each missing folder above it, each with exactly `mode`
// (an existing folder keeps its mode). Returns 0 or the errno value of the
// failing step (ENOTDIR when something else is in the way).
int createFolders(const std::string& path, mode_t mode);

// Creates `path` alone with exactly `mode`; 0 when made or already a folder
// (its mode then unchanged), else the errno value.
int createFolder(const std::string& path, mode_t mode);

// Sets the mode of an open file to exactly `mode`; 0 or errno.
int setExactMode(int fd, mode_t mode);

// Opens the file `directory`/`prefix`XXXXXX, made new (O_EXCL) under a name
// no one can guess, with exactly `mode`. Returns the descriptor (close on
// exec) and sets `path`, or -1 with errno set.
int createUniqueFile(const std::string& prefix, mode_t mode, std::string& path);
