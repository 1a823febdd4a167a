// The stand-in of the signature tools (fake_cryptopro.py, laid out as
// cryptcp and certmgr in a folder of the build tree) with its own home in a
// test's private folder: the personal store, the trusted roots, the switches
// and the run log. The home is named in FAKE_CPRO_HOME for the tools, so a
// test changes the process environment and one instance exists at a time.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "support/tempdir.h"

namespace molvex::test {

class FakeCryptoPro {
 public:
  FakeCryptoPro(std::string toolDir, std::string root) : toolDir_(std::move(toolDir)), root_(std::move(root)) {
    for (const char* sub : {"uMy", "root", "root-online"}) std::filesystem::create_directories(home() + "/" + sub);
    ::setenv("FAKE_CPRO_HOME", home().c_str(), 1);
  }
  ~FakeCryptoPro() { ::unsetenv("FAKE_CPRO_HOME"); }
  FakeCryptoPro(const FakeCryptoPro&) = delete;
  FakeCryptoPro& operator=(const FakeCryptoPro&) = delete;

  std::string cryptcp() const { return toolDir_ + "/cryptcp"; }
  std::string certmgr() const { return toolDir_ + "/certmgr"; }
  const std::string& toolDir() const { return toolDir_; }
  std::string home() const { return root_ + "/home"; }

  // A root "ca" and a signer "signer" issued by it, with the signer's key in
  // the personal store; the root is trusted nowhere until trust() puts it
  // into "root" (local data) or "root-online". Returns the signer's SHA-1
  // thumbprint in upper case.
  std::string makeSigner() const {
    const std::string ca = root_ + "/ca";
    const std::string store = home() + "/uMy/signer";
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca + ".key",
             "-out", ca + ".pem", "-subj", "/CN=Test CA", "-days", "30", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign"});
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", store + ".key", "-out",
             root_ + "/signer.csr", "-subj", "/CN=Test Signer"});
    openssl({"x509", "-req", "-in", root_ + "/signer.csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
             "-out", store + ".pem", "-days", "10"});
    std::string fp = openssl({"x509", "-in", store + ".pem", "-noout", "-fingerprint", "-sha1"});
    std::string hex;
    for (char c : fp.substr(fp.find('=') + 1))
      if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(c));
    return hex;
  }
  void trust(const std::string& folder) const {
    std::filesystem::copy_file(root_ + "/ca.pem", home() + "/" + folder + "/ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
  }

  // A detached DER signature of data by the signer, made by openssl.
  void sign(const std::string& data, const std::string& signature) const {
    openssl({"cms", "-sign", "-binary", "-cades", "-md", "sha256", "-in", data, "-signer", home() + "/uMy/signer.pem",
             "-inkey", home() + "/uMy/signer.key", "-outform", "DER", "-out", signature});
  }

  // Replaces the switches: a JSON object by operation.
  void control(const std::string& json) const { writeTestFile(home() + "/control.json", json); }

  // Every run so far, one object each.
  std::vector<json::Value> calls() const {
    std::vector<json::Value> out;
    std::error_code ec;
    if (!std::filesystem::exists(home() + "/calls.jsonl", ec)) return out;
    std::string log = readTestFile(home() + "/calls.jsonl");
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      auto line = json::parse(std::string_view(log).substr(start, end - start));
      if (!line) throw std::runtime_error("fake tool log is damaged");
      out.push_back(std::move(*line));
      start = end + 1;
    }
    return out;
  }
  // The arguments of each run after the program name.
  std::vector<std::vector<std::string>> argumentLists() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : calls()) {
      std::vector<std::string> args;
      for (const auto& a : c.asObject().find("argv")->asArray()) args.push_back(a.asString());
      args.erase(args.begin());
      out.push_back(std::move(args));
    }
    return out;
  }

 private:
  static std::string openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    auto r = runProcess(Context::background(), args);
    if (!r || !r->success()) throw std::runtime_error("openssl " + args[1] + " failed: " + (r ? r->err : ""));
    return r->out;
  }

  std::string toolDir_;
  std::string root_;
};

}  // namespace molvex::test
