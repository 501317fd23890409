// The applets a simulated card can carry, chosen by name (--applet).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "applet.h"

namespace sdsim {

// Creates the applet called `name`; `state_dir` (possibly empty) is where an
// applet may keep what must survive a restart. Returns nullptr for an
// unknown name.
std::unique_ptr<Applet> make_applet(const std::string& name, const std::string& state_dir);

// The names make_applet() knows.
std::vector<std::string> applet_names();

}  // namespace sdsim
