#include "tools/common/exit_codes.h"

namespace pkm::tools {

int exit_for_result(uint8_t result) {
    switch (result) {
        case 0:
            return kExitOk;
        case 1:
            return kExitNotOpen;
        case 2:
            return kExitBadReply;
        case 3:
            return kExitWriteFailed;
        case 4:
            return kExitNoAnswer;
        case 6:
            return kExitBadAnswer;
        case 7:
            return kExitBadArgs;
        case 255:
            return kExitRefused;
        default:
            return kExitStatus;
    }
}

}  // namespace pkm::tools
