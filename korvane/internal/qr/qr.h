#pragma once
// Connection QR codes: the local and remote payloads, the machine's local address, the public
// hub URL, the terminal rendering, the PNG image and the SIGUSR1 reprint.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace korvane::qr {

// Quiet zone on every side, in modules.
inline constexpr int kQuietZone = 4;
// Side of the /qr.png image, in pixels.
inline constexpr int kPNGSize = 256;

// The first non-loopback IPv4 address of the machine's interfaces (in the order the system
// lists them), or "".
std::string getLocalIP();

// Scheme and host alone ("https://host"): ws becomes http, wss and no scheme https; port,
// user, path, query and fragment dropped.
common::Result<std::string> normalizePublicHubURL(std::string_view raw);

// "<ws|wss>://<host>/ws/<user id or default>" from the app URL, else the tunnel URL; "" when the
// tunnel URL is empty or the URL chosen does not parse or has no host.
std::string buildRemoteQRURL(std::string_view tunnelURL, std::string_view appURL, std::string_view userID);

std::string localPayload(std::string_view ip, int port, std::string_view token);
std::string remotePayload(std::string_view remoteURL, std::string_view hubToken);

// A QR symbol with its quiet zone: size x size modules, row by row, true = dark.
struct Code {
  int size = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<size_t>(y) * size + x]; }
};

// Error-correction level M, the smallest version that holds the payload.
common::Result<Code> Encode(std::string_view payload);
// Two module rows per line in half blocks; light modules drawn, dark ones blank.
std::string RenderText(const Code& code);
// A square grey-scale PNG of `pixels` per side, black modules on white, centred.
common::Result<std::string> RenderPNG(const Code& code, int pixels = kPNGSize);

// What start-up hands the QR print, the SIGUSR1 task and /qr.png; fixed for the process.
struct ConnectionValues {
  int port = 0;
  std::string token;
  std::string tunnelURL;
  std::string hubToken;
  std::string appURL;
  std::string userID;
};

// The text printQRCode writes for these values, given the local address ("" when none).
std::string QRText(const ConnectionValues& v, const std::string& localIP);
// Writes QRText for the machine's address to standard output in one piece.
void printQRCode(const ConnectionValues& v);

// Catches SIGUSR1 from now on (call before the process starts its threads). Signals that come
// before handleQRSignals starts, or while a print runs, give one print between them.
void InstallQRSignal();
// Starts the task that reprints on each SIGUSR1 for the rest of the process's life; `print`
// replaces printQRCode in tests.
void handleQRSignals(ConnectionValues v, std::function<void(const ConnectionValues&)> print = {});

}  // namespace korvane::qr
