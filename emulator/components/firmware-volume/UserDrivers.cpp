#include "emulator/components/firmware-volume/UserDrivers.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>

#include "IndustryStandard/PeImage.h"
#include "emulator/components/firmware-volume/DepexText.h"
#include "emulator/components/firmware-volume/FfsFormat.h"

namespace ffs2 {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

bool EndsWithAnyCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && SameDriverName(text.substr(text.size() - suffix.size()), suffix);
}

// The list driver whose image a file name is, or nullptr.
const VolumeDriver *ListDriverOf(const std::string &fileName) {
  for (const VolumeDriver &d : VolumeDrivers())
    if (SameDriverName(fileName, std::string(d.Name) + ".efi")) return &d;
  return nullptr;
}

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", value);
  return text;
}

// Letters, digits and a few marks: the name shows in reports and stands for the file in them.
bool UsableName(std::string_view name) {
  return !name.empty() && name.size() <= 128 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

}  // namespace

std::string DriverImageProblem(std::span<const uint8_t> image) {
  EFI_IMAGE_DOS_HEADER dos;
  if (image.size() < sizeof dos)
    return "not a PE32+ image: " + std::to_string(image.size()) + " bytes, too short for its MZ header";
  std::memcpy(&dos, image.data(), sizeof dos);
  if (dos.e_magic != EFI_IMAGE_DOS_SIGNATURE) return "not a PE32+ image: no MZ signature";
  constexpr size_t kThroughSubsystem = __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Subsystem) + 2;
  if (dos.e_lfanew > image.size() || image.size() - dos.e_lfanew < kThroughSubsystem)
    return "not a PE32+ image: its PE header at " + Hex(dos.e_lfanew) + " runs past the end of the file";
  EFI_IMAGE_NT_HEADERS64 nt{};
  std::memcpy(&nt, image.data() + dos.e_lfanew, std::min(sizeof nt, image.size() - dos.e_lfanew));
  if (nt.Signature != EFI_IMAGE_NT_SIGNATURE) return "not a PE32+ image: no PE signature at " + Hex(dos.e_lfanew);
  if (nt.OptionalHeader.Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) return "a PE32 (32-bit) image, not PE32+";
  if (nt.OptionalHeader.Magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    return "not a PE32+ image: optional header magic " + Hex(nt.OptionalHeader.Magic);
  if (nt.FileHeader.SizeOfOptionalHeader < kThroughSubsystem - __builtin_offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader))
    return "not a PE32+ image: its optional header (" + std::to_string(nt.FileHeader.SizeOfOptionalHeader) +
           " bytes) ends before the subsystem";
  if (nt.FileHeader.Machine != IMAGE_FILE_MACHINE_X64)
    return "an image for machine " + Hex(nt.FileHeader.Machine) + ", not x64 (0x8664)";
  const unsigned subsystem = nt.OptionalHeader.Subsystem;
  if (subsystem == EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER || subsystem == EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER)
    return {};
  const std::string what = subsystem == EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION ? "a UEFI application (subsystem 10)"
                                                                            : "subsystem " + std::to_string(subsystem);
  return what + ", not a DXE driver (11, boot-service driver, or 12, runtime driver)";
}

std::string ReadDescription(std::string_view text, std::string_view stem, UserDriver *driver) {
  // nlohmann keeps the last of two fields of one name: a second one is refused instead.
  std::string twice;
  std::set<std::string> keys;
  const json::parser_callback_t once = [&](int depth, json::parse_event_t event, json &parsed) {
    if (event == json::parse_event_t::key && depth == 1 && !keys.insert(parsed.get<std::string>()).second &&
        twice.empty())
      twice = parsed.get<std::string>();
    return true;
  };
  json j;
  try {
    j = json::parse(text.begin(), text.end(), once);
  } catch (const json::exception &e) {  // a syntax error, or a number too large for any type
    const std::string what = e.what();
    const size_t at = what.find("] ");
    return "not JSON: " + (at == std::string::npos ? what : what.substr(at + 2));
  }
  if (!j.is_object()) return "not a JSON object ({\"guid\": ..., \"name\": ..., \"depex\": ...})";
  if (!twice.empty()) return "field \"" + twice + "\" given twice";
  for (const auto &[key, value] : j.items())
    if (key != "guid" && key != "name" && key != "depex")
      return "unknown field \"" + key + "\" (a description has guid, name and depex)";

  const auto guid = j.find("guid");
  if (guid == j.end()) return "no \"guid\": the driver's FFS file name (8-4-4-4-12 hexadecimal digits) is needed";
  if (!guid->is_string()) return "\"guid\" is not a string";
  const std::string guidText = guid->get<std::string>();
  if (!ParseGuidText(guidText, &driver->File))
    return "\"guid\": malformed GUID " + guidText + " (a GUID is 8-4-4-4-12 hexadecimal digits)";

  driver->Name = std::string(stem);
  if (const auto name = j.find("name"); name != j.end()) {
    if (!name->is_string()) return "\"name\" is not a string";
    driver->Name = name->get<std::string>();
  }
  if (!UsableName(driver->Name))
    return "\"name\" " + json(driver->Name).dump() + " is not 1 to 128 letters, digits, '_', '-' or '.'" +
           (j.contains("name") ? "" : " (the image's name is taken when \"name\" is left out)");

  driver->Depex.clear();
  if (const auto depex = j.find("depex"); depex != j.end()) {
    if (!depex->is_string()) return "\"depex\" is not a string (leave it out for a driver without one)";
    const std::string depexText = depex->get<std::string>();
    std::string error;
    if (!depex::FromText(depexText, ResolveDepexName, &driver->Depex, &error))
      return "\"depex\" " + json(depexText).dump() + ": " + error;
  }
  return {};
}

UserDriverScan FindUserDrivers(const fs::path &dir, const ReadFile &read) {
  UserDriverScan scan;
  std::vector<fs::path> images, descriptions;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code statusError;
    if (it->is_directory(statusError)) continue;
    const std::string name = it->path().filename().string();
    if (EndsWithAnyCase(name, std::string(".efi") + kDescriptionSuffix))
      descriptions.push_back(it->path());
    else if (EndsWithAnyCase(name, ".efi") && ListDriverOf(name) == nullptr)
      images.push_back(it->path());
  }
  std::sort(images.begin(), images.end());  // the same volume on every run
  std::sort(descriptions.begin(), descriptions.end());

  for (const fs::path &d : descriptions) {
    const fs::path image = d.parent_path() / d.stem();  // X.efi.json -> X.efi
    if (const VolumeDriver *listed = ListDriverOf(image.filename().string()))
      scan.Problems.push_back(d.string() + ": " + image.filename().string() + " is " + listed->Name +
                              ", a driver of the volume's list, whose GUID, name and depex are fixed; the description "
                              "would not be used");
    else if (std::find(images.begin(), images.end(), image) == images.end())
      scan.Problems.push_back(d.string() + ": a description without its image " + image.string());
  }

  for (const fs::path &image : images) {
    const fs::path description = image.string() + kDescriptionSuffix;
    if (std::find(descriptions.begin(), descriptions.end(), description) == descriptions.end()) {
      scan.Problems.push_back(image.string() + ": no description " + description.filename().string() +
                              " beside it: a driver that is not one of the volume's list needs one, with at least "
                              "its \"guid\"");
      continue;
    }
    std::string problem;
    UserDriver driver;
    driver.Source = image.string();
    std::optional<std::vector<uint8_t>> bytes = read(image, &problem);
    if (!bytes) {
      scan.Problems.push_back(problem);
      continue;
    }
    if (problem = DriverImageProblem(*bytes); !problem.empty()) {
      scan.Problems.push_back(image.string() + ": " + problem);
      continue;
    }
    driver.Image = std::move(*bytes);
    std::optional<std::vector<uint8_t>> text = read(description, &problem);
    if (!text) {
      scan.Problems.push_back(problem);
      continue;
    }
    if (text->size() > kMaxDescriptionSize) {
      scan.Problems.push_back(description.string() + ": " + std::to_string(text->size()) +
                              " bytes; a description is at most " + std::to_string(kMaxDescriptionSize));
      continue;
    }
    const std::string stem = image.stem().string();
    if (problem = ReadDescription({reinterpret_cast<const char *>(text->data()), text->size()}, stem, &driver);
        !problem.empty()) {
      scan.Problems.push_back(description.string() + ": " + problem);
      continue;
    }
    scan.Drivers.push_back(std::move(driver));
  }
  return scan;
}

}  // namespace ffs2
