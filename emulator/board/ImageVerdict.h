// Would an image load under these Secure Boot inputs? ImageSecurityDxe runs on a small emulated
// platform of its own and FileAuthentication is asked, with a device path of the image's origin;
// the answer comes back with what the driver recorded (execution information, the authority
// table, the digests it asked for) and the reason for it, read from the image on the host.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/board/DatabaseFiles.h"

namespace dxe_emu {

struct VerdictInputs {
  std::string imageName;              // the file name the device path ends with
  const uint8_t *image = nullptr;     // the image, read in place by the driver
  size_t imageSize = 0;
  std::vector<uint8_t> databases[3];  // db, dbx, dbt as signature lists (empty: absent)
  std::vector<DatabaseUpdate> updates;  // the authenticated updates among them, shown in the answer
  int secureBoot = 1;
  int auditMode = -1;  // -1: the variable is absent
  std::string origin = "removable";  // fv, option-rom, removable, fixed or none
  bool allDigests = false;           // every Authenticode digest, not only SHA-256 and the driver's
  std::filesystem::path driversDir;  // where ImageSecurityDxe.efi is searched
  bool hostDrivers = false;
};

struct Verdict {
  bool allowed = false;
  // decision, status, reason, origin, driver, digests, signatures, execution_info, authority,
  // updates, measurements, signature_services (docs/verify-image.md).
  nlohmann::ordered_json doc;
};

// Nothing, with *problem, when the driver cannot be started or installs no usable protocol.
std::optional<Verdict> JudgeImage(const VerdictInputs &in, std::string *problem);

// What FileAuthentication's answer on an image rests on, read from the image and the databases on
// the host: the reason verify-image gives, and boot gives for each Secure Boot load.
struct DecisionFacts {
  std::span<const uint8_t> image;
  const std::vector<uint8_t> *db = nullptr, *dbx = nullptr;  // signature lists (empty or null: absent)
  int secureBoot = 1;
  int auditMode = -1;              // -1: the variable is absent
  bool platformFirmware = false;   // an origin that always executes (an option ROM of the platform)
  bool allowed = false;            // what FileAuthentication answered
  std::optional<uint32_t> authorityOffset;  // IMAGE_AUTHORITY_TABLE's db offset after this allowed load
};
std::string DecisionReason(const DecisionFacts &facts);
// "db list L entry E (certificate SUBJECT)" for the entry at this offset of db.
std::string DescribeDbEntry(const std::vector<uint8_t> &db, uint32_t offset);

}  // namespace dxe_emu
