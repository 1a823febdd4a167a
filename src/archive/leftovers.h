// What killed archive runs leave outside the records: the stage of a
// transfer import beside the store roots, the private workspace of a signing
// or a check in a package folder, and the hidden copy an issue, an export or
// a transfer export leaves beside its destination. Every way out a run lives
// to see removes them; these remove what a SIGKILL left. Only names of this
// program that have been left alone for longer than kLeftoverAge go.
#pragma once

#include <string>

#include "archive/store.h"

namespace molvex::archive {

// The transfer stages (".molvex-transfer-" folders) in an archive folder.
// The caller makes sure no transfer of that folder is under way: a transfer
// runs under the archive job lock, which it must have found free.
int removeTransferStages(const std::string& archiveFolder);

// The signing and check workspaces (".crypto-" folders) in the store's
// package folders, each only while its revision's lock is free.
int removeCryptoWorkspaces(const Store& store);

// The temporary copies (".molvex-export-" and ".molvex-transfer-" with the
// random part the writers give them, regular files only) in a folder that an
// export wrote to. The caller makes sure no export into it is under way.
// Whether any such copy may stay there (a young one, one that could not go,
// or a folder that cannot be read now).
bool removeExportCopies(const std::string& folder);

}  // namespace molvex::archive
