// The signing face reaches the provider the storage service was made with,
// or the installed tools by default.
#include "storage/signing.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "storage_fixture.h"

namespace molvex::storage {
namespace {

// Answers only its status; the checks and signing are not used here.
class StatusOnlyProvider : public signature::Provider {
 public:
  Result<std::vector<signature::Certificate>> Certificates(const Context&) override { return unused(); }
  Result<void> SignDetached(const Context&, const std::string&, const std::string&, const std::string&) override {
    return unused();
  }
  Result<void> SignLong(const Context&, const std::string&, const std::string&, const std::string&,
                        const std::string&) override {
    return unused();
  }
  signature::Status Status() override { return {true, "stand-in", "ready"}; }
  Result<signature::Verification> Verify(const Context&, const std::string&, const std::string&) override {
    return unused();
  }
  Result<signature::Verification> VerifyLong(const Context&, const std::string&, const std::string&) override {
    return unused();
  }
  Result<signature::Verification> VerifyOnline(const Context&, const std::string&, const std::string&) override {
    return unused();
  }

 private:
  static std::unexpected<Error> unused() { return fail("not used in this test"); }
};

TEST(Signing, StatusComesFromTheProvider) {
  StorageEnv env;
  Collaborators c;
  c.keychain = env.keychain;
  c.opener = env.opener;
  c.clock = &env.clock;
  c.signatures = std::make_shared<StatusOnlyProvider>();
  auto app = newAppWithCollaborators(env.root, std::move(c));
  EXPECT_EQ(Signing(*app).signatureStatus(), (signature::Status{true, "stand-in", "ready"}));

  // The default looks for the tools anew on every call.
  ::setenv("MOLVEX_TEST_CRYPTOPRO_DIR", env.dir.path().c_str(), 1);
  auto plain = env.make("archive");
  Signing signing(*plain);
  EXPECT_EQ(signing.signatureStatus(),
            (signature::Status{false, "КриптоПро CSP",
                               "Установите КриптоПро CSP с утилитой cryptcp и КриптоПро ЭЦП Runtime."}));
  test::writeTestFile(env.dir.file("cryptcp"), "#!/bin/sh\n");
  ::chmod(env.dir.file("cryptcp").c_str(), 0700);
  EXPECT_TRUE(signing.signatureStatus().available);
  ::unsetenv("MOLVEX_TEST_CRYPTOPRO_DIR");
}

}  // namespace
}  // namespace molvex::storage
