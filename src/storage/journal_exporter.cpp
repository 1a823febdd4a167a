/*
 * Takes an Excel workbook from the pages as base64 text and writes it to a path the user picks.
 * The binding decodes the arguments and calls Save, which checks the name, size and zip structure
 * before the dialog opens, so the user is not asked where to put a file that would be refused. The
 * chosen path is then checked in its turn and the file replaced as a whole. A cancelled dialog is
 * a normal result, not an error.
 */
#include "storage/journal_exporter.h"

#include <cerrno>

#include "base/bound_args.h"
#include "platform/fs/durable.h"
#include "platform/fs/fs.h"
#include "base/encoding.h"
#include "base/path.h"
#include "base/text.h"
#include "storage/messages.h"
#include "zip/zip.h"

namespace molvex::storage {

namespace {

// Counted in bytes: a Cyrillic letter takes two in UTF-8, so 125 of them plus ".xlsx" just fit.
constexpr size_t kMaxWorkbookNameBytes = 255;
// Both slashes are among these, so a proposed name cannot carry a path.
constexpr std::string_view kForbiddenChars = "\\/:*?\"<>|";
// The base64 text of the largest workbook with room to spare.
constexpr size_t kMaxWorkbookBase64Bytes = (maxJournalWorkbookSize / 3 + 1) * 4 + 16;

bool hasXlsxExtension(std::string_view name) {
  // Only the part after the last slash counts: /a.xlsx/report has no extension, while REPORT.XLSX
  // passes.
  std::string_view last =
      name.substr(name.find_last_of('/') == std::string_view::npos ? 0 : name.find_last_of('/') + 1);
  size_t dot = last.find_last_of('.');
  return dot != std::string_view::npos && equalFoldASCII(last.substr(dot), ".xlsx");
}

bool validWorkbookName(std::string_view name) {
  if (name.size() > kMaxWorkbookNameBytes || !hasXlsxExtension(name)) return false;
  if (name.find_first_of(kForbiddenChars) != std::string_view::npos) return false;
  // The dialog takes the name as UTF-8 text.
  return isValidUTF8(name) && !hasControl(name);
}

bool readableWorkbook(const std::string& content) {
  auto reader = zip::Reader::open(zip::viewSource(content));
  if (!reader) return false;
  // Both parts must open inside the zip, which tells a workbook from any other archive; their
  // contents are not read.
  for (std::string_view entry : {"[Content_Types].xml", "xl/workbook.xml"}) {
    auto opened = reader->open(entry);
    if (!opened) return false;
  }
  return true;
}

}  // namespace

Result<bool> JournalExporter::Save(const Context& ctx, const std::string& fileName, const std::string& content) const {
  if (!validWorkbookName(fileName)) return fail(msg::kBadWorkbookName, ErrorKind::Invalid);
  if (content.size() > maxJournalWorkbookSize) return fail(msg::kWorkbookTooLarge, ErrorKind::Invalid);
  if (!readableWorkbook(content)) return fail(msg::kBadWorkbook, ErrorKind::Invalid);
  if (!saveDialog_) return fail(msg::kNoSaveDialog, ErrorKind::Unsupported);
  std::string chosen = MX_TRY(saveDialog_(ctx, fileName));
  if (chosen.empty()) return false;
  if (!chosen.starts_with("/")) return fail(msg::kWorkbookPathUnknown, ErrorKind::Invalid);
  // The user can retype the name in the dialog, so the extension is tested again; it is refused,
  // not appended.
  if (!hasXlsxExtension(chosen)) return fail(msg::kWorkbookNeedXlsx, ErrorKind::Invalid);
  MX_CHECK_WRAP(writeJournalWorkbook(chosen, content), msg::kSaveWorkbookPrefix);
  return true;
}

Result<void> writeJournalWorkbook(const std::string& path, const std::string& content) {
  // The dialog chose an existing folder; none is created here.
  std::string folder = path::dir(path);
  if (!fs::isDir(folder)) return fail(Error::fromErrno(folder, ENOENT));
  return fs::writeDurable(path, content, {.temp = fs::tempFileName(".molvex-excel-")});
}

// The bound function shares ownership, so the exporter lives at least as long as the binding.
void registerJournalExporter(BindingTable& table, std::shared_ptr<const JournalExporter> exporter) {
  table.add(std::string(kJournalExporterBindingPrefix) + "Save",
            [exporter](const CallContext& call, const json::Array& args) -> Result<json::Value> {
              BoundArgs a(args, Error(msg::kBadWorkbook, ErrorKind::Invalid));
              MX_CHECK(a.count(2));
              std::string name = MX_TRY(a.text(0, BoundArgs::kNoLimit));
              std::string_view encoded = MX_TRY(a.textView(1, BoundArgs::kNoLimit));
              // Tested before decoding, to avoid building a huge buffer. For 33554432 bytes base64
              // needs 44739244 characters and the limit is 44739260, so Save still checks the
              // exact decoded size.
              if (encoded.size() > kMaxWorkbookBase64Bytes) return fail(msg::kWorkbookTooLarge, ErrorKind::Invalid);
              auto content = base64Decode(encoded);
              if (!content) return fail(msg::kBadWorkbook, ErrorKind::Invalid);
              bool saved = MX_TRY(exporter->Save(call.ctx, name, *content));
              // Built in place: GCC 12 takes a moved temporary's vector for uninitialised.
              return Result<json::Value>(std::in_place, saved);
            });
}

}  // namespace molvex::storage
