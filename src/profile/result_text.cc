// The texts the client shows for the archive reader's results.
#include "profile/profile.h"

namespace vpn {

const char *archive_result_text(int code) {
  switch (code) {
    case ARCHIVE_READ_OK: return "";
    case ARCHIVE_READ_INVALID: return "внутренняя ошибка";
    case ARCHIVE_READ_NO_MEMORY: return "недостаточно памяти";
    case ARCHIVE_READ_CORRUPT: return "повреждённый архив";
    case ARCHIVE_READ_NOT_FOUND: return "файл не найден";
    case ARCHIVE_READ_TOO_LARGE: return "превышен допустимый размер файла";
    case ARCHIVE_READ_UNSAFE: return "нарушение безопасности архива";
    default: return "ошибка чтения архива";
  }
}

}  // namespace vpn
