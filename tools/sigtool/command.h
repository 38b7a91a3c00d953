// Commands of varnoq-sigtool register themselves here, one file each.
#pragma once

#include <string>
#include <vector>

namespace varnoq::sigtool {

// Returns the process exit code: 0 success, 1 bad input, 2 usage.
using CommandFn = int (*)(const std::vector<std::string> &args);

struct Command {
    const char *name;
    const char *usage;
    CommandFn run;
};

bool registerCommand(const Command &command);

}  // namespace varnoq::sigtool
