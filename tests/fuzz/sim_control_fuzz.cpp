// libFuzzer entry: the simulator program's control lines (standard input
// with --commands) and fault names (--fault). Each line parses to one
// command with its values in range, or to "malformed".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/pkmifare232-sim/sim_control.h"

using namespace pkm::tools;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t nl = input.find('\n', start);
        if (nl == std::string::npos) nl = input.size();
        const std::string line = input.substr(start, nl - start);
        const ControlLine c = parse_control_line(line);
        switch (c.kind) {
            case ControlLine::kFault:
                if (c.count < 1 || c.count > 1000000000) std::abort();
                break;
            case ControlLine::kGap:
                if (c.gap_ms < 21 || c.gap_ms > 5000) std::abort();
                break;
            case ControlLine::kCardLoad:
            case ControlLine::kCardSave:
                if (c.path.empty()) std::abort();
                break;
            default:
                break;
        }
        pkm::sim::Fault f;
        int count = 0;
        if (parse_fault(line, &f, &count) && (count < 1 || count > 1000000000)) std::abort();
        start = nl + 1;
    }
    return 0;
}
