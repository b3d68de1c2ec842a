#pragma once
// Numbers are written and read as text the C way ("0.5"), whatever locale a host program has set (a
// Python program that called locale.setlocale, a desktop toolkit): while a CNumberLocale lives, the
// calling thread formats and parses with the C locale.
#include <locale.h>

namespace tolvane {

class CNumberLocale {
 public:
  CNumberLocale() : previous_(uselocale(c_locale())) {}
  ~CNumberLocale() { uselocale(previous_); }
  CNumberLocale(const CNumberLocale&) = delete;
  CNumberLocale& operator=(const CNumberLocale&) = delete;

 private:
  static locale_t c_locale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
  }
  locale_t previous_;
};

}  // namespace tolvane
