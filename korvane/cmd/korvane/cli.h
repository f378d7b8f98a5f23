#pragma once
// The korvane command line: command choice, flags with environment defaults, usage text.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvane/internal/tunnel/reality_config.h"

namespace korvane::cmd {

inline constexpr std::string_view kVersion = "v1.0.12";

// Fixed when the program is built; empty means there is no default hub URL.
#ifndef KORVANE_DEFAULT_HUB_DOMAIN
#define KORVANE_DEFAULT_HUB_DOMAIN ""
#endif
inline constexpr std::string_view kDefaultHubDomain = KORVANE_DEFAULT_HUB_DOMAIN;

// "https://" + domain, or empty when the domain is empty.
std::string DefaultHubURL(std::string_view domain);

// The usage text with both placeholders filled from the domain (or a fixed example URL).
std::string UsageText(std::string_view domain);

using tunnel::RealityConfig;

struct StartOptions {
  std::string tunnelURL;
  std::string tunnelToken;
  std::string hub;
  std::string appURL;
  std::optional<RealityConfig> reality;
  bool qr = false;
};

// What a command does once its arguments are read; each returns the exit status.
struct Commands {
  std::function<int(const StartOptions&)> start;
  std::function<int(const std::string& hub)> login;
  std::function<int(const std::string& hub)> logout;
  std::function<int(const std::string& tunnelURL, const std::string& tunnelToken,
                    const std::string& appURL)>
      qr;
  std::function<int()> status;
  std::function<int(const std::string& token)> rotateToken;
};

// Reads one variable; set but empty counts as unset.
using Getenv = std::function<std::string(const std::string& name)>;
std::string ProcessGetenv(const std::string& name);

struct IO {
  std::string out;
  std::string err;
};

// Chooses and runs a command from the arguments after the program name; returns the exit
// status (0 done, 1 missing or unknown command, 2 bad flag). Text for the user goes to io.
int Dispatch(const std::vector<std::string>& args, const Commands& commands, const Getenv& env,
             std::string_view hubDomain, IO& io);

}  // namespace korvane::cmd
