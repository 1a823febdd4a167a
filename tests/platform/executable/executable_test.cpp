/*
 * Builds Mach-O files byte by byte in memory and checks the verdict on them, then runs the
 * installability check on real files. fat writes the architecture table and appends one thin
 * header per entry; universalArchitectures reads such bytes into a list of CPUs, and
 * judgeUniversal turns that list into a verdict. The second test uses the running test binary as
 * the accepted sample, so it needs /proc and a machine whose own format is not Mach-O.
 */
#include "platform/executable/executable.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tempdir.h"

namespace molvex::executable {
namespace {

// The fat table is big-endian on every machine: 0xCAFEBABE is stored as CA FE BA BE.
void be32(std::string& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
}
void be64(std::string& b, uint64_t v) {
  be32(b, static_cast<uint32_t>(v >> 32));
  be32(b, static_cast<uint32_t>(v));
}
// The thin header is little-endian, so 0xFEEDFACF is stored as CF FA ED FE.
void le32(std::string& b, uint32_t v) {
  for (int s = 0; s <= 24; s += 8) b.push_back(static_cast<char>((v >> s) & 0xFF));
}

// A thin 64-bit little-endian Mach-O header for cpu, padded.
std::string thin(uint32_t cpu) {
  std::string h;
  le32(h, 0xFEEDFACF);
  le32(h, cpu);
  // 64 bytes is also the slice size and spacing that fat writes into its table; change them
  // together.
  h.resize(64, '\0');
  return h;
}

// The CPU is given twice so that a row can make the table and the header disagree.
struct Arch {
  uint32_t cpu;          // in the fat table
  uint32_t headerCPU;    // in the thin header it points at
  bool outside = false;  // range past the end of the file
};

// A universal file with one thin header per architecture.
std::string fat(const std::vector<Arch>& archs, bool wide = false) {
  std::string b;
  be32(b, wide ? 0xCAFEBABF : 0xCAFEBABE);
  be32(b, static_cast<uint32_t>(archs.size()));
  // A narrow entry is five 4-byte fields. A wide one has 8-byte offset and size plus a reserved
  // field: 4 + 4 + 8 + 8 + 4 + 4 = 32.
  const size_t entry = wide ? 32 : 20;
  const size_t start = 8 + entry * archs.size();
  for (size_t i = 0; i < archs.size(); ++i) {
    // Two narrow entries put the slices at 8 + 40 = 48 and at 112, in a file of 176 bytes.
    const uint64_t offset = start + 64 * i;
    // 1 MiB reaches far past the end of these small files.
    const uint64_t size = archs[i].outside ? 1 << 20 : 64;
    be32(b, archs[i].cpu);
    be32(b, 3);
    if (wide) {
      be64(b, offset);
      be64(b, size);
      be32(b, 12);
      be32(b, 0);
    } else {
      be32(b, static_cast<uint32_t>(offset));
      be32(b, static_cast<uint32_t>(size));
      be32(b, 12);
    }
  }
  for (const Arch& a : archs) b += thin(a.headerCPU);
  return b;
}

TEST(MachO, UniversalFilesAndTheirArchitectures) {
  struct Row {
    const char* name;
    std::string bytes;
    Verdict want;
  };
  // Java class files share the magic of the narrow fat table; the next word, 0x34, would read as
  // 52 architectures.
  std::string javaClass;
  be32(javaClass, 0xCAFEBABE);
  be32(javaClass, 0x00000034);  // a class file's version, not a count
  javaClass.resize(128, '\0');
  std::string tooMany;
  be32(tooMany, 0xCAFEBABE);
  be32(tooMany, 33);
  // 33 narrow entries need 8 + 660 = 668 bytes, so the file is long enough for its table and the
  // count itself is what stands out.
  tooMany.resize(2048, '\0');
  // MissingArchitecture is for a well-formed file that lacks one of the two CPUs; malformed input
  // gives NotExecutable. The cut table ends at byte 30, two bytes into the second entry, which
  // starts at 28.
  const std::vector<Row> rows{
      {"both", fat({{kCpuX86_64, kCpuX86_64}, {kCpuArm64, kCpuArm64}}), Verdict::Accepted},
      {"both, 64-bit table", fat({{kCpuArm64, kCpuArm64}, {kCpuX86_64, kCpuX86_64}}, true), Verdict::Accepted},
      {"Intel only", fat({{kCpuX86_64, kCpuX86_64}}), Verdict::MissingArchitecture},
      {"Apple Silicon only", fat({{kCpuArm64, kCpuArm64}}), Verdict::MissingArchitecture},
      {"thin file", thin(kCpuArm64), Verdict::NotExecutable},
      {"header of another cpu", fat({{kCpuX86_64, kCpuX86_64}, {kCpuArm64, kCpuX86_64}}), Verdict::NotExecutable},
      {"range outside the file", fat({{kCpuX86_64, kCpuX86_64}, {kCpuArm64, kCpuArm64, true}}), Verdict::NotExecutable},
      {"no architectures", fat({}), Verdict::NotExecutable},
      {"Java class file", javaClass, Verdict::NotExecutable},
      {"33 architectures", tooMany, Verdict::NotExecutable},
      {"cut table", fat({{kCpuX86_64, kCpuX86_64}, {kCpuArm64, kCpuArm64}}).substr(0, 30), Verdict::NotExecutable},
      {"empty", "", Verdict::NotExecutable},
  };
  for (const Row& r : rows) {
    auto cpus = universalArchitectures(r.bytes);
    // Malformed bytes are not an error here: the call still succeeds, and the verdict carries the
    // refusal.
    ASSERT_TRUE(cpus) << r.name;
    EXPECT_EQ(judgeUniversal(*cpus), r.want) << r.name;
  }
}

TEST(Executable, TestBuildsJudgeTheMachinesOwnFormat) {
  molvex::test::TempDir dir;
  // This test program is an executable of the machine it runs on.
  auto own = checkInstallable("/proc/self/exe");
  ASSERT_FALSE(own) << "a link is not followed";
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  auto real = checkInstallable(std::string(self, static_cast<size_t>(n)));
  ASSERT_TRUE(real) << real.error().text();
  EXPECT_EQ(*real, Verdict::Accepted);

  molvex::test::writeTestFile(dir.file("script"), "#!/bin/sh\nexit 0\n");
  molvex::test::writeTestFile(dir.file("macho"), fat({{kCpuX86_64, kCpuX86_64}, {kCpuArm64, kCpuArm64}}));
  // The same two-CPU file that judgeUniversal accepts above is refused here, because this build
  // judges by the format of its own machine.
  for (const char* name : {"script", "macho"}) {
    auto v = checkInstallable(dir.file(name));
    ASSERT_TRUE(v) << name;
    EXPECT_EQ(*v, Verdict::NotExecutable) << name;
  }
  // A file that cannot be examined yields an error, not a verdict.
  EXPECT_FALSE(checkInstallable(dir.file("missing")));
}

}  // namespace
}  // namespace molvex::executable
