#pragma once
// GLib's and GTK's own complaints, their criticals and warnings, in what a
// program wrote: a desktop flow that draws one has a fault, even where it goes
// on working. glib_complaint_recorder.hpp records them in this process.

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {

// The lines of a program's output that carry one, as GLib writes them:
// "(program:1234): Gdk-CRITICAL **: ..." or "** (program:1234): WARNING **: ...".
inline std::vector<std::string> glib_complaints(const std::string& output) {
    static const std::regex complaint(R"((^|[ -])(CRITICAL|WARNING) \*\*: )");
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, complaint)) {
            found.push_back(line);
        }
    }
    return found;
}

}  // namespace qv::test
