#pragma once
// The pieces of machine state the diagnostic document carries, each as a
// list of lines (a JSON array of strings). Every line passes through
// appendEscapedLine, so a list holds printable ASCII only. A collector
// reports its own failures as lines (or a warning) and carries on.
//
// Programs are started with argument vectors, never through a command
// interpreter, and under a time limit with bounded output; what can be read
// in process is read in process.

#include <Poco/JSON/Array.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

using LineList = Poco::JSON::Array::Ptr;
using LinePredicate = std::function<bool(const std::string&)>;

LineList newLineList();

// Appends text (up to its first NUL) as one line: unchanged when it is all
// 0x20-0x7E; else \b \t \n \f \r for those controls and "U+" with four
// lower-case hex digits for every other byte outside 0x20-0x7E.
void appendEscapedLine(LineList list, const std::string& text);

// The last n lines of a text file; empty when it cannot be opened.
LineList tailFile(const std::string& path, std::size_t n);

// Runs argv (argv[0] the program) and appends the shown command line, then
// each output line the predicate accepts (a last line without a line feed
// too). A program that cannot start gives only "Could not read output from "
// and the shown command line.
LineList commandOutput(LineList list, const std::string& shownCommand, const std::vector<std::string>& argv,
                       const LinePredicate& predicate);

bool acceptAnyLine(const std::string& line);
// False for a line holding "KB" followed by five or more digits.
bool isNotHotfixLine(const std::string& line);

// Appends a heading line and the lines of a small text file (for example
// /etc/os-release), each through the predicate.
LineList fileLines(LineList list, const std::string& heading, const std::string& path,
                   const LinePredicate& predicate);

// The name lookup of host in process: the shown line, the canonical name and
// every address getaddrinfo gives, or why it failed; then the name servers
// of resolvConf.
LineList hostLookup(LineList list, const std::string& host, const std::string& resolvConf = "/etc/resolv.conf");

// The executables and links under folder (links with their targets), at
// most maxLines lines, depth limited.
LineList folderListing(LineList list, const std::string& folder, std::size_t maxLines = 500);

// "drive total free avail (megabytes)", then one line per mount of a block
// device or a disk file system in mountsFile: its mount point and the sizes
// from statvfs shifted right by 20 bits, or "<mount> statvfs failed <errno>".
LineList diskSpace(const std::string& mountsFile = "/proc/self/mounts");

// The main registry key's values as "name: value"; proxy-user and
// proxy-pass (and names leading parts of them) left out, every secret-like
// name (secret, pass, token, key, credential) shown as "<redacted>".
LineList registryValues();

// The install folder's owner, group and mode bits (uid 0 stands for the
// local system account), and whether root alone may write it.
LineList permissionSettings(LineList list, const std::string& folder);

// The program's own firewall rules (grouping "Kesto") in the rule store, and
// the host firewall's rules that name Kesto, read with `nft -j list ruleset`.
LineList firewallSettings(LineList list);
