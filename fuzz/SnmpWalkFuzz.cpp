// A walk against a device that chooses every OID of its answers: answer
// after answer until the walk ends, with a small byte bound. Whatever the
// device sends, what the walk keeps lies in the subtree, only ever
// advances, stays within the bound, and the walk ends.
#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "agentlib/net/OidUtils.h"
#include "agentlib/snmp/SnmpWalkStep.h"

namespace {

constexpr size_t kMaxBytes = 4096;

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    uint8_t next() { return m_at < m_size ? m_data[m_at++] : 0; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzSetUp();
    Input input(data, size);
    SnmpVarBind root;
    const int rootLength = input.next() % 6;
    for (int i = 0; i < rootLength; ++i) root.add_path(input.next() % 4);
    SnmpVarBind last = root;
    SnmpVarBindList found;
    size_t bytes = 0;
    while (!input.empty()) {
        SnmpVarBindList answer;
        const int bindings = input.next() % 16;
        for (int b = 0; b < bindings; ++b) {
            SnmpVarBind* binding = answer.add_oids();
            const uint8_t shape = input.next();
            // Mostly the subtree's own prefix, then the device's choice.
            const int kept = (shape & 0x80) ? root.path_size() : (shape % (root.path_size() + 1));
            for (int i = 0; i < kept; ++i) binding->add_path(root.path(i));
            const int extra = shape % 5;
            for (int i = 0; i < extra; ++i) {
                const uint8_t component = input.next();
                binding->add_path(component == 0xff ? -1 : static_cast<int64_t>(component % 8));
            }
            if (input.next() & 1) binding->set_str(std::string(input.next(), 'v'));
        }
        const int before = found.oids_size();
        const WalkStep step = takeWalkAnswer(root, last, answer, found, bytes, kMaxBytes);
        fuzzCheck(found.oids_size() >= before);
        if (step.outcome == WalkOutcome::Continue) {
            fuzzCheck(found.oids_size() - before == answer.oids_size());
            continue;
        }
        fuzzCheck(step.outcome == WalkOutcome::Finished || step.stoppedAt >= 0);
        break;
    }
    size_t total = 0;
    for (int i = 0; i < found.oids_size(); ++i) {
        fuzzCheck(isInSubtree(root, found.oids(i)));
        if (i > 0) fuzzCheck(oidLess(found.oids(i - 1), found.oids(i)));
        total += found.oids(i).ByteSizeLong();
    }
    fuzzCheck(total == bytes && bytes <= kMaxBytes);
    return 0;
}
