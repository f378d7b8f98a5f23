/*
 * Works out which program to start for an agent and with what arguments, and reads facts back from
 * argument lists and configuration text. Lookups try the process's own places first, PATH or its
 * home, and then the directories under homeRoot_, where a file counts only if it passes the trust
 * check. ResolveLaunch uses FindExecutable for providers it can resolve; CheckLaunchCommand
 * applies the same trust check to a finished command.
 */
#include "korvid/internal/ws/launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "common/fsutil.h"
#include "korvid/internal/provider/provider.h"

namespace korvid::ws {

namespace json = common::json;
namespace fs = common::fs;

namespace {

// stat follows links, so a link to a program counts. Directories carry execute bits too, hence the
// regular file test. One execute bit of the three is enough, which does not prove that this
// process may run the file.
bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string lookPath(const std::string& name) {
  if (name.empty()) return "";
  // A name with a slash is a path already: it is tested as it stands and PATH is not consulted.
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    // The last entry has no colon, and substr with npos then takes all that is left. With PATH
    // "/a:bin:/b", /a is tried, bin is skipped, /b is tried, and the loop ends.
    std::string_view dir = rest.substr(0, colon);
    // An empty or relative entry would search the working folder, which anyone may have chosen.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = fs::Join(dir, name);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

std::string textOf(const json::Object& obj, std::string_view key) {
  const json::Value* v = obj.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

std::vector<std::string> subdirectoryNamesAt(int dirFd) {
  std::vector<std::string> out;
  // The listing moves the descriptor's offset: a copy of it is read, the caller's stays put.
  int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return out;
  // On success the stream owns fd and closedir closes it; only the failure path closes it by hand.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not report the entry type. The lookup does not follow links, so a link
    // to a directory is left out here just as it is when the type is known.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      isDir = ::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) out.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes the first match in FindExecutable and
  // FindClaudeSettings repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> subdirectoryNames(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<std::string> out = subdirectoryNamesAt(fd);
  ::close(fd);
  return out;
}

// Turns the names into full paths. The process's own home is not filtered out if it lies under
// homeRoot.
std::vector<std::string> otherHomes(const std::string& homeRoot) {
  std::vector<std::string> out = subdirectoryNames(homeRoot);
  for (auto& name : out) name = fs::Join(homeRoot, name);
  return out;
}

bool trustedForeignFile(const std::string& path, uid_t us) { return fs::ResolveTrustedPath(path, us).ok(); }

common::Error agentService::CheckLaunchCommand(const std::string& cmd) const {
  if (cmd.empty() || cmd.front() != '/') return {};  // a bare name is looked up in our own folders
  const std::string path = fs::Clean(cmd), root = fs::Clean(homeRoot_);
  // The added slash keeps the match to whole path elements: with root /home, /home/u/tool goes on
  // to the check while /homework/tool returns without error. A root of "/" already ends in one,
  // and "//" would match no cleaned path.
  if (!path.starts_with(root == "/" ? root : root + "/")) return {};
  if (auto real = fs::ResolveTrustedPath(path, us_); !real.ok()) {
    return common::Errorf("refusing to run {}: {}", cmd, real.error().Message());
  }
  return {};
}

// The first matching flag from the left decides: "--dangerously-skip-permissions --permission-mode
// plan" gives bypassPermissions. A --permission-mode at the very end has no value and is passed
// over.
std::string CurrentPermissionMode(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--permission-mode" && i + 1 < args.size()) return args[i + 1];
    if (args[i] == "--dangerously-skip-permissions") return "bypassPermissions";
  }
  return "";
}

std::string CurrentOpenCodeModel(const std::vector<std::string>& args) {
  // The bound keeps args[i + 1] valid, so a trailing -m is ignored and an empty list gives "".
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-m") return args[i + 1];
  }
  return "";
}

std::string agentService::CurrentOpenCodeModel(const std::vector<std::string>& args) const {
  // The qualifier is needed: unqualified, the name would find this member and call itself without
  // end.
  return ws::CurrentOpenCodeModel(args);
}

std::string agentService::CurrentPermissionMode(const std::vector<std::string>& args) const {
  return ws::CurrentPermissionMode(args);
}

std::string agentService::FindClaudeSettings() const {
  if (std::string home = fs::HomeDir(); !home.empty()) {
    std::string own = home + "/.claude/settings.json";
    // The process's own file only has to exist; the trust check is for the homes below.
    if (fs::Exists(own)) return own;
  }
  for (const std::string& dir : otherHomes(homeRoot_)) {
    std::string candidate = dir + "/.claude/settings.json";
    if (trustedForeignFile(candidate, us_)) return candidate;
  }
  return "";
}

std::string agentService::FindExecutable(const std::string& name) const {
  if (std::string found = lookPath(name); !found.empty()) return found;
  // The name becomes part of paths below, so one that is not a plain path element is returned
  // unsearched.
  if (name.empty() || !fs::SafePathElement(name)) return name;
  for (const std::string& dir : otherHomes(homeRoot_)) {
    // All three places in one home are tried before the next home. For "foo" they are
    // .local/bin/foo, .foo/bin/foo and bin/foo.
    for (const std::string& candidate :
         {dir + "/.local/bin/" + name, dir + "/." + name + "/bin/" + name, dir + "/bin/" + name}) {
      if (trustedForeignFile(candidate, us_)) return candidate;
    }
  }
  // The bare name means nothing was found, so a non-empty result is no proof that the program
  // exists.
  return name;
}

std::string agentService::ProviderIDFromConfig(const std::string& configJSON, const json::Object& env,
                                               const std::string& model) const {
  if (configJSON.empty()) return "";
  auto cfg = json::ParseObject(configJSON);
  if (!cfg.ok()) return "";
  json::Object noEnv;
  const json::Object* cfgEnv = &noEnv;
  // An env that is missing or not an object reads as empty and so sets no condition on the match.
  if (const json::Value* v = cfg->if_contains("env"); v && v->is_object()) cfgEnv = &v->as_object();
  std::string cfgBase = textOf(*cfgEnv, "ANTHROPIC_BASE_URL");
  std::string cfgToken = textOf(*cfgEnv, "ANTHROPIC_AUTH_TOKEN");
  std::string cfgModel = textOf(*cfg, "model");
  // The top-level model takes precedence; the one in env is only a fallback.
  if (cfgModel.empty()) cfgModel = textOf(*cfgEnv, "ANTHROPIC_MODEL");
  std::string wantModel = model.empty() ? textOf(env, "ANTHROPIC_MODEL") : model;
  // A field the configuration leaves empty matches whatever is in use. If it names only model
  // "m1", base URL and token are not compared, and its id is returned when the wanted model is
  // "m1".
  bool match = (cfgBase.empty() || cfgBase == textOf(env, "ANTHROPIC_BASE_URL")) &&
               (cfgToken.empty() || cfgToken == textOf(env, "ANTHROPIC_AUTH_TOKEN")) &&
               (cfgModel.empty() || cfgModel == wantModel);
  return match ? textOf(*cfg, "id") : "";
}

Launch agentService::ResolveLaunch(const std::string& provider, const std::string& cmd,
                                   const std::vector<std::string>& args, const std::string& sessionID,
                                   const std::string& model, const std::string& permissionMode) const {
  Launch l;
  // A name that resolves wins over cmd and args, which are then ignored. This is also the only
  // branch that sets env.
  if (provider::LaunchTarget t = provider::ResolveLaunchName(provider); t.Of) {
    l.provider = std::string(t.Of->Name);
    l.cmd = FindExecutable(l.provider);
    l.args = provider::StartArgs(*t.Of, sessionID, model, permissionMode);
    l.env = std::move(t.Env);
  } else if (!cmd.empty()) {
    // The given command is taken unchanged; sessionID, model and permissionMode are not applied to
    // it.
    l.provider = provider;
    l.cmd = cmd;
    l.args = args;
  } else {
    l.provider = provider;
    l.cmd = std::string(provider::kUnknownProviderProgram);
    // The default row takes no permission mode: it always starts with its own.
    l.args = provider::StartArgs(provider::GetProfile(provider), sessionID, model, "");
  }
  return l;
}

}  // namespace korvid::ws
