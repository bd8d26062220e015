#pragma once
// What the test cloud answers, one entry per path: the program's help text
// lists this table, so a new endpoint adds its line here.

#include <string>
#include <vector>

namespace cloudsim {

struct ServedPath {
    std::string method;
    std::string path; // "{id}" stands for any one path segment
    std::string what;
};

const std::vector<ServedPath>& servedPaths();

} // namespace cloudsim
