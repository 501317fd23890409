// Gives the test process a /dev of its own: a private mount namespace with a
// tmpfs over /dev that holds the few real nodes a test needs and whatever
// simulated disks the tests create.
#pragma once

#include <string>

namespace vaultdisk_test {

// Sets up the private /dev; false (with a reason) when that is impossible,
// e.g. without the right to create a mount namespace. Must run before any
// thread starts.
bool enter_private_dev(std::string& why);
void leave_private_dev();

}  // namespace vaultdisk_test
