#include "emulator/report/VerdictText.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace dxe_emu {

void RenderVerdictText(const nlohmann::ordered_json &doc, std::ostream &out) {
  out << doc["decision"].get<std::string>() << "\n";
  if (doc.contains("digests")) {
    for (const auto &[key, value] : doc["digests"].items()) out << key << " " << value.get<std::string>() << "\n";
  }
  out << "reason: " << doc["reason"].get<std::string>() << "\n";
  out << "status: " << doc["status"].get<std::string>() << " (origin " << doc["origin"].get<std::string>() << ", "
      << doc["driver"].get<std::string>() << ")\n";
  for (const auto &s : doc["signatures"]) {
    out << "signature " << s["index"].get<size_t>() << ": ";
    if (s.contains("error")) {
      out << "unreadable: " << s["error"].get<std::string>() << "\n";
      continue;
    }
    out << "signer " << s["signer"].get<std::string>() << ", issuer " << s["issuer"].get<std::string>() << ", digest "
        << s["digest_algorithm"].get<std::string>();
    if (s.contains("timestamp"))
      out << ", timestamp " << s["timestamp"]["time"].get<std::string>() << " by "
          << s["timestamp"]["authority"].get<std::string>();
    out << "\n";
  }
  for (const auto &e : doc["execution_info"]) {
    out << "execution info: " << e["action_name"].get<std::string>() << " (" << e["action"].get<uint32_t>() << ") "
        << e["name"].get<std::string>() << " path " << e["device_path"].get<std::string>();
    for (const auto &l : e["signature_lists"])
      for (const auto &d : l["signatures"]) out << " [" << l["type"].get<std::string>() << " " << d.get<std::string>() << "]";
    out << "\n";
  }
  if (const auto &a = doc["authority"]; !a.is_null())
    out << "authority: db offset " << a["offset"].get<uint32_t>() << " size " << a["size"].get<uint32_t>() << " ("
        << a["db_entry"].get<std::string>() << ")\n";
  for (const auto &u : doc.value("updates", nlohmann::ordered_json::array())) {
    out << "update: " << u["database"].get<std::string>() << " from " << u["file"].get<std::string>() << ", time "
        << u["time"].get<std::string>() << ", ";
    if (!u.contains("error")) {
      out << "signed by ";
      for (size_t i = 0; i < u["signers"].size(); i++) out << (i ? "; " : "") << u["signers"][i].get<std::string>();
    } else {
      out << "signature unreadable: " << u["error"].get<std::string>();
    }
    out << " (the update's signature is shown, not judged)\n";
  }
  for (const auto &m : doc["measurements"]) out << "measured: type " << m["type"].get<int>() << " " << m["path"].get<std::string>() << "\n";
}

}  // namespace dxe_emu
