// Imports of several downloaded packages whose flushes to disk are made
// together, for a caller that may only report them once they are durable
// (the pull acknowledges each package to the server).
//
// add copies and checks a package into a staging folder of its own, as
// Store::import does, but flushes nothing; receive lets the caller write
// the package straight into its staging folder instead (a download), and
// add then checks it there. commit flushes every staged package at once,
// on a few threads that live as long as the batch, so that the file system
// can join the flushes; it publishes each one by its rename under the
// revision lock, and flushes "packages" and the folders above it once. An
// entry commit returns is on disk; a power cut or a kill before that
// leaves at most staging folders, never a half revision. Folders the batch
// creates for a new store are flushed into their parents at once. Staging
// folders of packages never committed go with the batch.
//
// Thread-safety: one batch belongs to one thread at a time; batches of
// several threads or processes may import into one store at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/policy.h"
#include "archive/store.h"

namespace molvex::archive {

class ImportBatch {
 public:
  // A package being written by the caller into a staging folder of its
  // own; the folder goes with this value unless add takes it. What write
  // handed over can be read by path() at once; the file stays open for its
  // flush at commit, which reports its close too.
  class Incoming {
   public:
    ~Incoming();
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
    // "package.zip" in the staging folder.
    const std::string& path() const;
    // Appends and hashes; "запись <path>: <cause>".
    [[nodiscard]] Result<void> write(std::string_view data);
    uint64_t size() const;

   private:
    friend class ImportBatch;
    struct State;
    explicit Incoming(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
  };

  // rules, when given, reduce each package as Store::importWithPolicy does.
  explicit ImportBatch(Store store, std::optional<Policy> rules = std::nullopt);
  ImportBatch(ImportBatch&&) noexcept;
  ImportBatch& operator=(ImportBatch&&) noexcept;
  ~ImportBatch();

  // Stages one package; its error is the import's (the rules' check
  // included), and the batch stays usable.
  [[nodiscard]] Result<void> add(const std::string& source);
  // A new staging folder with an empty "package.zip" for the caller to
  // fill; errors of the import's first step.
  [[nodiscard]] Result<std::unique_ptr<Incoming>> receive();
  // Stages what the caller wrote, as add(source) stages a copy.
  [[nodiscard]] Result<void> add(std::unique_ptr<Incoming> package);
  // How many packages wait for commit.
  size_t size() const { return staged_.size(); }
  // One result per staged package, in the order they were added, with the
  // errors and repeats of Store::import (ErrDestroyed unwrapped). When only
  // the final flush of "packages" fails, every published package gets that
  // error although its revision stands; flushHeld() makes it durable later
  // (the next pull finds it held and runs that before acknowledging it).
  // The batch is empty afterwards.
  [[nodiscard]] std::vector<Result<Entry>> commit();
  // Flushes "packages" and the folders above it up to the store's parent:
  // revisions that an earlier run published and did not live to flush are
  // on disk once this succeeds. A store without "packages" holds nothing
  // to flush.
  [[nodiscard]] Result<void> flushHeld() const;

 private:
  struct Staged;
  class Flushers;
  Store store_;
  std::optional<Policy> rules_;
  std::vector<std::unique_ptr<Staged>> staged_;
  std::unique_ptr<Flushers> flushers_;
};

}  // namespace molvex::archive
