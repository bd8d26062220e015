// The Telnet debug connection's input parser fed arbitrary client bytes in
// arbitrary blocks: the line it holds never passes its cap, every line it
// hands the shell ends in one LF (and holds no other), and what it echoes
// stays in proportion to what came in.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "agentlib/terminal/TelnetInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    TelnetInput input;
    size_t at = 0;
    while (at < size) {
        // The first byte of each block gives its length.
        const size_t block = std::min<size_t>(size - at - 1 + 1, static_cast<size_t>(data[at]) + 1);
        const char* bytes = reinterpret_cast<const char*>(data + at);
        if (block > 0 && data[at] == 0) input.setEcho(!(at & 1));
        size_t echoed = 0;
        for (const TelnetInput::Action& action : input.feed(bytes, block)) {
            if (action.kind == TelnetInput::Action::LINE) {
                fuzzCheck(!action.bytes.empty() && action.bytes.back() == '\n');
                fuzzCheck(action.bytes.find('\n') == action.bytes.size() - 1);
                fuzzCheck(action.bytes.size() <= TelnetInput::kMaxLine + 1);
            } else {
                echoed += action.bytes.size();
            }
        }
        // At most DEL's three bytes, or a line end's two, per byte in.
        fuzzCheck(echoed <= 3 * block);
        fuzzCheck(input.pendingLine().size() <= TelnetInput::kMaxLine);
        at += block;
    }
    return 0;
}
