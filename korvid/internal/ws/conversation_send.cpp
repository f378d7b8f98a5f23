// conversation.send: the params check, image storage, the choice of send path, and the user
// message event that every path records.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "common/fsutil.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "korvid/internal/provider/provider.h"
#include "korvid/internal/ws/conversation.h"
#include "korvid/internal/ws/methods.h"

namespace korvid::ws {

namespace fs = common::fs;

namespace {

constexpr mode_t kImageDirMode = 0755;
// Images are the user's own pictures; nobody else on the machine needs to read them.
constexpr mode_t kImageFileMode = 0600;
// A later second's folder is taken when this one's was made by an earlier send.
constexpr int kImageFolderTries = 120;
// Room for what the user message's broadcast holds beside its text.
constexpr size_t kBroadcastHeadroomBytes = 64 * 1024;

std::string imageExtension(const std::string& mimeType) {
  if (mimeType == "image/gif") return ".gif";
  if (mimeType == "image/jpeg") return ".jpg";
  if (mimeType == "image/webp") return ".webp";
  return ".png";
}

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? std::string(t) : std::string("/tmp");
}

// A folder of this request's own under <data>/images/<agent>: the second of `now`, or the next
// free one, so two sends within one second never share file names.
std::optional<std::string> newImageFolder(const std::string& agentDir, int64_t seconds) {
  if (fs::MkdirAll(agentDir, kImageDirMode)) return std::nullopt;
  for (int i = 0; i < kImageFolderTries; ++i) {
    std::string dir = fmt::format("{}/{}", agentDir, seconds + i);
    if (::mkdir(dir.c_str(), kImageDirMode) == 0) {
      ::chmod(dir.c_str(), kImageDirMode);
      return dir;
    }
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The copy at a fixed name in the shared temporary folder: the stale one goes first, then a new
// file is made exclusively, so a name planted by someone else is never written through.
common::Error writeTempCopy(const std::string& path, const std::string& bytes) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    // Not ours to remove (another user's file in a sticky folder): the create below refuses it.
  }
  return fs::CreateNewFile(path, bytes, kImageFileMode);
}

struct storedImages {
  std::vector<std::string> stored;
  std::vector<std::string> temp;
};

storedImages storeImages(agent::Manager& m, const std::string& agentId, const std::vector<ImageData>& images) {
  storedImages out;
  const int64_t seconds = static_cast<int64_t>(std::time(nullptr));
  const std::string agentDir = fmt::format("{}/images/{}", m.DataDir(), agentId);
  std::optional<std::string> folder;
  bool folderTried = false;
  const std::string tmp = tempDir();
  const std::string idPrefix = agentId.substr(0, 8);
  for (size_t k = 0; k < images.size(); ++k) {
    const ImageData& img = images[k];
    if (img.data.empty()) continue;
    const std::string ext = imageExtension(img.mimeType);
    auto bytes = base64Decode(img.data);
    if (!bytes.ok()) {
      common::Logf("[conversationSend] decode image {}: {}", k, bytes.error());
      continue;
    }
    if (!folderTried) {
      folder = newImageFolder(agentDir, seconds);
      folderTried = true;
    }
    if (folder) {
      std::string path = fmt::format("{}/img{}{}", *folder, k, ext);
      if (common::Error e = fs::CreateNewFile(path, *bytes, kImageFileMode)) {
        common::Logf("[conversationSend] persist image {}: {}", k, e);
      } else {
        out.stored.push_back(path);
      }
    }
    std::string tpath = fmt::format("{}/korvid-img-{}-{}{}", tmp, idPrefix, k, ext);
    if (common::Error e = writeTempCopy(tpath, *bytes)) {
      common::Logf("[conversationSend] write temp image {}: {}", k, e);
    } else {
      out.temp.push_back(tpath);
    }
  }
  return out;
}

Outcome conversationSend(handler& h, const RPCRequest& req, ConversationSendParams& p) {
  common::Logf("[conversationSend] received: agentId={} messageLen={} raw={}", p.agentId, p.message.size(), p.raw);
  if (p.message.empty()) return failOutcome(req, kInvalidParams, "message is required");
  // The message goes out to every client, and to the gateway's link, escaped (a "<" takes six
  // bytes); they read no larger messages than we do, so one that comes out larger reaches none.
  if (json::QuotedSize(p.message) + kBroadcastHeadroomBytes > h.server->options().maxMessageBytes) {
    return failOutcome(req, kInvalidParams, "message too large");
  }
  agent::Manager& m = h.server->manager();
  std::shared_ptr<agent::Agent> a = m.Get(p.agentId);
  if (!a) {
    common::Logf("[conversationSend] agent not found: {}", p.agentId);
    return failOutcome(req, kServerError, store::ErrAgentNotFound.Message());
  }
  // Events the store could not take yet go first; while it still refuses, the message is not
  // sent: the user would be told it went out and never find it after a restart.
  if (common::Error e = m.events().SaveUnsaved(p.agentId, *a)) {
    return failOutcome(req, kServerError, "record user message: " + e.Message());
  }
  storedImages imgs;
  if (!p.images.empty()) imgs = storeImages(m, p.agentId, p.images);

  const std::string prov = a->Provider();
  provider::Capabilities caps = provider::GetCapabilities(prov);
  const agent::AttachMode mode = a->AttachMode();
  const bool ownProcess = a->Process() != nullptr;
  std::string path;
  if (mode == agent::AttachMode::Tmux) {
    path = "tmux";
  } else if (provider::GetProfile(prov).Launch == provider::LaunchKind::PrintModePipes) {
    path = ownProcess ? "claude_pipe" : "claude_init";
  } else if (caps.SendMode == provider::SendModeResumeCmd) {
    path = "resume_cmd";
  } else {
    path = "pty";
  }
  common::Logf("[conversationSend] agent={} provider={} attachMode={} path={} readOnly={}", p.agentId, prov, mode, path,
               a->AttachReadOnly());

  if (mode != agent::AttachMode::None && mode != agent::AttachMode::Tmux && path != "resume_cmd") {
    std::string reason = a->AttachReadOnlyReason();
    if (reason.empty()) reason = "attached session is read-only";
    common::Logf("[conversationSend] blocking attached non-tmux writable path: {}", reason);
    return failOutcome(req, kServerError, reason);
  }
  if (!imgs.temp.empty() && !caps.SupportsImageAttachment) {
    return failOutcome(req, kServerError, fmt::format("{} sessions do not support image attachments", prov));
  }

  if (path == "tmux") {
    common::Logf("[conversationSend] taking tmux path for agent {}", p.agentId);
    return handleSendTmux(h, sendRequest{req, p.agentId, std::move(p.message), p.raw, imgs.temp, imgs.stored, a, caps});
  }
  if (path == "claude_pipe") {
    common::Logf("[conversationSend] taking pipe mode path for agent {}", p.agentId);
    return agentRestartWithMessage(h, req, a, std::move(p.message), imgs.temp, imgs.stored);
  }
  if (path == "claude_init") {
    common::Logf("[conversationSend] taking fresh claude path for agent {}", p.agentId);
    return agentStartWithMessage(h, req, a, std::move(p.message), imgs.temp, imgs.stored);
  }
  if (path == "resume_cmd") {
    common::Logf("[conversationSend] taking opencode resume path for agent {}", p.agentId);
    return openCodeSendWithResume(h, req, a, p.message);
  }
  return handleSendPTY(h, sendRequest{req, p.agentId, std::move(p.message), p.raw, imgs.temp, imgs.stored, a, caps});
}

}  // namespace

agent::EventPtr userMessageEvent(json::bj::string message, size_t imageCount, const std::vector<std::string>& storedPaths) {
  auto ev = std::make_shared<agent::EventData>();
  (*ev)[agent::keys::kRole] = "user";
  (*ev)[agent::keys::kText] = std::move(message);
  (*ev)[agent::keys::kRaw] = false;
  (*ev)[agent::keys::kImageCount] = static_cast<int64_t>(imageCount);
  if (!storedPaths.empty()) {
    json::Array paths;
    for (const auto& s : storedPaths) paths.emplace_back(s);
    (*ev)[agent::keys::kImages] = std::move(paths);
  }
  return ev;
}

std::string_view eventText(const agent::EventData& ev) {
  const json::Value* v = ev.if_contains(agent::keys::kText);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

json::Object buildUserMessageBroadcast(Server& srv, agent::Agent& a, std::string_view text,
                                       const std::vector<std::string>& paths, size_t imageCount, uint64_t seq) {
  json::Object p;
  p["agentId"] = a.ID;
  p["nodeId"] = srv.nodeID();
  p["sessionId"] = a.ResumeSessionID();
  p["role"] = "user";
  p["text"] = text;
  p["imageCount"] = static_cast<int64_t>(imageCount);
  p["timestamp"] = common::NowUnixMilli();
  if (seq != 0) p["seq"] = seq;
  if (!paths.empty()) {
    json::Array arr;
    for (const auto& s : paths) arr.emplace_back(s);
    p["images"] = std::move(arr);
  }
  return p;
}

namespace {

// The broadcast frame of a user message, written straight from the event's text into a frame
// of its final size: the params are written as a map is (sorted keys), the text in its place.
std::string userMessageFrame(Server& srv, agent::Agent& a, std::string_view text, size_t quotedText,
                             const std::vector<std::string>& paths, size_t imageCount, uint64_t seq) {
  json::Object rest = buildUserMessageBroadcast(srv, a, "", paths, imageCount, seq);
  std::vector<const json::bj::key_value_pair*> members;
  for (const auto& kv : rest) members.push_back(&kv);
  std::sort(members.begin(), members.end(), [](auto* x, auto* y) { return x->key() < y->key(); });
  json::Writer w;
  w.Reserve(quotedText + json::EncodedSize(rest) + 128);
  w.BeginObject().Key("jsonrpc").String("2.0").Key("method").String("conversation.message").Key("params").BeginObject();
  for (const auto* kv : members) {
    w.Key(kv->key());
    if (kv->key() == "text") {
      w.String(text);
    } else {
      w.Value(kv->value());
    }
  }
  w.EndObject().EndObject();
  std::string out = std::move(w).str();
  out.push_back('\n');
  return out;
}

// Room for a broadcast whose text is `quoted` bytes as JSON writes it.
common::Result<std::shared_ptr<const void>> takeRoom(handler& h, size_t quoted) {
  auto room = h.server->messageBudget().Take(quoted + kBroadcastHeadroomBytes, h.server->options().budgetWait);
  if (!room.ok()) return common::Error::Wrap(room.error(), "message not sent");
  return room;
}

}  // namespace

common::Result<std::shared_ptr<const void>> takeBroadcastRoom(handler& h, std::string_view message) {
  return takeRoom(h, json::QuotedSize(message));
}

common::Result<agent::ConstEventPtr> recordAndBroadcastUserMessage(handler& h, agent::Agent& a, json::bj::string message,
                                                                   const std::vector<std::string>& tempPaths,
                                                                   const std::vector<std::string>& storedPaths) {
  // Before it is recorded: a message that cannot be shown is not sent either.
  const size_t quoted = json::QuotedSize(message);
  auto room = takeRoom(h, quoted);
  if (!room.ok()) return room.error();
  agent::EventPtr ev = userMessageEvent(std::move(message), tempPaths.size(), storedPaths);
  auto seq = h.server->manager().RecordSentMessage(a.ID, ev);
  if (!seq.ok()) return common::Error::New("record user message: " + seq.error().Message());
  h.server->broadcastFrame(userMessageFrame(*h.server, a, eventText(*ev), quoted, storedPaths, tempPaths.size(), *seq),
                           nullptr, std::move(*room));
  return agent::ConstEventPtr(std::move(ev));
}

void registerConversationSend(MethodMap& t) { t["conversation.send"] = withParams<ConversationSendParams>(conversationSend); }

}  // namespace korvid::ws
