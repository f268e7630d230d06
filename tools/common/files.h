// Small text files the system keeps (sysfs attributes): their first line.
#ifndef PKM_TOOLS_COMMON_FILES_H
#define PKM_TOOLS_COMMON_FILES_H

#include <string>

namespace pkm::tools {

// The file's first line without its trailing blanks and CR; "" where the
// file cannot be read.
std::string first_line(const std::string& path);

}  // namespace pkm::tools

#endif
