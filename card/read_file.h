// Reading a whole input file (or standard input) with a bounded size.
#ifndef PKM_CARD_READ_FILE_H
#define PKM_CARD_READ_FILE_H

#include <cstddef>
#include <string>

#include "card/model/hex.h"

namespace pkm::card {

// Reads the whole file ("-": standard input). False with *error ("cannot
// open FILE: reason"), also for a file too big for any file this tool
// reads (kMaxFileSize), and for one there is not the memory to hold. A
// file takes its own size in memory (standard input up to twice that).
constexpr std::size_t kMaxFileSize = 64u << 20;
bool read_file(const std::string& path, Bytes* out, std::string* error);

}  // namespace pkm::card

#endif
