// The card's application directory as 'mad' and 'view' show it.
#ifndef PKM_TOOLS_PKMIFARE232_MAD_COMMAND_H
#define PKM_TOOLS_PKMIFARE232_MAD_COMMAND_H

#include <cstdint>
#include <string>

#include "tool.h"

namespace pkm::tools {

// Sector 0's and, where there is one, sector 16's directory bytes.
struct DirectoryBytes {
    uint8_t general_purpose = 0;     // byte 9 of sector 0's trailer
    const uint8_t* mad1 = nullptr;   // blocks 1 and 2
    const uint8_t* mad2 = nullptr;   // blocks 64 to 66, where read
    std::string no_mad2;             // why mad2 is nullptr, where the card should have it
};

// Prints the directory (each line after `indent`) and fills *out with it.
// Returns "" when it was read, else why not: no directory there (the
// general purpose byte says so), a version it does not name, a wrong CRC.
std::string show_directory(Context& ctx, const DirectoryBytes& d, const char* indent, Json* out);

}  // namespace pkm::tools

#endif
