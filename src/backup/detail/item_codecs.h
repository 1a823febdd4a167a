// The file items of the protocol written and read straight from and into
// text, without a JSON value in between: the queue lines, the body of a
// request that carries items, and the reply of "getFileHashes". Each writer
// gives exactly the bytes of the general encoder; each reader takes only the
// plain form a peer writes and says so when a text is in any other form, so
// that the caller then reads it the general way, whose outcome (a value or a
// refusal) is then the only one. A list of any length costs no allocation
// per item once the caller's room has grown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/protocol.h"

namespace molvex::backup::detail {

// protocolJSON(toJSON(item)) appended to out.
void appendProtocolItem(std::string& out, const FileItem& item);

// A line as appendProtocolItem writes it into item, whose room is reused;
// false, with item unspecified, when the line is in any other form.
[[nodiscard]] bool readProtocolItem(std::string_view line, FileItem& item);

// encodeRequest of a request with only the action, the session and the
// items, appended to out.
void appendItemsRequest(std::string& out, std::string_view action, std::string_view sid,
                        const std::vector<FileItem>& items);

// A "getFileHashes" reply that SyncClient::getFileHashes accepts for items
// in the given session, read into digests (one per item, in order). False
// when the body is in any other form or would be refused: the general reading
// then decides.
[[nodiscard]] bool readHashesReply(std::string_view body, std::string_view session, const std::vector<FileItem>& items,
                                   std::vector<FileDigest>& digests);

// The 32 bytes of a digest that sha256Name takes.
FileDigest digestOf(std::string_view hex);

}  // namespace molvex::backup::detail
