// The simulator program's control lines (--commands on standard input, and
// the fault names of --fault), parsed apart from acting on them so that the
// parser can be tested and fuzzed on its own.
#ifndef PKM_TOOLS_PKMIFARE232_SIM_SIM_CONTROL_H
#define PKM_TOOLS_PKMIFARE232_SIM_SIM_CONTROL_H

#include <string>
#include <vector>

#include "sim/ReaderSim.h"

namespace pkm::tools {

struct FaultName {
    const char* name;
    sim::Fault fault;
    const char* help;  // for --help; null for "none"
};
// Every fault --fault and the "fault" line take, in help order.
const std::vector<FaultName>& fault_names();

// "name" or "name:count" (count 1..1000000000, default 1).
bool parse_fault(const std::string& text, sim::Fault* fault, int* count);

// The faults on card writes: "NAME@N" arms NAME for the Nth card write
// from now (N 1..1000000000, default 1), where "NAME:COUNT" means the first
// COUNT requests.
struct WriteFaultName {
    const char* name;
    sim::WriteFault fault;
    const char* help;
};
const std::vector<WriteFaultName>& write_fault_names();
bool parse_write_fault(const std::string& text, sim::WriteFault* fault, int* nth);

struct ControlLine {
    enum Kind {
        kEmpty,     // blank line: nothing to do
        kQuit,
        kFault,     // fault, count
        kWriteFault,  // write_fault, count (the Nth write)
        kCard,      // card insert (flag true) / remove (false)
        kCardLoad,  // path
        kCardSave,  // path
        kGap,       // gap_ms
        kPaced,     // flag
        kStatus,
        kMalformed,
    };
    Kind kind = kEmpty;
    sim::Fault fault = sim::Fault::kNone;
    sim::WriteFault write_fault = sim::WriteFault::kNone;
    int count = 0;
    bool flag = false;
    unsigned gap_ms = 0;
    std::string path;
};

ControlLine parse_control_line(const std::string& line);

}  // namespace pkm::tools

#endif
