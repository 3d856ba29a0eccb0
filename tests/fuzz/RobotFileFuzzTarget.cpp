// Fuzz entry point of the robot file's attribute check: any text, read as a
// robot file, is checked without a crash or hang, and a slip it names is one
// by the check's own rule.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <tinyxml2.h>

#include "controller/RobotFileAttributes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tinyxml2::XMLDocument document;
    if (document.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) return 0;
    const tinyxml2::XMLElement* robot = document.FirstChildElement("Robot");
    if (robot == nullptr) return 0;
    for (const RobotFileAttributes::Finding& f : RobotFileAttributes::Check(robot)) {
        if (f.attribute.empty() || f.element.empty()) std::abort();
        if (!f.meant.empty() && !RobotFileAttributes::IsSlipOf(f.attribute, f.meant)) std::abort();
    }
    return 0;
}
