// verify-image's answer as text: the decision, the digests, the reason, then one line per
// signature, execution-information entry, authority, update and measurement.
#pragma once
#include <iosfwd>

#include <nlohmann/json.hpp>

namespace dxe_emu {

void RenderVerdictText(const nlohmann::ordered_json &doc, std::ostream &out);

}  // namespace dxe_emu
