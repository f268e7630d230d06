#include "tools/pkmifare232-sim/sim_control.h"

#include <vector>

#include "card/model/hex.h"

namespace pkm::tools {

using card::parse_int;

const std::vector<FaultName>& fault_names() {
    static const std::vector<FaultName> names = {
        {"none", sim::Fault::kNone, nullptr},
        {"silence", sim::Fault::kSilence, "no acknowledgement, no reply"},
        {"no-reply", sim::Fault::kNoReply, "acknowledgement only"},
        {"late-reply", sim::Fault::kLateReply, "reply 1.2 s after the acknowledgement"},
        {"late-ack", sim::Fault::kLateAck, "acknowledgement (and reply) 1.2 s late"},
        {"wrong-ack", sim::Fault::kWrongAck, "acknowledgement byte 0xAA"},
        {"merged-ack", sim::Fault::kMergedAck, "acknowledgement and reply in one burst"},
        {"bad-checksum", sim::Fault::kBadChecksum, "reply checksum off by one"},
        {"bad-start", sim::Fault::kBadStart, "reply start byte 0x00"},
        {"bad-end", sim::Fault::kBadEnd, "reply end byte 0x00"},
        {"short-reply", sim::Fault::kShortReply, "last data byte dropped"},
        {"long-reply", sim::Fault::kLongReply, "one extra data byte"},
        {"status-only", sim::Fault::kStatusOnly, "the status byte alone, no data"},
        {"overlong", sim::Fault::kOverlong, "a 100-byte reply"},
        {"stale-before", sim::Fault::kStaleBefore, "3 stale bytes, a gap, then the answer"},
        {"hang-up", sim::Fault::kHangUp, "close the line (the port is dead after)"},
    };
    return names;
}

bool parse_fault(const std::string& text, sim::Fault* fault, int* count) {
    std::string name = text;
    *count = 1;
    // "silence:1000" splits at the first colon into the name "silence" and the count 1000;
    // "silence:0" is refused. A name without a colon keeps the count 1.
    if (const std::size_t colon = name.find(':'); colon != std::string::npos) {
        long c;
        if (!parse_int(name.substr(colon + 1), 1, 1000000000, &c)) return false;
        *count = static_cast<int>(c);
        name.resize(colon);
    }
    for (const FaultName& f : fault_names())
        if (name == f.name) {
            *fault = f.fault;
            return true;
        }
    return false;
}

const std::vector<WriteFaultName>& write_fault_names() {
    static const std::vector<WriteFaultName> names = {
        {"remove-card", sim::WriteFault::kRemoveCard,
         "the write is done, then the card leaves the field\n"
         "(until 'card insert')"},
        {"torn-write", sim::WriteFault::kTornOld,
         "answered as done, the blocks keep their old bytes"},
        {"torn-garbage", sim::WriteFault::kTornGarbage,
         "answered as done, the first data block gets garbage\n"
         "(a trailer keeps its old bytes)"},
    };
    return names;
}

bool parse_write_fault(const std::string& text, sim::WriteFault* fault, int* nth) {
    std::string name = text;
    *nth = 1;
    if (const std::size_t at = name.find('@'); at != std::string::npos) {
        long n;
        if (!parse_int(name.substr(at + 1), 1, 1000000000, &n)) return false;
        *nth = static_cast<int>(n);
        name.resize(at);
    }
    for (const WriteFaultName& f : write_fault_names())
        if (name == f.name) {
            *fault = f.fault;
            return true;
        }
    return false;
}

ControlLine parse_control_line(const std::string& line) {
    std::vector<std::string> w;
    for (std::size_t pos = 0; pos < line.size();) {
        const std::size_t start = line.find_first_not_of(" \t\r", pos);
        if (start == std::string::npos) break;
        const std::size_t end = line.find_first_of(" \t\r", start);
        w.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        pos = end == std::string::npos ? line.size() : end;
    }
    ControlLine c;
    if (w.empty()) return c;
    long n;
    if (w[0] == "quit") {
        c.kind = ControlLine::kQuit;
    } else if (w[0] == "fault" && (w.size() == 2 || w.size() == 3) &&
               parse_fault(w[1], &c.fault, &c.count) &&
               (w.size() == 2 || parse_int(w[2], 1, 1000000000, &n))) {
        c.kind = ControlLine::kFault;
        if (w.size() == 3) c.count = static_cast<int>(n);
    } else if (w[0] == "fault" && w.size() == 2 && parse_write_fault(w[1], &c.write_fault, &c.count)) {
        c.kind = ControlLine::kWriteFault;
    } else if (w[0] == "card" && w.size() == 2 && (w[1] == "remove" || w[1] == "insert")) {
        c.kind = ControlLine::kCard;
        c.flag = w[1] == "insert";
    } else if (w[0] == "card" && w.size() == 3 && (w[1] == "load" || w[1] == "save")) {
        c.kind = w[1] == "load" ? ControlLine::kCardLoad : ControlLine::kCardSave;
        c.path = w[2];
    } else if (w[0] == "gap" && w.size() == 2 && parse_int(w[1], sim::kMinGapMs, sim::kMaxGapMs, &n)) {
        c.kind = ControlLine::kGap;
        c.gap_ms = static_cast<unsigned>(n);
    } else if (w[0] == "paced" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        c.kind = ControlLine::kPaced;
        c.flag = w[1] == "on";
    } else if (w[0] == "status" && w.size() == 1) {
        c.kind = ControlLine::kStatus;
    } else {
        c.kind = ControlLine::kMalformed;
    }
    return c;
}

}  // namespace pkm::tools
