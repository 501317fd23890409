#include "applets.h"

#include "test_applet.h"

namespace sdsim {

std::unique_ptr<Applet> make_applet(const std::string& name, const std::string&) {
  if (name == "test") return std::make_unique<TestApplet>();
  return nullptr;
}

std::vector<std::string> applet_names() { return {"test"}; }

}  // namespace sdsim
