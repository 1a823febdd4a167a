// The three editions of the one executable and the values fixed at build
// time with them. Read-only data; safe from any thread.
#pragma once

#include <string_view>

namespace molvex::app {

struct Edition {
  std::string_view name;         // "archive", "backup", "pelorin"
  std::string_view title;        // application name and window title
  std::string_view description;  // application description
  std::string_view page;         // site path of the main window's page
  std::string_view instanceId;   // reverse-DNS single-instance identifier
  std::string_view profileVar;   // environment variable naming a profile folder
};

// The edition of that name, or nullptr.
const Edition* findEdition(std::string_view name);

// The version of the Pelorin edition, handed to its service and updater.
inline constexpr std::string_view kSyncVersion = "3.0.5";

// Binding names of the services: type's qualified name, ".", method.
inline constexpr std::string_view kStorageAppPrefix = "molvex/storage/internal/storage.App.";
inline constexpr std::string_view kJournalExporterPrefix = "molvex/storage/internal/storage.JournalExporter.";
inline constexpr std::string_view kDesktopPrefix = "molvex/storage/internal/pelorin.Desktop.";

}  // namespace molvex::app
