#include <cstdio>
#include <string_view>

#include "edition.h"

namespace {

const char* editionTitle(std::string_view edition) {
  if (edition == "archive") return "Molvex Архив";
  if (edition == "backup") return "Molvex Резервное копирование";
  if (edition == "pelorin") return "Molvex Pelorin";
  return nullptr;
}

}  // namespace

int main() {
  const char* title = editionTitle(molvex::app::kBuildEdition);
  if (!title) {
    std::fprintf(stderr, "неизвестный режим приложения \"%s\"\n", molvex::app::kBuildEdition);
    return 1;
  }
  std::printf("%s\n", title);
  return 0;
}
