// The user-facing sentences of the single-instance layer.
#pragma once

namespace molvex::instance {

// kMsgUnsafeFolder and kMsgNotSocket each need their one %s, which fill replaces with the quoted
// path; the other sentences are passed to fail as they stand.
inline constexpr const char* kMsgBadIdentifier = "недопустимый идентификатор экземпляра приложения";
inline constexpr const char* kMsgUnsafeFolder = "папка %s не подходит для служебных файлов приложения";
inline constexpr const char* kMsgPathTooLong = "слишком длинный путь к сокету экземпляра приложения";
inline constexpr const char* kMsgNoAnswer = "работающий экземпляр приложения не ответил";
inline constexpr const char* kMsgNotSocket = "%s не является сокетом";

}  // namespace molvex::instance
