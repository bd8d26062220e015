#pragma once
// One row of the diagnostic shell's command table.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Message;

using ShellWords = std::vector<std::string>;
// Runs a command with the words of its line (command word first); true when
// it sent a request and waits for replies.
using ShellRequestHandler = std::function<bool(const ShellWords&)>;
// Gets every message while its command waits; true keeps it waiting.
using ShellResponseHandler = std::function<bool(const std::shared_ptr<Message const>&)>;

struct ShellCommand {
    std::string name;
    std::optional<std::string> args;
    std::string help;
    ShellRequestHandler request;
    ShellResponseHandler response;
};
