// The texts shown for the reader's results.
#include <gtest/gtest.h>

#include "profile/profile.h"

namespace vpn {
namespace {

TEST(ArchiveResultText, EveryCode) {
  // The bare numbers 8 and -1 expect the ARCHIVE_READ_IO text, so a code with no text of its own
  // still gives something printable.
  const struct {
    int code;
    const char *text;
  } cases[] = {
      {ARCHIVE_READ_INVALID, "внутренняя ошибка"},
      {ARCHIVE_READ_NO_MEMORY, "недостаточно памяти"},
      {ARCHIVE_READ_IO, "ошибка чтения архива"},
      {ARCHIVE_READ_CORRUPT, "повреждённый архив"},
      {ARCHIVE_READ_NOT_FOUND, "файл не найден"},
      {ARCHIVE_READ_TOO_LARGE, "превышен допустимый размер файла"},
      {ARCHIVE_READ_UNSAFE, "нарушение безопасности архива"},
      {8, "ошибка чтения архива"},
      {-1, "ошибка чтения архива"},
  };
  // Several rows share one text, so a failure prints the code to tell them apart.
  for (const auto &c : cases) EXPECT_STREQ(archive_result_text(c.code), c.text) << c.code;
}

}  // namespace
}  // namespace vpn
