// Helpers of the archive tests: running outside tools, making package
// fixtures with Python's zipfile, and building store folders record by
// record.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "archive/detail/record.h"
#include "archive/store.h"
#include "base/json.h"

namespace molvex::archive::test {

struct ToolRun {
  int status = -1;  // exit code, or -1 after a signal
  std::string out;
};
// argv[0] looked up in PATH; stdout and stderr captured together.
ToolRun run(const std::vector<std::string>& argv);

// make_package.py KIND into dir/KIND.zip; the path.
std::string package(const std::string& dir, const std::string& kind);
// Several kinds in one run of Python (each start costs a second or two).
void packages(const std::string& dir, const std::vector<std::string>& kinds);

SystemTime at(const char* rfc3339);

// A valid record for number/version/source id with n documents, imported at
// the given time.
detail::Record makeRecord(const std::string& number, int64_t version, int64_t sourceId, SystemTime importedAt,
                          int documents = 2);
// Writes root/packages/<id>/ with entry.json and a non-empty package.zip.
void putRecord(const std::string& root, const detail::Record& r);

void mkdirs(const std::string& path);

// The packages of the issue tests ("valid", "kinds", "kinds_plain",
// "noact"), made once per process: the path of one.
std::string issueFixture(const std::string& kind);

// A test key and self-signed certificate made once per process with openssl.
struct SigningKey {
  std::string key, cert;
};
const SigningKey& signingKey();
// Signs as the signature tools would, with openssl cms over signingKey();
// counts its calls in *calls when given.
SignFn opensslSigner(int* calls = nullptr);

// zip_report.py of a ZIP: {"bad", "comment", "entries": [...]}.
json::Value zipReport(const std::string& zipPath);
// One entry extracted by Python's zipfile to out.
void extractEntry(const std::string& zipPath, const std::string& name, const std::string& out);
// zipinfo -v of one entry: its central directory fields without the offset
// of its local header (which a copy into another ZIP changes).
std::string zipinfoEntry(const std::string& zipPath, const std::string& name);

// util-linux flock holds a lock file from another process for the lifetime
// of this value; the constructor returns once it does.
class OutsideLock {
 public:
  explicit OutsideLock(const std::string& file);
  ~OutsideLock();
  OutsideLock(const OutsideLock&) = delete;
  OutsideLock& operator=(const OutsideLock&) = delete;

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace molvex::archive::test
