// Registration of the storage service's bound methods under the names the
// pages call: "molvex/storage/internal/storage.App.<Method>". registerApp
// binds the App's own methods (settings, status, background switch);
// registerStorage binds those and every face's (archive_service.h,
// signing.h, backup_service.h). The App must outlive the table.
#pragma once

#include "base/bindings.h"
#include "storage/app.h"

namespace molvex::storage {

inline constexpr const char* kBindingPrefix = "molvex/storage/internal/storage.App.";

void registerApp(BindingTable& table, App& app);
void registerStorage(BindingTable& table, App& app);

}  // namespace molvex::storage
