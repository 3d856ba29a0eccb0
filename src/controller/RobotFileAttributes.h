#pragma once
// The attributes the controller, the geometries and the bus drivers read from
// each element of the robot file. An attribute no reader takes is named in
// the log; one that is a slip of a known attribute the element lacks
// ("radus1" for "radius1", "cycletimems" for "CycleTimeMS") is refused, since
// the reader would silently take that attribute's default instead.

#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}  // namespace tinyxml2

namespace RobotFileAttributes {

struct Finding {
    std::string element;
    std::string attribute;
    int line = 0;
    // The known attribute it is a slip of, empty when it is merely not read.
    std::string meant;
};

// Every attribute of the robot file's elements (below `robot`) that no reader
// takes. Elements the table does not know are left alone.
std::vector<Finding> Check(const tinyxml2::XMLElement* robot);

// Whether `written` is a slip of `known`: the same but for letter case, or a
// letter or two apart (one for short names; none for names of two letters).
bool IsSlipOf(const std::string& written, const std::string& known);

// Logs each finding naming the file and line; a slip sets serious-fail reason
// 39 naming both attributes. True when nothing was refused.
bool Report(const tinyxml2::XMLElement* robot, const std::string& path);

}  // namespace RobotFileAttributes
