/*
 * Turns the arguments after the program name into one callback call or into text, and gives back
 * the exit status. Dispatch picks the command, declares its flags in a FlagSet with the
 * environment's values as defaults, parses the rest and passes the results on, so a flag beats a
 * variable and a variable beats the built-in domain. Output is collected in the strings of io for
 * the caller to write. Flags must be declared before Parse, since lookup and summary both work
 * from the declared list.
 */
#include "korvane/cmd/korvane/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "common/gofmt.h"

namespace korvane::cmd {

namespace {

// Appears only in help text: with no domain, the default of the hub flag stays empty and does not
// take this address.
constexpr std::string_view kExampleHubURL = "https://hub.example.com";

// A declared flag and its current setting. Booleans are held as the text "true" or "false", so
// both kinds share one value field.
struct Flag {
  std::string name;
  bool boolean = false;
  std::string help;
  std::string value;  // the default until parsed
};

// Follows the conventions of Go's flag package: one dash or two mean the same, a value follows "="
// or is the next argument, and parsing ends at the first argument that is not a flag.
class FlagSet {
 public:
  explicit FlagSet(std::string command) : command_(std::move(command)) {}

  // The default is stored as the value itself, so a flag that is not given reads back as its
  // default and no "was it set" mark is kept.
  void String(std::string name, std::string def, std::string help) {
    flags_.push_back({std::move(name), false, std::move(help), std::move(def)});
  }
  void Bool(std::string name, std::string help) {
    flags_.push_back({std::move(name), true, std::move(help), "false"});
  }

  // The name must have been declared, because the pointer from find is used without a null check.
  // The reference points into flags_, so declaring another flag may invalidate it.
  const std::string& Get(std::string_view name) const { return find(name)->value; }

  // Sorts pointers, which leaves the declared order alone. A boolean shows neither the word
  // "string" nor a default, and an empty default is left out.
  std::string Summary() const {
    std::vector<const Flag*> sorted;
    for (const auto& f : flags_) sorted.push_back(&f);
    std::sort(sorted.begin(), sorted.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    std::string s = fmt::format("Usage of {}:\n", command_);
    for (const Flag* f : sorted) {
      s += "  -" + f->name + (f->boolean ? "" : " string") + "\n    \t" + f->help;
      if (!f->boolean && !f->value.empty()) s += " (default " + common::gofmt::Quote(f->value) + ")";
      s += "\n";
    }
    return s;
  }

  // Returns -1 when the command should run, else the exit status; messages go to io.err.
  int Parse(const std::vector<std::string>& args, size_t from, IO& io) {
    // The summary shows the defaults, not what was parsed before an error.
    std::string summary = Summary();
    for (size_t i = from; i < args.size(); i++) {
      const std::string& a = args[i];
      // An empty argument or a lone "-" ends the flags just as a plain word does. What remains is
      // not reported, so "login x --hub y" runs login with the default hub.
      if (a.size() < 2 || a[0] != '-') return -1;
      size_t dashes = a[1] == '-' ? 2 : 1;
      if (dashes == 2 && a.size() == 2) return -1;
      std::string name = a.substr(dashes);
      // One or two dashes are off by now: "---hub" leaves "-hub" and "--=x" leaves "=x", and both
      // are refused.
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        io.err += fmt::format("bad flag syntax: {}\n{}", a, summary);
        return 2;
      }
      // Tells "--hub=", an empty value, from "--hub", which has none yet and takes the next
      // argument.
      std::optional<std::string> value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      Flag* f = find(name);
      if (f == nullptr) {
        // Checked only after the lookup, so a declared flag named h or help would win. Help that
        // was asked for is no error: status 0, though the text goes to io.err.
        if (name == "h" || name == "help") {
          io.err += summary;
          return 0;
        }
        io.err += fmt::format("flag provided but not defined: -{}\n{}", name, summary);
        return 2;
      }
      // A boolean does not take the next argument: in "--qr false" the flag becomes true and
      // "false" then ends the parsing.
      if (f->boolean) {
        if (!value) {
          f->value = "true";
        } else if (auto b = parseBool(*value)) {
          // "T" and "1" are both stored as "true", the one spelling Dispatch compares with.
          f->value = *b ? "true" : "false";
        } else {
          io.err += fmt::format("invalid boolean value {} for -{}: parse error\n{}",
                                common::gofmt::Quote(*value), name, summary);
          return 2;
        }
        continue;
      }
      if (!value) {
        if (i + 1 >= args.size()) {
          io.err += fmt::format("flag needs an argument: -{}\n{}", name, summary);
          return 2;
        }
        // The next argument is taken whatever it looks like, so "--hub --" sets hub to "--".
        // Advancing i keeps it from being read again as a flag.
        value = args[++i];
      }
      // A flag given twice keeps its last value.
      f->value = *value;
    }
    return -1;
  }

 private:
  // Other spellings, such as "yes" or "tRUE", give nullopt, which Parse reports as an error and
  // does not take for false.
  static std::optional<bool> parseBool(std::string_view v) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
      if (v == t) return true;
    for (std::string_view t : {"0", "f", "F", "FALSE", "false", "False"})
      if (v == t) return false;
    return std::nullopt;
  }
  // Null means not declared. The pointer is into flags_ and may dangle once String or Bool adds
  // another flag.
  Flag* find(std::string_view name) {
    for (auto& f : flags_)
      if (f.name == name) return &f;
    return nullptr;
  }
  const Flag* find(std::string_view name) const { return const_cast<FlagSet*>(this)->find(name); }

  std::string command_;
  std::vector<Flag> flags_;
};

// Getenv gives an empty string for unset and for empty alike, so "KORVANE_HUB=" still yields the
// fallback.
std::string orDefault(const Getenv& env, const std::string& name, const std::string& fallback) {
  std::string v = env(name);
  return v.empty() ? fallback : v;
}

// start and qr share these.
void tunnelFlags(FlagSet& fs, const Getenv& env) {
  fs.String("tunnel-url", env("KORVANE_TUNNEL_URL"), "tunnel hub URL (env KORVANE_TUNNEL_URL)");
  fs.String("tunnel-token", env("KORVANE_TUNNEL_TOKEN"), "tunnel auth token (env KORVANE_TUNNEL_TOKEN)");
}
constexpr const char* kAppURLEnv = "KORVANE_APP_URL";
// The callers differ in the default: start passes the variable as it is, perhaps empty, while qr
// falls back to the default hub.
void appURLFlag(FlagSet& fs, std::string def) {
  fs.String("app-url", std::move(def),
            "app-facing hub URL for QR code, if different from tunnel-url (env KORVANE_APP_URL)");
}

// A name that fills the width gets no space after it, so each table's width must exceed its
// longest name: "--tunnel-token string" has 21 characters in a column of 23.
std::string pad(std::string_view s, size_t width) {
  std::string r(s);
  if (r.size() < width) r.append(width - r.size(), ' ');
  return r;
}

}  // namespace

// The scheme is added without looking at the text, so the domain must come without one.
std::string DefaultHubURL(std::string_view domain) {
  return domain.empty() ? std::string() : "https://" + std::string(domain);
}

// getenv gives null for an unset variable, and a std::string must not be built from null.
std::string ProcessGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// Depends on the domain alone, not on KORVANE_HUB. The program's test compares this text with
// testdata/usage.txt in full, so a change of wording or spacing belongs in both.
std::string UsageText(std::string_view domain) {
  std::string hub = DefaultHubURL(domain);
  if (hub.empty()) hub = kExampleHubURL;
  std::string s =
      "Usage: korvane <start|login|logout|qr|status|version|rotate-token|help>\n"
      "\n"
      "Commands:\n";
  // Every table in the text is two spaces, a padded name and its description.
  auto row = [&s](size_t width) {
    // width is captured by value because row has returned by the time this is called; s is shared
    // by all the tables.
    return [&s, width](std::string_view name, std::string_view desc) {
      s += "  " + pad(name, width) + std::string(desc) + "\n";
    };
  };
  auto command = row(14);
  command("start", "Start the gateway server");
  command("login", "Register with braxhall and save credentials locally");
  command("logout", "Unregister from braxhall and delete local credentials");
  command("qr", "Print connection QR code to terminal now");
  command("status", "Show gateway status (node list, connections, uptime)");
  command("rotate-token", "Generate a new token and sync it to all korvid configs");
  // The empty name is padded to 14 spaces, which puts these lines under the description of
  // rotate-token.
  for (std::string_view more : {"Usage: korvane rotate-token [EXISTING_TOKEN]",
                                "If EXISTING_TOKEN is provided, use it instead of generating a new one.",
                                "Useful when braxhall provides a token after registration."})
    command("", more);
  command("version", "Show version");
  command("help", "Show this help message");

  auto flag = row(23);
  s += "\nStart flags:\n";
  flag("--hub string", "Braxhall public base URL, use fixed entry (recommend https://domain, env KORVANE_HUB)");
  flag("--tunnel-url string", "Full tunnel hub URL, overrides --hub (env KORVANE_TUNNEL_URL)");
  flag("--tunnel-token string", "Tunnel auth token, overrides saved credentials (env KORVANE_TUNNEL_TOKEN)");
  flag("--app-url string", "App-facing hub URL for QR code (env KORVANE_APP_URL)");
  flag("--reality-pub string", "REALITY public key base64 (env KORVANE_REALITY_PUB)");
  flag("--reality-sid string", "REALITY short ID hex (env KORVANE_REALITY_SID)");
  flag("--reality-sni string", "REALITY server name / SNI (env KORVANE_REALITY_SNI)");
  flag("--qr", "Print connection QR code to terminal after startup");

  s += "\nLogin flags:\n";
  flag("--hub string", "Braxhall base URL for registration (env KORVANE_HUB)");

  s += "\nQuick start:\n";
  s += "  korvane login --hub " + hub + "\n";
  s += "  korvane start --hub " + hub + " --qr\n";

  s += "\nREALITY mode (anti-detection):\n";
  // This example keeps its own host and port whatever the domain is.
  s += "  korvane start --hub https://hub.example.com:443 --reality-pub <base64-key> "
       "--reality-sid <hex-id> \\\n";
  s += "    --reality-sni www.example.com --qr\n";

  s += "\nEnvironment:\n";
  auto var = row(22);
  var("KORVANE_HUB", "Braxhall base URL (used by both login and start)");
  var("KORVANE_TUNNEL_URL", "Full tunnel hub URL (overrides KORVANE_HUB)");
  var("KORVANE_APP_URL", "App-facing hub URL for QR code");
  var("KORVANE_REALITY_PUB", "REALITY public key (base64)");
  var("KORVANE_REALITY_SID", "REALITY short ID (hex)");
  var("KORVANE_REALITY_SNI", "REALITY server name for TLS SNI");
  return s;
}

// A result of 0 or more from Parse ends the call before any callback runs; otherwise the
// callback's own status is returned. The callback for the chosen command must be set, as calling
// an empty std::function throws.
int Dispatch(const std::vector<std::string>& args, const Commands& commands, const Getenv& env,
             std::string_view hubDomain, IO& io) {
  const std::string defaultHub = DefaultHubURL(hubDomain);
  if (args.empty()) {
    io.out += UsageText(hubDomain);
    return 1;
  }
  // Only these spellings in first place give the full usage: "-help" goes on to start and prints
  // its flag summary.
  if (args[0] == "-h" || args[0] == "--help") {
    io.out += UsageText(hubDomain);
    return 0;
  }
  // Flags without a command belong to start.
  bool flagsOnly = !args[0].empty() && args[0][0] == '-';
  const std::string command = flagsOnly ? "start" : args[0];
  // For "--qr" alone parsing begins at 0, so the flag itself is read; for "start --qr" it begins
  // at 1, past the command.
  const size_t from = flagsOnly ? 0 : 1;

  if (command == "start") {
    FlagSet fs("start");
    tunnelFlags(fs, env);
    fs.String("hub", orDefault(env, "KORVANE_HUB", defaultHub),
              "braxhall public base URL, e.g. https://domain (env KORVANE_HUB)");
    appURLFlag(fs, env(kAppURLEnv));
    fs.String("reality-pub", env("KORVANE_REALITY_PUB"), "REALITY public key base64 (env KORVANE_REALITY_PUB)");
    fs.String("reality-sid", env("KORVANE_REALITY_SID"), "REALITY short ID hex (env KORVANE_REALITY_SID)");
    fs.String("reality-sni", env("KORVANE_REALITY_SNI"), "REALITY server name (env KORVANE_REALITY_SNI)");
    fs.Bool("qr", "print connection QR code to terminal after startup");
    if (int rc = fs.Parse(args, from, io); rc >= 0) return rc;
    // Filled by position: the first four members are all strings, so a wrong order would still
    // compile.
    StartOptions o{fs.Get("tunnel-url"), fs.Get("tunnel-token"), fs.Get("hub"), fs.Get("app-url"),
                   std::nullopt, fs.Get("qr") == "true"};
    // The short ID may be empty, but without both the key and the server name reality stays unset.
    if (!fs.Get("reality-pub").empty() && !fs.Get("reality-sni").empty())
      o.reality = RealityConfig{fs.Get("reality-pub"), fs.Get("reality-sid"), fs.Get("reality-sni")};
    return commands.start(o);
  }
  if (command == "login" || command == "logout") {
    FlagSet fs(command);
    fs.String("hub", orDefault(env, "KORVANE_HUB", defaultHub),
              command == "login" ? "braxhall URL for registration (env KORVANE_HUB)"
                                 : "braxhall URL for unregistration (env KORVANE_HUB)");
    if (int rc = fs.Parse(args, from, io); rc >= 0) return rc;
    return command == "login" ? commands.login(fs.Get("hub")) : commands.logout(fs.Get("hub"));
  }
  if (command == "qr") {
    FlagSet fs("qr");
    tunnelFlags(fs, env);
    appURLFlag(fs, orDefault(env, kAppURLEnv, defaultHub));
    if (int rc = fs.Parse(args, from, io); rc >= 0) return rc;
    return commands.qr(fs.Get("tunnel-url"), fs.Get("tunnel-token"), fs.Get("app-url"));
  }
  // The commands from here on have no FlagSet, so "status --whatever" runs as plain status.
  if (command == "status") return commands.status();
  if (command == "version") {
    io.out += fmt::format("korvane {}\n", kVersion);
    return 0;
  }
  // The argument is passed on unparsed, even if it begins with a dash; an empty string means none
  // was given.
  if (command == "rotate-token") return commands.rotateToken(args.size() > 1 ? args[1] : "");
  if (command == "help") {
    io.out += UsageText(hubDomain);
    return 0;
  }
  // Names are matched with exact case, so "Start" ends here, and so does an empty first argument.
  io.err += fmt::format("unknown command: {}\n", command);
  return 1;
}

}  // namespace korvane::cmd
