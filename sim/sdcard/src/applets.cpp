/*
 * Maps an applet name to a new applet; only "skf" receives the state directory, and an unknown
 * name yields nullptr.
 */
#include "applets.h"

#include "skf_applet.h"
#include "test_applet.h"

namespace sdsim {

std::unique_ptr<Applet> make_applet(const std::string& name, const std::string& state_dir) {
  if (name == "test") return std::make_unique<TestApplet>();
  if (name == "skf") return std::make_unique<skf::SkfApplet>(state_dir);
  return nullptr;
}

std::vector<std::string> applet_names() { return {"test", "skf"}; }

}  // namespace sdsim
