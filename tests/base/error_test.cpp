/*
 * Checks what an error keeps as it travels: its text, kind, errno and identity. Wrapping puts
 * context in front of the text, joining sets several errors on separate lines, and is() still
 * finds the original sentinel through both. The errno cases pin the Russian wording and the kind
 * chosen for system codes.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace molvex {
namespace {

const Error errSentinel("задание уже выполняется", ErrorKind::Busy);

Result<int> failing() { return fail(errSentinel.wrap("запуск")); }
// MX_TRY returns the error of failing() from this function at once, so the addition is not
// reached; the test checks that the sentinel's identity survives the early return.
Result<int> passThrough() {
  int v = MX_TRY(failing());
  return v + 1;
}

TEST(Error, WrapJoinAndIdentity) {
  Error wrapped = errSentinel.wrap("определение каталога данных");
  EXPECT_EQ(wrapped.text(), "определение каталога данных: задание уже выполняется");
  EXPECT_TRUE(wrapped.is(errSentinel));
  EXPECT_EQ(wrapped.kind(), ErrorKind::Busy);
  EXPECT_FALSE(wrapped.is(Error("задание уже выполняется")));  // same text, other identity

  Error other("запись не удалась", ErrorKind::IO);
  // The joined error answers is() for both members, but its kind is IO, that of the first one
  // listed, not Busy.
  Error joined = Error::join({other, wrapped});
  EXPECT_EQ(joined.text(), "запись не удалась\nопределение каталога данных: задание уже выполняется");
  EXPECT_TRUE(joined.is(errSentinel));
  EXPECT_TRUE(joined.is(other));
  EXPECT_TRUE(joined.wrap("сохранение").is(errSentinel));
  EXPECT_EQ(joined.kind(), ErrorKind::IO);

  // Only the text changes: identity stays, so callers that compare with the sentinel still
  // recognise it.
  Error replaced = wrapped.withText("другой текст");
  EXPECT_EQ(replaced.text(), "другой текст");
  EXPECT_TRUE(replaced.is(errSentinel));
}

TEST(Error, FromErrnoKeepsCodeThroughWraps) {
  Error e = Error::fromErrno("открытие \"/x\"", ENOENT).wrap("чтение настроек");
  EXPECT_EQ(e.text(), "чтение настроек: открытие \"/x\": нет такого файла или папки");
  EXPECT_EQ(e.sysErrno(), ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
}

// Where the file system has no locks (NFS without its lock service, some
// FUSE mounts) a lock is refused as a missing feature, in Russian.
TEST(Error, ALockTheFileSystemRefusesIsUnsupported) {
  Error e = Error::fromErrno("блокировка \"/x/jobs/backup.lock\"", ENOLCK);
  EXPECT_EQ(e.text(), "блокировка \"/x/jobs/backup.lock\": файловая система не поддерживает блокировки файлов");
  EXPECT_EQ(e.kind(), ErrorKind::Unsupported);
}

// The listener's failures reach the Pelorin window: no system English.
TEST(Error, ListenFailuresAreDescribedInRussian) {
  EXPECT_EQ(Error::fromErrno("прослушивание 127.0.0.1:1980", EADDRINUSE).text(),
            "прослушивание 127.0.0.1:1980: адрес уже используется");
  EXPECT_EQ(Error::fromErrno("прослушивание 127.0.0.1:80", EACCES).text(),
            "прослушивание 127.0.0.1:80: доступ запрещён");
  EXPECT_EQ(Error::fromErrno("прослушивание 10.9.9.9:1980", EADDRNOTAVAIL).text(),
            "прослушивание 10.9.9.9:1980: адрес недоступен на этом компьютере");
}

TEST(Error, PropagationMacrosAndJoinResults) {
  auto r = passThrough();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errSentinel));
  EXPECT_TRUE(joinResults({{}, {}}));
  // Successful results add nothing, not even an empty line, between the two failures.
  auto j = joinResults({fail("a"), {}, fail("b")});
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().text(), "a\nb");
}

}  // namespace
}  // namespace molvex
