// Sentences of the FGIS commands that can reach a user or the web client:
// the reconciliation journal and the stop reasons of a protocol batch.
#pragma once

namespace molvex::pelorin::msg {

// Reconciliation journal.
inline constexpr const char* kReceiptsNoProfile = "Не задан профиль или организация для журнала сверки";
inline constexpr const char* kReceiptsCreate = "Не удалось создать журнал сверки";
inline constexpr const char* kReceiptsBusy = "Для этого подключения уже выполняется операция";
inline constexpr const char* kReceiptsOpen = "Не удалось открыть журнал сверки";
inline constexpr const char* kReceiptsRead = "Не удалось прочитать журнал сверки. Проверьте незавершённые операции";
inline constexpr const char* kReceiptsSave = "Не удалось сохранить журнал сверки";

// Protocol batches: why a batch stopped before its next protocol.
inline constexpr const char* kBatchStopFGISExpired = "Сессия ФГИС истекла. Подключитесь к ФГИС повторно";
inline constexpr const char* kBatchStopMolvexExpired = "Сессия Molvex истекла. Войдите в Molvex повторно";

}  // namespace molvex::pelorin::msg
