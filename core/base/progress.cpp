/*
 * Turns a preparation stage into its fixed Russian label. The views point at string literals, so
 * they never dangle, and a value matching no case reaches the final return.
 */
#include "core/base/progress.hpp"

namespace pellomire::core {

std::string_view stage_label(ProgressStage s) {
  switch (s) {
    case ProgressStage::Metadata:
      return "Проверка обновлений";
    case ProgressStage::Java:
      return "Установка Java";
    case ProgressStage::Minecraft:
      return "Загрузка Minecraft";
    case ProgressStage::Loader:
      return "Установка загрузчика";
    case ProgressStage::Content:
      return "Синхронизация сборки";
    case ProgressStage::Launch:
      return "Запуск игры";
  }
  return "";
}

}  // namespace pellomire::core
