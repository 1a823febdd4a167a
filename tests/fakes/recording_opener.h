// A folder opener that records what it was asked to open and answers with a
// chosen result. Safe to use from several threads.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/opener/opener.h"

namespace molvex {

class RecordingOpener final : public opener::Opener {
 public:
  Result<void> openFolder(const Context&, const std::string& folder) override {
    std::lock_guard lock(mu_);
    opened_.push_back(folder);
    if (failure_) return std::unexpected(*failure_);
    return {};
  }
  void failWith(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    failure_ = std::move(e);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> opened_;
  std::optional<Error> failure_;
};

}  // namespace molvex
