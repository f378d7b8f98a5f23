#include "korvane/internal/upgrade/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/fsutil.h"
#include "common/net/http_client.h"

namespace korvane::upgrade {

using common::Error;
using common::Result;

namespace {

constexpr mode_t kExecMode = 0755;

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xf]);
  }
  return out;
}

std::string parentDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes all of data to path (created 0755 or truncated); `sync` flushes it to disk before close.
Error writeWhole(const std::string& path, std::string_view data, bool sync) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kExecMode);
  if (fd < 0) return common::fs::PathError("open", path, errno);
  Error err;
  size_t off = 0;
  while (!err && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = common::fs::PathError("write", path, errno);
    } else {
      off += static_cast<size_t>(n);
    }
  }
  if (!err && sync && ::fsync(fd) != 0) err = common::fs::PathError("sync", path, errno);
  if (::close(fd) != 0 && !err) err = common::fs::PathError("close", path, errno);
  return err;
}

}  // namespace

std::string assetURL(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string url(base);
  url += '/';
  url += path;
  return url;
}

Result<std::string> DownloadBytesAndVerify(std::string_view base, const Asset& asset, size_t maxBytes) {
  if (asset.Path.empty()) return Error::New("empty asset path");
  if (asset.SHA256.empty()) return Error::New("asset has no sha256");
  common::net::GetOptions opts;
  opts.maxBodyBytes = maxBytes;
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

Error DownloadAndVerify(std::string_view base, const std::string& destination, const Asset& asset) {
  auto bytes = DownloadBytesAndVerify(base, asset);
  if (!bytes.ok()) return bytes.error();
  if (Error e = common::fs::MkdirAll(parentDir(destination), kExecMode)) return common::Wrapf(e, "mkdir destination");
  const std::string tmp = destination + ".tmp";
  if (Error e = writeWhole(tmp, *bytes, true)) {
    ::unlink(tmp.c_str());
    return common::Wrapf(e, "write temp file");
  }
  if (::rename(tmp.c_str(), destination.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return common::Wrapf(common::Errorf("rename {} {}: {}", tmp, destination, common::fs::ErrnoMessage(err)),
                         "replace binary");
  }
  return {};
}

Error copyFile(const std::string& source, const std::string& destination) {
  auto data = common::fs::ReadFile(source);
  if (!data.ok()) return data.error();
  if (Error e = common::fs::MkdirAll(parentDir(destination), kExecMode)) return e;
  return writeWhole(destination, *data, false);
}

}  // namespace korvane::upgrade
