#include "korvane/internal/upgrade/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "common/fsutil.h"
#include "common/net/http_client.h"

namespace korvane::upgrade {

using common::Error;
using common::Result;

namespace {

constexpr mode_t kExecMode = 0755;

std::string hexOf(const unsigned char* md, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return hexOf(md, len);
}

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error writeAll(int fd, const std::string& path, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fs::PathError("write", path, errno);
    off += static_cast<size_t>(n);
  }
  return {};
}

int openForWrite(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kExecMode);
}

// Flushes fd to disk when `sync` and closes it; the first failure is the answer.
Error syncAndClose(int fd, const std::string& path, bool sync, Error err) {
  if (!err && sync && ::fsync(fd) != 0) err = common::fs::PathError("sync", path, errno);
  if (::close(fd) != 0 && !err) err = common::fs::PathError("close", path, errno);
  return err;
}

// Writes all of data to path (created 0755 or truncated); `sync` flushes it to disk before close.
Error writeWhole(const std::string& path, std::string_view data, bool sync) {
  int fd = openForWrite(path);
  if (fd < 0) return common::fs::PathError("open", path, errno);
  return syncAndClose(fd, path, sync, writeAll(fd, path, data));
}

// The body of a download written to a temporary file as it arrives, with its running size and
// digest; the file is removed unless it is renamed into place.
class TempDownload {
 public:
  TempDownload(const std::string& destination, const Asset& asset)
      : destination_(destination), tmp_(destination + ".tmp"), asset_(asset), md_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
  }
  ~TempDownload() {
    if (fd_ >= 0) ::close(fd_);
    if (created_) ::unlink(tmp_.c_str());
  }

  // One piece of the answer; an error stops the download and is kept for failure().
  Error add(int status, std::string_view chunk) {
    if (status != 200) return {};  // not kept; the status is the answer
    if (fd_ < 0) {
      if (Error e = open()) return failed_ = e;
    }
    size_ += chunk.size();
    if (asset_.Size > 0 && size_ > static_cast<uint64_t>(asset_.Size)) {
      // Longer than stated: refused without reading the rest.
      return failed_ = common::Errorf("size mismatch: got {} want {}", size_, asset_.Size);
    }
    EVP_DigestUpdate(md_.get(), chunk.data(), chunk.size());
    if (Error e = writeAll(fd_, tmp_, chunk)) return failed_ = common::Wrapf(e, "write temp file");
    return {};
  }
  const Error& failure() const { return failed_; }

  // After the whole answer: checks size and digest and syncs the file, which is then the
  // caller's to put in place.
  Result<std::unique_ptr<StagedFile>> finish() {
    if (asset_.Size > 0 && static_cast<uint64_t>(asset_.Size) != size_) {
      return common::Errorf("size mismatch: got {} want {}", size_, asset_.Size);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_.get(), md, &len);
    std::string got = hexOf(md, len);
    if (got != asset_.SHA256) return common::Errorf("sha256 mismatch: got {} want {}", got, asset_.SHA256);
    if (fd_ < 0) {
      if (Error e = open()) return e;  // an empty file
    }
    Error synced = syncAndClose(fd_, tmp_, true, Error());
    fd_ = -1;
    if (synced) return common::Wrapf(synced, "write temp file");
    created_ = false;
    return std::make_unique<StagedFile>(tmp_, destination_);
  }

 private:
  Error open() {
    if (Error e = common::fs::MkdirAll(parentDir(destination_), kExecMode)) return common::Wrapf(e, "mkdir destination");
    fd_ = openForWrite(tmp_);
    if (fd_ < 0) return common::Wrapf(common::fs::PathError("open", tmp_, errno), "write temp file");
    created_ = true;
    return {};
  }

  const std::string& destination_;
  const std::string tmp_;
  const Asset& asset_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
  int fd_ = -1;
  bool created_ = false;
  uint64_t size_ = 0;
  Error failed_;
};

}  // namespace

std::string assetURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

namespace {

Error checkAsset(const Asset& asset) {
  if (asset.Path.empty()) return Error::New("empty asset path");
  if (asset.SHA256.empty()) return Error::New("asset has no sha256");
  return {};
}

}  // namespace

Result<std::string> DownloadBytesAndVerify(std::string_view base, const Asset& asset, size_t maxBytes,
                                           std::chrono::milliseconds idle) {
  if (Error e = checkAsset(asset)) return e;
  common::net::GetOptions opts;
  opts.maxBodyBytes = maxBytes;
  opts.idleTimeout = idle;
  auto res = common::net::HttpGet(assetURL(base, asset.Path), opts);
  if (!res.ok()) return common::Wrapf(res.error(), "download asset");
  if (res->status != 200) return common::Errorf("download asset: http {}", res->status);
  std::string body = std::move(res->body);
  if (asset.Size > 0 && static_cast<uint64_t>(asset.Size) != body.size()) {
    return common::Errorf("size mismatch: got {} want {}", body.size(), asset.Size);
  }
  std::string got = sha256Hex(body);
  if (got != asset.SHA256) return common::Errorf("sha256 mismatch: got {} want {}", got, asset.SHA256);
  return body;
}

StagedFile::~StagedFile() {
  if (!placed_) ::unlink(tmp_.c_str());
}

Error StagedFile::Place() {
  if (::rename(tmp_.c_str(), destination_.c_str()) != 0) {
    int err = errno;
    return common::Wrapf(common::Errorf("rename {} {}: {}", tmp_, destination_, common::fs::ErrnoMessage(err)),
                         "replace binary");
  }
  placed_ = true;
  return {};
}

// Streams the body to destination + ".tmp" as it arrives rather than holding it: the write then
// overlaps the transfer, and a body longer than stated is cut off at once.
Result<std::unique_ptr<StagedFile>> DownloadAndStage(std::string_view base, const std::string& destination,
                                                     const Asset& asset, std::chrono::milliseconds idle) {
  if (Error e = checkAsset(asset)) return e;
  TempDownload file(destination, asset);
  common::net::GetOptions opts;
  opts.maxBodyBytes = kMaxAssetBytes;
  opts.idleTimeout = idle;
  opts.bodySink = [&file](int status, std::string_view chunk) { return file.add(status, chunk); };
  auto res = common::net::HttpGet(assetURL(base, asset.Path), opts);
  if (file.failure()) return file.failure();
  if (!res.ok()) return common::Wrapf(res.error(), "download asset");
  if (res->status != 200) return common::Errorf("download asset: http {}", res->status);
  return file.finish();
}

Error DownloadAndVerify(std::string_view base, const std::string& destination, const Asset& asset,
                        std::chrono::milliseconds idle) {
  auto staged = DownloadAndStage(base, destination, asset, idle);
  if (!staged.ok()) return staged.error();
  return (*staged)->Place();
}

Error copyFile(const std::string& source, const std::string& destination) {
  auto data = common::fs::ReadFile(source);
  if (!data.ok()) return data.error();
  if (Error e = common::fs::MkdirAll(parentDir(destination), kExecMode)) return e;
  return writeWhole(destination, *data, false);
}

}  // namespace korvane::upgrade
