/*
 * Holds a fixed table of editions and finds one by exact, case-sensitive name; the returned
 * pointer refers to the table itself.
 */
#include "editions.h"

namespace molvex::app {
namespace {

// Values are matched to Edition's fields by position, and all are strings, so two swapped values
// would still compile.
constexpr Edition kEditions[] = {
    {"archive", "Molvex Архив", "Электронный архив Molvex", "/", "ru.molvex.storage.archive", "MOLVEX_STORAGE_PROFILE"},
    {"backup", "Molvex Резервное копирование", "Резервное копирование Molvex", "/", "ru.molvex.storage.backup",
     "MOLVEX_STORAGE_PROFILE"},
    {"pelorin", "Molvex Pelorin", "Обмен данными Molvex и ФГИС ФСА", "/pelorin.html", "ru.molvex.pelorin",
     "MOLVEX_PELORIN_PROFILE"},
};

}  // namespace

const Edition* findEdition(std::string_view name) {
  for (const auto& e : kEditions)
    if (e.name == name) return &e;
  return nullptr;
}

}  // namespace molvex::app
