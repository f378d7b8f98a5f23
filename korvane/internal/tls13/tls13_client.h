#pragma once
// Our own TLS 1.3 client: it sends a browser's ClientHello (client_hello.h) over a byte stream
// the caller gives, and is itself a byte stream once the handshake is done.
//
// Use: Prepare() builds the hello and its keys without sending anything; the caller may read
// ClientRandom(), X25519PrivateKey() and HelloMessage() and set the session id; Handshake()
// then sends the hello over the given transport and completes the handshake.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.h"
#include "korvane/internal/tls13/byte_stream.h"
#include "korvane/internal/tls13/client_hello.h"
#include "korvane/internal/tls13/tls13_crypto.h"

namespace korvane::tls13 {

using namespace std::chrono_literals;

constexpr auto kTlsHandshakeTimeout = 10s;
// How long Close may wait to hand its close_notify to the transport.
constexpr auto kCloseNotifyTimeout = 1s;
constexpr size_t kMaxUncompressedCertificateBytes = 1 << 20;  // 1 MiB
constexpr size_t kMaxHandshakeMessageBytes = 1 << 20;

// The server's certificates as DER, leaf first, and the name the hello asked for. Whether
// they are acceptable is the caller's to say: a non-empty error ends the handshake.
using CertificatePolicy =
    std::function<common::Error(const std::vector<std::vector<uint8_t>>& chain, const std::string& serverName)>;

struct Tls13Options {
  std::string serverName;  // sent as SNI; empty sends none
  CertificatePolicy certificatePolicy;  // required
  std::chrono::milliseconds handshakeTimeout = kTlsHandshakeTimeout;
  std::chrono::milliseconds closeNotifyTimeout = kCloseNotifyTimeout;
};

class Tls13Client final : public ByteStream {
 public:
  static common::Result<std::unique_ptr<Tls13Client>> Prepare(Tls13Options options);
  ~Tls13Client() override;

  // The built state, fixed from Prepare on. The X25519 key is the plain X25519 share's; the
  // hybrid share has a key of its own.
  std::span<const uint8_t, 32> ClientRandom() const { return hello_.random; }
  std::span<const uint8_t, 32> X25519PrivateKey() const { return hello_.x25519Private; }
  std::span<const uint8_t, 32> X25519PublicKey() const { return hello_.x25519Public; }
  // The ClientHello handshake message as it will be hashed and sent (after the 5-byte record
  // header, RecordHeader()).
  std::span<const uint8_t> HelloMessage() const { return hello_.message; }
  std::array<uint8_t, 5> HelloRecordHeader() const { return hello_.RecordHeader(); }
  // Only before Handshake.
  void SetSessionId(std::span<const uint8_t, 32> id) { hello_.SetSessionId(id); }

  // Sends the hello over `transport` and completes the handshake, within the timeout; a stop
  // request ends it early. On failure the transport is closed.
  common::Error Handshake(std::unique_ptr<ByteStream> transport, std::stop_token stop = {});

  uint16_t CipherSuiteId() const { return suite_ ? suite_->id : 0; }
  uint16_t GroupId() const { return group_; }

  // ByteStream, after a completed handshake. A close_notify from the server reads as the end.
  common::Result<size_t> Read(std::span<uint8_t> buf) override;
  common::Error Write(std::span<const uint8_t> data) override;
  // Sends close_notify unless a writer is blocked, then closes the transport; returns within
  // the close_notify bound whatever the peer does.
  void Close() override;
  std::string NegotiatedProtocol() const override { return alpn_; }

 private:
  explicit Tls13Client(Tls13Options options, ClientHello hello);

  struct Record {
    uint8_t type;
    std::span<uint8_t> body;
  };
  struct Message {
    uint8_t type;
    std::span<const uint8_t> body;
    std::span<const uint8_t> whole;  // header and body, as hashed
  };

  common::Error runHandshake();
  common::Error processServerHello(const Message& m);
  common::Error processEncryptedExtensions(const Message& m);
  common::Error processCertificate(const Message& m);
  common::Error processCertificateVerify(const Message& m);
  common::Error processServerFinished(const Message& m);
  common::Error sendClientFinished();
  // One record under the client's handshake keys, after a change_cipher_spec.
  common::Error sendSecondFlight(uint8_t type, std::span<const uint8_t> content);

  // Reader side; all under readMu_ once the handshake is done.
  common::Result<Record> readRecord();
  common::Result<Message> nextHandshakeMessage();
  common::Error handlePostHandshake();
  common::Error fillRecordBytes(size_t n);

  // Writer side; under writeMu_.
  common::Error writeRecordsLocked(uint8_t type, std::span<const uint8_t> data);
  common::Error sendKeyUpdate();

  Tls13Options options_;
  ClientHello hello_;
  std::unique_ptr<ByteStream> transport_;
  const tls13::CipherSuite* suite_ = nullptr;
  uint16_t group_ = 0;
  std::string alpn_;
  tls13::Transcript transcript_;
  tls13::Bytes handshakeSecret_, masterSecret_, clientHsSecret_, serverHsSecret_;
  std::vector<std::vector<uint8_t>> chain_;
  bool handshakeDone_ = false;

  std::mutex readMu_;
  tls13::RecordProtection readKeys_;
  std::vector<uint8_t> inbuf_;  // transport bytes not yet taken as records
  size_t inStart_ = 0, inEnd_ = 0;
  std::vector<uint8_t> hsbuf_;  // handshake bytes not yet taken as messages
  size_t hsStart_ = 0;
  std::vector<uint8_t> plain_;  // application data not yet read
  size_t plainStart_ = 0;
  bool readEof_ = false;
  common::Error readErr_;

  std::mutex writeMu_;
  tls13::RecordProtection writeKeys_;
  std::vector<uint8_t> outbuf_;
  bool closeSent_ = false;
  common::Error writeErr_;
};

// Prepare and Handshake in one step.
common::Result<std::unique_ptr<Tls13Client>> DialTls13(std::unique_ptr<ByteStream> transport, Tls13Options options,
                                                       std::stop_token stop = {});

}  // namespace korvane::tls13
