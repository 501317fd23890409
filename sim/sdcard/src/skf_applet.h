// The SKF applet of the simulated SD card: what the card's operating system
// answers to the SD key's SKF commands. Selected by its AID; applications,
// PINs, files, containers, key pairs and certificates persist in the state
// directory ("skf-applet.state"); session keys, hashes, MACs and the security
// state (device authenticated, PINs verified) live per host process until
// the card is powered off.
//
// Status words beyond 90 00: 63 Cx wrong PIN or device key (x tries left),
// 69 83 locked, 69 82 security state not satisfied, 69 85 conditions not
// satisfied (no challenge, no operation started, check failed), 6A 88
// application missing, 6A 89 application exists, 6A 91 container missing,
// 6A 92 file or container exists, 6A 93 file missing, 6A 94 key pair
// missing, 6A 95 session key missing, 6A 96 certificate missing, 6A 84 no
// room, 67 00 wrong length, 6A 86 wrong parameter, 6D 00 unknown command,
// 6A 9E more certificate bytes follow, 6A 9F more list bytes follow.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "applet.h"
#include "skf_card_state.h"

namespace sdsim::skf {

class SkfApplet : public Applet {
 public:
  explicit SkfApplet(std::string state_dir);
  ~SkfApplet() override;

  Bytes reset() override;
  AppletStep process(std::uint32_t session, std::span<const std::uint8_t> apdu) override;
  AppletStep resume(std::uint32_t session, const KeyStoreRequest& request,
                    std::span<const std::uint8_t> reply) override;

  // The factory device-authentication key of a new card.
  static constexpr char kFactoryDevKey[] = "1234567812345678";
  static constexpr const char* kStateFile = "skf-applet.state";

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sdsim::skf
