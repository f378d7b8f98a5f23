#pragma once
// Read access to cc-switch's store of Claude API providers, and the one-second cache of what it
// and Claude's settings say, shared by every connection.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "korvid/internal/ws/launch.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvid::ws {

using namespace std::chrono_literals;

inline constexpr auto kProviderCacheTTL = 1s;
inline constexpr int kCCSwitchBusyTimeoutMs = 5000;

struct ProviderRow {
  std::string id;
  std::string name;
  // The cell as stored: an integer, a real, a text, null, or bytes (isCurrentBytes set, value
  // holding them as text).
  common::json::Value isCurrent;
  bool isCurrentBytes = false;
  std::string settingsConfig;  // JSON text, not parsed
};

// The first store that exists: our own home's, then each other user's in name order (only when
// root or we own it and no one else may write it). Empty when there is none.
std::string findCCSwitchDB(const std::string& homeRoot, uid_t us = ::geteuid());
// Only provider.add and provider.switch write; everyone else reads. The store's journal mode
// stays the owner's. Create makes a missing file first (mode 0600).
enum class CCSwitchAccess { ReadOnly, ReadWrite, Create };
common::Result<sqlite3*> openCCSwitchDB(const std::string& path, CCSwitchAccess access);
// A column of the current row as text, NUL bytes included.
std::string columnText(sqlite3_stmt* st, int i);
common::Result<std::vector<ProviderRow>> loadProviderRows(const std::string& path);

struct ProviderLookup {
  std::string id;
  std::string reason;
};
ProviderLookup currentProviderFromRows(const std::vector<ProviderRow>& rows);
ProviderLookup runtimeProviderFromRows(const std::vector<ProviderRow>& rows, const AgentService& svc);

struct ProviderData {
  std::vector<ProviderRow> rows;
  std::string errorMessage;  // set when the read failed: the -32000 message to answer with
  bool ok = false;           // rows were read (possibly none)
  std::string currentID, currentReason;
  std::string runtimeID, runtimeReason;
};

class providerDataCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit providerDataCache(std::shared_ptr<const agentService> svc, Clock clock = std::chrono::steady_clock::now);

  // The cached data, read again when older than a second. Failures are kept as long.
  ProviderData get();
  void invalidate();

 private:
  std::shared_ptr<const agentService> svc_;
  Clock clock_;
  std::mutex mu_;
  ProviderData data_;
  bool filled_ = false;
  std::chrono::steady_clock::time_point at_{};
};

}  // namespace korvid::ws
