// Owned stages: the folders and files a run keeps beside other files
// (staging folders, temporary and scratch files, work folders) for as long
// as it lives, and that a later run removes once their owner is gone.
//
// - A new stage is parent/<prefix><random><suffix>, created exclusively
//   (nothing that was there before, a link included, is ever taken for it);
//   a name already taken is drawn again.
// - Its owner holds a lock on the stage's own descriptor (a folder is
//   locked through its O_DIRECTORY descriptor) from before anything goes
//   into it until its removal is over. So the lock adds no entry anywhere,
//   and the kernel drops it when the owner dies. A lock is proof, an age is
//   not: a sweep never takes a stage whose lock it cannot take.
// - Removal of a folder first renames it aside to a name no owner reads as
//   its own (kRemovingPrefix + random), flushes the parent, and only then
//   deletes the content, still holding the lock: a kill during the
//   deletion leaves only an aside leftover, which every sweep of that
//   parent takes once it is free. A file goes with one unlink.
// - Where the file system refuses rename flags (FUSE, NFS) the rename aside
//   is a plain rename to a fresh aside name nothing was seen to hold. Where
//   it has no locks (the layer's Feature::Locks refusals) a stage is made
//   and removed without one, and a sweep takes a leftover by its age alone
//   (kLeftoverAge). A file is locked through a descriptor open for writing,
//   which the NFS v4 client needs for an exclusive lock.
// - Nothing depends on the order a folder lists its entries.
//
// Everything goes through fs::current(), so the layer's double can fail,
// kill at and forget every step. Errors are the layer's, naming the stage.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs/layer.h"

namespace molvex::fs {

// What a folder being removed is renamed to first: this, then 26 lower-case
// base32 characters. No owner's prefix begins with it.
inline constexpr std::string_view kRemovingPrefix = ".molvex-removing-";

// Whether name is such an aside name.
bool removingName(std::string_view name);

// Longer than every run of this program that keeps a stage: the archive
// sync ends at four hours, plus time for its way out. The age of the
// leftover sweep (leftoverSweep), and how long any sweep leaves a stage
// alone where the file system has no locks and the sweep gives no age of
// its own: no owner can prove itself alive there.
inline constexpr std::chrono::seconds kLeftoverAge = std::chrono::hours(4) + std::chrono::minutes(10);

enum class StageKind { Folder, File };

// The characters of a name's random part.
enum class NameChars {
  LowerBase32,  // a-z and 2-7
  UpperBase32,  // A-Z and 2-7
  Digits,       // 0-9
};

// The shape of a name the program makes, <prefix><random><suffix>, and
// what stands under it. Each such name has one owner, which exports its
// object; the owner's creations and every sweep of its leftovers take that
// object, so that writer and sweeper cannot drift apart.
struct StageName {
  std::string prefix;
  StageKind kind = StageKind::Folder;
  std::string suffix;
  // Characters of the random part. In a sweep, 0 takes any non-empty middle.
  size_t randomChars = 26;
  NameChars chars = NameChars::LowerBase32;
};

// A fresh name of that shape (randomChars 0 draws 26).
std::string drawName(const StageName& shape);
// Whether name has that shape (kind aside).
bool hasShape(std::string_view name, const StageName& shape);

struct StageOptions {
  StageName name;
  // Shared lets other processes hold the stage too (Stage::open with
  // LockMode::Shared) while no sweep can take it.
  LockMode lock = LockMode::Exclusive;
  uint32_t mode = 0;  // 0: 0700 for a folder, 0600 for a file
  // Whether a removal flushes the parent after the rename aside: off for a
  // stage no recovery ever reads (a half-removed one under its own name
  // after a power cut is only swept). A stage taken by Stage::open flushes.
  bool flushOnRemove = true;
};

// A work folder of one call that no recovery ever reads: a signing or
// transfer workspace, an import's staging folder until it is published, a
// temporary download folder. Exclusive, 0700, removed without the flush.
StageOptions scratchFolder(StageName name);

// Renames name in the open folder parent to a fresh name of the shape
// aside gives, never over anything that stands there (renameNoReplaceAt,
// a name drawn again while taken); returns the new name. Nothing is
// removed. A removal renames to kRemovingPrefix names; other owners give
// names that no sweep takes, to keep what they set aside.
[[nodiscard]] Result<std::string> renameAside(const Fd& parent, const std::string& name, const StageName& aside);

class Stage {
 public:
  // Makes a new stage named as options.name says in parent (a folder
  // path; links in it followed) and locks it before returning. Errors:
  // "создание <stage>: <cause>" (the parent's open or the creation; after
  // 100 names taken, EEXIST).
  [[nodiscard]] static Result<Stage> create(const std::string& parent, const StageOptions& options);
  // The same in an open folder; parentPath names it (in errors, and for
  // the flush of its entries).
  [[nodiscard]] static Result<Stage> createAt(const Fd& parent, const std::string& parentPath,
                                              const StageOptions& options);
  // Takes an existing stage at path (a folder or a file of this user, never
  // a link) with the given lock: ErrBusy when held elsewhere that way
  // (wait=false), ENOENT once it is gone or replaced. The object then owns
  // it as if it had made it (see the destructor).
  [[nodiscard]] static Result<Stage> open(const std::string& path, LockMode mode = LockMode::Exclusive,
                                          bool wait = false);

  Stage() = default;
  Stage(Stage&&) noexcept = default;
  Stage& operator=(Stage&& o) noexcept;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  // The same as remove(), errors ignored, unless kept or removed already:
  // in both lock modes the stage goes unless another holds it too, and is
  // then only let go (a shared holder never waits for its lock back).
  ~Stage();

  explicit operator bool() const { return static_cast<bool>(self_); }
  const std::string& path() const { return path_; }
  // The last element of path().
  const std::string& name() const { return name_; }
  StageKind kind() const { return kind_; }
  // The stage's own descriptor: the folder (read-only, O_DIRECTORY) or the
  // file (read-write). It carries the lock.
  const Fd& fd() const { return self_; }  // named by path()
  // The open parent folder, for the owner's own *At calls.
  const Fd& parent() const { return parent_; }
  std::string file(std::string_view name) const;

  // Removes the stage as described above and empties the object, the lock
  // held until the last entry is gone; the parent is flushed after the
  // rename aside as StageOptions::flushOnRemove says. A shared holder first
  // turns its lock exclusive (ErrBusy while others hold it; the shared one
  // is then held again and nothing changed). A stage already gone, or taken
  // by a sweep while the lock was let go, is no error.
  [[nodiscard]] Result<void> remove();

  // Gives the stage up without removing it: the entry stays (for a later
  // run to recover or sweep, or renamed by the owner into place) and the
  // object is empty. The returned descriptor still holds the lock: keep it
  // to go on holding the stage, or drop it to let it go.
  Fd keep();

 private:
  static Result<Stage> make(Fd parent, std::string parentPath, const StageOptions& options);
  // remove(); retake: whether a refused upgrade waits for the shared lock
  // back (the destructor lets go instead).
  Result<void> removeHeld(bool retake);
  Stage(Fd parent, std::string parentPath, std::string name, Fd self, StageKind kind, LockMode mode,
        bool flushOnRemove);

  Fd parent_;
  std::string parentPath_;
  std::string name_;
  std::string path_;
  Fd self_;
  StageKind kind_ = StageKind::Folder;
  LockMode mode_ = LockMode::Exclusive;
  bool flushOnRemove_ = true;
};

struct SweepOptions {
  // What is taken; an empty prefix takes no stage, only aside leftovers.
  StageName name;
  // Folders and files alike, whatever name.kind says.
  bool anyKind = false;
  // Only stages that nothing inside changed for longer than this (the
  // newest change of the stage and, for a folder, of everything in it).
  std::optional<std::chrono::seconds> olderThan;
  // Stages of older versions held by a lock file inside: when the stage
  // holds this entry, its lock must be free too.
  std::string lockFile;
  // A folder stage holding this entry stays, whatever its lock and age:
  // its owner kept it for someone to take from it.
  std::string keepMark;
};

// Removes the entries of parent of the shape options.name gives, of that
// kind, owned by this user, that are no links and whose lock a
// non-waiting exclusive lock takes (and, with olderThan, that are old
// enough); and every aside leftover (removingName) whose lock is free,
// whatever its age. Where the file system has no locks, only what is older
// than olderThan (kLeftoverAge without it), asides included, goes. A folder
// holding keepMark never goes. Each is held locked (where it can be) until
// it is gone. Failures are ignored: what stays now goes next time. Returns
// how many went.
int sweepStages(const std::string& parent, const SweepOptions& options);
int sweepStagesAt(const Fd& parent, const std::string& parentPath, const SweepOptions& options);

// Whether sweepStages would remove anything now (aside leftovers
// included); changes nothing.
bool hasStagesToSweep(const std::string& parent, const SweepOptions& options);

// The same sweep of the aside leftovers only (removingName), for a parent
// whose stages their owners' recovery takes by name.
int sweepAsides(const std::string& parent);

// What a writer of temporaries named as name says leaves on a kill:
// folders and files alike with its prefix and suffix and any middle (older
// versions drew other random parts), unchanged for longer than maxAge.
SweepOptions leftoverSweep(const StageName& name, std::chrono::seconds maxAge = kLeftoverAge);

}  // namespace molvex::fs
