// This computer's binding to archive servers: a random seed kept once in
// the storage data folder, a token derived from it per server address and a
// readable computer name. The seed itself never leaves the file. The caller
// holds the storage settings file lock, so two processes never make two
// seeds at once; nothing here takes a lock.
#pragma once

#include <string>
#include <string_view>

#include "archivepull/pull.h"

namespace molvex::archivepull {

inline constexpr const char* kDeviceSeedFile = "archive-device.json";

// The device for a server address as stored in the settings; the seed file
// in folder is made on first use and never rewritten.
Result<Device> archiveDevice(const std::string& folder, std::string_view server);

// The host name cleaned by cleanComputerName.
std::string archiveComputerName();
// Controls become spaces, white space is trimmed, the name is cut before
// the first character that begins beyond byte 96; "Архивный компьютер"
// when nothing is left.
std::string cleanComputerName(std::string_view raw);

// 64 lower-case hex digits of the token for a 32-byte seed and a server.
std::string deviceToken(std::string_view seed, std::string_view server);

}  // namespace molvex::archivepull
