// The user-facing sentences of the signature provider, kept together so
// review and tests see them side by side.
#pragma once

namespace molvex::signature::msg {

inline constexpr const char* kProviderName = "КриптоПро CSP";
inline constexpr const char* kAvailable =
    "Найдена локальная утилита КриптоПро. Для подписания нужен сертификат с доступным закрытым ключом.";
// Shown both by Status and as the message of an unavailable verdict, so it must read well in
// either place.
inline constexpr const char* kInstall = "Установите КриптоПро CSP с утилитой cryptcp и КриптоПро ЭЦП Runtime.";

// Also the answer to a path of spaces alone, since regularFile trims before it tests.
inline constexpr const char* kEmptyPath = "путь к файлу пуст";
// A symbolic link gets this text too, even one to a regular file, because regularFile uses lstat.
inline constexpr const char* kNotRegular = "ожидается обычный файл";
// Covers both ends: a signature of 0 bytes and one above maxSignatureSize.
inline constexpr const char* kSignatureSize = "неподдерживаемый размер файла подписи";
// The 40 digits are counted after spaces, colons and hyphens are dropped: 20 pairs joined by 19
// colons make 59 characters and still pass.
inline constexpr const char* kThumbprint = "отпечаток сертификата должен содержать 40 шестнадцатеричных знаков";

inline constexpr const char* kTooLong = "КриптоПро вернул слишком длинный ответ";
inline constexpr const char* kStart = "запуск утилиты КриптоПро";
inline constexpr const char* kOutputHeld = "утилита завершилась, но её вывод остался открытым";

// Wrapped around the underlying error as context, hence the lower case and no full stop.
inline constexpr const char* kReadData = "чтение подписанных данных";
inline constexpr const char* kReadSignature = "чтение файла подписи";

// Each hint opens with a full stop that ends the sentence before it, so texts given to failure,
// such as kCouldNotVerify, must not end with one.
inline constexpr const char* kHintNoKey = ". Сертификат или связанный с ним ключ не найден.";
inline constexpr const char* kHintChainOnline =
    ". КриптоПро не подтвердил цепочку доверия сертификата. Проверьте доверие к удостоверяющему центру и доступность "
    "его служб.";
inline constexpr const char* kHintChainLocal = ". КриптоПро не подтвердил цепочку доверия по локальным данным.";
inline constexpr const char* kHintAlgorithm = ". Алгоритм или криптопровайдер недоступен.";
inline constexpr const char* kHintPrivateKey = ". КриптоПро не получил доступ к закрытому ключу.";

inline constexpr const char* kValidOnline =
    "КриптоПро подтвердил подпись. Квалификация сертификата и исторический статус отдельно не оценивались.";
inline constexpr const char* kValidLocal =
    "КриптоПро подтвердил подпись по локальным источникам доверия. Квалификация сертификата и исторический статус "
    "отдельно не оценивались.";
inline constexpr const char* kInvalid =
    "КриптоПро обнаружил некорректную подпись, формат или несоответствие подписанного файла.";
// Online refers to the full check only; the run that matched the signature to the file used
// -nonet.
inline constexpr const char* kIntegrityOnline =
    "Подпись соответствует файлу. КриптоПро не подтвердил цепочку доверия сертификата.";
inline constexpr const char* kIntegrityLocal =
    "Подпись соответствует файлу. КриптоПро не подтвердил доверие к подписи по локальным данным.";
inline constexpr const char* kCouldNotVerify = "КриптоПро не смог проверить подпись";

inline constexpr const char* kValidLong =
    "КриптоПро подтвердил подпись CAdES-X Long Type 1. Квалификация сертификата отдельно не оценивалась.";
// Goes through failure, which adds to it, unlike kInvalid, which is shown as it stands and so ends
// with a full stop.
inline constexpr const char* kInvalidLong = "КриптоПро обнаружил некорректный файл, подпись или штамп времени";
inline constexpr const char* kLongNotConfirmed = "КриптоПро не подтвердил подпись CAdES-X Long Type 1";

inline constexpr const char* kNoCertmgr = "КриптоПро certmgr не найден. Отпечаток сертификата можно ввести вручную.";
inline constexpr const char* kReadCertificates = "КриптоПро не смог прочитать локальные сертификаты";
inline constexpr const char* kNoCommonName = "Сертификат без общего имени";

// Plain HTTP is accepted in this wording, while kEnhanceURL asks for HTTPS and bars parameters, so
// one text cannot serve both.
inline constexpr const char* kTSAURL =
    "укажите HTTP- или HTTPS-адрес службы меток времени без логина, пароля и фрагмента";
inline constexpr const char* kEnhanceURL = "укажите полный HTTPS-адрес службы усиления без логина, пароля и параметров";
inline constexpr const char* kEnhanceAccessCode = "проверьте код доступа к службе усиления";

inline constexpr const char* kReadSigningData = "чтение файла для подписания";
inline constexpr const char* kPrepareSignature = "подготовка файла подписи";
// Speaks of an address still to be entered in the settings, while kTSAURL describes the form an
// address must have.
inline constexpr const char* kNoTSAURL = "укажите адрес службы меток времени в настройках электронного архива";
inline constexpr const char* kCouldNotSign = "КриптоПро не смог подписать файл";
inline constexpr const char* kNoSignatureFile = "КриптоПро не создал файл подписи";
inline constexpr const char* kNotDetached = "КриптоПро не создал отсоединённую подпись";

}  // namespace molvex::signature::msg
