// Test clients of the bridge: raw HTTP requests (for forged heads) and a
// WebSocket client whose handshake headers the test chooses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace molvex::pelorin::test {

// Sends the raw request text to 127.0.0.1:port and returns everything the
// server answered until it closed (or 5 s passed).
std::string rawExchange(int port, const std::string& request);

class WsClient {
 public:
  // Handshake on 127.0.0.1:port with the given Host and Origin (empty: no
  // Origin). Nothing when the upgrade was refused; *status gets the HTTP
  // status of the refusal.
  static std::unique_ptr<WsClient> connect(int port, const std::string& host, const std::string& origin,
                                           int* status = nullptr);
  ~WsClient();
  bool send(const std::string& text, bool binary = false);
  // The next message, or nothing when the connection ended (closeCode then
  // tells the close status, 0 without a close frame).
  std::optional<std::string> receive(int timeoutMs = 10000);
  int closeCode() const { return closeCode_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int closeCode_ = 0;
};

}  // namespace molvex::pelorin::test
