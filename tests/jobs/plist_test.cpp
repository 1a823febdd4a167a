/*
 * Checks the launchd property list that launchDefinition builds from a JobSpec, first as text and
 * then through real XML readers. The helper expected() holds a second copy of the document; one
 * test ties it to kDefinitionTemplate and the schedule tests compare whole documents with it, so a
 * change to the template, even in whitespace, has to be made in both places. Bundle identifiers
 * and XML escaping have tables of their own. The last test needs xmllint and python3 on the
 * machine.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"
#include "jobs/detail/job.h"
#include "support/tempdir.h"

namespace molvex::jobs {
namespace {

constexpr std::string_view kBase = "org.example.storage";

// The definition written out line by line, independently of the template.
std::string expected(const std::string& label, const std::string& exe, const std::string& module,
                     const std::string& profile, const std::string& bundle, const std::string& runAtLoad,
                     const std::string& schedule) {
  // Arguments are pasted in without escaping, so a caller must pass text that needs none or is
  // already escaped. runAtLoad and schedule are whole key and value fragments; an empty runAtLoad
  // still leaves its line, holding just the two spaces of indent.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\"><dict>\n"
         "  <key>Label</key><string>" +
         label +
         "</string>\n"
         "  <key>ProgramArguments</key><array>\n"
         "    <string>" +
         exe + "</string><string>--worker</string><string>" + module +
         "</string>\n"
         "    <string>--profile</string><string>" +
         profile +
         "</string>\n"
         "  </array>\n"
         "  <key>AssociatedBundleIdentifiers</key><array><string>" +
         bundle +
         "</string></array>\n"
         "  <key>ProcessType</key><string>Background</string>\n"
         "  " +
         runAtLoad +
         "\n"
         "  " +
         schedule +
         "\n"
         "</dict></plist>\n";
}

TEST(LaunchDefinition, TemplateSize) {
  EXPECT_EQ(kDefinitionTemplate.size(), 527u);
  // With %s for each argument the helper gives back the raw template. As all seven slots look
  // alike, this proves where they are but not which value goes into which; the tests with real
  // values cover that.
  EXPECT_EQ(expected("%s", "%s", "%s", "%s", "%s", "%s", "%s"), kDefinitionTemplate);
}

TEST(LaunchDefinition, Archive) {
  JobSpec spec = jobSpec(kBase, "archive", "/Users/lab/Library/Application Support/Molvex").value();
  EXPECT_EQ(launchDefinition(spec, "/Applications/MolvexArchive.app/Contents/MacOS/MolvexArchive", kBase),
            expected(spec.name, "/Applications/MolvexArchive.app/Contents/MacOS/MolvexArchive", "archive",
                     "/Users/lab/Library/Application Support/Molvex", "org.example.storage.archive",
                     "<key>RunAtLoad</key><true/>", "<key>StartInterval</key><integer>300</integer>"));
  // A time never reaches the archive's schedule.
  spec.at = "12:30";
  // For the archive job this flag takes away only the run at load: the RunAtLoad pair becomes an
  // empty line while the 300 second interval stays.
  spec.calendarOnly = true;
  EXPECT_EQ(launchDefinition(spec, "/opt/m/MolvexArchive", kBase),
            expected(spec.name, "/opt/m/MolvexArchive", "archive", spec.profile, "org.example.storage.archive", "",
                     "<key>StartInterval</key><integer>300</integer>"));
}

TEST(LaunchDefinition, BackupSchedule) {
  JobSpec spec = jobSpec(kBase, "backup-office", "/p").value();
  // Each time is paired with the part of the schedule that follows the Hour key. Numbers lose
  // their leading zero, so 09:05 gives 9 and 5, and an empty time falls back to 03:00.
  const std::pair<const char*, std::string> cases[] = {
      {"", "<integer>3</integer><key>Minute</key><integer>0</integer>"},
      {"00:00", "<integer>0</integer><key>Minute</key><integer>0</integer>"},
      {"09:05", "<integer>9</integer><key>Minute</key><integer>5</integer>"},
      {"23:59", "<integer>23</integer><key>Minute</key><integer>59</integer>"},
  };
  for (const auto& [at, hm] : cases) {
    spec.at = at;
    // The module is backup-office, yet the identifier ends in .backup: bundleIdentifier is given
    // only the base and the executable, so the module has no say in it.
    EXPECT_EQ(launchDefinition(spec, "/opt/m/MolvexBackup", kBase),
              expected(spec.name, "/opt/m/MolvexBackup", "backup-office", "/p", "org.example.storage.backup",
                       "<key>RunAtLoad</key><true/>",
                       "<key>StartCalendarInterval</key><dict><key>Hour</key>" + hm + "</dict>"))
        << at;
  }
}

TEST(LaunchDefinition, BundleIdentifier) {
  // A suffix needs an exact, case-sensitive match of the last path component. MolvexBackup2 and
  // molvexbackup get the bare base, and so does /MolvexArchive/x, where the name is only a folder.
  const std::pair<const char*, const char*> cases[] = {
      {"/x/MolvexBackup", "b.backup"}, {"/x/MolvexArchive", "b.archive"}, {"/x/MolvexPelorin", "b"},
      {"/x/molvexbackup", "b"},        {"/x/MolvexBackup2", "b"},         {"/MolvexArchive/x", "b"},
  };
  for (const auto& [exe, id] : cases) EXPECT_EQ(bundleIdentifier("b", exe), id) << exe;
}

TEST(LaunchDefinition, Escaping) {
  // Tab, line feed and carriage return become numeric references because an XML parser normalises
  // raw line ends, turning a carriage return into a line feed. Invalid UTF-8 and characters that
  // XML 1.0 forbids become U+FFFD, which is EF BF BD in UTF-8.
  const std::pair<std::string, std::string> cases[] = {
      {"a&b", "a&amp;b"},
      {"<x>", "&lt;x&gt;"},
      {"\"q\" 'a'", "&#34;q&#34; &#39;a&#39;"},
      {"t\tl\nc\r", "t&#x9;l&#xA;c&#xD;"},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"nul\x01", "nul\xef\xbf\xbd"},
      {"\xef\xbf\xbe", "\xef\xbf\xbd"},  // U+FFFE is not an XML character
      {"кириллица €", "кириллица €"},
      {"\xc2\x85", "\xc2\x85"},  // C1 controls are XML characters
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escapeXMLText(in), out) << in;
}

Result<ProcessResult> run(const std::vector<std::string>& argv) {
  return runProcess(Context::background().withTimeout(std::chrono::seconds(60)), argv);
}

// Python's plistlib reads the strings back unchanged, and xmllint finds the
// document well formed.
TEST(LaunchDefinition, ReadBackByRealTools) {
  test::TempDir dir;
  const std::string profile = "/Users/lab/a&b <c> \"d\" 'e'/Профиль";
  const std::string exe = "/Applications/M & <N> \"o\" 'p'.app/Contents/MacOS/MolvexBackup";
  JobSpec spec = jobSpec(kBase, "backup-x1", profile).value();
  spec.at = "07:45";
  const std::string file = dir.file("agent.plist");
  test::writeTestFile(file, launchDefinition(spec, exe, kBase));

  // The DOCTYPE names a DTD on the network; --nonet keeps xmllint from fetching it, and a check
  // for well-formedness does not need it.
  auto lint = run({"xmllint", "--noout", "--nonet", file});
  ASSERT_TRUE(lint) << lint.error().text();
  EXPECT_TRUE(lint->success()) << lint->err;

  // The plist is turned into JSON so that json::parse can read it here. ensure_ascii writes
  // Cyrillic letters as escapes, which keeps the output independent of the child's locale.
  const char* script =
      "import plistlib, sys, json\n"
      "with open(sys.argv[1], 'rb') as f: p = plistlib.load(f)\n"
      "sys.stdout.write(json.dumps(p, ensure_ascii=True, sort_keys=True))\n";
  auto py = run({"python3", "-c", script, file});
  ASSERT_TRUE(py) << py.error().text();
  ASSERT_TRUE(py->success()) << py->err;
  auto parsed = json::parse(py->out);
  ASSERT_TRUE(parsed) << py->out;
  const auto& args = parsed->find("ProgramArguments")->asArray();
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0].asString(), exe);
  EXPECT_EQ(args[1].asString(), "--worker");
  EXPECT_EQ(args[2].asString(), "backup-x1");
  EXPECT_EQ(args[3].asString(), "--profile");
  EXPECT_EQ(args[4].asString(), profile);
  EXPECT_EQ(parsed->find("Label")->asString(), spec.name);
  EXPECT_EQ(parsed->find("ProcessType")->asString(), "Background");
  EXPECT_TRUE(parsed->find("RunAtLoad")->asBool());
  EXPECT_EQ(parsed->find("AssociatedBundleIdentifiers")->asArray()[0].asString(), "org.example.storage.backup");
  const auto* cal = parsed->find("StartCalendarInterval");
  // This has to stop the test, since the next lines dereference the pointer. 07:45 must come back
  // as the integers 7 and 45.
  ASSERT_NE(cal, nullptr);
  EXPECT_EQ(cal->find("Hour")->toInt64(), 7);
  EXPECT_EQ(cal->find("Minute")->toInt64(), 45);
}

}  // namespace
}  // namespace molvex::jobs
