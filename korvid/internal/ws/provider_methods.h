#pragma once
// The pieces of provider.list, provider.switch and provider.add that stand on their own.
#include <string>

#include "common/json.h"

namespace korvid::ws {

// A stored settings fragment as clients see it: re-encoded, every credential in its env masked.
std::string maskedSettingsConfig(const std::string& settingsConfig);
// Applies a provider's fragment to Claude's settings: env merged entry by entry, every other
// key replaced whole.
void mergeProviderSettings(common::json::Object& settings, const common::json::Object& fragment);
// The fragment's model, else its env.ANTHROPIC_MODEL, else empty.
std::string providerModel(const common::json::Object& fragment);
// The fragment provider.add stores, compact with keys in byte order.
std::string newProviderFragment(const std::string& baseUrl, const std::string& authToken, const std::string& model);

}  // namespace korvid::ws
