/*
 * Runs the terminal dialogs for logging in to and out of a hub with a user id and token, and keeps
 * the pair in a local JSON file. Login first looks for a stored pair of the same user, then makes
 * a token itself when no hub is given, or else asks the hub to register the id. Logout unregisters
 * at the hub before it removes the file. Both read answers a line at a time through readWord,
 * where an empty answer means the default or a skip, and both take their streams and path as
 * arguments.
 */
#include "korvane/internal/oauth/local.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "common/exec.h"
#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/json.h"
#include "common/net/http_client.h"
#include "common/random.h"
#include "korvane/internal/oauth/credential_file.h"
#include "korvane/internal/oauth/answer.h"

namespace korvane::oauth {

namespace json = common::json;
using common::Error;

namespace {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(kBlank);
  return std::string(s.substr(b, e - b + 1));
}

// One word of a line: leading blanks skipped, the rest of the line after the word dropped.
std::string readWord(std::istream& in) {
  std::string line;
  // End of input and a blank line both give an empty word, so callers cannot tell them apart. The
  // carriage return counts as blank, so a line "bob smith\r" gives "bob".
  if (!std::getline(in, line)) return "";
  size_t b = line.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = line.find_first_of(" \t\r", b);
  return line.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

void prompt(std::ostream& out, std::string_view text) {
  out << text;
  // The prompt has no line feed, so without the flush it could stay in the buffer while the
  // program waits for input.
  out.flush();
}

// Changes a WebSocket scheme to its HTTP counterpart and cuts the text at cutAt and at any query.
// For host/api/tunnel?x=1, cutting at "/api/" leaves host, and cutting at "/tunnel" leaves
// host/api. If cutAt does not occur, the path stays whole.
std::string hubBase(std::string_view hubURL, std::string_view cutAt) {
  std::string s(hubURL);
  if (size_t i = s.find("wss://"); i != std::string::npos) s.replace(i, 6, "https://");
  if (size_t i = s.find("ws://"); i != std::string::npos) s.replace(i, 5, "http://");
  if (size_t i = s.find(cutAt); i != std::string::npos) s.resize(i);
  if (size_t i = s.find('?'); i != std::string::npos) s.resize(i);
  return s;
}

bool sameUser(const std::string& path, const std::string& userID, LocalAuth* stored = nullptr) {
  auto a = LoadLocalAuth(path);
  // A file that is missing or cannot be decoded counts as another user, not as an error. The
  // stored pair is handed out only on a match.
  if (!a.ok() || a->UserID != userID) return false;
  if (stored != nullptr) *stored = *a;
  return true;
}

common::Result<LocalAuth> saveLocal(const LocalAuth& a, const std::string& path) {
  if (Error e = Save(a, path)) return Error::Wrap(e, "save local auth");
  return a;
}

}  // namespace

std::string LocalAuthFilePath() { return detail::korvaneFile("local_auth.json"); }

// The file holds a single pair, so saving one user replaces the one before.
Error Save(const LocalAuth& a, const std::string& path) {
  json::Writer w;
  w.BeginObject().Key("userId").String(a.UserID).Key("token").String(a.Token).EndObject();
  return detail::writeCredentialFile(path, std::move(w).str() + "\n");
}

common::Result<LocalAuth> LoadLocalAuth(const std::string& path) {
  auto obj = detail::readCredentialObject(path);
  if (!obj.ok()) return obj.error();
  LocalAuth a;
  json::Decoder d(*obj);
  d.Field("userId", a.UserID).Field("token", a.Token);
  if (d.error()) return d.error();
  return a;
}

std::string RandomToken() { return common::RandomHex(32); }

// Tries the whoami command, then USER, then a fixed word, so the result is never empty and can
// always serve as the default id.
std::string whoami() {
  auto r = common::exec::Run({"whoami"});
  if (!r.error) {
    if (std::string name = trimSpace(r.output.out); !name.empty()) return name;
  }
  if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') return user;
  return "default";
}

std::string registerURL(std::string_view hubURL) { return hubBase(hubURL, "/api/") + "/register"; }
std::string unregisterURL(std::string_view hubURL) { return hubBase(hubURL, "/tunnel") + "/unregister"; }

common::Result<std::string> registerWithHub(const std::string& hubURL, const std::string& userID) {
  json::Writer w;
  w.BeginObject().Key("userId").String(userID).EndObject();
  auto res = common::net::HttpPost(registerURL(hubURL), "application/json", std::move(w).str(), detail::answerOptions());
  if (!res.ok()) return Error::Wrap(res.error(), "register request failed");
  // DoLocalLogin recognises this case by the words "already registered" in the message; a change
  // to them here must be made there too.
  if (res->status == 409) return common::Errorf("userId {} already registered on hub", common::gofmt::Quote(userID));
  if (res->status != 200) return common::Errorf("register failed (HTTP {}): {}", res->status, res->body);
  auto token = detail::decodeRegisterAnswer(res->body);
  if (!token.ok()) return Error::Wrap(token.error(), "parse register response");
  return token;
}

Error unregisterFromHub(const std::string& hubURL, const std::string& userID, const std::string& token) {
  json::Writer w;
  w.BeginObject().Key("token").String(token).Key("userId").String(userID).EndObject();
  auto res = common::net::HttpPost(unregisterURL(hubURL), "application/json", std::move(w).str(), detail::answerOptions());
  if (!res.ok()) return Error::Wrap(res.error(), "unregister request failed");
  if (res->status != 200) return common::Errorf("unregister failed (HTTP {}): {}", res->status, res->body);
  return {};
}

common::Result<LocalAuth> DoLocalLogin(const std::string& hubURL, std::istream& in, std::ostream& out,
                                       const std::string& path) {
  std::string def = whoami();
  for (;;) {
    prompt(out, fmt::format("Enter userId (default: {}): ", def));
    std::string userID = readWord(in);
    if (userID.empty()) userID = def;

    // A stored pair for this id ends the login at once, without a call to the hub.
    if (LocalAuth stored; sameUser(path, userID, &stored)) return stored;
    if (hubURL.empty()) return saveLocal(LocalAuth{userID, RandomToken()}, path);

    auto token = registerWithHub(hubURL, userID);
    if (token.ok()) return saveLocal(LocalAuth{userID, *token}, path);
    Error failure = token.error();
    // Only an id that is already taken leads to the questions below; other failures, such as a
    // refused connection, end the login.
    if (failure.Message().find("already registered") == std::string::npos) return failure;

    std::string quoted = common::gofmt::Quote(userID);
    prompt(out, fmt::format("userId {} already registered on hub. Try a different one? (y/n): ", quoted));
    std::string again = readWord(in);
    for (auto& c : again) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (again == "y" || again == "yes") {
      // The refused id becomes the next default, so pressing Enter at the prompt tries it again.
      def = userID;
      continue;
    }
    prompt(out, fmt::format("Enter the existing token for {} (or press Enter to skip): ", quoted));
    std::string existing = readWord(in);
    // Skipping returns the hub's refusal. Ended input also arrives here, since its empty answers
    // mean neither "yes" nor a token, so the loop cannot run on without a user.
    if (existing.empty()) return failure;
    return saveLocal(LocalAuth{userID, existing}, path);
  }
}

Error DoLocalLogout(const std::string& hubURL, std::istream& in, std::ostream& out, const std::string& path) {
  prompt(out, fmt::format("Enter userId to unregister (default: {}): ", whoami()));
  std::string userID = readWord(in);
  if (userID.empty()) userID = whoami();
  prompt(out, "Enter token: ");
  std::string token = readWord(in);
  if (token.empty()) return Error::New("token is required");

  if (!hubURL.empty()) {
    // The hub goes first: if it fails, the local file with its token is still there and the logout
    // can be repeated.
    if (Error e = unregisterFromHub(hubURL, userID, token)) return Error::Wrap(e, "hub unregistration failed");
    out << "Hub unregistration succeeded.\n";
  }
  // The file is removed only when it belongs to the id just given; another user's login stays.
  if (sameUser(path, userID)) {
    // A file that vanished since the check counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return Error::Wrap(common::fs::PathError("remove", path, errno), "remove local auth");
    }
    out << "Removed local auth for user=" << userID << "\n";
  }
  out.flush();
  return {};
}

}  // namespace korvane::oauth
